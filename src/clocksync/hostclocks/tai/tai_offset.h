// The TAI-UTC offset and its strategy, the leap-second record and the configured fixed offsets of
// hardware clocks. The host-clock controller owns one TaiOffset; this class holds the state,
// decides which source may set or change the offset, and announces changes.
//
// Locking: one mutex of its own, a leaf below the host-clock controller's lock. The on-change hook
// (copying the offset into the clocks that keep TAI) runs under it, so the hook must not take the
// servo, offset-store or host-clock-controller locks.
//
// Announcements go to latest-value mailboxes, one per subscriber, so a slow reader still sees the
// newest offset; with no subscriber attached the change is logged as not delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/mailbox.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::hostclocks {

inline constexpr int TaiSourceNotSet = 0;
inline constexpr int TaiSourceAuto = 1;
inline constexpr int TaiSourceStatic = 2;
inline constexpr int TaiSourceNMEA = 3;
inline constexpr int TaiSourcePTP = 4;

inline constexpr std::chrono::seconds DefaultTAIOffset{37};
inline constexpr std::chrono::seconds kTaiBootstrapDelay{5};

// "not-set", "auto", "static", "nmea", "ptp", or "unknown(<n>)".
std::string TaiStrategyName(int strategy);

// Leap-second clock states.
inline constexpr int TimeOK = 0;
inline constexpr int TimeINS = 1;
inline constexpr int TimeDEL = 2;
inline constexpr int TimeOOP = 3;
inline constexpr int TimeWAIT = 4;
inline constexpr int TimeERROR = 5;
std::string ClockStateName(int state);  // "TIME_OK: ..." etc.; "" for an unknown state

struct LeapSecondInfo {
  int8_t LeapSecondChange = 0;
  int32_t TimeToLeapSecondEvent = 0;
  bool Valid = false;
  std::string SourceURI;
  bool operator==(const LeapSecondInfo&) const = default;
};

struct TaiState {
  std::chrono::nanoseconds offset{0};  // 0 until first set
  int configured = TaiSourceNotSet;
  int active = TaiSourceNotSet;
};

using TaiMailbox = Mailbox<std::chrono::nanoseconds>;

class TaiOffset {
 public:
  using OnChange = std::function<void(std::chrono::nanoseconds)>;

  // `logger` is the controller's (copied). Construction only stores; Configure parses settings.
  TaiOffset(logging::Logger logger, Clock& clock = SystemClock());
  ~TaiOffset();  // stops the bootstrap task
  TaiOffset(const TaiOffset&) = delete;
  TaiOffset& operator=(const TaiOffset&) = delete;

  // Parses `clock_sync.advanced.linux_specific.tai_offset` (strategy; starts the 5 s bootstrap
  // task for "auto" and for a static value) and `phc_offsets`. Call once, after the step limits.
  void Configure(const std::string& tai_offset, const std::vector<std::string>& phc_offsets);

  // Called with every changed offset, under the TAI lock, before it is announced.
  void SetOnChange(OnChange hook);

  // Submits an offset from a source of type `source_type` (TaiSource*) named `source_id`.
  void NotifyTAIOffset(std::chrono::nanoseconds offset, int source_type,
                       const std::string& source_id);

  // A mailbox that receives every changed offset from now on. Each call attaches a new one.
  std::shared_ptr<TaiMailbox> GetTAINotificationChan();
  void Unsubscribe(const std::shared_ptr<TaiMailbox>& mailbox);

  // The leap-second mailbox (holds one record). Nothing sends on it on this platform.
  Mailbox<LeapSecondInfo>& GetLeapSecondNotificationChan() { return leap_second_mailbox_; }
  LeapSecondInfo CurrentLeapSecondInfo() const;

  // The offset used by step decisions: the current one when > 0, else 37 s.
  std::chrono::nanoseconds KnownTAIOffset() const;
  TaiState Snapshot() const;  // under the lock

  // Configured fixed offsets of hardware clocks, and the clocks that keep TAI.
  std::map<std::string, std::chrono::nanoseconds> PhcExplicitOffsets() const;
  std::set<std::string> IfacesSetToTAI() const;

  // Ends the bootstrap task early (tests; the destructor does it too).
  void Stop();

 private:
  void ProcessTAISubmissionLocked(std::chrono::nanoseconds o, int t, const std::string& id,
                                  bool& changed);
  void StartBootstrap(std::chrono::nanoseconds offset, int source_type, std::string source_id,
                      std::string after_line);

  logging::Logger logger_;
  Clock& clock_;
  mutable std::mutex mu_;
  TaiState state_;
  OnChange on_change_;
  std::vector<std::shared_ptr<TaiMailbox>> subscribers_;
  std::map<std::string, std::chrono::nanoseconds> phc_explicit_offsets_;
  std::set<std::string> ifaces_set_to_tai_;
  LeapSecondInfo leap_second_current_;
  Mailbox<LeapSecondInfo> leap_second_mailbox_;
  StopSignal stop_;
  std::jthread bootstrap_;
};

}  // namespace quorvane::hostclocks
