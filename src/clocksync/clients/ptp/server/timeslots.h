// The two timeslot wheels of a unicast server: 128 slot lists each, one per tick of a second
// (fractional wheel) and one per second of a 128-second cycle (seconds wheel).
//
// A slot entry is a node in a pool, linked both ways and knowing its slot, so a stream leaves
// its slots in constant time per slot (no search of the lists). Walking a slot touches only its
// own nodes and never allocates.
//
// A slot lists its entries by rank, lowest first, and by arrival within a rank. The grant table
// ranks a stream by its kind and rate, so that what is served every second comes first in the
// same order every second: without ranks an Announce every other second, placed before a client's
// Sync, moved that Sync back by one send in every other second, and with a thousand clients each
// Sync wandered by milliseconds within its second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::ptp {

inline constexpr size_t NUM_TIMESLOTS = 128;
// Ranks a slot orders its entries by: 0 .. kSlotRanks - 1.
inline constexpr unsigned kSlotRanks = 16;

enum class Wheel : uint8_t { kFractional = 0, kSeconds = 1 };

// Where a stream of a given interval goes: which wheel and every how many slots.
struct SlotPlan {
  Wheel wheel = Wheel::kFractional;
  unsigned step = 1;  // 1 .. 128, a power of two
};

// The plan for a log message interval: n < 0 the fractional wheel with step 2^(n+7), n >= 0 the
// seconds wheel with step 2^n. No plan outside -7..7.
std::optional<SlotPlan> PlanForInterval(int interval) noexcept;

class Timeslots {
 public:
  static constexpr uint32_t kNil = UINT32_MAX;

  // The offset 0 .. step-1 whose slots (offset, offset + step, ... below 128) hold the fewest
  // entries in all, the lowest offset on a tie. Step 1 (or 0) gives 0.
  unsigned LeastLoadedOffset(unsigned step) const noexcept;

  // Puts `id` after the last entry of rank `rank` or lower (the end of its rank) in slot `start`
  // and in every step-th slot after it below 128, and appends the handle of each new entry to
  // `handles`. A rank beyond the last is taken as the last.
  void Place(uint32_t id, unsigned start, unsigned step, std::vector<uint32_t>& handles,
             unsigned rank = 0);
  // Removes the entry behind a handle from Place. The handle is free for reuse afterwards.
  void Remove(uint32_t handle) noexcept;

  size_t SlotSize(size_t slot) const noexcept { return slots_[slot].size; }
  // The slot a live handle sits in.
  uint8_t SlotOf(uint32_t handle) const noexcept { return nodes_[handle].slot; }
  // Entries in all slots.
  size_t Entries() const noexcept { return nodes_.size() - free_.size(); }
  // The bytes the node pool and its free list hold.
  size_t MemoryBytes() const noexcept {
    return nodes_.capacity() * sizeof(Node) + free_.capacity() * sizeof(uint32_t);
  }

  // Calls f(id) for every entry of `slot`, by rank and in order of arrival within a rank.
  template <typename F>
  void ForEach(size_t slot, F&& f) const {
    for (uint32_t n = slots_[slot].head; n != kNil; n = nodes_[n].next) f(nodes_[n].id);
  }

 private:
  struct Node {
    uint32_t id = 0;
    uint32_t prev = kNil;
    uint32_t next = kNil;
    uint8_t slot = 0;
    uint8_t rank = 0;
  };
  struct Slot {
    uint32_t head = kNil;
    uint32_t tail = kNil;
    uint32_t size = 0;
    // The last entry of each rank; kNil when the slot holds none of it.
    std::array<uint32_t, kSlotRanks> rank_tail = Nils();
  };
  static constexpr std::array<uint32_t, kSlotRanks> Nils() {
    std::array<uint32_t, kSlotRanks> a{};
    a.fill(kNil);
    return a;
  }

  std::array<Slot, NUM_TIMESLOTS> slots_{};
  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
};

}  // namespace quorvane::ptp
