// PPS hold-off: on boards whose PHC latches only one PPS edge, device access must stay out of the
// window around each expected pulse, or a read collides with the latch. After each registered
// pulse a task holds the clock's PHC-function lock from 300 ms before to 250 ms after each of the
// next 30 expected pulses; a newer pulse takes over from it. No Linux x86-64 host has such a
// clock, so nothing registers pulses in practice.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <thread>

#include "common/clock.h"

namespace quorvane::hostclocks {

// The lock around a clock's device calls. It is a real lock only for clocks with a single PPS
// latch; it is a semaphore because the hold-off task may take it and a pulse registration on
// another thread release it.
class PhcFunctionLock {
 public:
  void SetReal(bool real) { real_ = real; }
  bool Real() const { return real_; }
  void Lock() {
    if (real_) sem_.acquire();
  }
  void Unlock() {
    if (real_) sem_.release();
  }

 private:
  bool real_ = false;  // set once, before any device call
  std::binary_semaphore sem_{1};
};

struct PpsTiming {
  std::chrono::nanoseconds period = std::chrono::seconds(1);
  std::chrono::nanoseconds hold_before = std::chrono::milliseconds(300);
  std::chrono::nanoseconds hold_after = std::chrono::milliseconds(250);
  int misses = 30;
};

class PpsHoldOff {
 public:
  PpsHoldOff(PhcFunctionLock& phc_lock, Clock& clock = SystemClock(), PpsTiming timing = {});
  ~PpsHoldOff();
  PpsHoldOff(const PpsHoldOff&) = delete;
  PpsHoldOff& operator=(const PpsHoldOff&) = delete;

  // A pulse was seen now: release a hold of the previous pulse and start holding around the next
  // expected ones. Only for a clock whose lock is real.
  void PPSRegistered();

  bool Held() const;
  std::uint64_t Generation() const;

 private:
  void HoldTask(std::stop_token stop, Clock::Mono t, std::uint64_t g);

  PhcFunctionLock& phc_lock_;
  Clock& clock_;
  const PpsTiming timing_;
  mutable std::mutex mu_;  // after the PHC-function lock, never before it
  std::uint64_t gen_ = 0;
  bool held_ = false;
  std::mutex task_mu_;  // guards task_ (registrations may race)
  std::jthread task_;
};

}  // namespace quorvane::hostclocks
