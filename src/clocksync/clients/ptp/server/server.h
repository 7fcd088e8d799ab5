// The server side of a PTP port: a stock message of every kind it sends, a tick of 1/128 s that
// sends the multicast Sync (as best master) and Announce and serves the unicast streams of the
// grant table, and a receive handler that answers Delay_Req, turns own returned Syncs into
// Follow_Ups and hands Signalling to the grant table.
//
// Threads: the tick thread (Start), the port's own thread that calls HandleMessage, and any
// thread that calls UpdateAnnounceMessage, UpdateTAI, DoBMCReset or the views. Tests call Tick()
// and HandleMessage() directly and never start the tick thread.
//
// Lock order: tick lock -> announce lock; tick lock -> the unicast manager's own locks; the
// caller's clock-quality lock -> announce lock. The receive handler never takes the tick lock:
// it reads the state and `onestep` atomically and copies the stock messages under the announce
// lock. Every encode goes into a buffer of the thread that sends (the tick's members, or the
// receive handler's stack), never a shared one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/common/malformed_log.h"
#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/common/statistics.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"
#include "clocksync/clients/ptp/server/grant_table.h"
#include "clocksync/clients/ptp/server/power_profile_tlv.h"
#include "clocksync/clients/ptp/server/sptp.h"
#include "common/clock.h"
#include "common/latency_histogram.h"
#include "common/net/address.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "logging/device_events.h"
#include "logging/logger.h"

namespace quorvane::ptp {

// One tick: 1/128 s.
inline constexpr std::chrono::nanoseconds kServerTickPeriod{7'812'500};
// Ticks before the first send (15.625 s): the port's own Announces have been heard and selection
// has settled by then.
inline constexpr uint64_t kServerWarmupTicks = 2000;
// Ticks in one turn of a timeslot wheel.
inline constexpr uint64_t kTimeslotsPerWheel = 128;

// Best-master state of a server port.
enum ServerState : int {
  NOT_BMC = 0,
  BMC = 1,
  UNKNOWN = 2,
};

// Where a server port writes: the port's event (319) and general (320) sockets in the agent, a
// recording fake in tests. Both calls come from the tick thread and the receive thread at once.
class ServerTransport {
 public:
  virtual ~ServerTransport() = default;
  virtual void SendEvent(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept = 0;
  virtual void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept = 0;
};

// What the grant table may send through the server port.
class UnicastSender {
 public:
  virtual ~UnicastSender() = default;
  // A unicast Sync to `to`'s address, port 319, with the subscriber's sequence number (a port
  // that serves multicast too numbers it from its own counter instead; so for Announces).
  virtual void SendUnicastSyncMessage(const net::Endpoint& to, uint16_t sequence) noexcept = 0;
  // A unicast Announce to `to` exactly (address and port recorded from the request).
  virtual void SendUnicastAnnounceMessage(const net::Endpoint& to, uint16_t sequence) noexcept = 0;
  // A ready-made message (GRANT, ACKNOWLEDGE_CANCEL) on the general socket.
  virtual void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept = 0;
  // The port's identity, domain and version for the messages the table builds itself.
  virtual const PortIDField& LocalPortIdentity() const noexcept = 0;
  virtual uint8_t Domain() const noexcept = 0;
  // The shortest intervals a client may be granted: the port's Sync, Delay_Req (after its clamp)
  // and Announce intervals.
  virtual UnicastIntervalLimits ShortestUnicastIntervals() const noexcept = 0;
  // The precise clock reading the port stamps its messages with.
  virtual Time PreciseNow() const noexcept = 0;
};

// The unicast grant table and timeslot wheels of a port that serves unicast.
class UnicastManager {
 public:
  virtual ~UnicastManager() = default;
  // From the tick, under the tick lock, after the warm-up: serves the fractional slot
  // `tick % 128` and, when that is 0, the seconds slot `(tick / 128) % 128` and the expiry
  // sweep, sending through `out`.
  virtual void ProcessTick(uint64_t tick, UnicastSender& out) = 0;
  // A Signalling message received on the normal queue (the receive thread).
  virtual void HandleSignalling(const Message& m, UnicastSender& out) = 0;
  // A unicast Delay_Req from `requester` at `from` arrived: true when that port identity holds a
  // current Delay_Resp grant for that address. An expired grant is removed at once and the
  // request gets no answer.
  virtual bool AdmitDelayRequest(const PortIDField& requester, const net::Endpoint& from) = 0;
  // The numbers of Announce, Sync and Delay_Resp subscribers.
  virtual logging::PTPSubscriptions Subscriptions() const = 0;
  // The text of one timeslot wheel for the operators (major: the seconds wheel).
  virtual std::string GetTimeslotInformation(bool major) const = 0;
};

// Makes the grant table of a port that serves unicast, with the source's subscriber limits and
// the port it sends through (which outlives it).
using UnicastManagerFactory = std::function<std::unique_ptr<UnicastManager>(
    const config::ClockConfig& source, UnicastSender& port)>;

// The offset strategy of a host clock that keeps TAI (the host clocks' ClockOffsetStrategyTAI).
inline constexpr int kHostClockOffsetStrategyTAI = 1;

// What the server announces about the time it serves is read from the system clock's host-clock
// record: its offset strategy and its static offset from the system clock.
struct HostClockOffsets {
  int strategy = 0;
  std::chrono::nanoseconds static_offset{0};
};

// What a server port is made from besides its source.
struct ServerDeps {
  ServerTransport* transport = nullptr;  // required; outlives the server
  std::shared_ptr<Statistics> statistics;
  // With serve_unicast: the grant table. Without one the port serves multicast only.
  UnicastManagerFactory make_unicast_manager;
  // The precise clock reading; default adjusttime::GetPreciseTime.
  std::function<Time()> now;
  // The system clock's host-clock record; none (or nullopt): a TAI update changes nothing that
  // is announced.
  std::function<std::optional<HostClockOffsets>()> host_clock;
  // The clock the tick thread waits on; default: absolute CLOCK_MONOTONIC sleeps.
  Clock* tick_clock = nullptr;
  // The multicast destinations (tests on loopback point them elsewhere).
  net::Endpoint multicast_event;     // default 224.0.1.129:319
  net::Endpoint multicast_general;   // default 224.0.1.129:320
  net::Endpoint peer_delay_event;    // default 224.0.0.107:319
  net::Endpoint peer_delay_general;  // default 224.0.0.107:320
};

// The stock messages a port sends, each copied and completed per send. Sync, Follow_Up and
// Delay_Resp share the Announce's flag field.
struct StockMessages {
  SyncMessage sync;
  FollowUpMessage followup;
  DelayResponseMessage delayResponse;
  PDelayRequestMessage peerDelayReq;
  AnnounceMessage announce;
};

// Per-kind send state of the tick.
struct MessageSpecific {
  int8_t logInterval = 0;
  uint64_t nthPacket = 0;  // ticks between two sends
  uint16_t sequenceNumber = 0;
};

// Counts of what the server did not or could not do, for tests and the operators.
struct ServerCounters {
  uint64_t ticks = 0;               // ticks run (warm-up included)
  uint64_t held_ticks = 0;          // ticks run late, right after the one before
  uint64_t dropped_ticks = 0;       // ticks skipped because the tick thread fell behind
  uint64_t encode_failures = 0;     // messages that could not be encoded
  uint64_t malformed = 0;           // received messages too short to decode
  uint64_t malformed_unlogged = 0;  // of those, the ones whose warning was held back
  uint64_t unanswered = 0;          // Delay_Req / Pdelay_Req dropped (not BMC, no grant)
};

class Server final : public UnicastSender, public PTPEntity {
 public:
  // Reads the source's intervals: one outside -7..7 logs "-7 <= interval <= 7 only" at critical
  // level and ends the process.
  Server(const config::ClockConfig& source, const PortIDField& port_id, ServerDeps deps);
  ~Server() override;  // stops and joins the tick thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the tick thread, which runs until `done` or Stop.
  void Start(const StopSignal& done);
  void Stop();

