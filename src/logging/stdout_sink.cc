#include "logging/stdout_sink.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace quorvane::logging {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

StdoutSink& Sink() {
  static StdoutSink sink;
  return sink;
}

}  // namespace

void WriteStdout(std::string_view line) {
  // The sink is called under its mutex: that both protects a swap in tests and keeps each line
  // whole when several tasks print at once.
  std::lock_guard lk(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  // Through stdio (not a raw write) so the lines keep their order relative to other stdout users;
  // flushed at once because the lines are read live by operators and scripts.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void SetStdoutSink(StdoutSink sink) {
  std::lock_guard lk(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace quorvane::logging
