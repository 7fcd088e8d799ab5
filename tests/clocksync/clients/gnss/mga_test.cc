/*
 * Checks the frames built for time, Merkle root and public key assistance. Complete frames are
 * compared with reference bytes, bad input is matched to its error text, and single bytes are read
 * at the edges of the time range. The last test covers the text lines that describe a frame in
 * logs.
 */
#include "clocksync/clients/gnss/ubx/mga.h"

#include <gtest/gtest.h>

#include <chrono>

#include "clocksync/clients/gnss/ubx_frames.h"

namespace quorvane::gnss::ubx {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace frames = ubx::testing;

TEST(MgaMessages, FramesMatchTheReferenceFrames) {
  const auto t = sys_days(2026y / 12 / 14) + 20h + 10min + 45s + 500ms;
  EXPECT_EQ(*BuildMGAINITimeUTC(t, 18, 2), frames::kMgaIniTimeUtc);
  EXPECT_EQ(*BuildMGAGalOSNMAMerkleRoot(frames::Counting(0, 31), MerkleApplicabilityCurrent),
            frames::kMgaGalMerkleRoot);
  // A compressed point is one prefix byte and the X coordinate: 1 + 32 = 33 bytes for P-256, 1 +
  // 66 = 67 for P-521.
  EXPECT_EQ(
      *BuildMGAGalOSNMAPublicKey(frames::Cat({{0x02}, Bytes(32, 0x11)}), 0, PubKeyTypeECDSA_P256),
      frames::kMgaGalKeyP256);
  EXPECT_EQ(
      *BuildMGAGalOSNMAPublicKey(frames::Cat({{0x03}, Bytes(66, 0x22)}), 5, PubKeyTypeECDSA_P521),
      frames::kMgaGalKeyP521);
  // Header and checksum take 8 of the 80 bytes, leaving a 72-byte payload, of which the point
  // fills 67.
  EXPECT_EQ(frames::kMgaGalKeyP521.size(), 80u);

  auto future = BuildMGAGalOSNMAMerkleRoot(Bytes(32, 0xAB), MerkleApplicabilityFuture);
  ASSERT_TRUE(future.ok());
  // Index 8 is payload byte 2, as the header takes the first six bytes.
  EXPECT_EQ((*future)[8], 1);
}

TEST(MgaMessages, InputsAreCheckedInOrder) {
  const Bytes p256 = frames::Cat({{0x02}, Bytes(32, 0x11)});
  struct Case {
    const char* name;
    Result<Bytes> got;
    const char* error;
  };
  // Several cases carry more than one bad argument, so the text shows which check comes first:
  // prefix 04 is reported before PKID 99, and PKID 16 before key type 9.
  const Case cases[] = {
      // The length is looked at before the applicability.
      {"root 31", BuildMGAGalOSNMAMerkleRoot(Bytes(31), 2), "merkle root must be 32 bytes, got 31"},
      {"applicability 2", BuildMGAGalOSNMAMerkleRoot(Bytes(32), 2),
       "applicability must be 0 (current) or 1 (future), got 2"},
      {"point 34", BuildMGAGalOSNMAPublicKey(Bytes(34, 0x02), 99, 9),
       "compressed public key point must be 33 or 67 bytes, got 34"},
      {"prefix 04", BuildMGAGalOSNMAPublicKey(frames::Cat({{0x04}, Bytes(32)}), 99, 9),
       "compressed point must start with 0x02 or 0x03, got 0x04"},
      {"prefix 0a", BuildMGAGalOSNMAPublicKey(frames::Cat({{0x0A}, Bytes(66)}), 0, 3),
       "compressed point must start with 0x02 or 0x03, got 0x0a"},
      {"pkid 16", BuildMGAGalOSNMAPublicKey(p256, 16, 9), "PKID must be 0-15 (4 bits), got 16"},
      {"pkid -1", BuildMGAGalOSNMAPublicKey(p256, -1, 1), "PKID must be 0-15 (4 bits), got -1"},
      {"key type 2", BuildMGAGalOSNMAPublicKey(p256, 15, 2),
       "pubKeyType must be 1 (P-256) or 3 (P-521), got 2"},
      {"1999", BuildMGAINITimeUTC(sys_days(1999y / 12 / 31) + 23h + 59min + 59s + 900ms, 18, 2),
       "time out of range: 1999-12-31 23:59:59.9 +0000 UTC"},
      {"2100", BuildMGAINITimeUTC(sys_days(2100y / 1 / 1), 18, 2),
       "time out of range: 2100-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.message(), c.error) << c.name;
  }
}

TEST(MgaMessages, TimeFieldsEdges) {
  // The first instant of 2000 is still accepted, while 1999 is refused above.
  auto unknown_leap = BuildMGAINITimeUTC(sys_days(2000y / 1 / 1), -128, 65535);
  ASSERT_TRUE(unknown_leap.ok());
  const Bytes& f = *unknown_leap;
  ASSERT_EQ(f.size(), 32u);
  EXPECT_EQ(f[6 + 3], 0x80);
  // 2000 is 0x07D0, stored low byte first.
  EXPECT_EQ(f[6 + 4], 0xD0);  // 2000
  EXPECT_EQ(f[6 + 5], 0x07);
  EXPECT_EQ(f[6 + 16], 0xFF);
  EXPECT_EQ(f[6 + 17], 0xFF);
  // One nanosecond before 2100, the latest time accepted. The leap second count -5 becomes 256 - 5
  // = 251, or 0xFB.
  auto last = BuildMGAINITimeUTC(sys_days(2099y / 12 / 31) + 86399s + 999999999ns, -5, 0);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)[6 + 3], 0xFB);
  EXPECT_EQ((*last)[6 + 10], 59);
  EXPECT_EQ(Bytes(last->begin() + 6 + 12, last->begin() + 6 + 16),
            (Bytes{0xFF, 0xC9, 0x9A, 0x3B}));  // 999999999
}

TEST(MgaMessages, DebugLines) {
  // The checksum runs over 01 07 00 00: the bytes add up to 0x08, and the running sums 1, 8, 8, 8
  // add up to 0x19.
  EXPECT_EQ(FrameDebugLine(frames::kPollNavPvt),
            "UBX frame: class=0x01 id=0x07 len=0 ck_a=0x08 ck_b=0x19");
  EXPECT_EQ(FrameHexDumpLine(frames::kPollNavPvt), "UBX hex dump (8 bytes): b562010700000819");
  EXPECT_EQ(FrameDebugLine(frames::kMgaGalMerkleRoot),
            "UBX frame: class=0x13 id=0x02 len=36 ck_a=0x31 ck_b=0x0E");
}

}  // namespace
}  // namespace quorvane::gnss::ubx
