// SPTP on the server side: a Delay_Req carrying PTP_PROFILE_SPECIFIC_1 is answered, without any
// negotiation and in any best-master state, with a unicast Sync that carries the request's
// arrival time; once that Sync comes back from the transport, an Announce with its transmit time
// follows it to the client. The answer is encoded into the caller's buffer (the receive path's
// own), never the tick's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "clocksync/clients/ptp/common/message.h"
#include "common/net/address.h"

namespace quorvane::ptp {

// Flag byte 0 of an SPTP Sync: PTP_PROFILE_SPECIFIC_1, UNICAST, TWO_STEP.
inline constexpr uint8_t kSptpSyncFlags = PTP_PROFILE_SPECIFIC_1 | UNICAST | TWO_STEP;
// The clock class of the Announce that carries an SPTP Sync's transmit time.
inline constexpr uint8_t kSptpAnnounceClockClass = 58;

inline bool IsSptpDelayRequest(const HeaderField& h) noexcept {
  return h.GetType() == DELAY_REQ && (h.FlagField[0] & PTP_PROFILE_SPECIFIC_1) != 0;
}

// The Sync answering an SPTP request with header `request` that arrived at `arrival`: the stock
// Sync with 0x26 set in flag byte 0, the request's sequenceId, interval 0x7F and the arrival
// time as origin. Returns the bytes written (44) or 0 when `out` is too small.
size_t EncodeSptpSync(std::span<uint8_t> out, const SyncMessage& stock, const HeaderField& request,
                      Time arrival) noexcept;
// The same for a received request record: its arrival is the kernel's receive time when there
// is one, else the application's reading.
inline size_t EncodeSptpSync(std::span<uint8_t> out, const SyncMessage& stock,
                             const HeaderField& request, const MessageData& received) noexcept {
  return EncodeSptpSync(out, stock, request, received.ReceiveTime());
}

// `e` with its UDP port replaced (an unknown family is returned unchanged).
net::Endpoint EndpointWithPort(const net::Endpoint& e, uint16_t port) noexcept;

}  // namespace quorvane::ptp
