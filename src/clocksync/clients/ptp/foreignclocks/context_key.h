// The key of a foreign-clock context: the receiving interface, the PTP domain and, for a source
// with a single unicast master, that master's address. The controller's client registry uses the
// same keys. Keys are compared as structs; the text form exists for logs and commands only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/address.h"

namespace quorvane::ptp {

// An IPv4 or IPv6 address without a port, held by value. IPv4-mapped IPv6 addresses are turned
// into the IPv4 address they stand for, so one host never has two keys.
struct IPAddress {
  enum class Family : uint8_t { kV4, kV6 };

  Family family = Family::kV4;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four
  uint32_t scope_id = 0;            // IPv6 zone (link-local addresses); 0 otherwise

  static IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // The address of a socket endpoint; nullopt for an endpoint of another family (or empty).
  static std::optional<IPAddress> FromEndpoint(const net::Endpoint& e);
  // A literal: "192.0.2.1", "2001:db8::1", "fe80::1%eth0". Names are not resolved.
  static std::optional<IPAddress> Parse(std::string_view text);

  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // "192.0.2.1", "2001:db8::1", "fe80::1%eth0".
  std::string String() const;

  bool operator==(const IPAddress&) const = default;
};

struct ContextKey {
  std::string interface;  // empty: any interface
  uint8_t domain = 0;
  // The single unicast master. The unspecified address and no address are different keys.
  std::optional<IPAddress> address;

  // The context's name: interface, domain in decimal, then the address text; the unspecified
  // address adds nothing and no address adds "<nil>". ("", 0, none) -> "0<nil>";
  // ("eth0", 24, 10.1.1.1) -> "eth02410.1.1.1".
  std::string Name() const;

  bool operator==(const ContextKey&) const = default;
};

struct ContextKeyHash {
  size_t operator()(const ContextKey& k) const noexcept;
};

// The context name of (interface, domain, address); see ContextKey::Name.
std::string MakeContextFromIfaceAndDomain(std::string_view interface, uint8_t domain,
                                          const std::optional<IPAddress>& address);

}  // namespace quorvane::ptp

template <>
struct std::hash<quorvane::ptp::ContextKey> : quorvane::ptp::ContextKeyHash {};
