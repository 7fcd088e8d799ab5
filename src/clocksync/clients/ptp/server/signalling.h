// The server port's Signalling path: walks the TLVs of a received Signalling message, answers
// each unicast REQUEST with a GRANT (or a denial) and each CANCEL of a held stream with an
// ACKNOWLEDGE_CANCEL, all on the general socket to the sender's address.
//
// Each REQUEST is decided and recorded under one hold of the manager's lock and answered right
// after the lock is released, on the calling thread, so answers leave in the order of their
// REQUESTs. Malformed messages are counted and logged, never read past their end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "clocksync/clients/ptp/common/malformed_log.h"
#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/server/grant_table.h"
#include "common/net/address.h"
#include "logging/logger.h"

namespace quorvane::ptp {

// Flag bytes of every GRANT and ACKNOWLEDGE_CANCEL we send.
inline constexpr std::array<uint8_t, 2> kServerSignallingFlags = {0x04, 0x3C};

struct ServerSignallingConfig {
  PortIDField port_identity{};  // ours, the sourcePortIdentity of every answer
  uint8_t domain = 0;
  UnicastIntervalLimits limits{};
  // IPv6 scope of the configured interface, put on the sender's address; 0 keeps the received.
  uint32_t zone = 0;
};

// Sends one datagram on the general socket.
using SendFunction = std::function<void(std::span<const uint8_t>, const net::Endpoint&)>;
// The precise clock reading.
using NowFunction = std::function<Time()>;

struct ServerSignallingCounters {
  uint64_t requests = 0;
  uint64_t grants = 0;   // GRANTs with a duration, sent
  uint64_t denials = 0;  // GRANTs with duration 0 for a refused request
  uint64_t ignored = 0;  // REQUESTs left unanswered: table full
  uint64_t cancels = 0;
  uint64_t acks = 0;
  uint64_t malformed = 0;  // messages or TLVs that did not decode
};

class ServerSignalling {
 public:
  ServerSignalling(UnicastGrantTable& manager, ServerSignallingConfig config, SendFunction send,
                   NowFunction now);

  // Handles one Signalling message from the receive path. Own transmissions returned by the
  // transport are ignored.
  void Receive(const MessageData& message);

  // Answers: `target` is the requester's sourcePortIdentity. Return the bytes sent (56 and 50),
  // 0 when nothing could be encoded.
  size_t SendGrantUnicastTransmission(uint8_t type, uint32_t duration, int8_t interval,
                                      const net::Endpoint& to, const PortIDField& target);
  size_t SendAckCancelUnicastTransmission(uint8_t type, const net::Endpoint& to,
                                          const PortIDField& target);

  ServerSignallingCounters counters() const;
  // Warnings about malformed messages held back so far (see MalformedLog).
  uint64_t unlogged_malformed() const { return malformed_log_.suppressed(); }
  void set_limits(const UnicastIntervalLimits& limits) { config_.limits = limits; }

 private:
  void HandleRequest(const PortIDField& from, const net::Endpoint& addr, const TLV& tlv);
  void HandleCancel(const PortIDField& from, const net::Endpoint& addr, const TLV& tlv);
  // One malformed message or TLV from `from`: counted, and a warning unless held back.
  template <typename... Args>
  void Malformed(const net::Endpoint& from, fmt::format_string<Args...> f, Args&&... args) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    malformed_log_.Warn(logger_, from, f, std::forward<Args>(args)...);
  }
  SignallingMessage Header(const PortIDField& target);
  net::Endpoint WithZone(const net::Endpoint& e) const;

  UnicastGrantTable& manager_;
  ServerSignallingConfig config_;
  SendFunction send_;
  NowFunction now_;
  logging::Logger logger_;
  // Anyone who reaches the port can send malformed Signalling by the thousand a second.
  MalformedLog malformed_log_;
  std::atomic<uint16_t> sequence_{0};
  struct {
    std::atomic<uint64_t> requests{0}, grants{0}, denials{0}, ignored{0}, cancels{0}, acks{0},
        malformed{0};
  } counters_;
};

}  // namespace quorvane::ptp
