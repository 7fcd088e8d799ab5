/*
 * Follows a log call from a Logger to the queued event, to the back end's text line, and through a
 * publisher thread to a client. The fixture tests take queued events back as level and text pairs;
 * other tests capture back-end lines or install a client that records what it is handed. Critical
 * ends the process and the process-wide queue is sized once, so those cases run in death-test
 * children.
 */
#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "config/access.h"
#include "event_capture.h"

namespace quorvane::logging {
namespace {

using namespace std::chrono_literals;
using testing::EventTest;
using testing::Json;

class LoggerTest : public EventTest {
 protected:
  // (level, msg) of every queued log event.
  std::vector<std::pair<std::string, std::string>> TakeLogEvents() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : TakeEvents()) {
      const auto& log = e.fields["clock_sync"]["host"]["log"];
      out.emplace_back(log["level"], log["msg"]);
    }
    return out;
  }
};

using Pair = std::pair<std::string, std::string>;

TEST_F(LoggerTest, EveryLevelBecomesAnEvent) {
  Logger logger = NewLogger("ClockSync/Controller");
  EXPECT_EQ(logger.GetLogSource(), "ClockSync/Controller");
  logger.Error("e");
  logger.Warn("w");
  logger.Info("i");
  logger.Debug("d");  // an event even though the back end filters debug lines by default
  // ElementsAre checks order and count too, so a level that queued nothing or queued twice fails.
  // The event says "warning" where the back end says "warn".
  EXPECT_THAT(TakeLogEvents(), ::testing::ElementsAre(Pair{"error", "[ClockSync/Controller]: e"},
                                                      Pair{"warning", "[ClockSync/Controller]: w"},
                                                      Pair{"info", "[ClockSync/Controller]: i"},
                                                      Pair{"debug", "[ClockSync/Controller]: d"}));
}

TEST_F(LoggerTest, EventTree) {
  NewLogger("Sources/Store").Info("source added");
  EXPECT_EQ(TakeOne(), R"j({"clock_sync":{"host":{"log":{"level":"info",)j"
                       R"j("msg":"[Sources/Store]: source added"}}}})j");
}

TEST_F(LoggerTest, FormattedAndPlainTexts) {
  Logger logger = NewLogger("Quorvane");
  logger.Info("offset {} from {}", -42, "gm1");
  logger.Warn("{literal braces}");  // a plain text is not a format string
  std::string text = "50% {x}";
  logger.Error(text);
  EXPECT_THAT(TakeLogEvents(),
              ::testing::ElementsAre(Pair{"info", "[Quorvane]: offset -42 from gm1"},
                                     Pair{"warning", "[Quorvane]: {literal braces}"},
                                     Pair{"error", "[Quorvane]: 50% {x}"}));
}

TEST_F(LoggerTest, PackageLoggersHaveTheEmptySource) {
  InfoLogger().Info("hello");
  WarnLogger().Warn("careful");
  EXPECT_THAT(TakeLogEvents(),
              ::testing::ElementsAre(Pair{"info", "[]: hello"}, Pair{"warning", "[]: careful"}));
}

