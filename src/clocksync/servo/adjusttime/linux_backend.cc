#include "clocksync/servo/adjusttime/linux_backend.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "common/numeric.h"
#include "logging/logger.h"

namespace quorvane::adjusttime {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr long kDefaultTickUs = 10'000;  // USER_HZ 100
// Repeated step failures (the step check retries every second) are logged at most this often.
constexpr std::chrono::seconds kStepErrorLogInterval{60};

class RealKernel final : public KernelCalls {
 public:
  int ClockGettime(clockid_t id, timespec* ts) override { return ::clock_gettime(id, ts); }
  int ClockSettime(clockid_t id, const timespec* ts) override { return ::clock_settime(id, ts); }
  int Adjtimex(timex* tx) override { return ::adjtimex(tx); }
  int Capget(cap_user_header_t header, cap_user_data_t data) override {
    return static_cast<int>(::syscall(SYS_capget, header, data));
  }
  long ClockTicksPerSecond() override { return ::sysconf(_SC_CLK_TCK); }
};

std::string ErrnoText(int err) { return std::strerror(err); }

timespec ToTimespec(__int128 ns) {
  // Floor division, so times before the epoch keep tv_nsec in [0, 1e9).
  __int128 sec = ns / kNanosPerSecond;
  __int128 rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

}  // namespace

KernelCalls& RealKernelCalls() {
  static RealKernel kernel;
  return kernel;
}

KernelRate RateToKernel(int64_t ppb, long nominal_tick_us) {
  if (nominal_tick_us <= 0) nominal_tick_us = kDefaultTickUs;
  if (ppb > kMaxFrequencyPpb) ppb = kMaxFrequencyPpb;
  if (ppb < -kMaxFrequencyPpb) ppb = -kMaxFrequencyPpb;
  KernelRate k{nominal_tick_us, 0};
  int64_t rest = ppb;
  if (SaturatingAbs(ppb) > kMaxFreqFieldPpb) {
    // Whole microseconds of tick first (1 us = 1e9 / nominal ppb), toward zero, so the remainder
    // keeps the sign of the rate and stays well inside the frequency field.
    const int64_t per_tick_us = kNanosPerSecond / nominal_tick_us;
    int64_t tick_delta = ppb / per_tick_us;
    // The kernel accepts the tick within +-10 % of nominal.
    const int64_t max_delta = nominal_tick_us / 10;
    if (tick_delta > max_delta) tick_delta = max_delta;
    if (tick_delta < -max_delta) tick_delta = -max_delta;
    k.tick = nominal_tick_us + static_cast<long>(tick_delta);
    rest = ppb - tick_delta * kNanosPerSecond / nominal_tick_us;
    if (rest > kMaxFreqFieldPpb) rest = kMaxFreqFieldPpb;
    if (rest < -kMaxFreqFieldPpb) rest = -kMaxFreqFieldPpb;
  }
  // ppm with a 16-bit fraction: ppb * 65536 / 1000, rounded half away from zero.
  const int64_t scaled = rest * 65536;
  k.freq = static_cast<long>(scaled >= 0 ? (scaled + 500) / 1000 : (scaled - 500) / 1000);
  return k;
}

int64_t KernelToRate(const KernelRate& k, long nominal_tick_us) {
  if (nominal_tick_us <= 0) nominal_tick_us = kDefaultTickUs;
  // (tick - nominal) * 1e9 / nominal + freq * 1000 / 65536, in one exact fraction, rounded.
  const __int128 den = static_cast<__int128>(nominal_tick_us) * 65536;
  const __int128 num = static_cast<__int128>(k.tick - nominal_tick_us) * kNanosPerSecond * 65536 +
                       static_cast<__int128>(k.freq) * 1000 * nominal_tick_us;
  const __int128 q = num >= 0 ? (num + den / 2) / den : (num - den / 2) / den;
  return static_cast<int64_t>(q);
}

LinuxClockBackend::LinuxClockBackend(KernelCalls& kernel, bool writes_allowed, Clock& clock)
    : kernel_(kernel), writes_allowed_(writes_allowed), clock_(clock) {
  long hz = kernel_.ClockTicksPerSecond();
  nominal_tick_us_ = hz > 0 ? 1'000'000 / hz : kDefaultTickUs;
}

bool LinuxClockBackend::Start(bool resolution) {
  // The timer-resolution task exists for another platform's scheduler; Linux needs none, so
  // `resolution` is accepted and nothing is started.
  (void)resolution;

  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  const int cap_word = CAP_SYS_TIME / 32;
  const uint32_t cap_bit = 1u << (CAP_SYS_TIME % 32);
  if (kernel_.Capget(&header, data) == 0 && (data[cap_word].effective & cap_bit) != 0) {
    logging::InfoLogger().Info("Application privileges successfully adjusted");
  } else {
    logging::WarnLogger().Warn("Could not adjust token privileges");
  }

  SystemTimeAdjustmentParameters p = GetSystemTimeAdjustmentParameters();
  // A zero increment (failed read) leaves no valid period: keep 0 and refuse writes rather than
  // divide by it.
  clock_period_.store(
      p.clockperiod == 0 ? 0 : static_cast<int64_t>(kNanosPerSecond / p.clockperiod),
      std::memory_order_relaxed);
  p = GetSystemTimeAdjustmentParameters();
  clock_update_frequency_.store(static_cast<int64_t>(p.clockperiod), std::memory_order_relaxed);
  return false;
}

Time LinuxClockBackend::GetPreciseTime() const {
  timespec ts{};
  kernel_.ClockGettime(CLOCK_REALTIME, &ts);
  return Time(
      std::chrono::nanoseconds(static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec));
}

SystemTimeAdjustmentParameters LinuxClockBackend::GetSystemTimeAdjustmentParameters() {
  timex tx{};
  tx.modes = 0;  // read only
  if (kernel_.Adjtimex(&tx) < 0) {
    logging::ErrorLogger().Error("adjtimex read of the clock adjustment failed: {}",
                                 ErrnoText(errno));
    return SystemTimeAdjustmentParameters{};
  }
  const int64_t rate = KernelToRate(KernelRate{tx.tick, tx.freq}, nominal_tick_us_);
  SystemTimeAdjustmentParameters p;
  p.clockperiod = static_cast<uint64_t>(kNanosPerSecond);
  p.adjclockperiod = static_cast<uint64_t>(kNanosPerSecond + rate);
  return p;
}

int64_t LinuxClockBackend::GetClockFrequency() {
  SystemTimeAdjustmentParameters p = GetSystemTimeAdjustmentParameters();
  // Unsigned wrap-around then a signed view gives the signed difference.
  return static_cast<int64_t>(p.adjclockperiod - p.clockperiod) * ClockPeriod();
}

Status LinuxClockBackend::CheckWritable() const {
  if (!writes_allowed_) return MakeError("clock adjustment is disabled");
  if (ClockPeriod() == 0) {
    return MakeError("clock adjustment unavailable: the clock's time increment reads 0");
  }
  return OkStatus();
}

Status LinuxClockBackend::SetFrequency(int64_t ppb) {
  if (Status s = CheckWritable(); !s.ok()) {
    logging::ErrorLogger().Error("Unable to set the clock frequency: {}", s.message());
    return s;
  }
  const KernelRate k = RateToKernel(ppb, nominal_tick_us_);
  timex tx{};
  tx.modes = ADJ_FREQUENCY | ADJ_TICK;
  tx.freq = k.freq;
  tx.tick = k.tick;
  if (kernel_.Adjtimex(&tx) < 0) {
    Error e =
        MakeError("adjtimex failed setting the frequency to {} ppb: {}", ppb, ErrnoText(errno));
    logging::ErrorLogger().Error(e.message);
    return e;
  }
  return OkStatus();
}

Status LinuxClockBackend::SetOffset(int64_t offset_ns) {
  if (Status s = CheckWritable(); !s.ok()) {
    LogStepError("Unable to step the clock: " + s.message());
    return s;
  }
  // Read and set back to back: nothing may run between the reading and the set call.
  timespec now{};
  kernel_.ClockGettime(CLOCK_REALTIME, &now);
  const __int128 target =
      static_cast<__int128>(now.tv_sec) * kNanosPerSecond + now.tv_nsec + offset_ns;
  return SetTime(ToTimespec(target));
}

Status LinuxClockBackend::SetPlatformTime(Time step_to) {
  if (Status s = CheckWritable(); !s.ok()) {
    LogStepError("Unable to step the clock: " + s.message());
    return s;
  }
  return SetTime(ToTimespec(UnixNanos(step_to)));
}

Status LinuxClockBackend::SetTime(const timespec& ts) {
  if (kernel_.ClockSettime(CLOCK_REALTIME, &ts) != 0) {
    Error e = MakeError("clock_settime failed: {}", ErrnoText(errno));
    LogStepError(e.message);
    return e;
  }
  return OkStatus();
}

void LinuxClockBackend::LogStepError(const std::string& msg) {
  {
    std::lock_guard lk(step_log_mu_);
    const Clock::Mono now = clock_.Now();
    if (step_error_logged_ && now - last_step_error_log_ < kStepErrorLogInterval) return;
    step_error_logged_ = true;
    last_step_error_log_ = now;
  }
  logging::ErrorLogger().Error(msg);
}

Result<int64_t> LinuxClockBackend::GetClockGranularity() {
  const Time a = GetPreciseTime();
  const Time b = GetPreciseTime();
  return UnixNanos(b) - UnixNanos(a);
}

}  // namespace quorvane::adjusttime