  // One tick of the scheduler; the tick thread calls it 128 times a second.
  void Tick();
  // The same for the tick due at `due` on `clock`: each message it sends is timed against `due`
  // (send lateness, below).
  void Tick(Clock::Mono due, const Clock& clock);
  // A message for the server, on the port's thread (the receive loop).
  void HandleMessage(const Message& m);

  // Best-master selection: BMC when the new best master is this port.
  void DoBMCReset(const ForeignClock& best_master) override;
  void DoBMCReset(const PortIDField& best_master);
  // A mesh feed decides the state itself.
  void InitialisePTPVelmesh(bool is_server);
  std::vector<std::string> GetUnicastMasterTableCandidates() override;
  void SetUnicastMasterTable(std::vector<std::string>) override {}
  void ReRequestFromUnicastAnnounceMessages() override {}

  // Operator overrides and the client port's clock quality. Never fails.
  Status UpdateAnnounceMessage(const AnnounceMesageUpdate& update);
  // A new TAI-UTC offset.
  void UpdateTAI(std::chrono::nanoseconds tai);
  void UpdateLeapSecond(int8_t change, int32_t time_to_event, bool valid);
  // Hands the subscriber numbers to the statistics.
  void UpdateSubscriberStats();
  std::string GetTimeslotInformation(bool major) const;

  // UnicastSender
  void SendUnicastSyncMessage(const net::Endpoint& to, uint16_t sequence) noexcept override;
  void SendUnicastAnnounceMessage(const net::Endpoint& to, uint16_t sequence) noexcept override;
  void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept override;
  const PortIDField& LocalPortIdentity() const noexcept override { return port_id_; }
  uint8_t Domain() const noexcept override { return domain_; }
  UnicastIntervalLimits ShortestUnicastIntervals() const noexcept override {
    return {sync_.logInterval, delay_.logInterval, announce_.logInterval};
  }
  Time PreciseNow() const noexcept override { return Now(); }

