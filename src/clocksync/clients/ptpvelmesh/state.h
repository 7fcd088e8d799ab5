// The mesh's shared state: its settings, the seat reservations with their per-domain minimum
// scores, and the allocator of local PTP port numbers for feeds.
//
// Locks, in order: `lock` (foreign seats), then the peer handler's lock, then a reservation's
// lock, and last `seats_dms_lock_`. The port allocator's lock is a leaf.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "clocksync/clients/ptpvelmesh/controller.h"
#include "clocksync/clients/ptpvelmesh/feed_engine.h"
#include "clocksync/clients/ptpvelmesh/reservations.h"

namespace quorvane::velmesh {

inline constexpr uint16_t FIRST_DYNAMIC_PORT_ID = 1001;
inline constexpr uint16_t LAST_DYNAMIC_PORT_ID = 9999;

class State {
 public:
  explicit State(Settings settings);

  // Written during start only.
  Settings& config() { return config_; }
  const Settings& config() const { return config_; }

  // Guards the foreign-seat table (kept by the announcements).
  std::mutex lock;

  const std::vector<std::unique_ptr<Reservation>>& reservations() const { return reservations_; }
  // Takes a seat for a client in the first block that admits it and stores the new minimum
  // scores; the block, or null when none admits it.
  Reservation* ReserveSeat(const p2p::PeerId& peer, int64_t score,
                           const std::vector<uint32_t>& domains);
  // Gives the seat back; false when the peer held none in `block`.
  bool ReleaseSeat(Reservation* block, const p2p::PeerId& peer);

  // The per-domain minimum scores; replaced whole, never changed in place.
  std::vector<DMS> SeatsDMS() const;
  void SetSeatsDMS(std::vector<DMS> dms);

  // The next local port number for a feed, from 1001 up to 9999 and round again, skipping
  // numbers whose feed is still live; none when all 8999 are live. A number stays taken until
  // ReleasePortID after its feed has stopped.
  std::optional<uint16_t> GetNextDynamicPortID();
  void ReleasePortID(uint16_t port);

 private:
  Settings config_;
  std::vector<std::unique_ptr<Reservation>> reservations_;
  mutable std::mutex seats_dms_lock_;
  std::vector<DMS> seats_dms_;
  std::mutex port_mu_;
  uint16_t next_port_ = FIRST_DYNAMIC_PORT_ID;
  std::set<uint16_t> live_ports_;
};

// Builds the state: the settings' domain list and set, the engine's clock identity, the domain set
// handed to the engine (only the low 8 bits of each count there), and the reservations.
std::unique_ptr<State> NewState(Settings settings, FeedEngine& engine);

}  // namespace quorvane::velmesh
