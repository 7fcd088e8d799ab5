// Event processors run by the pipeline's output worker: the three built-in metadata processors
// (common-schema version, host, agent) and the user's `processors` list (add_fields, drop_fields,
// rename), in that order.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zell/config_node.h"
#include "zell/event.h"
#include "zell/outputs.h"
#include "zell/zell.h"

namespace quorvane::zell {

inline constexpr std::string_view kEcsVersion = "1.12.2";

class Processor {
 public:
  virtual ~Processor() = default;
  virtual std::string_view Name() const = 0;
  // Changes the event in place. Returns false when the event is to be dropped.
  virtual bool Run(Event& event) = 0;
  // Every dotted path below which the processor may read or write, or nullopt when it cannot
  // tell (it is then taken to touch every field).
  virtual std::optional<std::vector<std::string>> Paths() const { return std::nullopt; }
  // Whether the processor only writes fixed values (add_fields), the same for every event.
  virtual bool AddsFixedValues() const { return false; }
  // The part of the processor whose paths lie below one of the top-level `keys` (`below` true)
  // or below none of them, for a processor whose paths act independently of one another, so that
  // each part can run on its own (see ProcessingPlan); nullptr when it cannot be cut so.
  virtual std::unique_ptr<Processor> Part(std::span<const std::string> keys, bool below) const {
    return nullptr;
  }
  // Whether the processor may read or write anything below the top-level field `key`.
  bool Touches(std::string_view key) const;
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

// How the pipeline runs the processors without copying the metadata (agent, ecs, host) into every
// event. The fixed fields (the metadata, and the top-level fields add_fields writes) are the same
// for every event that has none of them of its own; so the user processors that touch only them
// run once, at start, and the output merges the result into each event as it writes it
// (StaticFields). The user processors that keep off them run per event. An event that carries a
// fixed field of its own, and every event when a processor moves data between fixed and other
// fields (a rename from host.name to source.host), take the full road: the metadata that a user
// processor may reach is copied into the event, then every user processor runs, and the output
// merges the rest of the metadata (full_static_fields) as it writes. Both roads write the same
// bytes as the metadata processors followed by the user processors would.
struct ProcessingPlan {
  std::vector<std::unique_ptr<Processor>> owned;
  // Whether the processors split so; if not, every event takes the full road.
  bool split = false;
  // The top-level keys of the fixed fields, sorted (when split).
  std::vector<std::string> static_keys;
  // The fixed fields after the user processors that touch only them (when split).
  StaticFields static_fields;
  // The metadata that no user processor reaches, merged by the output into full-road events.
  StaticFields full_static_fields;
  std::vector<Processor*> fast;  // the user processors that keep off the fixed fields, in order
  // The metadata processor for the part the user processors may reach, then every user
  // processor, in order.
  std::vector<Processor*> full;

  // Whether `event` may take the fast road (no top-level field below a fixed field's key).
  bool Fast(const Event& event) const;
  // Runs the processors for `event` on its road; false when one drops it. A full-road event is
  // marked metadata_merged, so that outputs merge full_static_fields into it, not static_fields.
  bool Run(Event& event) const;
};

ProcessingPlan PlanProcessing(const AgentInfo& info, const HostInfo& host,
                              std::vector<std::unique_ptr<Processor>> user);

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
