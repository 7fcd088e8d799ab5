/*
 * Keeps the unicast grants of a PTP server and spreads the granted Sync and Announce streams over
 * the timeslots of two wheels. A request is checked against the holder limits and the shortest
 * interval, then stored as an entry. A holder's record has one entry id per kind of message, and
 * the wheels refer to entries by the same ids, so index, entries, wheels and counters must change
 * together under the exclusive lock. An expired grant stays stored until a sweep, a cancellation
 * or, for Delay_Resp, the next check removes it, so the sweep has to be called regularly.
 */
#include "clocksync/clients/ptp/server/grant_table.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quorvane::ptp {

namespace {

// start + seconds without leaving the range of Time.
Time AddSaturating(Time start, std::chrono::seconds d) {
  // Both steps can overflow: seconds to nanoseconds, and adding them to the start. Either way the
  // result is the latest Time, so a huge duration gives a grant that practically never expires
  // rather than one already past.
  const int64_t ns = start.time_since_epoch().count();
  int64_t add;
  int64_t sum;
  if (__builtin_mul_overflow(d.count(), int64_t{1'000'000'000}, &add) ||
      __builtin_add_overflow(ns, add, &sum)) {
    return Time::max();
  }
  return Time(Time::duration(sum));
}

// A stream's rank in its slots: Syncs before Announces, and within a kind the streams of every
// slot (step 1) before those of every other slot and so on, so that each slot serves, first and
// in the same order every time, what it served the time before. A client's Sync then leaves at
// the same point of its tick every time; only a stream that leaves the table moves the ones after
// it forward.
unsigned RankOf(uint8_t type, unsigned step) {
  // Finds the power of two at or below step: 1 gives 0, 2 gives 1, 4 gives 2. The cap keeps Syncs
  // of very long steps inside the lower half of the ranks, so they cannot run into the Announce
  // half.
  unsigned log2 = 0;
  while ((2u << log2) <= step) ++log2;
  return (type == SYNC ? 0u : kSlotRanks / 2) + std::min(log2, kSlotRanks / 2 - 1);
}

// The table is packed when a sweep leaves at most a quarter of its entries live, and it has at
// least this many.
constexpr size_t kCompactFrom = 64;

}  // namespace

// Builds the key that grants are stored under: port identity plus IP address. The UDP port is left
// out, so a client that sends from another source port is still the same holder. An IPv4 address
// mapped into IPv6 is reduced to its last four bytes and AF_INET, so it matches the same client
// seen over plain IPv4.
GrantHolder GrantHolder::Of(const PortIDField& port, const net::Endpoint& from) noexcept {
  GrantHolder h;
  h.port = port;
  if (from.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from.storage);
    h.family = AF_INET;
    std::memcpy(h.address.data(), &in->sin_addr, 4);
  } else if (from.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from.storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      h.family = AF_INET;
      std::memcpy(h.address.data(), &in6->sin6_addr.s6_addr[12], 4);
    } else {
      h.family = AF_INET6;
      std::memcpy(h.address.data(), &in6->sin6_addr, 16);
    }
  }
  return h;
}

size_t UnicastGrantTable::HolderHash::operator()(const GrantHolder& g) const noexcept {
  // FNV-1a over the ten identity bytes, the family and the address.
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (uint8_t b : g.port.Bytes()) mix(b);
  mix(g.family);
  // The whole array is mixed for IPv4 too, so equal holders need equal bytes behind the first four
  // as well.
  for (uint8_t b : g.address) mix(b);
  return static_cast<size_t>(h);
}

// A limit of zero or less means the default, so neither limit can be switched off this way.
UnicastGrantTable::UnicastGrantTable(int64_t max_subscribers, int64_t max_per_address)
    : max_(max_subscribers > 0 ? max_subscribers : kDefaultMaxUnicastSubscribers),
      max_per_address_(max_per_address > 0 ? max_per_address : kMaxGrantHoldersPerAddress),
      logger_("PTP Unicast Manager") {}

// Clears the port identity, which leaves the key under which the holders of one address are
// counted together.
GrantHolder UnicastGrantTable::AddressOf(const GrantHolder& holder) noexcept {
  GrantHolder a = holder;
  a.port = {};
  return a;
}

// The result indexes the id array of a holder. CheckDelayResponseGrant uses the 1 of DELAY_RESP
// directly, so the two must stay in step.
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

