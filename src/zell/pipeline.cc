#include "zell/pipeline.h"

#include <limits>
#include <ostream>
#include <utility>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/json_writer.h"
#include "zell/logp.h"
#include "zell/scalar.h"

namespace quorvane::zell {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogSource = "publisher";
constexpr std::int64_t kDefaultQueueEvents = 4096;

class PipelineClient final : public Client {
 public:
  PipelineClient(std::shared_ptr<PipelineImpl::Core> core, PublishMode mode)
      : core_(std::move(core)), mode_(mode) {}
  ~PipelineClient() override = default;

  void Publish(Event event) override {
    if (closed_.load(std::memory_order_acquire) || core_->closed.load(std::memory_order_acquire)) {
      return;
    }
    auto& q = core_->queue;
    if (mode_ == PublishMode::kDropIfFull) {
      Count(q.TryPut(std::move(event)));
      return;
    }
    // Default mode waits for room. The wake-up comes from the worker after it took a batch; the
    // timed wait only guards against a missed one.
    for (;;) {
      if (q.size() < q.capacity()) {
        // Another producer may take the last slot between the check and the put; that event is
        // counted as dropped rather than copied for a retry.
        Count(q.TryPut(std::move(event)));
        return;
      }
      // Registered as a waiter before the room is checked again: a worker that takes items
      // after this check sees the waiter and notifies under the same mutex.
      std::unique_lock lk(core_->space_mu);
      core_->space_waiters.fetch_add(1);
      core_->space_cv.wait_for(lk, std::chrono::milliseconds(50), [&] {
        return q.size() < q.capacity() || core_->closed.load(std::memory_order_acquire);
      });
      core_->space_waiters.fetch_sub(1);
      if (closed_.load(std::memory_order_acquire) ||
          core_->closed.load(std::memory_order_acquire)) {
        return;
      }
    }
  }

  void Close() override { closed_.store(true, std::memory_order_release); }

 private:
  void Count(bool accepted) {
    if (accepted) {
      core_->published.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::uint64_t dropped = core_->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    // A stalled output drops every event: warn once, then at most every 10 s.
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t last = core_->last_drop_warning.load(std::memory_order_relaxed);
    const std::int64_t interval = std::chrono::nanoseconds(std::chrono::seconds(10)).count();
    if ((last == 0 || now - last >= interval) &&
        core_->last_drop_warning.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      Log(Level::kWarn, kLogSource,
          fmt::format("Publishing queue is full, dropping events ({} dropped so far)", dropped));
    }
  }

  std::shared_ptr<PipelineImpl::Core> core_;
  PublishMode mode_;
  std::atomic<bool> closed_{false};
};

// Object keys are nearly always plain ASCII; only those that need escaping take the general path.
void AppendKey(std::string& out, const std::string& key) {
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      AppendJSON(out, json(key));
      return;
    }
  }
  out += '"';
  out += key;
  out += '"';
}

// `own` merged with `fixed` as MergeFields(own, fixed) would leave it, written without building
// the merged copy: objects on both sides merge key by key, otherwise `fixed` wins.
void AppendMergedJSON(std::string& out, const json& own, const json& fixed) {
  if (!own.is_object() || !fixed.is_object()) {
    AppendJSON(out, fixed);
    return;
  }
  out += '{';
  auto a = own.begin();
  auto b = fixed.begin();
  bool first = true;
  while (a != own.end() || b != fixed.end()) {
    if (!first) out += ',';
    first = false;
    if (b == fixed.end() || (a != own.end() && a.key() < b.key())) {
      AppendKey(out, a.key());
      out += ':';
      AppendJSON(out, a.value());
      ++a;
    } else if (a == own.end() || b.key() < a.key()) {
      AppendKey(out, b.key());
      out += ':';
      AppendJSON(out, b.value());
      ++b;
    } else {
      AppendKey(out, a.key());
      out += ':';
      AppendMergedJSON(out, a.value(), b.value());
      ++a;
      ++b;
    }
  }
  out += '}';
}

// RFC 3339 UTC with milliseconds. Events of one second share everything up to the fraction, so
// the formatted second is kept per thread and only the milliseconds are written per event.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
  thread_local std::string prefix;  // "2024-03-05T06:07:08."
  const std::int64_t ms = floor<milliseconds>(t).time_since_epoch().count();
  std::int64_t second = ms / 1000;
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --second;
  }
  if (second != cached_second) {
    prefix = FormatRFC3339Millis(system_clock::time_point(seconds(second)));
    prefix.resize(prefix.size() - 4);  // drop "000Z"
    cached_second = second;
  }
  out += prefix;
  out += static_cast<char>('0' + milli / 100);
  out += static_cast<char>('0' + milli / 10 % 10);
  out += static_cast<char>('0' + milli % 10);
  out += 'Z';
}

}  // namespace

