#include "clocksync/servo/offsets/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace quorvane::servo::offsets {
namespace {

using namespace std::chrono_literals;
using Time = TimerQueue::Time;

Time T(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// The heap against a plain model: random schedules, re-arms (earlier and later), cancels and
// pops, with many equal deadlines. Every pop must give the model's earliest timer (scheduling
// order among equals), and ids of forgotten timers must stay dead after their slots are reused.
TEST(TimerQueueOps, MatchesAModelUnderRandomOperations) {
  TimerQueue q;
  struct Model {
    std::int64_t due = -1;  // -1: not armed
    std::uint64_t order = 0;
  };
  std::map<TimerQueue::Id, Model> live;
  std::vector<TimerQueue::Id> dead;
  std::uint64_t order = 0;
  std::int64_t now = 0;
  std::mt19937 rng(7);
  auto pick = [&]() -> TimerQueue::Id {
    auto it = live.begin();
    std::advance(it, static_cast<long>(rng() % live.size()));
    return it->first;
  };
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    const std::int64_t due = now + static_cast<std::int64_t>(rng() % 8) * 10;  // many ties
    if (op < 3 || live.empty()) {
      const auto id = q.Add(T(due), [] {});
      ASSERT_NE(id, 0u);
      ASSERT_EQ(live.count(id), 0u);
      live[id] = {due, order++};
    } else if (op < 6) {
      const auto id = pick();
      EXPECT_EQ(q.Arm(id, T(due)), live[id].due >= 0);
      live[id].due = due;
    } else if (op < 7) {
      const auto id = pick();
      EXPECT_EQ(q.Cancel(id), live[id].due >= 0);
      live.erase(id);
      dead.push_back(id);
    } else {
      now += static_cast<std::int64_t>(rng() % 15);
      for (;;) {
        const TimerQueue::Id* want = nullptr;
        for (const auto& [id, m] : live) {
          if (m.due < 0 || m.due > now) continue;
          if (want == nullptr || m.due < live[*want].due ||
              (m.due == live[*want].due && m.order < live[*want].order)) {
            want = &id;
          }
        }
        const auto got = q.PopDue(T(now));
        if (want == nullptr) {
          ASSERT_EQ(got, 0u);
          break;
        }
        ASSERT_EQ(got, *want) << "step " << step;
        live[got].due = -1;
      }
    }
    std::int64_t next = -1;
    for (const auto& [id, m] : live) {
      if (m.due >= 0 && (next < 0 || m.due < next)) next = m.due;
    }
    ASSERT_EQ(q.NextDue(), next < 0 ? Time::max() : T(next));
    ASSERT_EQ(q.armed(), static_cast<std::size_t>(std::count_if(
                             live.begin(), live.end(), [](auto& e) { return e.second.due >= 0; })));
  }
  ASSERT_FALSE(dead.empty());
  for (auto id : dead) {
    EXPECT_FALSE(q.Arm(id, T(now))) << id;
    EXPECT_FALSE(q.Cancel(id)) << id;
  }
}

// A callback out for a run survives a cancel; its slot is reused only after it came back, and the
// cancelled id stays dead.
TEST(TimerQueueOps, CancelWhileRunningFreesOnReturn) {
  TimerQueue q;
  int runs = 0;
  const auto id = q.Add(T(10), [&] { ++runs; });
  ASSERT_EQ(q.PopDue(T(10)), id);
  auto fn = q.TakeCallback(id);
  EXPECT_FALSE(q.Cancel(id));  // had fired
  const auto other = q.Add(T(20), [] {});
  EXPECT_NE(other & 0xffffffffu, id & 0xffffffffu);  // the running slot is not reused
  fn();
  q.ReturnCallback(id, std::move(fn));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(q.Arm(id, T(30)));
  EXPECT_EQ(q.Callback(id), nullptr);
  const auto reused = q.Add(T(40), [] {});
  EXPECT_EQ(reused & 0xffffffffu, id & 0xffffffffu);
  EXPECT_NE(reused, id);
}

// A re-arm of a timer that fired re-arms it; a deadline too far to represent means never.
TEST(TimerQueueOps, RearmAfterFiringAndSaturatedDeadlines) {
  EXPECT_EQ(Clock::After(T(5), std::chrono::nanoseconds::max()), Time::max());
  EXPECT_EQ(Clock::After(T(-5), std::chrono::nanoseconds::min()), Time::min());
  EXPECT_EQ(Clock::After(T(5), -5ms), T(0));
  TimerQueue q;
  const auto id = q.Add(T(10), [] {});
  EXPECT_EQ(q.PopDue(T(9)), 0u);
  EXPECT_EQ(q.PopDue(T(10)), id);
  EXPECT_EQ(q.DueOf(id), Time::min());
  EXPECT_FALSE(q.Arm(id, T(50)));
  EXPECT_EQ(q.DueOf(id), T(50));
  EXPECT_TRUE(q.Arm(id, Time::max()));
  EXPECT_EQ(q.PopDue(T(1'000'000'000)), 0u);
}

// The thread service on a manual clock: expiry, a time-out kept alive by resets (as an announce
// time-out is) and a self-re-arming ticker all run in virtual time.
class ManualClockTimers : public ::testing::Test {
 protected:
  void Step(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    timers_.AwaitIdle();
  }
  ManualClock clock_;
  ThreadTimerService timers_{clock_};
};

TEST_F(ManualClockTimers, ExpiryTimeoutsAndTickersRunInVirtualTime) {
  const Clock::Mono start = clock_.Now();
  std::vector<std::chrono::nanoseconds> expired;  // written on the service thread
  std::mutex mu;
  auto record = [&] {
    std::lock_guard lk(mu);
    expired.push_back(clock_.Now() - start);
  };
  timers_.Schedule(1h, record);  // a source's expiry, far out

  // Announce time-out of 3 s, reset by each announce once a second for 10 s: it never fires;
  // then the announces stop and it fires 3 s after the last one.
  std::atomic<int> timeouts{0};
  const auto timeout = timers_.Schedule(3s, [&] { ++timeouts; });
  // A 1 s ticker built on one timer that re-arms itself.
  std::atomic<int> ticks{0};
  TimerService::Id ticker = 0;
  ticker = timers_.Schedule(1s, [&] {
    ++ticks;
    timers_.Reset(ticker, 1s);
  });
  for (int i = 0; i < 10; ++i) {
    Step(1s);
    EXPECT_TRUE(timers_.Reset(timeout, 3s));
  }
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(ticks.load(), 10);
  Step(2999ms);
  EXPECT_EQ(timeouts.load(), 0);
  Step(1ms);
  EXPECT_EQ(timeouts.load(), 1);
  EXPECT_FALSE(timers_.Reset(timeout, 3s));  // had fired: re-armed
  EXPECT_TRUE(timers_.Cancel(timeout));
  // The ticker re-arms from the time its callback runs: the 2999 ms step gave one tick, re-armed
  // for 1 s after it.
  EXPECT_EQ(ticks.load(), 11);

  EXPECT_TRUE(timers_.Cancel(ticker));
  Step(1h);
  EXPECT_EQ(ticks.load(), 11);
  EXPECT_EQ(timeouts.load(), 1);
  std::lock_guard lk(mu);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], 1h + 13s);  // the clock moved in one step past its deadline
}

// Timers scheduled earlier than the deadline the thread sleeps until, from outside and from a
// callback, wake it.
TEST_F(ManualClockTimers, EarlierDeadlinesWakeTheSleepingThread) {
  std::atomic<int> order{0};
  std::atomic<int> late{0}, early{0}, chained{0};
  timers_.Schedule(10s, [&] { late = ++order; });
  timers_.AwaitIdle();
  clock_.AwaitWaiters(1);  // asleep until 10 s
  timers_.Schedule(2s, [&] {
    early = ++order;
    timers_.Schedule(1s, [&] { chained = ++order; });
  });
  Step(2s);
  EXPECT_EQ(early.load(), 1);
  EXPECT_EQ(chained.load(), 0);
  Step(1s);
  EXPECT_EQ(chained.load(), 2);
  Step(7s);
  EXPECT_EQ(late.load(), 3);
}

// On the real clock: a thread asleep until a far deadline fires a new near timer at once, a
// callback cancelled while it runs is not waited for and does not run again, and Stop joins
// promptly and drops what is pending.
TEST(RealClockTimers, WakesForNearTimersAndStopsWithFarOnesPending) {
  ThreadTimerService timers;
  std::atomic<int> far{0};
  timers.Schedule(1h, [&] { ++far; });
  timers.AwaitIdle();
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  const auto id = timers.Schedule(1ms, [&] {
    ++runs;
    while (!release.load()) std::this_thread::yield();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(runs.load(), 1);
  EXPECT_FALSE(timers.Cancel(id));  // running: fired already, not waited for
  EXPECT_FALSE(timers.Reset(id, 1ms));
  release = true;
  timers.AwaitIdle();
  EXPECT_EQ(runs.load(), 1);
  timers.Stop();
  EXPECT_EQ(far.load(), 0);
}

}  // namespace
}  // namespace quorvane::servo::offsets
