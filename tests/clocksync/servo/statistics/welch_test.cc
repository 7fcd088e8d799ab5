/*
 * Checks the Welch t-test and the two functions under it, the Student t distribution and the
 * regularized incomplete beta, against fixed values and against GSL as an independent
 * implementation. Sample feeds the test either raw data or a chosen mean, variance and weight.
 * Failures come back as a result that is not ok, so the tests check ok() before they read a value.
 * The last test runs the same calculation in four threads.
 */
#include "clocksync/servo/statistics/welch.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_sf_gamma.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace quorvane::servo::stats {
namespace {

struct Sample final : TTestSample {
  Sample(double mean, double variance, double weight) : m(mean), v(variance), w(weight) {}
  explicit Sample(const std::vector<double>& xs) {
    w = static_cast<double>(xs.size());
    // The sums start from the zero initializers of `m` and `v`. The mean must be complete before
    // the second loop, and dividing by n - 1 needs at least two values for a finite variance.
    for (double x : xs) m += x;
    m /= w;
    for (double x : xs) v += (x - m) * (x - m);
    v /= w - 1;
  }
  double Mean() const override { return m; }
  double Variance() const override { return v; }
  double Weight() const override { return w; }
  double m = 0, v = 0, w = 0;
};

TEST(WelchTest, KnownSamplesForEveryAlternative) {
  // The means are 2.5 and 3.5 and both variances 5/3, so T = -1 / sqrt(5/12 + 5/12) = -1.0954,
  // with 6 degrees of freedom.
  const Sample a({1, 2, 3, 4}), b({2, 3, 4, 5});
  struct Case {
    LocationHypothesis alt;
    double p;
  };
  // The one-sided values add up to 1 and the two-sided one is twice the smaller. An unknown
  // alternative still gives T and DoF, with P left at 0.
  for (const Case& c :
       {Case{LocationDiffers, 0.31533}, Case{LocationLess, 0.15767}, Case{LocationGreater, 0.84233},
        Case{static_cast<LocationHypothesis>(7), 0}}) {
    auto r = TwoSampleWelchTTest(a, b, c.alt);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_NEAR(r->T, -1.0954451150103321, 1e-15);
    EXPECT_NEAR(r->DoF, 6, 1e-12);
    EXPECT_NEAR(r->P, c.p, 5e-6) << c.alt;
    EXPECT_EQ(r->AltHypothesis, c.alt);
    EXPECT_EQ(r->N1, 4);
    EXPECT_EQ(r->N2, 4);
  }
  auto equal = TwoSampleWelchTTest(a, a, LocationDiffers);
  ASSERT_TRUE(equal.ok());
  EXPECT_EQ(equal->T, 0);
  EXPECT_EQ(equal->P, 1);
  // Fractional weights are cut to whole sample counts, so 100.7 is reported as 100.
  auto full = TwoSampleWelchTTest(Sample(0, 1, 100), Sample(1, 2, 100.7), LocationDiffers);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->N1, 100);
  EXPECT_EQ(full->N2, 100);
}

TEST(WelchTest, PValuesKeepTheirPrecisionInTheTails) {
  // The tolerance scales with P, so a tiny tail value must be right in its leading digits; taking
  // 1 minus a value near 1 would lose them. The shift of -5 makes T positive and tests the other
  // side.
  for (double shift : {0.5, 3.0, 6.0, -5.0}) {
    const Sample a(0, 4, 30), b(shift, 9, 80);
    auto d = TwoSampleWelchTTest(a, b, LocationDiffers);
    auto l = TwoSampleWelchTTest(a, b, LocationLess);
    auto g = TwoSampleWelchTTest(a, b, LocationGreater);
    ASSERT_TRUE(d.ok() && l.ok() && g.ok());
    const double t = d->T, nu = d->DoF;
    EXPECT_NEAR(d->P, 2 * gsl_cdf_tdist_Q(std::fabs(t), nu), 1e-10 * d->P) << shift;
    EXPECT_NEAR(l->P, gsl_cdf_tdist_P(t, nu), 1e-10 * l->P) << shift;
    EXPECT_NEAR(g->P, gsl_cdf_tdist_Q(t, nu), 1e-10 * g->P) << shift;
  }
  // Far tail (T about -24.2, DoF about 78.2), against a 50-digit evaluation of the same
  // quantity; the library oracle itself is only good to about 1e-7 relative this far out.
  auto far = TwoSampleWelchTTest(Sample(0, 4, 30), Sample(12, 9, 80), LocationDiffers);
  ASSERT_TRUE(far.ok());
  EXPECT_NEAR(far->P, 4.6845752882884224e-38, 1e-12 * 4.6845752882884224e-38);
}

