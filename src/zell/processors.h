// Event processors run by the pipeline's output worker: the three built-in metadata processors
// (common-schema version, host, agent) and the user's `processors` list (add_fields, drop_fields,
// rename), in that order.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zell/config_node.h"
#include "zell/event.h"
#include "zell/zell.h"

namespace quorvane::zell {

inline constexpr std::string_view kEcsVersion = "1.12.2";

class Processor {
 public:
  virtual ~Processor() = default;
  virtual std::string_view Name() const = 0;
  // Changes the event in place. Returns false when the event is to be dropped.
  virtual bool Run(Event& event) = 0;
  // Whether the processor may read or write anything below the top-level field `key`. The
  // pipeline leaves the metadata to the output only when no user processor touches it.
  virtual bool Touches(std::string_view key) const { return true; }
};

// Where the host-metadata processor reads the host's identity (injectable for tests).
struct HostInfoSources {
  std::string os_release = "/etc/os-release";
  std::string machine_id = "/etc/machine-id";
};

struct HostInfo {
  std::string hostname;
  std::string architecture;  // uname machine, "x86_64"
  std::string id;            // machine id; empty when unreadable
  std::string os_type = "linux";
  std::string os_family;    // "debian", "redhat", ...
  std::string os_name;      // NAME
  std::string os_version;   // VERSION
  std::string os_kernel;    // uname release
  std::string os_platform;  // ID
};

HostInfo ReadHostInfo(const HostInfoSources& sources);

// The `host` subtree the host-metadata processor adds.
nlohmann::json HostFields(const HostInfo& host);
// The `agent` subtree the agent-metadata processor adds.
nlohmann::json AgentFields(const AgentInfo& info);

std::unique_ptr<Processor> NewEcsVersionProcessor();
std::unique_ptr<Processor> NewHostMetadataProcessor(const HostInfo& host);
std::unique_ptr<Processor> NewAgentMetadataProcessor(const AgentInfo& info);

// The fields the three built-in processors add, as one object: {"agent", "ecs", "host"}.
nlohmann::json BuiltInFields(const AgentInfo& info, const HostInfo& host);

// The built-in processors followed by those of the root's `processors` list. Errors name the item:
// "processors.1.rename: ...".
Result<std::vector<std::unique_ptr<Processor>>> BuildProcessors(const ConfigNode& root,
                                                                const AgentInfo& info,
                                                                const HostInfo& host);

// Only the `processors` list (null or absent: none).
Result<std::vector<std::unique_ptr<Processor>>> UserProcessors(const ConfigNode* list);

// Merges `src` into `dst`: objects on both sides merge recursively, anything else in `src`
// replaces what `dst` holds. Never throws (unlike json::update on mismatched kinds).
void MergeFields(nlohmann::json& dst, const nlohmann::json& src);

// Dotted-path access to an event's field tree ("host.os.name").
const nlohmann::json* GetField(const nlohmann::json& fields, std::string_view dotted_path);
// Creates intermediate objects (replacing non-objects on the way).
void PutField(nlohmann::json& fields, std::string_view dotted_path, nlohmann::json value);
// Returns false when the path does not exist.
bool DeleteField(nlohmann::json& fields, std::string_view dotted_path);

// A YAML node as a JSON value: scalars by their resolved YAML type, maps as objects, lists as
// arrays.
nlohmann::json NodeToJSON(const ConfigNode& node);

}  // namespace quorvane::zell
