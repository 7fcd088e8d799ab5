#include "clocksync/servo/adjusttime/clock_backend.h"

#include <time.h>

#include <atomic>

#include "clocksync/servo/adjusttime/linux_backend.h"
#include "config/access.h"

namespace quorvane::adjusttime {
namespace {

std::atomic<ClockBackend*> g_test_backend{nullptr};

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

bool PreciseTimeIsKernelClock() {
  return g_test_backend.load(std::memory_order_acquire) == nullptr;
}

Time GetPreciseTime() {
  if (ClockBackend* b = g_test_backend.load(std::memory_order_acquire)) [[unlikely]] {
    return b->GetPreciseTime();
  }
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time(
      std::chrono::nanoseconds(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

}  // namespace quorvane::adjusttime
