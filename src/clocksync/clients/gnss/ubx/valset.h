// Configuration set (CFG-VALSET) and get (CFG-VALGET) messages.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "clocksync/clients/gnss/ubx/frame.h"

namespace quorvane::gnss::ubx {

// Layer masks of a configuration set.
inline constexpr uint8_t UBX_LAYERS_RAM = 1;
inline constexpr uint8_t UBX_LAYERS_BBR = 2;  // battery-backed RAM
inline constexpr uint8_t UBX_LAYERS_FLASH = 4;
inline constexpr uint8_t UBX_LAYERS_ALL = 7;
// Layer numbers of a configuration get.
inline constexpr uint8_t UBX_VALGET_LAYER_RAM = 0;
inline constexpr uint8_t UBX_VALGET_LAYER_BBR = 1;
inline constexpr uint8_t UBX_VALGET_LAYER_FLASH = 2;
inline constexpr uint8_t UBX_VALGET_LAYER_DEFAULT = 7;
inline constexpr uint8_t UBX_VERSION = 0;

struct UBXValMessagePayload {
  uint8_t Version = UBX_VERSION;
  uint8_t Layers = UBX_LAYERS_ALL;
  uint8_t Transaction = 0;
  uint8_t Reserved0 = 0;
  Bytes Keys;  // items: 32-bit key ID (little-endian), then the value in the key's size
};

// The little-endian bytes of a key ID.
inline std::array<uint8_t, 4> KeyBytes(uint32_t key) {
  return {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8),
          static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 24)};
}

class UBXValMessage : public UBXMessage {
 public:
  UBXValMessage();

  UBXMessageHeader header;  // Length is set when serialised
  UBXValMessagePayload Payload;
  bool Debug = false;  // print the frame on standard output while serialising

  UBXMessageHeader GetHeader() const override { return header; }
  // The whole frame; Length = Keys + 4. A Keys run too long for the 16-bit length is cut to
  // fit rather than sent with a wrapped length (the builders stay far below it).
  Bytes ToBytes() const override;

  // Appends two boolean items with the same value: typically a constellation key, then a signal
  // key. The key bytes are taken as given.
  void SetGNSSConstellation(bool enable, std::array<uint8_t, 4> first,
                            std::array<uint8_t, 4> second);
  // Appends one item, the value in as many bytes as the key's size field gives.
  void AddItem(uint32_t key, uint64_t value);
};

UBXValMessage MakeValSetCfgGalUseOSNMAMessage(bool enable);
UBXValMessage MakeValSetCfgGalOsnmaTimesyncMessage(bool enable);
UBXValMessage MakeValSetCfgNavspgOnlyAuthdataMessage(bool enable);
UBXValMessage MakeValSetCfgNav2NavspgOnlyAuthdataMessage(bool enabled);
UBXValMessage MakeValSetCfgNavspgAckAidingMessage(bool enable);
// Every listed message-output key (low 32 bits) at the same rate (low 8 bits); layers RAM and BBR.
UBXValMessage MakeValSetCfgMsgoutMessage(std::span<const int64_t> msg_types, int64_t msg_rate);

// CFG-VALGET poll of `keys` from `layer` (UBX_VALGET_LAYER_*), starting at `position`. At most 64
// keys fit one request; more are refused.
Result<Bytes> MakeValGetFrame(uint8_t layer, uint16_t position, std::span<const uint32_t> keys);

}  // namespace quorvane::gnss::ubx
