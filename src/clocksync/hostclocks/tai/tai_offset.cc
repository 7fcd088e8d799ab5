/*
 * Keeps the TAI-UTC offset and decides which source may change it. Configure picks the strategy
 * and, for automatic or static settings, starts a delayed task that submits a first value; that
 * task and outside sources all enter through NotifyTAIOffset. Under one mutex, a submission is
 * accepted or ignored according to the configured and active strategies, and an accepted change
 * goes to the hook first and then to the subscribers' mailboxes. Readers get copies taken under
 * the same mutex.
 */
#include "clocksync/hostclocks/tai/tai_offset.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/duration.h"
#include "utility/time_string.h"

namespace quorvane::hostclocks {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    // Empty parts are kept: "a:" gives "a" and "", and a text without the separator gives one
    // part. Configure relies on the count to reject entries with no colon or more than one.
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

std::string TaiStrategyName(int strategy) {
  switch (strategy) {
    case TaiSourceNotSet:
      return "not-set";
    case TaiSourceAuto:
      return "auto";
    case TaiSourceStatic:
      return "static";
    case TaiSourceNMEA:
      return "nmea";
    case TaiSourcePTP:
      return "ptp";
    default:
      return fmt::format("unknown({})", strategy);
  }
}

std::string ClockStateName(int state) {
  switch (state) {
    case TimeOK:
      return "TIME_OK: Clock synchronized, no leap second pending";
    case TimeINS:
      return "TIME_INS: Leap second insert pending";
    case TimeDEL:
      return "TIME_DEL: Leap second delete pending";
    case TimeOOP:
      return "TIME_OOP: Leap second in progress";
    case TimeWAIT:
      return "TIME_WAIT: Leap second occurred";
    case TimeERROR:
      return "TIME_ERROR: Clock not synchronized";
    default:
      return "";
  }
}

TaiOffset::TaiOffset(logging::Logger logger, Clock& clock)
    : logger_(std::move(logger)), clock_(clock) {}

TaiOffset::~TaiOffset() { Stop(); }

void TaiOffset::Stop() {
  // The task waits on stop_, not on the jthread's own stop token, so the signal must come before
  // the join, or the join would last until the bootstrap delay ran out. A second call finds
  // nothing left to join.
  stop_.Stop();
  if (bootstrap_.joinable()) bootstrap_.join();
}

void TaiOffset::Configure(const std::string& tai_offset,
                          const std::vector<std::string>& phc_offsets) {
  const std::string v = Lower(tai_offset);
  int configured = TaiSourceNotSet;
  // These are substring tests, so their order decides: a text naming both nmea and ptp selects
  // nmea.
  if (v.find("auto") != std::string::npos) {
    configured = TaiSourceAuto;
    logger_.Info("TAI offset config: {}", "auto");
    StartBootstrap(DefaultTAIOffset, TaiSourceAuto, "auto-fallback", "");
  } else if (v.find("nmea") != std::string::npos) {
    configured = TaiSourceNMEA;
    logger_.Info("TAI offset config: {}", "nmea");
  } else if (v.find("ptp") != std::string::npos) {
    configured = TaiSourcePTP;
    logger_.Info("TAI offset config: {}", "ptp");
  } else if (Result<std::chrono::nanoseconds> d = utility::ParseTimeString(v); d.ok()) {
    configured = TaiSourceStatic;
    StartBootstrap(*d, TaiSourceStatic, "config-file",
                   fmt::format("TAI offset config: static ({})", FormatDuration(*d)));
  } else {
    // The strategy stays not-set and no bootstrap starts, so later NMEA and PTP submissions are
    // ignored.
    logger_.Error("Unknown TAI offset config: {}", tai_offset);
  }
  {
    std::lock_guard lk(mu_);
    state_.configured = configured;
  }

  for (const std::string& entry : phc_offsets) {
    const std::vector<std::string> parts = Split(entry, ':');
    if (parts.size() != 2) {
      logger_.Error("phc_offsets definition improperly formatted (not two components): {}", entry);
      continue;
    }
    // Unlike the strategy text, this part is not lowercased, so "TAI" does not match and goes on
    // to the time parser. A bad entry is logged and skipped without affecting the others.
    if (parts[1].find("tai") != std::string::npos) {
      std::lock_guard lk(mu_);
      ifaces_set_to_tai_.insert(parts[0]);
      continue;
    }
    Result<std::chrono::nanoseconds> d = utility::ParseTimeString(parts[1]);
    if (!d.ok()) {
      logger_.Error("phc_offsets definition improperly formatted (not valid time interval): {}",
                    entry);
      continue;
    }
    std::lock_guard lk(mu_);
    // A repeated name overwrites the earlier offset.
    phc_explicit_offsets_[parts[0]] = *d;
  }
}

void TaiOffset::StartBootstrap(std::chrono::nanoseconds offset, int source_type,
                               std::string source_id, std::string after_line) {
  // The deadline is fixed before the thread starts, so a slow thread start does not lengthen the
  // delay.
  const Clock::Mono deadline = clock_.Now() + kTaiBootstrapDelay;
  bootstrap_ = std::jthread([this, deadline, offset, source_type, id = std::move(source_id),
                             line = std::move(after_line)] {
    if (!clock_.WaitUntil(deadline, stop_)) return;
    NotifyTAIOffset(offset, source_type, id);
    if (!line.empty()) logger_.Info(line);
  });
}

void TaiOffset::SetOnChange(OnChange hook) {
  std::lock_guard lk(mu_);
  on_change_ = std::move(hook);
}

void TaiOffset::NotifyTAIOffset(std::chrono::nanoseconds o, int source_type,
                                const std::string& source_id) {
  std::lock_guard lk(mu_);
  bool changed = false;
  switch (source_type) {
    case TaiSourceAuto:
      // The active strategy deliberately stays not-set here: the first NMEA or PTP submission then
      // counts as a first setting and is announced even if it equals the bootstrap value. If a
      // real source came first, the fallback is dropped.
      if (state_.active == TaiSourceNotSet) {
        state_.offset = o;
        logger_.Info("TAI auto: bootstrapped to hardcoded {} ({}, awaiting NMEA/PTP)",
                     FormatDuration(o), source_id);
        changed = true;
      }
      break;
    case TaiSourceStatic:
      state_.offset = o;
      state_.active = TaiSourceStatic;
      logger_.Info("TAI set from static configuration to: {}", FormatDuration(o));
      changed = true;
      break;
    case TaiSourceNMEA:
    case TaiSourcePTP:
      ProcessTAISubmissionLocked(o, source_type, source_id, changed);
      break;
    default:
      break;
  }
  if (!changed) return;
  // The hook runs with mu_ held, and std::mutex is not recursive, so a hook that calls
  // KnownTAIOffset or Snapshot on this object would deadlock. The new state is already stored at
  // this point, whether or not anyone is subscribed.
  if (on_change_) on_change_(o);
  if (subscribers_.empty()) {
    logger_.Error("unable to notify of new tai offset: {}", FormatDuration(o));
    return;
  }
  for (const std::shared_ptr<TaiMailbox>& m : subscribers_) m->Put(o);
}

// Handles NMEA and PTP submissions with mu_ already held, and sets `changed` only when the caller
// has something to announce. The configured source may set and update the offset; under "auto"
// either source may, subject to preference. With any other strategy, such as static, the
// submission is ignored.
void TaiOffset::ProcessTAISubmissionLocked(std::chrono::nanoseconds o, int t, const std::string& id,
                                           bool& changed) {
  const std::string n = TaiStrategyName(t);
  const int c = state_.configured;
  const int a = state_.active;
  const std::string text = FormatDuration(o);
  if (t == c) {
    if (a == TaiSourceNotSet) {
      state_.offset = o;
      state_.active = t;
      logger_.Info("TAI set from {} ({}) to: {}", n, id, text);
      changed = true;
    } else if (o != state_.offset) {
      state_.offset = o;
      logger_.Warn("Changing TAI set from {} ({}) to: {}", n, id, text);
      changed = true;
    }
    return;
  }
  if (c != TaiSourceAuto) return;
  if (a == TaiSourceNotSet) {
    state_.offset = o;
    state_.active = t;
    logger_.Info("TAI set from {} ({}) to: {}", n, id, text);
    changed = true;
  } else if (t == a) {
    if (o != state_.offset) {
      state_.offset = o;
      logger_.Warn("Changing TAI offset. Set from {} ({}) to: {}", t, id, text);
      changed = true;
    }
  } else if (t < a) {
    // A preferred source (nmea over ptp) takes over.
    state_.active = t;
    logger_.Warn("Changing TAI strategy to {}", n);
    // Taking over need not change the value: if ptp had set 37 s and nmea submits 37 s, only the
    // active strategy changes and nothing is announced. From then on ptp submissions are ignored,
    // as 4 is neither equal to nor below 3.
    if (o != state_.offset) {
      state_.offset = o;
      logger_.Warn("Changing TAI offset. Set from {} ({}) to: {}", n, id, text);
      changed = true;
    }
  }
}

std::shared_ptr<TaiMailbox> TaiOffset::GetTAINotificationChan() {
  auto m = std::make_shared<TaiMailbox>();
  std::lock_guard lk(mu_);
  // The list shares ownership, so a mailbox keeps receiving until Unsubscribe, even if the caller
  // drops its pointer. Offsets announced earlier are not replayed into it.
  subscribers_.push_back(m);
  return m;
}

void TaiOffset::Unsubscribe(const std::shared_ptr<TaiMailbox>& mailbox) {
  std::lock_guard lk(mu_);
  std::erase(subscribers_, mailbox);
}

LeapSecondInfo TaiOffset::CurrentLeapSecondInfo() const {
  std::lock_guard lk(mu_);
  return leap_second_current_;
}

std::chrono::nanoseconds TaiOffset::KnownTAIOffset() const {
  std::lock_guard lk(mu_);
  // Before the first submission the stored offset is 0, so step decisions already work with 37 s
  // during the bootstrap delay. A zero or negative submitted offset is replaced in the same way
  // here, while Snapshot shows it as stored.
  return state_.offset > std::chrono::nanoseconds::zero()
             ? state_.offset
             : std::chrono::nanoseconds(DefaultTAIOffset);
}

TaiState TaiOffset::Snapshot() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::map<std::string, std::chrono::nanoseconds> TaiOffset::PhcExplicitOffsets() const {
  std::lock_guard lk(mu_);
  return phc_explicit_offsets_;
}

std::set<std::string> TaiOffset::IfacesSetToTAI() const {
  std::lock_guard lk(mu_);
  return ifaces_set_to_tai_;
}

}  // namespace quorvane::hostclocks
