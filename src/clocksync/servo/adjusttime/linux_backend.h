// The Linux clock backend: clock_gettime/clock_settime(CLOCK_REALTIME) and adjtimex. Every kernel
// call goes through a KernelCalls table, so unit tests swap in a recorder and assert the exact
// struct timex and timespec without touching the machine's clock.
//
// Writes (adjtimex with modes, clock_settime) are refused with an error unless the backend was
// built with writes allowed, which the agent does only when `clock_sync.adjust_clock` is on.
// Rate mapping: r ppb -> timex.freq = round(r * 65536 / 1000) within +-500 ppm; beyond that the
// whole part goes into the tick (1 us of tick = 1e9 / nominal tick ppb), clamped to the kernel's
// +-10 % tick range. Only ADJ_FREQUENCY | ADJ_TICK are written, never ADJ_STATUS: STA_UNSYNC stays
// set, so the kernel neither copies the time into the RTC nor runs its own PLL against us.
#pragma once

#include <linux/capability.h>
#include <sys/timex.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/clock.h"

namespace quorvane::adjusttime {

// The kernel calls of the backend. The real table calls the kernel; tests derive a recorder.
class KernelCalls {
 public:
  virtual ~KernelCalls() = default;
  virtual int ClockGettime(clockid_t id, timespec* ts) = 0;
  virtual int ClockSettime(clockid_t id, const timespec* ts) = 0;
  virtual int Adjtimex(timex* tx) = 0;  // returns the clock state or -1 with errno set
  virtual int Capget(cap_user_header_t header, cap_user_data_t data) = 0;
  virtual long ClockTicksPerSecond() = 0;  // sysconf(_SC_CLK_TCK)
};

// The table that calls the kernel. Process-wide, stateless.
KernelCalls& RealKernelCalls();

// Rate <-> kernel fields for a nominal tick of `nominal_tick_us` microseconds.
struct KernelRate {
  long tick = 0;  // us per kernel tick
  long freq = 0;  // scaled ppm (16-bit fraction)
  bool operator==(const KernelRate&) const = default;
};
inline constexpr int64_t kMaxFrequencyPpb = 100'000'000;     // +-10 %: the kernel's tick range
inline constexpr int64_t kMaxFreqFieldPpb = 500'000;         // +-500 ppm in timex.freq
KernelRate RateToKernel(int64_t ppb, long nominal_tick_us);  // clamps to +-kMaxFrequencyPpb
int64_t KernelToRate(const KernelRate& k, long nominal_tick_us);

class LinuxClockBackend final : public ClockBackend {
 public:
  // `kernel` and `clock` (for rate-limiting repeated error lines) must outlive the backend.
  LinuxClockBackend(KernelCalls& kernel, bool writes_allowed, Clock& clock = SystemClock());

  bool Start(bool resolution) override;
  Time GetPreciseTime() const override;
  SystemTimeAdjustmentParameters GetSystemTimeAdjustmentParameters() override;
  int64_t GetClockFrequency() override;
  Status SetFrequency(int64_t ppb) override;
  Status SetOffset(int64_t offset_ns) override;
  Status SetPlatformTime(Time step_to) override;
  Result<int64_t> GetClockGranularity() override;
  bool UsingSetPreciseTime() const override { return false; }
  int64_t ClockPeriod() const override { return clock_period_.load(std::memory_order_relaxed); }
  int64_t ClockUpdateFrequency() const override {
    return clock_update_frequency_.load(std::memory_order_relaxed);
  }

  bool writes_allowed() const { return writes_allowed_; }
  long nominal_tick_us() const { return nominal_tick_us_; }

 private:
  Status CheckWritable() const;
  Status SetTime(const timespec& ts);
  void LogStepError(const std::string& msg);

  KernelCalls& kernel_;
  const bool writes_allowed_;
  Clock& clock_;
  long nominal_tick_us_;
  std::atomic<int64_t> clock_period_{1};
  std::atomic<int64_t> clock_update_frequency_{1'000'000'000};
  std::mutex step_log_mu_;
  Clock::Mono last_step_error_log_{};
  bool step_error_logged_ = false;
};

}  // namespace quorvane::adjusttime
