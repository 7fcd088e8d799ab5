/*
 * Builds Announce datagrams with power-profile TLVs behind the fixed 64-byte message, damages
 * chosen bytes and checks what the reader still reports. Bytes returns an editable copy of a
 * well-formed datagram, so each test breaks just one thing. Offsets written as 64 plus something
 * count from the first TLV.
 */
#include "clocksync/clients/ptp/foreignclocks/power_profile.h"

#include <gtest/gtest.h>

#include <vector>

#include "announce_builder.h"

namespace quorvane::ptp {
namespace {

using test::AnnounceSpec;

// The two inaccuracies differ so that swapped fields would be caught. The id is a parameter so
// that several of these TLVs in one datagram can be told apart.
C37238OrganizationExtensionTLV C37(uint16_t gm_id) {
  C37238OrganizationExtensionTLV t;
  t.GrandmasterID = gm_id;
  t.GrandmasterTimeInaccuracy = 50;
  t.TotalTimeInaccuracy = 70;
  return t;
}

// The negative offset checks the sign, and the six different bytes of the jump time check that it
// is read high byte first.
AlternateTimeOffsetIndicatorTLV Atoi(std::string name) {
  AlternateTimeOffsetIndicatorTLV t;
  t.KeyField = 3;
  t.CurrentOffset = -3600;
  t.JumpSeconds = 3600;
  t.TimeOfNextJump = 0x010203040506;
  t.DisplayName = std::move(name);
  return t;
}

// The datagram's bytes, editable.
template <typename... TLVs>
std::vector<uint8_t> Bytes(const TLVs&... tlvs) {
  const Message m = test::AnnounceDatagram(AnnounceSpec{}, tlvs...);
  auto b = m.data.bytes();
  return {b.begin(), b.end()};
}

// The length is a big-endian 16-bit field, so 64 is stored as 00 40. The buffer must hold at least
// four bytes.
void SetLength(std::vector<uint8_t>& b, size_t n) {
  b[2] = static_cast<uint8_t>(n >> 8);
  b[3] = static_cast<uint8_t>(n);
}

TEST(PowerProfileTLVs, BothKindsRead) {
  const auto p = ReadPowerProfileTLVs(Bytes(C37(0x1234), Atoi("CEST")));
  EXPECT_TRUE(p.C37238Present);
  EXPECT_EQ(p.C37238GrandmasterID, 0x1234);
  EXPECT_EQ(p.C37238GMTimeInaccuracy, 50u);
  EXPECT_EQ(p.C37238TotalTimeInaccuracy, 70u);
  EXPECT_TRUE(p.ATOIPresent);
  EXPECT_EQ(p.ATOIKeyField, 3);
  EXPECT_EQ(p.ATOICurrentOffset, -3600);
  EXPECT_EQ(p.ATOIJumpSeconds, 3600);
  EXPECT_EQ(p.ATOITimeOfNextJump, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(p.ATOIDisplayName, "CEST");
}

// Each kind is replaced on its own, so the last TLV of both kinds is the one reported.
TEST(PowerProfileTLVs, LaterTLVReplacesEarlier) {
  const auto p = ReadPowerProfileTLVs(Bytes(C37(1), Atoi("A"), C37(2), Atoi("BB")));
  EXPECT_EQ(p.C37238GrandmasterID, 2);
  EXPECT_EQ(p.ATOIDisplayName, "BB");
}

TEST(PowerProfileTLVs, WhatIsIgnored) {
  const PowerProfileData none;
  {
    SCOPED_TRACE("message length 64 with a longer datagram");
    auto b = Bytes(C37(1));
    // The header's length bounds the walk, so a TLV lying beyond it is not read although its bytes
    // are there.
    SetLength(b, 64);
    EXPECT_EQ(ReadPowerProfileTLVs(b), none);
  }
  {
    SCOPED_TRACE("datagram shorter than its message length");
    auto b = Bytes(C37(1));
    // One missing byte rejects the whole datagram, not just the TLV that lost it.
    b.pop_back();
    EXPECT_EQ(ReadPowerProfileTLVs(b), none);
  }
  {
    SCOPED_TRACE("another organisation");
    auto t = C37(1);
    t.OrganizationId = {0x00, 0x80, 0xC2};
    EXPECT_FALSE(ReadPowerProfileTLVs(Bytes(t)).C37238Present);
  }
  {
    SCOPED_TRACE("other subtype is taken");
    auto t = C37(1);
    t.OrganizationSubType = {0, 0, 9};
    EXPECT_TRUE(ReadPowerProfileTLVs(Bytes(t)).C37238Present);
  }
  {
    SCOPED_TRACE("header only");
    auto b = Bytes();
    b.resize(20);
    EXPECT_EQ(ReadPowerProfileTLVs(b), none);
  }
}

// A TLV that claims too much stops the walk but does not undo what was read before it.
TEST(PowerProfileTLVs, TruncatedTLVEndsTheWalkKeepingWhatWasFound) {
  auto b = Bytes(C37(7), Atoi("NAME"));
  // The ATOI claims more than the datagram holds.
  const size_t atoi_at = 64 + 22;
  b[atoi_at + 2] = 0x00;
  b[atoi_at + 3] = 0xF0;
  SetLength(b, b.size());
  const auto p = ReadPowerProfileTLVs(b);
  EXPECT_TRUE(p.C37238Present);
  EXPECT_FALSE(p.ATOIPresent);
}

// The claimed length is 65535. An offset kept in 16 bits would go from 64 to 64 + 4 + 65535 =
// 65603, wrap to 67 and read on inside the datagram.
TEST(PowerProfileTLVs, HugeLengthDoesNotWrapTheWalk) {
  auto b = Bytes(Atoi("X"), C37(1));
  b[64 + 2] = 0xFF;
  b[64 + 3] = 0xFF;
  EXPECT_EQ(ReadPowerProfileTLVs(b), PowerProfileData{});
}

TEST(PowerProfileTLVs, NameLengthPastTheDatagramIsIgnored) {
  auto b = Bytes(Atoi("AB"));
  // A name of 200 bytes in a TLV whose length field still fits the datagram.
  b[64 + 19] = 200;
  EXPECT_FALSE(ReadPowerProfileTLVs(b).ATOIPresent);
}

TEST(PowerProfileTLVs, EveryTruncationIsSafe) {
  const auto full = Bytes(C37(1), Atoi("Pacific/Auckland"), C37(2));
  for (size_t n = 0; n <= full.size(); ++n) {
    std::vector<uint8_t> b(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // The length is made to match each cut, so the walk itself has to meet it instead of the
    // length check refusing the datagram. Prefixes below four bytes have no length field to write.
    if (b.size() >= 4) SetLength(b, n);
    const auto p = ReadPowerProfileTLVs(b);
    if (n == full.size()) {
      EXPECT_EQ(p.C37238GrandmasterID, 2);
    }
  }
}

}  // namespace
}  // namespace quorvane::ptp
