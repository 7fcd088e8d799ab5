/*
 * Exercises a mailbox that holds at most one value, where Put replaces an unread value and Take
 * waits for a value, a stop or a deadline.
 */
#include "common/mailbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(Mailbox, PutOverwritesAndTakeClears) {
  Mailbox<std::unique_ptr<int>> box;  // move-only values work
  EXPECT_EQ(box.TryTake(), std::nullopt);
  box.Put(std::make_unique<int>(1));
  box.Put(std::make_unique<int>(2));
  auto v = box.TryTake();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 2);
  EXPECT_EQ(box.TryTake(), std::nullopt);

  StopSignal stop;
  box.Put(std::make_unique<int>(3));
  EXPECT_EQ(**box.Take(stop), 3);
  // The stop signal is not raised here, so only the deadline can end this wait.
  EXPECT_EQ(box.Take(stop, std::chrono::steady_clock::now() + 5ms), std::nullopt);
}

TEST(Mailbox, TakeWakesOnPutAndOnStop) {
  Mailbox<int> box;
  StopSignal stop;
  std::thread consumer([&] {
    EXPECT_EQ(box.Take(stop), 7);
    EXPECT_EQ(box.Take(stop), std::nullopt);
    // A stop stays in force, so this returns without waiting out the hour.
    EXPECT_EQ(box.Take(stop, std::chrono::steady_clock::now() + 1h), std::nullopt);
  });
  std::this_thread::sleep_for(10ms);
  box.Put(7);
  std::this_thread::sleep_for(10ms);
  stop.Stop();
  consumer.join();

  // A value already present is still delivered after stop.
  box.Put(8);
  EXPECT_EQ(box.Take(stop), 8);
}

TEST(Mailbox, ConsumerSeesOnlyNewerValuesAndTheLast) {
  constexpr int kLast = 20000;
  Mailbox<int> box;
  StopSignal stop;
  std::thread producer([&] {
    for (int i = 1; i <= kLast; ++i) box.Put(i);
  });
  int prev = 0;
  while (prev != kLast) {
    auto v = box.Take(stop, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(v.has_value()) << "lost the last value after " << prev;
    // Values may be skipped, since Put overwrites, but never repeated or reordered. The deadline
    // above turns a lost final value into a failure instead of an endless wait.
    ASSERT_GT(*v, prev);
    prev = *v;
  }
  producer.join();
  EXPECT_EQ(box.TryTake(), std::nullopt);
}

}  // namespace
}  // namespace quorvane
