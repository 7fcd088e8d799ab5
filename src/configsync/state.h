// What the config-sync agent keeps across restarts: its credentials and where the applied
// configuration and the restart markers stand. One JSON object, mode 0600 (it holds the token).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane::configsync {

struct State {
  std::string host_id;
  std::string agent_token;
  std::int64_t last_applied_version = 0;
  std::string last_applied_checksum;
  std::string last_reported_drift;
  std::int64_t pending_version = 0;
  std::string pending_command_id;
  bool operator==(const State&) const = default;
};

// The file's bytes: two-space indent, no final newline, zero and empty values left out.
std::string EncodeState(const State& s);
// Unknown keys are ignored, missing ones read as zero or empty; a value of the wrong type fails.
Result<State> DecodeState(std::string_view text);

// A missing file is an empty state; read and decode errors name the file.
Result<State> LoadState(const std::string& path);
// Replaces the file atomically with mode 0600.
Status SaveState(const State& s, const std::string& path);

}  // namespace quorvane::configsync
