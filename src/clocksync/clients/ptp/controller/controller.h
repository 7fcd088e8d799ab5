// The PTP controller: the root of the PTP engine. It owns the process's clock identity and the
// global sockets, makes one port per configured PTP source, and routes every received datagram to
// the port it belongs to.
//
// Dispatch happens on the socket's receive thread, right after the datagram was read and stamped:
// the header is decoded (short or wrong-version datagrams are dropped and counted), the port is
// looked up by its key and the datagram is copied into that port's bounded queue. Nothing on that
// path allocates, logs or waits: a full queue drops and counts, and the warning about it comes from
// the once-a-second statistics timer. Best-master selection for an Announce runs later, on the
// receiving port's own thread, just before that port handles it. An Announce that no port takes
// goes, when auto discovery is on, to a small queue whose thread makes a source and a port for its
// domain.
//
// Locks, in the order they may be taken: the registry lock (a shared_mutex: the receive threads
// take it shared for one lookup; port creation takes it exclusively), then a port queue's own
// lock. The message-logging lock is taken alone. No foreign-clock context lock is ever taken
// while the registry lock is held: selection runs on the ports' threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/common/origin.h"
#include "clocksync/clients/ptp/common/statistics.h"
#include "clocksync/clients/ptp/controller/feeds.h"
#include "clocksync/clients/ptp/controller/port.h"
#include "clocksync/clients/ptp/foreignclocks/context_key.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"
#include "clocksync/hostclocks/tai/tai_offset.h"
#include "clocksync/servo/offsets/timers.h"
#include "clocksync/servo/quality/clock_quality.h"
#include "clocksync/sources/store.h"
#include "common/mailbox.h"
#include "common/ring_queue.h"
#include "common/stop_signal.h"
#include "logging/clock_events.h"
#include "logging/device_events.h"
#include "logging/logger.h"

namespace quorvane::ptp {

// The controller's datagram queue between the receive threads and auto discovery.
inline constexpr size_t kDiscoveryQueueSize = 16;
// The message-logging map starts over when it would grow beyond this many senders.
inline constexpr size_t kMaxMessageLoggingRecords = 500;
// Port number of a local port identity whose source names no known interface.
inline constexpr uint16_t kUnknownIfacePortNumber = 999;
// Where the port numbers of further serving ports on one interface start: above the mesh feeds'
// dynamic range (1001 .. 9999).
inline constexpr uint16_t kFirstExtraServingPortNumber = 10000;

// A mesh session's key on the remote side: the remote port identity.
struct PortIDHash {
  size_t operator()(const PortIDField& p) const noexcept;
};

// The value in ns rounded to a whole number and padded with blanks to 11 characters (a longer
// text is kept whole): the mesh's command tables.
std::string FormatErrorOfSource(float value_ns);

// Best-master selection as the controller drives it: ForeignClocksSelection over the foreign-clock
// contexts in the agent, fakes in tests.
class AnnounceSelection {
 public:
  virtual ~AnnounceSelection() = default;
  // A port for `key` is being made: make its foreign-clock context.
  virtual void CreateContext(const ContextKey& key) = 0;
  // An Announce for the port registered under `port_key`, on that port's thread.
  virtual void ParseAnnounce(const ContextKey& port_key, const Message& message) = 0;
};

// Selection by the foreign-clock contexts of a registry: a context per port key, and each
// Announce handed to the context found for the port's interface, domain and address.
class ForeignClocksSelection final : public AnnounceSelection {
 public:
  explicit ForeignClocksSelection(ForeignClocksRegistry& registry) : registry_(registry) {}
  void CreateContext(const ContextKey& key) override;
  void ParseAnnounce(const ContextKey& port_key, const Message& message) override;

