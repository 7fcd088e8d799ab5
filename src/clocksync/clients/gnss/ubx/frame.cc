/*
 * Serialises, parses and checks UBX frames. AppendFrame is the one routine that lays out a new
 * frame; BuildFrame, PollFrame and UBXGenericMessage::ToBytes go through it. In the other
 * direction ParseFrame returns a view of the caller's bytes, and UBXGenericMessage::FromFrame
 * copies that view into storage of its own. NewRawUBXMessage stands apart: it keeps a finished
 * frame byte for byte and computes no checksum.
 */
#include "clocksync/clients/gnss/ubx/frame.h"

#include <fmt/format.h>

namespace quorvane::gnss::ubx {

int ExpectedPayloadLength(uint8_t cls, uint8_t id) {
  if (cls == UBX_ACK && (id == UBX_ACK_ACK || id == UBX_ACK_NAK)) return 2;
  return -1;
}

Checksum Fletcher(ByteView bytes) {
  uint8_t a = 0;
  uint8_t b = 0;
  for (uint8_t c : bytes) {
    // The order matters: b adds the a that already includes c. Both sums wrap modulo 256. The
    // bytes 0A 04 00 00 take a through 0A, 0E, 0E, 0E and b through 0A, 18, 26, 34, giving {0x0E,
    // 0x34}.
    a = static_cast<uint8_t>(a + c);
    b = static_cast<uint8_t>(b + a);
  }
  return {a, b};
}

std::array<uint8_t, 6> UBXMessageHeader::ToBytes() const {
  return {Header[0],
          Header[1],
          Class,
          ID,
          static_cast<uint8_t>(Length & 0xFF),
          static_cast<uint8_t>(Length >> 8)};
}

bool AppendFrame(Bytes& out, uint8_t cls, uint8_t id, ByteView payload) {
  if (payload.size() > kMaxPayload) return false;
  const std::size_t start = out.size();
  // May move the buffer, so payload must not view bytes of out itself.
  out.reserve(start + kFrameOverhead + payload.size());
  const auto len = static_cast<uint16_t>(payload.size());
  out.push_back(UBX_HEADER[0]);
  out.push_back(UBX_HEADER[1]);
  out.push_back(cls);
  out.push_back(id);
  out.push_back(static_cast<uint8_t>(len & 0xFF));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  // Counts from this frame's start, so frames can be appended back to back: with 8 bytes already
  // in out, summing begins at index 10.
  Checksum ck = Fletcher(ByteView(out).subspan(start + UBX_SYNC_BYTES_LENGTH));
  out.push_back(ck.ck_a);
  out.push_back(ck.ck_b);
  return true;
}

Result<Bytes> BuildFrame(uint8_t cls, uint8_t id, ByteView payload) {
  Bytes out;
  if (!AppendFrame(out, cls, id, payload)) {
    return MakeError("ubx payload too long: {} bytes", payload.size());
  }
  return out;
}

Bytes PollFrame(uint8_t cls, uint8_t id) {
  Bytes out;
  // The result can be ignored, as an empty payload is within the length limit.
  AppendFrame(out, cls, id, {});
  return out;
}

Result<FrameView> ParseFrame(ByteView data) {
  if (data.size() < kFrameOverhead) {
    return MakeError("ubx frame too short: {} bytes (minimum {})", data.size(), kFrameOverhead);
  }
  if (data[0] != UBX_HEADER[0] || data[1] != UBX_HEADER[1]) {
    return MakeError("invalid UBX sync bytes: 0x{:02X} 0x{:02X}", data[0], data[1]);
  }
  FrameView f;
  f.header.Class = data[2];
  f.header.ID = data[3];
  f.header.Length = static_cast<uint16_t>(data[4] | data[5] << 8);
  // Length bytes 5C 00 mean 92 payload bytes, so 100 bytes are needed in all. The payload and
  // checksum are touched only after the test below.
  const std::size_t need = kFrameOverhead + f.header.Length;
  if (data.size() < need) {
    return MakeError("ubx frame truncated: length {} needs {} bytes, got {}", f.header.Length, need,
                     data.size());
  }
  f.payload = data.subspan(6, f.header.Length);
  f.received = {data[need - 2], data[need - 1]};
  f.checksum_valid =
      Fletcher(data.subspan(2, UBX_MESSAGE_HEADER_LENGTH + f.header.Length)) == f.received;
  f.size = need;
  return f;
}

UBXGenericMessage UBXGenericMessage::FromFrame(const FrameView& frame) {
  UBXGenericMessage m;
  m.header = frame.header;
  m.Payload.assign(frame.payload.begin(), frame.payload.end());
  m.RecvCkA = frame.received.ck_a;
  m.RecvCkB = frame.received.ck_b;
  m.RecvCkPresent = true;
  return m;
}

bool UBXGenericMessage::ChecksumValid() const {
  if (!RecvCkPresent || Payload.size() > kMaxPayload) return false;
  // The length bytes are replaced by the actual payload size, so header.Length has no influence on
  // the result. Fletcher keeps no state beyond its two sums, which is why it can stop after the
  // header and resume over Payload without joining the two in one buffer.
  auto head = header.ToBytes();
  head[4] = static_cast<uint8_t>(Payload.size() & 0xFF);
  head[5] = static_cast<uint8_t>(Payload.size() >> 8);
  Checksum a = Fletcher(ByteView(head).subspan(2));
  // Continue the running sums over the payload.
  uint8_t ca = a.ck_a;
  uint8_t cb = a.ck_b;
  for (uint8_t c : Payload) {
    ca = static_cast<uint8_t>(ca + c);
    cb = static_cast<uint8_t>(cb + ca);
  }
  return ca == RecvCkA && cb == RecvCkB;
}

Bytes UBXGenericMessage::ToBytes() const {
  Bytes out;
  // A payload over kMaxPayload appends nothing, so the caller gets an empty vector.
  AppendFrame(out, header.Class, header.ID, Payload);
  return out;
}

Result<RawUBXMessage> NewRawUBXMessage(ByteView frame) {
  if (frame.size() < kFrameOverhead) {
    return MakeError("UBX message too short: {} bytes (minimum 8)", frame.size());
  }
  if (frame[0] != UBX_HEADER[0] || frame[1] != UBX_HEADER[1]) {
    return MakeError("invalid UBX sync bytes: 0x{:02X} 0x{:02X}", frame[0], frame[1]);
  }
  RawUBXMessage m;
  m.header_.Header = {frame[0], frame[1]};
  m.header_.Class = frame[2];
  m.header_.ID = frame[3];
  m.header_.Length = static_cast<uint16_t>(frame[4] | frame[5] << 8);
  m.raw_.assign(frame.begin(), frame.end());
  return m;
}

std::string HexLower(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace quorvane::gnss::ubx
