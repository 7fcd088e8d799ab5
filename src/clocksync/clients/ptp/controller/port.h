// A PTP port as the controller sees it: a bounded queue that the receive threads fill and a
// thread of its own that drains it. The receive threads never wait on a port: a full queue drops
// the datagram and counts it, so a port that falls behind loses only its own traffic.
//
// Best-master selection on an Announce runs here, on the port's thread, just before the port
// handles that Announce, never on a receive thread. The protocol logic (client, server) plugs in
// through the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/common/statistics.h"
#include "clocksync/clients/ptp/controller/peer_info.h"
#include "clocksync/clients/ptp/foreignclocks/context_key.h"
#include "clocksync/servo/statistics/welch.h"
#include "common/ring_queue.h"
#include "common/stop_signal.h"

namespace quorvane::ptp {

// Queue sizes: a client hears a few masters at a few messages a second; a server answers
// thousands of clients.
inline constexpr size_t kClientQueueSize = 512;
inline constexpr size_t kServerQueueSize = 4096;

// One queued datagram with what the controller decided about it on the receive thread.
struct PortDelivery {
  enum Flags : uint8_t {
    kNone = 0,
    kSelect = 1,     // an Announce for best-master selection, run before the handler
    kDiscovery = 2,  // the Announce that made this port; it does not enter the tables
  };
  Message message;
  uint8_t flags = kNone;
};

// What a mesh feed's port is told when it enters feed mode: the address it measures against (a
// client feed) or serves on (a server feed), and who the remote is.
struct MeshFeedSetup {
  std::string address;
  PortIDField port_identity{};  // the remote's (client feed) or our own (server feed)
  std::string remote_name;
  std::string remote_id;
  bool latency_analysis = false;  // clock_sync.ptpvelmesh.advanced.latency_analysis_enable
};

// The protocol object behind a port's handler (a client or a server port): the port keeps it
// alive until its thread has ended, and read-outs reach it through `protocol()`. The feed
// operations do nothing on a protocol that has no feed mode.
class PortProtocol {
 public:
  virtual ~PortProtocol() = default;
  // The agent's notices, from the controller's notification threads. They concern what the
  // protocol announces or serves; by default they change nothing.
  virtual void UpdateClockQuality(const AnnounceMesageUpdate& quality) {}
  virtual void UpdateTAI(std::chrono::nanoseconds tai_offset) {}
  virtual void UpdateLeapSecond(int8_t change, int32_t time_to_event, bool valid) {}
  virtual void InitialisePTPVelmesh(const MeshFeedSetup&) {}
  virtual void SetInterval(int8_t /*sync*/, int8_t /*delay_req*/) {}
  virtual void SetMonitorOnly(bool /*on*/) {}
  virtual double GetErrorOfSource() { return 1e9; }
  // A copy of the offsets behind the error of source, for t-tests on another thread; null when
  // the protocol keeps none.
  virtual std::unique_ptr<servo::stats::TTestSample> OffsetSample() const { return nullptr; }
  // Whether an own event message that the transport returned was sent by this protocol: every
  // port of the domain is offered it (the copy names where it went, not who sent it). Called on
  // a receive thread; must neither wait nor allocate.
  virtual bool OwnsLoopback(const MessageData& /*data*/) const noexcept { return true; }
  // The port's thread runs and takes datagrams for the protocol (once, from Port::Start).
  virtual void Started() {}
  // Ends what the protocol runs beyond the port's thread (timers, subscriptions).
  virtual void Stop() {}
};

class Port {
 public:
  // Handles one message on the port's thread.
  using Handler = std::function<void(const PortDelivery&)>;

  Port(ContextKey key, size_t queue_capacity, std::shared_ptr<Statistics> statistics = nullptr);
  virtual ~Port();  // stops and joins the port's thread
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Set before Start. `announce` runs before `handler` for deliveries marked kSelect.
  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  void SetAnnounceHook(Handler announce) { announce_ = std::move(announce); }
  // Set before Start. Off: the port's thread counts nothing, because the handler counts what
  // its protocol says (a server counts only the Delay_Req it answers and what it sends).
  void SetCountMessages(bool on) { count_messages_ = on; }
  // Set before Start: the message types (bit 1 << type) of own transmissions returned by the
  // transport that the handler works on; the others are not queued. All by default (a client
  // port counts what it sent); a server needs only its Syncs and Pdelay_Resps back, and every
  // other copy would take a queue place from a request.
  void SetLoopbackTypes(uint16_t mask) { loopback_types_ = mask; }
  // Set before Start: how many datagrams from one sender address the queue holds at once (0: no
  // limit). A server answers thousands of clients from one queue; when one host floods it faster
  // than the handler answers, that host alone would fill the queue and every other client's
  // requests (and the port's own returned Syncs) would be dropped with the flood. With a share,
  // the flood takes its share and the rest stays for everyone else. Senders are told apart by a
  // hash of their address into kSenderBuckets counters, so two addresses may share one (rarely).
  void LimitSenderShare(size_t max_queued_per_sender);
  // Set before Start: what the handler works on, destroyed after the port's thread has ended.
  void SetProtocol(std::shared_ptr<PortProtocol> protocol) { protocol_ = std::move(protocol); }
  const std::shared_ptr<PortProtocol>& protocol() const { return protocol_; }
  // Set before Start: the peer's identity record; null on ports nobody gave one.
  void SetPeerInfo(std::shared_ptr<PeerInfo> info) { peer_info_ = std::move(info); }
  const std::shared_ptr<PeerInfo>& peer_info() const { return peer_info_; }

