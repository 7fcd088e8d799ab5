// libFuzzer target for a delivered configuration on its way to disk: validation, keeping the
// host's config_sync block, the integrity check. Whatever passes must leave the loader reading
// exactly the host's block under quorvane.config_sync.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "configsync/config_block.h"
#include "configsync/config_text.h"
#include "zell/scalar.h"
#include "zell/yaml.h"

namespace {

constexpr const char* kHost =
    "quorvane:\n"
    "  config_sync:\n"
    "    enabled: true\n"
    "    backend_url: \"https://backend.example\"\n"
    "    api_key: SUB-1\n"
    "    restart_command: \"systemctl restart quorvane\"\n"
    "output.console: {}\n";

std::optional<std::string> NoEnv(const std::string&) { return std::nullopt; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  const std::string delivered(reinterpret_cast<const char*>(data), size);

  (void)configsync::MatchConfigSyncHeader(delivered);
  std::string text = configsync::PreserveConfigSyncBlock(delivered, kHost, "");
  if (!configsync::ValidateQuorvaneConfig(text).ok()) return 0;
  auto own = configsync::HostBlock(kHost, "");
  if (!own) __builtin_trap();
  if (!configsync::VerifyConfigSyncIntact(text, {"https://backend.example", "SUB-1", own->text},
                                          NoEnv)
           .ok()) {
    return 0;
  }
  // Passed: what the loader reads must be the host's block.
  auto doc = zell::ParseYaml(text);
  auto host = zell::ParseYaml(kHost);
  if (!doc.ok() || !host.ok()) __builtin_trap();
  const zell::ConfigNode norm = zell::NormalizeDotted(*doc);
  const zell::ConfigNode* got = zell::Lookup(norm, "quorvane.config_sync");
  const zell::ConfigNode* want = zell::Lookup(*host, "quorvane.config_sync");
  if (got == nullptr || want == nullptr) __builtin_trap();
  for (const char* key : {"enabled", "backend_url", "api_key", "restart_command"}) {
    const zell::ConfigNode* g = got->Find(key);
    const zell::ConfigNode* w = want->Find(key);
    if (g == nullptr || !(*g == *w)) __builtin_trap();
  }
  if (got->map.size() != want->map.size()) __builtin_trap();
  return 0;
}
