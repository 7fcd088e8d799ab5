// The server side of unicast negotiation: the grant table and the two timeslot wheels that the
// server port's tick walks.
//
// A grant belongs to a holder: the requester's port identity together with the IP address its
// REQUEST came from. A port identity is only a claim anyone can copy into a datagram, so a
// Signalling message or a Delay_Req acts only on the grants of the address it came from: a CANCEL
// or a REQUEST that borrows a client's identity from elsewhere never touches that client's
// streams. (The UDP port is not part of it: a client's Delay_Reqs leave from another port than
// its Signalling.)
//
// Capacity counts holders, not streams: a holder of Announce, Sync and Delay_Resp grants counts
// once, and a holder may renew or add streams while the table is full. The limit is never
// infinite: a source that sets none gets kDefaultMaxUnicastSubscribers. One address holds at most
// a few places (kMaxGrantHoldersPerAddress): made-up identities cost nothing, and without this
// one host could take every place and lock every real client out. Only Sync (0), Delay_Resp
// (9) and Announce (11) are granted; any other type is denied. Durations are granted up to
// kMaxGrantDurationSeconds; a client renews before its grant ends. The capacity test and the
// insert or renewal happen under one hold of the write lock, so concurrent REQUESTs can never take
// the table past its limit.
//
// Expiry: the tick sweeps every subscription once a second (Delay_Resp grants included); a
// Delay_Req that meets an expired Delay_Resp grant removes it at once. When a sweep finds the
// table mostly empty, its storage is packed and the rest given back, so a burst of requesters that
// went away (expired or cancelled) costs nothing afterwards.
//
// Locking: one read-write lock over everything here. The tick walks its slots under the read
// lock and sends from inside the walk; a stream's sequence counter is advanced there through an
// atomic reference, since readers may copy the record at the same time. Callers may hold their
// own tick lock while calling in (tick lock -> manager lock), never the other way round.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/server/timeslots.h"
#include "common/net/address.h"
#include "logging/logger.h"

namespace quorvane::ptp {

struct UnicastSubscriber {
  PortIDField PortID{};  // the requester's sourcePortIdentity
  net::Endpoint IP{};    // where the REQUEST came from (address and UDP port)
  int8_t Interval = 0;   // granted logInterMessagePeriod
  uint8_t Type = 0;      // SYNC, DELAY_RESP or ANNOUNCE
  Time GrantStart{};
  std::chrono::seconds GrantDuration{0};
  Time RemoveTime{};            // GrantStart + GrantDuration
  uint16_t SequenceNumber = 0;  // the stream's own counter (the next one to send)
};

// The longest grant given, in seconds: what a ptp4l client asks for by default. A longer request
// is granted this long; the client renews before it ends.
inline constexpr uint32_t kMaxGrantDurationSeconds = 3600;
// Holders a table accepts when its source sets no limit (0 or less): one core serves a thousand
// clients at 16 Syncs a second each, with their Follow_Ups and Delay_Resps, with room to spare.
inline constexpr int64_t kDefaultMaxUnicastSubscribers = 1000;
// Holders one IP address may have at once: room for the ports of a few PTP instances on one
// host, far from the table's limit. A REQUEST of a new identity beyond it is treated as one for a
// full table (no answer).
inline constexpr int64_t kMaxGrantHoldersPerAddress = 16;

// Who holds a grant: a port identity at an IP address (IPv4-mapped IPv6 taken as IPv4).
struct GrantHolder {
  PortIDField port{};
  uint8_t family = 0;  // AF_INET or AF_INET6; 0 for an endpoint of neither
  std::array<uint8_t, 16> address{};

