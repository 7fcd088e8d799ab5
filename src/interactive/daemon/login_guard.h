// Limits on logging in to the SSH command line, across connections: how many connections may be
// logging in at once (in all and per source address), and the penalty an address earns with
// failed passwords.
//
// Each connection already stops after a few wrong passwords, but a client that simply opens the
// next one could guess hundreds of passwords a second. Here every failed password adds
// `penalty_per_failure` to its address's penalty, which runs down in real time; while more than
// `penalty_threshold` of it is left, the address is refused: new connections are closed at accept
// and its connections still logging in are cut at their next attempt, whose password is then
// not even compared. So a mistyped password or two costs nothing, a guesser gets about one guess
// per `penalty_per_failure`, and the refusal lasts longer the more it guesses (up to
// `penalty_max`). A successful login clears its address's penalty. Failed key logins do not
// count: a key cannot be guessed, and a client offering several keys from its agent must not be
// locked out for it.
//
// Thread-safe: one mutex over the table; callers take no other lock while calling in.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.h"

namespace quorvane::daemon {

struct LoginGuardOptions {
  int max_unauthenticated = 64;
  int max_unauthenticated_per_address = 16;
  std::chrono::nanoseconds penalty_per_failure = std::chrono::seconds(2);
  std::chrono::nanoseconds penalty_threshold = std::chrono::seconds(15);
  std::chrono::nanoseconds penalty_max = std::chrono::minutes(10);
};

class LoginGuard {
 public:
  enum class Admission { kAdmitted, kPenalised, kTooManyFromAddress, kTooMany };

  explicit LoginGuard(LoginGuardOptions options = {}) : options_(options) {}

  // A new connection from `address`: counted as logging in when admitted.
  Admission Admit(const std::string& address, Clock::Mono now);
  // The connection admitted from `address` has logged in; its address's penalty is cleared.
  void LoggedIn(const std::string& address);
  // The connection admitted from `address` ended without logging in.
  void Abandoned(const std::string& address);
  // A failed password from `address`. Returns the penalty left when this failure took it over the
  // threshold (the moment to warn), nothing otherwise.
  std::optional<std::chrono::nanoseconds> Failed(const std::string& address, Clock::Mono now);
  // Whether `address` is refused now.
  bool Penalised(const std::string& address, Clock::Mono now) const;

  int unauthenticated() const;

 private:
  struct Source {
    int logging_in = 0;
    Clock::Mono penalty_until{};  // the penalty has run out at this time
  };
  bool PenalisedLocked(const Source& s, Clock::Mono now) const;
  // Drops addresses with nothing logging in and no penalty left, once the table is large.
  void PruneLocked(Clock::Mono now);

  LoginGuardOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Source> sources_;
  int unauthenticated_ = 0;
};

}  // namespace quorvane::daemon
