// The NTP client against real peers in a namespace of its own: chronyd -x as a stratum-8 server
// and as an unsynchronised one, and a python3 fake for replies chronyd never sends. The namespace
// shares CLOCK_REALTIME with the test, so the true offset is exactly 0: all of it is error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "clocksync/clients/ntp/client.h"
#include "clocksync/clients/ntp/poller.h"
#include "netns_chrony.h"
#include "support/temp_dir.h"

namespace quorvane::ntp {
namespace {

using namespace std::chrono_literals;
using quorvane::test_support::NetNs;
using quorvane::test_support::NsProcess;
namespace fs = std::filesystem;

// Runs `fn` on a thread that lives in the namespace.
template <typename F>
auto InNs(const NetNs& ns, F fn) {
  return std::async(std::launch::async,
                    [&ns, fn] {
                      EXPECT_TRUE(ns.EnterThisThread());
                      return fn();
                    })
      .get();
}

class ChronyPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chronyd_ = new fs::path(test_support::ChronydBinary());
    ns_ = new NetNs("qv-ntp-" + std::to_string(getpid()));
    dir_ = new test_support::TempDir("qv-ntp-peer");
    if (chronyd_->empty() || !ns_->ok()) return;
    synced_ =
        test_support::StartChronyd(*ns_, *chronyd_, *dir_ / "synced", "127.0.0.1", true).release();
    unsynced_ = test_support::StartChronyd(*ns_, *chronyd_, *dir_ / "unsynced", "127.0.0.2", false)
                    .release();
    const char* src = std::getenv("QUORVANE_SOURCE_DIR");
    fake_ = new NsProcess(
        *ns_,
        {"/usr/bin/python3", std::string(src ? src : ".") + "/tests/peers/ntp/fake_ntp_server.py",
         std::to_string(kFakeBase)},
        *dir_ / "fake.log");
    std::this_thread::sleep_for(500ms);  // chronyd answers ~50 ms after start
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete synced_;
    delete unsynced_;
    delete ns_;
    delete dir_;
    delete chronyd_;
  }
  void SetUp() override {
    if (chronyd_->empty()) GTEST_SKIP() << "chrony package could not be downloaded";
    if (!ns_->ok()) GTEST_SKIP() << "ip netns add failed (needs root)";
  }

  static QueryOptions Opts(int port = 0) {
    QueryOptions o = NTPClient::DefaultOptions();
    o.timeout = 2s;
    o.port = port;
    return o;
  }

  static constexpr int kFakeBase = 11230;
  static inline fs::path* chronyd_ = nullptr;
  static inline NetNs* ns_ = nullptr;
  static inline test_support::TempDir* dir_ = nullptr;
  static inline NsProcess* synced_ = nullptr;
  static inline NsProcess* unsynced_ = nullptr;
  static inline NsProcess* fake_ = nullptr;
};

TEST_F(ChronyPeer, MeasuresChronydWithinOneMillisecond) {
  auto results = InNs(*ns_, [] {
    std::vector<Result<Response>> out;
    for (int i = 0; i < 10; ++i) {
      out.push_back(QueryWithOptions("127.0.0.1", Opts()));
      std::this_thread::sleep_for(50ms);
    }
    return out;
  });
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_LT(std::abs(r->ClockOffset.count()), 1'000'000);
    EXPECT_GT(r->RTT.count(), 0);
    EXPECT_LT(r->RTT.count(), 10'000'000);
    EXPECT_EQ(r->Stratum, 8);
    EXPECT_EQ(r->Leap, 0);
    EXPECT_EQ(r->ReferenceID, 0x7F7F0101u);
  }
}

TEST_F(ChronyPeer, PollerFilesObservationsOnlyFromASynchronisedServer) {
  struct Run {
    uint64_t filed, failed;
    std::vector<servo::offsets::SingleObservation> got;
  };
  auto poll = [](const std::string& host) {
    return InNs(*ns_, [host] {
      StopSignal done;
      std::mutex mu;
      Run run;
      NTPClient client(
          200ms, done, host, 1, false, {},
          [&](servo::offsets::SingleObservation&& o) {
            std::lock_guard lk(mu);
            run.got.push_back(std::move(o));
          },
          SystemClock(), QueryWithOptions, Opts());
      std::jthread t([&] { client.Run(); });
      std::this_thread::sleep_for(1100ms);
      done.Stop();
      t.join();
      run.filed = client.filed_observations();
      run.failed = client.failed_queries();
      return run;
    });
  };
  Run good = poll("127.0.0.1");
  EXPECT_GE(good.filed, 4u);
  EXPECT_EQ(good.failed, 0u);
  for (const auto& o : good.got) {
    EXPECT_LT(std::abs(o.Offset.count()), 1'000'000);
    EXPECT_GT(o.Oneway.count(), 0);
  }
  // Unsynchronised chronyd (LI 3, stratum 0): every reply discarded, nothing filed.
  Run bad = poll("127.0.0.2");
  EXPECT_EQ(bad.filed, 0u);
  EXPECT_GE(bad.failed, 4u);
  auto r = InNs(*ns_, [] { return QueryWithOptions("127.0.0.2", Opts()); });
  EXPECT_EQ(r.message(), "server not synchronised (leap indicator 3)");
}

TEST_F(ChronyPeer, BadRepliesFromAFakeServerAreDiscarded) {
  const std::pair<const char*, const char*> cases[] = {
      {"good", ""},
      {"mode5", "invalid mode in response"},
      // A reply whose origin is not our request's answers some other request: it is skipped and
      // the query waits on for its own reply, which never comes.
      {"mismatch", "i/o timeout"},
      {"tx0", "invalid transmit time in response"},
      {"backwards", "server clock ticked backwards"},
      {"rate", "kiss of death from server: RATE"},
      {"li3", "server not synchronised (leap indicator 3)"},
      {"stratum16", "server not synchronised (stratum 16)"},
      {"short40", "short ntp packet: 40 bytes"},
  };
  int port = kFakeBase;
  for (const auto& [kind, text] : cases) {
    auto r = InNs(*ns_, [port] { return QueryWithOptions("127.0.0.1", Opts(port)); });
    if (std::string(text).empty()) {
      EXPECT_TRUE(r.ok()) << kind << ": " << r.message();
    } else {
      ASSERT_FALSE(r.ok()) << kind;
      EXPECT_EQ(r.message(), text) << kind;
    }
    ++port;
  }
}

TEST_F(ChronyPeer, AStoppedServerFailsFast) {
  // Runs last: stops the synchronised chronyd. A connected socket gets the port-unreachable at
  // once, so the poll does not wait out its timeout.
  synced_->Stop();
  const auto start = std::chrono::steady_clock::now();
  auto r = InNs(*ns_, [] {
    QueryOptions o = Opts();
    o.timeout = 10s;
    return QueryWithOptions("127.0.0.1", o);
  });
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << r.message();
}

}  // namespace
}  // namespace quorvane::ntp