TEST(WelchTest, RefusesSmallOrFlatSamples) {
  struct Case {
    Sample a, b;
    const char* error;  // nullptr: a result
  };
  // One flat sample is accepted as long as the other one varies; only two zero variances are
  // refused.
  const Case cases[] = {
      {Sample(0, 1, 1), Sample(0, 1, 10), "sample is too small"},
      {Sample(0, 1, 10), Sample(0, 1, 0), "sample is too small"},
      {Sample(0, 0, 10), Sample(1, 0, 10), "sample has zero variance"},
      {Sample(0, 0, 10), Sample(1, 1, 10), nullptr},
      {Sample(0, NAN, 10), Sample(1, 0, 10), nullptr},  // NaN is not zero
  };
  for (const Case& c : cases) {
    auto r = TwoSampleWelchTTest(c.a, c.b, LocationDiffers);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.message();
    }
  }
}

TEST(StudentTTest, MatchesIndependentImplementationOnAGrid) {
  EXPECT_NEAR(*StudentTCDF(1, 1), 0.75, 1e-15);
  EXPECT_NEAR(*StudentTCDF(1, 2), 0.78868, 5e-6);
  EXPECT_EQ(*StudentTCDF(0, 3), 0.5);
  EXPECT_TRUE(std::isnan(*StudentTCDF(NAN, 3)));
  for (double nu : {1.0, 2.0, 6.0, 30.0, 199.0, 7.3}) {
    // The step 0.125 is exact in binary, so the loop hits 0 and both ends precisely.
    for (double x = -10; x <= 10; x += 0.125) {
      auto f = StudentTCDF(x, nu);
      ASSERT_TRUE(f.ok()) << f.message();
      const double want = gsl_cdf_tdist_P(x, nu);
      EXPECT_NEAR(*f, want, 1e-10 * want) << "x=" << x << " nu=" << nu;
    }
  }
}

TEST(IncompleteBetaTest, MatchesIndependentImplementationAndFailsWhenItCannotConverge) {
  for (double a : {0.5, 1.0, 3.0, 15.5, 99.5}) {
    for (double b : {0.5, 2.0, 40.0}) {
      for (double x = 0; x <= 1.0; x += 0.0625) {
        auto v = RegularizedIncompleteBeta(x, a, b);
        ASSERT_TRUE(v.ok()) << v.message();
        EXPECT_NEAR(*v, gsl_sf_beta_inc(a, b, x), 1e-12) << a << " " << b << " " << x;
      }
    }
  }
  // An x outside 0 to 1 gives an ok result holding NaN, whereas failing to converge is an error.
  EXPECT_TRUE(std::isnan(*RegularizedIncompleteBeta(-0.1, 1, 1)));
  EXPECT_TRUE(std::isnan(*RegularizedIncompleteBeta(1.1, 1, 1)));
  auto r = RegularizedIncompleteBeta(0.5, 1e6, 1e6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "betainc: a or b too big; failed to converge");
}

// The log-gamma in use must not write process-wide state: tests run in parallel threads.
TEST(WelchTest, ConcurrentTestsAgree) {
  const Sample a({1, 2, 3, 4}), b({2, 3, 4, 5});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto r = TwoSampleWelchTTest(a, b, LocationLess);
        // A failed ASSERT returns from the lambda only, so that thread stops early while the
        // others go on and all are still joined.
        ASSERT_TRUE(r.ok());
        ASSERT_NEAR(r->P, 0.15767, 5e-6);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quorvane::servo::stats