 private:
  ForeignClocksRegistry& registry_;
};

// What a port is made from: its key, the source it serves and the identity it speaks with.
struct PortSetup {
  ContextKey key;
  // The identity record of the source's peer, loaded before the port is made.
  std::shared_ptr<PeerInfo> peer_info;
  sources::TimeSourceConfiguration source;
  std::shared_ptr<const CommonOrigin> origin;
  PortIDField local_identity;
  std::shared_ptr<Statistics> statistics;
  // The controller's sockets the port sends through; null when the controller opened none.
  const udp_socket::PTPSockets* sockets = nullptr;
};

// One link-layer address as getifaddrs reports it.
struct LinkAddress {
  unsigned index = 0;
  bool up = false;
  std::vector<uint8_t> address;
};

// The clock identity for these interfaces: of the interfaces that are up and have a 6-byte
// address that is not all zero (the loopback's is), the one with the lowest index gives
// m0 m1 m2 FF FE m3 m4 m5. Without one: FF 01 followed by six letters from `seed`.
ClockIDField ClockIdentityFromLinks(std::span<const LinkAddress> links, uint64_t seed);
// The same over this host's interfaces (getifaddrs), seeded with the current time.
ClockIDField GetClockIdentity();

// Per-sender packet counters, switched on and off by the operators.
struct MessageSrcRecord {
  std::string Iface;
  std::string TsIfname;
  uint8_t Domain = 0;
  std::string SrcIP;
  std::string TsType;  // "SW" or "HW"
  Time LastTimeUpdated{};
  logging::PTPPackets Packets{};
};

// What the receive entry dropped and why. Read at any time.
struct DispatchCounters {
  uint64_t received = 0;        // datagrams handed to Deliver
  uint64_t short_header = 0;    // too short for a header
  uint64_t bad_version = 0;     // a version other than 2
  uint64_t unrouted = 0;        // no port for them
  uint64_t queue_full = 0;      // a port's queue was full
  uint64_t discovery_full = 0;  // the discovery queue was full
  uint64_t delivered = 0;       // into a port's queue
};

struct ControllerOptions {
  std::string ptp_standard = "1588-2008";
  bool enable_global_sockets = false;  // switched on with a warning when off
  bool auto_discover = false;
  bool mesh_enabled = false;
  bool http_enabled = false;
  bool peer_delay_multicast = false;
  // The sockets: ports 319 and 320 unless tests say otherwise; false leaves them closed (tests
  // feed Deliver themselves).
  bool open_sockets = true;
  uint16_t event_port = udp_socket::EVENT_PORT;
  uint16_t general_port = udp_socket::GENERAL_PORT;
  bool join_multicast = true;  // tests on loopback keep off the host's network
  size_t client_queue_size = kClientQueueSize;
  size_t discovery_queue_size = kDiscoveryQueueSize;
  std::chrono::nanoseconds statistics_period = std::chrono::seconds(1);
};

// The agent's notices the controller relays to every port, each from a thread of its own that
// waits on its mailbox. A null one is not watched.
struct ControllerNotices {
  // The agent's clock quality (subscribed as "PTP/Controller").
  std::shared_ptr<servo::ClockQualityMailbox> clock_quality;
  // The host-clock controller's TAI-UTC offset and leap-second notices.
  std::shared_ptr<hostclocks::TaiMailbox> tai;
  Mailbox<hostclocks::LeapSecondInfo>* leap_second = nullptr;
};

// The Announce change a clock-quality notice makes: class, accuracy, variance, time source and
// the traceability flags (change mask 0xDC); `Traceable` only when the quality is traceable.
AnnounceMesageUpdate ClockQualityUpdate(const servo::ClockQualityValues& quality);

// Makes the port of a source. Factories chain: one that does not serve a source hands it to the
// next, the last one makes a bare port.
using PortFactory = std::function<std::shared_ptr<Port>(const PortSetup&)>;

struct ControllerDeps {
  // Configured sources and auto-discovered ones. Required.
  sources::TimeSourceStore* store = nullptr;
  // Best-master selection; nullptr: Announces are delivered without selection.
  AnnounceSelection* selection = nullptr;
  // The shared timer service for the statistics timer; nullptr: the controller runs its own on
  // the real clock.
  servo::offsets::TimerService* timers = nullptr;
  // Makes the port of a source; the default is a bare port with the client queue size.
  PortFactory make_port;
  // Publishes annotations; the default queues them on the event log.
  std::function<void(const logging::AnnotationLogEntry&)> annotate;
  // Publishes each port's per-second load event; the default queues it on the event log.
  Statistics::Publisher publish_load;
  // Called with 255 when a socket cannot be opened.
  udp_socket::ExitFunction exit = udp_socket::ExitProcess;
  // Resolves a single unicast master given as a host name; default net::Resolve.
  std::function<std::optional<IPAddress>(const std::string&)> resolve;
  // Relayed to every port while the controller runs.
  ControllerNotices notices;
  // Where the ports' peer identities are loaded from and filed; null: memory only.
  config::PeerIdentities* identities = nullptr;
};

// One entry of the controller's port table as the operators' commands walk it. A mesh session
// is filed twice: under the remote port identity and under its local port number.
struct PortTableEntry {
  enum class Kind : uint8_t { kSource, kMeshRemote, kMeshLocal };
  Kind kind = Kind::kSource;
  std::shared_ptr<Port> port;
};

class Controller final : public udp_socket::DatagramSink {
 public:
  // Sets the process-wide version byte and the clock identity, and warns when the global
  // sockets were switched off ("Cannot disable global sockets on Windows. Re-enabling...").
  Controller(const StopSignal& done, ControllerOptions options, ControllerDeps deps,
             std::optional<ClockIDField> clock_identity = std::nullopt);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Opens the sockets, makes a port for every PTP source of the store, then starts the receive
  // threads, the discovery thread, the notification threads and the statistics timer. Called
  // once.
  void Start();
  // Ends every thread of the controller and its ports (tests; the agent's stop does the same).
  void Stop();

