// The client simulator: turns one running client port into a load generator for its master.
// Besides the port's own exchange, it speaks for n extra clients, each with a port identity of its
// own: every simulated client sends one Delay_Req per Sync interval of the master and, in unicast
// mode, negotiates its own Sync and Delay_Resp streams. The master's traffic for the simulated
// clients arrives at the same port; the simulator takes it out of the port's own processing
// (through the port's tap) and counts it in a statistics record of its own.
//
// Pacing: with thousands of clients the gap between two requests shrinks to microseconds, so the
// sending thread wakes on a coarse deadline (1 ms) and sends every request due by then
// (elapsed time x n x Sync rate); client k = request number mod n, always with sequence number k.
// A thread that fell more than a whole round behind skips ahead instead of bursting.
//
// Threads: the simulator's own sending thread, the port's thread (Intercept: pass-through,
// counting, grants), the shared timer service (the simulated subscriptions' timers) and the
// command that starts and stops it. Counters are atomics; each simulated client's subscription
// table has its own lock (the negotiation's locking). Lock order: the port's locks -> a simulated
// table's lock -> the timer service's lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/client/negotiation.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "logging/device_events.h"

namespace quorvane::ptp {

// Each simulated client holds a subscription table and its timers: bounded so a typo cannot
// exhaust the agent's memory.
inline constexpr int kMaxSimulatedClients = 100000;

// Simulated client k has clock identity FF 01 69 FE followed by (1000 + k), low byte first.
inline constexpr uint32_t BASE_CLOCK_ID_OFFSET = 1000;

// The port identity of simulated client `k` on a port numbered `port_number`.
PortIDField GetPortIDForSimID(uint32_t k, uint16_t port_number);
// The client number of a simulated identity on that port; none for any other identity.
std::optional<uint32_t> SimIDForPortID(const PortIDField& id, uint16_t port_number);

// Refusals of StartSimulator, shown as they are by "set ptp peer simulator".
inline constexpr std::string_view kSimNotRunning = "Simulator not running";
inline constexpr std::string_view kSimStarted = "Simulator started";
inline constexpr std::string_view kSimStopped = "Simulator stopped";
inline constexpr std::string_view kSimBadCount =
    "Simulator not started: the number of simulated clients must be at least 1";
inline constexpr std::string_view kSimUnknownInterval =
    "Simulator not started: the master's Sync interval is not known yet";
inline constexpr std::string_view kSimBadInterval =
    "Simulator not started: the master's Sync interval is outside -7..7";
inline constexpr std::string_view kSimAlreadyRunning =
    "Simulator not started: a simulator is already running on this port";
inline constexpr std::string_view kSimTooMany =
    "Simulator not started: at most 100000 simulated clients";
inline constexpr std::string_view kSimNoMaster =
    "Simulator not started: the port follows no master";

struct SimulatorEnv {
  // Paces the requests (monotonic) and stamps their origin (wall); null: the real clock.
  Clock* clock = nullptr;
  // The simulated subscriptions' timers; null: the port's timer service.
  servo::offsets::TimerService* timers = nullptr;
  // False: no sending thread; tests call Step themselves.
  bool run_thread = true;
  // How often the sending thread wakes.
  std::chrono::nanoseconds wake = std::chrono::milliseconds(1);
};

// What the simulator has seen and done. The In/Out counts are those of the operators' packet table.
struct SimulatorStats {
  int clients = 0;
  logging::PTPPackets packets{};
  uint64_t ticks = 0;          // requests due so far (the send counter)
  uint64_t skipped = 0;        // requests skipped because the sending thread fell behind
  uint64_t send_failures = 0;  // requests that could not be encoded
  uint64_t grants = 0;         // grants applied to simulated subscriptions
  uint64_t unsolicited = 0;    // replies for a subscription no simulated client holds
  int clients_granted = 0;     // simulated clients holding both a Sync and a Delay_Resp grant
  int clients_answered = 0;    // simulated clients that got at least one Delay_Resp
  // Turnaround of the simulated exchanges: from a client's request leaving to its Delay_Resp
  // arriving (the receive path's reading), in 10 us steps; 0 when nothing was answered.
  uint64_t turnarounds = 0;
  std::chrono::microseconds turnaround_p50{0};
  std::chrono::microseconds turnaround_p99{0};
  std::chrono::microseconds turnaround_max{0};  // the last step reached (10 ms or more: 10 ms)
};

class Simulator final : public PortTap {
 public:
  // Use StartSimulator; public for make_shared.
  Simulator(ClientPort& port, int n, int8_t sync_interval, const PortPath& path, SimulatorEnv env);
  ~Simulator() override;  // Stop()

