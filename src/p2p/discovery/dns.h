// DNS messages as multicast DNS carries them: a parser for hostile input and a builder for our
// own queries and responses. Only what discovery reads is decoded (PTR targets and TXT strings);
// other record types are kept with their header and skipped.
//
// Names are dotted text without the final dot ("quorvane.local"); a '.' or '\' inside a label
// is escaped with '\', so a label can never pose as two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvane::p2p::discovery {

// Caps against hostile packets: more than any real discovery packet carries.
inline constexpr std::size_t kMaxDnsPacketBytes = 9000;
inline constexpr std::size_t kMaxDnsRecords = 64;  // questions and records together
inline constexpr std::size_t kMaxDnsLabelBytes = 63;
inline constexpr std::size_t kMaxDnsNameBytes = 255;  // wire form, length bytes included
inline constexpr int kMaxDnsPointerJumps = 16;

inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAny = 255;
inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr std::uint16_t kDnsFlagResponse = 0x8000;
inline constexpr std::uint16_t kDnsFlagsAuthoritativeAnswer = 0x8400;

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // without the unicast-response bit
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kDnsClassIn;  // without the cache-flush bit
  std::uint32_t ttl = 0;
  std::string ptr;               // PTR: the target name
  std::vector<std::string> txt;  // TXT: the character strings
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool response() const { return (flags & kDnsFlagResponse) != 0; }
};

// Parses one packet. Any fault (truncation, a label over 63 bytes or of an unknown kind, a name
// over 255 bytes, a compression pointer that does not point before the name part it continues,
// more than 16 pointer jumps, more than 64 entries, a packet over 9,000 bytes) rejects the
// whole packet.
Result<DnsMessage> ParseDnsMessage(std::string_view packet);

// Encodes a message without name compression. Fails on a label or name over the caps, or a TXT
// string over 255 bytes.
Result<std::string> EncodeDnsMessage(const DnsMessage& message);

// Names compare without regard to ASCII case.
bool DnsNameEquals(std::string_view a, std::string_view b);

}  // namespace quorvane::p2p::discovery
