// The client port of a configured PTP source: follows the master that best-master selection
// elects for it and turns every completed Sync/Delay exchange into one observation.
//
// It composes the protocol units (AnnounceTracker, Exchange with its Offsets and Validation,
// PacketThrottling) behind the controller's generic `Port`: the port's thread runs `Handle` for
// every queued datagram, the foreign-clock context calls `DoBMCReset`, and each Delay_Req leaves
// from a callback on the shared timer service after the port's pause, reading the clock as the
// last thing before the send.
//
// Threads: the port thread (Handle), the thread that runs best-master selection (DoBMCReset: the
// port thread for an Announce, the timer thread for an expiry), the timer thread (Delay_Req sends)
// and the notification senders. Lock order: foreign-clock context -> port mutex -> negotiation.
// The port mutex guards the exchange state and the master; it is released before the servos are
// reset. The Delay_Req send path takes no lock of ours: each send slot is handed between the port
// thread and the timer thread through its own atomic flag.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "clocksync/clients/ptp/client/announce.h"
#include "clocksync/clients/ptp/client/exchange.h"
#include "clocksync/clients/ptp/client/offsets.h"
#include "clocksync/clients/ptp/client/validation.h"
#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptp/controller/port.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"
#include "clocksync/servo/offsets/timers.h"
#include "common/clock.h"
#include "logging/logger.h"

namespace quorvane::ptp {

class ClientPort;

// Where a port's datagrams go out: the controller's global sockets in the agent, a recorder in
// tests. Called from the timer thread and the port thread; must not block.
class PortTransport {
 public:
  virtual ~PortTransport() = default;
  // `event`: the event socket (319), else the general one (320).
  virtual void Send(bool event, std::span<const uint8_t> bytes, const net::Endpoint& to) = 0;
};

// The controller's socket pair. The sockets outlive every port (the controller owns both).
class SocketTransport final : public PortTransport {
 public:
  explicit SocketTransport(const udp_socket::PTPSockets& sockets) : sockets_(sockets) {}
  void Send(bool event, std::span<const uint8_t> bytes, const net::Endpoint& to) override;

 private:
  const udp_socket::PTPSockets& sockets_;
};

// Unicast negotiation as the port drives it. The port calls it with its mutex held, so an
// implementation must not call back into the port's DoBMCReset; it reports grants through
// ClientPort::SetUnicastIntervals, which takes no port lock.
class Negotiation {
 public:
  virtual ~Negotiation() = default;
  // A Signalling message addressed to this port (port thread).
  virtual void OnSignalling(const Message& m) = 0;
  // The port now follows the unicast master `master` at `address`: renew or create the Sync and
  // Delay_Resp subscriptions towards it, first request after 1 s.
  virtual void RequestSyncAndDelayResp(const std::string& address, const PortIDField& master) = 0;
  // The port leaves unicast mode or changes master: cancel the Sync and Delay_Resp subscriptions.
  virtual void CancelSyncAndDelayResp() = 0;
  // The unicast masters the port's context assigned to it: cancel every Announce subscription,
  // then request Announce from each of these.
  virtual void SetUnicastMasterTable(std::vector<std::string> masters) = 0;
  // Request Announce again from every unicast source.
  virtual void ReRequestAnnounce() = 0;
  // The subscriptions of `type` ask for `interval` from now on and send their REQUEST at once,
  // from the calling thread. Returns how many there were.
  virtual int UpdateDesiredInterval(uint8_t /*type*/, int8_t /*interval*/) { return 0; }
  // The port stops: cancel every subscription (each CANCEL is sent) and end every timer.
  virtual void Stop() = 0;
  // The operators' description of the subscriptions.
  virtual std::string GetSubscriptions() const { return {}; }
};

// Hands each observation on to a function: the clock discipline's offset store in the agent.
class FunctionSink final : public ObservationSink {
 public:
  using Fn = std::function<void(servo::offsets::SingleObservation&&)>;
  explicit FunctionSink(Fn fn) : fn_(std::move(fn)) {}
  void Submit(servo::offsets::SingleObservation& o) override {
    servo::offsets::SingleObservation copy = o;
    fn_(std::move(copy));
  }

