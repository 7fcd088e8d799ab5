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

#include "config/config_loader.h"
#include "zell/yaml.h"

namespace {

using quorvane::zell::ConfigNode;

bool IsValidUtf8(std::string_view s) {
  // The writer escapes whatever is not well-formed UTF-8, so only such text must come back byte
  // for byte: no overlong forms, surrogates or code points above U+10FFFF.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = b(i);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return false;
    for (size_t k = 2; k < n; ++k) {
      if (b(i + k) < 0x80 || b(i + k) > 0xbf) return false;
    }
    i += n;
  }
  return true;
}

// Every key and scalar of the tree is UTF-8 (the parser can produce other bytes, e.g. from a
// stream it took for UTF-32). Recursion is bounded: the loader caps the depth.
bool TreeIsUtf8(const ConfigNode& n) {
  if (!IsValidUtf8(n.text)) return false;
  for (const auto& [k, v] : n.map) {
    if (!IsValidUtf8(k) || !TreeIsUtf8(v)) return false;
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

  // What export writes must load again.
  std::string yaml = ToYaml(root);
  auto again = ParseYaml(yaml);
  if (!again.ok()) __builtin_trap();
  // Compared as the loader sees both: literal keys with dots sort after plain ones on load.
  if (TreeIsUtf8(root) && !(NormalizeDotted(*again) == NormalizeDotted(root))) __builtin_trap();
  return 0;
}
