// The publishing pipeline with a scripted output: queueing, drop counting, batching, close.
#include "zell/pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "zell/logp.h"
#include "zell/yaml.h"

namespace quorvane::zell {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Publishes numbered events through a pipeline and checks what reaches a recording output, what is
// counted and how long it takes. Events go from a client into a bounded memory queue and on in
// batches to the output, which copies them into a sink the test can read. Shutting the sink's gate
// stalls the output, so the queue fills and the rules for dropping, waiting and closing can be
// seen. The gate has to be shut before the first event is published, or a batch may slip through.
// The later checks look at the written JSON and at rejected settings.
ConfigNode Yaml(std::string_view text) {
  auto n = ParseYaml(text);
  EXPECT_TRUE(n.ok()) << n.message();
  return n.ok() ? NormalizeDotted(*n) : ConfigNode{};
}

// What the scripted output saw; shared with the test because the pipeline owns the output.
struct Sink {
  std::mutex mu;
  // The _any variant is needed because its wait can take a stop token; plain
  // std::condition_variable has no such overload.
  std::condition_variable_any cv;
  bool open = true;  // while false, Publish blocks until opened or stopped
  std::vector<Event> events;
  std::vector<std::string> lines;  // the events as an output writes them, static fields merged
  std::vector<std::size_t> batches;

  void SetOpen(bool v) {
    std::lock_guard lk(mu);
    open = v;
    cv.notify_all();
  }
  // Takes the lock itself, so a caller must not already hold mu, which is not recursive.
  std::size_t count() {
    std::lock_guard lk(mu);
    return events.size();
  }
};

class ScriptedOutput final : public Output {
 public:
  ScriptedOutput(std::shared_ptr<Sink> sink, std::size_t max_batch)
      : sink_(std::move(sink)), max_batch_(max_batch) {}
  std::string_view Name() const override { return "scripted"; }
  std::size_t MaxBatch() const override { return max_batch_; }
  PublishResult Publish(std::span<const Event> batch, const StopSignal& stop) override {
    std::unique_lock lk(sink_->mu);
    // The wait returns the predicate's value. A stop request while the gate is shut gives false,
    // and the whole batch is reported as failed; with the gate open the batch is taken even after
    // a stop request. The lock is released while waiting, so the test can still open the gate.
    if (!sink_->cv.wait(lk, stop.token(), [&] { return sink_->open; })) {
      return {0, batch.size()};
    }
    sink_->batches.push_back(batch.size());
    sink_->events.insert(sink_->events.end(), batch.begin(), batch.end());
    for (const Event& e : batch) {
      // Writes straight into the new string. The static fields are chosen per event, since the
      // metadata may or may not have been merged into it already.
      AppendEventJSON(sink_->lines.emplace_back(), e, StaticFieldsFor(e));
    }
    return {batch.size(), 0};
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::size_t max_batch_;
};

// Polls once a millisecond and returns false when the time is up, so callers have to check the
// result. The predicate runs without a lock and must do its own locking or read atomics.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = Steady::now() + timeout;
  while (!pred()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Event MakeEvent(int seq) {
  Event e;
  e.timestamp = std::chrono::system_clock::time_point(1709618828120ms);
  e.fields["seq"] = seq;
  return e;
}

// Holds a share of the sink, because the output itself moves into the pipeline. The output is
// handed over in the options, so the YAML passed here needs no output section.
struct Harness {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::unique_ptr<PipelineImpl> pipeline;

  explicit Harness(std::string_view yaml, std::size_t max_batch = 64,
                   std::chrono::milliseconds close_timeout = 2000ms) {
    PipelineOptions o;
    o.output = std::make_unique<ScriptedOutput>(sink, max_batch);
    o.close_timeout = close_timeout;
    AgentInfo info{"quorvane", "2.4.8", "id-1", "eph-1", "host-1"};
    auto p = NewPipeline(Yaml(yaml), info, std::move(o));
    EXPECT_TRUE(p.ok()) << p.message();
    if (p.ok()) pipeline = std::move(*p);
  }
  std::shared_ptr<Client> Connect(PublishMode mode) {
    auto c = pipeline->Connect(ClientConfig{mode});
    EXPECT_TRUE(c.ok());
    return *c;
  }
};

// Four threads send 500 events each, 2000 in all, against a shut gate. At most 8 fit in the queue
// and 4 in the stuck batch, so at least 1988 are dropped. The time limit shows that a full queue
// does not hold the callers up.
TEST(Pipeline, DropIfFullNeverBlocksOnAStalledOutputAndCountsDrops) {
  Harness h("queue.mem.events: 8\nqueue.mem.flush.timeout: 0s\n", /*max_batch=*/4, 100ms);
  h.sink->SetOpen(false);  // the output hangs on its first batch
  auto client = h.Connect(PublishMode::kDropIfFull);

  constexpr int kThreads = 4, kEach = 500;
  StartLogCapture();
  auto start = Steady::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) client->Publish(MakeEvent(t * kEach + i));
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_LT(Steady::now() - start, 1s);

  auto s = h.pipeline->Stats();
  // Each call must be counted once, as published or as dropped, even with the threads racing.
  EXPECT_EQ(s.published + s.dropped, std::uint64_t{kThreads * kEach});
  auto logs = TakeCapturedLogs();  // one warning, not one per drop
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) {
                            return l.find("Publishing queue is full, dropping events (") !=
                                   std::string::npos;
                          }),
            1)
      << testing::PrintToString(logs);
  // The queue plus the one batch the output is stuck on.
  EXPECT_LE(s.published, 8u + 4u);
  EXPECT_GE(s.dropped, std::uint64_t{kThreads * kEach} - 12);

  start = Steady::now();
  h.pipeline->Close();
  EXPECT_LT(Steady::now() - start, 1s);
  s = h.pipeline->Stats();
  EXPECT_EQ(s.written, 0u);
  EXPECT_EQ(s.failed, s.published);  // the stuck batch and what was still queued
}