 private:
  Fn fn_;
};

// Something that rides on a port and sees its datagrams first (the client simulator, a load
// generator that speaks for extra client identities through the port). Installed and removed
// atomically; the port's thread calls Intercept for every datagram while one is installed.
class PortTap {
 public:
  virtual ~PortTap() = default;
  // True when the tap takes the datagram and the port must not handle it. Port thread; must not
  // block.
  virtual bool Intercept(const Message& m) = 0;
  // The port stops or the tap is taken off: end every thread and timer of the tap.
  virtual void Stop() = 0;
};

// Where the port currently sends and what it has learnt of its master (a snapshot).
struct PortPath {
  uint8_t mode = 0;  // MODE_*, 0 before a master was chosen
  int8_t actual_sync_interval = 127;
  bool delay_requests_unicast = false;
  std::optional<PortIDField> master;
  net::Endpoint unicast_event;    // the master's address, 319
  net::Endpoint unicast_general;  // the master's address, 320
  net::Endpoint multicast_event;  // the end-to-end group, 319
};

// What every client port of an agent shares.
struct ClientPortEnv {
  // Where observations go. Required.
  ObservationSink* sink = nullptr;
  // Delay_Req pauses; null: the process timer service.
  servo::offsets::TimerService* timers = nullptr;
  // The wall clock for the origin of our requests and the throttle; null: the real clock.
  const Clock* clock = nullptr;
  // The precise reading taken right before a Delay_Req leaves (T3 without kernel stamps); null:
  // adjusttime::GetPreciseTime.
  std::function<Time()> precise_time;
  // Where the port registers for best-master selection; null: no registration (tests that call
  // DoBMCReset themselves).
  ForeignClocksRegistry* registry = nullptr;
  // The host-clock controller's servo reset and TAI notice; null: nothing.
  std::function<void()> reset_servos;
  AnnounceTracker::NotifyTAIOffset notify_tai;
  // clock_sync.advanced.ptp_tuning.relax_delay_requests: pause outside multicast mode too.
  bool relax_delay_requests = false;
  OutlierFilterSettings filter;
  // Makes the negotiation of a port whose source lists unicast masters; null: none (unicast
  // masters are then followed in hybrid fashion only when their Announces arrive).
  std::function<std::unique_ptr<Negotiation>(ClientPort&)> make_negotiation;
  // The transport of a port; null: the controller's sockets named in the setup.
  std::function<std::unique_ptr<PortTransport>(const PortSetup&)> make_transport;
  // Seed of the port's pause and throttle draws; 0: the current time.
  uint64_t seed = 0;
  // The port's receive queue. A port that carries a large client simulator needs more room for
  // the master's bursts (every stream at interval 0 or slower leaves in one tick).
  size_t queue_size = kClientQueueSize;
};

// What the port counted beyond the Statistics record (read-outs and tests).
struct ClientPortCounters {
  uint64_t throttled = 0;               // dropped by max_packets_per_second
  uint64_t delay_requests_sent = 0;     // handed to the transport
  uint64_t delay_requests_dropped = 0;  // no free send slot
  uint64_t loopbacks = 0;               // own Delay_Req copies back from the kernel
  uint64_t loopbacks_unstamped = 0;     // of those, without a kernel transmit time
  uint64_t loopbacks_foreign = 0;       // another port's request with our identity: ignored
  // Own requests whose copy did not come back within the loop-back deadline: their T3 is the
  // clock reading taken right before the send.
  uint64_t loopbacks_missing = 0;
  uint64_t announce_malformed = 0;
  uint64_t resets = 0;  // to a foreign master
};

class ClientPort final : public PTPEntity, public PortProtocol {
 public:
  // Number of Delay_Reqs that may wait for their pause, or for their loop-back, at once.
  static constexpr size_t kSendSlots = 8;
  // How long a request that left waits for the kernel's copy with its transmit time. Well past
  // the transport's own wait for a transmit stamp (20 ms), so a copy that comes late through a
  // busy port queue still counts; after it, the reading before the send stands as T3.
  static constexpr std::chrono::milliseconds kLoopbackDeadline{50};

