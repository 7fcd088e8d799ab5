/*
 * Builds configuration frames for the receiver. A set message collects key and value items as raw
 * bytes in Payload.Keys, and nothing is framed until ToBytes adds the head, the length and the
 * checksum. Items can therefore be appended in several calls before serialising, and they go out
 * in the order they were added. The get request skips that class: it lays out its payload directly
 * and leaves framing to BuildFrame.
 */
#include "clocksync/clients/gnss/ubx/valset.h"

#include <fmt/format.h>

#include "clocksync/clients/gnss/ubx/conf.h"

namespace quorvane::gnss::ubx {
namespace {

constexpr std::size_t kValsetHead = 4;  // version, layers, transaction, reserved
constexpr std::size_t kMaxValGetKeys = 64;

// Layers keeps its default, UBX_LAYERS_ALL, so these switches are also written to flash, unlike
// the message-output rates below.
UBXValMessage BoolMessage(uint32_t key, bool enable) {
  UBXValMessage m;
  const auto kb = KeyBytes(key);
  m.Payload.Keys.assign(kb.begin(), kb.end());
  m.Payload.Keys.push_back(enable ? 1 : 0);
  return m;
}

std::string HexUpper(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02X}", b);
  return out;
}

}  // namespace

UBXValMessage::UBXValMessage() {
  header.Class = UBX_CFG;
  header.ID = UBX_CFG_VALSET;
}

Bytes UBXValMessage::ToBytes() const {
  ByteView keys = Payload.Keys;
  if (keys.size() > kMaxPayload - kValsetHead) keys = keys.first(kMaxPayload - kValsetHead);
  // Works on a copy: the method is const, and the caller's header keeps whatever Length it had.
  UBXMessageHeader h = header;
  h.Length = static_cast<uint16_t>(keys.size() + kValsetHead);
  Bytes out;
  out.reserve(kFrameOverhead + h.Length);
  const auto head = h.ToBytes();
  out.assign(head.begin(), head.end());
  out.push_back(Payload.Version);
  out.push_back(Payload.Layers);
  out.push_back(Payload.Transaction);
  out.push_back(Payload.Reserved0);
  out.insert(out.end(), keys.begin(), keys.end());
  if (Debug) fmt::print("DEBUG: Message before checksum: {}\n", HexUpper(out));
  // The sum leaves out the sync bytes but covers class, ID, length and payload, so it has to be
  // taken after the last item and before either checksum byte is appended.
  const Checksum ck = Fletcher(ByteView(out).subspan(UBX_SYNC_BYTES_LENGTH));
  if (Debug) fmt::print("DEBUG: Calculated checksum: CK_A={:02X}, CK_B={:02X}\n", ck.ck_a, ck.ck_b);
  out.push_back(ck.ck_a);
  out.push_back(ck.ck_b);
  if (Debug) fmt::print("DEBUG: Final message: {}\n", HexUpper(out));
  return out;
}

void UBXValMessage::SetGNSSConstellation(bool enable, std::array<uint8_t, 4> first,
                                         std::array<uint8_t, 4> second) {
  const uint8_t v = enable ? 1 : 0;
  Payload.Keys.insert(Payload.Keys.end(), first.begin(), first.end());
  Payload.Keys.push_back(v);
  Payload.Keys.insert(Payload.Keys.end(), second.begin(), second.end());
  Payload.Keys.push_back(v);
}

void UBXValMessage::AddItem(uint32_t key, uint64_t value) {
  const auto kb = KeyBytes(key);
  Payload.Keys.insert(Payload.Keys.end(), kb.begin(), kb.end());
  // The key itself decides the width, low byte first; higher bits of the value are dropped. With a
  // two-byte key, 0x1234 is stored as 34 12.
  for (int i = 0; i < conf::KeyValueBytes(key); ++i) {
    Payload.Keys.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

UBXValMessage MakeValSetCfgGalUseOSNMAMessage(bool enable) {
  return BoolMessage(conf::CFG_GAL_USE_OSNMA, enable);
}
UBXValMessage MakeValSetCfgGalOsnmaTimesyncMessage(bool enable) {
  return BoolMessage(conf::CFG_GAL_OSNMA_TIMESYNC, enable);
}
UBXValMessage MakeValSetCfgNavspgOnlyAuthdataMessage(bool enable) {
  return BoolMessage(conf::CFG_NAVSPG_ONLY_AUTHDATA, enable);
}
UBXValMessage MakeValSetCfgNav2NavspgOnlyAuthdataMessage(bool enabled) {
  return BoolMessage(conf::CFG_NAV2_NAVSPG_ONLY_AUTHDATA, enabled);
}
UBXValMessage MakeValSetCfgNavspgAckAidingMessage(bool enable) {
  return BoolMessage(conf::CFG_NAVSPG_ACKAIDING, enable);
}

UBXValMessage MakeValSetCfgMsgoutMessage(std::span<const int64_t> msg_types, int64_t msg_rate) {
  UBXValMessage m;
  m.Payload.Layers = UBX_LAYERS_RAM | UBX_LAYERS_BBR;
  for (int64_t t : msg_types) {
    const auto kb = KeyBytes(static_cast<uint32_t>(static_cast<uint64_t>(t)));
    m.Payload.Keys.insert(m.Payload.Keys.end(), kb.begin(), kb.end());
    // One byte per rate, so only 0 to 255 survive unchanged: 300 would be stored as 44.
    m.Payload.Keys.push_back(static_cast<uint8_t>(static_cast<uint64_t>(msg_rate)));
  }
  return m;
}

Result<Bytes> MakeValGetFrame(uint8_t layer, uint16_t position, std::span<const uint32_t> keys) {
  if (keys.size() > kMaxValGetKeys) {
    return MakeError("at most {} keys fit one configuration get, got {}", kMaxValGetKeys,
                     keys.size());
  }
  // The position travels low byte first: 300 becomes 2C 01. With 64 keys the payload is 4 + 64 * 4
  // = 260 bytes.
  Bytes payload = {UBX_VERSION, layer, static_cast<uint8_t>(position),
                   static_cast<uint8_t>(position >> 8)};
  for (uint32_t k : keys) {
    const auto kb = KeyBytes(k);
    payload.insert(payload.end(), kb.begin(), kb.end());
  }
  return BuildFrame(UBX_CFG, UBX_CFG_VALGET, payload);
}

}  // namespace quorvane::gnss::ubx
