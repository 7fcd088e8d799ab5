// Log lines as the event queue receives them ("[Source]: text"), for tests that check what a
// component logged and in which order.
#pragma once

#include <string>
#include <vector>

#include "logging/zell_logger.h"

namespace quorvane::testing {

// Drops everything queued so far.
inline void ClearLogEvents() {
  while (logging::GetZellLogger().TryGet()) {
  }
}

// The messages of the queued log events, oldest first; other event kinds are skipped.
inline std::vector<std::string> TakeLogMessages() {
  std::vector<std::string> out;
  static const auto kMsg = "/clock_sync/host/log/msg"_json_pointer;
  while (auto e = logging::GetZellLogger().TryGet()) {
    if (e->fields.contains(kMsg)) out.push_back(e->fields.at(kMsg).get<std::string>());
  }
  return out;
}

}  // namespace quorvane::testing
