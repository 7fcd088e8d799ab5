/*
 * Turns the configured processors into steps over an event's JSON fields and plans how to run them
 * with little work per event. PlanProcessing applies the user processors that touch only fixed
 * fields (metadata and add_fields values) once, at start, and leaves the others to run per event:
 * the fast road. An event with its own data below a fixed key, or a configuration that cannot be
 * cut this way, takes the full road, where the user processors run in their configured order. The
 * plan relies on Paths and Part describing exactly what Run reads and writes, so these must change
 * together.
 */
#include "zell/processors.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "zell/agent_info.h"
#include "zell/logp.h"
#include "zell/outputs.h"
#include "zell/scalar.h"

namespace quorvane::zell {
namespace {

using nlohmann::json;

constexpr std::string_view kLogSource = "processors";

// "host", "host.os.name": below the top-level key "host"; "hostname" is not.
bool Below(std::string_view path, std::string_view key) {
  // starts_with guarantees that path is at least as long as key, so once the sizes differ the
  // index is in range. With key "host", "host.os" passes on the dot and "hostname" fails on the
  // 'n'.
  return path.starts_with(key) && (path.size() == key.size() || path[key.size()] == '.');
}

bool BelowAny(std::string_view path, std::span<const std::string> keys) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return Below(path, key); });
}

// Adds `subtree` under `key`, keeping the event's other fields below that key.
void MergeInto(json& fields, const std::string& key, const json& subtree) {
  auto it = fields.find(key);
  if (it == fields.end()) {
    // Null fields become an object on this assignment, so an event without fields needs no special
    // case here.
    fields[key] = subtree;
  } else {
    // On a clash the subtree wins: an event's own host.name is overwritten, while an unrelated
    // host.custom stays.
    MergeFields(*it, subtree);
  }
}

// Sets only ecs.version. Other members of an existing "ecs" object survive, but an "ecs" of
// another type is replaced, as a version cannot be stored inside it.
class EcsVersionProcessor final : public Processor {
 public:
  std::string_view Name() const override { return "add_ecs_version"; }
  bool Run(Event& event) override {
    json& ecs = event.fields["ecs"];
    if (!ecs.is_object()) ecs = json::object();
    ecs["version"] = kEcsVersion;
    return true;
  }
};

// Merges one subtree, prepared at construction, into each event; used for both the host and the
// agent metadata, which differ only in name, key and content.
class SubtreeProcessor final : public Processor {
 public:
  SubtreeProcessor(std::string name, std::string key, json subtree)
      : name_(std::move(name)), key_(std::move(key)), subtree_(std::move(subtree)) {}
  std::string_view Name() const override { return name_; }
  bool Run(Event& event) override {
    MergeInto(event.fields, key_, subtree_);
    return true;
  }

 private:
  std::string name_;
  std::string key_;
  json subtree_;
};

// The part of the metadata that the user processors may touch, merged into the event as the
// metadata processors would merge the whole; the output merges the rest as it writes.
class MetadataPartProcessor final : public Processor {
 public:
  explicit MetadataPartProcessor(json part) : part_(std::move(part)) {}
  std::string_view Name() const override { return "add_metadata"; }
  bool Run(Event& event) override {
    // Done before the loop, so the event ends up with an object even when the part is empty
    // because no user processor reaches any metadata. The type check likewise rejects bad fields
    // whatever the part holds.
    if (event.fields.is_null()) event.fields = json::object();
    if (!event.fields.is_object()) {
      throw std::invalid_argument(
          fmt::format("event fields are {}, not an object", event.fields.type_name()));
    }
    for (auto it = part_.begin(); it != part_.end(); ++it) {
      MergeInto(event.fields, it.key(), it.value());
    }
    return true;
  }

 private:
  json part_;
};

