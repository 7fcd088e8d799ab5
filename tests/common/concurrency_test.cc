#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "common/ticker.h"
#include "common/worker_pool.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, StopIsIdempotentAndWakesSleepers) {
  StopSignal stop;
  std::thread t([&] { EXPECT_FALSE(stop.SleepFor(1h)); });
  std::this_thread::sleep_for(10ms);
  stop.Stop();
  stop.Stop();
  t.join();
  EXPECT_TRUE(stop.stopped());
  EXPECT_FALSE(stop.SleepFor(1ms));
}

TEST(BoundedQueue, DropsWhenFullAndCounts) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.dropped(), 1u);
  StopSignal stop;
  EXPECT_EQ(q.Get(stop), 1);
  EXPECT_EQ(q.Get(stop), 2);
  EXPECT_EQ(q.TryGet(), std::nullopt);
}

// A busy pool refuses what its queue cannot hold instead of making the poster wait; Stop joins
// the threads and refuses later jobs.
TEST(WorkerPool, RefusesWhenFullAndStopJoins) {
  WorkerPool pool(1, 1);
  StopSignal release;
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool.TryPost([&] {
    started = true;
    release.SleepFor(1h);
    ++ran;
  }));
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
  EXPECT_EQ(pool.dropped(), 1u);
  release.Stop();
  while (ran < 2) std::this_thread::yield();
  pool.Stop();
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
  EXPECT_EQ(ran, 2);
}

TEST(BoundedQueue, GetReturnsOnStopAndDeadline) {
  BoundedQueue<int> q(1);
  StopSignal stop;
  EXPECT_EQ(q.GetUntil(stop, std::chrono::steady_clock::now() + 5ms), std::nullopt);
  std::thread t([&] { EXPECT_EQ(q.Get(stop), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  stop.Stop();
  t.join();
}

TEST(BoundedQueue, CapacityZeroIsAHandOff) {
  BoundedQueue<int> q(0);
  // Nobody waits: the put is refused.
  EXPECT_FALSE(q.TryPut(1));
  StopSignal stop;
  std::atomic<int> got{0};
  std::thread consumer([&] {
    auto v = q.Get(stop);
    got = v.value_or(-1);
  });
  // Once the consumer waits, exactly one put is taken; a second one finds nobody.
  while (!q.TryPut(7)) std::this_thread::yield();
  EXPECT_FALSE(q.TryPut(8));
  consumer.join();
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(q.TryPut(9));
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, TakeUntilCollectsABatchAndReturnsWhenItIsCompleteOrTheQueueIsFull) {
  using std::chrono::steady_clock;
  StopSignal stop;
  {  // Items put while the collector sleeps all arrive; the deadline ends a short batch.
    BoundedQueue<int> q(8);
    std::vector<int> batch{0};
    std::thread producer([&] {
      for (int i = 1; i <= 3; ++i) q.TryPut(i);
    });
    q.TakeUntil(stop, steady_clock::now() + 50ms, 8, batch);
    producer.join();
    q.TakeUntil(stop, steady_clock::now(), 8, batch);  // anything put after the deadline
    EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3}));
  }
  {  // A complete batch returns long before the deadline.
    BoundedQueue<int> q(8);
    std::vector<int> batch;
    std::thread producer([&] {
      std::this_thread::sleep_for(5ms);
      for (int i = 0; i < 4; ++i) q.TryPut(i);
    });
    const auto start = steady_clock::now();
    q.TakeUntil(stop, start + 1h, 4, batch);
    producer.join();
    EXPECT_EQ(batch.size(), 4u);
  }
  {  // A queue smaller than the batch wakes the collector whenever it is full: a producer that
     // waits for room gets all its items through, none dropped.
    BoundedQueue<int> q(2);
    std::vector<int> batch;
    std::thread producer([&] {
      for (int i = 1; i <= 5; ++i) {
        while (q.size() >= 2) std::this_thread::yield();
        q.TryPut(i);
      }
    });
    while (batch.size() < 5) q.TakeUntil(stop, steady_clock::now() + 1h, 5, batch);
    producer.join();
    EXPECT_EQ(batch, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(q.dropped(), 0u);
  }
  {  // After the stop it takes what is queued and does not wait.
    BoundedQueue<int> q(4);
    q.TryPut(5);
    StopSignal stopped;
    stopped.Stop();
    std::vector<int> batch;
    q.TakeUntil(stopped, steady_clock::now() + 1h, 4, batch);
    EXPECT_EQ(batch, (std::vector<int>{5}));
  }
}

TEST(Ticker, HoldsOneMissedTickAndRealigns) {
  ManualClock clock;
  StopSignal stop;
  Ticker ticker(clock, 1s);
  auto start = clock.Now();
  // Busy for 3.5 periods: one held tick fires at once, the next lands on the 4 s grid point.
  clock.Advance(3500ms);
  EXPECT_TRUE(ticker.Wait(stop));
  std::thread t([&] {
    EXPECT_TRUE(ticker.Wait(stop));
    EXPECT_EQ(clock.Now() - start, 4s);
  });
  clock.AwaitWaiters(1);
  clock.Advance(500ms);
  t.join();
  stop.Stop();
  EXPECT_FALSE(ticker.Wait(stop));
}

}  // namespace
}  // namespace quorvane
