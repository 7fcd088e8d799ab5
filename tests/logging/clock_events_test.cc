/*
 * Logs clock-related entries and checks the queued event, its timestamp and any line sent to
 * standard output. An entry is filled in, Log or Send puts it through pruning and the logging
 * configuration, and the fixture then drains both outputs. The event clock is pinned, so
 * timestamps and time texts can be compared exactly. Pruning counts, configuration and the
 * association sink are process-wide state, so tests reset them or rely on the fixture to do so.
 */
#include "logging/clock_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "config/access.h"
#include "event_capture.h"

namespace quorvane::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EventTest;
using ::testing::IsEmpty;
using testing::kEventTime;

class ClockEventsTest : public EventTest {
 protected:
  // POSIX TZ strings count hours west of UTC, so CET-1 is one hour east and 06:07:08.5 UTC prints
  // as 07:07:08.5 +0100. The tzset call makes the C library take up the new value.
  static void SetUpTestSuite() {
    // A fixed zone without tzdata, so the local-time texts are predictable.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
};

TEST_F(ClockEventsTest, AlgoPublishesTermsButNotWindowsDelta) {
  // The last two values, true and 99, have no key in the expected JSON. The zero dcomponent is
  // still written, so a zero term is not treated as absent.
  AlgoLogEntry{"system", -1234, 1.5, 0.25, 0, "pid", 42, true, 99}.Log();
  EXPECT_EQ(TakeOne(),
            R"j({"clock_sync":{"host":{"algo":{"adjustment":-1234,"dcomponent":0,)j"
            R"j("filteredoffset":42,"icomponent":0.25,"pcomponent":1.5,"steeringtype":"pid"},)j"
            R"j("uri":"system"}}})j");
}

TEST_F(ClockEventsTest, AnnotationIsStampedWithOffset) {
  // The offset is added to the pinned time, so this annotation is stamped 06:07:05.5 UTC.
  AnnotationLogEntry{"switched to secondary", "servo", -3s}.Log();
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(testing::Json(events[0].fields),
            R"j({"clock_sync":{"host":{"annotation":{"tags":"servo",)j"
            R"j("text":"switched to secondary"}}}})j");
  EXPECT_EQ(events[0].timestamp, kEventTime - 3s);
}

// Builds a source entry whose optional values count only once their bit is set. EMA holds 7 but
// its bit stays clear, so no ema key appears until a test sets it. RawRMS is published without any
// bit being set for it here.
TimeSourceLogEntry PtpSource() {
  TimeSourceLogEntry e;
  e.Source = "192.0.2.1";
  e.LogSource = "gm1";
  e.Protocol = "ptp";
  e.Type = "primary";
  e.Offset = -1500;
  e.OnewayDelay = 2'500'000;
  e.EMA = 7;
  e.RawRMS = 12;
  e.Filtered = true;
  e.LocalTs = kEventTime;
  for (auto bit : {SOURCE, OFFSET, ONEWAY_DELAY, TYPE}) e.ValueSet(bit);
  return e;
}

TEST_F(ClockEventsTest, TimeSourceWithoutOptionalKeys) {
  TimeSourceLogEntry e = PtpSource();
  // 23 is 16 + 4 + 2 + 1, one bit for each of the four ValueSet calls, so a changed bit value
  // shows up here.
  ASSERT_EQ(e.Set, 23);
  e.Log();
  // The display name joins the protocol and LogSource, giving ptp:gm1, while uri keeps the plain
  // Source.
  EXPECT_EQ(TakeOne(), R"j({"clock_sync":{"source":{"displayname":"ptp:gm1","monitor_only":false,)j"
                       R"j("offset":-1500,"oneway_delay":2500000,"protocol":"ptp","raw_rms":12,)j"
                       R"j("type":"primary","uri":"192.0.2.1"}}})j");
  // The printed line uses Source where the event's display name uses LogSource. Nanoseconds become
  // readable durations: -1500 gives -1.5µs and 2500000 gives 2.5ms. The last two columns are
  // Filtered and MonitorOnly.
  EXPECT_THAT(TakeStdout(),
              ElementsAre("ts,2024-03-05 07:07:08.5 +0100 CET,ptp:192.0.2.1,primary,-1.5µs,"
                          "2.5ms,true,false\n"));
}

TEST_F(ClockEventsTest, TimeSourceWithEmaConfiguredNameAndIdentity) {
  TimeSourceLogEntry e = PtpSource();
  // With LogSource empty the display name falls back to Source, giving ptp:192.0.2.1. The
  // configured name gets its own key and does not replace it.
  e.LogSource = "";
  e.ConfiguredLogSource = "rack-gm";
  e.MonitorOnly = true;
  e.ValueSet(EMA);
  config::Identity identity;
  identity.id = "peer-1";
  identity.data = "rack 4";
  identity.json_associations.push_back({{"site", "a"}});
  e.Identity = identity;
  std::vector<std::string> submitted;
  SetAssociationSink([&](const config::Identity& id, const std::string& uri) {
    submitted.push_back(id.id + "@" + uri);
  });
  e.Log();
  // The sink holds a reference to the local vector, so it must be cleared before the test returns
  // or a later Log would write to a destroyed object.
  SetAssociationSink({});

  EXPECT_EQ(
      TakeOne(),
      R"j({"clock_sync":{"source":{"configuredname":"rack-gm","displayname":"ptp:192.0.2.1",)j"
      R"j("ema":7,"monitor_only":true,"offset":-1500,"oneway_delay":2500000,)j"
      R"j("peer_identity":{"associations":[],"data":"rack 4","id":"peer-1",)j"
      R"j("json_associations":[{"site":"a"}],"json_data":null},)j"
      R"j("protocol":"ptp","raw_rms":12,"type":"primary","uri":"192.0.2.1"}}})j");
  EXPECT_THAT(submitted, ElementsAre("peer-1@192.0.2.1"));
  EXPECT_THAT(TakeStdout(), ElementsAre(::testing::EndsWith(",true,true\n")));
}

TEST_F(ClockEventsTest, TimeSourceStdoutCanBeTurnedOff) {
  // The fixture saved the logging settings in SetUp and puts them back in TearDown, so this change
  // does not reach other tests.
  config::GetAppConfig().clock_sync.advanced.logging.stdout_.enable = false;
  PtpSource().Log();
  EXPECT_EQ(TakeEvents().size(), 1u);
  EXPECT_THAT(TakeStdout(), IsEmpty());
}

TEST_F(ClockEventsTest, MonitorOnlySourcesUnderPruning) {
  TimeSourceLogEntry monitor = PtpSource();
  monitor.MonitorOnly = true;

  // Pruning off: every event and line.
  for (int i = 0; i < 3; ++i) monitor.Log();
  EXPECT_EQ(TakeEvents().size(), 3u);
  EXPECT_EQ(TakeStdout().size(), 3u);

  // Pruning on without log_monitor_only_sources: never, not even the stdout line.
  Prune(2, false);
  for (int i = 0; i < 4; ++i) monitor.Log();
  EXPECT_THAT(TakeEvents(), IsEmpty());
  EXPECT_THAT(TakeStdout(), IsEmpty());

  // With it: thinned like any source, the line only for published events.
  Prune(2, true);
  for (int i = 0; i < 4; ++i) monitor.Log();
  EXPECT_EQ(TakeEvents().size(), 2u);
  EXPECT_EQ(TakeStdout().size(), 2u);
}

TEST_F(ClockEventsTest, PrunedTimeSourceSubmitsNoAssociation) {
  Prune(2);
  TimeSourceLogEntry e = PtpSource();
  // Identity is optional and starts empty, so it has to be created before its id can be set.
  e.Identity.emplace();
  e.Identity->id = "peer-1";
  int submitted = 0;
  SetAssociationSink([&](const config::Identity&, const std::string&) { ++submitted; });
  // With factor 2 the first call is pruned and must not submit the association either. The second
  // call publishes the event and submits once.
  e.Log();
  EXPECT_EQ(submitted, 0);
  e.Log();
  SetAssociationSink({});
  EXPECT_EQ(submitted, 1);
}

// Builds a host clock entry with a different number in each field, so swapped fields show up. The
// raw frequency -55 and the fourth average, 40, have no key in the event; the frequency appears
// only in the adj line.
HostClockLogEntry HostClock(std::string role) {
  HostClockLogEntry e;
  e.URI = "system";
  e.Role = std::move(role);
  e.SyncedFrom = "ptp:gm1";
  e.RawData.Granularity = 1;
  e.RawData.Traceability = 2;
  e.RawData.Accuracy = -300;
  e.RawData.AbsAccuracy = 300;
  e.RawData.SteeringStatus = "locked";
  e.RawData.Frequency = -55;
  e.EmaData = {10, 20, 30, 40, 50};
  return e;
}

TEST_F(ClockEventsTest, HostClockSlave) {
  HostClock("slave").Log();
  // The uri key is title-cased to System, while the syncedfrom text keeps the URI as it was filled
  // in.
  EXPECT_EQ(TakeOne(),
            R"j({"clock_sync":{"host":{"ema":{"absaccuracy":50,"accuracy":30,"granularity":10,)j"
            R"j("traceability":20},"raw":{"absaccuracy":300,"accuracy":-300,"filtered":false,)j"
            R"j("granularity":1,"steering_status":"locked","traceability":2},"role":"slave",)j"
            R"j("syncedfrom":"system synced from ptp:gm1","uri":"System"}}})j");
  EXPECT_THAT(TakeStdout(), IsEmpty());
}

TEST_F(ClockEventsTest, HostClockSyncedFromOnlyForExactSlaveRole) {
  // The role comparison is case-sensitive, so "Slave" does not count. The key must still be
  // present, because a missing one would read as null and differ from the empty string.
  for (const char* role : {"Slave", "master", ""}) {
    HostClock(role).Log();
    auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u) << role;
    EXPECT_EQ(events[0].fields["clock_sync"]["host"]["syncedfrom"], "") << role;
  }
}

