/*
 * Tests the store that keeps the latest time source list and unicast master table, and the JSON
 * built from them. Most tests write rows into a local StatusSnapshots, read them back through its
 * getters, pass them to the JSON builders and compare the text exactly, so key order, spacing and
 * escapes all count. One test goes through the process-wide writers instead, which depend on the
 * application config, and so it saves and restores that config. The last one runs a writer against
 * several readers to show that a list is replaced as a unit.
 */
#include "interactive/http_server/snapshots/snapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/json_writer.h"
#include "config/access.h"
#include "config/identity.h"

namespace quorvane::http_server {
namespace {

using namespace std::chrono_literals;
using Entry = logging::TimeSourceLogEntry;

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the variable changes. TZ belongs to the whole process, so an instance
  // must not live while other threads read the environment or convert local times.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own parsed copy of the zone; tzset makes it read TZ again, here and
    // after the restore.
    tzset();
  }
  ~ScopedTZ() {
    // An absent TZ is restored by removing the variable, since setting it to some value would not
    // be the same state as having none.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A failed encoding is recorded as a test failure but does not stop the test; the empty string
// returned then also fails the caller's comparison. The ordered JSON type keeps keys in insertion
// order, which is what lets callers check key order by comparing text.
std::string Tabbed(const nlohmann::ordered_json& v) {
  auto s = ToJSON(v, JsonStyle{.indent = "\t", .prefix = ""});
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : "";
}

// 2024-03-05T06:07:08.120000500Z
const auto kTs = std::chrono::system_clock::time_point(1709618828s + 120000500ns);

// "Never written" and "written with no rows" are different states and must stay so in the output:
// null before the first write, an empty array after it. The master table keeps its outer object in
// both cases and varies just the value of "masters".
TEST(StatusSnapshotsTest, NeverWrittenIsNullAndEmptyWriteIsEmptyArray) {
  StatusSnapshots s;
  EXPECT_EQ(Tabbed(*TimeSourcesStatusJSON(s.GetHTTPTimeSourcesStatus())), "null");
  EXPECT_EQ(Tabbed(UnicastMasterTableJSON(s.GetHTTPUMT())), "{\n\t\"masters\": null\n}");
  s.SetHTTPTimeSourcesStatus({});
  s.SetHTTPUMT({});
  EXPECT_EQ(Tabbed(*TimeSourcesStatusJSON(s.GetHTTPTimeSourcesStatus())), "[]");
  EXPECT_EQ(Tabbed(UnicastMasterTableJSON(s.GetHTTPUMT())), "{\n\t\"masters\": []\n}");
}

// The two rows differ in how they treat missing data: without a configured name the
// "configured_name" key is left out, while a missing identity still prints "peer_identity": null.
// The zone is pinned to UTC so that update_time ends in Z on any machine.
TEST(StatusSnapshotsTest, TimeSourceRowsKeepKeyOrderAndOptionalFields) {
  ScopedTZ tz("UTC0");
  Entry plain;
  plain.Source = "ntp://10.0.0.1";
  plain.LogSource = "ntp-a";
  plain.Protocol = "ntp";
  plain.Type = "primary";
  plain.Offset = -1200;
  plain.OnewayDelay = 35000;
  plain.EMA = -900;
  plain.RawRMS = 1500;
  plain.Filtered = true;
  plain.LocalTs = kTs;
  Entry peer = plain;
  peer.Source = "ptp://10.0.0.2";
  peer.ConfiguredLogSource = "gm<1>";
  peer.MonitorOnly = true;
  peer.Filtered = false;
  // A whole second prints without a fraction, whereas the 120000500 ns of the first row print as
  // .1200005, with trailing zeros dropped.
  peer.LocalTs = std::chrono::system_clock::time_point(1709618828s);
  peer.Identity = config::Identity{.id = "p1",
                                   .data = "d",
                                   .associations = {"a"},
                                   .json_data = {{"k", 1}},
                                   .json_associations = {}};
  StatusSnapshots s;
  s.SetHTTPTimeSourcesStatus({plain, peer});
  auto json = TimeSourcesStatusJSON(s.GetHTTPTimeSourcesStatus());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(Tabbed(*json),
            "[\n"
            "\t{\n"
            "\t\t\"source\": \"ntp://10.0.0.1\",\n"
            "\t\t\"log_name\": \"ntp-a\",\n"
            "\t\t\"protocol\": \"ntp\",\n"
            "\t\t\"priority\": \"primary\",\n"
            "\t\t\"offset_ns\": -1200,\n"
            "\t\t\"path_delay_ns\": 35000,\n"
            "\t\t\"ema_ns\": -900,\n"
            "\t\t\"rms_ns\": 1500,\n"
            "\t\t\"monitor_only\": false,\n"
            "\t\t\"filtered\": true,\n"
            "\t\t\"update_time\": \"2024-03-05T06:07:08.1200005Z\",\n"
            "\t\t\"peer_identity\": null\n"
            "\t},\n"
            "\t{\n"
            "\t\t\"source\": \"ptp://10.0.0.2\",\n"
            "\t\t\"log_name\": \"ntp-a\",\n"
            "\t\t\"configured_name\": \"gm\\u003c1\\u003e\",\n"
            "\t\t\"protocol\": \"ntp\",\n"
            "\t\t\"priority\": \"primary\",\n"
            "\t\t\"offset_ns\": -1200,\n"
            "\t\t\"path_delay_ns\": 35000,\n"
            "\t\t\"ema_ns\": -900,\n"
            "\t\t\"rms_ns\": 1500,\n"
            "\t\t\"monitor_only\": true,\n"
            "\t\t\"filtered\": false,\n"
            "\t\t\"update_time\": \"2024-03-05T06:07:08Z\",\n"
            "\t\t\"peer_identity\": {\n"
            "\t\t\t\"id\": \"p1\",\n"
            "\t\t\t\"data\": \"d\",\n"
            "\t\t\t\"associations\": [\n"
            "\t\t\t\t\"a\"\n"
            "\t\t\t],\n"
            "\t\t\t\"json_data\": {\n"
            "\t\t\t\t\"k\": 1\n"
            "\t\t\t},\n"
            "\t\t\t\"json_associations\": []\n"
            "\t\t}\n"
            "\t}\n"
            "]");
}

// One instant is formatted in three zones. POSIX TZ strings count hours west of UTC as positive,
// so the sign flips in the output: CET-1 gives 07:07:08+01:00, and XXX+03:30 gives 06:07:08 minus
// 3:30, which is 02:37:08-03:30.
TEST(StatusSnapshotsTest, UpdateTimeCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-03-05T06:07:08.1200005Z"},
      {"CET-1", "2024-03-05T07:07:08.1200005+01:00"},
      {"XXX+03:30", "2024-03-05T02:37:08.1200005-03:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    auto s = FormatLocalRFC3339Nano(kTs);
    ASSERT_TRUE(s.ok()) << c.tz;
    EXPECT_EQ(*s, c.want) << c.tz;
  }
}

// Two rows with the same port identity must both survive, in the order written; nothing merges
// them. Numeric fields come out in decimal, so 0x21 reads 33 and 0x4E5D reads 20061, while the
// clock identity inside port_id stays as 16 hex digits.
TEST(StatusSnapshotsTest, MasterRowsKeepTheirKeysAndDuplicates) {
  UnicastMaster m{.SrcIP = "192.0.2.1",
                  .Iface = "eth0",
                  .PTPDomain = 24,
                  .BestMaster = true,
                  .PortID = FormatPortID(0x001B21FFFE010203, 999),
                  .ClockClass = 6,
                  .ClockAccuracy = 0x21,
                  .OffsetScaledLogVarinace = 0x4E5D};
  UnicastMaster other = m;  // the same clock seen by a second context
  other.BestMaster = false;
  StatusSnapshots s;
  s.SetHTTPUMT({m, other});
  auto j = UnicastMasterTableJSON(s.GetHTTPUMT());
  // Asserted rather than expected, so that the test stops before indexing rows that do not exist.
  ASSERT_EQ(j["masters"].size(), 2u);
  EXPECT_EQ(j["masters"][0].dump(),
            R"({"src_ip":"192.0.2.1","src_interface":"eth0","ptp_domain":24,"is_master":true,)"
            R"("port_id":"{001B21FFFE010203}:999","clock_class":6,"clock_accuracy":33,)"
            R"("offset_scaled_log_varinace":20061})");
  EXPECT_EQ(j["masters"][1]["is_master"], false);
}

// The disabled case has to run first: it expects null, which holds only while nothing in this
// process has written to the shared snapshots. The other tests here write to local objects and so
// do not disturb it.
TEST(StatusSnapshotsTest, ProcessWideWritersStoreNothingWhileHttpIsOff) {
  config::Config cfg = config::GetAppConfig();
  config::Config off = cfg;
  off.clock_sync.advanced.http.enable = false;
  config::SetAppConfig(off);
  SetHTTPTimeSourcesStatus({Entry{}});
  SetHTTPUMT({UnicastMaster{}});
  EXPECT_EQ(GetStatusSnapshots().GetHTTPTimeSourcesStatus(), nullptr);
  EXPECT_EQ(GetStatusSnapshots().GetHTTPUMT().Masters, nullptr);

  config::Config on = cfg;
  on.clock_sync.advanced.http.enable = true;
  config::SetAppConfig(on);
  SetHTTPTimeSourcesStatus({Entry{}});
  ASSERT_NE(GetStatusSnapshots().GetHTTPTimeSourcesStatus(), nullptr);
  EXPECT_EQ(GetStatusSnapshots().GetHTTPTimeSourcesStatus()->size(), 1u);
  // The config is shared by the process, so the saved copy goes back for whatever test runs next.
  config::SetAppConfig(cfg);
}

// Readers encode a list while the writer swaps in new ones: a reader always sees one whole list.
TEST(StatusSnapshotsTest, ReadersSeeWholeListsWhileWritersSwap) {
  StatusSnapshots s;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 0; n < 2000; ++n) {
      // Both the length and the contents derive from n, so a reader can check a list by itself:
      // for n = 7 there are 2 rows, each with Offset 7, and 7 % 5 is 2. A mix of two writes would
      // break one of these relations.
      std::vector<Entry> list(static_cast<std::size_t>(n % 5));
      for (auto& e : list) e.Offset = n;
      s.SetHTTPTimeSourcesStatus(std::move(list));
    }
    done = true;
  });
  std::vector<std::thread> readers;
  // Readers count mismatches in an atomic, as three threads may add to it at once, and the main
  // thread checks the total after joining them.
  std::atomic<int> torn{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto list = s.GetHTTPTimeSourcesStatus();
        // Null means the writer has not stored anything yet, and an empty list (n a multiple of 5)
        // has no front() to compare with, so both are skipped.
        if (!list || list->empty()) continue;
        for (const auto& e : *list) {
          if (e.Offset != list->front().Offset) ++torn;
        }
        if (list->size() != static_cast<std::size_t>(list->front().Offset % 5)) ++torn;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace quorvane::http_server