bool UnicastGrantTable::HasRoomLocked(const GrantHolder& holder) const {
  // A holder counted already may renew or add streams at either limit.
  if (ports_.contains(holder)) return true;
  // Both limits count holders, not streams: a client with Sync, Announce and Delay_Resp takes one
  // place.
  if (ports_.size() >= static_cast<size_t>(max_)) return false;
  const auto it = per_address_.find(AddressOf(holder));
  return it == per_address_.end() || it->second < static_cast<uint64_t>(max_per_address_);
}

// Looks at the overall limit only, so a new holder can still be turned away by the limit for its
// address. The answer may also be out of date once the lock is released.
bool UnicastGrantTable::CanAcceptNewSubscriber() const {
  std::shared_lock lk(mu_);
  return ports_.size() < static_cast<size_t>(max_);
}

GrantDecision UnicastGrantTable::HandleRequest(const PortIDField& from, const net::Endpoint& addr,
                                               const RequestUnicastTransmissionTLV& request,
                                               const UnicastIntervalLimits& limits, Time now) {
  const uint8_t type = TypeOfUnicastTLV(request.MessageType);
  const int8_t interval = request.LogMessageInterval;
  // Held from the room check to the insertion, so two requests cannot both take the last free
  // place.
  std::unique_lock lk(mu_);
  if (!HasRoomLocked(GrantHolder::Of(from, addr))) return {GrantDecision::kIgnore, {}};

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
  // Intervals are base-2 logarithms of seconds, so a smaller number is a faster stream. With a
  // limit of -3 (8 messages a second), a request for -4 (16 a second) is denied, and the denial is
  // a grant TLV with duration 0.
  if (interval < shortest) {
    return {GrantDecision::kDeny, NewGrantUnicastTransmissionTLV(type, interval, 0)};
  }

  // A longer request is shortened, not denied. The reply carries the shortened duration, so the
  // client learns when it has to renew.
  const uint32_t duration = std::min(request.Duration, kMaxGrantDurationSeconds);
  UnicastSubscriber sub;
  sub.PortID = from;
  sub.IP = addr;
  sub.Interval = interval;
  sub.Type = type;
  sub.GrantStart = now;
  sub.GrantDuration = std::chrono::seconds(duration);
  sub.RemoveTime = AddSaturating(now, sub.GrantDuration);
  AddOrUpdateLocked(sub);
  return {GrantDecision::kGrant, NewGrantUnicastTransmissionTLV(type, interval, duration)};
}

bool UnicastGrantTable::AddOrUpdateSubscription(const UnicastSubscriber& subscriber) {
  std::unique_lock lk(mu_);
  return AddOrUpdateLocked(subscriber);
}

