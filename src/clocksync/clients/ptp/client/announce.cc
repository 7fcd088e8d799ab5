/*
 * Turns each Announce into the state the port reads back, in two independent steps: first the
 * quality, then the UTC offset. ClientPort calls Update when it selects a master and for that
 * master's later Announces, then copies the results into its exchange. There is no lock here: the
 * port holds its mutex around Update, so the notify callback runs under it too.
 */
#include "clocksync/clients/ptp/client/announce.h"

#include <fmt/format.h>

#include "common/duration.h"

namespace quorvane::ptp {

AnnounceTracker::AnnounceTracker(const logging::Logger& logger, NotifyTAIOffset notify)
    : logger_(logger), notify_(std::move(notify)) {}

void AnnounceTracker::Update(const AnnounceMessage& a, std::string_view upstream_source) {
  NoteQuality(a, upstream_source);
  UpdateUtcOffset(a, upstream_source);
}

void AnnounceTracker::NoteQuality(const AnnounceMessage& a, std::string_view upstream_source) {
  const bool time_traceable = (a.Hdr.FlagField[1] & TIME_TRACEABLE) != 0;
  const bool frequency_traceable = (a.Hdr.FlagField[1] & FREQ_TRACEABLE) != 0;
  const uint8_t clock_class = a.GrandmasterClockQuality.ClockClass;
  auto text = [](uint8_t c, bool t, bool f) {
    return fmt::format("clockClass {}, timeTraceable {}, frequencyTraceable {}", c, t ? 1 : 0,
                       f ? 1 : 0);
  };
  // The flag keeps the first Announce from being compared with the zero defaults. It is never
  // cleared, so a new master of other quality is logged as a change.
  if (!announce_seen_) {
    logger_.Info("Announce from {}: {}", upstream_source,
                 text(clock_class, time_traceable, frequency_traceable));
  } else if (clock_class != clock_class_ || time_traceable != time_traceable_ ||
             frequency_traceable != frequency_traceable_) {
    logger_.Warn("Announce from {} changed: {} (was: {})", upstream_source,
                 text(clock_class, time_traceable, frequency_traceable),
                 text(clock_class_, time_traceable_, frequency_traceable_));
  }
  time_traceable_ = time_traceable;
  frequency_traceable_ = frequency_traceable;
  clock_class_ = clock_class;
  announce_seen_ = true;
  // Not part of the comparison above: a change of accuracy alone logs nothing.
  clock_accuracy_ = a.GrandmasterClockQuality.ClockAccuracy;
}

void AnnounceTracker::UpdateUtcOffset(const AnnounceMessage& a, std::string_view upstream_source) {
  const uint8_t flags = a.Hdr.FlagField[1];
  if ((flags & PTP_TIMESCALE) == 0) {
    // Not PTP time: the master's timestamps are already on the UTC scale whatever it announces.
    utc_offset_ = std::chrono::nanoseconds(0);
    return;
  }
  const std::chrono::nanoseconds announced = std::chrono::seconds(a.CurrentUtcOffset);
  const bool valid_and_traceable = (flags & UTC_OFF_VALID) != 0 && (flags & TIME_TRACEABLE) != 0;
  // Without both flags 36 s becomes 37 s and 38 s is taken as it is; with both, 36 s stays 36 s.
  const std::chrono::nanoseconds usable =
      valid_and_traceable || announced > kMinUtcOffset ? announced : kMinUtcOffset;
  // A repeated offset ends here, so the warning and the callback come once per change.
  if (usable == utc_offset_) return;
  if (usable != announced) {
    logger_.Warn("Announced UTC offset of {} is not valid and traceable. Using {}",
                 FormatDuration(announced), FormatDuration(usable));
  }
  utc_offset_ = usable;
  if (notify_) notify_(usable, upstream_source);
}

}  // namespace quorvane::ptp
