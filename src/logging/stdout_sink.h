// Standard-output lines of the event log ("ts,...", "adj,...", "logerr,..."). Each line is written
// whole in one call, so lines from different tasks never interleave; tests swap the sink to
// capture them.
#pragma once

#include <functional>
#include <string_view>

namespace quorvane::logging {

using StdoutSink = std::function<void(std::string_view line)>;

// Writes `line` (which carries its own line break) through the installed sink.
void WriteStdout(std::string_view line);

// Installs `sink`; an empty sink restores the process's standard output.
void SetStdoutSink(StdoutSink sink);

}  // namespace quorvane::logging
