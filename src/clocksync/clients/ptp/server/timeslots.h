// The two timeslot wheels of a unicast server: 128 slot lists each, one per tick of a second
// (fractional wheel) and one per second of a 128-second cycle (seconds wheel).
//
// A slot entry is a node in a pool, linked both ways and knowing its slot, so a stream leaves
// its slots in constant time per slot (no search of the lists) and the order of arrival inside a
// slot is kept. Walking a slot touches only its own nodes and never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::ptp {

inline constexpr size_t NUM_TIMESLOTS = 128;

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

  // Appends `id` to the end of slot `start` and of every step-th slot after it below 128, and
  // appends the handle of each new entry to `handles`.
  void Place(uint32_t id, unsigned start, unsigned step, std::vector<uint32_t>& handles);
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

  // Calls f(id) for every entry of `slot`, in order of arrival.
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
  };
  struct Slot {
    uint32_t head = kNil;
    uint32_t tail = kNil;
    uint32_t size = 0;
  };

  std::array<Slot, NUM_TIMESLOTS> slots_{};
  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
};

}  // namespace quorvane::ptp