// ---- Event JSON ----

StaticFields MakeStaticFields(const json& object) {
  StaticFields out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    StaticField f{it.key(), it.value(), {}};
    AppendJSON(f.encoded, f.value);
    out.push_back(std::move(f));
  }
  return out;  // sorted: nlohmann::json keeps its keys in order
}

void AppendEventJSON(std::string& out, const Event& event, const StaticFields* extra) {
  out += "{\"@timestamp\":\"";
  AppendTimestamp(out, event.timestamp);
  out += '"';
  static const json kEmpty = json::object();
  const json& fields = event.fields.is_object() ? event.fields : kEmpty;
  // Both sides are sorted by key: one merge pass keeps the output sorted.
  auto it = fields.begin();
  std::size_t k = 0;
  const std::size_t n = extra ? extra->size() : 0;
  while (it != fields.end() || k < n) {
    if (it != fields.end() && it.key() == "@timestamp") {
      ++it;
      continue;
    }
    out += ',';
    if (k < n && (it == fields.end() || (*extra)[k].key < it.key())) {
      AppendKey(out, (*extra)[k].key);
      out += ':';
      out += (*extra)[k].encoded;
      ++k;
    } else if (k < n && (*extra)[k].key == it.key()) {
      // The event has its own value under a metadata key: merge as the processor would.
      AppendKey(out, it.key());
      out += ':';
      if (it.value().is_object() && (*extra)[k].value.is_object() && !it.value().empty()) {
        AppendMergedJSON(out, it.value(), (*extra)[k].value);
      } else {
        // Not both objects, or nothing of its own left there (a processor moved it away): the
        // static value as it stands.
        out += (*extra)[k].encoded;
      }
      ++it;
      ++k;
    } else {
      AppendKey(out, it.key());
      out += ':';
      AppendJSON(out, it.value());
      ++it;
    }
  }
  out += '}';
}

std::string EventToPrettyJSON(const Event& event, const StaticFields* extra) {
  json merged_fields;
  const json* fields = &event.fields;
  if (extra != nullptr && !extra->empty()) {
    // Not a hot path: merge into a copy and print that.
    merged_fields = event.fields.is_object() ? event.fields : json::object();
    for (const auto& f : *extra) {
      MergeFields(merged_fields[f.key], f.value);
    }
    fields = &merged_fields;
  }
  std::string out = "{\n  \"@timestamp\": \"";
  out += FormatRFC3339Millis(event.timestamp);
  out += '"';
  const JsonStyle style{.indent = "  ", .prefix = "  "};
  if (fields->is_object()) {
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      if (it.key() == "@timestamp") continue;
      out += ",\n  ";
      AppendKey(out, it.key());
      out += ": ";
      auto v = ToJSON(it.value(), style);
      out += v.ok() ? *v : "null";
    }
  }
  out += "\n}";
  return out;
}

// ---- Settings ----

const ConfigNode* Settings::Find(std::string_view key) const {
  if (node_ == nullptr) return nullptr;
  const ConfigNode* n = key.empty() ? node_ : Lookup(*node_, key);
  if (n == nullptr || n->is_null()) return nullptr;
  return n;
}

std::string Settings::Path(std::string_view key) const {
  if (key.empty()) return prefix_;
  if (prefix_.empty()) return std::string(key);
  return fmt::format("{}.{}", prefix_, key);
}

Error Settings::KeyError(std::string_view key, std::string_view message) const {
  const ConfigNode* n = key.empty() ? node_ : (node_ ? Lookup(*node_, key) : nullptr);
  if (n != nullptr && n->line > 0) {
    return MakeError("{}: {} (line {}, column {})", Path(key), message, n->line, n->column);
  }
  return MakeError("{}: {}", Path(key), message);
}

Result<std::string> Settings::String(std::string_view key, std::string def) const {
  const ConfigNode* n = Find(key);
  if (n == nullptr) return def;
  auto v = AsString(*n);
  if (!v.ok()) return KeyError(key, v.message());
  return std::move(*v);
}

