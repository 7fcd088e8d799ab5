/*
 * Turns the mean, variance and size of two samples into a t statistic, degrees of freedom and a P
 * value. Control runs down through layers: TwoSampleWelchTTest picks the tail for the chosen
 * alternative, StudentTCDF and UpperTail map it onto the incomplete beta function, and that
 * evaluates a continued fraction. A failure to converge travels back up as an Error through each
 * layer, while NaN passes as an ordinary value.
 */
#include "clocksync/servo/statistics/welch.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/numeric.h"

namespace quorvane::servo::stats {
namespace {

constexpr int kMaxRounds = 200;
constexpr double kEpsilon = 3e-14;
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

double Guard(double z) { return std::fabs(z) < kTiny ? kTiny : z; }

// lgamma_r: std::lgamma writes the global signgam, a data race when tests run concurrently.
double LogGamma(double v) {
  int sign = 0;
  return ::lgamma_r(v, &sign);
}

// Continued fraction of the incomplete beta function, modified Lentz method.
Result<double> BetaContinuedFraction(double x, double a, double b) {
  double c = 1;
  double d = 1 / Guard(1 - (a + b) * x / (a + 1));
  double h = d;
  // Each round applies the even and then the odd term, and convergence is judged on the odd factor
  // alone. NaN never meets that test, so it ends in the error after kMaxRounds.
  for (int m = 1; m <= kMaxRounds; ++m) {
    const double md = m;
    double e = md * (b - md) * x / ((a - 1 + 2 * md) * (a + 2 * md));
    d = 1 / Guard(1 + e * d);
    c = Guard(1 + e / c);
    h *= d * c;
    e = -(a + md) * (a + b + md) * x / ((a + 2 * md) * (a + 1 + 2 * md));
    d = 1 / Guard(1 + e * d);
    c = Guard(1 + e / c);
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < kEpsilon) return h;
  }
  return Error{std::string(ErrBetaNoConvergence)};
}

int WeightToInt(double w) {
  const int64_t v = TruncToInt64(w);
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

}  // namespace

Result<double> RegularizedIncompleteBeta(double x, double a, double b) {
  if (!(x >= 0 && x <= 1)) return std::numeric_limits<double>::quiet_NaN();
  double bt = 0;
  // At both ends bt stays 0, which gives exactly 0 for x = 0 and 1 for x = 1 without taking the
  // log of 0.
  if (x != 0 && x != 1) {
    bt = std::exp(LogGamma(a + b) - LogGamma(a) - LogGamma(b) + a * std::log(x) +
                  b * std::log1p(-x));
  }
  // Past this point the symmetry I(x; a, b) = 1 - I(1 - x; b, a) is used instead. With a = 5 and b
  // = 0.5 (10 degrees of freedom) the switch is at 6 / 7.5 = 0.8, so T * T above 2.5 takes the
  // direct branch, with no subtraction from 1.
  if (x < (a + 1) / (a + b + 2)) {
    auto cf = BetaContinuedFraction(x, a, b);
    if (!cf) return cf.error();
    return bt * *cf / a;
  }
  auto cf = BetaContinuedFraction(1 - x, b, a);
  if (!cf) return cf.error();
  return 1 - bt * *cf / b;
}

namespace {

// P(T > |x|) = I(nu / (nu + x^2); nu/2, 1/2) / 2, taken directly so that the lower tail keeps
// its relative precision instead of being the difference of two numbers near 1.
Result<double> UpperTail(double x, double nu) {
  const double ax = std::fabs(x);
  auto ib = RegularizedIncompleteBeta(nu / (nu + ax * ax), nu / 2, 0.5);
  if (!ib) return ib.error();
  return 0.5 * *ib;
}

}  // namespace

Result<double> StudentTCDF(double x, double nu) {
  if (std::isnan(x)) return x;
  if (x == 0) return 0.5;
  auto tail = UpperTail(x, nu);
  if (!tail) return tail;
  return x > 0 ? 1 - *tail : *tail;
}

Result<TTestResult> TwoSampleWelchTTest(const TTestSample& x1, const TTestSample& x2,
                                        LocationHypothesis alternative) {
  const double w1 = x1.Weight();
  const double w2 = x2.Weight();
  if (w1 <= 1 || w2 <= 1) return Error{std::string(ErrSampleSize)};
  const double v1 = x1.Variance();
  const double v2 = x2.Variance();
  if (v1 == 0 && v2 == 0) return Error{std::string(ErrZeroVariance)};

  const double q1 = v1 / w1;
  const double q2 = v2 / w2;
  TTestResult r;
  // With 10 values each, q1 = 1 and q2 = 3 give 16 / (1/9 + 9/9) = 14.4, below the 18 of a pooled
  // test.
  r.DoF = (q1 + q2) * (q1 + q2) / (q1 * q1 / (w1 - 1) + q2 * q2 / (w2 - 1));
  r.T = (x1.Mean() - x2.Mean()) / std::sqrt(q1 + q2);
  r.AltHypothesis = alternative;
  r.N1 = WeightToInt(w1);
  r.N2 = WeightToInt(w2);
  switch (alternative) {
    case LocationLess: {
      auto f = StudentTCDF(r.T, r.DoF);
      if (!f) return f.error();
      r.P = *f;
      break;
    }
    case LocationDiffers: {  // 2 x (1 - F(|T|))
      if (r.T == 0) {
        r.P = 1;
        break;
      }
      // Doubling the tail itself keeps a P such as 1e-20, which 1 - F would round to 0.
      auto tail = std::isnan(r.T) ? Result<double>(r.T) : UpperTail(r.T, r.DoF);
      if (!tail) return tail.error();
      r.P = 2 * *tail;
      break;
    }
    case LocationGreater: {  // 1 - F(T) = F(-T)
      auto f = StudentTCDF(-r.T, r.DoF);
      if (!f) return f.error();
      r.P = *f;
      break;
    }
    default:
      r.P = 0;
  }
  return r;
}

}  // namespace quorvane::servo::stats
