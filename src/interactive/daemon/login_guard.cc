/*
 * Keeps a table, under one mutex, of how many connections each source address has logging in and
 * when its penalty runs out, beside a total over all addresses. Every kAdmitted from Admit must be
 * followed by exactly one LoggedIn or Abandoned, which gives the place back in both counts. Failed
 * and Penalised deal only with the penalty and leave the counts alone.
 */
#include "interactive/daemon/login_guard.h"

#include <algorithm>

namespace quorvane::daemon {
namespace {
// Beyond this many addresses the table sheds those that hold nothing.
constexpr std::size_t kPruneAbove = 4096;
}  // namespace

bool LoginGuard::PenalisedLocked(const Source& s, Clock::Mono now) const {
  // Strictly more than the threshold: with the defaults, seven failures at one instant leave 14 s
  // and are tolerated, the eighth leaves 16 s and refuses.
  return s.penalty_until - now > options_.penalty_threshold;
}

LoginGuard::Admission LoginGuard::Admit(const std::string& address, Clock::Mono now) {
  std::lock_guard lk(mu_);
  PruneLocked(now);
  auto it = sources_.find(address);
  if (it != sources_.end()) {
    if (PenalisedLocked(it->second, now)) return Admission::kPenalised;
    if (it->second.logging_in >= options_.max_unauthenticated_per_address) {
      return Admission::kTooManyFromAddress;
    }
  }
  // Checked last, so kTooMany means the address itself was within its limits; refused connections
  // add no table entry.
  if (unauthenticated_ >= options_.max_unauthenticated) return Admission::kTooMany;
  ++sources_[address].logging_in;
  ++unauthenticated_;
  return Admission::kAdmitted;
}

void LoginGuard::LoggedIn(const std::string& address) {
  std::lock_guard lk(mu_);
  --unauthenticated_;
  auto it = sources_.find(address);
  if (it == sources_.end()) return;
  it->second.penalty_until = {};
  if (--it->second.logging_in <= 0) sources_.erase(it);
}

void LoginGuard::Abandoned(const std::string& address) {
  std::lock_guard lk(mu_);
  --unauthenticated_;
  auto it = sources_.find(address);
  if (it == sources_.end()) return;
  it->second.logging_in = std::max(0, it->second.logging_in - 1);
  // The entry stays while a penalty runs; PruneLocked drops it afterwards.
}

std::optional<std::chrono::nanoseconds> LoginGuard::Failed(const std::string& address,
                                                           Clock::Mono now) {
  std::lock_guard lk(mu_);
  Source& s = sources_[address];
  const bool before = PenalisedLocked(s, now);
  // A lapsed penalty restarts from now instead of from its old end, so idle time earns no credit.
  s.penalty_until = std::min(std::max(s.penalty_until, now) + options_.penalty_per_failure,
                             now + options_.penalty_max);
  // Reports only the crossing; further failures while penalised return nothing.
  if (!before && PenalisedLocked(s, now)) return s.penalty_until - now;
  return std::nullopt;
}

bool LoginGuard::Penalised(const std::string& address, Clock::Mono now) const {
  std::lock_guard lk(mu_);
  auto it = sources_.find(address);
  return it != sources_.end() && PenalisedLocked(it->second, now);
}

int LoginGuard::unauthenticated() const {
  std::lock_guard lk(mu_);
  return unauthenticated_;
}

void LoginGuard::PruneLocked(Clock::Mono now) {
  if (sources_.size() <= kPruneAbove) return;
  std::erase_if(sources_, [now](const auto& kv) {
    return kv.second.logging_in == 0 && kv.second.penalty_until <= now;
  });
}

}  // namespace quorvane::daemon