  static GrantHolder Of(const PortIDField& port, const net::Endpoint& from) noexcept;
  bool operator==(const GrantHolder&) const = default;
};

// The shortest intervals the server port allows a unicast client to ask for.
struct UnicastIntervalLimits {
  int8_t sync = 0;
  int8_t delay_req = 0;  // after the port's clamp to Sync + 5
  int8_t announce = 0;
};

// What a REQUEST TLV comes to.
struct GrantDecision {
  enum Kind : uint8_t {
    kIgnore,  // table full and a new port: no answer at all
    kDeny,    // a GRANT with duration 0
    kGrant,   // a GRANT as requested (duration 0 included)
  };
  Kind kind = kIgnore;
  GrantUnicastTransmissionTLV tlv{};
};

struct UnicastCounts {
  size_t ports = 0;  // holders
  size_t sync = 0;
  size_t announce = 0;
  size_t delay_resp = 0;
  uint64_t unplaced = 0;  // granted streams without a slot (interval outside -7..7)
};

// Which rows a slot lists, for operator views.
struct TimeslotMember {
  PortIDField PortID{};
  uint8_t Type = 0;
  int8_t Interval = 0;
};

class UnicastGrantTable {
 public:
  // `max_subscribers`: holders the table accepts; 0 or less: kDefaultMaxUnicastSubscribers.
  // `max_per_address`: holders one address may have; 0 or less: kMaxGrantHoldersPerAddress
  // (benchmarks that run every client from one address raise it).
  explicit UnicastGrantTable(int64_t max_subscribers, int64_t max_per_address = 0);
  UnicastGrantTable(const UnicastGrantTable&) = delete;
  UnicastGrantTable& operator=(const UnicastGrantTable&) = delete;

  // True when fewer holders subscribe than the limit allows.
  bool CanAcceptNewSubscriber() const;

  // Answers one REQUEST TLV from `from` at `addr`, decided and (when granted) recorded under one
  // hold of the write lock. The caller sends `tlv` after this returns, unless kIgnore.
  GrantDecision HandleRequest(const PortIDField& from, const net::Endpoint& addr,
                              const RequestUnicastTransmissionTLV& request,
                              const UnicastIntervalLimits& limits, Time now);

  // True when an existing subscription of the same holder (PortID at IP) and type was renewed,
  // false when a new one was added. No capacity check: HandleRequest is the entry point for the
  // network.
  bool AddOrUpdateSubscription(const UnicastSubscriber& subscriber);
  // False when `port` at `from`'s address holds no subscription of that type (a CANCEL then gets
  // no ACK).
  bool RemoveSubscription(const PortIDField& port, const net::Endpoint& from, uint8_t type);
  std::optional<UnicastSubscriber> FindSubscriber(const PortIDField& port,
                                                  const net::Endpoint& from, uint8_t type) const;

  enum class DelayGrant : uint8_t { kNone, kValid, kExpired };
  // For a unicast Delay_Req from `port` at `from`: whether that holder has a live Delay_Resp
  // grant. An expired one is removed here and reported kExpired (the request is then dropped).
  DelayGrant CheckDelayResponseGrant(const PortIDField& port, const net::Endpoint& from, Time now);

  // Removes every subscription whose removal time is before `now`, then packs the table when
  // most of it is free. Returns how many went.
  size_t SweepExpired(Time now);

  // The unicast part of tick `tick` (128 ticks a second): at the first tick of a second, sweeps
  // expired subscriptions and serves the seconds slot of that second; every tick serves its
  // fractional slot. Calls send(subscriber, sequence) for each due stream, under the read lock,
  // with the stream's sequence number for this message (use it, not the record's
  // SequenceNumber; the stored counter moves on). Returns the number of sends. Allocates
  // nothing itself. `send` must not call back into the manager.
  template <typename Send>
  size_t ProcessTick(uint64_t tick, Time now, Send&& send);

  UnicastCounts Counts() const;
  // All subscriptions, oldest first.
  std::vector<UnicastSubscriber> Subscriptions() const;
  // How many streams each slot of a wheel holds.
  std::array<size_t, NUM_TIMESLOTS> SlotSizes(Wheel wheel) const;
  // The streams in one slot, in the order they are served.
  std::vector<TimeslotMember> SlotMembers(Wheel wheel, size_t slot) const;

