/*
 * Translates network addresses between slash-separated text and a compact binary form, which is
 * the form a Multiaddr stores. A table of protocols drives both directions: text goes name by name
 * through ValueFromText and AppendComponent, while binary goes through Walk, which checks each
 * component before handing it to a callback. Printing, listing and the endpoint and peer identity
 * accessors all rest on Walk, so they see values whose length has been checked. Changes to an
 * address build a new one instead of editing the stored bytes.
 */
#include "p2p/encoding/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>

namespace quorvane::p2p {

namespace {

// Describes how one protocol's value is framed. A new protocol needs a table row, and also a case
// in the text conversions unless its value is to be handled as a DNS name.
struct ProtocolInfo {
  MultiaddrProtocol code;
  std::string_view name;
  int size;  // value bytes; -1: uvarint length-prefixed
};

constexpr ProtocolInfo kProtocols[] = {
    {MultiaddrProtocol::kIp4, "ip4", 4},    {MultiaddrProtocol::kTcp, "tcp", 2},
    {MultiaddrProtocol::kUdp, "udp", 2},    {MultiaddrProtocol::kIp6, "ip6", 16},
    {MultiaddrProtocol::kDns, "dns", -1},   {MultiaddrProtocol::kDns4, "dns4", -1},
    {MultiaddrProtocol::kDns6, "dns6", -1}, {MultiaddrProtocol::kDnsaddr, "dnsaddr", -1},
    {MultiaddrProtocol::kP2p, "p2p", -1},
};

// Returns null for an unknown code, which Walk turns into an error. Callers that dereference the
// result at once pass codes known to be in the table.
const ProtocolInfo* ByCode(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (static_cast<std::uint64_t>(p.code) == code) return &p;
  }
  return nullptr;
}

const ProtocolInfo* ByName(std::string_view name) {
  // The alias exists for reading alone: the table holds "p2p", so an address read with /ipfs/
  // prints with /p2p/.
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Checks a component's binary value.
Status CheckValue(const ProtocolInfo& p, BytesView v) {
  // Any bit pattern is a valid address or port, so the length is the whole check for fixed-size
  // values.
  if (p.size >= 0) {
    if (v.size() != static_cast<std::size_t>(p.size)) {
      return MakeError("multiaddr: bad {} value length", p.name);
    }
    return OkStatus();
  }
  if (p.code == MultiaddrProtocol::kP2p) {
    auto id = PeerId::FromBytes(v);
    if (!id) return Error{"multiaddr: " + id.message()};
    return OkStatus();
  }
  if (v.empty() || v.size() > kMaxDnsNameBytes) return Error{"multiaddr: bad dns name length"};
  for (char c : v) {
    // A slash inside a name would split it into two components when printed and parsed again. The
    // range leaves printable ASCII without the space.
    if (c == '/' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      return Error{"multiaddr: bad character in dns name"};
    }
  }
  return OkStatus();
}

// Turns the text of one value into its binary form without the length prefix, which
// AppendComponent adds.
Result<Bytes> ValueFromText(const ProtocolInfo& p, std::string_view text) {
  // inet_pton needs a terminated string, and `text` is a slice of a longer address.
  std::string s(text);
  switch (p.code) {
    case MultiaddrProtocol::kIp4: {
      unsigned char a[4];
      if (inet_pton(AF_INET, s.c_str(), a) != 1) return Error{"multiaddr: invalid ip4 address"};
      return Bytes(reinterpret_cast<char*>(a), 4);
    }
    case MultiaddrProtocol::kIp6: {
      unsigned char a[16];
      if (inet_pton(AF_INET6, s.c_str(), a) != 1) return Error{"multiaddr: invalid ip6 address"};
      return Bytes(reinterpret_cast<char*>(a), 16);
    }
    case MultiaddrProtocol::kTcp:
    case MultiaddrProtocol::kUdp: {
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars stops at the first non-digit, so "80x" is caught by comparing the end pointer.
      // 65535 passes and 65536 is refused.
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port > 65535) {
        return MakeError("multiaddr: invalid {} port", p.name);
      }
      Bytes b(2, '\0');
      // Network byte order: 65107 is 0xFE53 and is stored as FE 53.
      b[0] = static_cast<char>(port >> 8);
      b[1] = static_cast<char>(port & 0xff);
      return b;
    }
    case MultiaddrProtocol::kP2p: {
      auto id = PeerId::Parse(text);
      if (!id) return Error{"multiaddr: " + id.message()};
      return id->bytes();
    }
    default: {
      // The DNS protocols land here. Their text is also their binary value, so it gets the same
      // check as names read from binary.
      Status st = CheckValue(p, text);
      if (!st) return st.error();
      return Bytes(text);
    }
  }
}

// Expects a value that passed CheckValue: the address and port cases read a fixed number of bytes
// without looking at the length.
std::string ValueToText(const ProtocolInfo& p, BytesView v) {
  switch (p.code) {
    case MultiaddrProtocol::kIp4:
    case MultiaddrProtocol::kIp6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(p.code == MultiaddrProtocol::kIp4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case MultiaddrProtocol::kTcp:
    case MultiaddrProtocol::kUdp:
      // Each byte goes through an unsigned type first, or a byte above 0x7f would be sign-extended
      // and spoil the port.
      return std::to_string((static_cast<unsigned>(static_cast<std::uint8_t>(v[0])) << 8) |
                            static_cast<std::uint8_t>(v[1]));
    case MultiaddrProtocol::kP2p: {
      auto id = PeerId::FromBytes(v);
      return id ? id->ToString() : std::string();
    }
    default:
      return std::string(v);
  }
}

// Writes code, then length for variable-size protocols, then value. TCP port 65107 becomes 06 FE
// 53; a udp code of 0x0111 takes two bytes, 91 02.
void AppendComponent(Bytes& out, const ProtocolInfo& p, BytesView value) {
  AppendUvarint(out, static_cast<std::uint64_t>(p.code));
  if (p.size < 0) AppendUvarint(out, value.size());
  out.append(value);
}

// Walks the binary form; `fn(info, value)` per component. Fails on anything malformed.
template <typename Fn>
Status Walk(BytesView b, Fn&& fn) {
  // Components are reported as they are found, so `fn` may already have run for the earlier ones
  // when a later one fails.
  std::size_t count = 0;
  while (!b.empty()) {
    if (++count > kMaxMultiaddrComponents) return Error{"multiaddr: too many components"};
    const VarintRead code = ReadUvarint(b);
    if (code.status != VarintStatus::kOk) return Error{"multiaddr: bad protocol code"};
    const ProtocolInfo* p = ByCode(code.value);
    if (p == nullptr) return MakeError("multiaddr: unsupported protocol code {}", code.value);
    b.remove_prefix(code.length);
    std::size_t size = 0;
    if (p->size >= 0) {
      size = static_cast<std::size_t>(p->size);
    } else {
      const VarintRead len = ReadUvarint(b);
      if (len.status != VarintStatus::kOk) return Error{"multiaddr: bad value length"};
      b.remove_prefix(len.length);
      // Compared at 64 bits before the narrowing cast below, so a huge length cannot wrap to a
      // small one.
      if (len.value > b.size()) return Error{"multiaddr: value past the end"};
      size = static_cast<std::size_t>(len.value);
    }
    if (size > b.size()) return Error{"multiaddr: value past the end"};
    const BytesView value = b.substr(0, size);
    if (Status st = CheckValue(*p, value); !st) return st;
    fn(*p, value);
    b.remove_prefix(size);
  }
  return OkStatus();
}

}  // namespace

std::string IpEndpoint::AddressText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return buf;
}

