/*
 * Checks that ShouldLog passes one in every n events of a key, first through the process-wide
 * register built from the config, then on a separate register called by several threads. The
 * fixture resets the process-wide register around each test and puts the config back.
 */
#include "logging/pruning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/access.h"

namespace quorvane::logging {
namespace {

using ::testing::ElementsAre;

class PruningTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetUriRegisterForTest(); }
  void TearDown() override {
    config::GetAppConfig().clock_sync.advanced.logging.pruning = saved_;
    ResetUriRegisterForTest();
  }
  void SetFactor(std::uint64_t factor) {
    config::GetAppConfig().clock_sync.advanced.logging.pruning.factor = factor;
  }

 private:
  // Copied when the fixture is constructed, before SetUp and the test body, so it holds the
  // settings from before any SetFactor.
  std::remove_cvref_t<decltype(config::GetAppConfig().clock_sync.advanced.logging.pruning)> saved_ =
      config::GetAppConfig().clock_sync.advanced.logging.pruning;
};

TEST_F(PruningTest, FactorBelowTwoMakesNoRegister) {
  for (std::uint64_t factor : {0, 1}) {
    ResetUriRegisterForTest();
    SetFactor(factor);
    NewUriRegister();
    EXPECT_EQ(GetUriRegister(), nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(ShouldLog("system"));
  }
}

TEST_F(PruningTest, FactorThreeCountsEachKeyOnItsOwn) {
  SetFactor(3);
  NewUriRegister();
  ASSERT_NE(GetUriRegister(), nullptr);
  std::vector<int> a, b;
  for (int i = 1; i <= 9; ++i) {
    if (ShouldLog("a")) a.push_back(i);
    if (i % 2 == 0 && ShouldLog("b")) b.push_back(i);  // b's 3rd event is at i == 6
  }
  EXPECT_THAT(a, ElementsAre(3, 6, 9));
  EXPECT_THAT(b, ElementsAre(6));
}

TEST_F(PruningTest, MadeOnlyOnce) {
  SetFactor(3);
  NewUriRegister();
  UriRegister* first = GetUriRegister();
  // Factor 1 would make no register at all, so finding the same pointer with factor 3 shows that
  // the second call changed nothing.
  SetFactor(1);
  NewUriRegister();
  EXPECT_EQ(GetUriRegister(), first);
  EXPECT_EQ(first->log_factor(), 3u);
}

TEST(UriRegisterTest, ConcurrentCallersPassExactlyOneInN) {
  UriRegister reg(4, false);
  constexpr int kThreads = 8, kPerThread = 1000;
  std::atomic<int> passed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Half the threads share a key, so its entry is created under contention.
        const std::string key = t % 2 == 0 ? "shared" : "own-" + std::to_string(t);
        for (int i = 0; i < kPerThread; ++i) {
          if (reg.ShouldLog(key)) passed.fetch_add(1);
        }
      });
    }
  }
  // The shared key gets 4000 calls and passes 1000; the four own keys pass 250 each, 2000 in all.
  // The jthreads joined when the inner scope ended, so the count is final.
  EXPECT_EQ(passed.load(), kThreads * kPerThread / 4);
}

}  // namespace
}  // namespace quorvane::logging