  int64_t max_subscribers() const { return max_; }
  int64_t max_per_address() const { return max_per_address_; }
  // The bytes the table's storage holds (entries, wheels, index), for tests and the operators.
  size_t MemoryBytes() const;

 private:
  static constexpr uint32_t kNil = UINT32_MAX;

  struct Entry {
    UnicastSubscriber sub{};
    uint64_t created = 0;  // order of creation, for listings
    Wheel wheel = Wheel::kFractional;
    std::vector<uint32_t> handles;  // its entries in `wheel`
    // The stream's sequence counter: kept out of `sub` so that readers copying the record under
    // the read lock never touch what the tick advances under the same lock.
    mutable uint16_t sequence = 0;
    bool live = false;
  };
  struct HolderHash {
    size_t operator()(const GrantHolder& h) const noexcept;
  };
  // One port's subscriptions by kind: Sync, Delay_Resp, Announce.
  using PortSubscriptions = std::array<uint32_t, 3>;

  static int KindIndex(uint8_t type) noexcept;
  // The holder's address alone (its port identity zeroed): the key of per_address_.
  static GrantHolder AddressOf(const GrantHolder& holder) noexcept;
  bool HasRoomLocked(const GrantHolder& holder) const;
  bool AddOrUpdateLocked(const UnicastSubscriber& subscriber);
  bool RemoveLocked(const GrantHolder& holder, uint8_t type);
  // Packs the entries and the wheels when most of their storage is free, keeping every stream's
  // slots and its place in them.
  void CompactLocked();
  void PlaceLocked(uint32_t id);
  void UnplaceLocked(Entry& e);
  Timeslots& WheelOf(Wheel w) { return w == Wheel::kFractional ? fractional_ : seconds_; }
  const Timeslots& WheelOf(Wheel w) const {
    return w == Wheel::kFractional ? fractional_ : seconds_;
  }
  template <typename Send>
  size_t ServeSlotLocked(const Timeslots& wheel, size_t slot, Send& send);

  const int64_t max_;
  const int64_t max_per_address_;
  logging::Logger logger_;

  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_entries_;
  std::unordered_map<GrantHolder, PortSubscriptions, HolderHash> ports_;
  // Holders per address (AddressOf), kept with ports_.
  std::unordered_map<GrantHolder, uint32_t, HolderHash> per_address_;
  Timeslots fractional_;
  Timeslots seconds_;
  size_t sync_count_ = 0;
  size_t announce_count_ = 0;
  size_t delay_count_ = 0;
  uint64_t next_created_ = 0;
  uint64_t unplaced_ = 0;
};

template <typename Send>
size_t UnicastGrantTable::ServeSlotLocked(const Timeslots& wheel, size_t slot, Send& send) {
  size_t sent = 0;
  wheel.ForEach(slot, [&](uint32_t id) {
    const Entry& e = entries_[id];
    // Only the tick writes the counter; readers load it atomically.
    const uint16_t seq =
        std::atomic_ref<uint16_t>(e.sequence).fetch_add(1, std::memory_order_relaxed);
    send(e.sub, seq);
    ++sent;
  });
  return sent;
}

template <typename Send>
size_t UnicastGrantTable::ProcessTick(uint64_t tick, Time now, Send&& send) {
  const size_t fractional = tick % NUM_TIMESLOTS;
  if (fractional == 0) SweepExpired(now);
  std::shared_lock lk(mu_);
  size_t sent = 0;
  if (fractional == 0)
    sent += ServeSlotLocked(seconds_, (tick / NUM_TIMESLOTS) % NUM_TIMESLOTS, send);
  sent += ServeSlotLocked(fractional_, fractional, send);
  return sent;
}

}  // namespace quorvane::ptp