TEST_F(LoggerTest, BackEndGetsMappedLevels) {
  zell::StartLogCapture();
  Logger logger = NewLogger("Logging/Test");
  logger.Error("to error");
  logger.Warn("to warn");
  logger.Info("to info");
  auto lines = zell::TakeCapturedLogs();
  // Must stop here on a mismatch: the loop indexes want by i, and a fourth line would read past
  // its three rows.
  ASSERT_EQ(lines.size(), 3u);
  const char* want[][2] = {{"error", "to error"}, {"warn", "to warn"}, {"info", "to info"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string lower = lines[i];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The tabs on both sides make the level a whole column, so "warning" does not pass for "warn".
    EXPECT_THAT(lower, ::testing::HasSubstr(std::string("\t") + want[i][0] + "\t")) << lines[i];
    EXPECT_THAT(lines[i], ::testing::HasSubstr(std::string("[Logging/Test]\t") + want[i][1]));
  }
}

// Records the messages of the log events handed to it.
class MessageClient : public zell::Client {
 public:
  void Publish(zell::Event event) override {
    // Publish runs on the publisher's thread while msgs() is called from the test's, so both take
    // the lock.
    std::lock_guard lk(mu_);
    msgs_.push_back(event.fields["clock_sync"]["host"]["log"]["msg"]);
  }
  void Close() override {}
  std::vector<std::string> msgs() {
    std::lock_guard lk(mu_);
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

TEST_F(LoggerTest, RunZellLoggingPublishesToTheConfiguredClient) {
  auto client = std::make_shared<MessageClient>();
  config::SetZellClient(client);
  StopSignal done;
  std::jthread publisher([&] { RunZellLogging(done); });
  Logger logger = NewLogger("Quorvane");
  for (int i = 0; i < 3; ++i) logger.Info("line {}", i);
  // Stop comes before join, which would otherwise wait on a running publisher. Lines still queued
  // at the stop are drained to the client, so all three arrive without a sleep.
  done.Stop();
  publisher.join();
  config::SetZellClient(nullptr);
  EXPECT_THAT(client->msgs(), ::testing::ElementsAre("[Quorvane]: line 0", "[Quorvane]: line 1",
                                                     "[Quorvane]: line 2"));
}

// Shows the events the publisher hands over on stderr, where the death test looks.
class StderrClient : public zell::Client {
 public:
  void Publish(zell::Event event) override {
    std::string line = Json(event.fields) + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
  void Close() override {}
};

TEST(LoggerDeathTest, CriticalPrintsPublishesAndExits) {
  // The threadsafe style re-executes the test binary for the child, so threads and process-wide
  // state of earlier tests are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string panic = R"j(Panic: Exiting on: "no usable clock: eth0")j";
  const std::string event =
      R"j("level":"critical","msg":"\[ClockSync/Controller\]: no usable clock: eth0")j";
  // Stdout is pointed at stderr because the death test matches stderr alone. The shortened delay
  // still leaves the publisher 300 ms to hand over the event. The panic line and the event come
  // from different threads, so the pattern accepts either order.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        SetCriticalExitDelayForTest(300ms);
        StopSignal done;
        StderrClient client;
        // Ends with the process: Critical does not return.
        std::thread publisher([&] { GetZellLogger().Run(done, &client); });
        NewLogger("ClockSync/Controller").Critical("no usable clock: {}", "eth0");
      },
      ::testing::ExitedWithCode(255),
      "(" + panic + "\n.*" + event + ")|(" + event + ".*" + panic + "\n)");
}

TEST(LoggerDeathTest, CriticalWaitsFiveSeconds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Measured in the parent around the whole child run, so start-up time is included and just the
  // lower bound is checked. The delay is not overridden here, and no publisher is started.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        PanicLogger().Critical("bad config");
      },
      ::testing::ExitedWithCode(255), R"j(Panic: Exiting on: "bad config")j");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

// The process-wide queue is made once, so its sizing is checked in a fresh process.
TEST(ZellLoggerDeathTest, NegativeBufferSizeIsClampedToZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // buffer_size must be set before the first GetZellLogger call, which sizes the queue. The child
  // reports through its exit code: 0 needs both a capacity of 0 and exactly one captured line
  // containing "negative". _exit leaves without running static destructors.
  EXPECT_EXIT(
      {
        config::GetAppConfig().clock_sync.advanced.logging.buffer_size = -5;
        zell::StartLogCapture();
        const bool clamped = GetZellLogger().capacity() == 0;
        const auto lines = zell::TakeCapturedLogs();
        const bool warned = lines.size() == 1 && lines[0].find("negative") != std::string::npos;
        _exit(clamped && warned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::logging