  // The receive entry: called on a receive thread for every datagram.
  bool Deliver(const MessageData& data) noexcept override;

  // Makes and starts the port of one PTP source unless a port has its key already. True when
  // the source is served (made now or before).
  bool ConfigureTimeSource(const sources::TimeSourceConfiguration& source);
  // Auto discovery for one Announce no port took: get-or-create the port of its domain under
  // the registry lock, then hand it the Announce. Runs on the discovery thread.
  void AutoDiscover(const PortDelivery& delivery);

  // The port that a datagram in `domain` from `sender` goes to: by (interface, domain,
  // sender), (interface, domain, none), then (no interface, domain, none).
  std::shared_ptr<Port> Lookup(std::string_view iface, uint8_t domain,
                               const std::optional<IPAddress>& sender) const;
  std::shared_ptr<Port> PortFor(const ContextKey& key) const;
  std::vector<std::shared_ptr<Port>> Ports() const;
  // Every table entry in registration order, copied under the registry lock.
  std::vector<PortTableEntry> Table() const;

  // The context key of a source, as ConfigureTimeSource files its port.
  ContextKey KeyForSource(const config::ClockConfig& c) const;
  // The local port identity of a source's port: the clock identity with the index of the
  // source's interface, or 999. A port that serves gets a port number no other serving port has
  // (ServingPortNumberLocked).
  PortIDField LocalPortIdentity(const std::string& iface) const;

  // Mesh: the domains whose datagrams skip selection and, when no port takes them, go to a
  // session by port identity (only the low 8 bits of each count).
  void SetMeshDomains(std::span<const uint32_t> domains);
  bool IsMeshDomain(uint8_t domain) const noexcept;
  void RegisterMeshPort(const PortIDField& remote, uint16_t local_port, std::shared_ptr<Port> p);
  void UnregisterMeshPort(const PortIDField& remote, uint16_t local_port);
  std::shared_ptr<Port> MeshPortByRemote(const PortIDField& remote) const;
  std::shared_ptr<Port> MeshPortByLocal(uint16_t local_port) const;