  // Makes the simulated subscriptions (unicast mode) and starts the sending thread; once, by
  // StartSimulator after the simulator is installed on the port.
  void Begin();

  // PortTap.
  bool Intercept(const Message& m) override;
  // Ends the sending thread and, in unicast mode, cancels every simulated subscription (each
  // sends its CANCEL). Idempotent.
  void Stop() override;

  // Sends every request due at `now` (the sending thread's step; tests call it directly).
  void Step(Clock::Mono now);

  SimulatorStats Stats() const;
  // Starts the turnaround record over (a measurement window of the capacity runs).
  void ResetTurnarounds();
  int clients() const { return n_; }
  uint8_t mode() const { return mode_; }
  // The period between two requests, for the read-outs (may be below a microsecond).
  std::chrono::nanoseconds tick_period() const { return tick_period_; }
  // The subscription table of simulated client k (null outside unicast mode).
  UnicastSubscriptions* table(uint32_t k) const;

 private:
  class Sender;
  void Run();
  void SendDelayRequest(uint32_t k);
  bool PassSync(const Message& m);

  ClientPort& port_;
  const int n_;
  const int8_t sync_interval_;
  const uint8_t mode_;
  const PortPath path_;
  SimulatorEnv env_;
  Clock& clock_;
  const logging::Logger logger_;
  const uint16_t port_number_;
  const uint8_t domain_;
  const std::chrono::nanoseconds tick_period_;
  const std::chrono::nanoseconds sync_duration_;
  Clock::Mono start_{};

  std::unique_ptr<Sender> sender_;
  std::vector<std::unique_ptr<UnicastSubscriptions>> tables_;
  // Per simulated client: bit 0 Sync granted, bit 1 Delay_Resp granted, bit 2 answered.
  std::unique_ptr<std::atomic<uint8_t>[]> client_flags_;
  // Per simulated client: wall-clock nanoseconds of its last request.
  std::unique_ptr<std::atomic<int64_t>[]> last_sent_ns_;
  static constexpr size_t kTurnaroundSteps = 1001;  // 10 us each; the last one is 10 ms and over
  std::array<std::atomic<uint64_t>, kTurnaroundSteps> turnaround_{};

  uint64_t sent_ = 0;  // the sending step only
  std::atomic<uint64_t> counter_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> send_failures_{0};

  // Pass-through state: the port's thread only.
  Clock::Mono last_pass_{};
  bool passed_any_ = false;
  std::atomic<uint16_t> last_pass_seq_{0};

  std::atomic<int64_t> sync_in_{0}, follow_up_in_{0}, delay_req_in_{0}, delay_req_out_{0},
      delay_resp_in_{0}, signalling_in_{0}, signalling_out_{0};

  std::atomic<bool> stopped_{false};
  StopSignal stop_;
  std::jthread thread_;
};

// Starts a simulator of n clients on `port`. Refused (nothing started) for n < 1, while the
// port's actual Sync interval is unknown or outside -7..7, without a master, and while a simulator
// already runs on the port.
Result<std::shared_ptr<Simulator>> StartSimulator(ClientPort& port, int n, SimulatorEnv env = {});
// Stops the port's simulator: "Simulator stopped", or "Simulator not running".
std::string StopSimulator(ClientPort& port);
// The port's running simulator; null when none runs.
std::shared_ptr<Simulator> SimulatorOf(const ClientPort& port);
// The operators' view: "simulator not running", or the client count and the packet table.
std::string GetSimulatorStats(const ClientPort& port);

}  // namespace quorvane::ptp
