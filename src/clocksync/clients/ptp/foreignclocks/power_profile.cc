/*
 * Extracts the optional TLVs behind an Announce's fixed part into a PowerProfileData. The header
 * is decoded first to learn the message length, then the walk steps from one TLV to the next by
 * each length field and copies out the two kinds it knows.
 */
#include "clocksync/clients/ptp/foreignclocks/power_profile.h"

#include "clocksync/clients/ptp/common/message.h"

namespace quorvane::ptp {

namespace {

// Type, length and the C37.238 body.
constexpr size_t kC37238Size = C37238OrganizationExtensionTLV::kEncodedSize;  // 22
// Type, length, key, current offset, jump seconds, time of next jump, name length.
constexpr size_t kATOIFixedSize = 4 + ATOIFixedFieldsSize;    // 20
constexpr size_t kATOINameLengthOffset = kATOIFixedSize - 1;  // 19

}  // namespace

PowerProfileData ReadPowerProfileTLVs(std::span<const uint8_t> datagram) {
  PowerProfileData out;
  const auto header = DecodeHeader(datagram);
  if (!header) return out;
  const size_t message_length = header->MessageLength;
  if (message_length <= AnnounceMessage::kEncodedSize || datagram.size() < message_length) {
    return out;
  }
  // size_t offsets: a length field of 0xFFFF moves the walk past the end instead of wrapping.
  size_t offset = AnnounceMessage::kEncodedSize;
  // The subtraction cannot wrap: offset starts below the datagram's size, and the break below
  // keeps it at or under that size after each step. Type and length need the 4 bytes asked for
  // here.
  while (datagram.size() - offset >= 4 && offset < message_length) {
    const uint16_t type = static_cast<uint16_t>(datagram[offset] << 8 | datagram[offset + 1]);
    const size_t length = static_cast<size_t>(datagram[offset + 2] << 8 | datagram[offset + 3]);
    if (offset + 4 + length > datagram.size()) break;
    const size_t left = datagram.size() - offset;
    if (type == ORGANIZATION_EXTENSION && left >= kC37238Size) {
      const auto tlv = Decode<C37238OrganizationExtensionTLV>(datagram.subspan(offset));
      if (tlv && tlv->OrganizationId == C37_238_ORGANIZATION_ID) {
        out.C37238Present = true;
        out.C37238GrandmasterID = tlv->GrandmasterID;
        out.C37238GMTimeInaccuracy = tlv->GrandmasterTimeInaccuracy;
        out.C37238TotalTimeInaccuracy = tlv->TotalTimeInaccuracy;
      }
    } else if (type == TLV_ALTERNATE_TIME_OFFSET_INDICATOR && left >= kATOIFixedSize) {
      // The name length is the last of the 20 fixed bytes. With a 3-byte name, 23 bytes must be
      // left, and the reader gets the 19 that follow type and length.
      const size_t name_length = datagram[offset + kATOINameLengthOffset];
      if (left >= kATOIFixedSize + name_length) {
        ByteReader r(datagram.subspan(offset + 4, kATOIFixedSize - 4 + name_length));
        out.ATOIPresent = true;
        out.ATOIKeyField = r.U8();
        out.ATOICurrentOffset = r.I32();
        out.ATOIJumpSeconds = r.I32();
        r.Read(out.ATOITimeOfNextJump);
        // Passes the name length byte, already read above by its offset.
        r.Skip(1);
        const auto name = r.Take(name_length);
        out.ATOIDisplayName.assign(name.begin(), name.end());
      }
    }
    offset += 4 + length;
  }
  return out;
}

}  // namespace quorvane::ptp
