/*
 * Converts between host text, ports and the socket address structures held in an Endpoint. Resolve
 * produces an Endpoint from a host and port, either as a wildcard or through the system resolver,
 * and the Endpoint methods read it back as port, host text or a comparison. CheckHostSyntax judges
 * a host by its spelling alone, without any lookup. Ports are in network byte order inside the
 * storage and in host order everywhere else. UpIPv4Interfaces is independent of the rest and lists
 * the machine's active IPv4 addresses.
 */
#include "common/net/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"

namespace quorvane::net {
namespace {

int ToAf(Family f) {
  switch (f) {
    case Family::kIPv4:
      return AF_INET;
    case Family::kIPv6:
      return AF_INET6;
    case Family::kAny:
      break;
  }
  return AF_UNSPEC;
}

// Any family other than kIPv6, kAny included, gets the IPv4 wildcard 0.0.0.0. The port must
// already be within 0..65535, since the cast would cut off higher bits; Resolve checks this first.
Endpoint Wildcard(Family family, int port) {
  Endpoint e;
  if (family == Family::kIPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    e.size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    e.size = sizeof(sockaddr_in);
  }
  return e;
}

// The resolver's reason in the lower-case form of the project's error texts.
std::string Reason(int rc, Family family) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      // A name (or literal) that exists only in the other family reads the same as none at all
      // to the resolver; say which family was asked for.
      if (family == Family::kIPv4) return "no IPv4 address";
      if (family == Family::kIPv6) return "no IPv6 address";
      return "no such host";
    case EAI_SYSTEM:
      // The reason is in errno here, so this has to run before another call can overwrite it.
      return ErrnoText(errno);
    default: {
      std::string text = gai_strerror(rc);
      if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

}  // namespace

uint16_t Endpoint::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::string Endpoint::Host() const {
  // Zero-filled, so a family other than the two below yields an empty string. An IPv6 scope is not
  // part of the text: two link-local endpoints on different interfaces can print alike and still
  // compare unequal.
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
              sizeof text);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

std::string Endpoint::ToString() const { return JoinHostPort(Host(), port()); }

bool Endpoint::operator==(const Endpoint& other) const {
  // An IPv4 address and its IPv4-mapped IPv6 form differ in family and so are unequal; pass both
  // through UnmapIPv4 first where they should match.
  if (family() != other.family() || port() != other.port()) return false;
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    // The scope counts because the same link-local address can exist on several interfaces.
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
           a->sin6_scope_id == b->sin6_scope_id;
  }
  return size == other.size;
}

Endpoint UnmapIPv4(const Endpoint& e) {
  if (e.family() != AF_INET6) return e;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&e.storage);
  if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return e;
  Endpoint out;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  a4->sin_family = AF_INET;
  // Both fields are in network byte order, so the port is copied without conversion.
  a4->sin_port = a6->sin6_port;
  // A mapped address carries the IPv4 address in its last four bytes, 12 to 15.
  std::memcpy(&a4->sin_addr, &a6->sin6_addr.s6_addr[12], 4);
  out.size = sizeof(sockaddr_in);
  return out;
}

bool IsIPLiteral(std::string_view host) {
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  unsigned char buf[sizeof(in6_addr)];
  // inet_pton accepts no zone, so "fe80::1%eth0" is not a literal here, and CheckHostSyntax then
  // rejects it because of its colon.
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Status CheckHostSyntax(std::string_view host) {
  if (host.empty()) return MakeError("empty host");
  if (IsIPLiteral(host)) return OkStatus();
  if (host.find(':') != std::string_view::npos) return MakeError("not a valid IPv6 address");
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);  // the root label, as in "example.org."
  if (name.empty() || name.size() > 253) return MakeError("not a valid host name");
  bool last_all_digits = true;
  size_t start = 0;
  // The bound includes name.size() so that an empty last label is seen: "a.." loses one dot above,
  // and the label after the remaining dot starts exactly at the end and is rejected.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return MakeError("not a valid host name");
    }
    // Reset for each label, so after the loop it describes the last one only: "10.example" passes,
    // "example.10" does not.
    last_all_digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // '_' is no host-name character, but resolvers answer for such names.
      if (!digit && !letter && c != '-' && c != '_') {
        return MakeError("not a valid host name");
      }
      last_all_digits = last_all_digits && digit;
    }
    start = end + 1;
  }
  // Only an address ends in a number; "10.0.0.999" is an IPv4 address out of range.
  if (last_all_digits) return MakeError("not a valid IP address");
  return OkStatus();
}

// Expects the host without brackets; any colon is taken as a sign of IPv6, so "::1" with port 319
// gives "[::1]:319".
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

Result<Endpoint> Resolve(std::string_view host, int port, Family family) {
  if (port < 0 || port > 65535) return MakeError("lookup {}: invalid port {}", host, port);
  // An empty host means all local addresses and never reaches the resolver.
  if (host.empty()) return Wildcard(family, port);
  // getaddrinfo takes C strings; a host with an embedded NUL would silently be cut short.
  if (host.find('\0') != std::string_view::npos) {
    return MakeError("lookup {}: invalid host name", std::string(host).c_str());
  }
  addrinfo hints{};
  hints.ai_family = ToAf(family);
  // Fixing one socket type keeps the resolver from listing each address once per type. The port is
  // already a decimal number, so AI_NUMERICSERV rules out a service name lookup.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    return MakeError("lookup {}: {}", name, Reason(rc == 0 ? EAI_NONAME : rc, family));
  }
  Endpoint e;
  // The resolver sorts by the system's address preference; the first is the one to use.
  std::memcpy(&e.storage, found->ai_addr, found->ai_addrlen);
  e.size = found->ai_addrlen;
  freeaddrinfo(found);
  return e;
}

// Gives one entry per address, so an interface with two IPv4 addresses appears twice. A failed
// query returns an empty list, just like a machine without active IPv4 interfaces.
std::vector<Ipv4Interface> UpIPv4Interfaces() {
  std::vector<Ipv4Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries may come without an address, so the null check must precede the family check.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    Ipv4Interface e;
    e.name = i->ifa_name;
    e.index = static_cast<int>(::if_nametoindex(i->ifa_name));
    // Index 0 means the name no longer resolves, for instance when the interface vanished after
    // the list was taken.
    if (e.index == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    e.address = text;
    e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    e.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quorvane::net
