// Seat reservations: blocks of the server seats this node offers, set aside for requesters whose
// preference score reaches a minimum (optionally only in some domains), then an open block for
// everyone. Built once at start; seats are taken and given back as clients come and go.
//
// Each block's lock guards its occupants only; a caller never holds two block locks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "clocksync/clients/ptpvelmesh/messages.h"
#include "p2p/encoding/peer_id.h"

namespace quorvane::velmesh {

struct ReservationParameters {
  double percentage = 0;       // a fraction: the configured percentage / 100
  std::set<uint32_t> domains;  // empty: every domain
};

// One configuration entry "score:percentage[%][:domain,...]". None for an entry that is ignored:
// fewer than two pieces, a score that is not an integer, a percentage that is not a number or is
// negative, NaN or infinite. Of the listed domains only the first one `served` is admitted; none
// served (or four and more pieces) admits every domain.
std::optional<std::pair<int64_t, ReservationParameters>> ParseReservationEntry(
    std::string_view entry, const std::set<uint32_t>& served);

class Reservation {
 public:
  Reservation(int64_t minimum_score, int64_t seats, std::set<uint32_t> domains)
      : minimumScore(minimum_score), seatsTotal(seats), domains(std::move(domains)) {}

  const int64_t minimumScore;
  const int64_t seatsTotal;
  const std::set<uint32_t> domains;

  bool Admits(uint32_t domain) const { return domains.empty() || domains.count(domain) != 0; }
  // Takes a seat when one is free, the score reaches the minimum and a domain is admitted.
  bool TryTake(const p2p::PeerId& peer, int64_t score, const std::vector<uint32_t>& domains);
  bool Release(const p2p::PeerId& peer);
  bool HasFreeSeat() const;
  std::vector<p2p::PeerId> Occupants() const;

 private:
  mutable std::mutex lock_;
  std::set<p2p::PeerId> peersOccupying_;
};

// The blocks in admission order: configured ones from the highest minimum score down while their
// seats fit, then the open block with what is left.
std::vector<std::unique_ptr<Reservation>> CreateReservationAllocations(
    const std::vector<std::string>& entries, int64_t seats_to_offer,
    const std::set<uint32_t>& served);

// Per served domain (in set order), the minimum score of the last block in admission order that
// admits it and has a free seat; a domain without a free seat is left out.
std::vector<DMS> CalculateLowestAvailableSeatScore(
    const std::vector<std::unique_ptr<Reservation>>& blocks, const std::set<uint32_t>& served);

}  // namespace quorvane::velmesh
