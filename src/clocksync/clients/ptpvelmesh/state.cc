/*
 * Hands out client seats and local port numbers. Taking or releasing a seat changes a reservation
 * first, then recomputes the minimum scores over the whole list and swaps them in under their own
 * lock, so SeatsDMS copies one complete list. NewState fills the derived settings before it builds
 * State, whose constructor reads the domain set.
 */
#include "clocksync/clients/ptpvelmesh/state.h"

namespace quorvane::velmesh {

State::State(Settings settings) : config_(std::move(settings)) {
  // Reads config_ because settings has been moved from; the scores below need the finished
  // reservations.
  reservations_ = CreateReservationAllocations(config_.reservations, config_.seats_to_offer,
                                               config_.domain_set);
  seats_dms_ = CalculateLowestAvailableSeatScore(reservations_, config_.domain_set);
}

Reservation* State::ReserveSeat(const p2p::PeerId& peer, int64_t score,
                                const std::vector<uint32_t>& domains) {
  for (const auto& b : reservations_) {
    if (b->TryTake(peer, score, domains)) {
      SetSeatsDMS(CalculateLowestAvailableSeatScore(reservations_, config_.domain_set));
      return b.get();
    }
  }
  return nullptr;
}

bool State::ReleaseSeat(Reservation* block, const p2p::PeerId& peer) {
  if (block == nullptr || !block->Release(peer)) return false;
  SetSeatsDMS(CalculateLowestAvailableSeatScore(reservations_, config_.domain_set));
  return true;
}

std::vector<DMS> State::SeatsDMS() const {
  std::lock_guard lk(seats_dms_lock_);
  return seats_dms_;
}

void State::SetSeatsDMS(std::vector<DMS> dms) {
  std::lock_guard lk(seats_dms_lock_);
  seats_dms_ = std::move(dms);
}

std::optional<uint16_t> State::GetNextDynamicPortID() {
  std::lock_guard lk(port_mu_);
  constexpr int kRange = LAST_DYNAMIC_PORT_ID - FIRST_DYNAMIC_PORT_ID + 1;
  // One full turn is 9999 - 1001 + 1 = 8999 tries, enough to find a free number wherever the
  // cursor starts.
  for (int i = 0; i < kRange; ++i) {
    const uint16_t port = next_port_;
    // The cursor moves on whether or not the number is free, and goes from 9999 back to 1001.
    next_port_ = port >= LAST_DYNAMIC_PORT_ID ? FIRST_DYNAMIC_PORT_ID : port + 1;
    if (live_ports_.insert(port).second) return port;
  }
  return std::nullopt;
}

void State::ReleasePortID(uint16_t port) {
  std::lock_guard lk(port_mu_);
  live_ports_.erase(port);
}

std::unique_ptr<State> NewState(Settings settings, FeedEngine& engine) {
  settings.clock_id = engine.ClockIdentity();
  settings.domain_list.clear();
  settings.domain_set.clear();
  // The conversion to uint8_t keeps the low 8 bits, so 300 would become domain 44.
  for (uint8_t d : settings.domains) {
    settings.domain_list.push_back(d);
    settings.domain_set.insert(d);
  }
  const std::vector<uint32_t> set(settings.domain_set.begin(), settings.domain_set.end());
  engine.SetMeshDomains(set);
  return std::make_unique<State>(std::move(settings));
}

}  // namespace quorvane::velmesh
