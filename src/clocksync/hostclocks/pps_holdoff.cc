/*
 * Runs one background task per registered pulse, which holds the device lock around each expected
 * pulse. A new registration first raises the generation and releases a hold in force, then stops
 * and joins the older task before starting its own. The held flag and the generation change under
 * one mutex, so a hold is released once, by whichever side clears the flag.
 */
#include "clocksync/hostclocks/pps_holdoff.h"

#include "common/stop_signal.h"

namespace quorvane::hostclocks {

PpsHoldOff::PpsHoldOff(PhcFunctionLock& phc_lock, Clock& clock, PpsTiming timing)
    : phc_lock_(phc_lock), clock_(clock), timing_(timing) {}

PpsHoldOff::~PpsHoldOff() {
  std::jthread task;
  {
    std::lock_guard lk(task_mu_);
    task = std::move(task_);
  }
  task.request_stop();
  if (task.joinable()) task.join();
  // A hold that was in force when we stopped must not leave the device locked.
  std::lock_guard lk(mu_);
  if (held_) {
    held_ = false;
    phc_lock_.Unlock();
  }
}

void PpsHoldOff::PPSRegistered() {
  if (!phc_lock_.Real()) return;
  const Clock::Mono t = clock_.Now();
  std::uint64_t g;
  {
    std::lock_guard lk(mu_);
    g = ++gen_;
    if (held_) {
      held_ = false;
      phc_lock_.Unlock();
    }
  }
  std::lock_guard tl(task_mu_);
  // The older task sees the new generation and ends without touching the lock.
  task_.request_stop();
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, t, g](std::stop_token st) { HoldTask(st, t, g); });
}

bool PpsHoldOff::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::uint64_t PpsHoldOff::Generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void PpsHoldOff::HoldTask(std::stop_token stop, Clock::Mono t, std::uint64_t g) {
  StopSignal wake;
  std::stop_callback cb(stop, [&] { wake.Stop(); });
  auto current = [&] {
    std::lock_guard lk(mu_);
    return gen_ == g;
  };
  for (int k = 1; k <= timing_.misses; ++k) {
    // Pulses are counted from the registration, so errors do not add up. With the defaults, the
    // first hold runs from t + 700 ms to t + 1250 ms.
    const Clock::Mono pulse =
        t + k * std::chrono::duration_cast<Clock::Mono::duration>(timing_.period);
    if (!clock_.WaitUntil(pulse - timing_.hold_before, wake) || !current()) return;
    phc_lock_.Lock();
    {
      std::lock_guard lk(mu_);
      // A registration that came while Lock() blocked found held_ false and released nothing, so
      // this task must give the lock back itself.
      if (gen_ != g) {
        phc_lock_.Unlock();
        return;
      }
      held_ = true;
    }
    const bool waited = clock_.WaitUntil(pulse + timing_.hold_after, wake);
    {
      std::lock_guard lk(mu_);
      // A newer registration has already released the lock for us.
      if (gen_ != g) return;
      if (held_) {
        held_ = false;
        phc_lock_.Unlock();
      }
    }
    if (!waited) return;
  }
}

}  // namespace quorvane::hostclocks