// Returns true when an existing stream was renewed, false when a new one was stored or the type is
// not one that is held.
bool UnicastGrantTable::AddOrUpdateLocked(const UnicastSubscriber& subscriber) {
  const int kind = KindIndex(subscriber.Type);
  if (kind < 0) return false;  // never held; HandleRequest denies these
  const GrantHolder holder = GrantHolder::Of(subscriber.PortID, subscriber.IP);
  auto it = ports_.find(holder);
  if (it != ports_.end() && it->second[kind] != kNil) {
    Entry& e = entries_[it->second[kind]];
    // A renewal refreshes the times; address and sequence counter stay.
    e.sub.GrantStart = subscriber.GrantStart;
    e.sub.GrantDuration = subscriber.GrantDuration;
    e.sub.RemoveTime = subscriber.RemoveTime;
    if (e.sub.Interval != subscriber.Interval) {
      e.sub.Interval = subscriber.Interval;
      // Delay responses are sent on request and sit in no wheel, so for them the new interval is
      // only recorded. The others give up their old slots first, because placing overwrites the
      // wheel and handles that removal needs.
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
  // Taken only after the table may have grown, since growth can move the entries.
  Entry& e = entries_[id];
  e.sub = subscriber;
  e.sequence = subscriber.SequenceNumber;
  e.created = next_created_++;
  e.handles.clear();
  e.live = true;
  // Only a holder's first stream adds it to the index and to the count of its address.
  // RemoveLocked undoes both with the last stream.
  if (it == ports_.end()) {
    it = ports_.emplace(holder, PortSubscriptions{kNil, kNil, kNil}).first;
    ++per_address_[AddressOf(holder)];
  }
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

// Chooses the least loaded starting offset for the step; a step of 4 then takes every fourth slot
// from there. When the interval has no plan, the entry stays live and counted but holds no slot.
// The unplaced counter adds up such attempts and does not go down when the entry is removed.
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
  wheel.Place(id, wheel.LeastLoadedOffset(plan->step), plan->step, e.handles,
              RankOf(e.sub.Type, plan->step));
}

void UnicastGrantTable::UnplaceLocked(Entry& e) {
  Timeslots& wheel = WheelOf(e.wheel);
  for (uint32_t h : e.handles) wheel.Remove(h);
  e.handles.clear();
}

bool UnicastGrantTable::RemoveSubscription(const PortIDField& port, const net::Endpoint& from,
                                           uint8_t type) {
  std::unique_lock lk(mu_);
  return RemoveLocked(GrantHolder::Of(port, from), type);
}

// Needs the exclusive lock. `holder` is read again after its index entry is erased, so a caller
// must pass its own copy and not a reference to the key inside ports_.
bool UnicastGrantTable::RemoveLocked(const GrantHolder& holder, uint8_t type) {
  const int kind = KindIndex(type);
  if (kind < 0) return false;
  auto it = ports_.find(holder);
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
  // A holder without streams must not stay in the index, because its size is what the subscriber
  // limit is compared with.
  if (std::all_of(it->second.begin(), it->second.end(), [](uint32_t v) { return v == kNil; })) {
    ports_.erase(it);
    const auto a = per_address_.find(AddressOf(holder));
    if (a != per_address_.end() && --a->second == 0) per_address_.erase(a);
  }
  return true;
}

std::optional<UnicastSubscriber> UnicastGrantTable::FindSubscriber(const PortIDField& port,
                                                                   const net::Endpoint& from,
                                                                   uint8_t type) const {
  const int kind = KindIndex(type);
  if (kind < 0) return std::nullopt;
  const GrantHolder holder = GrantHolder::Of(port, from);
  std::shared_lock lk(mu_);
  auto it = ports_.find(holder);
  if (it == ports_.end() || it->second[kind] == kNil) return std::nullopt;
  const Entry& e = entries_[it->second[kind]];
  UnicastSubscriber out = e.sub;
  // The running counter is kept beside the subscription, whose own field still has its value from
  // creation. The atomic load is needed because only the shared lock is held here.
  out.SequenceNumber = std::atomic_ref<uint16_t>(e.sequence).load(std::memory_order_relaxed);
  return out;
}

UnicastGrantTable::DelayGrant UnicastGrantTable::CheckDelayResponseGrant(const PortIDField& port,
                                                                         const net::Endpoint& from,
                                                                         Time now) {
  const GrantHolder holder = GrantHolder::Of(port, from);
  {
    // The usual case, a valid grant, needs only the shared lock. An expired one is removed under
    // the exclusive lock, so kExpired is reported once and the next check finds kNone.
    std::shared_lock lk(mu_);
    auto it = ports_.find(holder);
    if (it == ports_.end() || it->second[1] == kNil) return DelayGrant::kNone;
    // The end time itself still counts as valid: a grant of 60 s given at 100 s holds at 160 s and
    // has expired at any later reading.
    if (!(entries_[it->second[1]].sub.RemoveTime < now)) return DelayGrant::kValid;
  }
  std::unique_lock lk(mu_);
  auto it = ports_.find(holder);
  if (it == ports_.end() || it->second[1] == kNil) return DelayGrant::kNone;
  // A renewal may have come in between the two holds.
  if (!(entries_[it->second[1]].sub.RemoveTime < now)) return DelayGrant::kValid;
  RemoveLocked(holder, DELAY_RESP);
  return DelayGrant::kExpired;
}

size_t UnicastGrantTable::SweepExpired(Time now) {
  std::unique_lock lk(mu_);
  size_t removed = 0;
  // Removal frees the entry's slot in place and never moves the others.
  for (uint32_t id = 0; id < entries_.size(); ++id) {
    const Entry& e = entries_[id];
    if (!e.live || !(e.sub.RemoveTime < now)) continue;
    // A copy, because removal clears the subscription it is built from.
    const GrantHolder holder = GrantHolder::Of(e.sub.PortID, e.sub.IP);
    removed += RemoveLocked(holder, e.sub.Type) ? 1 : 0;
  }
  // Whatever emptied the table since the last sweep (expiry, CANCELs, late Delay_Reqs).
  CompactLocked();
  return removed;
}

void UnicastGrantTable::CompactLocked() {
  const size_t live = sync_count_ + announce_count_ + delay_count_;
  // With 64 entries, 16 live ones lead to packing and 17 do not.
  if (entries_.size() < kCompactFrom || live * 4 > entries_.size()) return;
  // New ids in the order of the old ones; the wheels are rebuilt slot by slot in serving order,
  // so every stream keeps its slots and its turn in them.
  std::vector<uint32_t> remap(entries_.size(), kNil);
  std::vector<Entry> packed;
  packed.reserve(live);
  for (uint32_t id = 0; id < entries_.size(); ++id) {
    if (!entries_[id].live) continue;
    remap[id] = static_cast<uint32_t>(packed.size());
    packed.push_back(std::move(entries_[id]));
    // The old handles belong to the wheels about to be replaced; the loop below collects new ones
    // slot by slot.
    packed.back().handles.clear();
    packed.back().handles.shrink_to_fit();
  }
  for (const Wheel w : {Wheel::kFractional, Wheel::kSeconds}) {
    const Timeslots& old = WheelOf(w);
    Timeslots fresh;
    for (size_t slot = 0; slot < NUM_TIMESLOTS; ++slot) {
      old.ForEach(slot, [&](uint32_t id) {
        // A step of a whole wheel places exactly one entry, in `slot`, at the end of its rank.
        Entry& e = packed[remap[id]];
        const auto plan = PlanForInterval(e.sub.Interval);
        // The rank comes from the stream's real step, not from the whole-wheel step used for
        // placing, otherwise its turn within the slot would change.
        fresh.Place(remap[id], static_cast<unsigned>(slot), NUM_TIMESLOTS, e.handles,
                    RankOf(e.sub.Type, plan ? plan->step : 1));
      });
    }
    WheelOf(w) = std::move(fresh);
  }
  std::unordered_map<GrantHolder, PortSubscriptions, HolderHash> index;
  index.reserve(ports_.size());
  for (const auto& [holder, kinds] : ports_) {
    PortSubscriptions moved = kinds;
    // Each holder's ids must follow the entries to their new places; kNil marks a kind without a
    // grant and stays.
    for (uint32_t& id : moved) {
      if (id != kNil) id = remap[id];
    }
    index.emplace(holder, moved);
  }
  ports_ = std::move(index);
  // Rebuilt to its size, so its buckets are given back too.
  per_address_ = std::unordered_map<GrantHolder, uint32_t, HolderHash>(per_address_.begin(),
                                                                       per_address_.end());
  entries_ = std::move(packed);
  // The old free ids could lie beyond the packed table, and no entry in it is free. Swapping with
  // an empty vector also gives up the capacity, which clear() would keep.
  std::vector<uint32_t>().swap(free_entries_);
}

// An estimate: map nodes are taken as key, value and two pointers. Freed entries count too, since
// they keep the capacity of their handle lists.
size_t UnicastGrantTable::MemoryBytes() const {
  std::shared_lock lk(mu_);
  size_t bytes = entries_.capacity() * sizeof(Entry) + free_entries_.capacity() * sizeof(uint32_t);
  for (const Entry& e : entries_) bytes += e.handles.capacity() * sizeof(uint32_t);
  // Buckets and one node per holder.
  bytes += ports_.bucket_count() * sizeof(void*) +
           ports_.size() * (sizeof(GrantHolder) + sizeof(PortSubscriptions) + 2 * sizeof(void*));
  bytes += per_address_.bucket_count() * sizeof(void*) +
           per_address_.size() * (sizeof(GrantHolder) + sizeof(uint32_t) + 2 * sizeof(void*));
  return bytes + fractional_.MemoryBytes() + seconds_.MemoryBytes();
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
  // Entry ids are reused, so table order is not the order of creation. Sorting by the creation
  // number restores it, and a renewed stream keeps its place. It runs on copies, after the lock is
  // released.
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
  // A stream counts once in every slot it occupies, so the sum can be larger than the number of
  // streams.
  for (size_t s = 0; s < NUM_TIMESLOTS; ++s) out[s] = WheelOf(wheel).SlotSize(s);
  return out;
}

// A slot number out of range gives an empty list. Members come in the wheel's own visiting order,
// the one CompactLocked relies on to preserve each stream's turn.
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
