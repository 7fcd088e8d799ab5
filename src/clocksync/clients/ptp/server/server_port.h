// The controller's port of a PTP source that serves: the port's thread hands every message to a
// Server, which sends on the controller's sockets and learns from the source's foreign-clock
// context whether it is the best master.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptp/controller/port.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"
#include "clocksync/clients/ptp/server/server.h"
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"

namespace quorvane::ptp {

// Writes on the controller's sockets; nothing when they are closed (tests).
class SocketServerTransport final : public ServerTransport {
 public:
  explicit SocketServerTransport(const udp_socket::PTPSockets* sockets) : sockets_(sockets) {}
  void SendEvent(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept override;
  void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept override;

 private:
  const udp_socket::PTPSockets* sockets_;
};

struct ServerPortOptions {
  // The contexts best-master selection runs in; null: the process-wide registry.
  ForeignClocksRegistry* registry = nullptr;
  // The grant table of ports that serve unicast; none: such ports serve multicast only.
  UnicastManagerFactory make_unicast_manager;
  size_t queue_size = kServerQueueSize;
  // clock_sync.advanced.ptp_tuning.synchronise_tx, checked once per process.
  std::vector<std::string> synchronise_tx;
  // The system clock's host-clock record for the servers' TAI updates; none: they change nothing.
  std::function<std::optional<HostClockOffsets>()> host_clock;
};

class ServerPort final : public Port {
 public:
  ServerPort(const PortSetup& setup, const ServerPortOptions& options);
  ~ServerPort() override;

  void Start(const StopSignal& done) override;
  void Stop() override;
  // A server feed's port is the master from the start.
  void InitialisePTPVelmesh(const MeshFeedSetup& setup) override;

  // The agent's notices go to the server: its Announce carries the clock quality.
  void UpdateClockQuality(const AnnounceMesageUpdate& quality) override;
  void UpdateTAI(std::chrono::nanoseconds tai_offset) override;
  void UpdateLeapSecond(int8_t change, int32_t time_to_event, bool valid) override;

  Server& server() { return *server_; }

  // A returned Sync or Pdelay_Resp is this server's when it carries the port's own identity and,
  // for a Sync, the port serves that way: by multicast, unicast or SPTP.
  bool OwnsLoopback(const MessageData& data) const noexcept override;

 private:
  SocketServerTransport transport_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<ForeignClocks> context_;
  bool serves_multicast_ = false;
  bool serves_unicast_ = false;
  bool serves_sptp_ = false;
  // The sourcePortIdentity of everything this port sends, as it is on the wire.
  static constexpr size_t kSourcePortAt = 20;
  std::array<uint8_t, 10> own_identity_{};
};

// Whether a source's entry asks its port to serve.
bool ServesPTP(const config::ClockConfig& c);

// The port maker for the controller: a ServerPort for sources that serve, `other` (a bare port
// when null) for the rest.
std::function<std::shared_ptr<Port>(const PortSetup&)> ServerPortFactory(
    ServerPortOptions options, std::function<std::shared_ptr<Port>(const PortSetup&)> other);

// Synchronised transmission: every entry is reported ("Bad interface: %s" for "<iface>:<delay>",
// "Invalid config: %s" otherwise) and none is used, as no interface here can take it. Once per
// process; later calls do nothing.
void NewGlobalSync(const std::vector<std::string>& synchronise_tx);

}  // namespace quorvane::ptp
