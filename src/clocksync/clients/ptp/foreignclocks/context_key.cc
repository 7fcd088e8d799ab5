/*
 * Builds, parses, prints and hashes the keys under which foreign-clock contexts are stored. An
 * address reaches a key from a socket endpoint or from text, and Parse passes IPv6 literals
 * through FromEndpoint so that both ways reduce IPv4-mapped addresses alike. The text form is put
 * together in MakeContextFromIfaceAndDomain.
 */
#include "clocksync/clients/ptp/foreignclocks/context_key.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace quorvane::ptp {

// The twelve bytes after the first four stay 0; the defaulted comparison relies on that, since it
// compares all sixteen.
IPAddress IPAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IPAddress> IPAddress::FromEndpoint(const net::Endpoint& e) {
  IPAddress ip;
  if (e.family() == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&e.storage);
    std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
    return ip;
  }
  if (e.family() != AF_INET6) return std::nullopt;
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&e.storage);
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &sin6->sin6_addr, 16);
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMapped.begin(), kMapped.end(), b.begin())) {
    return V4(b[12], b[13], b[14], b[15]);
  }
  ip.family = Family::kV6;
  ip.bytes = b;
  ip.scope_id = sin6->sin6_scope_id;
  return ip;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN + IF_NAMESIZE) return std::nullopt;
  std::string host(text);
  std::string zone;
  if (const auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  IPAddress ip;
  in_addr v4{};
  if (zone.empty() && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(ip.bytes.data(), &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  net::Endpoint e;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = v6;
  e.size = sizeof(sockaddr_in6);
  auto out = FromEndpoint(e);
  if (out && !zone.empty()) {
    // An IPv4-mapped literal with a zone ends here, because the IPv4 address it turns into has no
    // zone.
    if (out->family != Family::kV6) return std::nullopt;
    // An interface name is tried first, then a decimal index: fe80::1%3 gives 3 unless an
    // interface is called 3. Index 0 means no zone and is refused, as is trailing text such as 3x.
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) {
      const auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc() || p != zone.data() + zone.size() || index == 0) return std::nullopt;
    }
    out->scope_id = index;
  }
  return out;
}

bool IPAddress::IsUnspecified() const {
  const size_t n = family == Family::kV4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::kV4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof(buf));
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof(buf));
  std::string out = buf;
  if (scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    // An index without an interface has no name, so the number is printed instead; Parse reads
    // that form too.
    out += if_indextoname(scope_id, name) != nullptr ? std::string(name) : std::to_string(scope_id);
  }
  return out;
}

std::string ContextKey::Name() const {
  return MakeContextFromIfaceAndDomain(interface, domain, address);
}

// Covers the same fields as the comparison, so equal keys get equal hashes.
size_t ContextKeyHash::operator()(const ContextKey& k) const noexcept {
  size_t h = std::hash<std::string_view>{}(k.interface);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(k.domain);
  if (k.address) {
    mix(static_cast<size_t>(k.address->family) + 1);
    for (uint8_t b : k.address->bytes) mix(b);
    mix(k.address->scope_id);
  }
  return h;
}

// The parts have no separator, so different keys can share a name: interface eth1 with domain 0
// and interface eth with domain 10 both begin with eth10.
std::string MakeContextFromIfaceAndDomain(std::string_view interface, uint8_t domain,
                                          const std::optional<IPAddress>& address) {
  std::string name(interface);
  name += std::to_string(domain);
  if (!address) {
    name += "<nil>";
  } else if (!address->IsUnspecified()) {
    name += address->String();
  }
  return name;
}

}  // namespace quorvane::ptp