  // Views.
  ServerState state() const { return static_cast<ServerState>(state_.load()); }
  bool onestep() const { return onestep_.load(std::memory_order_acquire); }
  uint64_t tick_counter() const { return tick_counter_.load(std::memory_order_acquire); }
  // Skips the warm-up (tests).
  void SetTickCounter(uint64_t tick);
  const MessageSpecific& sync_state() const { return sync_; }
  const MessageSpecific& announce_state() const { return announce_; }
  int8_t delay_interval() const { return delay_.logInterval; }
  AnnounceMessage StockAnnounce() const;
  StockMessages Stock() const;
  std::optional<logging::PTPAnnounced> LastAnnounced() const;
  ServerCounters counters() const;
  // Send lateness: how long after its tick's deadline each message of a tick left (read after
  // the send returned), and how long after its request arrived (kernel time) each Delay_Resp or
  // Pdelay_Resp left.
  LatencyHistogram::Snapshot tick_lateness() const { return tick_lateness_.Take(); }
  LatencyHistogram::Snapshot response_lateness() const { return response_lateness_.Take(); }
  void ResetLateness() {
    tick_lateness_.Reset();
    response_lateness_.Reset();
  }
  UnicastManager* unicast_manager() const { return unicast_.get(); }

 private:
  void TickLoop(const StopSignal& done);
  // One tick, under tick_mu_.
  void RunTickLocked();
  // `n` ticks due were dropped: the counter moves on over them. Returns how many ticks the
  // one to run now is behind the last one due.
  uint64_t SkipTicks(uint64_t n);
  void SendSyncMessage();
  void SendAnnounceMessage();
  // Under tick_mu_: a unicast Sync sent at once (SendUnicastSyncMessage may hold it back).
  void SendUnicastSyncNow(const net::Endpoint& to, uint16_t sequence) noexcept;
  void SendFollowUpMessage(const Message& sync);
  void SendDelayResponse(const Message& request, bool peer);
  void SendSPTPSyncMessage(const Message& request);
  // The Announce that follows an SPTP Sync returned by the transport: the Sync's transmit time.
  void SendSPTPAnnounceMessage(const Message& returned);
  void SendPeerDelayFollowUp(const Message& returned);
  void ReceiveSync(const Message& m);
  void ReceiveDelayRequest(const Message& m, bool peer);
  // Under announce_mu_: sets UTC_OFF_VALID only where it is wanted and the offset is known (not
  // 0), then copies the flag field of the Announce into Sync, Follow_Up and Delay_Resp.
  void CopyFlagsLocked();
  // Under announce_mu_: the announced values, logged when they changed.
  void NoteAnnouncedLocked();
  Time Now() const;
  // In a timed tick: the lateness of the message just sent.
  void NoteTickSend() noexcept;
  void Count(void (Statistics::*inc)() noexcept) const;

  const config::ClockConfig config_;
  const PortIDField port_id_;
  const uint8_t domain_;
  ServerDeps deps_;
  logging::Logger logger_;
  // Anyone who reaches the port can send undecodable datagrams by the thousand: their warnings
  // are held to a rate per sender.
  MalformedLog malformed_log_;
  std::unique_ptr<UnicastManager> unicast_;

  // Tick state, under tick_mu_.
  std::mutex tick_mu_;
  MessageSpecific sync_, followup_, delay_, peer_delay_req_, announce_;
  // Room for an Announce with the power-profile TLVs and the longest time-zone name.
  std::array<uint8_t, 512> tick_buffer_{};
  const PowerProfileSettings power_;
  std::atomic<uint64_t> tick_counter_{0};
  // How far the counter is behind the deadline grid (a dropped tick run late).
  uint64_t grid_lag_ = 0;
  // The timed tick in progress (null clock: an untimed one).
  const Clock* tick_clock_ = nullptr;
  Clock::Mono tick_due_{};
  // Unicast Syncs held back to the next tick (see RunTickLocked).
  struct DeferredSync {
    net::Endpoint to;
    uint16_t sequence = 0;
  };
  std::vector<DeferredSync> deferred_syncs_;
  bool defer_unicast_syncs_ = false;
  LatencyHistogram tick_lateness_;
  LatencyHistogram response_lateness_;

  std::atomic<int> state_{NOT_BMC};
  std::atomic<bool> onestep_{true};

  // Announce state, under announce_mu_.
  mutable std::mutex announce_mu_;
  StockMessages stock_;
  bool stop_automatic_updates_ = false;
  std::optional<logging::PTPAnnounced> last_announced_;
  std::chrono::nanoseconds system_tai_{0};
  std::chrono::nanoseconds phc_offset_{0};
  LeapNotice leap_;
  // UTC_OFF_VALID as the stock Announce and the operators ask for it; it goes out only with a
  // currentUtcOffset other than 0.
  bool utc_offset_valid_wanted_ = true;

  struct AtomicCounters {
    std::atomic<uint64_t> ticks{0}, held_ticks{0}, dropped_ticks{0}, encode_failures{0},
        malformed{0}, unanswered{0};
  };
  mutable AtomicCounters counters_;

  StopSignal stop_;
  std::jthread tick_thread_;
};

}  // namespace quorvane::ptp
