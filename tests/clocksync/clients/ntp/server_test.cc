// The NTP server's answer, its quality record rules and its two loops (quality subscription and
// the 5 s reference refresh on a manual timer service).
#include "clocksync/clients/ntp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zell/logp.h"

namespace quorvane::ntp {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// A fixed arrival with odd nanoseconds, and an answering time 250 us later, so that swapping the
// receive and transmit stamps would show.
const Time kArrival = adjusttime::FromUnixNanos(1'700'000'000'123'456'789);
const Time kNow = kArrival + 250us;

// Builds a 48-byte request with just the first byte and the transmit time set. The first byte
// packs leap (2 bits), version (3 bits) and mode (3 bits): 0x23 is leap 0, version 4, mode 3, a
// client.
Bytes Request(uint8_t first_byte, uint64_t transmit = 0xDEADBEEF01234567ull) {
  NTPMessage m;
  m.LeapVersionMode = first_byte;
  m.TransmitTime = transmit;
  auto b = EncodeMessage(m);
  return Bytes(b.begin(), b.end());
}

TEST(NtpServerAnswer, NewServerRepliesUnsynchronisedAndEchoesOrigin) {
  NTPServerQuality q;  // a new server's record
  int now_reads = 0;
  // The clock is passed in as a function, so the test can fix the transmit time and count the
  // readings: one per answer.
  auto reply = AnswerRequest(Request(0x23), kArrival, q, [&] {
    ++now_reads;
    return kNow;
  });
  ASSERT_TRUE(reply.ok()) << reply.message();
  ASSERT_TRUE(reply->has_value());
  const auto& bytes = **reply;
  auto m = DecodeMessage(bytes);
  ASSERT_TRUE(m.ok());
  // 0x24 is leap 0, version 4, mode 4, a server's reply. The leap bits say no warning even though
  // stratum 16 marks the server as unsynchronised.
  EXPECT_EQ(bytes[0], 0x24);
  EXPECT_EQ(m->Leap(), LEAP_NO_WARNING);
  EXPECT_EQ(m->Stratum, 16);
  EXPECT_EQ(m->PollInterval, 3);
  EXPECT_EQ(m->ReferenceID, 0u);
  EXPECT_EQ(m->ReferenceTime, 0u);
  // The request's transmit bytes, unchanged, at the origin's place.
  const Bytes req = Request(0x23);
  // Bytes 40 to 47 of the request must reappear as bytes 24 to 31 of the reply, since a client
  // matches a reply to its request by them.
  EXPECT_TRUE(std::equal(req.begin() + 40, req.end(), bytes.begin() + 24));
  EXPECT_EQ(m->ReceiveTime, TimeToNtpTime(kArrival));
  EXPECT_EQ(m->TransmitTime, TimeToNtpTime(kNow));
  EXPECT_EQ(now_reads, 1);
}

TEST(NtpServerAnswer, CarriesTheQualityRecord) {
  NTPServerQuality q;
  q.timeSource = {192, 0, 2, 7};
  q.stratum = 2;
  q.referenceTimestamp = 0x0102030405060708ull;
  q.dispersion = 98;
  q.delay = 0x00010002;
  q.precision = -29;
  auto reply = AnswerRequest(Request(0x23), kArrival, q, [] { return kNow; });
  ASSERT_TRUE(reply.ok() && reply->has_value());
  const auto& b = **reply;
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(b[3], 0xE3);  // -29, the low byte
  // Big-endian on the wire: bytes 4 to 7 are the delay, 8 to 11 the dispersion (98) and 12 to 15
  // the reference ID, here the IPv4 address.
  EXPECT_EQ((Bytes{b.begin() + 4, b.begin() + 16}), (Bytes{0, 1, 0, 2, 0, 0, 0, 98, 192, 0, 2, 7}));
  EXPECT_EQ(DecodeMessage(b)->ReferenceTime, q.referenceTimestamp);
}

// Two kinds of refusal are kept apart: a packet that does not decode gives an error, while a
// well-formed one of the wrong version or mode gives success with no reply. 0xE3 differs from 0x23
// in the leap bits alone and is answered; 0x1B is version 3, and 0x21, 0x24 and 0x25 are modes 1,
// 4 and 5.
TEST(NtpServerAnswer, OnlyVersionFourClientRequestsAreAnswered) {
  struct Case {
    const char* name;
    Bytes request;
    bool decodes;
    bool answered;
  };
  Bytes with_extension = Request(0x23);
  // The 48-byte header with 20 more bytes behind it; extra bytes do not make a request
  // undecodable.
  with_extension.resize(48 + 20, 0xAB);
  Bytes short_one = Request(0x23);
  short_one.resize(47);
  const Case cases[] = {
      {"v4 client", Request(0x23), true, true},
      {"v4 client, leap bits set", Request(0xE3), true, true},
      {"v4 client with extension field", with_extension, true, true},
      {"v3 client", Request(0x1B), true, false},
      {"v4 symmetric active", Request(0x21), true, false},
      {"v4 server", Request(0x24), true, false},
      {"v4 broadcast", Request(0x25), true, false},
      {"47 bytes", short_one, false, false},
      {"empty", Bytes{}, false, false},
  };
  for (const auto& c : cases) {
    auto r = AnswerRequest(c.request, kArrival, NTPServerQuality{}, [] { return kNow; });
    EXPECT_EQ(r.ok(), c.decodes) << c.name;
    // Whether there is a reply can be asked only of a result that holds a value.
    if (r.ok()) {
      EXPECT_EQ(r->has_value(), c.answered) << c.name;
    }
  }
}

TEST(NtpServerAnswer, UndecodableRequestIsLoggedAndDropped) {
  zell::StartLogCapture();
  StopSignal done;
  NTPServer s(done, "eth0", 2);
  const Bytes tiny{0x23, 0, 0};
  EXPECT_FALSE(s.Answer(tiny, kArrival).has_value());
  // The bad packet leaves no trace in the server: the next good request is answered.
  EXPECT_TRUE(s.Answer(Request(0x23), kArrival).has_value());
  EXPECT_THAT(zell::TakeCapturedLogs(),
              Contains(HasSubstr("Unable to decode incoming ntp message: short ntp packet")));
}

// The short form is seconds in 16.16 fixed point, rounded to nearest: 1'500'000 ns is 0.0015 *
// 65536 = 98.3, so 98. 2.5 s is 2 in the upper half and 32768 in the lower. Past 65535 s the value
// sticks at its maximum and does not wrap. INT64_MIN is in the table because its magnitude does
// not fit in an int64_t, so a plain negation would overflow.
TEST(NtpServerQuality, ReferenceFieldsFromAccuracyAndGranularity) {
  struct Case {
    int64_t ns;
    uint32_t short_form;
    int32_t precision;
  };
  const Case cases[] = {
      {0, 0, -29},
      {1'000'000, 66, -9},        // 65.536 -> 66
      {1'500'000, 98, -9},        // 0 s and 98/65536
      {-1'500'000, 98, -9},       // the magnitude counts
      {7'629, 0, -16},            // 0.49997 -> 0
      {7'630, 1, -16},            // 0.50004 -> 1
      {999'999'999, 0x10000, 0},  // the fraction rounds up into the seconds
      {2'500'000'000, (2u << 16) | 32768, 1},
      {70'000 * 1'000'000'000ll, 0xFFFFFFFFu, 16},  // beyond 16 bits of seconds
      {INT64_MIN, 0xFFFFFFFFu, 33},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationToNtpShort(c.ns), c.short_form) << c.ns;
    EXPECT_EQ(PrecisionOf(c.ns), c.precision) << c.ns;
  }

  ReferenceReading r{kArrival, 1'500'000, 30};
  NTPServerQuality q = WithReference(NTPServerQuality{}, r);
  EXPECT_EQ(q.referenceTimestamp, TimeToNtpTime(kArrival));
  EXPECT_EQ(q.dispersion, 98u);
  EXPECT_EQ(q.precision, -9);
  EXPECT_EQ(q.delay, 0u);  // tens of nanoseconds are below 1/65536 s
  // Before the first steering pass: no reference time, not the NTP form of 1970.
  EXPECT_EQ(WithReference(q, ReferenceReading{}).referenceTimestamp, 0u);
}

TEST(NtpServerQuality, TimeSourceRules) {
  using Id = std::array<uint8_t, 4>;
  struct Case {
    uint8_t code;
    std::optional<std::string> upstream;
    Id id;
    uint8_t stratum;
  };
  // Codes 16 and 32 name their source in letters at stratum 1 and ignore the upstream. Codes 64
  // and 80 need an upstream address and give stratum 2; an IPv4-mapped address counts as its IPv4
  // part. With no usable address, or with code 160, the record falls back to a zero ID and stratum
  // 16.
  const Case cases[] = {
      {16, std::nullopt, {'P', 'P', 'S', 0}, 1},
      {32, "192.0.2.1", {'G', 'P', 'S', 0}, 1},
      {64, "192.0.2.1", {192, 0, 2, 1}, 2},
      {80, "10.0.0.1", {10, 0, 0, 1}, 2},
      {80, "::ffff:10.0.0.9", {10, 0, 0, 9}, 2},
      {64, "2001:db8::1", {0x39, 0xab, 0x9b, 0x37}, 2},  // MD5 of the 16 address bytes
      {64, std::nullopt, {0, 0, 0, 0}, 16},
      {80, "not-an-address", {0, 0, 0, 0}, 16},
      {160, "192.0.2.1", {0, 0, 0, 0}, 16},
  };
  StopSignal done;
  NTPServer s(done, "eth0", 2);
  // One server takes all the rows in turn, so a row that should reset the record would fail if it
  // kept the values of the row before it.
  for (const auto& c : cases) {
    s.UpdateTimeSource(c.code, c.upstream);
    EXPECT_EQ(s.Quality()->timeSource, c.id) << int{c.code} << " " << c.upstream.value_or("-");
    EXPECT_EQ(s.Quality()->stratum, c.stratum) << int{c.code} << " " << c.upstream.value_or("-");
  }
}

// A reference source the test scripts and counts.
struct ScriptedReference {
  std::atomic<int> reads{0};
  ReferenceReading reading{kArrival, 1'500'000, 40};
  // The function points back at this object, which therefore has to outlive the server using it.
  ReferenceSource fn() {
    return [this]() -> std::optional<ReferenceReading> {
      ++reads;
      return reading;
    };
  }
};

TEST(NtpServerLoops, ReferenceRefreshEveryFiveSecondsUntilStop) {
  servo::offsets::ManualTimerService timers;
  ScriptedReference ref;
  StopSignal done;
  ServerDeps deps;
  deps.timers = &timers;
  deps.reference = ref.fn();
  NTPServer s(done, "eth0", 2, deps);
  s.RunServer();
  s.UpdateTimeSource(64, "192.0.2.1");

  // The first read comes a full period after the start: none at 4999 ms, one at 5000 ms. The
  // further 10 s bring those at 10 s and 15 s, three in all.
  timers.AdvanceAndRun(4999ms);
  EXPECT_EQ(ref.reads, 0);
  EXPECT_EQ(s.Quality()->dispersion, 0u);
  timers.AdvanceAndRun(1ms);
  EXPECT_EQ(ref.reads, 1);
  EXPECT_EQ(s.Quality()->dispersion, 98u);
  EXPECT_EQ(s.Quality()->referenceTimestamp, TimeToNtpTime(kArrival));
  // The refresh leaves what the quality update set.
  EXPECT_EQ(s.Quality()->stratum, 2);
  EXPECT_EQ(s.Quality()->timeSource, (std::array<uint8_t, 4>{192, 0, 2, 1}));
  timers.AdvanceAndRun(10s);
  EXPECT_EQ(ref.reads, 3);

  done.Stop();  // the agent's stop cancels the refresh
  // The timer is gone as soon as Stop returns, with no need to run the timer service.
  EXPECT_EQ(timers.pending(), 0u);
  timers.AdvanceAndRun(30s);
  EXPECT_EQ(ref.reads, 3);
}

TEST(NtpServerLoops, RefreshGoesAwayWithTheServer) {
  servo::offsets::ManualTimerService timers;
  ScriptedReference ref;
  StopSignal done;
  {
    ServerDeps deps;
    deps.timers = &timers;
    deps.reference = ref.fn();
    NTPServer s(done, "eth0", 2, deps);
    s.RunServer();
    EXPECT_EQ(timers.pending(), 1u);
  }
  // No stop was signalled here, so the server's destructor must cancel the timer itself; one left
  // behind would call into a destroyed server.
  EXPECT_EQ(timers.pending(), 0u);
  timers.AdvanceAndRun(10s);
  EXPECT_EQ(ref.reads, 0);
}

TEST(NtpServerLoops, QualityUpdatesReachTheRecord) {
  config::ClockQualitySection configured;
  servo::ClockQuality quality(configured, "1588-2008");
  StopSignal done;
  ServerDeps deps;
  deps.quality = &quality;
  {
    NTPServer s(done, "eth0", 2, deps);
    s.RunServer();
    servo::ClockQualityValues v;
    v.TimeSource = servo::definitions::TS_NTP;
    v.SourceIP = "198.51.100.4";
    // Subscribing under the server's own name reaches the mailbox that its loop reads, so the
    // value put here arrives there.
    quality.Subscribe("NTP/Server")->Put(v);
    // The record changes on the server's thread, so the test looks for it in real time, for 2000
    // rounds of 1 ms at most.
    for (int i = 0; i < 2000 && s.Quality()->stratum != 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(s.Quality()->stratum, 2);
    EXPECT_EQ(s.Quality()->timeSource, (std::array<uint8_t, 4>{198, 51, 100, 4}));
  }
  // Gone with the server: a later subscriber under the name gets a fresh mailbox.
  EXPECT_FALSE(quality.Unsubscribe("NTP/Server"));
}

}  // namespace
}  // namespace quorvane::ntp
