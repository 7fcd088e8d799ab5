// The PTP controller against a live ptp4l master on a veth pair between namespaces the test makes
// (root and ptp4l; skipped otherwise): its Announce, Sync and Follow_Up reach the configured port
// with the Announce going to selection, and a master in a domain nobody configured is discovered
// once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/controller/controller.h"
#include "support/ptp_peers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test_support::Ptp4l;
using test_support::VethPair;

// A list of text lines shared between the controller's callbacks, which add to it, and the test,
// which waits for an exact line. Lines are not removed, so one that came before the wait still
// counts.
class Seen {
 public:
  void Add(std::string what) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Returns at once if the line is already there, and false if it has not come within `limit`. The
  // whole string must match, not a part of it.
  bool WaitFor(const std::string& what, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return Count(what) > 0; });
  }
  size_t CountOf(const std::string& what) {
    std::lock_guard lk(mu_);
    return Count(what);
  }

 private:
  // The caller must hold mu_. The wait predicate qualifies, because wait_for holds the lock
  // whenever it evaluates it.
  size_t Count(const std::string& what) const {
    return static_cast<size_t>(std::count(items_.begin(), items_.end(), what));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

class RecordingSelection final : public AnnounceSelection {
 public:
  explicit RecordingSelection(Seen& seen) : seen_(seen) {}
  void CreateContext(const ContextKey&) override {}
  void ParseAnnounce(const ContextKey& key, const Message& m) override {
    seen_.Add("select " + key.Name() + " " + m.data.source.Host());
  }

 private:
  Seen& seen_;
};

// Stands in for the controller's exit hook, so a socket failure fails the test instead of ending
// the whole test process.
void FailOnExit(int code) { ADD_FAILURE() << "socket set-up would end the process: " << code; }

class ControllerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l is not installed";
    pair_ = std::make_unique<VethPair>("qvctl");
    if (!pair_->ok()) GTEST_SKIP() << "cannot make namespaces and a veth pair (needs root)";
  }
  void TearDown() override {
    done_.Stop();
    // GoogleTest calls TearDown after a skipped SetUp too, and then no controller has been made.
    if (controller_) controller_->Stop();
  }

  // Our controller in namespace b on ports 319 and 320.
  Controller& Make(bool auto_discover, AnnounceSelection* selection = nullptr) {
    ControllerOptions o;
    o.enable_global_sockets = true;
    o.auto_discover = auto_discover;
    ControllerDeps deps;
    deps.store = &store_;
    deps.selection = selection != nullptr ? selection : &selection_;
    deps.exit = FailOnExit;
    deps.annotate = [this](const logging::AnnotationLogEntry& e) {
      seen_.Add(e.Tags + ": " + e.Text);
    };
    deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
    deps.make_port = [this](const PortSetup& s) {
      auto port = std::make_shared<Port>(s.key, kClientQueueSize, s.statistics);
      const std::string name = s.key.Name();
      port->SetHandler([this, name](const PortDelivery& d) {
        const auto& m = d.message;
        seen_.Add(fmt::format("{} type {} on {} from {}", name, m.header.GetType(), m.data.port,
                              m.data.source.Host()));
      });
      return port;
    };
    controller_ = std::make_unique<Controller>(done_, o, std::move(deps));
    // Start runs inside namespace b because a socket belongs to the namespace it is created in;
    // started elsewhere, it would not hear the master across the veth pair.
    EXPECT_TRUE(test_support::RunInNetNs(pair_->b(), [&] { controller_->Start(); }));
    return *controller_;
  }

  // Members are destroyed in reverse order: the controller goes first, while the store, the stop
  // signal, the selection and `seen_` that it uses still exist, and the namespaces go last.
  std::unique_ptr<VethPair> pair_;
  config::Config cfg_;
  sources::TimeSourceStore store_{cfg_};
  StopSignal done_;
  Seen seen_;
  RecordingSelection selection_{seen_};
  std::unique_ptr<Controller> controller_;
};

TEST_F(ControllerPeerTest, ConfiguredPortHearsPtp4lAndSelectsOnAnnounce) {
  Ptp4l master(pair_->a(), {.interface = pair_->dev_a()});
  Controller& c = Make(/*auto_discover=*/false);
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.domain = 0;
  ASSERT_TRUE(c.ConfigureTimeSource(s));
  ASSERT_TRUE(c.sockets().Event && c.sockets().General);

  // ptp4l takes the master role a few seconds after start.
  EXPECT_TRUE(seen_.WaitFor("0<nil> type 11 on 320 from 10.77.0.1", 20s)) << master.Log();
  EXPECT_TRUE(seen_.WaitFor("select 0<nil> 10.77.0.1", 5s));
  // Sync is type 0 and comes on the event port, 319; Announce (11) and Follow_Up (8) come on the
  // general port, 320.
  EXPECT_TRUE(seen_.WaitFor("0<nil> type 0 on 319 from 10.77.0.1", 5s));
  EXPECT_TRUE(seen_.WaitFor("0<nil> type 8 on 320 from 10.77.0.1", 5s));
  const DispatchCounters n = c.counters();
  EXPECT_EQ(n.short_header + n.bad_version + n.queue_full, 0u);
}

