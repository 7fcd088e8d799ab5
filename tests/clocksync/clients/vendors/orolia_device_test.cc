/*
 * Drives a poller for a SecureSync time server against a fake HTTP server and checks which
 * requests it sends, what it publishes and what it logs. Most tests call DoPeriodic directly, one
 * call per tick, so no real time has to pass; one test runs the Start loop on a thread with a
 * manual clock. In each tick the poller logs in if it has no session, reads the oscillator and, on
 * some ticks, the cards, then publishes one event. A section that could not be read is left empty
 * in that event.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "clocksync/clients/vendors/orolia/device.h"
#include "clocksync/clients/vendors/securesync_fake.h"
#include "support/log_events.h"

namespace quorvane::vendors::orolia {
namespace {

using test_support::FakeAnswer;
using test_support::FakeSecureSync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPassword = "s3cret-Pa55";

// Joins method and path so that one ElementsAre can check both the requests and their order.
std::vector<std::string> Paths(const std::vector<test_support::FakeSeen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.method + " " + s.path);
  return out;
}

// The device borrows the clock, the output stream and the event list from this fixture. Devices
// are locals of the test bodies, so they are gone before these members are destroyed.
class OroliaDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
    test_support::ClearLogEvents();
  }

  config::ExternalDevice Entry() const {
    config::ExternalDevice e;
    e.vendor = "orolia_securesync";
    e.host = "127.0.0.1";
    e.port = static_cast<std::uint16_t>(fake_.port());
    e.transport = "http";
    e.username = "admin";
    e.password = std::string(kPassword);
    return e;
  }

  std::unique_ptr<OroliaDevice> Make(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    DeviceOptions o;
    o.clock = &clock_;
    o.request_timeout = timeout;
    o.out = &out_;
    // Locks because the Start loop publishes from another thread while the test reads the events.
    o.publish = [this](const logging::ExternalGMDeviceLogEntry& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
    return NewDevice(done_, Entry(), std::move(o));
  }

  // Empties the list as well, so each call returns only what was published since the last one.
  std::vector<logging::ExternalGMDeviceLogEntry> TakeEvents() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

  FakeSecureSync fake_;
  StopSignal done_;
  ManualClock clock_;
  std::ostringstream out_;
  std::mutex mu_;
  std::vector<logging::ExternalGMDeviceLogEntry> events_;
};

TEST_F(OroliaDeviceTest, FirstTickReadsEverythingThenCardsEvery15th) {
  auto dev = Make();
  dev->DoPeriodic();
  auto seen = fake_.TakeSeen();
  EXPECT_THAT(
      Paths(seen),
      ElementsAre("POST /users/login.json", "GET /Features.json",
                  "GET /Ethernets/serviceSettings.json", "GET /Oscillators/status.json",
                  "GET /Features/status/5/status.json", "GET /Features/status/7/status.json"));
  EXPECT_EQ(seen[0].body, R"({"Username":{"password":"s3cret-Pa55","username":"admin"}})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_THAT(seen[3].cookie, HasSubstr("sid=1"));

  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.Host, "127.0.0.1");
  EXPECT_EQ(e.DeviceName, "gm1");
  EXPECT_EQ(e.Type, "gm_orolia_securesync");
  ASSERT_TRUE(e.Osc && e.Ptp && e.Gnss);
  EXPECT_EQ(e.Osc->StateID, 3);
  EXPECT_EQ(e.Osc->PhaseError, -12);
  EXPECT_EQ(e.Osc->Description, "M - OCXO");
  EXPECT_EQ(e.Ptp->ClockID, "00a0690a0b0c");
  EXPECT_EQ(e.Ptp->UnicastClients, 2);
  EXPECT_EQ(e.Gnss->SatsInView, 9);

  // Ticks 1 to 14 ask only for the oscillator: 14 requests and 14 events. Tick 15 reads the two
  // cards again but needs neither a login nor the feature list, as the session and the first
  // answers are kept.
  for (int tick = 1; tick < 15; ++tick) dev->DoPeriodic();
  seen = fake_.TakeSeen();
  EXPECT_EQ(seen.size(), 14u);
  for (const auto& s : seen) EXPECT_EQ(s.path, "/Oscillators/status.json");
  events = TakeEvents();
  ASSERT_EQ(events.size(), 14u);
  EXPECT_TRUE(events.back().Osc);
  EXPECT_FALSE(events.back().Ptp);
  dev->DoPeriodic();  // tick 15
  EXPECT_THAT(Paths(fake_.TakeSeen()),
              ElementsAre("GET /Oscillators/status.json", "GET /Features/status/5/status.json",
                          "GET /Features/status/7/status.json"));
}

TEST_F(OroliaDeviceTest, ExpiredSessionLogsInAgainNextTick) {
  auto dev = Make();
  dev->DoPeriodic();
  fake_.TakeSeen();
  TakeEvents();
  // The 401 only clears authenticationCompleted; the tick does not retry and publishes without
  // Osc. The next tick logs in and reads the oscillator, without fetching the features again.
  fake_.ExpireSession();
  dev->DoPeriodic();  // the oscillator gets 401
  EXPECT_FALSE(dev->state().authenticationCompleted);
  EXPECT_FALSE(TakeEvents().at(0).Osc);
  fake_.TakeSeen();
  dev->DoPeriodic();
  EXPECT_THAT(Paths(fake_.TakeSeen()),
              ElementsAre("POST /users/login.json", "GET /Oscillators/status.json"));
  EXPECT_TRUE(TakeEvents().at(0).Osc);
}

TEST_F(OroliaDeviceTest, RefusedLoginWarnsAndRetries) {
  // The refusal comes with status 200 and an error field, so the status code alone does not decide
  // whether the login worked.
  fake_.Set("/users/login.json", {200, R"({"banner":"B","error":"bad password"})"});
  auto dev = Make();
  dev->DoPeriodic();
  EXPECT_FALSE(dev->state().authenticationCompleted);
  auto logs = test_support::TakeLogMessages();
  EXPECT_THAT(logs, ::testing::Contains(
                        "[ExternalDevice/orolia_securesync/127.0.0.1]: Authentication error: "
                        "bad password\n"));
  // Before the Ethernet service answers, the device is named by its configured host.
  fake_.Set("/Ethernets/serviceSettings.json", {500, "oops"});
  auto dev2 = Make();
  dev2->DoPeriodic();
  auto events = TakeEvents();
  // One event from each device: a refused login does not keep a tick from publishing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].DeviceName, "127.0.0.1");
  fake_.TakeSeen();
  dev->DoPeriodic();
  // The login is still refused here; the check is only that the first device tries it again on its
  // next tick.
  EXPECT_EQ(Paths(fake_.TakeSeen()).front(), "POST /users/login.json");
}

TEST_F(OroliaDeviceTest, BadRepliesLeaveSectionsOut) {
  // Three kinds of bad reply: an oscillator entry with fields missing, a 5 MiB body and an empty
  // status list. None of them ends the session. Only the oscillator's produces a log event; the
  // PTP card's goes to the output stream.
  fake_.Set("/Oscillators/status.json", {200, R"({"status":[{"FidOscillator":{"state":3}}]})"});
  fake_.Set("/Features/status/5/status.json", {200, std::string(5 * 1024 * 1024, 'x')});
  fake_.Set("/Features/status/7/status.json", {200, R"({"status":[]})"});
  auto dev = Make();
  dev->DoPeriodic();
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].Osc);
  EXPECT_FALSE(events[0].Ptp);
  EXPECT_FALSE(events[0].Gnss);
  EXPECT_TRUE(dev->state().authenticationCompleted);
  auto logs = test_support::TakeLogMessages();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("Error in oscillators not nil: "));
  EXPECT_THAT(out_.str(), ::testing::StartsWith("Read body: "));  // the PTP card's, as written
}

TEST_F(OroliaDeviceTest, HangingDeviceStillPublishesEachTickAndStopsPromptly) {
  fake_.Set("/Oscillators/status.json", {200, "", /*hang=*/true});
  // The short timeout lets the first part finish: the oscillator request runs out after 300 ms,
  // and the PTP card is still read in the same tick.
  auto dev = Make(std::chrono::milliseconds(300));
  dev->DoPeriodic();
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].Osc);
  EXPECT_TRUE(events[0].Ptp);
  test_support::TakeLogMessages();

  // The loop on the manual clock: a stop during a hanging request ends Start at once.
  auto slow = Make(std::chrono::seconds(30));
  std::thread loop([&] { slow->Start(); });
  // Drops the first device's requests; its oscillator request would otherwise be taken for the one
  // awaited below.
  fake_.TakeSeen();
  clock_.AwaitWaiters(1);  // the ticker is waiting for its first tick
  clock_.Advance(std::chrono::seconds(1));
  // Wait until the poller sits in the hanging oscillator request.
  bool hanging = false;
  for (int i = 0; i < 500 && !hanging; ++i) {
    for (const auto& s : fake_.TakeSeen())
      hanging = hanging || s.path == "/Oscillators/status.json";
    if (!hanging) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(hanging);
  const auto t0 = std::chrono::steady_clock::now();
  done_.Stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(TakeEvents().empty());  // the cut-short tick publishes nothing
  for (const auto& m : test_support::TakeLogMessages()) EXPECT_THAT(m, Not(HasSubstr("aborted")));
}

