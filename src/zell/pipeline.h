// The publishing pipeline: clients put events into one bounded queue; one output worker takes them
// in batches, runs the processors in order and hands the batch to the configured output.
//
// Producers never wait in drop-if-full mode: when the output stalls the queue fills and further
// events are dropped and counted. Close drains what is queued for a bounded time, then stops the
// worker even if the output is in the middle of a request or a back-off, and logs how many
// events that left unpublished.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "zell/config_node.h"
#include "zell/event.h"
#include "zell/outputs.h"
#include "zell/processors.h"
#include "zell/zell.h"

namespace quorvane::zell {

struct PipelineOptions {
  Paths paths;
  HostInfoSources host_sources;
  // How long Close waits for the queue to drain before it stops the output.
  std::chrono::milliseconds close_timeout{2000};
  // When set, used in place of the configured output (tests). Like the built-in outputs it must
  // merge the static fields it is given into each event (Output::StaticFieldsFor).
  std::unique_ptr<Output> output;
  // Where output.console writes; empty: standard output.
  std::function<void(std::string_view)> console_sink;
};

struct PipelineStats {
  std::uint64_t published = 0;  // accepted into the queue
  std::uint64_t dropped = 0;    // refused: queue full
  std::uint64_t filtered = 0;   // dropped by a processor
  std::uint64_t written = 0;    // acknowledged by the output
  std::uint64_t failed = 0;     // given up by the output
};

class PipelineImpl final : public Pipeline {
 public:
  ~PipelineImpl() override;

  Result<std::shared_ptr<Client>> Connect(const ClientConfig& config) override;

  // Stops accepting events, drains the queue for at most close_timeout, then stops the worker.
  // Idempotent.
  void Close();

  PipelineStats Stats() const;
  // True when the output merges the metadata into events as it writes them (the user processors
  // split into those of the metadata and those of the event; see ProcessingPlan).
  bool metadata_merged_by_output() const { return plan_.split; }
  std::size_t queue_capacity() const { return core_->queue.capacity(); }

  // Shared with the clients, which may outlive the pipeline.
  struct Core {
    explicit Core(std::size_t capacity) : queue(capacity) {}
    BoundedQueue<Event> queue;
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::int64_t> last_drop_warning{0};  // steady clock, ns; 0: never
    // Producers in default mode wait here for room.
    std::mutex space_mu;
    std::condition_variable space_cv;
    std::atomic<int> space_waiters{0};
  };

 private:
  friend Result<std::unique_ptr<PipelineImpl>> NewPipeline(const ConfigNode&, const AgentInfo&,
                                                           PipelineOptions);
  PipelineImpl() = default;
  void Run();
  PublishResult ProcessAndWrite(std::vector<Event>& batch);

  std::shared_ptr<Core> core_;
  ProcessingPlan plan_;
  std::unique_ptr<Output> output_;
  std::size_t batch_size_ = 2048;
  std::chrono::nanoseconds flush_timeout_ = std::chrono::seconds(1);
  std::chrono::milliseconds close_timeout_{2000};

  StopSignal drain_;  // Close: take what is queued without waiting for more
  StopSignal stop_;   // Close timed out: abandon the output's current work
  std::atomic<std::uint64_t> filtered_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> failed_{0};
  // Set by the worker before it signals done_cv_; read by Close after the join.
  std::uint64_t lost_queued_ = 0;     // still queued when the stop came
  std::uint64_t lost_in_flight_ = 0;  // failed in the batch the stop interrupted

  std::mutex close_mu_;  // serialises Close
  bool close_done_ = false;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool worker_done_ = false;
  std::jthread worker_;
};

// Reads every setting NewPipeline reads (the enabled output's included) and names each place
// where it would fail (the queue, the output, the processors: one entry each), without opening
// the output or starting anything. Empty when NewPipeline would succeed.
std::vector<std::string> CheckPipelineSettings(const ConfigNode& root, const OutputContext& ctx);

// Reads `output.*`, `processors` and `queue.mem.{events,flush.timeout,flush.min_events}` from the
// root of the configuration and starts the output worker.
Result<std::unique_ptr<PipelineImpl>> NewPipeline(const ConfigNode& root, const AgentInfo& info,
                                                  PipelineOptions options);

}  // namespace quorvane::zell