  // Starts one mesh feed: a port of its own, stopped by its own signal, registered under the
  // remote's port identity and the local port number, and put into feed mode. nullptr when the
  // start is refused (the reason is logged): a local port number that is still in use, or a
  // client feed toward the unspecified address.
  std::shared_ptr<Port> StartPTPVelmeshTimeSource(std::shared_ptr<const CommonOrigin> origin,
                                                  const PTPVelmeshConfig& request);
  // Stops the feed filed under the request's local port number and removes both registrations.
  // Stopping a feed twice is harmless.
  void StopPTPVelmeshTimeSource(const PTPVelmeshConfig& request);
  // Closes every feed's stop signal (the agent's stop); the registrations stay.
  void StopAllPTPVelmeshTimeSources();
  // The source configuration a feed's port is made with.
  sources::TimeSourceConfiguration MeshFeedSource(const PTPVelmeshConfig& request) const;
  // Feed-mode settings (clock_sync.ptpvelmesh); the controller made by NewController takes them
  // from the live configuration.
  struct MeshFeedSettings {
    bool latency_analysis = false;
  };
  void SetMeshFeedSettings(MeshFeedSettings s) { mesh_feed_settings_ = std::move(s); }

  // Per-sender packet counters.
  void SetMessageLogging(bool on) { message_logging_.store(on, std::memory_order_release); }
  bool MessageLogging() const { return message_logging_.load(std::memory_order_acquire); }
  // The records ordered by their key text.
  std::vector<MessageSrcRecord> MessageLoggingRecords() const;
  void ClearMessageLogging();

  // The notification loop's relays: each notice to every registered port (a mesh port
  // registered under two keys gets it twice).
  void RelayClockQuality(const servo::ClockQualityValues& quality);
  void RelayTAI(std::chrono::nanoseconds tai_offset);
  void RelayLeapSecond(const hostclocks::LeapSecondInfo& leap);

  // One statistics round: every port's load event, and a warning for each port whose queue
  // dropped datagrams since the last round. The timer calls it once a second.
  void LogStatistics();

  const ClockIDField& clock_identity() const { return clock_id_; }
  DispatchCounters counters() const;
  const udp_socket::PTPSockets& sockets() const { return sockets_; }
  const ControllerOptions& options() const { return options_; }

 private:
  struct MessageLogKey {
    std::string iface;
    uint8_t domain = 0;
    std::optional<IPAddress> src;
    std::string ts_iface;
    bool hw = false;
    std::string Text() const;
    bool operator<(const MessageLogKey& o) const;
  };
  struct Counters {
    std::atomic<uint64_t> received{0}, short_header{0}, bad_version{0}, unrouted{0}, queue_full{0},
        discovery_full{0}, delivered{0};
  };
  struct MeshKeyHash {
    size_t operator()(uint16_t p) const noexcept { return p; }
  };

  // A copy of our own event message (Sync, Delay_Req, Pdelay_Req, Pdelay_Resp) back from the
  // kernel carries the address it went to, not the port that sent it, and every port shares the
  // identity in its header: it is offered to every port of its domain (Port::OwnsLoopback).
  bool DeliverOwnEvent(const MessageData& data, const HeaderField& header) noexcept;
  // Under the registry lock (shared or exclusive).
  std::shared_ptr<Port> LookupLocked(std::string_view iface, uint8_t domain,
                                     const std::optional<IPAddress>& sender) const;
  // Under the registry write lock: `wanted` when no serving port has it yet, else the first free
  // number from kFirstExtraServingPortNumber; recorded as taken.
  uint16_t ServingPortNumberLocked(uint16_t wanted);
  // Makes, files and starts a port; the registry lock is held exclusively.
  std::shared_ptr<Port> CreatePortLocked(const ContextKey& key,
                                         const sources::TimeSourceConfiguration& source);
  // A new port's identity record from the store (filed back), outside the registry lock.
  static void LoadPeerIdentity(const Port& port, const std::string& peer_id);
  std::optional<IPAddress> SingleMaster(const config::ClockConfig& c) const;
  void CountMessage(const MessageData& data, const HeaderField& header);
  void DiscoveryLoop();
  // Every registered port: by key, then the mesh sessions by remote and by local identity.
  std::vector<std::shared_ptr<Port>> AllRegisteredPorts() const;
  void StartNotices();
  void ScheduleStatistics();
  void ArmStatisticsLocked();  // timer_mu_ held
  void OnStatisticsTimer();
  void Shutdown();
  void StopStatistics();