  // Starts the port's thread, which drains the queue until `done` or Stop. A second call does
  // nothing.
  // A protocol port that runs threads of its own starts and stops them here too.
  virtual void Start(const StopSignal& done);
  virtual void Stop();

  // Mesh feeds. Feed mode marks the port and names the remote address in its load events; the
  // rest is the protocol's (a server port overrides it).
  virtual void InitialisePTPVelmesh(const MeshFeedSetup& setup);
  void SetInterval(int8_t sync, int8_t delay_req) {
    if (protocol_) protocol_->SetInterval(sync, delay_req);
  }
  void SetMonitorOnly(bool on) {
    if (protocol_) protocol_->SetMonitorOnly(on);
  }
  double GetErrorOfSource() const { return protocol_ ? protocol_->GetErrorOfSource() : 1e9; }
  std::unique_ptr<servo::stats::TTestSample> OffsetSample() const {
    return protocol_ ? protocol_->OffsetSample() : nullptr;
  }
  bool is_mesh() const { return mesh_.load(std::memory_order_acquire); }
  // See PortProtocol::OwnsLoopback; a port with a protocol of its own overrides it.
  virtual bool OwnsLoopback(const MessageData& data) const noexcept {
    return !protocol_ || protocol_->OwnsLoopback(data);
  }

  // From a receive thread: copies the datagram into the queue. Never waits, never allocates;
  // false (counted) when the queue is full.
  bool TryPut(const MessageData& data, const HeaderField& header, uint8_t flags) noexcept;
  bool TryPut(const PortDelivery& delivery) noexcept;

  // The agent's notices (the controller's notification threads): handed to the protocol behind
  // the port; a port with a server of its own overrides them.
  virtual void UpdateClockQuality(const AnnounceMesageUpdate& quality) {
    if (protocol_) protocol_->UpdateClockQuality(quality);
  }
  virtual void UpdateTAI(std::chrono::nanoseconds tai_offset) {
    if (protocol_) protocol_->UpdateTAI(tai_offset);
  }
  virtual void UpdateLeapSecond(int8_t change, int32_t time_to_event, bool valid) {
    if (protocol_) protocol_->UpdateLeapSecond(change, time_to_event, valid);
  }

  const ContextKey& key() const { return key_; }
  Statistics* statistics() const { return statistics_.get(); }
  std::shared_ptr<Statistics> shared_statistics() const { return statistics_; }
  size_t queued() const { return queue_.size(); }
  size_t capacity() const { return queue_.capacity(); }
  // Datagrams dropped because the queue was full, or the sender's share of it.
  uint64_t dropped() const {
    return queue_.dropped() + share_dropped_.load(std::memory_order_relaxed);
  }
  // Of those, the ones dropped because their sender held its whole share.
  uint64_t share_dropped() const { return share_dropped_.load(std::memory_order_relaxed); }
  // Own transmissions returned by the transport and not queued: of a type the handler does not
  // work on (SetLoopbackTypes), or sent by another port of the domain (OwnsLoopback).
  uint64_t loopbacks_skipped() const { return loopbacks_skipped_.load(std::memory_order_relaxed); }
  // Datagrams taken off the queue and handled.
  uint64_t handled() const { return handled_.load(std::memory_order_acquire); }
  // The drop count last reported; the controller's warning says how many came since.
  uint64_t ExchangeReportedDrops(uint64_t now) { return reported_drops_.exchange(now); }

 private:
  void Loop(const StopSignal& done);
  void Count(const Message& m) noexcept;
  bool Unwanted(const MessageData& data) noexcept;
  // The sender's counter of a datagram the share applies to (one from the network, with a limit
  // set); null otherwise.
  std::atomic<uint32_t>* ShareOf(const MessageData& data) const noexcept;
  bool Put(const PortDelivery& delivery) noexcept;

  // 16 KiB per port that limits: among a thousand clients, a flooding host shares its counter
  // with one of them about one time in four.
  static constexpr size_t kSenderBuckets = 4096;

  const ContextKey key_;
  const std::shared_ptr<Statistics> statistics_;
  std::shared_ptr<PortProtocol> protocol_;
  std::shared_ptr<PeerInfo> peer_info_;
  RingQueue<PortDelivery> queue_;
  Handler handler_;
  Handler announce_;
  bool count_messages_ = true;
  uint16_t loopback_types_ = 0xFFFF;
  std::atomic<uint64_t> loopbacks_skipped_{0};
  size_t sender_share_ = 0;
  std::unique_ptr<std::atomic<uint32_t>[]> queued_by_sender_;  // kSenderBuckets, with a share
  std::atomic<uint64_t> share_dropped_{0};
  StopSignal stop_;
  std::atomic<uint64_t> handled_{0};
  std::atomic<uint64_t> reported_drops_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> mesh_{false};
  std::jthread thread_;
};

}  // namespace quorvane::ptp