// Consumes the text in name and value pairs and appends each to the binary form. The first bad
// pair ends the parse, and no partial address is returned.
Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.size() > kMaxMultiaddrBytes) return Error{"multiaddr: too long"};
  if (text.empty() || text[0] != '/') return Error{"multiaddr: must begin with /"};
  // A trailing slash is tolerated, as other implementations do.
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  Bytes out;
  std::size_t count = 0;
  std::string_view rest = text.substr(1);
  while (!rest.empty()) {
    if (++count > kMaxMultiaddrComponents) return Error{"multiaddr: too many components"};
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    const ProtocolInfo* p = ByName(name);
    if (p == nullptr) return Error{"multiaddr: unknown protocol " + std::string(name)};
    // A name must be followed by a slash, so "/tcp" alone is an error here, while "/ip4//tcp/1"
    // fails later on its empty value.
    if (slash == std::string_view::npos)
      return Error{"multiaddr: missing value for " + std::string(name)};
    rest.remove_prefix(slash + 1);
    const std::size_t end = rest.find('/');
    const std::string_view value_text = rest.substr(0, end);
    auto value = ValueFromText(*p, value_text);
    if (!value) return value.error();
    AppendComponent(out, *p, *value);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && rest.empty()) return Error{"multiaddr: empty component"};
  }
  // Reached for "/" alone, which has no components.
  if (out.empty()) return Error{"multiaddr: empty address"};
  return Multiaddr(std::move(out));
}

