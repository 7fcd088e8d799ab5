// Welch's unequal-variance two-sample t-test over samples given by mean, variance and size, with
// the P value from the Student t distribution (regularised incomplete beta function). Stateless
// and thread-safe.
#pragma once

#include <string_view>

#include "common/result.h"

namespace quorvane::servo::stats {

// A sample as the test sees it.
class TTestSample {
 public:
  virtual ~TTestSample() = default;
  virtual double Mean() const = 0;
  virtual double Variance() const = 0;  // sample variance, denominator n - 1
  virtual double Weight() const = 0;    // number of values
};

enum LocationHypothesis : int {
  LocationLess = -1,    // the first sample's mean is smaller
  LocationDiffers = 0,  // the means differ
  LocationGreater = 1,  // the first sample's mean is greater
};

struct TTestResult {
  int N1 = 0;
  int N2 = 0;
  double T = 0;
  double DoF = 0;
  LocationHypothesis AltHypothesis = LocationDiffers;
  double P = 0;
};

inline constexpr std::string_view ErrSampleSize = "sample is too small";
inline constexpr std::string_view ErrZeroVariance = "sample has zero variance";
inline constexpr std::string_view ErrBetaNoConvergence =
    "betainc: a or b too big; failed to converge";

// Fails with ErrSampleSize when a weight is 1 or less, with ErrZeroVariance when both variances
// are exactly 0, and with ErrBetaNoConvergence when the P value cannot be computed.
Result<TTestResult> TwoSampleWelchTTest(const TTestSample& x1, const TTestSample& x2,
                                        LocationHypothesis alternative);

// Student t distribution function at x with nu degrees of freedom (NaN for NaN x).
Result<double> StudentTCDF(double x, double nu);

// Regularised incomplete beta function I(x; a, b); NaN outside 0 <= x <= 1.
Result<double> RegularizedIncompleteBeta(double x, double a, double b);

}  // namespace quorvane::servo::stats
