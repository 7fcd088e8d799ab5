#include "clocksync/clients/ptp/server/grant_table.h"

#include <algorithm>
#include <mutex>

namespace quorvane::ptp {

namespace {

// start + seconds without leaving the range of Time.
Time AddSaturating(Time start, std::chrono::seconds d) {
  const int64_t ns = start.time_since_epoch().count();
  int64_t add;
  int64_t sum;
  if (__builtin_mul_overflow(d.count(), int64_t{1'000'000'000}, &add) ||
      __builtin_add_overflow(ns, add, &sum)) {
    return Time::max();
  }
  return Time(Time::duration(sum));
}

}  // namespace

size_t UnicastGrantTable::PortHash::operator()(const PortIDField& p) const noexcept {
  // FNV-1a over the ten identity bytes.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : p.Bytes()) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

UnicastGrantTable::UnicastGrantTable(int64_t max_subscribers)
    : max_(max_subscribers > 0 ? max_subscribers : 0), logger_("PTP Unicast Manager") {}

int UnicastGrantTable::KindIndex(uint8_t type) noexcept {
  switch (type) {
    case SYNC:
      return 0;
    case DELAY_RESP:
      return 1;
    case ANNOUNCE:
      return 2;
    default:
      return -1;
  }
}

bool UnicastGrantTable::HasRoomLocked(const PortIDField& port) const {
  if (max_ == 0) return true;
  if (ports_.size() < static_cast<size_t>(max_)) return true;
  // A port counted already may renew or add streams at the limit.
  return ports_.contains(port);
}

bool UnicastGrantTable::CanAcceptNewSubscriber() const {
  std::shared_lock lk(mu_);
  return max_ == 0 || ports_.size() < static_cast<size_t>(max_);
}

GrantDecision UnicastGrantTable::HandleRequest(const PortIDField& from, const net::Endpoint& addr,
                                               const RequestUnicastTransmissionTLV& request,
                                               const UnicastIntervalLimits& limits, Time now) {
  const uint8_t type = TypeOfUnicastTLV(request.MessageType);
  const int8_t interval = request.LogMessageInterval;
  std::unique_lock lk(mu_);
  if (!HasRoomLocked(from)) return {GrantDecision::kIgnore, {}};

  int shortest;
  switch (type) {
    case SYNC:
      shortest = limits.sync;
      break;
    case DELAY_RESP:
      shortest = limits.delay_req;
      break;
    case ANNOUNCE:
      shortest = limits.announce;
      break;
    default:
      // Nothing but Sync, Delay_Resp and Announce is ever served, whatever the interval.
      return {GrantDecision::kDeny, NewGrantUnicastTransmissionTLV(type, interval, 0)};
  }
  if (interval < shortest) {
    return {GrantDecision::kDeny, NewGrantUnicastTransmissionTLV(type, interval, 0)};
  }

  UnicastSubscriber sub;
  sub.PortID = from;
  sub.IP = addr;
  sub.Interval = interval;
  sub.Type = type;
  sub.GrantStart = now;
  sub.GrantDuration = std::chrono::seconds(request.Duration);
  sub.RemoveTime = AddSaturating(now, sub.GrantDuration);
  AddOrUpdateLocked(sub);
  return {GrantDecision::kGrant, NewGrantUnicastTransmissionTLV(type, interval, request.Duration)};
}

bool UnicastGrantTable::AddOrUpdateSubscription(const UnicastSubscriber& subscriber) {
  std::unique_lock lk(mu_);
  return AddOrUpdateLocked(subscriber);
}

bool UnicastGrantTable::AddOrUpdateLocked(const UnicastSubscriber& subscriber) {
  const int kind = KindIndex(subscriber.Type);
  if (kind < 0) return false;  // never held; HandleRequest denies these
  auto it = ports_.find(subscriber.PortID);
  if (it != ports_.end() && it->second[kind] != kNil) {
    Entry& e = entries_[it->second[kind]];
    // A renewal refreshes the times; address and sequence counter stay.
    e.sub.GrantStart = subscriber.GrantStart;
    e.sub.GrantDuration = subscriber.GrantDuration;
    e.sub.RemoveTime = subscriber.RemoveTime;
    if (e.sub.Interval != subscriber.Interval) {
      e.sub.Interval = subscriber.Interval;
      if (subscriber.Type != DELAY_RESP) {
        UnplaceLocked(e);
        PlaceLocked(it->second[kind]);
      }
    }
    return true;
  }

  uint32_t id;
  if (!free_entries_.empty()) {
    id = free_entries_.back();
    free_entries_.pop_back();
  } else {
    id = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[id];
  e.sub = subscriber;
  e.sequence = subscriber.SequenceNumber;
  e.created = next_created_++;
  e.handles.clear();
  e.live = true;
  if (it == ports_.end())
    it = ports_.emplace(subscriber.PortID, PortSubscriptions{kNil, kNil, kNil}).first;
  it->second[kind] = id;
  switch (subscriber.Type) {
    case SYNC:
      ++sync_count_;
      PlaceLocked(id);
      break;
    case ANNOUNCE:
      ++announce_count_;
      PlaceLocked(id);
      break;
    default:
      ++delay_count_;
      break;
  }
  return false;
}

void UnicastGrantTable::PlaceLocked(uint32_t id) {
  Entry& e = entries_[id];
  const auto plan = PlanForInterval(e.sub.Interval);
  if (!plan) {
    logger_.Error("Unable to determine interval");
    ++unplaced_;
    return;
  }
  Timeslots& wheel = WheelOf(plan->wheel);
  e.wheel = plan->wheel;
  wheel.Place(id, wheel.LeastLoadedOffset(plan->step), plan->step, e.handles);
}

void UnicastGrantTable::UnplaceLocked(Entry& e) {
  Timeslots& wheel = WheelOf(e.wheel);
  for (uint32_t h : e.handles) wheel.Remove(h);
  e.handles.clear();
}

bool UnicastGrantTable::RemoveSubscription(const PortIDField& port, uint8_t type) {
  std::unique_lock lk(mu_);
  return RemoveLocked(port, type);
}

bool UnicastGrantTable::RemoveLocked(const PortIDField& port, uint8_t type) {
  const int kind = KindIndex(type);
  if (kind < 0) return false;
  auto it = ports_.find(port);
  if (it == ports_.end() || it->second[kind] == kNil) return false;
  const uint32_t id = it->second[kind];
  Entry& e = entries_[id];
  UnplaceLocked(e);
  switch (type) {
    case SYNC:
      --sync_count_;
      break;
    case ANNOUNCE:
      --announce_count_;
      break;
    default:
      --delay_count_;
      break;
  }
  e.live = false;
  e.sub = {};
  e.sequence = 0;
  free_entries_.push_back(id);
  it->second[kind] = kNil;
  if (std::all_of(it->second.begin(), it->second.end(), [](uint32_t v) { return v == kNil; })) {
    ports_.erase(it);
  }
  return true;
}

std::optional<UnicastSubscriber> UnicastGrantTable::FindSubscriberByPortIDAndType(
    const PortIDField& port, uint8_t type) const {
  const int kind = KindIndex(type);
  if (kind < 0) return std::nullopt;
  std::shared_lock lk(mu_);
  auto it = ports_.find(port);
  if (it == ports_.end() || it->second[kind] == kNil) return std::nullopt;
  const Entry& e = entries_[it->second[kind]];
  UnicastSubscriber out = e.sub;
  out.SequenceNumber = std::atomic_ref<uint16_t>(e.sequence).load(std::memory_order_relaxed);
  return out;
}

UnicastGrantTable::DelayGrant UnicastGrantTable::CheckDelayResponseGrant(const PortIDField& port,
                                                                         Time now) {
  {
    std::shared_lock lk(mu_);
    auto it = ports_.find(port);
    if (it == ports_.end() || it->second[1] == kNil) return DelayGrant::kNone;
    if (!(entries_[it->second[1]].sub.RemoveTime < now)) return DelayGrant::kValid;
  }
  std::unique_lock lk(mu_);
  auto it = ports_.find(port);
  if (it == ports_.end() || it->second[1] == kNil) return DelayGrant::kNone;
  // A renewal may have come in between the two holds.
  if (!(entries_[it->second[1]].sub.RemoveTime < now)) return DelayGrant::kValid;
  RemoveLocked(port, DELAY_RESP);
  return DelayGrant::kExpired;
}

size_t UnicastGrantTable::SweepExpired(Time now) {
  std::unique_lock lk(mu_);
  size_t removed = 0;
  // Removal frees the entry's slot in place and never moves the others.
  for (uint32_t id = 0; id < entries_.size(); ++id) {
    const Entry& e = entries_[id];
    if (!e.live || !(e.sub.RemoveTime < now)) continue;
    const PortIDField port = e.sub.PortID;
    removed += RemoveLocked(port, e.sub.Type) ? 1 : 0;
  }
  return removed;
}

UnicastCounts UnicastGrantTable::Counts() const {
  std::shared_lock lk(mu_);
  return {ports_.size(), sync_count_, announce_count_, delay_count_, unplaced_};
}

std::vector<UnicastSubscriber> UnicastGrantTable::Subscriptions() const {
  std::vector<std::pair<uint64_t, UnicastSubscriber>> rows;
  {
    std::shared_lock lk(mu_);
    for (const Entry& e : entries_) {
      if (!e.live) continue;
      UnicastSubscriber s = e.sub;
      s.SequenceNumber = std::atomic_ref<uint16_t>(e.sequence).load(std::memory_order_relaxed);
      rows.emplace_back(e.created, s);
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UnicastSubscriber> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(r.second);
  return out;
}

std::array<size_t, NUM_TIMESLOTS> UnicastGrantTable::SlotSizes(Wheel wheel) const {
  std::array<size_t, NUM_TIMESLOTS> out{};
  std::shared_lock lk(mu_);
  for (size_t s = 0; s < NUM_TIMESLOTS; ++s) out[s] = WheelOf(wheel).SlotSize(s);
  return out;
}

std::vector<TimeslotMember> UnicastGrantTable::SlotMembers(Wheel wheel, size_t slot) const {
  std::vector<TimeslotMember> out;
  if (slot >= NUM_TIMESLOTS) return out;
  std::shared_lock lk(mu_);
  WheelOf(wheel).ForEach(slot, [&](uint32_t id) {
    const Entry& e = entries_[id];
    out.push_back({e.sub.PortID, e.sub.Type, e.sub.Interval});
  });
  return out;
}

}  // namespace quorvane::ptp
