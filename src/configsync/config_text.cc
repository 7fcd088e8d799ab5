#include "configsync/config_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "clocksync/config_check.h"
#include "common/atomic_file.h"
#include "common/read_file.h"
#include "config/config_loader.h"
#include "zell/outputs.h"
#include "zell/scalar.h"
#include "zell/settings_check.h"

namespace quorvane::configsync {

Result<std::string> ReadConfigFile(const std::string& path) {
  if (path.empty()) return MakeError("config path is empty");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return MakeError("config file not found: {}", path);
  }
  Result<std::string> data = ReadRegularFile(path, kMaxConfigFileBytes);
  if (!data.ok()) return MakeError("failed to read config file: {}", data.message());
  if (data->empty()) return MakeError("config file is empty: {}", path);
  return data;
}

Status ValidateYAML(std::string_view data) {
  if (data.empty()) return MakeError("YAML data is empty");
  Result<zell::ConfigNode> doc = zell::ParseYaml(data);
  if (!doc.ok()) return MakeError("invalid YAML: {}", doc.message());
  return OkStatus();
}

Result<zell::ConfigNode> ParseTopMapping(std::string_view data) {
  Result<zell::ConfigNode> doc = zell::ParseYaml(data);
  if (!doc.ok()) return MakeError("invalid YAML: {}", doc.message());
  if (doc->is_null()) {
    zell::ConfigNode empty;
    empty.kind = zell::ConfigNode::Kind::kMap;
    return empty;
  }
  if (!doc->is_map()) {
    return MakeError("invalid YAML: the top level must be a mapping, not '{}'",
                     zell::TypeName(*doc));
  }
  return doc;
}

std::vector<std::string> DottedKeyConflicts(const zell::ConfigNode& doc) {
  std::vector<std::string> conflicts;
  (void)zell::NormalizeDotted(doc, &conflicts);
  std::sort(conflicts.begin(), conflicts.end());
  return conflicts;
}

zell::ConfigNode NormalizeDottedKeys(const zell::ConfigNode& doc) {
  return zell::NormalizeDotted(doc);
}

namespace {

// An output is on unless its section says `enabled: false` as a boolean.
bool OutputEnabled(const zell::ConfigNode& section) {
  if (!section.is_map()) return true;
  const zell::ConfigNode* flag = section.Find("enabled");
  if (flag == nullptr) return true;
  Result<bool> on = zell::AsBool(*flag);
  return !on.ok() || *on;
}

}  // namespace

Status ValidateQuorvaneConfig(std::string_view data) {
  if (Status s = ValidateYAML(data); !s.ok()) return s;
  Result<zell::ConfigNode> doc = ParseTopMapping(data);
  if (!doc.ok()) return doc.error();
  std::vector<std::string> conflicts = DottedKeyConflicts(*doc);
  if (!conflicts.empty()) {
    return MakeError(
        "ambiguous config: {} set through two different spellings with two different values — "
        "libzell merges dotted and nested keys into one tree, so there is no way to tell which "
        "value this device would run; write each setting once",
        fmt::join(conflicts, ", "));
  }
  zell::ConfigNode norm = NormalizeDottedKeys(*doc);
  if (norm.Find("quorvane") == nullptr) return MakeError("missing required 'quorvane' section");

  std::vector<std::string> enabled;
  for (const auto& [k, v] : norm.map) {
    if (k.starts_with("output.") && OutputEnabled(v)) enabled.push_back(k);
  }
  if (const zell::ConfigNode* out = norm.Find("output"); out != nullptr && out->is_map()) {
    for (const auto& [k, v] : out->map) {
      if (OutputEnabled(v)) enabled.push_back("output." + k);
    }
  }
  if (enabled.empty()) {
    return MakeError("no output configured: exactly one output.* section must be enabled");
  }
  if (enabled.size() > 1) {
    std::sort(enabled.begin(), enabled.end());
    return MakeError(
        "multiple outputs enabled ({}): Quorvane refuses to start with more than one output",
        fmt::join(enabled, ", "));
  }
  return OkStatus();
}

