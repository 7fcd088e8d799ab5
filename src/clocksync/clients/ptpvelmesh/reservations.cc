/*
 * Splits the offered seats into blocks by configured share and minimum score, then tracks who sits
 * in them. CreateReservationAllocations parses the entries and builds the block list; TryTake and
 * Release then change a block's occupants under its own lock, and
 * CalculateLowestAvailableSeatScore reads the same list. That reader relies on the list running
 * from the highest minimum score to the lowest.
 */
#include "clocksync/clients/ptpvelmesh/reservations.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string>

namespace quorvane::velmesh {
namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    // With no separator left, substr takes the whole rest, so even an empty text yields one empty
    // piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

template <typename T>
std::optional<T> Whole(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<int64_t, ReservationParameters>> ParseReservationEntry(
    std::string_view entry, const std::set<uint32_t>& served) {
  const auto pieces = Split(entry, ':');
  if (pieces.size() < 2) return std::nullopt;
  const auto score = Whole<int64_t>(pieces[0]);
  if (!score) return std::nullopt;
  std::string_view pct = pieces[1];
  // Only one percent sign is dropped: "25%" and "25" both end as 0.25, while "25%%" fails the
  // number parse.
  if (!pct.empty() && pct.back() == '%') pct.remove_suffix(1);
  const auto number = Whole<double>(pct);
  // A negative share would enlarge the open block; NaN and infinities have no seat count.
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  ReservationParameters p;
  p.percentage = *number / 100;
  if (pieces.size() == 3) {
    for (std::string_view d : Split(pieces[2], ',')) {
      const auto domain = Whole<uint32_t>(d);
      // With only domain 0 served, "100:20%:7,0" passes over 7 and admits 0.
      if (domain && served.count(*domain) != 0) {
        p.domains = {*domain};
        break;
      }
    }
  }
  return std::make_pair(*score, std::move(p));
}

bool Reservation::TryTake(const p2p::PeerId& peer, int64_t score,
                          const std::vector<uint32_t>& peer_domains) {
  std::lock_guard lk(lock_);
  // The cast keeps the subtraction signed. Check and insert share one lock hold, so two requesters
  // cannot both get the last seat.
  if (seatsTotal - static_cast<int64_t>(peersOccupying_.size()) < 1) return false;
  if (score < minimumScore) return false;
  if (!domains.empty() && std::none_of(peer_domains.begin(), peer_domains.end(),
                                       [&](uint32_t d) { return Admits(d); })) {
    return false;
  }
  peersOccupying_.insert(peer);
  return true;
}

bool Reservation::Release(const p2p::PeerId& peer) {
  std::lock_guard lk(lock_);
  return peersOccupying_.erase(peer) != 0;
}

bool Reservation::HasFreeSeat() const {
  std::lock_guard lk(lock_);
  return seatsTotal - static_cast<int64_t>(peersOccupying_.size()) >= 1;
}

std::vector<p2p::PeerId> Reservation::Occupants() const {
  std::lock_guard lk(lock_);
  return {peersOccupying_.begin(), peersOccupying_.end()};
}

std::vector<std::unique_ptr<Reservation>> CreateReservationAllocations(
    const std::vector<std::string>& entries, int64_t seats_to_offer,
    const std::set<uint32_t>& served) {
  std::vector<int64_t> scores;
  std::map<int64_t, ReservationParameters> params;  // a repeated score keeps the later entry
  for (const std::string& e : entries) {
    auto parsed = ParseReservationEntry(e, served);
    if (!parsed) continue;
    scores.push_back(parsed->first);
    params[parsed->first] = std::move(parsed->second);
  }
  std::sort(scores.begin(), scores.end(), std::greater<>());
  std::vector<std::unique_ptr<Reservation>> blocks;
  int64_t unallocated = seats_to_offer;
  for (int64_t score : scores) {
    const ReservationParameters& p = params[score];
    // Compared before rounding: a share far beyond the offer must not reach llround.
    const double want = static_cast<double>(seats_to_offer) * p.percentage;
    // With 10 seats, "100:50%" takes 5 and "50:60%" then wants 6, which is at least 5.5. The loop
    // ends instead of skipping on, so lower scores get no block and the 5 left go to the open one.
    if (want >= static_cast<double>(unallocated) + 0.5) break;
    const int64_t seats = std::llround(want);
    if (seats > unallocated) break;
    blocks.push_back(std::make_unique<Reservation>(score, seats, p.domains));
    unallocated -= seats;
  }
  if (unallocated >= 1)
    blocks.push_back(std::make_unique<Reservation>(0, unallocated, std::set<uint32_t>{}));
  return blocks;
}

std::vector<DMS> CalculateLowestAvailableSeatScore(
    const std::vector<std::unique_ptr<Reservation>>& blocks, const std::set<uint32_t>& served) {
  std::vector<DMS> out;
  for (uint32_t domain : served) {
    std::optional<int64_t> answer;
    for (const auto& b : blocks) {
      // A later hit overwrites an earlier one, so the lowest minimum wins. With free seats in
      // blocks of minimum 100 and 0 the answer is 0; once the 0 block is full it is 100.
      if (b->Admits(domain) && b->HasFreeSeat()) answer = b->minimumScore;
    }
    if (answer) out.push_back(DMS{domain, *answer});
  }
  return out;
}

}  // namespace quorvane::velmesh
