// Announce datagrams for the foreign-clock tests, built with the codec as a master would send them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "common/net/address.h"

namespace quorvane::ptp::test {

// Identities made here share their first seven bytes, so a test picks which of two clocks has the
// lower identity through last_byte alone.
inline PortIDField Port(uint8_t last_byte, uint16_t port = 1) {
  PortIDField p;
  p.ClockIdentity.Id = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, last_byte};
  p.PortNumber = port;
  return p;
}

struct AnnounceSpec {
  PortIDField source = Port(1);
  uint8_t domain = 0;
  uint8_t priority1 = 128;
  uint8_t priority2 = 128;
  uint8_t clock_class = 248;
  uint8_t accuracy = 0xFE;
  uint16_t variance = 0xFFFF;
  uint16_t steps_removed = 0;
  int8_t log_interval = 0;
  int16_t utc_offset = 37;
  bool unicast = false;
  std::string sender = "10.77.0.1";
};

// The announcing clock also names itself as grandmaster, whatever steps_removed says. A test that
// needs the two to differ overwrites GrandmasterIdentity on the result.
inline AnnounceMessage MakeAnnounce(const AnnounceSpec& s) {
  AnnounceMessage a;
  a.Hdr = NewHeader(ANNOUNCE);
  a.Hdr.DomainNumber = s.domain;
  a.Hdr.SourcePortIdentity = s.source;
  a.Hdr.LogMessageInterval = s.log_interval;
  if (s.unicast) a.Hdr.FlagField[0] |= UNICAST;
  a.CurrentUtcOffset = s.utc_offset;
  a.GrandmasterPriority1 = s.priority1;
  a.GrandmasterPriority2 = s.priority2;
  a.GrandmasterClockQuality = {s.clock_class, s.accuracy, s.variance};
  a.GrandmasterIdentity = s.source.ClockIdentity;
  a.StepsRemoved = s.steps_removed;
  a.TimeSource = 0xA0;
  return a;
}

// A received datagram holding `bytes` from `sender` on the general port.
inline Message MakeMessage(std::span<const uint8_t> bytes, const std::string& sender) {
  Message m;
  // Input longer than the fixed buffer is cut to fit, and bytes_read records the cut length rather
  // than the original one.
  const size_t n = std::min(bytes.size(), m.data.data.size());
  std::copy_n(bytes.begin(), n, m.data.data.begin());
  m.data.bytes_read = n;
  m.data.port = 320;
  // A sender that doesn't resolve leaves the source address at its default, and bytes that don't
  // decode leave the header at its default. Neither case is reported to the caller.
  if (auto e = net::Resolve(sender, 320, net::Family::kAny); e.ok()) m.data.source = *e;
  if (auto h = DecodeHeader(m.data.bytes())) m.header = *h;
  return m;
}

template <typename... TLVs>
Message AnnounceDatagram(const AnnounceSpec& s, const TLVs&... tlvs) {
  std::vector<uint8_t> buf(kMaxDatagramSize);
  const size_t n = Encode(std::span<uint8_t>(buf), MakeAnnounce(s), tlvs...);
  // Without this trim MakeMessage would take the whole scratch buffer as the datagram, and
  // bytes_read would no longer be the encoded length.
  buf.resize(n);
  return MakeMessage(buf, s.sender);
}

}  // namespace quorvane::ptp::test