TEST(Pipeline, DefaultModeWaitsForRoomAndLosesNothing) {
  Harness h("queue.mem.events: 4\nqueue.mem.flush.timeout: 0s\n", /*max_batch=*/2);
  h.sink->SetOpen(false);
  auto client = h.Connect(PublishMode::kDefault);
  // Rises after Publish returns, so it shows how many events have been accepted, not how many were
  // tried.
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      client->Publish(MakeEvent(i));
      ++sent;
    }
  });
  // Queue (4) + the stuck batch (1 or 2): then the producer waits.
  ASSERT_TRUE(WaitFor([&] { return sent.load() >= 5; }));
  // The pause gives a producer that fails to wait the time to run past the limit, which is 4
  // queued plus 2 in the batch, so 6.
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(sent.load(), 6);
  // The gate must open before the join, since the producer is still waiting for room.
  h.sink->SetOpen(true);
  producer.join();
  ASSERT_TRUE(WaitFor([&] { return h.sink->count() == 50; }));
  auto s = h.pipeline->Stats();
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.written, 50u);
  std::lock_guard lk(h.sink->mu);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(h.sink->events[i].fields["seq"], i);
}

// With min_events at 5, the 12 events split into 5, 5 and 2; the output's own limit of 64 is too
// high to matter.
TEST(Pipeline, BatchesAtBatchSizeOrFlushTimeout) {
  Harness h("queue.mem.flush.timeout: 200ms\nqueue.mem.flush.min_events: 5\n");
  auto client = h.Connect(PublishMode::kDropIfFull);
  auto start = Steady::now();
  for (int i = 0; i < 12; ++i) client->Publish(MakeEvent(i));
  ASSERT_TRUE(WaitFor([&] { return h.sink->count() == 10; }));
  // 150 ms lies between going at once and the 200 ms timeout, so the same figure tells both cases
  // apart with some slack.
  EXPECT_LT(Steady::now() - start, 150ms);  // two full batches go at once
  ASSERT_TRUE(WaitFor([&] { return h.sink->count() == 12; }));
  EXPECT_GE(Steady::now() - start, 150ms);  // the partial one waits for the flush timeout
  std::lock_guard lk(h.sink->mu);
  EXPECT_EQ(h.sink->batches, (std::vector<std::size_t>{5, 5, 2}));
}

// With a flush timeout of one hour, a Close that left the pending events to that timer could not
// meet the one second limit. The gate stays open, so the 300 events must be written, not failed.
TEST(Pipeline, CloseDrainsQueuedEventsWithoutWaitingForTheFlushTimeout) {
  Harness h("queue.mem.flush.timeout: 1h\n", /*max_batch=*/1000);
  auto client = h.Connect(PublishMode::kDropIfFull);
  for (int i = 0; i < 300; ++i) client->Publish(MakeEvent(i));
  auto start = Steady::now();
  h.pipeline->Close();
  EXPECT_LT(Steady::now() - start, 1s);
  EXPECT_EQ(h.sink->count(), 300u);
  auto s = h.pipeline->Stats();
  EXPECT_EQ(s.written, 300u);
  EXPECT_EQ(s.failed, 0u);
}

