#include "clocksync/clients/ptp/client/serving_port.h"

#include <utility>

#include "clocksync/clients/ptp/common/bytes.h"

namespace quorvane::ptp {

bool ForEmbeddedServer(const MessageData& data) noexcept {
  if (data.bytes_read == 0) return false;
  const bool own = data.msg_queue == ERROR_QUEUE;
  switch (data.data[0] & 0x0F) {
    case SYNC:
    case PDELAY_RESP:
      return own;
    case DELAY_REQ:
    case PDELAY_REQ:
      // Our own request's copy brings the client its T3.
      return !own;
    case SIGNALING: {
      if (own) return false;
      // A grant or an acknowledged cancel answers the client's negotiation; a request or a
      // cancel is for the server's grant table.
      ByteReader r(data.bytes());
      r.Skip(SignallingMessage::kEncodedSize);
      const uint16_t tlv = r.U16();
      return r.ok() &&
             (tlv == TLV_REQUEST_UNICAST_TRANSMISSION || tlv == TLV_CANCEL_UNICAST_TRANSMISSION);
    }
    default:
      return false;
  }
}

PortFactory MakePTPPortFactory(ClientPortEnv client, ServerPortOptions server) {
  PortFactory clients = MakeClientPortFactory(client);
  PortFactory servers = ServerPortFactory(server, clients);
  return [client = std::move(client), server = std::move(server), clients,
          servers](const PortSetup& s) -> std::shared_ptr<Port> {
    const config::ClockConfig& c = s.source.external_clock_config;
    if (!ServesPTP(c) || c.server_only || client.sink == nullptr) return servers(s);
    std::unique_ptr<PortTransport> transport = MakePortTransport(client, s);
    if (!transport) return servers(s);
    auto port = std::make_shared<ServerPort>(s, server);
    // Made after the server registered with the context, so selection tells the server first.
    auto protocol = std::make_shared<ClientPort>(s, client, std::move(transport));
    protocol->Register();
    port->SetPeerInfo(s.peer_info);
    // Besides the server's returned Syncs and Pdelay_Resps, the client's own requests.
    port->SetLoopbackTypes((1u << SYNC) | (1u << PDELAY_RESP) | (1u << DELAY_REQ) |
                           (1u << PDELAY_REQ));
    ClientPort* c_raw = protocol.get();
    Server* s_raw = &port->server();
    // The port owns both; its thread is joined before either goes.
    port->SetHandler([c_raw, s_raw](const PortDelivery& d) {
      if (ForEmbeddedServer(d.message.data)) {
        s_raw->HandleMessage(d.message);
      } else {
        c_raw->Handle(d);
      }
    });
    port->SetProtocol(std::move(protocol));
    return port;
  };
}

}  // namespace quorvane::ptp
