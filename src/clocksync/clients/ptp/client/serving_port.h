// The port of a PTP source that serves and follows at once (any of serve_multicast,
// serve_unicast, serve_sptp, with server_only false): a server port whose thread hands each
// datagram either to its embedded server or to a client port riding on it. The server answers
// other clients' requests and turns its own returned Syncs into Follow_Ups; the client follows
// whichever master best-master selection elects, and stands aside (server-only) while that is
// this very clock.
#pragma once

#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/server/server_port.h"

namespace quorvane::ptp {

// Which side of a serving client port takes a datagram: the embedded server for other ports'
// Delay_Req and Pdelay_Req, Signalling that asks for or cancels a stream, and the returned copies
// of its own Syncs and Pdelay_Resps; the client port for everything else.
bool ForEmbeddedServer(const MessageData& data) noexcept;

// The controller's port maker for PTP sources: a serving client port for sources that serve and
// follow, a server port for server-only ones, a client port (MakeClientPortFactory) for the rest.
PortFactory MakePTPPortFactory(ClientPortEnv client, ServerPortOptions server);

}  // namespace quorvane::ptp