TEST(Pipeline, CloseIsBoundedWhenTheOutputHangs) {
  Harness h("queue.mem.flush.timeout: 0s\n", 64, /*close_timeout=*/150ms);
  h.sink->SetOpen(false);
  auto client = h.Connect(PublishMode::kDropIfFull);
  for (int i = 0; i < 10; ++i) client->Publish(MakeEvent(i));
  // The first batch is stuck in the output; the rest waits in the queue.
  ASSERT_TRUE(WaitFor([&] { return h.pipeline->Stats().published == 10; }));
  StartLogCapture();
  auto start = Steady::now();
  h.pipeline->Close();
  auto took = Steady::now() - start;
  // The lower limit shows that Close gives the output its full 150 ms, the upper one that it then
  // gives up.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(h.pipeline->Stats().failed, 10u);
  // The loss is said with its number, split into the stuck batch and the queue.
  auto logs = TakeCapturedLogs();
  std::smatch m;
  // The first group counts the events still queued, the second those in the output. How many the
  // output took before it stalled varies, so the test checks that the two add up to 10 and that
  // the second is at least 1.
  const std::regex lost(
      R"(\tERROR\t\[publisher\]\t10 events not published at stop \((\d+) still queued, (\d+) )"
      R"(being written to scripted\)$)");
  // The lambda takes l by reference because m keeps iterators into the matched string, which must
  // still exist when the groups are read below.
  auto it = std::find_if(logs.begin(), logs.end(),
                         [&](const std::string& l) { return std::regex_search(l, m, lost); });
  ASSERT_NE(it, logs.end()) << testing::PrintToString(logs);
  EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]), 10);
  EXPECT_GE(std::stoi(m[2]), 1);
}