Result<Multiaddr> Multiaddr::FromBytes(BytesView bytes) {
  if (bytes.empty()) return Error{"multiaddr: empty address"};
  if (bytes.size() > kMaxMultiaddrBytes) return Error{"multiaddr: too long"};
  // The callback does nothing: the walk is run for its checks, and the bytes are copied only once
  // all of them pass.
  if (Status st = Walk(bytes, [](const ProtocolInfo&, BytesView) {}); !st) return st.error();
  return Multiaddr(Bytes(bytes));
}

// Needs no error path, because both values have the sizes the table demands. The result reads back
// through TcpEndpoint.
Multiaddr Multiaddr::FromTcpEndpoint(const IpEndpoint& ep) {
  Bytes out;
  AppendComponent(out, *ByCode(ep.v6 ? 0x29 : 0x04),
                  BytesView(reinterpret_cast<const char*>(ep.addr.data()), ep.v6 ? 16 : 4));
  const char port[2] = {static_cast<char>(ep.port >> 8), static_cast<char>(ep.port & 0xff)};
  AppendComponent(out, *ByCode(0x06), BytesView(port, 2));
  return Multiaddr(std::move(out));
}

std::string Multiaddr::ToString() const {
  std::string s;
  (void)Walk(bytes_, [&](const ProtocolInfo& p, BytesView v) {
    s += '/';
    s += p.name;
    s += '/';
    s += ValueToText(p, v);
  });
  return s;
}

// Copies each value out, so the list stays usable after the address is gone.
std::vector<MultiaddrComponent> Multiaddr::Components() const {
  std::vector<MultiaddrComponent> out;
  (void)Walk(bytes_, [&](const ProtocolInfo& p, BytesView v) {
    out.push_back(MultiaddrComponent{p.code, Bytes(v)});
  });
  return out;
}

// Looks at the first two components and ignores the rest, so an address ending in /p2p/ still
// yields its endpoint. DNS and UDP addresses give none.
std::optional<IpEndpoint> Multiaddr::TcpEndpoint() const {
  const auto c = Components();
  if (c.size() < 2 || c[1].protocol != MultiaddrProtocol::kTcp) return std::nullopt;
  IpEndpoint ep;
  if (c[0].protocol == MultiaddrProtocol::kIp4) {
    // Fills the first 4 bytes and leaves the other 12 zero, which keeps the defaulted comparison
    // of endpoints meaningful.
    std::copy(c[0].value.begin(), c[0].value.end(), ep.addr.begin());
  } else if (c[0].protocol == MultiaddrProtocol::kIp6) {
    ep.v6 = true;
    std::copy(c[0].value.begin(), c[0].value.end(), ep.addr.begin());
  } else {
    return std::nullopt;
  }
  // Indexing both bytes is valid because Walk accepts a tcp value of exactly 2 bytes.
  ep.port = static_cast<std::uint16_t>((static_cast<std::uint8_t>(c[1].value[0]) << 8) |
                                       static_cast<std::uint8_t>(c[1].value[1]));
  return ep;
}

// A /p2p/ component in any place but the last is not taken as this address's identity.
std::optional<PeerId> Multiaddr::PeerIdComponent() const {
  const auto c = Components();
  if (c.empty() || c.back().protocol != MultiaddrProtocol::kP2p) return std::nullopt;
  auto id = PeerId::FromBytes(c.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::WithPeerId(const PeerId& id) const {
  // Dropping an existing trailing identity first makes this a replacement, not a second /p2p/
  // component.
  Bytes out = WithoutPeerId().bytes_;
  AppendComponent(out, *ByCode(0x01a5), id.bytes());
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::WithoutPeerId() const {
  Bytes out;
  const auto c = Components();
  for (std::size_t i = 0; i < c.size(); ++i) {
    // Stops at the last component alone, so an earlier /p2p/ is kept. An address made of just
    // /p2p/ becomes empty.
    if (i + 1 == c.size() && c[i].protocol == MultiaddrProtocol::kP2p) break;
    AppendComponent(out, *ByCode(static_cast<std::uint64_t>(c[i].protocol)), c[i].value);
  }
  return Multiaddr(std::move(out));
}

}  // namespace quorvane::p2p