Result<std::int64_t> Settings::Int(std::string_view key, std::int64_t def) const {
  const ConfigNode* n = Find(key);
  if (n == nullptr) return def;
  auto v = AsInt64(*n);
  if (!v.ok()) return KeyError(key, v.message());
  return *v;
}

Result<bool> Settings::Bool(std::string_view key, bool def) const {
  const ConfigNode* n = Find(key);
  if (n == nullptr) return def;
  auto v = AsBool(*n);
  if (!v.ok()) return KeyError(key, v.message());
  return *v;
}

Result<std::vector<std::string>> Settings::StringList(std::string_view key,
                                                      std::vector<std::string> def) const {
  const ConfigNode* n = Find(key);
  if (n == nullptr) return def;
  if (n->is_scalar()) return std::vector<std::string>{n->text};  // one item written without a list
  auto v = AsStringList(*n);
  if (!v.ok()) return KeyError(key, v.message());
  return std::move(*v);
}

Result<std::chrono::nanoseconds> Settings::Duration(std::string_view key,
                                                    std::chrono::nanoseconds def) const {
  const ConfigNode* n = Find(key);
  if (n == nullptr) return def;
  if (n->is_scalar() && ResolveScalar(*n) == ScalarType::kInt) {
    auto secs = AsInt64(*n);
    if (!secs.ok()) return KeyError(key, secs.message());
    return std::chrono::nanoseconds(std::chrono::seconds(*secs));
  }
  if (!n->is_scalar())
    return KeyError(key, fmt::format("can not convert '{}' into 'duration'", TypeName(*n)));
  auto d = ParseDuration(n->text);
  if (!d.ok()) return KeyError(key, d.message());
  return *d;
}

Result<mode_t> Settings::FileMode(std::string_view key, mode_t def) const {
  const ConfigNode* n = Find(key);
  if (n == nullptr) return def;
  if (!n->is_scalar())
    return KeyError(key, fmt::format("can not convert '{}' into 'file mode'", TypeName(*n)));
  std::string_view t = n->text;
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    base = 8;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;  // the conventional spelling of modes: 0600 is octal, whatever YAML version
  }
  unsigned long v = 0;
  bool ok = !t.empty();
  for (char c : t) {
    int d = c - '0';
    if (d < 0 || d >= base) {
      ok = false;
      break;
    }
    v = v * base + d;
    if (v > 0777) break;
  }
  if (!ok || v > 0777) return KeyError(key, fmt::format("invalid file mode \"{}\"", n->text));
  return static_cast<mode_t>(v);
}

// ---- Output selection ----

Result<std::pair<std::string, const ConfigNode*>> EnabledOutput(const ConfigNode& root) {
  static constexpr std::string_view kKnown[] = {"console", "file", "elasticsearch"};
  const ConfigNode* outputs = root.Find("output");
  std::vector<std::pair<std::string, const ConfigNode*>> enabled;
  if (outputs != nullptr && outputs->is_map()) {
    for (const auto& [name, section] : outputs->map) {
      auto on = Settings(&section, "output." + name).Bool("enabled", true);
      if (!on.ok()) return on.error();
      if (*on) enabled.emplace_back(name, &section);
    }
  } else if (outputs != nullptr && !outputs->is_null()) {
    return Settings(outputs, "output").KeyError("", "expected an object of output sections");
  }
  if (enabled.empty()) {
    return MakeError(
        "no output is enabled: enable exactly one of output.console, output.file, "
        "output.elasticsearch");
  }
  if (enabled.size() > 1) {
    std::string names;
    for (const auto& [name, _] : enabled) names += (names.empty() ? "output." : " output.") + name;
    return MakeError("exactly one output must be enabled, found {}: [{}]", enabled.size(), names);
  }
  const auto& [name, section] = enabled.front();
  if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
    return MakeError("output.{}: unknown output type (known: console, file, elasticsearch)", name);
  }
  return enabled.front();
}

Result<std::unique_ptr<Output>> NewOutput(const ConfigNode& root, const OutputContext& ctx) {
  auto which = EnabledOutput(root);
  if (!which.ok()) return which.error();
  static const ConfigNode kEmpty;
  const ConfigNode& section = which->second ? *which->second : kEmpty;
  if (which->first == "console") return NewConsoleOutput(section, ctx);
  if (which->first == "file") return NewFileOutput(section, ctx);
  return NewElasticsearchOutput(section, ctx);
}

