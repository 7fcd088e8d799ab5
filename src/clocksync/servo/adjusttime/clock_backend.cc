#include "clocksync/servo/adjusttime/clock_backend.h"

#include <time.h>

#include <atomic>

#include "clocksync/servo/adjusttime/linux_backend.h"
#include "config/access.h"

namespace quorvane::adjusttime {
namespace {

std::atomic<ClockBackend*> g_test_backend{nullptr};

Time RealNow() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time(
      std::chrono::nanoseconds(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

}  // namespace

ClockBackend& GetBackend() {
  if (ClockBackend* b = g_test_backend.load(std::memory_order_acquire)) return *b;
  // Writes are possible only when the operator asked for clock adjustment; an agent started
  // without it (every test and CI run) gets a backend that refuses them.
  static LinuxClockBackend backend(RealKernelCalls(),
                                   config::GetAppConfig().clock_sync.adjust_clock);
  return backend;
}

void SetBackendForTest(ClockBackend* backend) {
  g_test_backend.store(backend, std::memory_order_release);
}

Time GetPreciseTime() {
  if (ClockBackend* b = g_test_backend.load(std::memory_order_acquire)) [[unlikely]] {
    return b->GetPreciseTime();
  }
  return RealNow();
}

std::optional<Time> KernelStampOnPreciseClock(Time kernel) {
  ClockBackend* b = g_test_backend.load(std::memory_order_acquire);
  if (b == nullptr) [[likely]]
    return kernel;
  // The backend read between two real readings, and the tightest of a few tries kept: the age is
  // then known to within half the gap between the real readings.
  constexpr int kTries = 8;
  constexpr auto kTight = std::chrono::microseconds(20);
  Time precise{};
  Time real{};
  auto gap = Time::duration::max();
  for (int i = 0; i < kTries && gap > kTight; ++i) {
    const Time before = RealNow();
    const Time p = b->GetPreciseTime();
    const Time after = RealNow();
    if (after - before < gap) {
      gap = after - before;
      precise = p;
      real = before + gap / 2;
    }
  }
  const auto age = real - kernel;
  if (age < Time::duration::zero() || age > std::chrono::milliseconds(100)) return std::nullopt;
  return precise - age;
}

}  // namespace quorvane::adjusttime
