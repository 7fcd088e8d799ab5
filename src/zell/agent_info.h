// The agent's identity: a persistent id kept in <path.data>/meta.json, an id for this run, and the
// host name. Shared by the agent-metadata processor and the outputs.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "zell/zell.h"

namespace quorvane::zell {

// Reads `<data_path>/meta.json` ({"uuid": "..."}) or creates it (mode 0600, written atomically)
// with a fresh id when it does not exist. A meta.json that cannot be read or parsed is an error
// naming the file; it is never overwritten.
Result<AgentInfo> LoadAgentInfo(std::string_view name, std::string_view version,
                                const std::string& data_path);

// A random (version 4) UUID in lower-case 8-4-4-4-12 form.
std::string NewUUIDv4();

// gethostname(), or "localhost" when that fails.
std::string Hostname();

}  // namespace quorvane::zell