Status CheckOutputSettings(const ConfigNode& root, const OutputContext& ctx) {
  auto which = EnabledOutput(root);
  if (!which.ok()) return which.error();
  static const ConfigNode kEmpty;
  const ConfigNode& section = which->second ? *which->second : kEmpty;
  // The console output opens nothing when it is made.
  if (which->first == "console") {
    auto console = NewConsoleOutput(section, ctx);
    if (!console.ok()) return console.error();
    return OkStatus();
  }
  if (which->first == "file") return CheckFileOutputSettings(section, ctx);
  return CheckElasticsearchOutputSettings(section, ctx);
}

Status TestOutput(const ConfigNode& root, const OutputContext& ctx, std::ostream& out) {
  auto which = EnabledOutput(root);
  if (!which.ok()) return which.error();
  const ConfigNode& section = *which->second;
  if (which->first == "console") {
    auto o = NewConsoleOutput(section, ctx);
    if (!o.ok()) return o.error();
    out << "console: standard output... OK\n";
    return OkStatus();
  }
  if (which->first == "file") return TestFileOutput(section, ctx, out);
  return TestElasticsearchOutput(section, ctx, out);
}

// ---- Pipeline ----

namespace {

struct QueueSettings {
  std::int64_t events = 0;
  std::chrono::nanoseconds flush_timeout{0};
  std::int64_t min_events = 0;
};

Result<QueueSettings> ReadQueueSettings(const ConfigNode& root) {
  const ConfigNode* mem = Lookup(root, "queue.mem");
  Settings q(mem, "queue.mem");
  QueueSettings out;
  auto events = q.Int("events", kDefaultQueueEvents);
  if (!events.ok()) return events.error();
  if (*events < 1) return q.KeyError("events", "must be at least 1");
  out.events = *events;
  auto flush_timeout = q.Duration("flush.timeout", std::chrono::seconds(1));
  if (!flush_timeout.ok()) return flush_timeout.error();
  if (flush_timeout->count() < 0) return q.KeyError("flush.timeout", "must not be negative");
  out.flush_timeout = *flush_timeout;
  auto min_events = q.Int("flush.min_events", 0);
  if (!min_events.ok()) return min_events.error();
  if (*min_events < 0) return q.KeyError("flush.min_events", "must not be negative");
  out.min_events = *min_events;
  return out;
}

}  // namespace

std::vector<std::string> CheckPipelineSettings(const ConfigNode& root, const OutputContext& ctx) {
  std::vector<std::string> errors;
  if (auto queue = ReadQueueSettings(root); !queue.ok()) errors.push_back(queue.message());
  if (Status st = CheckOutputSettings(root, ctx); !st.ok()) errors.push_back(st.message());
  if (auto user = UserProcessors(root.Find("processors")); !user.ok()) {
    errors.push_back(user.message());
  }
  return errors;
}

Result<std::unique_ptr<PipelineImpl>> NewPipeline(const ConfigNode& root, const AgentInfo& info,
                                                  PipelineOptions options) {
  auto queue = ReadQueueSettings(root);
  if (!queue.ok()) return queue.error();
  const auto events = &queue->events;
  const auto flush_timeout = &queue->flush_timeout;
  const auto min_events = &queue->min_events;

  std::unique_ptr<Output> output = std::move(options.output);
  if (output == nullptr) {
    OutputContext ctx{options.paths, info, options.console_sink};
    auto o = NewOutput(root, ctx);
    if (!o.ok()) return o.error();
    output = std::move(*o);
  }
  const HostInfo host = ReadHostInfo(options.host_sources);
  auto user = UserProcessors(root.Find("processors"));
  if (!user.ok()) return user.error();

  std::unique_ptr<PipelineImpl> p(new PipelineImpl());
  p->core_ = std::make_shared<PipelineImpl::Core>(static_cast<std::size_t>(*events));
  // The output merges the metadata as it writes wherever the processors allow; both roads give
  // the same bytes, this one without a copy of the metadata per event.
  p->plan_ = PlanProcessing(info, host, std::move(*user));
  output->SetStaticFields(p->plan_.split ? &p->plan_.static_fields : nullptr,
                          &p->plan_.full_static_fields);
  p->batch_size_ = std::max<std::size_t>(1, output->MaxBatch());
  if (*min_events > 0) p->batch_size_ = std::min<std::size_t>(p->batch_size_, *min_events);
  p->flush_timeout_ = *flush_timeout;
  p->close_timeout_ = options.close_timeout;
  p->output_ = std::move(output);
  Log(Level::kInfo, kLogSource,
      fmt::format("Publishing events to output {} (queue {} events)", p->output_->Name(), *events));
  p->worker_ = std::jthread([raw = p.get()] { raw->Run(); });
  return p;
}

