// Outputs of the publishing pipeline (console, file, elasticsearch), the event JSON they write, and
// the small pieces they share: typed reads of their settings and a size-rotated file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/stop_signal.h"
#include "zell/config_node.h"
#include "zell/event.h"
#include "zell/zell.h"

namespace quorvane::zell {

// ---- Event JSON ----

// Top-level fields every event gets (the metadata), encoded once. Writing an event with them gives
// the bytes of the event with each one merged in: an object the event holds under the same key is
// merged with it (the static side winning on conflicts), any other value is replaced. This spares
// the worker a deep copy of the metadata into every event.
struct StaticField {
  std::string key;
  nlohmann::json value;
  std::string encoded;
};
using StaticFields = std::vector<StaticField>;  // sorted by key

// From a JSON object: one static field per member.
StaticFields MakeStaticFields(const nlohmann::json& object);

// Appends one event as compact JSON: "@timestamp" (RFC 3339 UTC, milliseconds) first, then the
// fields in key order, with `extra` merged in when given. No trailing newline.
void AppendEventJSON(std::string& out, const Event& event, const StaticFields* extra = nullptr);
// The same, indented by two blanks per level.
std::string EventToPrettyJSON(const Event& event, const StaticFields* extra = nullptr);

// ---- Outputs ----

struct PublishResult {
  std::size_t written = 0;
  std::size_t failed = 0;  // dropped by the output after its own retries
};

class Output {
 public:
  virtual ~Output() = default;
  virtual std::string_view Name() const = 0;
  // Largest batch the output takes in one call.
  virtual std::size_t MaxBatch() const { return 2048; }
  // Writes a batch of processed events. May block while writing or retrying, but returns promptly
  // once `stop` fires, counting what is left as failed.
  virtual PublishResult Publish(std::span<const Event> batch, const StopSignal& stop) = 0;

  // Fields to merge into each event as it is written (see StaticFields): `fields` into events
  // not marked metadata_merged, `rest` into those marked so. Either may be null (nothing to
  // merge); both must outlive the output. Set once, before the first Publish.
  void SetStaticFields(const StaticFields* fields, const StaticFields* rest = nullptr) {
    static_fields_ = fields;
    rest_static_fields_ = rest;
  }
  // What to merge into `event` as it is written.
  const StaticFields* StaticFieldsFor(const Event& event) const {
    return event.metadata_merged ? rest_static_fields_ : static_fields_;
  }

 private:
  const StaticFields* static_fields_ = nullptr;
  const StaticFields* rest_static_fields_ = nullptr;
};

struct OutputContext {
  Paths paths;
  AgentInfo info;
  // Where the console output writes; empty: standard output.
  std::function<void(std::string_view)> console_sink;
};

// The enabled section among output.console, output.file, output.elasticsearch (a section is
// enabled unless it says `enabled: false`). Fails unless exactly one is enabled.
Result<std::pair<std::string, const ConfigNode*>> EnabledOutput(const ConfigNode& root);

Result<std::unique_ptr<Output>> NewOutput(const ConfigNode& root, const OutputContext& ctx);
Result<std::unique_ptr<Output>> NewConsoleOutput(const ConfigNode& section,
                                                 const OutputContext& ctx);
Result<std::unique_ptr<Output>> NewFileOutput(const ConfigNode& section, const OutputContext& ctx);
Result<std::unique_ptr<Output>> NewElasticsearchOutput(const ConfigNode& section,
                                                       const OutputContext& ctx);

// The settings of the enabled output read as NewOutput reads them, opening nothing.
Status CheckOutputSettings(const ConfigNode& root, const OutputContext& ctx);
Status CheckFileOutputSettings(const ConfigNode& section, const OutputContext& ctx);
Status CheckElasticsearchOutputSettings(const ConfigNode& section, const OutputContext& ctx);

// `test output`: tries to reach the enabled output (elasticsearch: GET / on every host; file: the
// directory is writable; console: nothing to check) and prints a short report to `out`.
Status TestOutput(const ConfigNode& root, const OutputContext& ctx, std::ostream& out);
Status TestElasticsearchOutput(const ConfigNode& section, const OutputContext& ctx,
                               std::ostream& out);
Status TestFileOutput(const ConfigNode& section, const OutputContext& ctx, std::ostream& out);

// ---- Settings ----

// Typed reads of optional keys below a section; absent or null keys give the default. Errors name
// the full dotted key and its position: "output.file.rotate_every_kb: can not convert ... (line 3,
// column 20)".
class Settings {
 public:
  // `node` may be null (every key absent); `prefix` is the section's dotted path.
  Settings(const ConfigNode* node, std::string prefix) : node_(node), prefix_(std::move(prefix)) {}

