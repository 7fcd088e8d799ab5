/*
 * Ranks the masters heard through Announces: each Announce is reduced to a BMCSet, and two sets
 * are compared field by field. BMCSetCmp decides between different clocks by priority and quality
 * and passes two sets of the same clock to BMCSetCmp2, which looks at the path. Nothing here keeps
 * state.
 */
#include "clocksync/clients/ptp/foreignclocks/bmc.h"

#include <algorithm>

namespace quorvane::ptp {

BMCSet BMCSet::FromAnnounce(const AnnounceMessage& announce) noexcept {
  BMCSet s;
  s.ClockId = announce.Hdr.SourcePortIdentity.ClockIdentity;
  s.Priority1 = announce.GrandmasterPriority1;
  s.Priority2 = announce.GrandmasterPriority2;
  s.Quality = announce.GrandmasterClockQuality;
  s.StepsRemoved = announce.StepsRemoved;
  return s;
}

int ComparePortIdentity(const PortIDField& a, const PortIDField& b) noexcept {
  const auto x = a.Bytes();
  const auto y = b.Bytes();
  const auto [pa, pb] = std::mismatch(x.begin(), x.end(), y.begin());
  if (pa == x.end()) return 0;
  return *pa < *pb ? -1 : 1;
}

namespace {

// Lower is better: A lower gives A_BETTER.
template <typename T>
int Lower(T a, T b) noexcept {
  if (a < b) return A_BETTER;
  if (a > b) return B_BETTER;
  return 0;
}

}  // namespace

int BMCSetCmp(const BMCSet* a, const BMCSet* b) noexcept {
  if (a == b) return 0;
  if (a == nullptr) return B_BETTER;
  if (b == nullptr) return A_BETTER;
  // Sets made by FromAnnounce have Sender and Receiver at 0, so for them steps 1 against 2 gives
  // 0, while 1 against 3 gives A_BETTER.
  if (a->ClockId == b->ClockId) return BMCSetCmp2(*a, *b);
  if (int r = Lower(a->Priority1, b->Priority1)) return r;
  if (int r = Lower(a->Quality.ClockClass, b->Quality.ClockClass)) return r;
  if (int r = Lower(a->Quality.ClockAccuracy, b->Quality.ClockAccuracy)) return r;
  if (int r = Lower(a->Quality.OffsetScaledLogVariance, b->Quality.OffsetScaledLogVariance)) {
    return r;
  }
  if (int r = Lower(a->Priority2, b->Priority2)) return r;
  // Equal clock identities left for BMCSetCmp2 above, so this last step names a side.
  return a->ClockId.Id < b->ClockId.Id ? A_BETTER : B_BETTER;
}

int BMCSetCmp2(const BMCSet& a, const BMCSet& b) noexcept {
  // Steps removed is an unsigned 16-bit field; "+ 1" wraps with it, so 0xFFFF + 1 is 0.
  const uint16_t a_next = static_cast<uint16_t>(a.StepsRemoved + 1);
  const uint16_t b_next = static_cast<uint16_t>(b.StepsRemoved + 1);
  if (b.StepsRemoved > a_next) return A_BETTER;
  if (a.StepsRemoved > b_next) return B_BETTER;
  // The set one step further away is judged by its own ports: a receiver below its sender makes
  // the nearer set plainly better, one above it better by topology only, and equal ones leave it
  // undecided.
  if (a.StepsRemoved < b.StepsRemoved) {
    const int c = ComparePortIdentity(b.Receiver, b.Sender);
    return c < 0 ? A_BETTER : c == 0 ? 0 : A_BETTER_TOPO;
  }
  if (a.StepsRemoved > b.StepsRemoved) {
    const int c = ComparePortIdentity(a.Receiver, a.Sender);
    return c < 0 ? B_BETTER : c == 0 ? 0 : B_BETTER_TOPO;
  }
  if (const int c = ComparePortIdentity(a.Sender, b.Sender); c != 0) {
    return c < 0 ? A_BETTER_TOPO : B_BETTER_TOPO;
  }
  if (a.Receiver.PortNumber < b.Receiver.PortNumber) return A_BETTER_TOPO;
  if (a.Receiver.PortNumber > b.Receiver.PortNumber) return B_BETTER_TOPO;
  return 0;
}

// A log interval of 1 means one Announce every 2 s, so the clock expires after 3 x 2 = 6 s of
// silence.
std::chrono::nanoseconds ForeignClockTimeout(int8_t log_interval) noexcept {
  return ANNOUNCE_INTERVALS_TIMEOUT * AnnounceInterval(log_interval);
}

std::chrono::nanoseconds AnnounceInterval(int8_t log_interval) noexcept {
  return INTERVAL_DURATION[IntervalIndex(log_interval)];
}

}  // namespace quorvane::ptp