  ClientPort(const PortSetup& setup, ClientPortEnv env, std::unique_ptr<PortTransport> transport);
  ~ClientPort() override;  // Stop()
  ClientPort(const ClientPort&) = delete;
  ClientPort& operator=(const ClientPort&) = delete;

  // Registers with the foreign-clock context of the port's key (when the env has a registry).
  void Register();
  // The port's thread takes datagrams: "Client started".
  void Started() override;
  // Unregisters, stops the negotiation and the pending sends; no send happens after it returns.
  void Stop() override;

  // One datagram, on the port's thread.
  void Handle(const PortDelivery& d);

  // PTPEntity.
  void DoBMCReset(const ForeignClock& best_master) override;
  std::vector<std::string> GetUnicastMasterTableCandidates() override;
  void ReRequestFromUnicastAnnounceMessages() override;
  void SetUnicastMasterTable(std::vector<std::string> masters) override;

  // Intervals the master granted for Sync and Delay_Resp (negotiation); any thread.
  void SetUnicastIntervals(int8_t sync, int8_t delay);
  // The agent's TAI offset changed. The static offset of the port's host clock stays 0 here (the
  // system clock is the only host clock). Clock quality and leap seconds concern only what a port
  // serves: a client port serves nothing, so it keeps the default (ignore them).
  void UpdateTAI(std::chrono::nanoseconds tai_offset) override;

  // Installs `tap` unless one is installed already (false then, and nothing changes).
  bool InstallTap(std::shared_ptr<PortTap> tap);
  // Takes the installed tap off and returns it (null when none); the caller stops it.
  std::shared_ptr<PortTap> RemoveTap();
  std::shared_ptr<PortTap> tap() const { return tap_.load(std::memory_order_acquire); }
  PortPath path() const;
  servo::offsets::TimerService& timers() { return timers_; }

  // The spread of recent offsets; 1e9 before any.
  double GetErrorOfSource() override;
  std::unique_ptr<servo::stats::TTestSample> OffsetSample() const override;
  // A returned Delay_Req or Pdelay_Req is ours when it carries our identity and the number and
  // origin time of a request we sent; a returned Sync or Pdelay_Resp never is (a server port's);
  // other returned messages come by the address they went to.
  bool OwnsLoopback(const MessageData& data) const noexcept override;

  // Mesh feeds: unicast client of `setup.address` at once, no best-master selection; the first
  // Sync and Delay_Resp requests leave after 1 s.
  void InitialisePTPVelmesh(const MeshFeedSetup& setup) override;
  // New desired Sync and Delay_Req log intervals: nothing on a server-only port or when both
  // are unchanged; each changed one is requested from the remote at once.
  void SetInterval(int8_t sync, int8_t delay_req) override;
  // Monitor-only (the mesh and the operators' command): the observations from now on say
  // whether the peer may steer the clock; kept across master changes.
  void SetMonitorOnly(bool on) override;
  bool monitor_only() const { return monitor_only_.load(std::memory_order_relaxed); }
  ClientPortCounters counters() const;
  std::optional<PortIDField> master() const;
  uint8_t ptp_mode() const;
  bool server_only() const;
  std::chrono::nanoseconds wait_time() const { return wait_time_; }
  std::shared_ptr<Offsets> offsets() const;
  // Read-outs for the operators' commands.
  std::string remote_ip() const;
  // The actual Sync and Delay_Req intervals of the current master (127 while not known).
  std::pair<int8_t, int8_t> actual_intervals() const;
  // The unicast subscriptions' description; empty without negotiation.
  std::string GetSubscriptions() const;
  // The past error-of-source values, oldest first.
  std::vector<double> GetStdDevResults() const;
  const PortIDField& local_port_id() const { return local_port_id_; }
  const config::ClockConfig& config() const { return config_; }
  // The port's packet counts; null on a port made without them.
  Statistics* statistics() const { return statistics_.get(); }
  PortTransport& transport() { return *send_->transport; }

