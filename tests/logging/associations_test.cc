/*
 * Follows peer identities from submission to published clock-sync events, and checks the periodic
 * temperature loop. SubmitAssociationsUpdate queues an identity, RunUpdateAssciations files what
 * is queued, and Run or PublishUpdated turns the filed associations into events. The periodic
 * loops run on their own threads against a ManualClock, so a test waits until the loop is waiting
 * before it advances the time. Results that cross threads are then polled in real time.
 */
#include "logging/associations.h"

#include <gtest/gtest.h>

#include <thread>

#include "event_capture.h"
#include "logging/clock_events.h"
#include "zell/logp.h"

namespace quorvane::logging {
namespace {

using testing::EventTest;
using testing::Json;

config::Identity IdentityWith(std::vector<nlohmann::json> associations) {
  config::Identity id;
  id.id = "peer-1";
  id.json_associations = std::move(associations);
  return id;
}

class AssociationsTest : public EventTest {
 protected:
  // Polls the event queue until `n` events arrived or about 2 s passed.
  std::vector<zell::Event> AwaitEvents(std::size_t n) {
    // Each pass drains the whole queue, so the result can hold more than n events, and after a
    // timeout it holds fewer. Callers have to check the size themselves.
    std::vector<zell::Event> events;
    for (int i = 0; i < 2000 && events.size() < n; ++i) {
      for (auto& e : TakeEvents()) events.push_back(std::move(e));
      if (events.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return events;
  }
};

TEST_F(AssociationsTest, PublishesEachAssociationOncePerUpdate) {
  ManualClock clock;
  AssociationsLogger logger(clock, std::chrono::seconds(60));
  // An object, a string and an array show that an association may be any JSON shape and is
  // published unchanged.
  auto identity = std::make_shared<const config::Identity>(
      IdentityWith({nlohmann::json{{"a", 1}}, nlohmann::json("two"), nlohmann::json{3}}));
  logger.SubmitAssociationsUpdate({identity, "ntp:10.0.0.1", false});
  // An identity without associations adds no event, which is why three are expected below and not
  // four.
  logger.SubmitAssociationsUpdate(
      {std::make_shared<const config::Identity>(IdentityWith({})), "ptp:silent", false});
  {
    StopSignal stopped;  // a stopped task still files what is queued, then returns
    stopped.Stop();
    logger.RunUpdateAssciations(stopped);
  }

  StopSignal done;
  std::jthread loop([&] { logger.Run(done); });
  // Run must already be waiting when the clock advances. Reaching the wait also proves that
  // nothing is published at startup.
  clock.AwaitWaiters(1);
  EXPECT_TRUE(TakeEvents().empty());
  clock.Advance(std::chrono::seconds(60));
  auto events = AwaitEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Json(events[0].fields),
            R"({"clock_sync":{"source":{"specific_peer_identity":{"a":1},"uri":"ntp:10.0.0.1"}}})");
  EXPECT_EQ(Json(events[1].fields),
            R"({"clock_sync":{"source":{"specific_peer_identity":"two","uri":"ntp:10.0.0.1"}}})");
  EXPECT_EQ(Json(events[2].fields),
            R"({"clock_sync":{"source":{"specific_peer_identity":[3],"uri":"ntp:10.0.0.1"}}})");

  // Nothing new arrived: the next minute publishes nothing.
  clock.Advance(std::chrono::seconds(60));
  // The absence of an event cannot be awaited, so a short real pause gives the loop time to
  // publish something it should not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(TakeEvents().empty());
  done.Stop();
}

TEST_F(AssociationsTest, EleventhSubmissionBeforeTheTaskRunsIsDropped) {
  zell::StartLogCapture();
  ManualClock clock;
  AssociationsLogger logger(clock);
  auto identity = std::make_shared<const config::Identity>(IdentityWith({}));
  // No task drains the queue here, so ten updates fit and the eleventh is logged as dropped. The
  // submitting call must return even then, since the test has no second thread to make room.
  for (int i = 0; i < 11; ++i) logger.SubmitAssociationsUpdate({identity, "u", false});
  auto logs = zell::TakeCapturedLogs();
  int dropped = 0;
  for (const auto& l : logs)
    dropped += l.find("Associations update not submitted") != std::string::npos;
  EXPECT_EQ(dropped, 1);
}

TEST_F(AssociationsTest, TimeSourceEventsFeedTheProcessWideLogger) {
  auto& logger = GetAssociationsLogger();
  TimeSourceLogEntry entry;
  entry.Source = "ntp:peer";
  entry.Protocol = "ntp";
  entry.Identity = IdentityWith({nlohmann::json("x")});
  entry.Log();
  TakeEvents();  // the time-source event itself
  StopSignal stopped;
  stopped.Stop();
  logger.RunUpdateAssciations(stopped);
  // Publishing directly avoids waiting for the interval, so no clock or loop thread is needed.
  logger.PublishUpdated();
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json(events[0].fields),
            R"({"clock_sync":{"source":{"specific_peer_identity":"x","uri":"ntp:peer"}}})");
}

struct TemperatureCase {
  const char* name;
  TemperatureReading reading;
  bool published;
};

TEST(TemperatureLoggingTest, PublishesOnlyNonEmptyReadings) {
  const TemperatureCase cases[] = {
      {"empty", {}, false},
      {"sensors only", {std::nullopt, {{"acpitz", 40.5}}}, true},
      {"cpu only", {55.0, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    StopSignal done;
    // Both callbacks run on the loop's thread, so this mutex guards reads and written against the
    // test thread.
    std::mutex mu;
    std::vector<std::pair<std::optional<double>, std::size_t>> written;
    int reads = 0;
    std::jthread loop([&] {
      RunTemperatureLogging(
          done, std::chrono::seconds(30),
          [&] {
            std::lock_guard lk(mu);
            ++reads;
            return c.reading;
          },
          [&](std::optional<double> cpu, const std::vector<SystemTemperatureSensor>& sensors) {
            std::lock_guard lk(mu);
            written.emplace_back(cpu, sensors.size());
          },
          clock);
    });
    clock.AwaitWaiters(1);
    clock.Advance(std::chrono::seconds(30));
    // The read callback counts before the write callback runs, so reads == 1 only proves that the
    // tick has begun. The lock is released before each sleep to let the callbacks in.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu);
        if (reads == 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clock.AwaitWaiters(1);  // back waiting: the tick was fully handled
    done.Stop();
    loop.join();
    std::lock_guard lk(mu);
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(written.size(), c.published ? 1u : 0u);
    if (c.published) {
      EXPECT_EQ(written[0].first, c.reading.cpu);
      EXPECT_EQ(written[0].second, c.reading.sensors.size());
    }
  }
}

}  // namespace
}  // namespace quorvane::logging
