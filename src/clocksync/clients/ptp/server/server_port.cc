#include "clocksync/clients/ptp/server/server_port.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "logging/logger.h"

namespace quorvane::ptp {

void SocketServerTransport::SendEvent(std::span<const uint8_t> bytes,
                                      const net::Endpoint& to) noexcept {
  if (sockets_ != nullptr && sockets_->Event) sockets_->Event->WriteMessage(bytes, to);
}

void SocketServerTransport::SendGeneral(std::span<const uint8_t> bytes,
                                        const net::Endpoint& to) noexcept {
  if (sockets_ != nullptr && sockets_->General) sockets_->General->WriteMessage(bytes, to);
}

ServerPort::ServerPort(const PortSetup& setup, const ServerPortOptions& options)
    : Port(setup.key, options.queue_size, setup.statistics), transport_(setup.sockets) {
  NewGlobalSync(options.synchronise_tx);
  ServerDeps deps;
  deps.transport = &transport_;
  deps.statistics = setup.statistics;
  deps.make_unicast_manager = options.make_unicast_manager;
  deps.host_clock = options.host_clock;
  server_ = std::make_unique<Server>(setup.source.external_clock_config, setup.local_identity,
                                     std::move(deps));
  // The server counts what it answers and sends.
  SetCountMessages(false);
  // One flooding host holds at most a quarter of the queue: the other clients' requests and the
  // port's own returned Syncs still find room.
  LimitSenderShare(std::max<size_t>(1, options.queue_size / 4));
  // Of its own transmissions the server works only on Syncs (the Follow_Up) and Pdelay_Resps
  // (the Pdelay_Resp_Follow_Up).
  SetLoopbackTypes((1u << SYNC) | (1u << PDELAY_RESP));
  serves_multicast_ = setup.source.external_clock_config.serve_multicast;
  serves_unicast_ = setup.source.external_clock_config.serve_unicast;
  serves_sptp_ = setup.source.external_clock_config.serve_sptp;
  std::copy(setup.local_identity.ClockIdentity.Id.begin(),
            setup.local_identity.ClockIdentity.Id.end(), own_identity_.begin());
  own_identity_[8] = static_cast<uint8_t>(setup.local_identity.PortNumber >> 8);
  own_identity_[9] = static_cast<uint8_t>(setup.local_identity.PortNumber);
  Server* server = server_.get();
  SetHandler([server](const PortDelivery& d) { server->HandleMessage(d.message); });
  ForeignClocksRegistry& registry =
      options.registry != nullptr ? *options.registry : GetForeignClocksRegistry();
  context_ =
      registry.GetForeignClocksContext(setup.key.interface, setup.key.domain, setup.key.address);
  if (context_) context_->RegisterPTPEntity(server, setup.key.domain);
}

bool ServerPort::OwnsLoopback(const MessageData& data) const noexcept {
  // A mesh feed's copies come by its port number.
  if (is_mesh()) return true;
  // Another serving port's copy: its Follow_Up is that port's to send, with that port's
  // identity. (The controller checked that a whole header is there.)
  if (data.bytes_read < HeaderField::kEncodedSize ||
      !std::equal(own_identity_.begin(), own_identity_.end(), data.data.begin() + kSourcePortAt)) {
    return false;
  }
  if ((data.data[0] & 0x0F) != SYNC) return true;
  if ((data.data[6] & PTP_PROFILE_SPECIFIC_1) != 0) return serves_sptp_;
  return (data.data[6] & UNICAST) != 0 ? serves_unicast_ : serves_multicast_;
}

void ServerPort::UpdateClockQuality(const AnnounceMesageUpdate& quality) {
  (void)server_->UpdateAnnounceMessage(quality);
}

void ServerPort::UpdateTAI(std::chrono::nanoseconds tai_offset) { server_->UpdateTAI(tai_offset); }

void ServerPort::UpdateLeapSecond(int8_t change, int32_t time_to_event, bool valid) {
  server_->UpdateLeapSecond(change, time_to_event, valid);
}

ServerPort::~ServerPort() {
  // The port's thread calls into the server: it ends first, and selection forgets the server
  // before it goes.
  Port::Stop();
  if (context_) context_->UnregisterPTPEntity(server_.get());
  server_->Stop();
}

void ServerPort::Start(const StopSignal& done) {
  Port::Start(done);
  server_->Start(done);
}

void ServerPort::Stop() {
  Port::Stop();
  server_->Stop();
}

void ServerPort::InitialisePTPVelmesh(const MeshFeedSetup& setup) {
  Port::InitialisePTPVelmesh(setup);
  server_->InitialisePTPVelmesh(true);
}

bool ServesPTP(const config::ClockConfig& c) {
  return c.serve_multicast || c.serve_unicast || c.serve_sptp;
}

std::function<std::shared_ptr<Port>(const PortSetup&)> ServerPortFactory(
    ServerPortOptions options, std::function<std::shared_ptr<Port>(const PortSetup&)> other) {
  return [options = std::move(options),
          other = std::move(other)](const PortSetup& setup) -> std::shared_ptr<Port> {
    if (ServesPTP(setup.source.external_clock_config)) {
      return std::make_shared<ServerPort>(setup, options);
    }
    if (other) return other(setup);
    return std::make_shared<Port>(setup.key, kClientQueueSize, setup.statistics);
  };
}

void NewGlobalSync(const std::vector<std::string>& synchronise_tx) {
  static std::once_flag once;
  std::call_once(once, [&synchronise_tx] {
    const logging::Logger logger = logging::NewLogger("PTP/SynchronisationTX");
    for (const std::string& entry : synchronise_tx) {
      const std::string_view e = entry;
      const size_t colon = e.find(':');
      const bool two_parts =
          colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos;
      if (two_parts) {
        logger.Error("Bad interface: {}", e.substr(0, colon));
      } else {
        logger.Error("Invalid config: {}", entry);
      }
    }
  });
}

}  // namespace quorvane::ptp