// Events 1 and 3 get through, as closing client a leaves b working. Event 2 goes to a closed
// client and 4 to a closed pipeline; neither counts as a drop, so published stays at 2 and dropped
// at 0.
TEST(Pipeline, PublishAfterCloseIsANoOp) {
  Harness h("queue.mem.flush.timeout: 0s\n");
  auto a = h.Connect(PublishMode::kDropIfFull);
  auto b = h.Connect(PublishMode::kDefault);
  a->Publish(MakeEvent(1));
  a->Close();
  a->Close();  // idempotent
  a->Publish(MakeEvent(2));
  b->Publish(MakeEvent(3));
  ASSERT_TRUE(WaitFor([&] { return h.sink->count() == 2; }));

  h.pipeline->Close();
  h.pipeline->Close();
  b->Publish(MakeEvent(4));  // default mode must not wait for room that never comes
  auto s = h.pipeline->Stats();
  EXPECT_EQ(s.published, 2u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_FALSE(h.pipeline->Connect(ClientConfig{}).ok());
  // A client may outlive its pipeline.
  h.pipeline.reset();
  b->Publish(MakeEvent(5));
}

// Host files with known content stand in for the machine's own, so host.id and the os fields can
// be compared exactly. The harness has no way to set host_sources, so the pipeline is built by
// hand.
TEST(Pipeline, RunsBuiltInThenUserProcessorsInOrder) {
  test_support::TempDir dir("pipeline_processors");
  std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  std::ofstream(dir / "os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n"
                                       "ID=debian\n";
  auto sink = std::make_shared<Sink>();
  PipelineOptions o;
  o.output = std::make_unique<ScriptedOutput>(sink, 16);
  o.host_sources = {(dir / "os-release").string(), (dir / "machine-id").string()};
  AgentInfo info{"quorvane", "2.4.8", "agent-id", "eph-id", "host-1"};
  // The rename sees the field add_fields made, and drop_fields sees the rename: order matters.
  auto p = NewPipeline(Yaml(R"(
queue.mem.flush.timeout: 0s
processors:
  - add_fields: {target: site, fields: {name: lab}}
  - rename: {fields: [{from: site.name, to: site.label}]}
  - drop_fields: {fields: [site.label, host.os.kernel]}
)"),
                       info, std::move(o));
  ASSERT_TRUE(p.ok()) << p.message();
  auto client = (*p)->Connect(ClientConfig{PublishMode::kDropIfFull}).value();
  Event e = MakeEvent(7);
  e.fields["agent"]["version"] = "0.0.1";  // metadata processors overwrite their own keys
  e.fields["host"]["extra"] = true;        // but keep the event's other keys below them
  client->Publish(std::move(e));
  (*p)->Close();

  ASSERT_EQ(sink->lines.size(), 1u);
  const nlohmann::json f = nlohmann::json::parse(sink->lines[0]);
  EXPECT_EQ(f["ecs"], (nlohmann::json{{"version", "1.12.2"}}));
  // Compared as a whole object, so an extra key fails too. The first AgentInfo value ends up as
  // type and the last as both name and hostname; the event's own 0.0.1 is gone.
  EXPECT_EQ(f["agent"], (nlohmann::json{{"type", "quorvane"},
                                        {"version", "2.4.8"},
                                        {"name", "host-1"},
                                        {"id", "agent-id"},
                                        {"ephemeral_id", "eph-id"},
                                        {"hostname", "host-1"}}));
  EXPECT_EQ(f["host"]["id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f["host"]["os"]["name"], "Debian GNU/Linux");
  EXPECT_EQ(f["host"]["os"]["family"], "debian");
  EXPECT_EQ(f["host"]["os"]["type"], "linux");
  EXPECT_FALSE(f["host"]["os"].contains("kernel"));
  EXPECT_EQ(f["host"]["extra"], true);
  // The name became label and label was dropped, which leaves the object empty but does not remove
  // it.
  EXPECT_EQ(f["site"], nlohmann::json::object());
  EXPECT_EQ(f["seq"], 7);
  std::filesystem::remove_all(dir);
}

TEST(Pipeline, MetadataReachesTheOutputWhetherMergedThereOrByTheProcessors) {
  // The same event through a pipeline without processors, with processors that keep off the
  // metadata or touch only the metadata (the output merges it), and with one that moves data
  // between the metadata and the event (the metadata processors copy it first).
  struct Case {
    const char* processors;
    bool merged_by_output;
  } cases[] = {
      {"", true},
      {"processors:\n  - add_fields: {fields: {site: lab}}\n", true},
      {"processors:\n  - add_fields: {fields: {site: lab}}\n"
       "  - drop_fields: {fields: [host.nothing], ignore_missing: true}\n",
       true},
      {"processors:\n  - add_fields: {fields: {site: lab}}\n"
       "  - rename: {fields: [{from: host.nothing, to: nothing}], ignore_missing: true}\n",
       false},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    // The sink function below refers to written and mu, so both are declared before the pipeline
    // and outlive it.
    std::string written;
    std::mutex mu;
    PipelineOptions o;
    o.console_sink = [&](std::string_view s) {
      std::lock_guard lk(mu);
      written.append(s);
    };
    AgentInfo info{"quorvane", "2.4.8", "agent-id", "eph-id", "host-1"};
    auto p = NewPipeline(
        Yaml(std::string("output.console: {}\nqueue.mem.flush.timeout: 0s\n") + c.processors), info,
        std::move(o));
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ((*p)->metadata_merged_by_output(), c.merged_by_output) << c.processors;
    auto client = (*p)->Connect(ClientConfig{PublishMode::kDropIfFull}).value();
    Event e = MakeEvent(1);
    // The event brings a host key of its own, so whoever merges the metadata has to merge below
    // host and not replace it.
    e.fields["host"]["extra"] = true;
    client->Publish(std::move(e));
    (*p)->Close();
    std::lock_guard lk(mu);
    lines.push_back(written);
  }
  nlohmann::json line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["ecs"]["version"], "1.12.2");
  EXPECT_EQ(line["agent"]["id"], "agent-id");
  EXPECT_EQ(line["agent"]["hostname"], "host-1");
  EXPECT_EQ(line["host"]["os"]["type"], "linux");
  EXPECT_EQ(line["host"]["extra"], true);
  EXPECT_EQ(line["seq"], 1);
  EXPECT_FALSE(line.contains("fields"));
  // The last two cases add a processor that finds nothing to act on, since host.nothing is missing
  // and ignored. Both ways of merging must therefore give the same bytes, which the fixed
  // timestamp makes comparable. The first case has no fields object, so it is checked key by key
  // instead.
  EXPECT_EQ(lines[1], lines[2]);
  EXPECT_EQ(lines[1], lines[3]);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["fields"]["site"], "lab");
}

TEST(Pipeline, RejectsBadQueueAndOutputSettings) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"queue.mem.events: 0\noutput.console: {}\n", "queue.mem.events: must be at least 1"},
      {"queue.mem.flush.timeout: soon\noutput.console: {}\n",
       "queue.mem.flush.timeout: time: invalid duration"},
      {"output.console: {enabled: false}\n", "no output is enabled"},
      {"output.console: {}\noutput.file: {}\n",
       "exactly one output must be enabled, found 2: [output.console output.file]"},
      {"output.kafka: {}\n", "output.kafka: unknown output type"},
      {"output.console: {}\nprocessors:\n  - add_tags: {tags: [x]}\n",
       "processors.0: unknown processor \"add_tags\""},
      {"output.console: {}\nprocessors:\n  - drop_fields: {fields: [a], when: {}}\n",
       "processors.0.drop_fields.when: unknown setting"},
  };
  for (const auto& c : cases) {
    // The options carry no output, so the output settings in the YAML decide. The empty AgentInfo
    // does no harm, as the pipeline has to be refused before an event is published.
    auto p = NewPipeline(Yaml(c.yaml), AgentInfo{}, PipelineOptions{});
    ASSERT_FALSE(p.ok()) << c.yaml;
    EXPECT_NE(p.message().find(c.error), std::string::npos) << p.message();
  }
}

}  // namespace
}  // namespace quorvane::zell
