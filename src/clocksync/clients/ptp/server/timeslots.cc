/*
 * Spreads periodic streams evenly over slot lists. PlanForInterval turns an interval into a wheel
 * and a step, LeastLoadedOffset picks the start slot, and Place links one node into each chosen
 * slot and hands back the handles that Remove needs later. Nodes refer to each other by pool
 * index, not by pointer, so the pool can grow without breaking the links.
 */
#include "clocksync/clients/ptp/server/timeslots.h"

namespace quorvane::ptp {

std::optional<SlotPlan> PlanForInterval(int interval) noexcept {
  if (interval < -7 || interval > 7) return std::nullopt;
  // Interval -3 gives step 16, so 8 of the 128 slots and 8 turns a second; interval 1 gives step 2
  // on the seconds wheel, one turn every other second.
  if (interval < 0) return SlotPlan{Wheel::kFractional, 1u << (interval + 7)};
  return SlotPlan{Wheel::kSeconds, 1u << interval};
}

unsigned Timeslots::LeastLoadedOffset(unsigned step) const noexcept {
  if (step <= 1) return 0;
  unsigned best = 0;
  uint64_t best_load = UINT64_MAX;
  for (unsigned j = 0; j < step && j < NUM_TIMESLOTS; ++j) {
    uint64_t load = 0;
    for (size_t s = j; s < NUM_TIMESLOTS; s += step) load += slots_[s].size;
    if (load < best_load) {
      best_load = load;
      best = j;
    }
  }
  return best;
}

void Timeslots::Place(uint32_t id, unsigned start, unsigned step, std::vector<uint32_t>& handles,
                      unsigned rank) {
  if (step == 0) step = 1;
  if (rank >= kSlotRanks) rank = kSlotRanks - 1;
  for (size_t s = start; s < NUM_TIMESLOTS; s += step) {
    uint32_t h;
    if (!free_.empty()) {
      h = free_.back();
      free_.pop_back();
    } else {
      h = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    Slot& slot = slots_[s];
    // After the last entry of this rank or the nearest lower one; at the head when none.
    uint32_t after = kNil;
    // In a slot holding ranks 0 and 5, a new rank 3 entry lands after the last of rank 0 and
    // before the first of rank 5.
    for (unsigned r = rank + 1; r-- > 0;) {
      if (slot.rank_tail[r] != kNil) {
        after = slot.rank_tail[r];
        break;
      }
    }
    const uint32_t before = after != kNil ? nodes_[after].next : slot.head;
    nodes_[h] = Node{id, after, before, static_cast<uint8_t>(s), static_cast<uint8_t>(rank)};
    if (after != kNil) {
      nodes_[after].next = h;
    } else {
      slot.head = h;
    }
    if (before != kNil) {
      nodes_[before].prev = h;
    } else {
      slot.tail = h;
    }
    slot.rank_tail[rank] = h;
    ++slot.size;
    handles.push_back(h);
  }
}

void Timeslots::Remove(uint32_t handle) noexcept {
  Node& n = nodes_[handle];
  Slot& slot = slots_[n.slot];
  if (slot.rank_tail[n.rank] == handle) {
    // The tail moves back to the previous node only if that node has the same rank; otherwise this
    // was the rank's last entry in the slot.
    slot.rank_tail[n.rank] = n.prev != kNil && nodes_[n.prev].rank == n.rank ? n.prev : kNil;
  }
  if (n.prev != kNil) {
    nodes_[n.prev].next = n.next;
  } else {
    slot.head = n.next;
  }
  if (n.next != kNil) {
    nodes_[n.next].prev = n.prev;
  } else {
    slot.tail = n.prev;
  }
  --slot.size;
  n = Node{};
  free_.push_back(handle);
}

}  // namespace quorvane::ptp
