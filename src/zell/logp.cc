// The log back end. One process-wide state; each line is formatted outside the lock and written
// with one write() under it, so lines from different threads never interleave.
//
// Messages carry text from outside (peer banners, server error texts, addresses from the
// configuration). Every line is made safe here, once for every logger: control bytes escaped so
// a line stays one line and cannot drive the terminal, and passwords inside URLs masked.
//
// Locks: State::mu (writer, capture) and State::sel_mu (debug selectors) are never held together.
#include "zell/logp.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/gofmt.h"
#include "common/json_writer.h"
#include "common/safe_text.h"
#include "zell/outputs.h"

namespace quorvane::zell {
namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> debug_all{false};      // debug lines of every source pass
  std::atomic<bool> has_selectors{false};  // debug lines of the selected sources pass
  std::atomic<bool> capturing{false};

  std::mutex sel_mu;
  std::vector<std::string> selectors;

  std::atomic<bool> json{false};

  std::mutex mu;
  bool to_stderr = true;
  std::unique_ptr<RotatingFile> file;
  std::vector<std::string> captured;
};

State& GetState() {
  // Never destroyed: threads may still log while the process exits.
  static State* state = new State;
  return *state;
}

std::string_view UpperName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Result<Level> ParseLevel(std::string_view s) {
  if (s == "debug") return Level::kDebug;
  if (s == "info") return Level::kInfo;
  if (s == "warn" || s == "warning") return Level::kWarn;
  if (s == "error" || s == "critical") return Level::kError;
  return MakeError("unknown level \"{}\" (debug, info, warning, error)", s);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

Result<LogConfig> LogConfigFromNode(const ConfigNode* logging, const Paths& paths) {
  Settings s(logging, "logging");
  LogConfig c;
  auto level = s.String("level", "info");
  if (!level.ok()) return level.error();
  auto parsed = ParseLevel(*level);
  if (!parsed.ok()) return s.KeyError("level", parsed.message());
  c.level = *parsed;
  auto to_stderr = s.Bool("to_stderr", c.to_stderr);
  if (!to_stderr.ok()) return to_stderr.error();
  c.to_stderr = *to_stderr;
  auto to_files = s.Bool("to_files", c.to_files);
  if (!to_files.ok()) return to_files.error();
  c.to_files = *to_files;
  std::string logs = paths.logs;
  if (logs.empty()) logs = (paths.home.empty() ? std::string(".") : paths.home) + "/logs";
  auto path = s.String("files.path", logs);
  if (!path.ok()) return path.error();
  c.files_path = path->empty() ? logs : *path;
  auto name = s.String("files.name", c.files_name);
  if (!name.ok()) return name.error();
  if (name->empty() || name->find('/') != std::string::npos) {
    return s.KeyError("files.name", "must be a plain, non-empty file name");
  }
  c.files_name = *name;
  auto bytes = s.Int("files.rotateeverybytes", c.rotate_bytes);
  if (!bytes.ok()) return bytes.error();
  if (*bytes < 1) return s.KeyError("files.rotateeverybytes", "must be at least 1");
  c.rotate_bytes = *bytes;
  auto keep = s.Int("files.keepfiles", c.keep_files);
  if (!keep.ok()) return keep.error();
  if (*keep < 2 || *keep > 1024) return s.KeyError("files.keepfiles", "must be between 2 and 1024");
  c.keep_files = static_cast<int>(*keep);
  auto mode = s.FileMode("files.permissions", static_cast<mode_t>(c.permissions));
  if (!mode.ok()) return mode.error();
  c.permissions = static_cast<int>(*mode);
  auto json = s.Bool("json", c.json);
  if (!json.ok()) return json.error();
  c.json = *json;
  auto selectors = s.StringList("selectors", {});
  if (!selectors.ok()) return selectors.error();
  c.selectors = std::move(*selectors);
  return c;
}

Status ConfigureLogging(const LogConfig& config) {
  std::unique_ptr<RotatingFile> file;
  if (!config.to_stderr && config.to_files) {
    RotatingFile::Options o;
    o.dir = config.files_path.empty() ? std::string("./logs") : config.files_path;
    o.name = config.files_name + ".log";
    o.max_bytes = static_cast<std::uint64_t>(std::max(1LL, config.rotate_bytes));
    o.keep_files = config.keep_files;
    o.mode = static_cast<mode_t>(config.permissions);
    auto f = RotatingFile::Open(o);
    if (!f.ok()) return MakeError("failed to set up logging: {}", f.message());
    file = std::move(*f);
  }
  State& st = GetState();
  bool all = false;
  {
    std::lock_guard lk(st.sel_mu);
    st.selectors = config.selectors;
    all = std::find(st.selectors.begin(), st.selectors.end(), "*") != st.selectors.end() ||
          (config.level == Level::kDebug && st.selectors.empty());
    st.has_selectors.store(!st.selectors.empty(), std::memory_order_relaxed);
  }
  st.debug_all.store(all, std::memory_order_relaxed);
  st.level.store(static_cast<int>(config.level), std::memory_order_relaxed);
  std::lock_guard lk(st.mu);
  st.json.store(config.json, std::memory_order_relaxed);
  st.to_stderr = config.to_stderr;
  st.file = std::move(file);  // the old file, if any, is flushed and closed here
  return OkStatus();
}

bool LogEnabled(Level level, std::string_view source) {
  State& st = GetState();
  if (level != Level::kDebug) {
    return static_cast<int>(level) >= st.level.load(std::memory_order_relaxed);
  }
  // Debug lines: everywhere at level debug without selectors or with "*", otherwise only for
  // the sources a selector names.
  if (st.debug_all.load(std::memory_order_relaxed)) return true;
  if (!st.has_selectors.load(std::memory_order_relaxed)) return false;
  std::lock_guard lk(st.sel_mu);
  return std::any_of(st.selectors.begin(), st.selectors.end(),
                     [&](const std::string& s) { return EqualFoldASCII(s, source); });
}

void Log(Level level, std::string_view source, std::string_view message) {
  if (!LogEnabled(level, source)) return;
  std::string safe;
  if (HasControlBytes(message) || HasURLCredentials(message)) {
    safe = EscapeControlBytes(MaskURLCredentials(message));
    message = safe;
  }
  State& st = GetState();
  const auto now = std::chrono::system_clock::now();
  const std::string ts = FormatLocalRFC3339Millis(now);
  const bool json = st.json.load(std::memory_order_relaxed);
  std::string line;
  line.reserve(ts.size() + source.size() + message.size() + 64);
  if (json) {
    line += "{\"@timestamp\":";
    AppendJSON(line, nlohmann::json(ts));
    line += ",\"log.level\":";
    AppendJSON(line, nlohmann::json(LevelName(level)));
    if (!source.empty()) {
      line += ",\"log.logger\":";
      AppendJSON(line, nlohmann::json(source));
    }
    line += ",\"message\":";
    AppendJSON(line, nlohmann::json(message));
    line += '}';
  } else {
    line += ts;
    line += '\t';
    line += UpperName(level);
    line += '\t';
    if (!source.empty()) {  // package-level loggers have no name
      line += '[';
      line += source;
      line += "]\t";
    }
    line += message;
  }
  line += '\n';

  std::lock_guard lk(st.mu);
  if (st.to_stderr) {
    (void)WriteAll(STDERR_FILENO, line);  // nowhere left to report a failing log sink
  } else if (st.file) {
    (void)st.file->Write(line);
  }
  if (st.capturing.load(std::memory_order_relaxed)) {
    st.captured.emplace_back(line, 0, line.size() - 1);
  }
}

void FlushLogs() {
  State& st = GetState();
  std::lock_guard lk(st.mu);
  if (st.file) (void)st.file->Flush();
  std::fflush(stderr);
}

void StartLogCapture() {
  State& st = GetState();
  std::lock_guard lk(st.mu);
  st.captured.clear();
  st.capturing.store(true, std::memory_order_relaxed);
}

std::vector<std::string> TakeCapturedLogs() {
  State& st = GetState();
  std::lock_guard lk(st.mu);
  std::vector<std::string> out;
  out.swap(st.captured);
  return out;
}

}  // namespace quorvane::zell
