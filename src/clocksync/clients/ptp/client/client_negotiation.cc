/*
 * Connects a client port to its unicast subscriptions in both directions. The port's requests,
 * cancellations and received signalling messages go down to the subscription table, whose own
 * messages leave through the port's transport. Granted intervals come back through a listener that
 * hands them to the port. Once Stop has run, new requests are turned away, while cancelling still
 * works.
 */
#include "clocksync/clients/ptp/client/client_negotiation.h"

#include <fmt/format.h>

#include <atomic>

#include "clocksync/clients/ptp/client/negotiation.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;

// The port's general socket.
class PortSender final : public SignallingSender {
 public:
  explicit PortSender(ClientPort& port) : port_(port) {}
  void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept override {
    // The false picks the general socket; true would send on the event one.
    port_.transport().Send(false, bytes, to);
  }

 private:
  ClientPort& port_;
};

// A snapshot taken while the port is being constructed, so the port's config and identity must be
// set before the negotiation is made. Later interval changes arrive through UpdateDesiredInterval.
NegotiationConfig ConfigOf(const ClientPort& port) {
  const config::ClockConfig& c = port.config();
  NegotiationConfig n;
  n.local_port_id = port.local_port_id();
  n.domain = c.domain;
  n.desired_sync_interval = c.sync_interval;
  n.desired_delay_interval = c.delayrequest_interval;
  n.desired_announce_interval = c.announce_interval;
  n.interface = c.interface;
  return n;
}

// The port calls every operation with its mutex held; nothing here calls back into the port
// except SetUnicastIntervals, which takes no lock.
class ClientNegotiation final : public Negotiation {
 public:
  ClientNegotiation(ClientPort& port, servo::offsets::TimerService& timers)
      : port_(port),
        sender_(port),
        logger_(logging::NewLogger(fmt::format("PTP/Client/{}", port.config().domain))),
        subs_(ConfigOf(port), sender_, timers, logger_, port.statistics()) {
    // A grant names one type, but the port takes both intervals together, so the last value of
    // each is kept. If Sync is granted at -3 before any Delay_Resp grant, the port gets (-3, 0).
    subs_.SetGrantListener([this](uint8_t type, int8_t interval) {
      if (type == SYNC) sync_.store(interval, std::memory_order_relaxed);
      if (type == DELAY_RESP) delay_.store(interval, std::memory_order_relaxed);
      if (type == SYNC || type == DELAY_RESP) {
        port_.SetUnicastIntervals(sync_.load(std::memory_order_relaxed),
                                  delay_.load(std::memory_order_relaxed));
      }
    });
  }
  ~ClientNegotiation() override { Stop(); }

  void OnSignalling(const Message& m) override { subs_.ReceiveSignallingMessage(m.data); }

  void RequestSyncAndDelayResp(const std::string& address, const PortIDField& master) override {
    if (stopped_) return;
    // 320 is PTP's port for general messages, which signalling belongs to.
    auto to = net::Resolve(address, 320);
    if (!to.ok()) {
      logger_.Error("Unable to resolve unicast master {}: {}", address, to.message());
      return;
    }
    subs_.RenewOrCreate(*to, SYNC, 1s, master);
    subs_.RenewOrCreate(*to, DELAY_RESP, 1s, master);
  }

  // Announce subscriptions stay, so a change of master does not end them.
  void CancelSyncAndDelayResp() override { subs_.CancelForType({SYNC, DELAY_RESP}); }

  std::string GetSubscriptions() const override { return subs_.GetSubscriptions(); }

  void SetUnicastMasterTable(std::vector<std::string> masters) override {
    subs_.CancelForType({ANNOUNCE});
    if (stopped_) return;
    // The table replaces the hosts asked before: a master taken off it is not asked again.
    subs_.ClearUnicastSources();
    // A host that cannot be added is passed over and the rest are still asked.
    for (const std::string& host : masters) (void)subs_.AddUnicastSource(host);
    subs_.RequestAnnounceSubscriptions();
  }

  int UpdateDesiredInterval(uint8_t type, int8_t interval) override {
    return stopped_ ? 0 : subs_.UpdateDesiredInterval(type, interval);
  }

  void ReRequestAnnounce() override {
    if (!stopped_) subs_.RequestAnnounceSubscriptions();
  }

  // The flag goes up before the cancelling, so a later call cannot subscribe anew. Runs again from
  // the destructor after the port's own Stop, so it must bear repeating.
  void Stop() override {
    stopped_ = true;
    subs_.CancelAll();
  }

 private:
  ClientPort& port_;
  // Declared before subs_, which is built on it and on logger_ and must be destroyed first.
  PortSender sender_;
  logging::Logger logger_;
  UnicastSubscriptions subs_;
  std::atomic<int8_t> sync_{0};
  std::atomic<int8_t> delay_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<Negotiation> NewClientNegotiation(ClientPort& port,
                                                  servo::offsets::TimerService& timers) {
  return std::make_unique<ClientNegotiation>(port, timers);
}

}  // namespace quorvane::ptp