// Splits the object `fixed`, found at the dotted path `prefix`, into what a processor that reads
// or writes the `paths` may see (`touched`) and the rest (`untouched`). A value is touched when a
// path names it, lies inside it or leads through it; an object with a path inside one of its
// values splits further. No path reaches an untouched value, so merging it after the processors
// ran gives what merging it before would have.
void SplitFixed(const json& fixed, std::string& prefix, std::span<const std::string> paths,
                json& touched, json& untouched) {
  // With paths "host.id" and "host.os.name", the walk descends into host and host.os. It gives
  // touched = {host: {id, os: {name}}}, while the other host fields and all of ecs and agent land
  // in untouched.
  for (auto it = fixed.begin(); it != fixed.end(); ++it) {
    // One string serves the whole recursion: each key is appended here and cut off again by the
    // resize at the end of the loop body, so every path out of the body must reach that resize.
    const std::size_t mark = prefix.size();
    if (!prefix.empty()) prefix += '.';
    prefix += it.key();
    // `whole`: a path names this value or one of its parents. `inside`: a path leads to something
    // below this value, so only part of it may be concerned.
    const bool whole = std::any_of(paths.begin(), paths.end(),
                                   [&](const std::string& p) { return Below(prefix, p); });
    const bool inside = std::any_of(paths.begin(), paths.end(),
                                    [&](const std::string& p) { return Below(p, prefix); });
    // A path that leads through a scalar or an empty object has nothing to split further, yet a
    // processor may still replace that value, for example by writing host.id.x. The value
    // therefore counts as touched.
    if (whole || (inside && (!it->is_object() || it->empty()))) {
      touched[it.key()] = *it;
    } else if (inside) {
      json t = json::object(), u = json::object();
      SplitFixed(*it, prefix, paths, t, u);
      // Empty halves are left out, so that neither side gains an empty object under a key that
      // belongs wholly to the other.
      if (!t.empty()) touched[it.key()] = std::move(t);
      if (!u.empty()) untouched[it.key()] = std::move(u);
    } else {
      untouched[it.key()] = *it;
    }
    prefix.resize(mark);
  }
}

// Writes fixed values below `target_`, or at the root of the event when the target is empty.
// Existing values at the same paths are overwritten.
class AddFieldsProcessor final : public Processor {
 public:
  AddFieldsProcessor(std::string target, json fields)
      : target_(std::move(target)), fields_(std::move(fields)) {}
  std::string_view Name() const override { return "add_fields"; }
  std::optional<std::vector<std::string>> Paths() const override {
    // With a target everything lands below it, so that one path covers all the fields. Without
    // one, each key of the fields is a path of its own and may itself be dotted.
    if (!target_.empty()) return std::vector<std::string>{target_};
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_.items()) out.push_back(k);
    return out;
  }
  // Lets PlanProcessing treat the top-level keys written here as fixed ones, so that these values
  // are computed once instead of per event.
  bool AddsFixedValues() const override { return true; }
  std::unique_ptr<Processor> Part(std::span<const std::string> keys, bool below) const override {
    // A target is a single path, which lies on one side or the other and cannot be divided.
    if (!target_.empty()) return nullptr;
    json part = json::object();
    for (const auto& [k, v] : fields_.items()) {
      if (BelowAny(k, keys) == below) part[k] = v;
    }
    return std::make_unique<AddFieldsProcessor>("", std::move(part));
  }
  bool Run(Event& event) override {
    json* dest = &event.fields;
    if (!target_.empty()) {
      const json* existing = GetField(event.fields, target_);
      // A scalar or array at the target cannot hold fields, so an empty object takes its place.
      if (existing == nullptr || !existing->is_object())
        PutField(event.fields, target_, json::object());
      // Looked up again because PutField may have created or replaced the node. The cast is sound
      // because event.fields itself is not const; GetField just has no mutable form.
      dest = const_cast<json*>(GetField(event.fields, target_));
    }
    for (const auto& [k, v] : fields_.items()) PutField(*dest, k, v);
    return true;
  }

 private:
  std::string target_;
  json fields_;
};

