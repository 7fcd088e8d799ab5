// The keys the PTP controller routes datagrams by: a source's receiving interface, its domain and,
// for a source that follows one unicast master, that master's address. Keys are compared field by
// field, never as joined text, so (domain 1, master 27.0.0.1) and (domain 12, master 7.0.0.1) are
// two sources even though their names both read "127.0.0.1".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clocksync/clients/ptp/common/message.h"
#include "common/net/address.h"

namespace quorvane::ptp {

// An IPv4 or IPv6 address without a port, held by value.
struct IPAddress {
  enum class Family : uint8_t { kV4, kV6 };

  Family family = Family::kV4;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four

  // A literal ("10.1.1.1", "fe80::1"); nullopt for anything else (host names included). An
  // IPv4-mapped IPv6 literal gives the IPv4 address.
  static std::optional<IPAddress> Parse(std::string_view text);
  // The host part of a socket address (IPv4-mapped addresses unmapped); nullopt for a record
  // that holds no address.
  static std::optional<IPAddress> FromEndpoint(const net::Endpoint& e) noexcept;

  // 0.0.0.0 or ::
  bool IsUnspecified() const noexcept;
  // "10.1.1.1", "fe80::1"
  std::string String() const;

  bool operator==(const IPAddress&) const = default;
};

// The context of one source: where its datagrams are received, in which domain and from which
// single master (none: any sender).
struct ContextKey {
  std::string interface;  // empty: any interface
  uint8_t domain = 0;
  std::optional<IPAddress> address;

  // The context's name for operators and logs: interface, domain in decimal, then the address
  // text. The unspecified address adds nothing; no address at all adds "<nil>".
  std::string Name() const;

  bool operator==(const ContextKey&) const = default;
};

// The name of (interface, domain, address), as ContextKey::Name.
std::string MakeContextFromIfaceAndDomain(std::string_view interface, uint8_t domain,
                                          const std::optional<IPAddress>& address);

struct ContextKeyHash {
  size_t operator()(const ContextKey& k) const noexcept;
};

// A mesh session's key on the remote side: the remote port identity.
struct PortIDHash {
  size_t operator()(const PortIDField& p) const noexcept;
};

}  // namespace quorvane::ptp
