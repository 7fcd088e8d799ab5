#include "clocksync/clients/ptp/client/validation.h"

#include <algorithm>
#include <cmath>

#include "clocksync/clients/ptp/client/offsets.h"
#include "clocksync/clients/ptp/common/message.h"
#include "common/numeric.h"

namespace quorvane::ptp {

int8_t ClampLogInterval(int interval) noexcept {
  if (interval == kIntervalUnknown) return kIntervalUnknown;
  return static_cast<int8_t>(std::clamp(interval, kMinLogMessageInterval, kMaxLogMessageInterval));
}

namespace {
// Messages per second at a log interval already clamped to -7..7.
double Rate(int8_t interval) { return std::ldexp(1.0, -interval); }
}  // namespace

Validation::Validation(std::shared_ptr<Offsets> offsets) : offsets_(std::move(offsets)) {}

void Validation::SetDesiredIntervals(int sync_interval, int delay_interval) {
  UpdateDesiredIntervals(sync_interval, delay_interval);
  actual_sync_ = kIntervalUnknown;
  actual_delay_ = kIntervalUnknown;
}

void Validation::UpdateDesiredIntervals(int sync_interval, int delay_interval) {
  // A desired interval is always known: 127 from a configuration falls back to the slowest.
  auto desired = [](int v) {
    const int8_t c = ClampLogInterval(v);
    return c == kIntervalUnknown ? static_cast<int8_t>(kMaxLogMessageInterval) : c;
  };
  desired_sync_.store(desired(sync_interval), std::memory_order_relaxed);
  desired_delay_.store(desired(delay_interval), std::memory_order_relaxed);
}

int8_t Validation::effective_sync_interval() const {
  const int8_t desired = desired_sync_.load(std::memory_order_relaxed);
  if (actual_sync_ == kIntervalUnknown) return desired;
  return std::max(actual_sync_, desired);
}

bool Validation::ShouldProcessSync(int interval) {
  const int8_t i = ClampLogInterval(interval);
  if (i != actual_sync_) NewActualSyncInterval(i);
  // A master whose rate is not known is taken at its word: every Sync is processed.
  if (i == kIntervalUnknown || i >= desired_sync_.load(std::memory_order_relaxed)) return true;
  const uint64_t c = seen_counter_++;
  return c % static_cast<uint64_t>(process_every_n_) == 0;
}

void Validation::NewActualSyncInterval(int8_t interval) {
  const int8_t desired = desired_sync_.load(std::memory_order_relaxed);
  if (interval != kIntervalUnknown && interval < desired) {
    // Both clamped to -7..7: the quotient is at most 2^14.
    process_every_n_ = std::max<int64_t>(1, TruncToInt64(Rate(interval) / Rate(desired)));
  } else {
    process_every_n_ = 1;
  }
  actual_sync_ = interval;
  if (offsets_) offsets_->UpdatePacketsPerSecond(effective_sync_interval());
  CalculateSendDelayReqEveryNSyncPacketValue();
}

void Validation::CommitDelayReqInterval(int interval) {
  const int8_t i = ClampLogInterval(interval);
  if (i == actual_delay_) return;
  actual_delay_ = i;
  CalculateSendDelayReqEveryNSyncPacketValue();
}

void Validation::CalculateSendDelayReqEveryNSyncPacketValue() {
  // While the master's delay-request interval is not known, a Delay_Req goes only with each
  // window's full transaction: the quotient would not fit an integer, and no guess is made.
  if (actual_delay_ == kIntervalUnknown) {
    send_delay_req_every_n_ = 0;
    return;
  }
  if (actual_sync_ == kIntervalUnknown) {
    // The Sync rate is not known: treated as slower than any delay rate.
    send_delay_req_every_n_ = 1;
    return;
  }
  const double sync_rate = Rate(actual_sync_) / static_cast<double>(process_every_n_);
  const double delay_rate =
      std::min(Rate(actual_delay_), Rate(desired_delay_.load(std::memory_order_relaxed)));
  if (sync_rate <= delay_rate) {
    send_delay_req_every_n_ = 1;
    return;
  }
  // Both rates lie within 2^-7..2^7: the quotient is at most 2^14.
  send_delay_req_every_n_ = std::max<int64_t>(1, TruncToInt64(sync_rate / delay_rate));
}

Validation::DelayRequestDecision Validation::ShouldSendDelayRequest() const {
  const int64_t n = send_delay_req_every_n_;
  if (n <= 0) return {processed_counter_ == 0, 0};
  return {processed_counter_ % n == 0, n};
}

bool Validation::IsSequenceNumberAndMajortimeValidForSyncMessage(uint16_t sequence, Time arrival) {
  if (has_last_) {
    // Modulo 65536: the distance back from the last accepted number. A repeat or anything up to
    // 2000 behind is refused; further back is a master that restarted its numbering.
    const uint16_t behind = static_cast<uint16_t>(sequence_number_ - sequence);
    if (behind <= MIN_NEGATIVE_SEQUENCE_NUMBER_DELTA) return false;
  }
  has_last_ = true;
  sequence_number_ = sequence;
  ++processed_counter_;
  const bool late = arrival - majortime_ > kWindowLength;
  const bool stepped_back = arrival - majortime_ < MIN_NEGATIVE_MAJORTIME_DELTA;
  if (late || stepped_back) {
    majortime_ = arrival;
    processed_counter_ = 0;
  }
  return true;
}

std::unique_ptr<PacketThrottling> PacketThrottling::New(int64_t max_packets_per_second,
                                                        const Clock& clock, uint64_t seed) {
  if (max_packets_per_second <= 0) return nullptr;
  return std::make_unique<PacketThrottling>(static_cast<uint64_t>(max_packets_per_second), clock,
                                            seed);
}

PacketThrottling::PacketThrottling(uint64_t max_packets_per_second, const Clock& clock,
                                   uint64_t seed)
    : max_packets_per_second_(std::max<uint64_t>(1, max_packets_per_second)),
      clock_(clock),
      last_time_(clock.Now()),
      entropy_(seed) {}

bool PacketThrottling::ShouldIgnore(bool loopback) {
  if (loopback) return false;
  ++packet_counter_;
  if (packet_counter_ % max_packets_per_second_ == 0) {
    const Clock::Mono now = clock_.Now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_time_);
    last_time_ = now;
    last_probability_ = elapsed <= std::chrono::seconds(1) ? elapsed.count() : 0;
    // The datagram that closes a run takes its chance like the others: always letting it through
    // would pass one more in every `max_packets_per_second`, nearly twice the limit.
  }
  if (last_probability_ == 0) return false;
  return draw_(entropy_) >= last_probability_;
}

}  // namespace quorvane::ptp
