// The holdover report of a clock generator's DPLL: which state the DPLL is in, since when, and
// whether that knowledge is fresh. The driver that talks to the clock generator is not part of
// this build: it would register itself as the process-wide clock generator and feed its status
// monitor after every read; without one the report list is empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::clockgen {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr uint8_t DPLL_STATE_FREERUN = 0;
inline constexpr uint8_t DPLL_STATE_LOCKACQ = 1;
inline constexpr uint8_t DPLL_STATE_LOCKREC = 2;
inline constexpr uint8_t DPLL_STATE_LOCKED = 3;
inline constexpr uint8_t DPLL_STATE_HOLDOVER = 4;
inline constexpr uint8_t DPLL_STATE_OPENLOOP = 5;
inline constexpr uint8_t DPLL_STATE_DISABLED = 6;
// "freerun", "lock_acquisition", "lock_recovery", "locked", "holdover", "open_loop", "disabled";
// "unknown" for other values.
std::string DpllStateName(uint8_t state);

inline constexpr uint8_t DPLL_REF_MODE_AUTOMATIC = 0;
inline constexpr uint8_t DPLL_REF_MODE_MANUAL = 1;
inline constexpr uint8_t DPLL_REF_MODE_GPIO = 2;
inline constexpr uint8_t DPLL_REF_MODE_SLAVE = 3;
inline constexpr uint8_t DPLL_REF_MODE_GPIO_SLAVE = 4;
// "automatic", "manual", "GPIO", "slave", "GPIO_slave"; "unknown" for other values.
std::string DpllRefModeName(uint8_t mode);

// A report older than this is stale (exactly this old is not).
inline constexpr std::chrono::seconds holdoverStaleAfter{5};

struct HoldoverReport {
  std::string Uri;
  int DpllID = 0;
  std::string State = "unknown";
  bool Stale = false;
  TimePoint Since{};  // zero when the monitor never read the DPLL
  bool SinceObserved = false;
  TimePoint LastReadAt{};  // zero when never read
};

// What the driver's polling loop learnt about one DPLL. The loop records every successful read;
// the config-sync task takes reports from another thread.
class DPLLStatusMonitor {
 public:
  explicit DPLLStatusMonitor(int dpll_id) : dpll_id_(dpll_id) {}

  // A successful status read at `now`. A state that differs from the last reported one starts a
  // new period: seen changing when an earlier read knew another state, found in place otherwise.
  void RecordRead(uint8_t state, TimePoint now);

  HoldoverReport holdoverReport(const std::string& uri, TimePoint now) const;

 private:
  const int dpll_id_;
  mutable std::mutex report_lock_;  // guards the four below
  uint8_t reported_ = 0;
  TimePoint since_{};
  bool since_observed_ = false;
  TimePoint last_read_at_{};
};

// A clock generator as the holdover report sees it.
class ClockGen {
 public:
  virtual ~ClockGen() = default;
  virtual std::string uri() const = 0;
  // The monitor watching a DPLL, or null when none does.
  virtual const DPLLStatusMonitor* status_monitor() const = 0;
};

// The process-wide clock generator; the driver sets it (never on this platform).
void SetClockGenClient(std::shared_ptr<ClockGen> gen);
std::shared_ptr<ClockGen> ClockGenClient();

// No report without a clock generator or a monitor; otherwise the monitor's, taken at `now`.
std::vector<HoldoverReport> HoldoverReportsOf(const ClockGen* gen, TimePoint now);
// The same for the process-wide clock generator.
std::vector<HoldoverReport> HoldoverReports(TimePoint now);

}  // namespace quorvane::clockgen
