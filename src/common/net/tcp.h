// TCP sockets for event loops that own their descriptors themselves (the peer-to-peer reactor
// adopts them): every descriptor is close-on-exec and non-blocking from the moment it exists, so
// none leaks into a child process, and it is held in an Fd until the loop takes it over.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "common/net/address.h"
#include "common/net/fd.h"
#include "common/result.h"

namespace quorvane::net {

// A new, unconnected TCP socket of `family` (AF_INET or AF_INET6).
Result<Fd> TcpSocket(int family);

// A TCP socket bound to `at` (address reuse on) and listening. Errors read
// "listen tcp 127.0.0.1:80: permission denied".
Result<Fd> ListenTcp(const Endpoint& at, int backlog = SOMAXCONN);

// The next connection waiting on `listener`, with its peer's address in `peer` (IPv4-mapped
// addresses unmapped); an empty Fd when none is waiting. A connection the peer gave up on
// before it was taken is skipped.
Result<Fd> AcceptTcp(int listener, Endpoint* peer = nullptr);

// The address `fd` is bound to.
Result<Endpoint> LocalEndpoint(int fd);

// The IPv4 addresses of this host's interfaces that are up (loopback included), each once, with
// `port`.
std::vector<Endpoint> InterfaceIPv4Addresses(int port);

}  // namespace quorvane::net
