// The Linux backend against a recording kernel table: exact struct timex / timespec, the write
// gate, error reporting. Only the last group touches the real kernel, and only to read.
#include "clocksync/servo/adjusttime/linux_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/clock.h"
#include "common/numeric.h"
#include "support/log_events.h"
#include "zell/logp.h"

namespace quorvane::adjusttime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Never calls the kernel. Reads come from programmable state; writes are recorded (and, when
// accepted, applied to that state so the read-back sees them).
class RecordingKernel final : public KernelCalls {
 public:
  struct Call {
    std::string name;  // "gettime", "settime", "adjtimex", "capget"
    timespec ts{};
    timex tx{};
  };

  int ClockGettime(clockid_t id, timespec* ts) override {
    EXPECT_EQ(id, CLOCK_REALTIME);
    *ts = now;
    calls.push_back({"gettime", now, {}});
    return 0;
  }
  int ClockSettime(clockid_t id, const timespec* ts) override {
    EXPECT_EQ(id, CLOCK_REALTIME);
    calls.push_back({"settime", *ts, {}});
    if (write_errno != 0) {
      errno = write_errno;
      return -1;
    }
    now = *ts;
    return 0;
  }
  int Adjtimex(timex* tx) override {
    calls.push_back({"adjtimex", {}, *tx});
    if (tx->modes == 0) {
      if (read_errno != 0) {
        errno = read_errno;
        return -1;
      }
      tx->tick = tick;
      tx->freq = freq;
      return TIME_ERROR;
    }
    if (write_errno != 0) {
      errno = write_errno;
      return -1;
    }
    if (tx->modes & ADJ_TICK) tick = tx->tick;
    if (tx->modes & ADJ_FREQUENCY) freq = tx->freq;
    return TIME_ERROR;
  }
  int Capget(cap_user_header_t header, cap_user_data_t data) override {
    calls.push_back({"capget", {}, {}});
    EXPECT_EQ(header->version, static_cast<uint32_t>(_LINUX_CAPABILITY_VERSION_3));
    data[0].effective = effective_caps;
    return 0;
  }
  long ClockTicksPerSecond() override { return 100; }

  std::vector<Call> Writes() const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.name == "settime" || (c.name == "adjtimex" && c.tx.modes != 0)) out.push_back(c);
    }
    return out;
  }

  timespec now{1700000000, 500};
  long tick = 10000;
  long freq = 0;
  int read_errno = 0;
  int write_errno = 0;
  uint32_t effective_caps = 1u << CAP_SYS_TIME;
  std::vector<Call> calls;
};

std::vector<std::string> Messages() { return test_support::TakeCapturedMessages(); }

TEST(KernelRateTest, MapsRatesToTickAndFrequencyExactly) {
  struct Case {
    int64_t ppb;
    long tick;
    long freq;
  };
  const Case cases[] = {
      {0, 10000, 0},
      {1, 10000, 66},  // 65.536 rounds up
      {-1, 10000, -66},
      {10000, 10000, 655360},
      {-10000, 10000, -655360},
      {500000, 10000, 32768000},  // the whole +-500 ppm fits the frequency field
      {-500000, 10000, -32768000},
      {500001, 10005, 66},  // beyond it the tick takes whole 100 ppm steps, toward zero
      {-500001, 9995, -66},
      {12345678, 10123, 2993553},
      {100000000, 11000, 0},
      {-100000000, 9000, 0},
      {250000000, 11000, 0},  // clamped to +-10 %
      {INT64_MIN, 9000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RateToKernel(c.ppb, 10000), (KernelRate{c.tick, c.freq})) << c.ppb;
  }
}

TEST(KernelRateTest, EveryIntegerRateRoundTrips) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int64_t> any(-kMaxFrequencyPpb, kMaxFrequencyPpb);
  std::uniform_int_distribution<int64_t> near(-600000, 600000);
  for (int i = 0; i < 200000; ++i) {
    const int64_t f = (i % 2) ? any(rng) : near(rng);
    ASSERT_EQ(KernelToRate(RateToKernel(f, 10000), 10000), f);
  }
  // A rate set by someone else through the tick alone reads back too.
  EXPECT_EQ(KernelToRate({10001, 0}, 10000), 100000);
  EXPECT_EQ(KernelToRate({9999, -65536}, 10000), -101000);
}

class LinuxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { zell::StartLogCapture(); }
  RecordingKernel kernel_;
  ManualClock clock_;
};

