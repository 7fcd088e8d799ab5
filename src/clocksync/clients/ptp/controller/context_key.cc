/*
 * Brings addresses into a normal form and hashes and names the keys built from them. IPv6 literals
 * and IPv6 socket addresses both pass through FromV6Bytes, so an IPv4-mapped address and its plain
 * IPv4 form end up equal and hit the same map entry. Hashing feeds the fields one byte at a time
 * through Mix, while Name joins them as text for display.
 */
#include "clocksync/clients/ptp/controller/context_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace quorvane::ptp {
namespace {

// FNV-1a over a few bytes at a time; the keys are short and the map is small.
constexpr uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// The XOR comes before the multiplication, as FNV-1a requires, and the product wraps modulo 2^64,
// which is well defined for unsigned values.
uint64_t Mix(uint64_t h, uint8_t b) noexcept { return (h ^ b) * kFnvPrime; }

bool IsV4Mapped(const std::array<uint8_t, 16>& b) noexcept {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

IPAddress FromV6Bytes(const std::array<uint8_t, 16>& b) noexcept {
  IPAddress ip;
  // Unmapping matters on a dual-stack socket, where an IPv4 sender arrives in mapped form. Bytes 4
  // to 15 of the result stay zero, which operator== relies on because it compares all sixteen.
  if (IsV4Mapped(b)) {
    for (int i = 0; i < 4; ++i) ip.bytes[i] = b[12 + i];
    return ip;
  }
  ip.family = IPAddress::Family::kV6;
  ip.bytes = b;
  return ip;
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, and a string_view does not promise one.
  const std::string s(text);
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return FromV6Bytes(b);
  return std::nullopt;
}

std::optional<IPAddress> IPAddress::FromEndpoint(const net::Endpoint& e) noexcept {
  if (e.family() == AF_INET && e.size >= sizeof(sockaddr_in)) {
    sockaddr_in sin{};
    std::memcpy(&sin, &e.storage, sizeof sin);
    IPAddress ip;
    const uint32_t a = ntohl(sin.sin_addr.s_addr);
    ip.bytes[0] = static_cast<uint8_t>(a >> 24);
    ip.bytes[1] = static_cast<uint8_t>(a >> 16);
    ip.bytes[2] = static_cast<uint8_t>(a >> 8);
    ip.bytes[3] = static_cast<uint8_t>(a);
    return ip;
  }
  if (e.family() == AF_INET6 && e.size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &e.storage, sizeof sin6);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    return FromV6Bytes(b);
  }
  return std::nullopt;
}

bool IPAddress::IsUnspecified() const noexcept {
  const size_t n = family == Family::kV6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::kV6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string ContextKey::Name() const {
  return MakeContextFromIfaceAndDomain(interface, domain, address);
}

std::string MakeContextFromIfaceAndDomain(std::string_view iface, uint8_t domain,
                                          const std::optional<IPAddress>& ip) {
  std::string out(iface);
  out += std::to_string(domain);
  if (!ip) {
    out += "<nil>";
  } else if (!ip->IsUnspecified()) {
    out += ip->String();
  }
  return out;
}

size_t ContextKeyHash::operator()(const ContextKey& k) const noexcept {
  uint64_t h = kFnvOffset;
  for (const char c : k.interface) h = Mix(h, static_cast<uint8_t>(c));
  h = Mix(h, 0xFE);  // ends the interface, so "eth1"+domain 2 differs from "eth"+12
  h = Mix(h, k.domain);
  if (k.address) {
    // Only the bytes the family uses are hashed. The leading 6, 4 or 0 separates IPv6, IPv4 and no
    // address, so a missing address and the unspecified IPv4 address give different input.
    const bool v6 = k.address->family == IPAddress::Family::kV6;
    h = Mix(h, v6 ? 6 : 4);
    const size_t n = v6 ? 16 : 4;
    for (size_t i = 0; i < n; ++i) h = Mix(h, k.address->bytes[i]);
  } else {
    h = Mix(h, 0);
  }
  return static_cast<size_t>(h);
}

size_t PortIDHash::operator()(const PortIDField& p) const noexcept {
  uint64_t h = kFnvOffset;
  for (const uint8_t b : p.ClockIdentity.Id) h = Mix(h, b);
  h = Mix(h, static_cast<uint8_t>(p.PortNumber >> 8));
  h = Mix(h, static_cast<uint8_t>(p.PortNumber));
  return static_cast<size_t>(h);
}

}  // namespace quorvane::ptp