// Deletes the listed paths. A missing field is not an error for the event: unless ignored it is
// logged at debug level, and Run returns true either way.
class DropFieldsProcessor final : public Processor {
 public:
  DropFieldsProcessor(std::vector<std::string> fields, bool ignore_missing)
      : fields_(std::move(fields)), ignore_missing_(ignore_missing) {}
  std::string_view Name() const override { return "drop_fields"; }
  std::optional<std::vector<std::string>> Paths() const override { return fields_; }
  std::unique_ptr<Processor> Part(std::span<const std::string> keys, bool below) const override {
    std::vector<std::string> part;
    std::copy_if(fields_.begin(), fields_.end(), std::back_inserter(part),
                 [&](const std::string& f) { return BelowAny(f, keys) == below; });
    return std::make_unique<DropFieldsProcessor>(std::move(part), ignore_missing_);
  }
  bool Run(Event& event) override {
    for (const auto& f : fields_) {
      // The level is tested before the message is formatted, which spares the formatting cost per
      // event when debug logging is off.
      if (!DeleteField(event.fields, f) && !ignore_missing_ &&
          LogEnabled(Level::kDebug, kLogSource)) {
        Log(Level::kDebug, kLogSource, fmt::format("drop_fields: field [{}] not found", f));
      }
    }
    return true;
  }

 private:
  std::vector<std::string> fields_;
  bool ignore_missing_;
};

// Moves values from one path to another, in list order, so a later pair can act on the result of
// an earlier one. It refuses to overwrite an existing target.
class RenameProcessor final : public Processor {
 public:
  RenameProcessor(std::vector<std::pair<std::string, std::string>> fields, bool ignore_missing,
                  bool fail_on_error)
      : fields_(std::move(fields)),
        ignore_missing_(ignore_missing),
        fail_on_error_(fail_on_error) {}
  std::string_view Name() const override { return "rename"; }
  // Both ends count: the source is read and removed, the target is tested and written.
  std::optional<std::vector<std::string>> Paths() const override {
    std::vector<std::string> out;
    for (const auto& [from, to] : fields_) {
      out.push_back(from);
      out.push_back(to);
    }
    return out;
  }
  std::unique_ptr<Processor> Part(std::span<const std::string> keys, bool below) const override {
    // With fail_on_error one failed rename undoes the others: they cannot be cut apart.
    if (fail_on_error_) return nullptr;
    std::vector<std::pair<std::string, std::string>> part;
    for (const auto& [from, to] : fields_) {
      // A pair with one end on each side carries data across the cut. Renaming host.name to
      // "source", for instance, needs both the fixed fields and the event's own, so no division is
      // possible.
      if (BelowAny(from, keys) != BelowAny(to, keys)) return nullptr;
      if (BelowAny(from, keys) == below) part.emplace_back(from, to);
    }
    return std::make_unique<RenameProcessor>(std::move(part), ignore_missing_, fail_on_error_);
  }

  // A failed rename does not drop the event; Run returns true even after undoing. Because the
  // scratch list is a member, one instance must not run on two threads at once.
  bool Run(Event& event) override {
    // Renames done so far, undone in reverse when a later one fails and fail_on_error is set, so
    // the event leaves either fully renamed or untouched. Kept between events: no allocation
    // per event.
    std::vector<std::size_t>& done = done_;
    done.clear();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& [from, to] = fields_[i];
      std::string error;
      if (!Move(event.fields, from, to, &error)) {
        if (error.empty()) continue;  // missing and ignored
        if (LogEnabled(Level::kDebug, kLogSource)) {
          Log(Level::kDebug, kLogSource, fmt::format("rename: {}", error));
        }
        if (fail_on_error_) {
          // Reverse order matters for chains. With a to b, b to c and then a failing pair, undoing
          // c to b first puts the value back where b to a expects it; forwards, the first undo
          // would find no b.
          for (auto it = done.rbegin(); it != done.rend(); ++it) {
            std::string ignored;
            Move(event.fields, fields_[*it].second, fields_[*it].first, &ignored);
          }
          return true;
        }
        continue;
      }
      done.push_back(i);
    }
    return true;
  }

 private:
  // Returns false with `error` left empty when the source is missing and that is ignored, which is
  // how Run tells a skip from a failure. On any false return the fields are unchanged.
  bool Move(json& fields, const std::string& from, const std::string& to, std::string* error) {
    const json* src = GetField(fields, from);
    if (src == nullptr) {
      if (!ignore_missing_) *error = fmt::format("field [{}] not found", from);
      return false;
    }
    if (GetField(fields, to) != nullptr) {
      *error = fmt::format("target field [{}] already exists", to);
      return false;
    }
    // The value is taken out and the source deleted before the target is written. Renaming a to
    // a.b turns {a: 1} into {a: {b: 1}}; deleting last would remove the new value along with a.
    json value = std::move(*const_cast<json*>(src));
    DeleteField(fields, from);
    PutField(fields, to, std::move(value));
    return true;
  }

  std::vector<std::pair<std::string, std::string>> fields_;
  bool ignore_missing_;
  bool fail_on_error_;
  std::vector<std::size_t> done_;
};

