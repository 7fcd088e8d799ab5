// The datagram record that the PTP sockets hand to the controller: the bytes as received, the
// sender, the local port that received them, which queue they came from, and their timestamps.
// Fixed-size so that the receive path and the per-port queues never allocate.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/net/address.h"

namespace quorvane::ptp {

using Time = std::chrono::system_clock::time_point;  // ns resolution with libstdc++

// Largest datagram the receive loops hand on; longer ones are dropped and counted (a PTP message
// never needs more, and a cut one would only mislead a decoder).
inline constexpr size_t kMaxDatagramSize = 1500;

// Where a datagram came from: the socket's receive queue, or the error queue that returns the
// loop-back copy of an own transmission with its kernel transmit time.
enum MsgQueue : uint8_t {
  NORMAL_QUEUE = 0,
  ERROR_QUEUE = 1,
};

// Source of the external timestamp of a datagram.
enum ExtTSSource : int8_t {
  SCM_EMPTY = -1,
  SCM_SOFTWARE = 0,
  SCM_UNUSED = 1,
  SCM_HARDWARE = 2,
};

// The ancillary data of one datagram.
struct CMsgData {
  // The precise clock reading the receive loop took right after the read.
  Time app_timestamp{};
  // The kernel's time for the datagram (receive time; transmit time on the error queue), valid
  // when `ext_ts_source` is not SCM_EMPTY.
  Time ext_timestamp{};
  ExtTSSource ext_ts_source = SCM_EMPTY;
};

struct MessageData {
  std::array<uint8_t, kMaxDatagramSize> data{};
  size_t bytes_read = 0;
  net::Endpoint source;  // the sender's UDP address (the destination, for an ERROR_QUEUE copy)
  CMsgData cmsg;
  uint16_t port = 0;  // local port that received it: 319 or 320
  MsgQueue msg_queue = NORMAL_QUEUE;

  std::span<const uint8_t> bytes() const { return {data.data(), bytes_read}; }
  // The receive time the ports use: the kernel's when there is one, else the application's.
  Time ReceiveTime() const {
    return cmsg.ext_ts_source == SCM_EMPTY ? cmsg.app_timestamp : cmsg.ext_timestamp;
  }
  // Empties the record for reuse (the bytes stay; `bytes_read` 0 hides them).
  void Reset() {
    bytes_read = 0;
    source = {};
    cmsg = {};
    port = 0;
    msg_queue = NORMAL_QUEUE;
  }
};

}  // namespace quorvane::ptp