TEST_F(LinuxBackendTest, StartChecksTheTimePrivilegeAndReportsNoPreciseSetter) {
  LinuxClockBackend backend(kernel_, true, clock_);
  EXPECT_FALSE(backend.Start(true));
  EXPECT_FALSE(backend.UsingSetPreciseTime());
  EXPECT_EQ(backend.ClockPeriod(), 1);
  EXPECT_EQ(backend.ClockUpdateFrequency(), 1'000'000'000);
  EXPECT_THAT(Messages(), ElementsAre("Application privileges successfully adjusted"));
  EXPECT_TRUE(kernel_.Writes().empty());

  kernel_.effective_caps = 0;
  LinuxClockBackend unprivileged(kernel_, true, clock_);
  EXPECT_FALSE(unprivileged.Start(false));
  EXPECT_THAT(Messages(), ElementsAre("Could not adjust token privileges"));
}

TEST_F(LinuxBackendTest, SetFrequencyWritesOnlyFrequencyAndTickAndReadsBack) {
  LinuxClockBackend backend(kernel_, true, clock_);
  EXPECT_FALSE(backend.Start(false));
  kernel_.calls.clear();
  for (int64_t f : {int64_t{12345}, int64_t{-700001}, int64_t{0}}) {
    ASSERT_TRUE(backend.SetFrequency(f).ok());
    const timex tx = kernel_.Writes().back().tx;
    const KernelRate want = RateToKernel(f, 10000);
    // ADJ_STATUS is never written: the kernel keeps STA_UNSYNC and leaves the RTC alone.
    EXPECT_EQ(tx.modes, static_cast<unsigned>(ADJ_FREQUENCY | ADJ_TICK));
    EXPECT_EQ(tx.freq, want.freq);
    EXPECT_EQ(tx.tick, want.tick);
    EXPECT_EQ(backend.GetClockFrequency(), f);
    const SystemTimeAdjustmentParameters p = backend.GetSystemTimeAdjustmentParameters();
    EXPECT_EQ(p.clockperiod, 1'000'000'000u);
    EXPECT_EQ(static_cast<int64_t>(p.adjclockperiod - p.clockperiod), f);
  }
  EXPECT_EQ(kernel_.Writes().size(), 3u);
}

TEST_F(LinuxBackendTest, ReadBackShowsARateSetBySomeoneElse) {
  kernel_.tick = 10001;
  kernel_.freq = 12 * 65536;  // +12 ppm
  LinuxClockBackend backend(kernel_, false, clock_);
  EXPECT_FALSE(backend.Start(false));
  EXPECT_EQ(backend.GetClockFrequency(), 112000);
  EXPECT_TRUE(kernel_.Writes().empty());
}

TEST_F(LinuxBackendTest, StepsReadTheTimeImmediatelyBeforeSettingIt) {
  LinuxClockBackend backend(kernel_, true, clock_);
  EXPECT_FALSE(backend.Start(false));
  struct Case {
    timespec now;
    int64_t offset;
    timespec want;
  };
  const Case cases[] = {
      {{1000, 999999999}, 2, {1001, 1}},
      {{1000, 5}, -6, {999, 999999999}},
      {{1000, 5}, 0, {1000, 5}},  // 0 still steps
      {{1000, 0}, -2'000'000'000, {998, 0}},
  };
  for (const Case& c : cases) {
    kernel_.now = c.now;
    kernel_.calls.clear();
    ASSERT_TRUE(backend.SetOffset(c.offset).ok());
    ASSERT_EQ(kernel_.calls.size(), 2u);
    EXPECT_EQ(kernel_.calls[0].name, "gettime");
    EXPECT_EQ(kernel_.calls[1].name, "settime");
    EXPECT_EQ(kernel_.calls[1].ts.tv_sec, c.want.tv_sec) << c.offset;
    EXPECT_EQ(kernel_.calls[1].ts.tv_nsec, c.want.tv_nsec) << c.offset;
  }
  kernel_.calls.clear();
  ASSERT_TRUE(backend.SetPlatformTime(Time{}).ok());
  ASSERT_TRUE(backend.SetPlatformTime(FromUnixNanos(-1)).ok());
  ASSERT_TRUE(backend.SetPlatformTime(FromUnixNanos(1'700'000'000'123'456'789)).ok());
  const auto w = kernel_.Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].ts.tv_sec, 0);
  EXPECT_EQ(w[0].ts.tv_nsec, 0);
  EXPECT_EQ(w[1].ts.tv_sec, -1);
  EXPECT_EQ(w[1].ts.tv_nsec, 999999999);
  EXPECT_EQ(w[2].ts.tv_sec, 1'700'000'000);
  EXPECT_EQ(w[2].ts.tv_nsec, 123456789);
}

TEST_F(LinuxBackendTest, WritesAreUnreachableWithoutClockAdjustment) {
  LinuxClockBackend backend(kernel_, false, clock_);
  EXPECT_FALSE(backend.Start(true));
  Messages();
  const Status f = backend.SetFrequency(1000);
  const Status o = backend.SetOffset(1);
  const Status t = backend.SetPlatformTime(Time{});
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(o.ok());
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(f.message(), "clock adjustment is disabled");
  EXPECT_TRUE(kernel_.Writes().empty());
  EXPECT_THAT(Messages(),
              ElementsAre("Unable to set the clock frequency: clock adjustment is disabled",
                          "Unable to step the clock: clock adjustment is disabled"));
}

TEST_F(LinuxBackendTest, FailedWritesAreReportedAndRepeatedStepErrorsRateLimited) {
  LinuxClockBackend backend(kernel_, true, clock_);
  EXPECT_FALSE(backend.Start(false));
  Messages();
  kernel_.write_errno = EPERM;
  const Status f = backend.SetFrequency(-5);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.message(),
            "adjtimex failed setting the frequency to -5 ppb: Operation not permitted");
  EXPECT_EQ(kernel_.freq, 0);  // the rate in force stays

  // The step check retries every second: one error line per minute, every failure reported.
  for (int i = 0; i < 5; ++i) {
    const Status s = backend.SetOffset(1'000'000'000);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "clock_settime failed: Operation not permitted");
    clock_.Advance(std::chrono::seconds(1));
  }
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(backend.SetPlatformTime(Time{}).ok());
  EXPECT_THAT(
      Messages(),
      ElementsAre("adjtimex failed setting the frequency to -5 ppb: Operation not permitted",
                  "clock_settime failed: Operation not permitted",
                  "clock_settime failed: Operation not permitted"));
}

TEST_F(LinuxBackendTest, AnUnreadableIncrementRefusesWritesInsteadOfDividingByZero) {
  kernel_.read_errno = EINVAL;
  LinuxClockBackend backend(kernel_, true, clock_);
  EXPECT_FALSE(backend.Start(false));
  EXPECT_EQ(backend.ClockPeriod(), 0);
  EXPECT_EQ(backend.GetSystemTimeAdjustmentParameters(), SystemTimeAdjustmentParameters{});
  EXPECT_EQ(backend.GetClockFrequency(), 0);
  const Status s = backend.SetFrequency(100);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("time increment reads 0"));
  EXPECT_FALSE(backend.SetOffset(0).ok());
  EXPECT_TRUE(kernel_.Writes().empty());
}

// The real kernel, reads only: the backend is built with writes refused.
TEST(LinuxBackendRealKernelTest, ReadsTheSystemClock) {
  LinuxClockBackend backend(RealKernelCalls(), /*writes_allowed=*/false);
  EXPECT_FALSE(backend.Start(false));
  EXPECT_EQ(backend.ClockPeriod(), 1);
  const auto before = std::chrono::system_clock::now();
  const Time a = backend.GetPreciseTime();
  const Time b = GetPreciseTime();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, a);
  EXPECT_LE(a, b);
  EXPECT_LE(b, after);
  const Result<int64_t> g = backend.GetClockGranularity();
  ASSERT_TRUE(g.ok());
  EXPECT_GE(*g, 0);
  EXPECT_LT(*g, 1'000'000);
  EXPECT_LE(SaturatingAbs(backend.GetClockFrequency()), kMaxFrequencyPpb);
  EXPECT_FALSE(backend.SetFrequency(backend.GetClockFrequency()).ok());
}

