// Socket addresses and name resolution.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvane::net {

enum class Family { kAny, kIPv4, kIPv6 };

// An IPv4 or IPv6 socket address held by value (no allocation when copied or filled in).
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* addr() { return reinterpret_cast<sockaddr*>(&storage); }
  // The address without the port: "192.0.2.1", "2001:db8::1".
  std::string Host() const;
  // "192.0.2.1:123", "[2001:db8::1]:123".
  std::string ToString() const;
  bool operator==(const Endpoint& other) const;
};

// `e` with an IPv4-mapped IPv6 address (::ffff:192.0.2.1) turned into the IPv4 endpoint it
// stands for, so one host never appears under two addresses; any other endpoint unchanged.
Endpoint UnmapIPv4(const Endpoint& e);

// "host:port", the host in square brackets when it is an IPv6 literal.
std::string JoinHostPort(std::string_view host, int port);

// The first address of `host` (a literal or a name) for UDP, with `port`. An empty host is the
// wildcard address of the family (IPv4 unless kIPv6 is asked for), for binding. Errors read
// "lookup <host>: <reason>", e.g. "no such host", "no IPv6 address", "invalid port 70000".
Result<Endpoint> Resolve(std::string_view host, int port, Family family = Family::kAny);

// Whether `host` can name a host at all, without a lookup: an IPv4 literal (dotted quad), an
// IPv6 literal, or a DNS name (labels of letters, digits, '-' and '_', not starting or ending with
// '-', at most 63 bytes each and 253 in all, the last not all digits, so that "10.0.0.999" is
// refused rather than sent to the resolver). The error says what is wrong.
Status CheckHostSyntax(std::string_view host);

// True for an IPv4 or IPv6 literal: such a host is used without a lookup.
bool IsIPLiteral(std::string_view host);

// One IPv4 address of an interface that is up (an interface with two addresses appears twice).
struct Ipv4Interface {
  std::string name;
  int index = 0;
  std::string address;  // "192.0.2.1"
  bool loopback = false;
  bool multicast = false;  // IFF_MULTICAST
};
// The IPv4 addresses of the interfaces that are up, in the calling thread's network namespace.
std::vector<Ipv4Interface> UpIPv4Interfaces();

}  // namespace quorvane::net
