// Reading a whole file that somebody else named (a configuration file, a key file, a CA bundle,
// a state file) without trusting what is behind the name: only regular files are read, and never
// more than a cap, so /dev/zero, a FIFO or a huge file can neither block the agent nor exhaust
// its memory.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace quorvane {

// Size caps. Real files are far smaller: a configuration of a few hundred lines is under 64 KiB,
// an authorised-keys file of a thousand keys under 1 MiB.
inline constexpr std::size_t kMaxConfigFileBytes = 4u << 20;
inline constexpr std::size_t kMaxNamedFileBytes = 4u << 20;

// Reads `path` whole. Errors name the path in quotes, for messages that lead with what the file
// is ("config file" + error): "\"x\" not found", "\"x\" is a directory", "\"x\" is not a regular
// file", "\"x\" is larger than 4194304 bytes", or the system's reason.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t max_bytes);

// The same with kMaxNamedFileBytes and errors as Go prints them: "open x: no such file or
// directory", "read x: is a directory", "read x: not a regular file", "read x: file is larger
// than 4194304 bytes".
Result<std::string> ReadFile(const std::string& path);

}  // namespace quorvane
