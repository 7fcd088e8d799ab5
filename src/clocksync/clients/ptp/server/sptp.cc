/*
 * Builds the Sync that answers an SPTP request and puts another UDP port on an endpoint, in both
 * cases on a copy, so the caller's stock message and address stay unchanged.
 */
#include "clocksync/clients/ptp/server/sptp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quorvane::ptp {

size_t EncodeSptpSync(std::span<uint8_t> out, const SyncMessage& stock, const HeaderField& request,
                      Time arrival) noexcept {
  SyncMessage m = stock;
  // OR keeps the flags the stock Sync already has.
  m.Hdr.FlagField[0] |= kSptpSyncFlags;
  m.Hdr.SequenceId = request.SequenceId;
  m.Hdr.LogMessageInterval = LOG_INTERVAL_NONE;
  m.Timestamp = TimestampField::FromTime(arrival);
  return Encode(out, m);
}

net::Endpoint EndpointWithPort(const net::Endpoint& e, uint16_t port) noexcept {
  net::Endpoint out = e;
  if (out.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  } else if (out.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  }
  return out;
}

}  // namespace quorvane::ptp
