// Received datagrams as the sockets hand them to the controller, made from the wire codec.
#pragma once

#include <cstdint>
#include <string>

#include "clocksync/clients/ptp/common/message.h"
#include "common/net/address.h"

namespace quorvane::ptp::test {

// Makes the datagrams a controller test feeds in: a message struct is filled, encoded into the
// data buffer of a MessageData, and bytes_read takes the encoded length, as a socket read would
// leave it. The sender text becomes the source address, with port 319 for Sync and 320 for
// Announce and raw bytes. Port identities share one clock prefix and differ in the last byte and
// the port number, so PortId(1) and PortId(2) are two different clocks.
inline PortIDField PortId(uint8_t last, uint16_t port = 1) {
  PortIDField p;
  p.ClockIdentity.Id = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, last};
  p.PortNumber = port;
  return p;
}

inline MessageData FromBytes(std::span<const uint8_t> bytes, const std::string& sender) {
  MessageData d;
  std::copy(bytes.begin(), bytes.end(), d.data.begin());
  d.bytes_read = bytes.size();
  d.source = net::Resolve(sender, 320).value();
  d.port = 320;
  return d;
}

// A Sync (or any 44-byte message when `type` says so) in `domain` from `sender`.
inline MessageData Sync(uint8_t domain, const std::string& sender, uint16_t seq = 0,
                        uint8_t type = SYNC, PortIDField from = PortId(1)) {
  SyncMessage m;
  // Only the header changes with `type`; the body and the port 319 below stay those of a Sync.
  m.Hdr = NewHeader(type);
  m.Hdr.DomainNumber = domain;
  m.Hdr.SequenceId = seq;
  m.Hdr.SourcePortIdentity = from;
  MessageData d;
  d.bytes_read = Encode(std::span<uint8_t>(d.data), m);
  d.source = net::Resolve(sender, 319).value();
  d.port = 319;
  return d;
}

inline MessageData Announce(uint8_t domain, const std::string& sender, uint16_t seq = 0,
                            PortIDField from = PortId(1), uint8_t priority1 = 128) {
  AnnounceMessage m;
  m.Hdr = NewHeader(ANNOUNCE);
  m.Hdr.DomainNumber = domain;
  m.Hdr.SequenceId = seq;
  m.Hdr.SourcePortIdentity = from;
  m.Hdr.LogMessageInterval = 0;
  m.GrandmasterPriority1 = priority1;
  m.GrandmasterPriority2 = 128;
  m.GrandmasterClockQuality = {248, 0xFE, 0xFFFF};
  // The sender names its own clock as grandmaster, so two `from` values announce two grandmasters.
  m.GrandmasterIdentity = from.ClockIdentity;
  m.TimeSource = 0xA0;
  MessageData d;
  d.bytes_read = Encode(std::span<uint8_t>(d.data), m);
  d.source = net::Resolve(sender, 320).value();
  d.port = 320;
  return d;
}

}  // namespace quorvane::ptp::test
