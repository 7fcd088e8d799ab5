/*
 * Turns a Signalling message into calls on the grant table, and the table's verdicts into reply
 * datagrams. Receive decodes the message and passes its TLVs, in message order, to HandleRequest
 * or HandleCancel, which decode the TLV, consult the table and reply through send_. Each reply
 * carries one TLV, so a message with three granted REQUESTs brings three datagrams, numbered from
 * the one sequence counter that grants and acknowledgements share.
 */
#include "clocksync/clients/ptp/server/signalling.h"

#include <netinet/in.h>

#include <array>
#include <string>
#include <utility>

namespace quorvane::ptp {

namespace {

void Bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The table is held by reference and must outlive this object. The malformed log takes its time
// from now_ through this.
ServerSignalling::ServerSignalling(UnicastGrantTable& manager, ServerSignallingConfig config,
                                   SendFunction send, NowFunction now)
    : manager_(manager),
      config_(config),
      send_(std::move(send)),
      now_(std::move(now)),
      logger_("PTP/Server/" + std::to_string(config.domain)),
      malformed_log_([this] { return now_().time_since_epoch(); }) {}

// Returns a copy of the address with the interface's scope put in; IPv4 addresses, and all
// addresses when the zone is 0, pass unchanged. An IPv6 link-local destination is ambiguous
// without a scope, so replies go through here.
net::Endpoint ServerSignalling::WithZone(const net::Endpoint& e) const {
  net::Endpoint out = e;
  if (config_.zone != 0 && out.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_scope_id = config_.zone;
  }
  return out;
}

void ServerSignalling::Receive(const MessageData& message) {
  // The error queue hands back our own transmissions; without this check they would be walked as
  // if a client had sent them.
  if (message.msg_queue == ERROR_QUEUE) return;
  const auto sig = Decode<SignallingMessage>(message.bytes());
  if (!sig) {
    Malformed(message.source,
              "Unable to decode incoming signalling message: message too short ({} bytes)",
              message.bytes_read);
    return;
  }
  const PortIDField from = sig->Hdr.SourcePortIdentity;
  // The walk stops at min(messageLength, bytes received); a TLV is decoded from its own bytes
  // only, so a short one fails to decode instead of reading its neighbour.
  TLVReader reader(message.bytes(), SignallingMessage::kEncodedSize);
  TLV tlv;
  while (reader.Next(tlv)) {
    switch (tlv.TlvType) {
      case TLV_REQUEST_UNICAST_TRANSMISSION:
        HandleRequest(from, message.source, tlv);
        break;
      case TLV_CANCEL_UNICAST_TRANSMISSION:
        HandleCancel(from, message.source, tlv);
        break;
      default:
        break;
    }
  }
  // Checked after the loop because Next also returns false at the ordinary end. TLVs ahead of the
  // bad one have already been handled and answered by now.
  if (reader.Malformed()) {
    Malformed(message.source,
              "Unable to determine TLV length in signalling message: tlv runs past the end of "
              "the message");
  }
}

void ServerSignalling::HandleRequest(const PortIDField& from, const net::Endpoint& addr,
                                     const TLV& tlv) {
  const auto request = Decode<RequestUnicastTransmissionTLV>(tlv.Bytes);
  // A short TLV ends only its own handling: Receive goes on with the next one.
  if (!request) {
    Malformed(addr, "Unable to decode incoming TLV in signalling message: tlv too short ({} bytes)",
              tlv.Bytes.size());
    return;
  }
  Bump(counters_.requests);
  const net::Endpoint to = WithZone(addr);
  const GrantDecision d = manager_.HandleRequest(from, to, *request, config_.limits, now_());
  // An ignored REQUEST gets no reply at all, while a denial goes on to be sent as a GRANT with the
  // values the table put in d.tlv.
  if (d.kind == GrantDecision::kIgnore) {
    Bump(counters_.ignored);
    return;
  }
  Bump(d.kind == GrantDecision::kDeny ? counters_.denials : counters_.grants);
  SendGrantUnicastTransmission(TypeOfUnicastTLV(d.tlv.MessageType), d.tlv.Duration,
                               d.tlv.LogMessageInterval, to, from);
}

void ServerSignalling::HandleCancel(const PortIDField& from, const net::Endpoint& addr,
                                    const TLV& tlv) {
  const auto cancel = Decode<CancelUnicastTransmissionTLV>(tlv.Bytes);
  if (!cancel) {
    Malformed(addr, "Unable to decode incoming TLV in signalling message: tlv too short ({} bytes)",
              tlv.Bytes.size());
    return;
  }
  // Counted before the table is asked, so cancels can exceed acks: a CANCEL that removes no grant
  // ends without a reply.
  Bump(counters_.cancels);
  const uint8_t type = TypeOfUnicastTLV(cancel->MessageType);
  // Only the grants of the address the CANCEL came from: a borrowed identity ends nothing.
  if (!manager_.RemoveSubscription(from, addr, type)) return;
  SendAckCancelUnicastTransmission(type, WithZone(addr), from);
}

SignallingMessage ServerSignalling::Header(const PortIDField& target) {
  SignallingMessage m{NewHeader(SIGNALING), target};
  m.Hdr.DomainNumber = config_.domain;
  m.Hdr.FlagField = kServerSignallingFlags;
  m.Hdr.SourcePortIdentity = config_.port_identity;
  // Relaxed order is enough: fetch_add alone gives each message its own number. The 16-bit counter
  // wraps from 65535 to 0.
  m.Hdr.SequenceId = sequence_.fetch_add(1, std::memory_order_relaxed);
  m.Hdr.Control = CTL_OTHER;
  m.Hdr.LogMessageInterval = LOG_INTERVAL_NONE;
  return m;
}

size_t ServerSignalling::SendGrantUnicastTransmission(uint8_t type, uint32_t duration,
                                                      int8_t interval, const net::Endpoint& to,
                                                      const PortIDField& target) {
  std::array<uint8_t, SignallingMessage::kEncodedSize + GrantUnicastTransmissionTLV::kEncodedSize>
      buf{};
  const size_t n =
      Encode(buf, Header(target), NewGrantUnicastTransmissionTLV(type, interval, duration));
  if (n == 0) {
    logger_.Warn("Failed to encode outgoing grant unicast transmission tlv");
    return 0;
  }
  send_(std::span<const uint8_t>(buf.data(), n), to);
  return n;
}

size_t ServerSignalling::SendAckCancelUnicastTransmission(uint8_t type, const net::Endpoint& to,
                                                          const PortIDField& target) {
  std::array<uint8_t, SignallingMessage::kEncodedSize +
                          AcknowledgeCancelUnicastTransmissionTLV::kEncodedSize>
      buf{};
  const size_t n =
      Encode(buf, Header(target),
             AcknowledgeCancelUnicastTransmissionTLV{.MessageType = UnicastTLVMessageType(type)});
  if (n == 0) {
    logger_.Warn("Failed to encode outgoing grant unicast transmission tlv");
    return 0;
  }
  Bump(counters_.acks);
  send_(std::span<const uint8_t>(buf.data(), n), to);
  return n;
}

// The fields are filled by position, so the order here must match ServerSignallingCounters. Each
// is loaded on its own: a reading taken during HandleRequest can show a REQUEST whose outcome is
// not counted yet.
ServerSignallingCounters ServerSignalling::counters() const {
  auto l = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {l(counters_.requests), l(counters_.grants), l(counters_.denials),  l(counters_.ignored),
          l(counters_.cancels),  l(counters_.acks),   l(counters_.malformed)};
}

}  // namespace quorvane::ptp