namespace {

// Expands ${VAR} value by value, as the loader does, and keeps `neutral` (the same tree) without
// every value a reference touched. `touched` gets the key path of each such value, whether it
// expanded or not.
void ExpandReferences(zell::ConfigNode& node, zell::ConfigNode& neutral, const std::string& path,
                      const zell::EnvLookup& getenv, std::vector<std::string>& touched,
                      bool& unexpanded) {
  switch (node.kind) {
    case zell::ConfigNode::Kind::kScalar:
      if (node.text.find("${") != std::string::npos) {
        touched.push_back(path);
        if (!zell::ExpandEnv(node, getenv).ok()) unexpanded = true;
        neutral = zell::ConfigNode{};
      }
      return;
    case zell::ConfigNode::Kind::kMap:
      for (std::size_t i = 0; i < node.map.size(); ++i) {
        auto& [key, value] = node.map[i];
        ExpandReferences(value, neutral.map[i].second, path.empty() ? key : path + "." + key,
                         getenv, touched, unexpanded);
      }
      // A value a reference touched reads as not written at all.
      std::erase_if(neutral.map, [](const auto& entry) {
        return entry.second.kind == zell::ConfigNode::Kind::kNull;
      });
      return;
    case zell::ConfigNode::Kind::kSeq:
      for (std::size_t i = 0; i < node.seq.size(); ++i) {
        ExpandReferences(node.seq[i], neutral.seq[i], path + "." + std::to_string(i), getenv,
                         touched, unexpanded);
      }
      return;
    case zell::ConfigNode::Kind::kNull:
      return;
  }
}

Status CheckTree(const zell::ConfigNode& root, const hardware::HostProbe& probe) {
  auto loader_error = [](const std::string& message) {
    return MakeError("Error reading config file: {}", message);
  };
  if (Status s = zell::CheckOutputs(root); !s.ok()) return loader_error(s.message());
  // The very check `test config` makes, so a file that passes here would also start. No name is
  // looked up: an unresolvable host only warns, and the poll must not wait on the resolver.
  zell::OutputContext ctx;
  ctx.info.name = "quorvane";
  clocksync::SectionCheckOptions options;
  options.probe = probe;
  const zell::SectionCheck found =
      zell::CheckSettings(root, ctx, "quorvane", [&options](const zell::ConfigNode& section) {
        return clocksync::CheckAgentSection(section, options);
      });
  if (!found.errors.empty()) return MakeError("{}", fmt::join(found.errors, "; "));
  return OkStatus();
}

}  // namespace

Status CheckWithLoader(std::string_view data, const hardware::HostProbe& probe,
                       const zell::EnvLookup& getenv) {
  Result<zell::ConfigNode> doc = ParseTopMapping(data);
  if (!doc.ok()) return MakeError("Error reading config file: {}", doc.message());
  zell::ConfigNode root = zell::NormalizeDotted(*doc);
  zell::ConfigNode neutral = root;
  std::vector<std::string> touched;
  bool unexpanded = false;
  ExpandReferences(root, neutral, "", getenv, touched, unexpanded);
  if (touched.empty()) return CheckTree(root, probe);
  // The file comes from the backend, and the loader's words may quote what a host variable holds
  // or tell that it is unset. A fault of the file itself is reported as it is; one that only the
  // values put in by references cause is reported by their key paths alone, in one form whether
  // a variable was unset or held something unusable.
  if (!unexpanded && CheckTree(root, probe).ok()) return OkStatus();
  if (Status s = CheckTree(neutral, probe); !s.ok()) return s;
  std::vector<std::string> quoted;
  for (const std::string& p : touched) quoted.push_back("'" + p + "'");
  return MakeError("Error reading config file: unusable value set through ${{...}} at {}",
                   fmt::join(quoted, ", "));
}

}  // namespace quorvane::configsync
