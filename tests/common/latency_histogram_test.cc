/*
 * Checks that samples passed to Record come back from a Take snapshot as bucket upper edges, and
 * that Reset empties the histogram.
 */
#include "common/latency_histogram.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(LatencyHistogramTest, QuantilesReadTheUpperEdgeOfTheirBucket) {
  struct Case {
    std::chrono::nanoseconds d;
    std::chrono::microseconds edge;
  };
  // Buckets widen by decade: 99.999us reads 100us, but 100us reads 110us. Negative durations land
  // in the first bucket, and those past 100ms read 100ms.
  for (const Case& c :
       {Case{-5ns, 1us}, Case{0ns, 1us}, Case{999ns, 1us}, Case{1us, 2us}, Case{99'999ns, 100us},
        Case{100us, 110us}, Case{999us, 1000us}, Case{1ms, 1100us}, Case{7'812'500ns, 7900us},
        Case{99ms, 100ms}, Case{100ms, 100ms}, Case{5s, 100ms}}) {
    SCOPED_TRACE(c.d.count());
    LatencyHistogram h;
    h.Record(c.d);
    EXPECT_EQ(h.Take().Quantile(0.99), c.edge);
    EXPECT_EQ(h.Take().AtLeast(1ms), c.d >= 1ms ? 1u : 0u);
  }
}

TEST(LatencyHistogramTest, NinetyNinthOfAHundredIgnoresTheOneOutlier) {
  LatencyHistogram h;
  EXPECT_EQ(h.Take().Quantile(0.99), 0us) << "empty";
  for (int i = 0; i < 99; ++i) h.Record(50us);
  h.Record(40ms);
  const auto s = h.Take();
  EXPECT_EQ(s.total, 100u);
  EXPECT_EQ(s.Quantile(0.5), 51us);
  // Rank 99 of 100 is still a 50us sample; the outlier shows only at 1.0.
  EXPECT_EQ(s.Quantile(0.99), 51us);
  EXPECT_EQ(s.Quantile(1.0), 41ms);
  EXPECT_EQ(s.AtLeast(1ms), 1u);
  h.Reset();
  EXPECT_EQ(h.Take().total, 0u);
}

}  // namespace
}  // namespace quorvane