TEST_F(ClockEventsTest, HostClockMasterPrintsAdjLine) {
  HostClockLogEntry e = HostClock("master");
  e.Log();
  EXPECT_EQ(TakeEvents().size(), 1u);
  // The URI as filled, not title-cased; post-filter accuracy is never filled, so 0s.
  EXPECT_THAT(TakeStdout(), ElementsAre("adj,system,-300ns,0s,-55\n"));

  config::GetAppConfig().clock_sync.advanced.logging.stdout_.enable = false;
  e.Log();
  EXPECT_EQ(TakeEvents().size(), 1u);
  EXPECT_THAT(TakeStdout(), IsEmpty());
}

TEST_F(ClockEventsTest, Compliance) {
  // The arguments are accuracy, absolute accuracy and then the averages of both, in that order.
  HostComplianceLogEntry{1, 2, 3, 4}.Log();
  EXPECT_EQ(TakeOne(),
            R"j({"clock_sync":{"host":{"compliance":{"absaccuracy":2,"absaccuracy_ema":4,)j"
            R"j("accuracy":1,"accuracy_ema":3}}}})j");
}

// Shows that host clocks are counted separately by URI and that compliance has its own count. With
// one shared count, the three keyed calls of a round would use up the factor of 3, and compliance
// would be published in all six rounds. Draining after each call ties an event to the entry that
// caused it.
TEST_F(ClockEventsTest, PruningFactorThreeThinsKeyedKindsButNotAnnotations) {
  Prune(3);
  HostClockLogEntry master = HostClock("master");
  HostClockLogEntry other = HostClock("slave");
  other.URI = "ptp0";
  std::vector<int> host_published, other_published, compliance_published;
  for (int i = 1; i <= 6; ++i) {
    master.Log();
    if (!TakeEvents().empty()) host_published.push_back(i);
    other.Log();
    if (!TakeEvents().empty()) other_published.push_back(i);
    HostComplianceLogEntry{i, i, i, i}.Log();
    if (!TakeEvents().empty()) compliance_published.push_back(i);
    AnnotationLogEntry{"note", "servo"}.Log();
    EXPECT_EQ(TakeEvents().size(), 1u) << "annotation " << i;
  }
  EXPECT_THAT(host_published, ElementsAre(3, 6));
  EXPECT_THAT(other_published, ElementsAre(3, 6));
  EXPECT_THAT(compliance_published, ElementsAre(3, 6));
  // The adj line follows the published events only.
  EXPECT_EQ(TakeStdout().size(), 2u);
}

