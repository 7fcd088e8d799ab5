// The operating system's clock as the clock discipline sees it: one precise reading, the rate
// (read back and set), steps, and the right to do so. The Linux backend (linux_backend.h) talks to
// the kernel; a simulated backend (tests/support/sim_clock.h) stands behind the same operations so
// the host clocks run closed loops in virtual time.
//
// Conventions: times are nanoseconds since the Unix epoch (UTC); offsets are signed nanoseconds,
// reference minus local; frequencies are signed ppb and a positive frequency makes the clock run
// faster. The read-back returns the frequency in force, equal to the value set (within the
// backend's range).
//
// The write operations are not serialised here: the host clocks serialise all writes to one clock.
// GetPreciseTime is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/result.h"

namespace quorvane::adjusttime {

using Time = std::chrono::system_clock::time_point;  // ns resolution with libstdc++

// The adjustment record. On Linux: clockperiod 1e9 and adjclockperiod 1e9 + the rate in force, so
// (adjclockperiod - clockperiod) * ClockPeriod() is the frequency in ppb. A failed read gives the
// zeroed record.
struct SystemTimeAdjustmentParameters {
  uint64_t adjclockperiod = 0;
  uint64_t clockperiod = 0;
  uint64_t noslew = 0;  // never read

  bool operator==(const SystemTimeAdjustmentParameters&) const = default;
};

class ClockBackend {
 public:
  virtual ~ClockBackend() = default;

  // One-time set-up: privilege check and the time increment. `resolution` asks for the
  // timer-resolution task, which has nothing to do on Linux. Returns whether a precise rate setter
  // exists (false on Linux: the servo keeps its built-in coefficients).
  virtual bool Start(bool resolution) = 0;

  // The current wall-clock time. No lock, no allocation on the Linux backend.
  virtual Time GetPreciseTime() const = 0;

  // The adjustment record read from the clock. Failures are logged; the zeroed record is returned.
  virtual SystemTimeAdjustmentParameters GetSystemTimeAdjustmentParameters() = 0;

  // The frequency in force, ppb: (adjclockperiod - clockperiod) * ClockPeriod() of a fresh read.
  virtual int64_t GetClockFrequency() = 0;

  // Sets the rate: +f ppb runs the clock faster by f ppb. Values beyond the backend's range are
  // clamped. A failed or refused write is logged and returned as an error; the rate stays.
  virtual Status SetFrequency(int64_t ppb) = 0;

  // Steps the clock by `offset_ns`: the time is read immediately before the set call, with
  // nothing in between, so the step lands where it was meant even if the caller logged first.
  // 0 still steps (to the time just read).
  virtual Status SetOffset(int64_t offset_ns) = 0;

  // Steps the clock to the absolute time `step_to`.
  virtual Status SetPlatformTime(Time step_to) = 0;

  // Difference of two consecutive readings, ns. Never an error on Linux.
  virtual Result<int64_t> GetClockGranularity() = 0;

  // Set by Start. ClockPeriod 0 means the time increment could not be read: writes are refused.
  virtual bool UsingSetPreciseTime() const = 0;
  virtual int64_t ClockPeriod() const = 0;
  virtual int64_t ClockUpdateFrequency() const = 0;
};

// The process-wide backend: on first use a Linux backend whose writes are allowed only when
// `clock_sync.adjust_clock` is on at that moment. Tests install their own (the simulated clock)
// with SetBackendForTest before anything asks for it.
ClockBackend& GetBackend();

// Installs `backend` as the process-wide backend (nullptr restores the default). The free
// GetPreciseTime below then reads it too. Not for use while other threads read the backend.
void SetBackendForTest(ClockBackend* backend);

// The timestamp of every packet and measurement: clock_gettime(CLOCK_REALTIME) directly (vDSO),
// or the installed test backend. Lock-free and allocation-free.
Time GetPreciseTime();

// A kernel packet stamp (on CLOCK_REALTIME) on the clock GetPreciseTime reads. Without a test
// backend that is the stamp itself. Under one it is the backend's reading less the stamp's age on
// the real clock, the two read together (a preemption between them would shift the result by its
// length); nullopt when the age is implausible (the real clock stepped in between).
std::optional<Time> KernelStampOnPreciseClock(Time kernel);

// Nanoseconds since the Unix epoch of `t`, and back.
inline int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline Time FromUnixNanos(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

}  // namespace quorvane::adjusttime
