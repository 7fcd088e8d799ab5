// Wire records of a u-blox receiver, written with small little-endian writers for the receiver
// double and the fuzz targets. Each payload writer is the inverse of its reader in
// clocksync/clients/gnss/ubx/payloads.h; the repeated-block writers take the count byte from the
// record unless `count` overrides it (a record whose count does not fit its length).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "clocksync/clients/gnss/ubx/frame.h"
#include "clocksync/clients/gnss/ubx/payloads.h"

namespace quorvane::test_support::gnss_wire {

namespace ubx = gnss::ubx;

// The whole frame; payloads longer than 65535 bytes are cut (the writers stay far below it).
ubx::Bytes Frame(uint8_t cls, uint8_t id, const ubx::Bytes& payload);

ubx::Bytes AckFrame(bool ack, uint8_t cls, uint8_t id);
ubx::Bytes MGAAckPayload(const ubx::UBXMGAAckPayload& p);
ubx::Bytes NavPvtPayload(const ubx::UBXNavPvtPayload& p);
ubx::Bytes NavTimeUTCPayload(const ubx::UBXNavTimeUTCPayload& p);
ubx::Bytes NavTimeTrustedPayload(const ubx::UbxNavTimeTrustedPayload& p);
ubx::Bytes NavSigPayload(const ubx::UbxNavSigPayload& p, std::optional<uint8_t> count = {});
ubx::Bytes RawxPayload(const ubx::UbxRxmRawxPayload& p, std::optional<uint8_t> count = {});
ubx::Bytes SecSigPayload(const ubx::UBXSecSigPayload& p, std::optional<uint8_t> count = {});
ubx::Bytes SecSiglogPayload(const ubx::UBXSecSiglogPayload& p, std::optional<uint8_t> count = {});
// Software and hardware version, then one 30-byte extension per text ("MOD=MAX-M10S").
ubx::Bytes MonVerPayload(const std::string& sw, const std::string& hw,
                         const std::vector<std::string>& extensions);

// Convenience builders of whole frames for the double's scripts.
ubx::Bytes MGAAckFrame(uint8_t type, uint8_t info_code, uint8_t msg_id,
                       std::array<uint8_t, 4> payload_start = {});
ubx::Bytes NavSigFrame(const std::vector<ubx::UbxNavSignal>& sigs);
ubx::Bytes RawxFrame(const std::vector<ubx::UbxRawxMeas>& meas);

}  // namespace quorvane::test_support::gnss_wire