// The parameter is unsigned char because std::isspace is undefined for negative values, which
// plain char can hold for non-ASCII bytes.
std::string Trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// os-release values may be quoted ('...' or "..." with backslash escapes).
std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // Only double quotes honour backslashes. The bound keeps the escaped character before the
      // closing quote, so a lone backslash right before that quote is kept as it is.
      if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return v;
}

// Maps a distribution to its family by the first known word, with ID tried before the ID_LIKE
// words. An ID of "foo" with ID_LIKE "rhel fedora" gives "redhat"; when no word is known the ID
// itself is returned, which may be empty.
std::string OsFamily(const std::string& id, const std::string& id_like) {
  std::istringstream words(id + " " + id_like);
  std::string w;
  while (words >> w) {
    if (w == "debian" || w == "ubuntu") return "debian";
    if (w == "rhel" || w == "fedora" || w == "centos" || w == "rocky" || w == "almalinux" ||
        w == "amzn") {
      return "redhat";
    }
    if (w == "suse" || w == "opensuse" || w == "sles") return "suse";
    if (w == "arch" || w == "manjaro") return "arch";
  }
  return id;
}

// Reads the keys the processors check, failing on unknown ones: a setting the processor does not
// know (a `when` condition, a misspelt key) must not be silently ignored.
Status CheckKeys(const ConfigNode& node, const Settings& s, std::set<std::string_view> known) {
  if (!node.is_map())
    return s.KeyError("", fmt::format("expected an object, found '{}'", TypeName(node)));
  for (const auto& [k, v] : node.map) {
    if (!known.count(k)) return s.KeyError(k, "unknown setting");
  }
  return OkStatus();
}

// Builds one processor from its settings. `path` locates it in the configuration, such as
// "processors.2.rename", and prefixes its error messages; the first bad setting ends the attempt.
Result<std::unique_ptr<Processor>> NewUserProcessor(const std::string& name, const ConfigNode& cfg,
                                                    const std::string& path) {
  Settings s(&cfg, path);
  if (name == "add_fields") {
    if (auto st = CheckKeys(cfg, s, {"target", "fields"}); !st.ok()) return st.error();
    // Without a target setting the values go below "fields", not at the root of the event.
    auto target = s.String("target", "fields");
    if (!target.ok()) return target.error();
    const ConfigNode* fields = s.Find("fields");
    if (fields == nullptr || !fields->is_map())
      return s.KeyError("fields", "an object of fields is required");
    return std::unique_ptr<Processor>(new AddFieldsProcessor(*target, NodeToJSON(*fields)));
  }
  if (name == "drop_fields") {
    if (auto st = CheckKeys(cfg, s, {"fields", "ignore_missing"}); !st.ok()) return st.error();
    auto fields = s.StringList("fields", {});
    if (!fields.ok()) return fields.error();
    if (fields->empty()) return s.KeyError("fields", "a list of fields is required");
    auto ignore = s.Bool("ignore_missing", false);
    if (!ignore.ok()) return ignore.error();
    return std::unique_ptr<Processor>(new DropFieldsProcessor(std::move(*fields), *ignore));
  }
  if (name == "rename") {
    if (auto st = CheckKeys(cfg, s, {"fields", "ignore_missing", "fail_on_error"}); !st.ok()) {
      return st.error();
    }
    const ConfigNode* list = s.Find("fields");
    if (list == nullptr || !list->is_seq() || list->seq.empty()) {
      return s.KeyError("fields", "a list of {from, to} is required");
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < list->seq.size(); ++i) {
      Settings item(&list->seq[i], fmt::format("{}.fields.{}", path, i));
      auto from = item.String("from", "");
      if (!from.ok()) return from.error();
      auto to = item.String("to", "");
      if (!to.ok()) return to.error();
      // An absent key reads as "" here, so this one test covers both missing and empty names.
      if (from->empty() || to->empty()) return item.KeyError("", "both from and to are required");
      pairs.emplace_back(std::move(*from), std::move(*to));
    }
    auto ignore = s.Bool("ignore_missing", false);
    if (!ignore.ok()) return ignore.error();
    // On by default, which has a cost: a rename list that touches both fixed and other fields then
    // cannot be split, and every event takes the full road.
    auto fail = s.Bool("fail_on_error", true);
    if (!fail.ok()) return fail.error();
    return std::unique_ptr<Processor>(new RenameProcessor(std::move(pairs), *ignore, *fail));
  }
  // Drops the last segment, so an unknown name at "processors.2.foo" is reported against
  // "processors.2".
  return MakeError("{}: unknown processor \"{}\"", path.substr(0, path.rfind('.')), name);
}

}  // namespace

