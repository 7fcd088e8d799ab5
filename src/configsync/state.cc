/*
 * Converts the agent's State to indented JSON and back, and keeps it in a file. SaveState encodes
 * and writes, LoadState reads and decodes, and a missing file counts as a blank State. Zero
 * versions and most empty strings are not written; on reading, a missing key leaves its field at
 * the default, so the two directions agree.
 */
#include "configsync/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/json_writer.h"

namespace quorvane::configsync {
std::string EncodeState(const State& s) {
  nlohmann::ordered_json j;
  j["host_id"] = s.host_id;
  j["agent_token"] = s.agent_token;
  if (s.last_applied_version != 0) j["last_applied_version"] = s.last_applied_version;
  if (!s.last_applied_checksum.empty()) j["last_applied_checksum"] = s.last_applied_checksum;
  if (!s.last_reported_drift.empty()) j["last_reported_drift"] = s.last_reported_drift;
  if (s.pending_version != 0) j["pending_version"] = s.pending_version;
  if (!s.pending_command_id.empty()) j["pending_command_id"] = s.pending_command_id;
  Result<std::string> text = ToJSON(j, JsonStyle{.indent = "  ", .prefix = ""});
  return text.ok() ? *text : std::string("{}");
}

// Parsing runs with exceptions off, so bad syntax shows up as a discarded value. Unknown keys are
// ignored, but one known key of the wrong type fails the whole decode.
Result<State> DecodeState(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) {
    if (text.empty()) return MakeError("unexpected end of JSON input");
    return MakeError("invalid JSON");
  }
  if (!v.is_object()) return MakeError("json: cannot unmarshal non-object into State");
  State s;
  struct Text {
    std::string_view key;
    std::string* field;
  };
  struct Int {
    std::string_view key;
    std::int64_t* field;
  };
  // These tables tie each key to its field in `s`; a new State field needs an entry here and a
  // line in EncodeState.
  const Text texts[] = {{"host_id", &s.host_id},
                        {"agent_token", &s.agent_token},
                        {"last_applied_checksum", &s.last_applied_checksum},
                        {"last_reported_drift", &s.last_reported_drift},
                        {"pending_command_id", &s.pending_command_id}};
  const Int ints[] = {{"last_applied_version", &s.last_applied_version},
                      {"pending_version", &s.pending_version}};
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    for (const Text& t : texts) {
      // Keys match regardless of ASCII case, and items() runs in ascending byte order, so with
      // both "HOST_ID" and "host_id" present the lower-case one is applied last and wins.
      if (!EqualFoldASCII(key, t.key)) continue;
      if (!value.is_string()) {
        return MakeError("json: cannot unmarshal {} into field State.{} of type string",
                         value.type_name(), t.key);
      }
      *t.field = value.get<std::string>();
    }
    for (const Int& i : ints) {
      if (!EqualFoldASCII(key, i.key)) continue;
      // Unsigned values need the extra bound because they can exceed int64: 9223372036854775808 is
      // refused, as is 5.0, which parses as a float.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
        return MakeError("json: cannot unmarshal {} into field State.{} of type int64",
                         value.type_name(), i.key);
      }
      *i.field = value.get<std::int64_t>();
    }
  }
  return s;
}

Result<State> LoadState(const std::string& path) {
  struct stat st;
  // Only a missing file means a fresh start. Other stat failures go on to ReadFile, and an
  // existing but empty file is an error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return State{};
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return MakeError("failed to read state file: {}", data.message());
  Result<State> s = DecodeState(*data);
  if (!s.ok()) return MakeError("failed to parse state file {}: {}", path, s.message());
  return s;
}

Status SaveState(const State& s, const std::string& path) {
  // The directory is made as the configuration write makes its own: a state_path in a directory
  // that does not exist yet must not cost the host its enrolment at every start.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    // A bare file name or a file directly under "/" has no directory to make and skips this step.
    const std::string dir = path.substr(0, slash);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return MakeError("mkdir {}: {}", dir, ErrnoText(ec.value()));
  }
  // Mode 0600 keeps other users from reading the agent token in the file.
  return WriteFileAtomic(path, EncodeState(s), 0600);
}

}  // namespace quorvane::configsync