TEST_F(ControllerPeerTest, MasterInANewDomainIsDiscoveredOnce) {
  Ptp4l master(pair_->a(), {.interface = pair_->dev_a(), .domain = 44});
  Make(/*auto_discover=*/true);
  const std::string line = "autodiscover: New source discovered in PTP domain 44 from 10.77.0.1";
  ASSERT_TRUE(seen_.WaitFor(line, 20s)) << master.Log();
  // The next Announce goes to the new port's selection; no second source is made.
  EXPECT_TRUE(seen_.WaitFor("select 44<nil> 10.77.0.1", 5s));
  // Counted only after the wait above, when a later Announce has already been handled and a
  // repeated discovery would have had its chance to show.
  EXPECT_EQ(seen_.CountOf(line), 1u);
  EXPECT_EQ(controller_->Ports().size(), 1u);
}

// With the real foreign-clock contexts: ptp4l is elected and the master table shows it as best.
TEST_F(ControllerPeerTest, ElectsPtp4lAndTheMasterTableShowsIt) {
  Ptp4l master(pair_->a(), {.interface = pair_->dev_a()});
  // The timers, the mutex and the table are declared before the registry because its hooks point
  // to them, so they are destroyed after it.
  servo::offsets::ThreadTimerService timers;
  std::mutex mu;
  std::vector<http_server::UnicastMaster> table;
  ForeignClocksHooks hooks;
  hooks.timers = &timers;
  hooks.annotate = [this](const logging::AnnotationLogEntry& e) {
    // Keeps only the text before the first colon, so the wait below can match a fixed line; a text
    // without a colon is kept whole.
    seen_.Add(e.Tags + ": " + e.Text.substr(0, e.Text.find(':')));
  };
  hooks.umt_enabled = [] { return true; };
  hooks.set_umt = [&](std::vector<http_server::UnicastMaster> rows) {
    std::lock_guard lk(mu);
    table = std::move(rows);
  };
  ForeignClocksRegistry registry(std::move(hooks));
  ForeignClocksSelection selection(registry);
  Controller& c = Make(/*auto_discover=*/false, &selection);
  // The ports stop before the contexts go, whichever way the test ends.
  struct StopFirst {
    // The controller belongs to the fixture and outlives this test's locals, so the Stop in
    // TearDown would come after the registry and selection are gone. This guard is declared after
    // them and so is destroyed before them.
    Controller& c;
    ~StopFirst() { c.Stop(); }
  } stop_first{c};
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  ASSERT_TRUE(c.ConfigureTimeSource(s));

  ASSERT_TRUE(seen_.WaitFor("bestmasterclock: First BMC for domain 0 now", 20s)) << master.Log();
  auto ctx = registry.GetForeignClocksContext("", 0, std::nullopt);
  ASSERT_TRUE(ctx);
  const auto best = ctx->BestMaster(0);
  ASSERT_TRUE(best);
  // ptp4l's own view of its port agrees with ours.
  const std::string id = best->ClockIdentity.String();
  // Rewrites 16 hex digits in pmc's form, groups of 6, 4 and 6 in lower case: 001B21FFFE010203
  // becomes 001b21.fffe.010203.
  std::string pmc_id = id.substr(0, 6) + "." + id.substr(6, 4) + "." + id.substr(10, 6);
  std::transform(pmc_id.begin(), pmc_id.end(), pmc_id.begin(), ::tolower);
  EXPECT_THAT(master.Pmc("GET DEFAULT_DATA_SET"), ::testing::HasSubstr(pmc_id));
  // Declared after `stop_first`, so the lock is released before Stop runs; a table update waiting
  // for `mu` can then finish instead of holding up the stop.
  std::lock_guard lk(mu);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].SrcIP, "10.77.0.1");
  EXPECT_TRUE(table[0].BestMaster);
  EXPECT_EQ(table[0].PortID, best->String());
  EXPECT_EQ(table[0].ClockClass, 248);
}

}  // namespace
}  // namespace quorvane::ptp