// Gathers what it can and reports no errors: a file that cannot be opened yields no lines, and a
// failed uname leaves its two fields as they were.
HostInfo ReadHostInfo(const HostInfoSources& sources) {
  HostInfo h;
  h.hostname = Hostname();
  struct utsname u {};
  if (uname(&u) == 0) {
    h.architecture = u.machine;
    h.os_kernel = u.release;
  }
  std::string id, id_like;
  std::ifstream os(sources.os_release);
  std::string line;
  while (std::getline(os, line)) {
    auto eq = line.find('=');
    // The empty test comes first because line[0] is read next. Lines without '=' are skipped.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Unquote(Trim(line.substr(eq + 1)));
    if (key == "NAME")
      h.os_name = value;
    else if (key == "VERSION")
      h.os_version = value;
    else if (key == "ID")
      id = value;
    else if (key == "ID_LIKE")
      id_like = value;
  }
  h.os_platform = id;
  // Computed after the loop because ID and ID_LIKE may appear in either order in the file.
  h.os_family = OsFamily(id, id_like);
  std::ifstream mid(sources.machine_id);
  if (std::getline(mid, line)) h.id = Trim(line);
  return h;
}

// Unknown values are left out rather than written as empty strings, while the "os" object is
// present even when nothing is known about the system.
json HostFields(const HostInfo& host) {
  json os = json::object();
  auto put = [](json& j, const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put(os, "type", host.os_type);
  put(os, "family", host.os_family);
  put(os, "name", host.os_name);
  put(os, "version", host.os_version);
  put(os, "kernel", host.os_kernel);
  put(os, "platform", host.os_platform);
  json h = json::object();
  put(h, "name", host.hostname);
  put(h, "hostname", host.hostname);
  put(h, "architecture", host.architecture);
  put(h, "id", host.id);
  h["os"] = std::move(os);
  return h;
}

// "type" carries the agent's name, while "name" and "hostname" both carry the host's name. Unlike
// HostFields, empty values are kept.
json AgentFields(const AgentInfo& info) {
  return json{
      {"type", info.name}, {"version", info.version},           {"name", info.hostname},
      {"id", info.id},     {"ephemeral_id", info.ephemeral_id}, {"hostname", info.hostname}};
}

// The fixed metadata in one object, equal to what the ECS, host and agent processors add to an
// empty event. A new section must be added here and in BuildProcessors to keep the two in step.
json BuiltInFields(const AgentInfo& info, const HostInfo& host) {
  return json{{"ecs", {{"version", kEcsVersion}}},
              {"host", HostFields(host)},
              {"agent", AgentFields(info)}};
}

bool Processor::Touches(std::string_view key) const {
  auto paths = Paths();
  // A processor that cannot list its paths may touch anything, so the answer has to be yes.
  if (!paths) return true;
  return std::any_of(paths->begin(), paths->end(),
                     [&](const std::string& p) { return Below(p, key); });
}

// Fields that are null or not an object also take the full road, where MetadataPartProcessor
// converts or rejects them.
bool ProcessingPlan::Fast(const Event& event) const {
  if (!split || !event.fields.is_object()) return false;
  // Keys are sorted: a key below "host" ("host", "host.name") sorts at or just after "host".
  const auto& obj = event.fields.get_ref<const json::object_t&>();
  for (const std::string& key : static_keys) {
    auto it = obj.lower_bound(key);
    if (it != obj.end() && Below(it->first, key)) return false;
  }
  return true;
}

bool ProcessingPlan::Run(Event& event) const {
  // Decided once, before any processor runs, because processors change the very fields that Fast
  // inspects.
  const bool fast_road = Fast(event);
  // False means the event holds none of the metadata yet. True means the full road puts the
  // touched part into the event, with the rest still held in full_static_fields.
  event.metadata_merged = !fast_road;
  for (Processor* p : fast_road ? fast : full) {
    // The first processor that returns false drops the event, and the later ones do not see it.
    if (!p->Run(event)) return false;
  }
  return true;
}

// Prepares both roads. The full road is complete before the fast one is attempted, so giving up on
// the split at any later point still leaves a working plan.
ProcessingPlan PlanProcessing(const AgentInfo& info, const HostInfo& host,
                              std::vector<std::unique_ptr<Processor>> user) {
  ProcessingPlan plan;
  json fixed = BuiltInFields(info, host);

  // The full road copies into the event only the metadata that some user processor may reach;
  // the output merges the rest as it writes.
  {
    json touched = json::object(), untouched = json::object();
    std::vector<std::string> paths;
    bool known = true;
    for (const auto& u : user) {
      auto p = u->Paths();
      if (!p) {
        // One processor with unknown paths is enough: nothing can be held back from it, so all the
        // metadata goes into the event.
        known = false;
        break;
      }
      paths.insert(paths.end(), p->begin(), p->end());
    }
    if (known) {
      std::string prefix;
      SplitFixed(fixed, prefix, paths, touched, untouched);
    } else {
      touched = fixed;
    }
    plan.full_static_fields = MakeStaticFields(untouched);
    plan.owned.push_back(std::make_unique<MetadataPartProcessor>(std::move(touched)));
    plan.full.push_back(plan.owned.back().get());
  }
  // `full` and `fast` hold raw pointers to heap objects. They stay valid when the owning pointers
  // move into plan.owned or that vector grows.
  for (auto& u : user) plan.full.push_back(u.get());

  // The fields written once: the metadata, and what add_fields adds (fixed values too).
  for (auto it = fixed.begin(); it != fixed.end(); ++it) plan.static_keys.push_back(it.key());
  bool split = true;
  for (const auto& u : user) {
    auto paths = u->Paths();
    if (!paths) {
      split = false;
      continue;
    }
    if (!u->AddsFixedValues()) continue;
    for (const std::string& path : *paths) {
      // Only the top-level key counts: an add_fields target of "labels.env" makes all of "labels"
      // fixed, so an event with labels of its own takes the full road.
      plan.static_keys.push_back(path.substr(0, path.find('.')));
    }
  }
  std::sort(plan.static_keys.begin(), plan.static_keys.end());
  plan.static_keys.erase(std::unique(plan.static_keys.begin(), plan.static_keys.end()),
                         plan.static_keys.end());

  // Processors on the two sides share no top-level key, so running one side at start and the other
  // per event gives the same result as the configured order, provided each side keeps its own
  // order.
  std::vector<Processor*> fixed_side;
  for (auto& u : user) {
    Processor* p = u.get();
    // Ownership moves even after the split has failed, since plan.full already points at this
    // processor; skipping the move would leave it dangling.
    plan.owned.push_back(std::move(u));
    if (!split) continue;
    auto paths = p->Paths();
    const auto below = std::count_if(paths->begin(), paths->end(), [&](const std::string& path) {
      return BelowAny(path, plan.static_keys);
    });
    // Also true for a processor with no paths at all.
    if (below == 0) {
      plan.fast.push_back(p);
    } else if (below == static_cast<std::ptrdiff_t>(paths->size())) {
      fixed_side.push_back(p);
    } else if (auto in = p->Part(plan.static_keys, true), out = p->Part(plan.static_keys, false);
               in && out) {
      // Paths on both sides that act independently: each part goes its own way.
      fixed_side.push_back(in.get());
      // For drop_fields with "host.id" and "message", host.id is removed from the fixed fields
      // once at start, and only the removal of message runs per event.
      plan.fast.push_back(out.get());
      plan.owned.push_back(std::move(in));
      plan.owned.push_back(std::move(out));
    } else {
      split = false;  // moves data between the fixed fields and the event's own
    }
  }
  // Ends the attempt at a fast road. The move is explicit because `plan` is captured by reference
  // and holds unique_ptrs, which cannot be copied. The plan is spent afterwards, so callers return
  // the result at once.
  auto full_road_only = [&plan] {
    plan.fast.clear();
    plan.static_keys.clear();
    return std::move(plan);
  };
  if (!split) return full_road_only();
  // The fixed fields as the full road would leave them in an event that has none of its own.
  Event once;
  // The last use of `fixed`; the full road's parts and static_keys were copied from it above.
  once.fields = std::move(fixed);
  try {
    for (Processor* p : fixed_side) {
      // A processor that drops every event is left to the full road, which counts them.
      if (!p->Run(once)) return full_road_only();
    }
  } catch (const std::exception&) {
    return full_road_only();  // the full road reports it per event
  }
  plan.static_fields = MakeStaticFields(once.fields);
  // Set only once everything has succeeded, so plans returned early do not enable the fast road in
  // ProcessingPlan::Fast.
  plan.split = true;
  return plan;
}

std::unique_ptr<Processor> NewEcsVersionProcessor() {
  return std::make_unique<EcsVersionProcessor>();
}

std::unique_ptr<Processor> NewHostMetadataProcessor(const HostInfo& host) {
  return std::make_unique<SubtreeProcessor>("add_host_metadata", "host", HostFields(host));
}

std::unique_ptr<Processor> NewAgentMetadataProcessor(const AgentInfo& info) {
  return std::make_unique<SubtreeProcessor>("add_agent_metadata", "agent", AgentFields(info));
}

// An absent or null list means no processors. Order is kept, and the first faulty entry fails the
// whole list.
Result<std::vector<std::unique_ptr<Processor>>> UserProcessors(const ConfigNode* list) {
  std::vector<std::unique_ptr<Processor>> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_seq()) {
    return Settings(list, "processors")
        .KeyError("", fmt::format("expected a list, found '{}'", TypeName(*list)));
  }
  for (std::size_t i = 0; i < list->seq.size(); ++i) {
    const ConfigNode& item = list->seq[i];
    std::string path = fmt::format("processors.{}", i);
    if (!item.is_map() || item.map.size() != 1) {
      return Settings(&item, path)
          .KeyError("", "each processor is an object with exactly one key, its name");
    }
    const auto& [name, cfg] = item.map.front();
    auto p = NewUserProcessor(name, cfg, path + "." + name);
    if (!p.ok()) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::vector<std::unique_ptr<Processor>>> BuildProcessors(const ConfigNode& root,
                                                                const AgentInfo& info,
                                                                const HostInfo& host) {
  std::vector<std::unique_ptr<Processor>> out;
  // The metadata comes first so that user processors can see it and change it.
  out.push_back(NewEcsVersionProcessor());
  out.push_back(NewHostMetadataProcessor(host));
  out.push_back(NewAgentMetadataProcessor(info));
  auto user = UserProcessors(root.Find("processors"));
  if (!user.ok()) return user.error();
  for (auto& p : *user) out.push_back(std::move(p));
  return out;
}

// Deep merge in which `src` wins. Merging {os: {name: y}} into {os: {name: x, type: t}} gives {os:
// {name: y, type: t}}. Only objects merge member by member; arrays and scalars are replaced whole.
void MergeFields(json& dst, const json& src) {
  if (!dst.is_object() || !src.is_object()) {
    dst = src;
    return;
  }
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto d = dst.find(it.key());
    if (d == dst.end()) {
      dst.emplace(it.key(), it.value());
    } else {
      MergeFields(*d, it.value());
    }
  }
}

// Returns a pointer into `fields`, or null when the path does not resolve; changing the fields can
// invalidate it. For "a.b.c" it finds {a: {"b.c": 1}}, since the whole remaining path is tried at
// each level, but not {"a.b": {c: 1}}, because only the first segment is used to descend.
const json* GetField(const json& fields, std::string_view path) {
  const json* node = &fields;
  while (node->is_object()) {
    // A key that itself contains dots wins over the nested reading.
    auto whole = node->find(path);
    if (whole != node->end()) return &*whole;
    auto dot = path.find('.');
    if (dot == std::string_view::npos) return nullptr;
    auto it = node->find(path.substr(0, dot));
    if (it == node->end()) return nullptr;
    node = &*it;
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

void PutField(json& fields, std::string_view path, json value) {
  json* node = &fields;
  for (;;) {
    // Anything on the way that is not an object is overwritten: putting 1 at a.b into {a: 5} gives
    // {a: {b: 1}}. Null nodes just created by the step below become objects here too.
    if (!node->is_object()) *node = json::object();
    auto dot = path.find('.');
    if (dot == std::string_view::npos) {
      (*node)[std::string(path)] = std::move(value);
      return;
    }
    node = &(*node)[std::string(path.substr(0, dot))];
    path.remove_prefix(dot + 1);
  }
}

// Follows the same lookup order as GetField, so it removes the very value GetField returns for
// that path; Move in RenameProcessor depends on this. A parent left empty stays in place.
bool DeleteField(json& fields, std::string_view path) {
  json* node = &fields;
  while (node->is_object()) {
    auto whole = node->find(path);
    if (whole != node->end()) {
      node->erase(whole);
      return true;
    }
    auto dot = path.find('.');
    if (dot == std::string_view::npos) return false;
    auto it = node->find(path.substr(0, dot));
    if (it == node->end()) return false;
    node = &*it;
    path.remove_prefix(dot + 1);
  }
  return false;
}

// Converts a configuration subtree to JSON, giving plain scalars the type their text resolves to.
json NodeToJSON(const ConfigNode& node) {
  switch (node.kind) {
    case ConfigNode::Kind::kNull:
      return nullptr;
    case ConfigNode::Kind::kMap: {
      json o = json::object();
      for (const auto& [k, v] : node.map) o[k] = NodeToJSON(v);
      return o;
    }
    case ConfigNode::Kind::kSeq: {
      json a = json::array();
      for (const auto& v : node.seq) a.push_back(NodeToJSON(v));
      return a;
    }
    case ConfigNode::Kind::kScalar:
      break;
  }
  switch (ResolveScalar(node)) {
    case ScalarType::kNull:
      return nullptr;
    case ScalarType::kBool:
      return AsBool(node).value();
    case ScalarType::kInt: {
      // Tries the narrowest exact type first. 18446744073709551615 is too big for int64 but fits
      // uint64; one more fits neither and becomes a double, which loses exact digits. The text is
      // the last resort.
      if (auto v = AsInt64(node); v.ok()) return *v;
      if (auto v = AsUint64(node); v.ok()) return *v;
      if (auto v = AsDouble(node); v.ok()) return *v;
      return node.text;
    }
    case ScalarType::kFloat: {
      auto v = AsDouble(node);
      // NaN and infinities have no JSON form; keep the text the user wrote.
      if (v.ok() && std::isfinite(*v)) return *v;
      return node.text;
    }
    case ScalarType::kString:
      break;
  }
  return node.text;
}

}  // namespace quorvane::zell