 private:
  // A send slot's life: free -> pending (waiting for its pause) -> sent, and when T3 is to come
  // from the kernel's copy, awaiting that copy until the port thread takes it or the deadline
  // files the reading before the send; claimed while one of them finishes the slot.
  enum SlotState : uint8_t { kFree, kPending, kAwaitingLoopback, kClaimed };
  struct SendSlot {
    std::atomic<uint8_t> state{kFree};
    DelayRequestToSend request;
    net::Endpoint to;
    Time app_t3{};  // the reading before the send; published by the store of kAwaitingLoopback
    servo::offsets::TimerService::Id timer = 0;     // the pause
    servo::offsets::TimerService::Id deadline = 0;  // the loop-back deadline
  };
  // Shared with the timer callbacks, which may outlive the port by a moment.
  struct SendState {
    std::unique_ptr<PortTransport> transport;
    std::function<Time()> precise_time;
    servo::offsets::TimerService* timers = nullptr;
    std::shared_ptr<Statistics> statistics;  // Delay_Req Out, counted as each one leaves
    std::array<SendSlot, kSendSlots> slots;
    std::atomic<bool> stopped{false};
    std::atomic<int> running{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> missing{0};  // loop-backs given up on at the deadline
    // What each request sent carried, by its number modulo 256, stored before the send: a
    // loop-back is ours only when its number and origin time match. Every port of a domain shares
    // the identity and gets the domain's loop-backs, and their numbers start alike.
    // Tag: sequence + 1 (0: none).
    std::array<std::atomic<uint64_t>, kExchangeSlots> sent_origin{};
    std::array<std::atomic<uint32_t>, kExchangeSlots> sent_tag{};
    void Fire(size_t slot);
    void CountSent();
    void Deadline(size_t slot);
    // The slot awaiting the loop-back of request `sequence`, taken for the caller; null when none
    // (its T3 came from the clock reading already).
    SendSlot* Claim(uint16_t sequence);
    void Release(SendSlot& slot);
  };

  void HandleLocked(const PortDelivery& d);
  void OnAnnounce(const Message& m);
  void OnLoopback(const Message& m);
  void ScheduleDelayRequest(DelayRequestToSend& req);
  std::string UpstreamSource() const;

  const config::ClockConfig config_;
  const PortIDField local_port_id_;
  ContextKey key_;
  ClientPortEnv env_;
  const Clock& clock_;
  servo::offsets::TimerService& timers_;
  logging::Logger logger_;
  std::shared_ptr<Statistics> statistics_;
  std::shared_ptr<SendState> send_;

  std::mt19937_64 entropy_;
  const std::chrono::nanoseconds wait_time_;
  std::unique_ptr<PacketThrottling> throttle_;  // port thread only

  mutable std::mutex mu_;  // the port mutex: everything below
  Exchange exchange_;
  AnnounceTracker announce_;
  std::unique_ptr<Negotiation> negotiation_;
  std::optional<PortIDField> remote_port_id_;
  std::string remote_ip_;
  uint8_t ptp_mode_ = 0;
  bool temper_delay_requests_ = true;
  udp_socket::Destinations unicast_destinations_;
  udp_socket::Destinations e2e_destinations_;
  udp_socket::Destinations p2p_destinations_;
  std::chrono::nanoseconds phc_offset_{0};
  std::vector<std::string> unicast_masters_;
  ClientPortCounters counters_;

  bool delay_requests_unicast_ = false;
  std::atomic<std::shared_ptr<PortTap>> tap_;

  std::atomic<int8_t> granted_sync_{0};
  std::atomic<int8_t> granted_delay_{0};

  std::shared_ptr<ForeignClocks> context_;
  std::shared_ptr<PeerInfo> peer_info_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> monitor_only_{false};
};

// The transport of a port made from `setup`: env.make_transport's, else the controller's sockets;
// null when there is neither.
std::unique_ptr<PortTransport> MakePortTransport(const ClientPortEnv& env, const PortSetup& setup);

// The controller's port factory for PTP client sources: a `Port` whose handler is a ClientPort.
// Sources this factory does not serve (server-only ones) go to `fallback` (the bare port when
// null), so a server-port factory can sit beside it.
PortFactory MakeClientPortFactory(ClientPortEnv env, PortFactory fallback = nullptr);

// The ClientPort behind a port made by that factory; null for other ports.
std::shared_ptr<ClientPort> ClientPortOf(const Port& port);

}  // namespace quorvane::ptp
