// What a component logged, in two views: the log events queued for the outputs ("[Source]: text"),
// and the text lines of the leveled log back end while a capture runs (zell::StartLogCapture).
#pragma once

#include <string>
#include <vector>

#include "logging/zell_logger.h"
#include "zell/logp.h"

namespace quorvane::test_support {

// Drops every log event queued so far.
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

// The captured text lines since the last call, each reduced to its message (the text after the
// last tab: time, level and logger name dropped).
inline std::vector<std::string> TakeCapturedMessages() {
  std::vector<std::string> out;
  for (const std::string& line : zell::TakeCapturedLogs()) {
    const auto tab = line.rfind('\t');
    out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return out;
}

}  // namespace quorvane::test_support
