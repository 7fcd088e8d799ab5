#include "common/ring_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_count.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

std::string Long(int i) { return std::string(64, 'x') + std::to_string(i); }

TEST(RingQueue, KeepsOrderAcrossTheWrapAndLeavesADroppedItemIntact) {
  RingQueue<std::string> q(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryPut(Long(i)));
  std::string refused = Long(99);
  EXPECT_FALSE(q.TryPut(std::move(refused)));
  EXPECT_EQ(refused, Long(99));  // the caller still has what it dropped
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.size(), 3u);

  std::string out;
  ASSERT_TRUE(q.TryGet(out));
  EXPECT_EQ(out, Long(0));
  ASSERT_TRUE(q.TryGet(out));
  EXPECT_EQ(out, Long(1));
  // The tail now wraps past the end of the slots.
  ASSERT_TRUE(q.TryPut(Long(3)));
  ASSERT_TRUE(q.TryPut(Long(4)));
  EXPECT_FALSE(q.TryPut(Long(5)));
  for (int want : {2, 3, 4}) {
    ASSERT_TRUE(q.TryGet(out));
    EXPECT_EQ(out, Long(want));
  }
  EXPECT_FALSE(q.TryGet(out));
  EXPECT_EQ(q.TryGet(), std::nullopt);
}

TEST(RingQueue, PutAndGetMoveWithoutAllocating) {
  RingQueue<std::string> q(4);
  std::vector<std::string> items, want;
  for (int i = 0; i < 64; ++i) items.push_back(Long(i));
  want = items;
  std::string out;
  long allocations = 0;
  int failed_at = -1;
  {
    test_support::AllocationCount count;
    for (int i = 0; i < 64 && failed_at < 0; ++i) {
      bool put = q.TryPut(std::move(items[i]));
      bool got = q.TryGet(out);
      if (!put || !got || out != want[i]) failed_at = i;
    }
    allocations = count.count();
  }
  EXPECT_EQ(failed_at, -1);
  EXPECT_EQ(allocations, 0);
}

TEST(RingQueue, CapacityZeroHoldsNothing) {
  RingQueue<int> q(0);
  EXPECT_FALSE(q.TryPut(1));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.capacity(), 0u);
  EXPECT_EQ(q.dropped(), 1u);
}

TEST(RingQueue, GetEndsOnStopAndDeadline) {
  RingQueue<int> q(1);
  StopSignal stop;
  EXPECT_EQ(q.GetUntil(stop, std::chrono::steady_clock::now() + 5ms), std::nullopt);
  std::thread t([&] { EXPECT_EQ(q.Get(stop), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  stop.Stop();
  t.join();
  // A stopped queue still refuses to block, but a put made before is not lost to TryGet.
  ASSERT_TRUE(q.TryPut(5));
  EXPECT_EQ(q.TryGet(), 5);
}

// Producers race a blocked consumer: every accepted item arrives exactly once and every refused
// one is counted.
TEST(RingQueue, ManyProducersLoseNothingAccepted) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20'000;
  RingQueue<int> q(8);
  StopSignal stop;
  std::atomic<int> accepted{0};
  std::multiset<int> got;
  std::thread consumer([&] {
    int v;
    while (q.Get(stop, v)) got.insert(v);
    while (q.TryGet(v)) got.insert(v);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        if (q.TryPut(p * kEach + i)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : producers) t.join();
  stop.Stop();
  consumer.join();
  EXPECT_EQ(static_cast<int>(got.size()), accepted.load());
  EXPECT_EQ(accepted.load() + static_cast<int>(q.dropped()), kProducers * kEach);
  for (int v : got) EXPECT_EQ(got.count(v), 1u) << v;
}

}  // namespace
}  // namespace quorvane
