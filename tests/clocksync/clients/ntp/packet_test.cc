// Codec and time conversions of the NTP header: bounds, rounding, the 2036 era wrap.
#include "clocksync/clients/ntp/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane::ntp {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Time Unix(int64_t s, int64_t ns = 0) { return adjusttime::FromUnixNanos(s * 1'000'000'000 + ns); }

TEST(NtpPacket, EncodeDecodeRoundTripBigEndian) {
  NTPMessage m;
  m.LeapVersionMode = 0x24;
  m.Stratum = 8;
  m.PollInterval = -3;
  m.Precision = -20;
  m.RootDelay = 0x01020304;
  m.RootDispersion = 0x05060708;
  m.ReferenceID = 0x7F7F0101;
  m.ReferenceTime = 0x1112131415161718;
  m.OriginTime = 0x2122232425262728;
  m.ReceiveTime = 0x3132333435363738;
  m.TransmitTime = 0x4142434445464748;
  auto b = EncodeMessage(m);
  EXPECT_EQ(b[0], 0x24);
  EXPECT_EQ(b[2], 0xFD);
  EXPECT_EQ(b[4], 0x01);
  EXPECT_EQ(b[12], 0x7F);
  EXPECT_EQ(b[40], 0x41);
  EXPECT_EQ(b[47], 0x48);
  auto d = DecodeMessage(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, m);
  EXPECT_EQ(d->Leap(), 0);
  EXPECT_EQ(d->Version(), 4);
  EXPECT_EQ(d->Mode(), 4);
}

TEST(NtpPacket, ShortInputIsRejectedLongerInputReadsOnlyTheHeader) {
  std::vector<uint8_t> buf(200, 0xAB);
  for (size_t n : {0, 1, 40, 47}) {
    // A view of exactly n bytes: nothing past it may be read (ASan checks the heap copy).
    std::vector<uint8_t> exact(buf.begin(), buf.begin() + static_cast<long>(n));
    EXPECT_FALSE(DecodeMessage(exact).ok()) << n;
  }
  for (size_t n : {48, 68, 200}) {
    std::vector<uint8_t> exact(buf.begin(), buf.begin() + static_cast<long>(n));
    auto d = DecodeMessage(exact);
    ASSERT_TRUE(d.ok()) << n;
    EXPECT_EQ(d->TransmitTime, 0xABABABABABABABABull);
  }
}

TEST(NtpTime, ConversionsRoundToNearest) {
  struct Case {
    uint64_t ntp;
    int64_t ns;
  };
  // fraction * 1e9 / 2^32, halves up.
  const Case cases[] = {
      {0, 0},
      {uint64_t{1} << 32, 1'000'000'000},
      {uint64_t{1} << 31, 500'000'000},
      {1, 0},                       // 0.23 ns
      {2, 0},                       // 0.47 ns
      {3, 1},                       // 0.70 ns
      {0xFFFFFFFF, 1'000'000'000},  // 0.99999999977 s rounds up to the next second
  };
  for (const auto& c : cases) EXPECT_EQ(NtpTimeToDuration(c.ntp).count(), c.ns) << c.ntp;

  // A half nanosecond exactly: 2^32 / 1e9 * 0.5 is not an integer, so check the short form,
  // where 1/2^16 s = 15258.7890625 ns: value 1 -> 15259 (nearest).
  EXPECT_EQ(NtpTimeShortToDuration(1).count(), 15259);
  EXPECT_EQ(NtpTimeShortToDuration(0x00010000).count(), 1'000'000'000);
  EXPECT_EQ(NtpTimeShortToDuration(0x00018000).count(), 1'500'000'000);
  // 98/65536 s = 1.495361328125 ms
  EXPECT_EQ(NtpTimeShortToDuration(98).count(), 1'495'361);
}

TEST(NtpTime, TimeToNtpAndBackIsExactAtNanoseconds) {
  // The Unix epoch is NTP second 2208988800.
  EXPECT_EQ(TimeToNtpTime(Unix(0)), uint64_t{2'208'988'800} << 32);
  EXPECT_EQ(TimeToNtpTime(Unix(0, 500'000'000)), (uint64_t{2'208'988'800} << 32) | 0x80000000u);
  for (int64_t ns : {0LL, 1LL, 2LL, 499'999'999LL, 999'999'999LL, 123'456'789LL}) {
    const Time t = Unix(1'700'000'000, ns);
    EXPECT_EQ(NtpTimeToTime(TimeToNtpTime(t), t), t) << ns;
  }
}

TEST(NtpTime, EraClosestToTheReferenceAcrossThe2036Wrap) {
  // 2036-02-07 06:28:16 UTC: NTP seconds wrap to 0.
  const int64_t wrap = (int64_t{1} << 32) - 2'208'988'800;
  EXPECT_EQ(TimeToNtpTime(Unix(wrap)) >> 32, 0u);
  EXPECT_EQ(TimeToNtpTime(Unix(wrap + 5)) >> 32, 5u);

  struct Case {
    int64_t reference;  // Unix seconds
    uint64_t ntp_seconds;
    int64_t expect;  // Unix seconds
  };
  const Case cases[] = {
      {wrap - 2, 3, wrap + 3},           // reply after the wrap, request before
      {wrap + 2, 0xFFFFFFFE, wrap - 2},  // reply before the wrap, request after
      {wrap + 100, 100, wrap + 100},     // both after
      {1'700'000'000, (1'700'000'000 + 2'208'988'800ull) & 0xFFFFFFFF, 1'700'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NtpTimeToTime(c.ntp_seconds << 32, Unix(c.reference)), Unix(c.expect))
        << c.reference << " " << c.ntp_seconds;
  }
}

TEST(NtpTime, Log2Seconds) {
  struct Case {
    int8_t exp;
    int64_t ns;
  };
  const Case cases[] = {{0, 1'000'000'000}, {3, 8'000'000'000},
                        {-1, 500'000'000},  {-20, 953},
                        {-29, 1},           {-30, 0},
                        {-128, 0},          {33, 8'589'934'592'000'000'000},
                        {34, INT64_MAX},    {127, 0}};
  for (const auto& c : cases) EXPECT_EQ(Log2SecondsToDuration(c.exp).count(), c.ns) << int{c.exp};
}

}  // namespace
}  // namespace quorvane::ntp