// With no test backend installed the process-wide one is Linux, gated by adjust_clock (off by
// default), so it refuses writes.
TEST(LinuxBackendRealKernelTest, ProcessBackendRefusesWritesByDefault) {
  ClockBackend& backend = GetBackend();
  ASSERT_NE(dynamic_cast<LinuxClockBackend*>(&backend), nullptr);
  EXPECT_FALSE(dynamic_cast<LinuxClockBackend&>(backend).writes_allowed());
  EXPECT_FALSE(backend.SetOffset(0).ok());
}

// The real clock 1000 s ahead, as a simulated clock may run; the first read is preempted for 5 ms
// right after it took the time.
class AheadKernel final : public KernelCalls {
 public:
  int ClockGettime(clockid_t, timespec* ts) override {
    ::clock_gettime(CLOCK_REALTIME, ts);
    ts->tv_sec += 1000;
    if (reads_++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  }
  int ClockSettime(clockid_t, const timespec*) override { return -1; }
  int Adjtimex(timex*) override { return -1; }
  int Capget(cap_user_header_t, cap_user_data_t) override { return -1; }
  long ClockTicksPerSecond() override { return 100; }

 private:
  int reads_ = 0;
};

Time RealNow() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Kernel packet stamps are on the real clock. Under a test backend they enter at their age on the
// backend's clock, the age read together with the backend: a preemption between the two reads
// does not move the stamp.
TEST(KernelStampTest, CarriedOverToATestBackendByItsAge) {
  using namespace std::chrono_literals;
  const Time stamp = RealNow() - 1ms;
  EXPECT_EQ(KernelStampOnPreciseClock(stamp), stamp);  // the kernel's own clock: as it is

  AheadKernel kernel;
  ManualClock clock;
  LinuxClockBackend backend(kernel, false, clock);
  SetBackendForTest(&backend);
  const std::optional<Time> got = KernelStampOnPreciseClock(stamp);
  const std::optional<Time> future = KernelStampOnPreciseClock(RealNow() + 1s);
  const std::optional<Time> stale = KernelStampOnPreciseClock(RealNow() - 1s);
  SetBackendForTest(nullptr);

  ASSERT_TRUE(got.has_value());
  EXPECT_LT(std::chrono::abs(*got - (stamp + 1000s)), 500us)
      << (*got - (stamp + 1000s)).count() << " ns off";
  // A stamp from the future or older than 100 ms: the real clock stepped in between.
  EXPECT_FALSE(future.has_value());
  EXPECT_FALSE(stale.has_value());
}

}  // namespace
}  // namespace quorvane::adjusttime
