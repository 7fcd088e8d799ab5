#include "common/net/tcp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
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
    from.size = sizeof from.storage;
    Fd fd(::accept4(listener, from.addr(), &from.size, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) {
      if (peer) *peer = UnmapIPv4(from);
      return fd;
    }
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
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    Endpoint e;
    auto* sin = reinterpret_cast<sockaddr_in*>(&e.storage);
    std::memcpy(sin, i->ifa_addr, sizeof *sin);
    sin->sin_port = htons(static_cast<uint16_t>(port));
    e.size = sizeof *sin;
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quorvane::net
