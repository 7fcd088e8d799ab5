#include "interactive/daemon/login_guard.h"

#include <gtest/gtest.h>

namespace quorvane::daemon {
namespace {

using namespace std::chrono_literals;
using Admission = LoginGuard::Admission;

const Clock::Mono kT0 = Clock::Mono(std::chrono::hours(1));

LoginGuardOptions Options() {
  LoginGuardOptions o;
  o.max_unauthenticated = 3;
  o.max_unauthenticated_per_address = 2;
  o.penalty_per_failure = 2s;
  o.penalty_threshold = 5s;
  o.penalty_max = 20s;
  return o;
}

// Failed passwords add up, run down in real time, and refuse the address only above the
// threshold; the warning comes once per crossing; the penalty is capped; a login clears it.
TEST(LoginGuardTest, PenaltyGrowsRunsDownAndClears) {
  LoginGuard g(Options());
  EXPECT_FALSE(g.Failed("a", kT0));  // 2 s
  EXPECT_FALSE(g.Failed("a", kT0));  // 4 s
  EXPECT_FALSE(g.Penalised("a", kT0));
  auto crossed = g.Failed("a", kT0);  // 6 s
  ASSERT_TRUE(crossed);
  EXPECT_EQ(*crossed, 6s);
  EXPECT_FALSE(g.Failed("a", kT0));  // 8 s: already refused, no second warning
  EXPECT_TRUE(g.Penalised("a", kT0));
  EXPECT_EQ(g.Admit("a", kT0), Admission::kPenalised);
  EXPECT_EQ(g.Admit("b", kT0), Admission::kAdmitted);  // only the guessing address
  EXPECT_TRUE(g.Penalised("a", kT0 + 2900ms));
  EXPECT_FALSE(g.Penalised("a", kT0 + 3s));
  EXPECT_EQ(g.Admit("a", kT0 + 3s), Admission::kAdmitted);

  for (int i = 0; i < 100; ++i) (void)g.Failed("c", kT0);
  EXPECT_TRUE(g.Penalised("c", kT0 + 14s));
  EXPECT_FALSE(g.Penalised("c", kT0 + 15s));  // 20 s at most

  // A failure after the penalty ran out starts from nothing, not from the old total.
  for (int i = 0; i < 3; ++i) (void)g.Failed("d", kT0);
  EXPECT_FALSE(g.Failed("d", kT0 + 60s));
  EXPECT_FALSE(g.Penalised("d", kT0 + 60s));

  for (int i = 0; i < 4; ++i) (void)g.Failed("a", kT0 + 3s);
  ASSERT_TRUE(g.Penalised("a", kT0 + 3s));
  g.LoggedIn("a");  // admitted above
  EXPECT_FALSE(g.Penalised("a", kT0 + 3s));
}

TEST(LoginGuardTest, CapsOnConnectionsLoggingIn) {
  LoginGuard g(Options());
  EXPECT_EQ(g.Admit("a", kT0), Admission::kAdmitted);
  EXPECT_EQ(g.Admit("a", kT0), Admission::kAdmitted);
  EXPECT_EQ(g.Admit("a", kT0), Admission::kTooManyFromAddress);
  EXPECT_EQ(g.Admit("b", kT0), Admission::kAdmitted);
  EXPECT_EQ(g.Admit("c", kT0), Admission::kTooMany);
  EXPECT_EQ(g.unauthenticated(), 3);
  // A connection that logs in, and one that gives up, each free their place.
  g.LoggedIn("a");
  EXPECT_EQ(g.Admit("a", kT0), Admission::kAdmitted);
  g.Abandoned("b");
  EXPECT_EQ(g.Admit("c", kT0), Admission::kAdmitted);
  EXPECT_EQ(g.unauthenticated(), 3);
}

}  // namespace
}  // namespace quorvane::daemon
