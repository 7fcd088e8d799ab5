/*
 * Files samples into the fixture's store and checks the snapshot built from them: the median
 * offset and its protocol, the roles, the steering flags and the JSON form of one source. Source
 * supplies the samples and Inputs wraps the store for one pool. The last test reads the same
 * result through GetTelemetrySnapshot, which needs a provider to be set first.
 */
#include "clocksync/servo/offsets/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace quorvane::servo::offsets::testing {
namespace {

class TelemetryTest : public StoreFixture {
 protected:
  // 21 samples at `ema` seed the moving average, then one at `offset` is the current value.
  void Source(const std::string& name, int protocol, std::int64_t ema, std::int64_t offset,
              int role = 1) {
    for (int i = 0; i < 22; ++i) {
      File(Obs(name, i < 21 ? ema : offset).Protocol(protocol).Role(role).ClientFilter());
      TakeNotices();
    }
  }
  TelemetryInputs Inputs(int pool = 1) {
    return TelemetryInputs{true, pool, &store(), "system", true, {}};
  }
};

TEST_F(TelemetryTest, EmptyBeforeReadyAndWithoutSources) {
  EXPECT_EQ(GetTelemetrySnapshot(), TelemetrySnapshot{});
  EXPECT_EQ(BuildTelemetrySnapshot(Inputs()), TelemetrySnapshot{});
  File(Obs("192.0.2.20", 5));
  auto not_ready = Inputs();
  not_ready.ready = false;
  EXPECT_EQ(BuildTelemetrySnapshot(not_ready), TelemetrySnapshot{});
}

TEST_F(TelemetryTest, MedianIsChosenByAverageAndReportsTheCurrentOffset) {
  Source("192.0.2.1", 2, 30, 300);
  Source("192.0.2.2", 2, 10, 100);
  Source("192.0.2.3", 1, 20, 200);
  // The seeded averages order the sources 10, 20, 30, so the third source is the middle one and
  // its current 200 is reported, not 20.
  auto t = BuildTelemetrySnapshot(Inputs());
  EXPECT_TRUE(t.Valid);
  EXPECT_EQ(t.MedianOffsetNs, 200);
  EXPECT_EQ(t.SourceProtocol, "ptp");
  EXPECT_EQ(t.SourcesActive, 3);
  ASSERT_EQ(t.Sources.size(), 3u);
  EXPECT_EQ(t.Sources[0], (SourceTelemetry{"ntp", "", 300, "primary", false}));
  EXPECT_TRUE(t.Steering);
  EXPECT_FALSE(t.UsingSecondary);
  EXPECT_EQ(SourceTelemetryJSON(t.Sources[0]).dump(),
            R"({"protocol":"ntp","offset_ns":300,"role":"primary","used":false})");
}

TEST_F(TelemetryTest, EvenGroupAndSecondaryPool) {
  Source("192.0.2.1", 2, 1, -3, 2);
  Source("192.0.2.2", 4, 2, -4, 2);
  auto in = Inputs(2);
  in.steering = false;
  auto t = BuildTelemetrySnapshot(in);
  EXPECT_TRUE(t.Valid);
  // With two middle sources, (-3 + -4) / 2 truncated toward zero gives -3; rounding down would
  // give -4.
  EXPECT_EQ(t.MedianOffsetNs, -3);
  EXPECT_EQ(t.SourceProtocol, "nmea");
  EXPECT_TRUE(t.UsingSecondary);
  EXPECT_FALSE(t.Steering);
  EXPECT_EQ(t.Sources[0].Role, "secondary");
  // Through the process-wide provider.
  SetTelemetryProvider([&] { return in; });
  EXPECT_EQ(GetTelemetrySnapshot(), t);
  // The provider holds `in` by reference, so it is cleared before `in` goes out of scope.
  SetTelemetryProvider(nullptr);
}

}  // namespace
}  // namespace quorvane::servo::offsets::testing
