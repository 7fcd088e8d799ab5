// What a client port takes from its master's Announce: the announced quality (logged on the first
// Announce and whenever it changes) and the UTC offset that turns the master's times into UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "clocksync/clients/ptp/common/message.h"
#include "logging/logger.h"

namespace quorvane::ptp {

// Below this the announced offset is taken only when the master says it is valid and traceable.
inline constexpr std::chrono::seconds kMinUtcOffset{37};

class AnnounceTracker {
 public:
  // Called when the UTC offset in use changes to a non-zero value: the offset and the upstream
  // source text ("ptp:%d:%s:%s").
  using NotifyTAIOffset = std::function<void(std::chrono::nanoseconds, std::string_view)>;

  AnnounceTracker(const logging::Logger& logger, NotifyTAIOffset notify = nullptr);

  // Takes a decoded Announce of the followed master.
  void Update(const AnnounceMessage& a, std::string_view upstream_source);

  // The UTC offset the master's times carry: the announced one only on the PTP timescale, else 0
  // (a master on the arbitrary timescale, such as ptp4l with software stamps, already sends UTC).
  std::chrono::nanoseconds utc_offset() const { return utc_offset_; }
  bool time_traceable() const { return time_traceable_; }
  bool frequency_traceable() const { return frequency_traceable_; }
  uint8_t clock_class() const { return clock_class_; }
  uint8_t clock_accuracy() const { return clock_accuracy_; }
  bool announce_seen() const { return announce_seen_; }

 private:
  void NoteQuality(const AnnounceMessage& a, std::string_view upstream_source);
  void UpdateUtcOffset(const AnnounceMessage& a, std::string_view upstream_source);

  const logging::Logger& logger_;
  NotifyTAIOffset notify_;
  std::chrono::nanoseconds utc_offset_{0};
  bool time_traceable_ = false;
  bool frequency_traceable_ = false;
  uint8_t clock_class_ = 0;
  uint8_t clock_accuracy_ = 0;
  bool announce_seen_ = false;
};

}  // namespace quorvane::ptp
