#include "clocksync/servo/offsets/observation.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log_interval.h"

namespace quorvane::servo::offsets {

const char* ServoNoticeName(ServoNotice n) {
  switch (n) {
    case TICKER:
      return "TICKER";
    case OFFSETSTORE:
      return "OFFSETSTORE";
    default:
      return "NOTSET";
  }
}

std::string ProtocolLabel(int protocol, int device_variant) {
  if (device_variant == 0) return std::string(sources::ProtocolNameOf(protocol));
  return fmt::format("{}({})", sources::ProtocolNameOf(protocol),
                     sources::DeviceVariantNameOf(device_variant));
}

std::string MakeTimeSourceKey(const SingleObservation& o) {
  return fmt::format("{}:{}:{}", ProtocolLabel(o.Protocol, o.DeviceVariant), o.Source, o.Ifname);
}

std::chrono::nanoseconds TimeSourceTTL(int interval, bool pps_single_latch) {
  using std::chrono::nanoseconds;
  // Intervals outside -7..7 come only from broken peers; they get the minimum rather than the
  // period of the nearest valid interval.
  const bool valid = interval >= kMinLogInterval && interval <= kMaxLogInterval;
  const nanoseconds d = valid ? LogIntervalToDuration(interval) : nanoseconds(0);
  nanoseconds ttl =
      std::max<nanoseconds>(d * TIMESOURCE_TIMEOUT_INTERVAL_FACTOR, TIMESOURCE_MIN_TIMEOUT);
  if (pps_single_latch) ttl *= 4;
  return ttl;
}

std::int64_t RawRMS(__int128 sum_of_squares, std::int64_t count) {
  if (count <= 0 || sum_of_squares <= 0) return 0;
  __int128 q = sum_of_squares / count;
  // Integer square root by Newton's method on unsigned 128 bits; the result fits 64 bits since
  // q < 2^127.
  unsigned __int128 n = static_cast<unsigned __int128>(q);
  unsigned __int128 x = n;
  unsigned __int128 y = (x + 1) / 2;
  while (y < x) {
    x = y;
    y = (x + n / x) / 2;
  }
  if (x > static_cast<unsigned __int128>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(x);
}

}  // namespace quorvane::servo::offsets
