#include "logging/zell_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace quorvane::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

zell::Event NumberedEvent(int n) { return zell::Event{{}, {{"n", n}}}; }

// A publishing client that records the events handed to it.
class RecordingClient : public zell::Client {
 public:
  void Publish(zell::Event event) override {
    if (on_publish) on_publish();
    std::lock_guard lk(mu_);
    numbers_.push_back(event.fields["n"].get<int>());
  }
  void Close() override {}

  std::vector<int> numbers() const {
    std::lock_guard lk(mu_);
    return numbers_;
  }

  std::function<void()> on_publish;

 private:
  mutable std::mutex mu_;
  std::vector<int> numbers_;
};

class Lines {
 public:
  StdoutSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ZellLoggerTest, FullQueueReportIsRateLimited) {
  setenv("TZ", "CET-1", 1);
  tzset();
  ManualClock clock;  // wall clock 2023-11-14 22:13:20 UTC
  Lines lines;
  ZellLogger logger(1, clock, lines.Sink());
  logger.LogEvent(NumberedEvent(0));

  // Three drops within 10 s: one line.
  logger.LogEvent(NumberedEvent(1));
  clock.Advance(4s);
  logger.LogEvent(NumberedEvent(2));
  clock.Advance(6s);  // exactly 10 s after the report: not later than it yet
  logger.LogEvent(NumberedEvent(3));
  EXPECT_THAT(lines.Take(), ElementsAre(MatchesRegex(
                                "logerr,2023-11-14 23:13:20 \\+0100 CET m=\\+[0-9]+\\.[0-9]{9},"
                                "logging  queue is full\n")));

  clock.Advance(1s);  // 11 s after the first report
  logger.LogEvent(NumberedEvent(4));
  EXPECT_THAT(lines.Take(), ElementsAre(::testing::StartsWith("logerr,2023-11-14 23:13:31 +0100")));
  EXPECT_EQ(logger.dropped(), 4u);
  EXPECT_EQ(logger.TryGet()->fields["n"], 0);
}

TEST(ZellLoggerTest, ProducersNeverWaitOnAFullQueue) {
  ManualClock clock;
  Lines lines;
  ZellLogger logger(2, clock, lines.Sink());
  constexpr int kThreads = 4, kPerThread = 500;
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) logger.LogEvent(NumberedEvent(i));
      });
    }
  }
  EXPECT_EQ(logger.size(), 2u);
  EXPECT_EQ(logger.dropped(), kThreads * kPerThread - 2u);
  // Simultaneous drops elect a single reporter.
  EXPECT_THAT(lines.Take(), SizeIs(1));
}

TEST(ZellLoggerTest, BatchOffersItsEventsTogetherWhenItEnds) {
  ManualClock clock;
  Lines lines;
  ZellLogger logger(3, clock, lines.Sink());
  ZellLogger other(3, clock, lines.Sink());
  {
    ZellLogger::Batch batch(logger);
    logger.LogEvent(NumberedEvent(1));
    other.LogEvent(NumberedEvent(9));  // another logger's events are not held
    {
      ZellLogger::Batch inner(logger);  // nested: the outer batch offers
      logger.LogEvent(NumberedEvent(2));
    }
    std::thread([&] { logger.LogEvent(NumberedEvent(0)); }).join();  // nor another thread's
    logger.LogEvent(NumberedEvent(3));
    EXPECT_EQ(logger.size(), 1u);
    EXPECT_EQ(other.size(), 1u);
  }
  // In order after the event the other thread offered; the one that does not fit is dropped,
  // counted and reported like any other.
  std::vector<int> got;
  while (auto e = logger.TryGet()) got.push_back(e->fields["n"].get<int>());
  EXPECT_THAT(got, ElementsAre(0, 1, 2));
  EXPECT_EQ(logger.dropped(), 1u);
  EXPECT_THAT(lines.Take(), SizeIs(1));
  logger.LogEvent(NumberedEvent(4));  // outside any batch again
  EXPECT_EQ(logger.size(), 1u);
}

TEST(ZellLoggerTest, CapacityZeroHandsOverOnlyToAWaitingPublisher) {
  Lines lines;
  ZellLogger logger(0, SystemClock(), lines.Sink());
  logger.LogEvent(NumberedEvent(1));  // nobody waits: dropped
  EXPECT_EQ(logger.dropped(), 1u);
  EXPECT_EQ(logger.size(), 0u);

  RecordingClient client;
  StopSignal done;
  std::jthread publisher([&] { logger.Run(done, &client); });
  // The hand-off succeeds once the publisher is parked in its wait; until then offers drop.
  int offered = 1;
  while (client.numbers().empty()) {
    logger.LogEvent(NumberedEvent(++offered));
    std::this_thread::sleep_for(1ms);
  }
  done.Stop();
  publisher.join();
  // Each offer was either handed over or dropped; nothing was held in between.
  EXPECT_EQ(client.numbers().size() + logger.dropped(), static_cast<std::size_t>(offered));
  EXPECT_EQ(logger.size(), 0u);
}

TEST(ZellLoggerTest, PublisherDeliversInOrderAndDrainsAtStop) {
  Lines lines;
  ZellLogger logger(100, SystemClock(), lines.Sink());
  RecordingClient client;
  StopSignal done;
  std::jthread publisher([&] { logger.Run(done, &client); });
  for (int i = 0; i < 50; ++i) logger.LogEvent(NumberedEvent(i));
  done.Stop();
  publisher.join();
  // Whatever the loop had not taken before the stop was drained, nothing lost or reordered.
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(client.numbers(), want);
  EXPECT_EQ(logger.size(), 0u);
}

TEST(ZellLoggerTest, DrainAtStopIsBounded) {
  ManualClock clock;
  Lines lines;
  ZellLogger logger(100, clock, lines.Sink());
  for (int i = 0; i < 100; ++i) logger.LogEvent(NumberedEvent(i));
  RecordingClient client;
  client.on_publish = [&] { clock.Advance(100ms); };  // a slow client
  StopSignal done;
  done.Stop();
  const std::size_t left = logger.Run(done, &client);
  // 2 s of drain at 100 ms per event; the rest is counted, not silently lost.
  EXPECT_EQ(client.numbers().size(), 20u);
  EXPECT_EQ(logger.size(), 100u - client.numbers().size());
  EXPECT_EQ(left, 80u);
}

}  // namespace
}  // namespace quorvane::logging