PipelineImpl::~PipelineImpl() { Close(); }

Result<std::shared_ptr<Client>> PipelineImpl::Connect(const ClientConfig& config) {
  if (core_->closed.load(std::memory_order_acquire)) return MakeError("pipeline is closed");
  return std::shared_ptr<Client>(std::make_shared<PipelineClient>(core_, config.mode));
}

PipelineStats PipelineImpl::Stats() const {
  PipelineStats s;
  s.published = core_->published.load(std::memory_order_relaxed);
  s.dropped = core_->dropped.load(std::memory_order_relaxed);
  s.filtered = filtered_.load(std::memory_order_relaxed);
  s.written = written_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  return s;
}

void PipelineImpl::Close() {
  std::lock_guard lk(close_mu_);
  if (close_done_) return;
  close_done_ = true;
  core_->closed.store(true, std::memory_order_release);
  {
    std::lock_guard sl(core_->space_mu);
    core_->space_cv.notify_all();
  }
  drain_.Stop();
  {
    std::unique_lock dl(done_mu_);
    if (!done_cv_.wait_for(dl, close_timeout_, [&] { return worker_done_; })) {
      Log(Level::kWarn, kLogSource,
          fmt::format("Output {} did not drain within {}; stopping it", output_->Name(),
                      FormatDuration(close_timeout_)));
    }
  }
  stop_.Stop();
  if (worker_.joinable()) worker_.join();
  // What the stop cost is said with its number: events must not vanish without a word.
  const std::uint64_t lost = lost_queued_ + lost_in_flight_;
  if (lost > 0) {
    Log(Level::kError, kLogSource,
        fmt::format("{} events not published at stop ({} still queued, {} being written to {})",
                    lost, lost_queued_, lost_in_flight_, output_->Name()));
  }
  const PipelineStats s = Stats();
  Log(Level::kInfo, kLogSource,
      fmt::format("Publishing stopped: {} events accepted, {} written, {} failed, {} dropped "
                  "(queue full), {} filtered",
                  s.published, s.written, s.failed, s.dropped, s.filtered));
}

void PipelineImpl::Run() {
  auto& q = core_->queue;
  std::vector<Event> batch;
  batch.reserve(batch_size_);
  // While events keep coming, each flush window starts where the last one ended, and the worker
  // sleeps through it unless the batch fills: one wake-up per window, not one per event. A window
  // that brings nothing returns the worker to waiting for the first event.
  bool idle = true;
  for (;;) {
    if (idle) {
      // Once draining, Get returns what is still queued without waiting, then nothing.
      std::optional<Event> first = q.Get(drain_);
      if (!first) break;
      batch.push_back(std::move(*first));
    }
    q.TakeUntil(drain_, Clock::now() + flush_timeout_, batch_size_, batch);
    idle = batch.empty();
    if (idle) continue;
    if (core_->space_waiters.load() > 0) {
      std::lock_guard lk(core_->space_mu);
      core_->space_cv.notify_all();
    }
    const PublishResult r = ProcessAndWrite(batch);
    batch.clear();
    if (stop_.stopped()) {
      // The output gave up on what it had not written when the stop came.
      lost_in_flight_ = r.failed;
      break;
    }
  }
  // After a forced stop, what is still queued is lost.
  std::uint64_t left = 0;
  while (q.TryGet()) ++left;
  if (left > 0) failed_.fetch_add(left, std::memory_order_relaxed);
  lost_queued_ = left;
  {
    std::lock_guard lk(done_mu_);
    worker_done_ = true;
  }
  done_cv_.notify_all();
}

PublishResult PipelineImpl::ProcessAndWrite(std::vector<Event>& batch) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    bool keep = true;
    try {
      keep = plan_.Run(batch[i]);
    } catch (const std::exception& e) {
      // A processor meeting a field of an unexpected type must not take the worker down.
      Log(Level::kError, kLogSource, fmt::format("Processor failed, event dropped: {}", e.what()));
      keep = false;
    }
    if (!keep) {
      filtered_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (kept != i) batch[kept] = std::move(batch[i]);
    ++kept;
  }
  batch.resize(kept);
  if (batch.empty()) return {};
  PublishResult r = output_->Publish(std::span<const Event>(batch), stop_);
  written_.fetch_add(r.written, std::memory_order_relaxed);
  failed_.fetch_add(r.failed, std::memory_order_relaxed);
  return r;
}

}  // namespace quorvane::zell