TEST_F(ClockEventsTest, SteppedMessage) {
  // The smallest announced step is exactly one second in either direction, and fractions are cut
  // off, so -75.5 s reads as 75 seconds. INT64_MIN has no positive counterpart in 64 bits, so its
  // size cannot be found by plain negation.
  struct Case {
    std::int64_t offset;
    const char* text;  // nullptr: not announced
  } cases[] = {
      {900'000'000, nullptr},
      {-999'999'999, nullptr},
      {1'000'000'000, "system clock stepped forward 1 seconds."},
      {-75'500'000'000, "system clock stepped back 75 seconds."},
      {INT64_MIN, "system clock stepped back 9223372036 seconds."},
  };
  for (const auto& c : cases) {
    SteppedMessage{"system", c.offset}.Send();
    auto events = TakeEvents();
    if (c.text == nullptr) {
      EXPECT_THAT(events, IsEmpty()) << c.offset;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.offset;
    const auto& annotation = events[0].fields["clock_sync"]["host"]["annotation"];
    EXPECT_EQ(annotation["text"], c.text);
    EXPECT_EQ(annotation["tags"], "step");
    EXPECT_EQ(events[0].timestamp, kEventTime);
  }
}

TEST_F(ClockEventsTest, WouldHaveSteppedMessage) {
  // Amounts below one second are written in nanoseconds and larger ones in whole seconds. Cutting
  // off the fraction makes -1900 ms and the 1500 ms limit both read "1 seconds", although the step
  // exceeds the limit. The sign appears only as forward or back.
  struct Case {
    std::chrono::nanoseconds offset, limit;
    const char* direction;
    const char* amount;
    const char* limit_text;
  } cases[] = {
      {400ms, 100ms, "forward", "400000000 nanoseconds", "100000000 nanoseconds"},
      {90s, 60s, "forward", "90 seconds", "60 seconds"},
      {-1900ms, 1500ms, "back", "1 seconds", "1 seconds"},
  };
  for (const auto& c : cases) {
    WouldHaveSteppedMessage m;
    m.URI = "system";
    m.OffsetFromUTC = c.offset.count();
    m.StepLimit = c.limit;
    m.Send();
    auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& annotation = events[0].fields["clock_sync"]["host"]["annotation"];
    EXPECT_EQ(annotation["tags"], "step");
    // The time in the text is the clock's current, unstepped time in UTC, so it stays the same for
    // all three cases. The two spaces before the limit are part of the expected text.
    EXPECT_EQ(annotation["text"],
              fmt::format("Did not step the host's system clock. The proposed time step {} of {} "
                          "exceeds the configured step limit. The configured step limit for the "
                          "system clock is  {}. The host's system clock believes the time is now: "
                          "2024-03-05 06:07:08.5 +0000 UTC.",
                          c.direction, c.amount, c.limit_text));
    // Stamped with the time the clock would have shown after the step.
    EXPECT_EQ(events[0].timestamp, kEventTime + c.offset);
  }
}

}  // namespace
}  // namespace quorvane::logging