TEST_F(OroliaDeviceTest, PasswordNeverLoggedOrPublished) {
  // Covers a refused login, then a failed one together with broken JSON, since error paths are
  // where a request body could slip into a message. Log, events and output stream are all
  // searched.
  fake_.Set("/users/login.json", {200, R"({"error":"wrong password"})"});
  auto dev = Make();
  dev->DoPeriodic();
  fake_.Set("/users/login.json", {500, "<html>"});
  fake_.Set("/Features.json", {200, "{"});
  auto other = Make();
  other->DoPeriodic();
  for (const auto& m : test_support::TakeLogMessages()) EXPECT_THAT(m, Not(HasSubstr(kPassword)));
  for (const auto& e : TakeEvents()) EXPECT_THAT(e.DeviceName + e.Host, Not(HasSubstr(kPassword)));
  EXPECT_THAT(out_.str(), Not(HasSubstr(kPassword)));
}

// Port 0 means that no port is written. An IPv6 host gets brackets, and the % before its zone
// becomes %25, as a bare % would start an escape sequence in a URL.
TEST(OroliaBaseURL, PortAndIPv6) {
  config::ExternalDevice e;
  e.transport = "https";
  e.host = "gm.lab";
  EXPECT_EQ(BaseURL(e), "https://gm.lab");
  e.port = 8443;
  EXPECT_EQ(BaseURL(e), "https://gm.lab:8443");
  e.host = "::1";
  EXPECT_EQ(BaseURL(e), "https://[::1]:8443");
  e.host = "fe80::1%eth0";
  e.port = 0;
  EXPECT_EQ(BaseURL(e), "https://[fe80::1%25eth0]");
}

TEST(OroliaIPv6, PollsAFakeOnTheLoopback) {
  std::unique_ptr<FakeSecureSync> fake;
  fake = std::make_unique<FakeSecureSync>("::1");
  // A port of 0 or less means that the fake could not listen on ::1, so the test is skipped on
  // hosts without IPv6.
  if (fake->port() <= 0) GTEST_SKIP() << "no IPv6 loopback";
  StopSignal done;
  config::ExternalDevice e;
  e.vendor = "orolia_securesync";
  e.host = "::1";
  e.port = static_cast<std::uint16_t>(fake->port());
  e.transport = "http";
  std::vector<logging::ExternalGMDeviceLogEntry> events;
  DeviceOptions o;
  o.publish = [&](const logging::ExternalGMDeviceLogEntry& x) { events.push_back(x); };
  auto dev = NewDevice(done, e, std::move(o));
  dev->DoPeriodic();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].DeviceName, "gm1");
  EXPECT_TRUE(events[0].Osc);
}

}  // namespace
}  // namespace quorvane::vendors::orolia