  const ConfigNode* Find(std::string_view dotted_key) const;
  std::string Path(std::string_view dotted_key) const;

  Result<std::string> String(std::string_view key, std::string def) const;
  Result<std::int64_t> Int(std::string_view key, std::int64_t def) const;
  Result<bool> Bool(std::string_view key, bool def) const;
  Result<std::vector<std::string>> StringList(std::string_view key,
                                              std::vector<std::string> def) const;
  // A Go duration text ("90s"); a plain integer counts seconds.
  Result<std::chrono::nanoseconds> Duration(std::string_view key,
                                            std::chrono::nanoseconds def) const;
  // A file mode: "0600", 0600 or "0o600" are octal; at most 0777.
  Result<mode_t> FileMode(std::string_view key, mode_t def) const;

  // An error about `dotted_key`, with the node's position when it has one.
  Error KeyError(std::string_view dotted_key, std::string_view message) const;

 private:
  const ConfigNode* node_;
  std::string prefix_;
};

// ---- Rotated file ----

// One file written in whole lines and rotated by size: `<dir>/<name>` is current, older ones are
// `<name>.1` (newest) to `<name>.<keep_files-1>`. Not thread-safe: one writer.
//
// Each Append is a record (an event, a log line) that reaches the file whole or not at all: after
// a short write (a full disk) the file is cut back to the end of the last whole record, and the
// records that did not make it are counted as lost. A file removed while open (or its directory)
// is created again before the next write rather than written into the void.
class RotatingFile {
 public:
  struct Options {
    std::string dir;
    std::string name;
    std::uint64_t max_bytes = 10 * 1024 * 1024;
    int keep_files = 7;  // files kept in total, the current one included; at least 2
    mode_t mode = 0600;
    bool rotate_on_open = false;  // start a fresh file when the current one is not empty
  };

  static Result<std::unique_ptr<RotatingFile>> Open(const Options& options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Buffers one record of one or more whole lines; rotates first when they would carry a
  // non-empty file past max_bytes. A block larger than max_bytes gets a file of its own. On an
  // error the record is counted as lost.
  Status Append(std::string_view lines);
  // Writes what is buffered. On an error, what did not reach the file whole is counted as lost.
  Status Flush();
  // Drops what is buffered, counting it as lost.
  void Discard();
  // Append + Flush.
  Status Write(std::string_view lines) {
    auto st = Append(lines);
    if (!st.ok()) return st;
    return Flush();
  }

  std::string current_path() const;

  // Records written whole, and records lost, since the file was opened.
  std::uint64_t records_written() const { return records_written_; }
  std::uint64_t records_lost() const { return records_lost_; }

 private:
  explicit RotatingFile(const Options& options) : opt_(options) {}
  Status OpenCurrent();
  Status Rotate();
  void ClearBuffer();

  Options opt_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes in the current file, buffered ones included
  std::string buffer_;
  std::vector<std::size_t> ends_;  // where each buffered record ends in buffer_
  std::uint64_t records_written_ = 0;
  std::uint64_t records_lost_ = 0;
  bool torn_ = false;  // a cut-back failed: the file ends inside a record
};

// Creates `path` and its parents (mode 0750 before the umask); ok when it exists.
Status MakeDirs(const std::string& path);

}  // namespace quorvane::zell
