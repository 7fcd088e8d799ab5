// The switch poller and the external-device controller against fake switches, on a manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "clocksync/clients/vendors/arista/device.h"
#include "clocksync/external_devices/controller.h"
#include "support/eapi_fake.h"
#include "support/log_events.h"

namespace quorvane::vendors::arista {
namespace {

using namespace std::chrono_literals;
using logging::ExternalDeviceLogEntry;
using test_support::EapiReply;
using test_support::FakeSwitch;
using test_support::SwitchReplyBody;

// Collects published events and lets a test wait for a count.
class Events {
 public:
  // Runs on the thread that publishes, so the push takes the same lock under which WaitFor tests
  // its count.
  void Add(const ExternalDeviceLogEntry& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<ExternalDeviceLogEntry> WaitFor(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lk(mu_);
    // The result of the wait is dropped, so a timeout shows only as a short vector and callers
    // must check the size. A limit of 0s makes this a plain snapshot.
    cv_.wait_for(lk, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // The callback keeps a bare pointer to this object, so each test declares its Events before the
  // device or controller that publishes into it.
  std::function<void(const ExternalDeviceLogEntry&)> sink() {
    return [this](const ExternalDeviceLogEntry& e) { Add(e); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ExternalDeviceLogEntry> events_;
};

config::ExternalDevice Entry(std::string host, int port, std::string transport = "http") {
  config::ExternalDevice e;
  e.vendor = "arista_eos";
  e.host = std::move(host);
  e.port = static_cast<std::uint16_t>(port);
  e.transport = std::move(transport);
  e.username = "admin";
  e.password = "secret";
  return e;
}

class AristaTest : public testing::Test {
 protected:
  // A proxy set in the environment could otherwise take the requests meant for the loopback fakes.
  static void SetUpTestSuite() { test_support::UnsetProxyEnvironment(); }
};

TEST(AristaClockId, Transform) {
  // Only the 0x prefix and the colons go; the case of the digits stays as it came.
  EXPECT_EQ(transformClockId("0x00:1C:73:FF:FE:00:00:01"), "001C73FFFE000001");
  EXPECT_EQ(transformClockId("001c73:ff"), "001c73ff");
  EXPECT_EQ(transformClockId("0x"), "");
  // A lone 0 is a digit, not half a prefix, so it survives.
  EXPECT_EQ(transformClockId("0"), "0");
  EXPECT_EQ(transformClockId("0xab"), "ab");
}

TEST_F(AristaTest, OneEventPerTickFromTheSwitch) {
  FakeSwitch sw(FakeSwitch::Kind::kTcp, {{200, SwitchReplyBody("sw1", "-12")}});
  ASSERT_TRUE(sw.ok());
  ManualClock clock;
  StopSignal done;
  Events events;
  AristaOptions o;
  o.clock = &clock;
  o.publish = events.sink();
  AristaDevice dev(done, Entry("127.0.0.1", sw.port()), o);
  // Start blocks until done fires. The lambda takes no stop token, so the jthread's own stop
  // request would not end it.
  std::jthread t([&] { dev.Start(); });
  for (std::size_t n = 1; n <= 3; ++n) {
    clock.AwaitWaiters(1);  // the loop waits for its next tick
    // The order matters: if time moved before the loop was waiting, the loop could set its
    // deadline from the later time and this tick would not come due.
    clock.Advance(1s);
    // WaitFor returns at n or more events, so equality also catches a tick that published twice.
    EXPECT_EQ(events.WaitFor(n).size(), n);
  }
  done.Stop();
  // Joined before the results are read, so no poll can still add an event or a request.
  t.join();
  auto got = events.WaitFor(3);
  const ExternalDeviceLogEntry& e = got.at(0);
  EXPECT_EQ(e.Host, "127.0.0.1");
  EXPECT_EQ(e.DeviceName, "sw1");
  EXPECT_EQ(e.DisplayName, "sw1 (127.0.0.1)");
  EXPECT_EQ(e.ClockID, "001C73FFFE000001");
  EXPECT_EQ(e.GMClockID, "ec4670fffe00aabb");
  EXPECT_EQ(e.Protocol, "ptp-boundary");
  EXPECT_EQ(e.Type, "arista_eos");
  EXPECT_EQ(e.Offset, -12);
  EXPECT_EQ(e.OnewayDelay, 512);
  EXPECT_EQ(e.MasterPorts, 3);
  EXPECT_EQ(e.SlavePorts, 1);
  EXPECT_EQ(e.Ports, (std::map<std::string, std::string>{{"Ethernet1", "psSlave"},
                                                         {"Ethernet2", "psMaster"}}));
  // Every tick sent exactly its two commands.
  for (const auto& s : sw.seen()) {
    // The match is on the raw JSON text, so the order of the commands and the lack of spaces count
    // too.
    EXPECT_NE(s.body.find(R"("cmds":["show ptp","show hostname"])"), std::string::npos);
  }
}

TEST_F(AristaTest, UnreachableSwitchStillGivesAnEventPerTick) {
  // A port nobody listens on: bind one and close it.
  int port;
  {
    // Its destructor releases the port at the end of this scope, which leaves a number where
    // connections are refused.
    FakeSwitch gone(FakeSwitch::Kind::kTcp, {});
    port = gone.port();
  }
  ManualClock clock;
  StopSignal done;
  Events events;
  AristaOptions o;
  o.clock = &clock;
  o.publish = events.sink();
  AristaDevice dev(done, Entry("127.0.0.1", port), o);
  std::jthread t([&] { dev.Start(); });
  clock.AwaitWaiters(1);
  clock.Advance(1s);
  auto got = events.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].DeviceName, "");
  // Host and type come from the config entry, so they survive a failed poll. The name is empty,
  // which leaves the display name with a leading space.
  EXPECT_EQ(got[0].DisplayName, " (127.0.0.1)");
  EXPECT_EQ(got[0].Offset, 0);
  EXPECT_EQ(got[0].Type, "arista_eos");
  EXPECT_TRUE(got[0].Ports.empty());
  // The jthread joins when the scope ends, so the signal has to fire before that.
  done.Stop();
}

// A switch whose polls fail is reported when they start failing and when they work again: one
// line each, and no more than one failure line a minute however often the switch flaps.
TEST_F(AristaTest, PollFailuresAndRecoveryAreLoggedOnce) {
  const EapiReply down{500, "down"};
  const EapiReply up{200, SwitchReplyBody("sw1", "-12")};
  // One reply per poll: polls 1 to 3 fail, 4 works, 5 fails, 6 works.
  FakeSwitch sw(FakeSwitch::Kind::kTcp, {down, down, down, up, down, up});
  ASSERT_TRUE(sw.ok());
  ManualClock clock;
  StopSignal done;
  AristaOptions o;
  o.clock = &clock;
  o.publish = [](const ExternalDeviceLogEntry&) {};
  AristaDevice dev(done, Entry("127.0.0.1", sw.port()), o);
  // PollOnce is called directly here, without Start, so the test connects by itself. The log is
  // cleared afterwards so that only lines from the polls are counted.
  ASSERT_TRUE(dev.Connect().ok());
  test_support::ClearLogEvents();
  auto lines = [] {
    std::vector<std::string> out;
    for (auto& m : test_support::TakeLogMessages()) {
      // 39 is the length of the prefix just matched, so what remains is the bare message.
      if (m.starts_with("[ExternalDevice/arista_eos/127.0.0.1]: ")) out.push_back(m.substr(39));
    }
    return out;
  };
  for (int i = 0; i < 3; ++i) dev.PollOnce();
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("Polling switch failed: ")) << got[0];
  dev.PollOnce();
  EXPECT_EQ(lines(), std::vector<std::string>{"Polling switch recovered after 3 failed polls"});
  // Flapping within the minute: silent.
  dev.PollOnce();
  dev.PollOnce();
  // The clock has not moved since the first failure line, so poll 5 logs nothing, and the recovery
  // in poll 6 stays silent along with it.
  EXPECT_TRUE(lines().empty());
  // Advancing by exactly the interval is enough for the next failure to be logged again.
  clock.Advance(kPollFailureLogInterval);
  sw.SetScript({down});
  dev.PollOnce();
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(AristaTest, AbsentPortMeansTheTransportDefault) {
  StopSignal done;
  for (auto [transport, want] : std::vector<std::pair<std::string, std::string>>{
           {"http", "http://127.0.0.1:80/command-api"},
           {"https", "https://127.0.0.1:443/command-api"},
           {"", "https://127.0.0.1:443/command-api"}}) {
    // Port 0 stands for an absent port, and an empty transport is treated as https.
    AristaDevice dev(done, Entry("127.0.0.1", 0, transport));
    ASSERT_TRUE(dev.Connect().ok());
    EXPECT_EQ(dev.URL(), want);
  }
  // In a URL the address needs brackets and the zone's percent sign is itself escaped, so %eth0
  // becomes %25eth0.
  AristaDevice v6(done, Entry("fe80::1%eth0", 8443, "https"));
  ASSERT_TRUE(v6.Connect().ok());
  EXPECT_EQ(v6.URL(), "https://[fe80::1%25eth0]:8443/command-api");
}

TEST_F(AristaTest, Ipv6Switch) {
  FakeSwitch sw(FakeSwitch::Kind::kTcp, {{200, SwitchReplyBody("sw6")}}, "::1");
  if (!sw.ok()) GTEST_SKIP() << "no IPv6 loopback";
  StopSignal done;
  Events events;
  AristaOptions o;
  o.publish = events.sink();
  AristaDevice dev(done, Entry("::1", sw.port()), o);
  ASSERT_TRUE(dev.Connect().ok());
  // No manual clock is needed, since the poll is made directly and no tick is awaited.
  dev.PollOnce();
  auto got = events.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].DeviceName, "sw6");
  EXPECT_EQ(got[0].Host, "::1");
  EXPECT_EQ(got[0].DisplayName, "sw6 (::1)");
}

TEST_F(AristaTest, UnknownTransportEndsThePollerOnly) {
  StopSignal done;
  Events events;
  AristaOptions o;
  o.publish = events.sink();
  AristaDevice dev(done, Entry("127.0.0.1", 1, "telnet"), o);
  dev.Start();  // returns at once
  // An unreachable switch still publishes on each tick; a transport that is not known publishes
  // nothing.
  EXPECT_EQ(events.size(), 0u);
}

TEST_F(AristaTest, ControllerRunsOnePollerPerKnownEntryAndStopsThemPromptly) {
  // Two switches; one hangs, so the stop has to abort a request under way.
  FakeSwitch a(FakeSwitch::Kind::kTcp, {{200, SwitchReplyBody("a")}});
  // The third field makes this reply hang.
  FakeSwitch b(FakeSwitch::Kind::kTcp, {{200, "", true}});
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<config::ExternalDevice> list = {Entry("127.0.0.1", a.port()),
                                              Entry("127.0.0.1", b.port())};
  config::ExternalDevice other_case = Entry("127.0.0.1", a.port());
  // Vendor names match by exact case, so this entry gets no poller, and neither does juniper
  // below. Four entries therefore give a size of 2.
  other_case.vendor = "Arista_EOS";
  list.push_back(other_case);
  config::ExternalDevice unknown = Entry("127.0.0.1", a.port());
  unknown.vendor = "juniper";
  list.push_back(unknown);

  StopSignal done;
  Events events;
  extdev::DeviceFactories f;
  // The options set no clock, so these pollers run in real time, on the stop signal that the
  // controller hands to the factory.
  f.arista = [&events](const StopSignal& d, const config::ExternalDevice& e) {
    AristaOptions o;
    o.publish = events.sink();
    return std::unique_ptr<extdev::ExternaLDevice>(NewDevice(d, e, o));
  };
  auto c = std::make_unique<extdev::DeviceController>(done, f, [list] { return list; });
  c->Start();
  EXPECT_EQ(c->size(), 2u);
  // The real ticker: the first tick comes after a second.
  events.WaitFor(1);
  while (b.requests() == 0) std::this_thread::sleep_for(5ms);
  // Timing starts only once b has received a request, so the stop meets a poll that cannot finish
  // by itself.
  auto t0 = std::chrono::steady_clock::now();
  done.Stop();
  c->Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  // After Join nothing more is published, so a limit of 0s is enough. Whether b's aborted poll
  // left an event is open, hence the search by name instead of by position.
  auto got = events.WaitFor(2, 0s);
  ASSERT_GE(got.size(), 1u);
  bool saw_a = false;
  for (const auto& e : got) saw_a = saw_a || e.DeviceName == "a";
  EXPECT_TRUE(saw_a);
}

}  // namespace
}  // namespace quorvane::vendors::arista
