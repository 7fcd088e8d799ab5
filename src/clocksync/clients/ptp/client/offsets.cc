/*
 * Turns the times of two-way PTP exchanges into a smoothed path delay and clock offset reports.
 * PrepareTS opens a slot for a Sync and BindSequenceNumbers ties a Delay_Req to it; until then
 * AddTimestamp refuses their times. The time that completes a pair runs that half's computation in
 * the same call: the delay half refreshes the path delay, and either half may hand an observation
 * to the sink. The newest one-way parts, the path delay and the warm-up count outlive the slots,
 * and the private helpers expect the mutex to be held already.
 */
#include "clocksync/clients/ptp/client/offsets.h"

#include <fmt/format.h>

#include <cmath>

#include "common/numeric.h"

namespace quorvane::ptp {

namespace {

// Indexed by TimestampKind, so the order must match that enum.
constexpr uint16_t kBit[6] = {kSetT1, kSetT2, kSetT3, kSetT4, kSetT1P2P, kSetT2P2P};

// b - a in ns. Times decoded from the wire lie within 2^32 s of the epoch, but the local ones are
// whatever the clock says: the difference is taken in 128 bits and saturated.
int64_t Diff(Time b, Time a) {
  return SaturateToInt64(static_cast<__int128>(b.time_since_epoch().count()) -
                         a.time_since_epoch().count());
}

}  // namespace

// A tolerance of 0 does not turn the filter off: WithinBounds then passes only parts strictly
// below the path delay.
double OutlierTolerance(std::string_view filter_type) {
  if (filter_type == "relaxed") return 0.1;
  if (filter_type == "moderate") return 0.05;
  return 0;
}

Offsets::Offsets(OffsetsConfig config, ObservationSink& sink)
    : config_(std::move(config)),
      monitor_only_(config_.monitorOnly),
      sink_(sink),
      logger_("PTP/Client/" + config_.source + "/Offsets") {
  filter_tolerance_ = OutlierTolerance(config_.filter.type);
  // A window of 0 means the default; a negative one too, so that the path delay always has a
  // smoother to sample.
  const int window = config_.filter.length > 0 ? config_.filter.length : PATH_DELAY_SMOOTHER_SIZE;
  // Peer delay turns the outlier filter off even when the configuration enables it.
  if (!config_.filter.enabled || config_.usingPeerDelay) {
    smoother_ = servo::algos::NewMovingMedian(window);
    filter_outliers_ = false;
  } else {
    smoother_ = servo::algos::NewMovingMinimum(window);
    filter_outliers_ = true;
  }
  // Grow the reused observation's texts once, so reports do not allocate while they fit.
  observation_.Source.reserve(64);
  observation_.LogSource.reserve(160);
  observation_.ConfiguredLogSource = config_.configuredLogSource;
  observation_.Ifname.reserve(32);
  observation_.SourceGroup.reserve(32);
}

void Offsets::PrepareTS(uint16_t seq, const SlotValues& values) {
  std::lock_guard lk(mu_);
  TsForSeqNo& slot = slots_[seq % kExchangeSlots];
  slot.sequenceNumber = seq;
  slot.active = true;
  slot.ts = {};
  slot.set = 0;
  slot.asymmetryCompensation = {};
  slot.values = values;
}

void Offsets::BindSequenceNumbers(uint16_t delay_req_seq, uint16_t sync_seq) {
  std::lock_guard lk(mu_);
  bindings_[delay_req_seq % kExchangeSlots] = {true, delay_req_seq, sync_seq};
}

// Sequence numbers 5 and 261 share index 5, so both the binding and the slot are compared with the
// full number. The pointer is good only while the lock is held.
const TsForSeqNo* Offsets::BoundSlot(uint16_t delay_req_seq) const {
  const Binding& b = bindings_[delay_req_seq % kExchangeSlots];
  // The binding must be this Delay_Req's, not one 256 requests older, and the slot must still
  // hold the Sync it was bound to: a late response never fills a later exchange.
  if (!b.valid || b.delay_req_seq != delay_req_seq) return nullptr;
  const TsForSeqNo& slot = slots_[b.sync_seq % kExchangeSlots];
  if (!slot.active || slot.sequenceNumber != b.sync_seq) return nullptr;
  return &slot;
}

TsForSeqNo* Offsets::SlotFor(uint16_t seq, TimestampKind kind) {
  if (kind == T1 || kind == T2) {
    TsForSeqNo& slot = slots_[seq % kExchangeSlots];
    if (!slot.active || slot.sequenceNumber != seq) return nullptr;
    return &slot;
  }
  return const_cast<TsForSeqNo*>(BoundSlot(seq));
}

// True only between the filing of T2 and the Sync half's computation, which takes the bit off
// again or clears the slot.
bool Offsets::IsT2ForSeqNumberSet(uint16_t seq) const {
  std::lock_guard lk(mu_);
  const TsForSeqNo& slot = slots_[seq % kExchangeSlots];
  return slot.active && slot.sequenceNumber == seq && (slot.set & kSetT2) != 0;
}

bool Offsets::IsT4ForSeqNumberSet(uint16_t delay_req_seq) const {
  std::lock_guard lk(mu_);
  const TsForSeqNo* slot = BoundSlot(delay_req_seq);
  return slot != nullptr && (slot->set & kSetT4) != 0;
}

// Each correction is truncated by itself: two of 40000 add 0 ns, although their sum would give 1.
// Takes no lock here because the call below does, and the mutex is not recursive.
void Offsets::AddAsymmetryCompensation(uint16_t seq, TimestampKind kind,
                                       int64_t correction_scaled) {
  AddAsymmetryCompensationNs(seq, kind, correction_scaled / 65536);
}

// A half reads its compensation when its second time is filed, so corrections must be added before
// that; a later one no longer changes that half.
void Offsets::AddAsymmetryCompensationNs(uint16_t seq, TimestampKind kind, int64_t ns) {
  std::lock_guard lk(mu_);
  TsForSeqNo* slot = SlotFor(seq, kind);
  if (slot == nullptr) return;
  int64_t& c = slot->asymmetryCompensation[(kind == T1 || kind == T2) ? FORWARD : REVERSE];
  c = SaturatingAdd(c, ns);
}

void Offsets::UpdatePacketsPerSecond(int8_t interval) {
  {
    std::lock_guard lk(mu_);
    interval_ = interval;
  }
  // Logged after the lock is released. An interval of -3 gives 8 packets per second.
  logger_.Info("Client packets per second rate now: {:f}", std::ldexp(1.0, -interval));
}

bool Offsets::AddTimestamp(uint16_t seq, TimestampKind kind, Time t) {
  // The zero time and anything in the first second of 1970 are not times a clock gives.
  if (t.time_since_epoch() < std::chrono::seconds(1) &&
      t.time_since_epoch() >= std::chrono::seconds(0)) {
    return false;
  }
  std::lock_guard lk(mu_);
  TsForSeqNo* slot = SlotFor(seq, kind);
  if (slot == nullptr) return false;
  const uint16_t bit = kBit[kind];
  // The first time filed wins while its bit is set; a repeat changes nothing but still returns
  // true.
  if ((slot->set & bit) == 0) {
    slot->ts[kind] = t;
    slot->set |= bit;
  }
  const uint16_t s = slot->set;
  if ((s & kSetT1P2P) && (s & kSetT2P2P)) {
    t12p2p_part_ =
        SaturatingSub(Diff(slot->ts[T2P2P], slot->ts[T1P2P]), slot->asymmetryCompensation[FORWARD]);
  }
  // At most one pair is complete here, because each half removes its own bits or clears the slot
  // when it is done.
  if ((s & kSetT3) && (s & kSetT4)) {
    ComputeDelayHalf(*slot);
  } else if ((s & kSetT1) && (s & kSetT2)) {
    ComputeSyncHalf(*slot);
  }
  return true;
}

// One-sided: a delay of 1000 ns with tolerance 0.05 passes 1049 but not 1051, and there is no
// lower limit.
bool Offsets::WithinBounds(int64_t part) const {
  return static_cast<double>(part) <
         static_cast<double>(last_uni_delay_) * (1.0 + filter_tolerance_);
}

void Offsets::ComputeSyncHalf(TsForSeqNo& slot) {
  t12part_ = SaturatingSub(Diff(slot.ts[T2], slot.ts[T1]), slot.asymmetryCompensation[FORWARD]);
  slot.set |= T12DONE;
  if (config_.shouldLogLatency) sink_.Latency("T12", t12part_);
  int64_t offset = SaturatingSub(t12part_, last_uni_delay_);
  if (filter_outliers_) {
    if (last_uni_delay_ != 0 && WithinBounds(t12part_)) {
      if (t34part_ != 0) Submit(slot, offset, false);
      slot.set |= OFFSETLOGGED;
    }
  } else if (last_uni_delay_ != 0) {
    Submit(slot, offset, false);
  }
  if (slot.values.wait_for_delay_req && (slot.set & T34DONE) == 0) {
    // The delay half finishes the exchange.
    slot.set &= static_cast<uint16_t>(~(kSetT1 | kSetT2));
    return;
  }
  if (filter_outliers_ && (slot.set & OFFSETLOGGED) == 0) {
    // Neither half was within bounds: report anyway, alternating between the halves so that a
    // lasting change of path still reaches the servo.
    if (last_outlier_type_logged_ == T12DONE) {
      offset = SaturatingSub(last_uni_delay_, t34part_);
      last_outlier_type_logged_ = T34DONE;
    } else {
      last_outlier_type_logged_ = T12DONE;
    }
    // After warm-up the report is marked filtered, which keeps it out of the error of source;
    // before that it counts like any other.
    Submit(slot, offset, warm_up_counter_ >= WARMUP_TIME);
  }
  Clear(slot);
}

void Offsets::ComputeDelayHalf(TsForSeqNo& slot) {
  t34part_ = SaturatingSub(Diff(slot.ts[T4], slot.ts[T3]), slot.asymmetryCompensation[REVERSE]);
  // Must come before the offset, so that this half is judged against a delay that already includes
  // it.
  UpdatePathDelay(slot);
  slot.set |= T34DONE;
  if (config_.shouldLogLatency) sink_.Latency("T34", t34part_);
  // Without the outlier filter this half reports nothing; it only refreshes the delay that the
  // Sync halves subtract.
  int64_t offset = 0;
  if (filter_outliers_) {
    offset = SaturatingSub(last_uni_delay_, t34part_);
    if (last_uni_delay_ != 0 && WithinBounds(t34part_) && t12part_ != 0) {
      Submit(slot, offset, false);
      slot.set |= OFFSETLOGGED;
    }
  }
  if (slot.values.wait_for_delay_req && (slot.set & T12DONE) != 0) {
    if (filter_outliers_ && (slot.set & OFFSETLOGGED) == 0) {
      if (last_outlier_type_logged_ == T34DONE) {
        offset = SaturatingSub(t12part_, last_uni_delay_);
        last_outlier_type_logged_ = T12DONE;
      } else {
        last_outlier_type_logged_ = T34DONE;
      }
      Submit(slot, offset, warm_up_counter_ >= WARMUP_TIME);
    }
    Clear(slot);
    return;
  }
  // The Sync half finishes the exchange.
  slot.set &= static_cast<uint16_t>(~(kSetT3 | kSetT4));
}

void Offsets::UpdatePathDelay(const TsForSeqNo& slot) {
  if (slot.values.partial != 0) return;
  // This is the newest forward part, which may come from another exchange than the slot's. A part
  // of 0 counts as not measured yet. The clock offset cancels in the mean: with a delay of 1000
  // and a local clock 500 ahead, the parts are 1500 and 500, and their mean is 1000.
  const int64_t forward = config_.usingPeerDelay ? t12p2p_part_ : t12part_;
  if (t34part_ == 0 || forward == 0) return;
  if (!config_.usingPeerDelay && filter_outliers_ && warm_up_counter_ < WARMUP_TIME) {
    // During warm-up the delay follows each new sample.
    smoother_->Reset();
  }
  // Halved in 128 bits, truncating toward zero.
  const int64_t mean = static_cast<int64_t>((static_cast<__int128>(t34part_) + forward) / 2);
  last_uni_delay_ = smoother_->Sample(mean);
}

// A positive offset means the local clock is ahead, and the report carries the opposite sign: a
// forward part of 1500 with delay 1000 gives 500, reported as -500 before the UTC correction. The
// sink runs under the lock, so it must not call back into this object's locking methods.
void Offsets::Submit(const TsForSeqNo& slot, int64_t offset, bool filtered) {
  const bool warming_up = warm_up_counter_ < kZeroReports;
  if (warming_up) offset = 0;
  if (!filtered) error_of_source_.AddValue(static_cast<double>(offset));

  servo::offsets::SingleObservation& o = observation_;
  // While warming up the report is exactly 0: with a TAI master, subtracting the UTC offset from
  // a zero offset would tell the servo the clock is 37 s out.
  o.Offset = warming_up ? std::chrono::nanoseconds(0)
                        : std::chrono::nanoseconds(SaturatingSub(
                              SaturatingSub(0, offset), slot.values.utc_offset_correction.count()));
  o.Oneway = std::chrono::nanoseconds(warming_up ? 0 : last_uni_delay_);
  const SourceLabels* labels = slot.values.labels.get();
  if (labels != nullptr && !labels->uri.empty()) {
    o.Source.assign(labels->uri);
  } else {
    o.Source.assign(config_.source);
  }
  if (labels != nullptr) {
    o.LogSource.assign(labels->log_source);
    o.Ifname.assign(labels->ifname);
    o.SourceGroup.assign(labels->source_group);
  } else {
    // The record is reused, so texts of the previous report must be emptied.
    o.LogSource.clear();
    o.Ifname.clear();
    o.SourceGroup.clear();
  }
  // A sink may have moved this text out, so it is checked each time and copied only when it
  // differs.
  if (o.ConfiguredLogSource != config_.configuredLogSource) {
    o.ConfiguredLogSource.assign(config_.configuredLogSource);
  }
  o.Role = config_.role;
  o.Protocol = config_.protocol;
  o.AdditionalTTL = 0;
  o.Interval = interval_;
  o.Partial = slot.values.partial;
  o.ExtTsSrc = slot.values.ext_ts_src;
  o.LocalTS = slot.ts[T2];
  o.MonitorOnly = monitor_only_.load(std::memory_order_relaxed);
  o.Filtered = filtered;
  o.ClientFilterEnabled = filter_outliers_;
  o.PeerIdentity = slot.values.peer_identity;
  o.NMEALinkedDevice.clear();
  o.DeviceVariant = 0;
  o.TimeTraceable = slot.values.time_traceable;
  o.FrequencyTraceable = slot.values.frequency_traceable;
  o.ClockAccuracy = slot.values.clock_accuracy;
  sink_.Submit(o);

  // Partial exchanges do not advance warm-up. Counting after the report lets counts 0 to 4 send
  // zero; the count stops at 60.
  if (warm_up_counter_ < WARMUP_TIME && slot.values.partial == 0) ++warm_up_counter_;
}

// The labels and identity in values stay referenced until the next PrepareTS on this slot. Being
// inactive is what makes late times bounce off.
void Offsets::Clear(TsForSeqNo& slot) {
  slot.active = false;
  slot.set = 0;
  slot.ts = {};
  slot.asymmetryCompensation = {};
}

double Offsets::GetErrorOfSource() {
  std::lock_guard lk(mu_);
  return error_of_source_.GetStdDev();
}

servo::algos::StdDev Offsets::ErrorOfSourceSample() const {
  std::lock_guard lk(mu_);
  return error_of_source_;
}

std::vector<double> Offsets::GetStdDevResults() const {
  std::lock_guard lk(mu_);
  return error_of_source_.GetResults();
}

// Stays 0 until a full exchange has supplied both one-way parts.
std::chrono::nanoseconds Offsets::last_uni_delay() const {
  std::lock_guard lk(mu_);
  return std::chrono::nanoseconds(last_uni_delay_);
}

int Offsets::warm_up_counter() const {
  std::lock_guard lk(mu_);
  return warm_up_counter_;
}

int8_t Offsets::interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

}  // namespace quorvane::ptp
