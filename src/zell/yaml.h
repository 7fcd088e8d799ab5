// The framework's configuration loader: YAML files in, one merged ConfigNode tree out.
//
// LoadConfig runs every step in order: parse each file (duplicate keys, syntax errors and alias
// bombs are refused), expand dotted keys into nested maps, merge the files in order, apply the
// -E overrides, expand ${VAR} in scalar values and check that exactly one output is enabled.
// The single steps are public for the tests and for other readers of YAML text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zell/config_node.h"

namespace quorvane::zell {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

struct LoadOptions {
  std::vector<std::string> files;      // -c, merged in order (a later file wins)
  std::vector<std::string> overrides;  // -E "a.b.c=value"
  EnvLookup getenv = ProcessEnv;
  // Off: a tree without exactly one enabled output loads anyway (a checker reports it itself).
  bool check_outputs = true;
};

// Limits on the tree a document may expand to; aliases share nodes in the document but are
// copied into the tree, so a few lines can otherwise ask for billions of nodes. Real
// configuration files stay far below (a few thousand nodes).
inline constexpr size_t kMaxConfigNodes = 200'000;
inline constexpr int kMaxConfigDepth = 256;

// Parses one YAML document. An empty document (or one holding only comments) is a null node.
// Fails on a syntax error ("yaml syntax error at line 3, column 5: ..."), a duplicate key
// ("duplicate key 'x' at line 7, column 3 (first at line 2)"), a non-scalar key, or a tree
// above the limits.
Result<ConfigNode> ParseYaml(std::string_view text);

// Reads and parses one file; errors name the path.
Result<ConfigNode> LoadYamlFile(const std::string& path);

// Expands dotted keys: "a.b.c: v" means a → b → c → v. Undotted keys are merged first, then the
// dotted ones by number of dots and then byte order, so a dotted spelling wins over a nested one
// on conflicting scalars. Maps merge recursively, lists by index, a null yields the other value.
// A key with an empty part ("a..b", ".a") stays one literal key. Applies inside list items too.
ConfigNode NormalizeDotted(const ConfigNode& node);
// The same, collecting in `conflicts` the path of every place that two spellings set to values
// that differ ("a.b", "output.hosts[0]"), in the order met. A null on either side is no conflict.
ConfigNode NormalizeDotted(const ConfigNode& node, std::vector<std::string>* conflicts);

// Merges `src` into `dst` with the rules above, `src` winning on conflicts.
void MergeNodes(ConfigNode& dst, const ConfigNode& src);

// Applies one "-E a.b.c=value" override: the value is parsed as a YAML node and merged at the
// dotted path, creating maps as needed; a numeric part indexes into an existing list.
Status ApplyOverride(ConfigNode& root, std::string_view assignment);

// Replaces ${VAR} and ${VAR:default} in every scalar value (keys and the document's structure
// are untouched, so a value can never add YAML structure). An unset variable without a default
// fails naming it.
Status ExpandEnv(ConfigNode& root, const EnvLookup& getenv);

// Exactly one section below `output` must be enabled (enabled unless it holds `enabled: false`).
Status CheckOutputs(const ConfigNode& root);

Result<ConfigNode> LoadConfig(const LoadOptions& opts);

// Block YAML that reloads to the same tree; texts are quoted where a plain scalar would read
// differently. Scalars whose dotted path (map keys and list indexes joined by ".") is secret
// are written as "xxxxx"; with `is_secret` given, so are passwords inside URLs
// ("http://user:xxxxx@host").
std::string ToYaml(const ConfigNode& node,
                   const std::function<bool(std::string_view dotted_path)>& is_secret = nullptr);

}  // namespace quorvane::zell
