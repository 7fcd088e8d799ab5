// Multiaddrs: self-describing network addresses in text (/ip4/127.0.0.1/tcp/65107) and binary
// (uvarint code ‖ value) form. Supported: ip4, ip6, tcp, udp, dns, dns4, dns6, dnsaddr, p2p
// (/ipfs/ is read as /p2p/). DNS names are carried, never resolved here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "p2p/encoding/peer_id.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p {

enum class MultiaddrProtocol : std::uint32_t {
  kIp4 = 0x04,
  kTcp = 0x06,
  kUdp = 0x0111,
  kIp6 = 0x29,
  kDns = 0x35,
  kDns4 = 0x36,
  kDns6 = 0x37,
  kDnsaddr = 0x38,
  kP2p = 0x01a5,
};

// Caps against hostile input: a real address has a handful of components.
inline constexpr std::size_t kMaxMultiaddrBytes = 1024;
inline constexpr std::size_t kMaxMultiaddrComponents = 16;
inline constexpr std::size_t kMaxDnsNameBytes = 255;

struct MultiaddrComponent {
  MultiaddrProtocol protocol;
  Bytes value;  // binary value: 4/16 address bytes, 2 port bytes (big-endian), name, peer ID
};

// An IP endpoint taken from an address: ip4 or ip6, then tcp.
struct IpEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // first 4 bytes for IPv4
  std::uint16_t port = 0;

  std::string AddressText() const;  // "127.0.0.1" or "::1"
  friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;

  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(BytesView bytes);
  // /ip4/a.b.c.d/tcp/port or /ip6/.../tcp/port.
  static Multiaddr FromTcpEndpoint(const IpEndpoint& ep);

  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }
  std::string ToString() const;
  std::vector<MultiaddrComponent> Components() const;

  // The ip4|ip6 + tcp prefix, when the address starts with one.
  std::optional<IpEndpoint> TcpEndpoint() const;
  // The identity of a trailing /p2p/ component.
  std::optional<PeerId> PeerIdComponent() const;
  // This address followed by /p2p/<id>.
  Multiaddr WithPeerId(const PeerId& id) const;
  // This address without a trailing /p2p/ component.
  Multiaddr WithoutPeerId() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr&, const Multiaddr&) = default;

 private:
  explicit Multiaddr(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

}  // namespace quorvane::p2p
