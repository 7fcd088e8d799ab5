/*
 * Opens listening and unconnected TCP sockets, takes connections from them and turns kernel
 * addresses into Endpoint values. ListenTcp builds on TcpSocket, and the listener's descriptor
 * then goes to AcceptTcp, which hands out one connection per call. Until a function succeeds, a
 * local Fd owns the descriptor, so an error return closes it.
 */
#include "common/net/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"

namespace quorvane::net {

Result<Fd> TcpSocket(int family) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return MakeError("socket: {}", ErrnoText(errno));
  return fd;
}

Result<Fd> ListenTcp(const Endpoint& at, int backlog) {
  auto fd = TcpSocket(at.family());
  if (!fd.ok()) return MakeError("listen tcp {}: {}", at.ToString(), fd.message());
  const int on = 1;
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd->get(), at.addr(), at.size) != 0 || ::listen(fd->get(), backlog) != 0) {
    return MakeError("listen tcp {}: {}", at.ToString(), ErrnoText(errno));
  }
  return std::move(*fd);
}

Result<Fd> AcceptTcp(int listener, Endpoint* peer) {
  for (;;) {
    Endpoint from;
    // accept4 reads the size as the room available and overwrites it with the address length, so
    // each try starts with a fresh Endpoint.
    from.size = sizeof from.storage;
    Fd fd(::accept4(listener, from.addr(), &from.size, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) {
      if (peer) *peer = UnmapIPv4(from);
      return fd;
    }
    // An empty Fd is a success, so callers must test valid() as well as ok().
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fd();
    // A connection the peer gave up on before it was taken: look at the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return MakeError("accept: {}", ErrnoText(errno));
  }
}

Result<Endpoint> LocalEndpoint(int fd) {
  Endpoint e;
  e.size = sizeof e.storage;
  if (::getsockname(fd, e.addr(), &e.size) != 0) {
    return MakeError("getsockname: {}", ErrnoText(errno));
  }
  return e;
}

std::vector<Endpoint> InterfaceIPv4Addresses(int port) {
  std::vector<Endpoint> out;
  for (const Ipv4Interface& i : UpIPv4Interfaces()) {
    auto e = Resolve(i.address, port, Family::kIPv4);
    // The linear search keeps the first of equal endpoints; an address that does not resolve, or a
    // port Resolve refuses, is left out silently.
    if (e.ok() && std::find(out.begin(), out.end(), *e) == out.end()) out.push_back(*e);
  }
  return out;
}

}  // namespace quorvane::net
