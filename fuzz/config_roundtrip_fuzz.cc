// libFuzzer target for the configuration path: YAML text in, through dotted-key merging, one -E
// override, ${VAR} expansion, the output check, unpacking into the record and the dump. Whatever
// loads must also export to YAML that loads again to the same tree.
//
// Input layout: the first line is an override ("a.b=value", skipped when it has no '='), the
// rest is the configuration file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/safe_text.h"
#include "config/config_loader.h"
#include "zell/yaml.h"

namespace {

using quorvane::zell::ConfigNode;

// Every key and scalar of the tree is UTF-8 (the parser can produce other bytes, e.g. from a
// stream it took for UTF-32). Recursion is bounded: the loader caps the depth.
bool TreeIsUtf8(const ConfigNode& n) {
  if (!quorvane::IsUTF8(n.text)) return false;
  for (const auto& [k, v] : n.map) {
    if (!quorvane::IsUTF8(k) || !TreeIsUtf8(v)) return false;
  }
  for (const auto& v : n.seq) {
    if (!TreeIsUtf8(v)) return false;
  }
  return true;
}

std::optional<std::string> FixedEnv(const std::string& name) {
  if (name == "HOME") return std::string("/home/q");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::zell;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view override_line =
      nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? in : in.substr(nl + 1);

  auto parsed = ParseYaml(text);
  if (!parsed.ok()) return 0;
  ConfigNode root = NormalizeDotted(*parsed);
  if (!root.is_map()) return 0;
  if (override_line.find('=') != std::string_view::npos) {
    if (!ApplyOverride(root, override_line).ok()) return 0;
  }
  if (!ExpandEnv(root, FixedEnv).ok()) return 0;
  (void)CheckOutputs(root);

  if (const ConfigNode* section = root.Find("quorvane")) {
    std::vector<std::string> unknown;
    auto cfg = quorvane::config::Unpack(*section, &unknown);
    if (cfg.ok()) (void)quorvane::config::DumpConfig(*cfg);
  }

  // What export writes must load again, to the same tree. Only for UTF-8 trees: YAML text is
  // Unicode, so a byte that is not UTF-8 goes out as an escape that loads as the code point of the
  // same number, which may then collide with a key that was that code point already.
  if (!TreeIsUtf8(root)) return 0;
  std::string yaml = ToYaml(root);
  auto again = ParseYaml(yaml);
  if (!again.ok()) __builtin_trap();
  // Compared as the loader sees both: literal keys with dots sort after plain ones on load.
  if (!(NormalizeDotted(*again) == NormalizeDotted(root))) __builtin_trap();
  return 0;
}
