// A test-only build of the agent executable whose system clock is simulated: a clock that
// follows the machine's real time plus its own phase and rate, so it can be measured against a
// real NTP server while the servo steers it. No write here reaches the kernel: the backend is
// installed before anything asks for one, so the Linux backend is never created.
//
// QV_SIM_INITIAL_OFFSET_NS (local minus true, + ahead) and QV_SIM_DRIFT_PPB (+ runs fast) set the
// start state. Every write is printed to stderr as "simclock: ..." for the test to read.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "cmd/root.h"

namespace {

using quorvane::Result;
using quorvane::Status;
using quorvane::adjusttime::SystemTimeAdjustmentParameters;
using quorvane::adjusttime::Time;

int64_t RealNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

class RealTimeSimClock final : public quorvane::adjusttime::ClockBackend {
 public:
  RealTimeSimClock(int64_t initial_offset_ns, double drift_ppb)
      : phase_ns_(static_cast<double>(initial_offset_ns)),
        last_real_(RealNanos()),
        drift_ppb_(drift_ppb) {}

  bool Start(bool) override { return false; }
  Time GetPreciseTime() const override {
    std::lock_guard lk(mu_);
    const int64_t real = RealNanos();
    const double phase = phase_ns_ + static_cast<double>(real - last_real_) * RateLocked() * 1e-9;
    return quorvane::adjusttime::FromUnixNanos(real + static_cast<int64_t>(phase));
  }
  SystemTimeAdjustmentParameters GetSystemTimeAdjustmentParameters() override {
    std::lock_guard lk(mu_);
    return {static_cast<uint64_t>(1'000'000'000 + applied_ppb_), 1'000'000'000, 0};
  }
  int64_t GetClockFrequency() override {
    std::lock_guard lk(mu_);
    return applied_ppb_;
  }
  Status SetFrequency(int64_t ppb) override {
    std::lock_guard lk(mu_);
    SyncLocked();
    applied_ppb_ = std::clamp<int64_t>(ppb, -100'000'000, 100'000'000);
    std::fprintf(stderr, "simclock: frequency %lld\n", static_cast<long long>(applied_ppb_));
    return {};
  }
  Status SetOffset(int64_t offset_ns) override {
    std::lock_guard lk(mu_);
    SyncLocked();
    phase_ns_ += static_cast<double>(offset_ns);
    std::fprintf(stderr, "simclock: step %lld\n", static_cast<long long>(offset_ns));
    return {};
  }
  Status SetPlatformTime(Time step_to) override {
    std::lock_guard lk(mu_);
    SyncLocked();
    phase_ns_ = static_cast<double>(quorvane::adjusttime::UnixNanos(step_to) - last_real_);
    std::fprintf(stderr, "simclock: set time\n");
    return {};
  }
  Result<int64_t> GetClockGranularity() override { return int64_t{1}; }
  bool UsingSetPreciseTime() const override { return false; }
  int64_t ClockPeriod() const override { return 1; }
  int64_t ClockUpdateFrequency() const override { return 1'000'000'000; }

 private:
  double RateLocked() const { return drift_ppb_ + static_cast<double>(applied_ppb_); }
  void SyncLocked() {
    const int64_t real = RealNanos();
    phase_ns_ += static_cast<double>(real - last_real_) * RateLocked() * 1e-9;
    last_real_ = real;
  }

  mutable std::mutex mu_;
  double phase_ns_;  // local minus real, ns
  int64_t last_real_;
  double drift_ppb_;
  int64_t applied_ppb_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const char* offset = std::getenv("QV_SIM_INITIAL_OFFSET_NS");
  const char* drift = std::getenv("QV_SIM_DRIFT_PPB");
  static RealTimeSimClock clock(offset ? std::atoll(offset) : 0, drift ? std::atof(drift) : 0);
  quorvane::adjusttime::SetBackendForTest(&clock);

  auto root = quorvane::cmd::NewRootCmd();
  return root->Execute(argc, argv);
}
