// output.console: one JSON line per event on standard output, or indented JSON with `pretty: true`.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "zell/logp.h"
#include "zell/outputs.h"

namespace quorvane::zell {
namespace {

class ConsoleOutput final : public Output {
 public:
  ConsoleOutput(bool pretty, std::function<void(std::string_view)> sink)
      : pretty_(pretty), sink_(std::move(sink)) {}

  std::string_view Name() const override { return "console"; }

  PublishResult Publish(std::span<const Event> batch, const StopSignal&) override {
    // One write per batch keeps lines whole when the log back end shares the terminal.
    buf_.clear();
    for (const Event& e : batch) {
      if (pretty_) {
        buf_ += EventToPrettyJSON(e, StaticFieldsFor(e));
      } else {
        AppendEventJSON(buf_, e, StaticFieldsFor(e));
      }
      buf_ += '\n';
    }
    if (sink_) {
      sink_(buf_);
      return {batch.size(), 0};
    }
    if (WriteAll(STDOUT_FILENO, buf_) != 0) {
      Log(Level::kError, "console",
          fmt::format("Failed to write events to standard output: {}", std::strerror(errno)));
      return {0, batch.size()};
    }
    return {batch.size(), 0};
  }

 private:
  bool pretty_;
  std::function<void(std::string_view)> sink_;
  std::string buf_;
};

}  // namespace

Result<std::unique_ptr<Output>> NewConsoleOutput(const ConfigNode& section,
                                                 const OutputContext& ctx) {
  Settings s(&section, "output.console");
  auto pretty = s.Bool("pretty", false);
  if (!pretty.ok()) return pretty.error();
  return std::unique_ptr<Output>(new ConsoleOutput(*pretty, ctx.console_sink));
}

}  // namespace quorvane::zell