  const StopSignal& done_;
  const ControllerOptions options_;
  ControllerDeps deps_;
  logging::Logger logger_;
  ClockIDField clock_id_;
  StopSignal stop_;

  udp_socket::PTPSockets sockets_;

  mutable std::shared_mutex registry_mu_;
  std::unordered_map<ContextKey, std::shared_ptr<Port>, ContextKeyHash> clients_;
  std::unordered_map<PortIDField, std::shared_ptr<Port>, PortIDHash> mesh_by_remote_;
  std::unordered_map<uint16_t, std::shared_ptr<Port>, MeshKeyHash> mesh_by_local_;
  // The same entries in registration order, for the operators' walks.
  struct OrderedEntry {
    PortTableEntry entry;
    PortIDField remote{};  // kMeshRemote
    uint16_t local = 0;    // kMeshLocal
  };
  std::vector<OrderedEntry> order_;
  // Port numbers given to serving ports. Their own transmissions come back to every port of the
  // domain and each takes only those with its own identity, so two serving ports must never
  // share one: the second would send Follow_Ups with the first one's T1.
  std::set<uint16_t> serving_port_numbers_;

  // The feeds' stop signals by local port number; a port holds its signal by reference, so a
  // stopped feed's signal is kept until its port's thread has ended.
  std::mutex done_channels_mu_;
  std::unordered_map<uint16_t, std::shared_ptr<StopSignal>, MeshKeyHash> done_channels_;
  std::vector<std::shared_ptr<StopSignal>> retired_signals_;
  MeshFeedSettings mesh_feed_settings_;

  std::atomic<std::shared_ptr<const std::set<uint8_t>>> mesh_domains_;

  RingQueue<PortDelivery> discovery_;

  std::atomic<bool> message_logging_{false};
  mutable std::mutex message_logging_mu_;
  std::map<MessageLogKey, MessageSrcRecord> message_records_;

  Counters counters_;

  std::unique_ptr<servo::offsets::ThreadTimerService> own_timers_;
  std::mutex timer_mu_;  // guards the two below
  servo::offsets::TimerService::Id stats_timer_ = 0;
  bool stats_stopped_ = false;

  std::atomic<bool> started_{false};
  std::atomic<bool> shut_down_{false};
  std::jthread discovery_thread_;
  std::vector<std::jthread> notice_threads_;
  // The agent's stop ends the statistics rounds at once; the other threads end on their own.
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
};

// The process-wide controller, made by NewController the first time and kept until the process
// ends; nullptr when PTP never started.
Controller* GetController();
// Makes the process-wide controller over the live configuration and the store, once. Selection
// runs over the process-wide foreign-clock contexts unless `selection` says otherwise; ports come
// from `make_port` (the composition root installs the protocol ports), else bare ones.
// `notices` are the agent's clock-quality, TAI and leap-second mailboxes the ports hear of.
Controller& NewController(const StopSignal& done, sources::TimeSourceStore& store,
                          AnnounceSelection* selection = nullptr, PortFactory make_port = nullptr,
                          ControllerNotices notices = {});

}  // namespace quorvane::ptp
