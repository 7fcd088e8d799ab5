// The poll loop (on a manual clock with a scripted query) and the controller's per-source set-up.
#include "clocksync/clients/ntp/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <mutex>
#include <thread>
#include <vector>

#include "clocksync/clients/ntp/controller.h"
#include "zell/logp.h"

namespace quorvane::ntp {
namespace {

using namespace std::chrono_literals;
using servo::offsets::SingleObservation;
using ::testing::Contains;
using ::testing::HasSubstr;

// Expected pair for each poll period. In all rows but 500ms and 1s the second number is the whole
// seconds plus 4: 1500ms gives 1 + 4 = 5, 250ms gives 0 + 4 = 4 and 64s gives 68. The first number
// is the base-2 logarithm, rounded up for 3s (2) and 5s (3), while 16s, 64s, 1500ms and 250ms get
// 0. The next test shows the pair arriving in an observation as Interval and AdditionalTTL.
TEST(NtpPollParams, Table) {
  struct Case {
    std::chrono::nanoseconds period;
    PollParams want;
  };
  const Case cases[] = {{500ms, {-1, 8}}, {1s, {0, 9}},    {2s, {1, 6}},  {3s, {2, 7}},
                        {4s, {2, 8}},     {5s, {3, 9}},    {8s, {3, 12}}, {16s, {0, 20}},
                        {1500ms, {0, 5}}, {250ms, {0, 4}}, {64s, {0, 68}}};
  for (const auto& c : cases) EXPECT_EQ(PollParamsFor(c.period), c.want) << c.period.count();
}

// Records observations; thread-safe.
struct Sink {
  // Guards got, which the poller's thread appends to while the test thread looks at its size.
  std::mutex mu;
  std::vector<SingleObservation> got;
  // The returned function holds a pointer to this Sink, so the Sink must outlive whatever keeps
  // the function. The tests declare it before the client or controller, which makes it the later
  // one to be destroyed.
  ObservationSink fn() {
    return [this](SingleObservation&& o) {
      std::lock_guard lk(mu);
      got.push_back(std::move(o));
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// Checks a condition in real time, at most 500 times with 2 ms between checks, so for about one
// second. It returns silently when that runs out, so the caller must assert the result afterwards.
void WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(2ms);
}

TEST(NtpPoller, FilesOneObservationPerTickAndSkipsFailures) {
  ManualClock clock;
  StopSignal done;
  Sink sink;
  std::atomic<int> calls{0};
  QueryFn query = [&](const std::string& host, const QueryOptions& o) -> Result<Response> {
    EXPECT_EQ(host, "192.0.2.20");
    EXPECT_EQ(o.ttl, 64);
    EXPECT_EQ(o.stop, &done);
    // The old value of the counter picks the second call: calls one and three answer, call two
    // fails. Three ticks therefore give two observations and one failed query.
    if (calls++ == 1) return MakeError("i/o timeout");
    Response r;
    r.ClockOffset = 999ms;
    r.RTT = 2ms;
    return r;
  };
  config::ClockConfig cfg;
  cfg.logsource = "lab-ntp";
  cfg.group = "lab";
  QueryOptions opts = NTPClient::DefaultOptions();
  NTPClient client(500ms, done, "192.0.2.20", sources::SECONDARY, true, cfg, sink.fn(), clock,
                   query, opts);
  zell::StartLogCapture();
  std::jthread t([&] { client.Run(); });

  // The first query runs one period after start.
  clock.AwaitWaiters(1);
  // The poller is already parked on the clock here, so zero is a settled value and not just a
  // thread that has yet to start.
  EXPECT_EQ(calls.load(), 0);
  // A step of the clock must find the poller waiting, or the tick could be missed. Each turn
  // therefore ends by waiting until it has parked again, which also means that the result of this
  // tick has been filed.
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(500ms);
    WaitFor([&] { return calls.load() >= i; });
    clock.AwaitWaiters(1);
  }
  EXPECT_EQ(calls.load(), 3);
  ASSERT_EQ(sink.size(), 2u);
  EXPECT_EQ(client.failed_queries(), 1u);
  // Read without the lock: the poller is parked and nothing moves the clock any more.
  const SingleObservation& o = sink.got[0];
  EXPECT_EQ(o.Offset, 999ms);
  // Half of the scripted round trip, 2 ms / 2 = 1 ms. The offset of 999 ms passes through
  // unchanged.
  EXPECT_EQ(o.Oneway, 1ms);
  EXPECT_EQ(o.Source, "192.0.2.20");
  EXPECT_EQ(o.LogSource, "lab-ntp");
  EXPECT_EQ(o.Role, 2);
  EXPECT_EQ(o.Protocol, 2);
  EXPECT_EQ(o.Interval, -1);
  EXPECT_EQ(o.AdditionalTTL, 8);
  EXPECT_TRUE(o.MonitorOnly);
  EXPECT_EQ(o.SourceGroup, "lab");
  EXPECT_EQ(o.Partial, 0);
  EXPECT_TRUE(o.Ifname.empty());
  EXPECT_NE(o.LocalTS, Time{});

  // Run goes on until the stop, so the stop comes before the join. The logs are taken after the
  // join, because the exit line is written by the thread on its way out.
  done.Stop();
  t.join();
  EXPECT_THAT(zell::TakeCapturedLogs(),
              Contains(HasSubstr("[NTP/Client]\tNTP Client for 192.0.2.20 exiting")));
}

// A server that stops answering is logged once when the first query fails and once when it
// answers again; the failures between are counted, not logged. A server that flaps again within
// a minute of its last failure line is not logged again.
TEST(NtpPoller, FirstFailureAndRecoveryAreLoggedOnce) {
  ManualClock clock;
  StopSignal done;
  Sink sink;
  // Per poll: true answers, false fails.
  const std::vector<bool> script = {true, false, false, false, true, false, true, true};
  std::atomic<size_t> calls{0};
  QueryFn query = [&](const std::string&, const QueryOptions&) -> Result<Response> {
    // The old counter value is this poll's index in the script; polls past its end are answered.
    const size_t i = calls++;
    if (i < script.size() && !script[i]) return MakeError("lookup ntp.example: no such host");
    return Response{};
  };
  NTPClient client(1s, done, "ntp.example", sources::PRIMARY, false, {}, sink.fn(), clock, query);
  zell::StartLogCapture();
  std::jthread t([&] { client.Run(); });
  // Here the wait for the parked poller comes first in each turn, so one more is needed after the
  // loop to let the last poll finish before the stop.
  for (size_t i = 1; i <= script.size(); ++i) {
    clock.AwaitWaiters(1);
    clock.Advance(1s);
    WaitFor([&] { return calls.load() >= i; });
  }
  clock.AwaitWaiters(1);
  done.Stop();
  t.join();
  std::vector<std::string> lines;
  for (const auto& l : zell::TakeCapturedLogs()) {
    // Leaves out the exit line, which says "NTP Client" and not "NTP server".
    if (l.find("NTP server") != std::string::npos) lines.push_back(l);
  }
  // With one poll a second the failures fall at 2, 3, 4 and 6 s. The lines come at 2 s and at 5 s.
  // The failure at 6 s is 4 s after the first line, inside the minute, so neither it nor the
  // answer at 7 s is logged.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("WARN\t[NTP/Client]\tNTP server ntp.example is not answering: "
                                  "lookup ntp.example: no such host"));
  EXPECT_THAT(lines[1],
              HasSubstr("INFO\t[NTP/Client]\tNTP server ntp.example answers again after 3 failed "
                        "queries"));
  // The unlogged failure counts too: 3 + 1.
  EXPECT_EQ(client.failed_queries(), 4u);
}

TEST(NtpPoller, StopEndsAQueryInFlight) {
  // A query that only ends through the stop signal's descriptor, like a silent server within 30 s.
  ManualClock clock;
  StopSignal done;
  Sink sink;
  std::atomic<bool> in_query{false};
  QueryFn query = [&](const std::string&, const QueryOptions& o) -> Result<Response> {
    in_query = true;
    // The stop makes this descriptor readable, which ends the poll early; 30'000 ms is the limit
    // without it.
    pollfd p{o.stop->WakeFd(), POLLIN, 0};
    poll(&p, 1, 30'000);
    return MakeError("query stopped");
  };
  NTPClient client(1s, done, "127.0.0.1", 1, false, {}, sink.fn(), clock, query);
  std::jthread t([&] { client.Run(); });
  clock.AwaitWaiters(1);
  clock.Advance(1s);
  // The stop has to arrive inside the query. Sent earlier, it would end the wait on the clock and
  // show nothing about a query in flight.
  WaitFor([&] { return in_query.load(); });
  const auto start = std::chrono::steady_clock::now();
  done.Stop();
  t.join();
  // Measured in real time, since the manual clock stands still; 2 s leaves room for a slow machine
  // and is far below the query's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(sink.size(), 0u);
}

// Builds one source entry. Its interface, eth9, is the one name that the scripted lookup in the
// controller test accepts.
sources::TimeSourceConfiguration Source(const std::string& ip, const std::string& poll,
                                        bool server_only = false, bool serve_unicast = false,
                                        const std::string& protocol = "ntp") {
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = protocol;
  s.external_clock_config.ip = ip;
  s.external_clock_config.pollinterval = poll;
  s.external_clock_config.server_only = server_only;
  s.external_clock_config.serve_unicast = serve_unicast;
  s.external_clock_config.interface = "eth9";
  s.clock_type = sources::PRIMARY;
  return s;
}

TEST(NtpController, PollersAndServersPerSource) {
  StopSignal done;
  Sink sink;
  ManualClock clock;
  ControllerDeps deps;
  deps.sink = sink.fn();
  deps.clock = &clock;
  deps.query = [](const std::string&, const QueryOptions&) -> Result<Response> {
    return MakeError("unused");
  };
  int lookups = 0;
  deps.lookup = [&](const std::string& name) -> Result<sources::NetInterface> {
    ++lookups;
    if (name == "eth9") return sources::NetInterface{"eth9", 9, true, ""};
    return MakeError("route ip+net: no such network interface");
  };
  zell::StartLogCapture();
  {
    NTPController c(done, deps);
    c.ConfigureTimeSource(Source("192.0.2.1", ""));                         // poller only, 1 s
    c.ConfigureTimeSource(Source("192.0.2.2", "2s", true, true));           // server only
    c.ConfigureTimeSource(Source("192.0.2.3", "1s", false, true));          // both
    c.ConfigureTimeSource(Source("192.0.2.4", "abc"));                      // no poller
    c.ConfigureTimeSource(Source("192.0.2.5", "1s", false, false, "NTP"));  // not "ntp"
    c.ConfigureTimeSource(Source("192.0.2.6", "0s"));                       // no poller
    c.ConfigureTimeSource(Source("192.0.2.8", "1d"));                       // poller, daily
    c.ConfigureTimeSource(Source("192.0.2.9", "-5s"));                      // no poller
    c.ConfigureTimeSource(Source("192.0.2.10", "0d"));                      // no poller
    auto bad_if = Source("192.0.2.7", "1s", false, true);
    bad_if.external_clock_config.interface = "nope0";
    c.ConfigureTimeSource(bad_if);  // poller, no server
    ASSERT_EQ(c.pollers().size(), 4u);
    EXPECT_EQ(c.pollers()[0]->period(), 1s);
    EXPECT_EQ(c.pollers()[2]->period(), 24h);
    EXPECT_EQ(c.servers().size(), 2u);
    EXPECT_EQ(c.servers()[0]->Quality()->stratum, 16);
    EXPECT_FALSE(c.servers()[0]->has_socket());
    // The three sources that serve unicast, .2, .3 and .7, are looked up. The lookup of nope0
    // fails, which costs .7 its server but not its poller, leaving two servers.
    EXPECT_EQ(lookups, 3);
    // Destruction without the agent's stop still stops and joins every poller.
  }
  auto logs = zell::TakeCapturedLogs();
  // The configuration's own duration errors; the parser refuses a zero that is not "0d", and
  // the controller refuses what a ticker cannot run on.
  for (const char* line : {"Poll interval abc is invalid: time string is not valid: abc",
                           "Poll interval 0s is invalid: time string is not valid: 0s",
                           "Poll interval -5s is invalid: non-positive interval for ticker",
                           "Poll interval 0d is invalid: non-positive interval for ticker"}) {
    EXPECT_THAT(logs, Contains(HasSubstr(line)));
  }
  EXPECT_THAT(logs,
              Contains(HasSubstr(
                  "unable to find interface nope0: route ip+net: no such network interface")));
  EXPECT_THAT(logs, Contains(HasSubstr("unable to configure: unable to find interface nope0: ")));
}

}  // namespace
}  // namespace quorvane::ntp
