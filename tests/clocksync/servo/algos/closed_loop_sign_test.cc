// Each algorithm on a minimal clock model: offset = reference - local, and a positive frequency
// makes the local clock run faster. A wrong sign anywhere diverges within seconds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "clocksync/servo/algos/algo.h"
#include "clocksync/servo/algos/coefficients.h"
#include "clocksync/servo/algos/linreg.h"
#include "clocksync/servo/algos/pi.h"
#include "clocksync/servo/algos/pid.h"

namespace quorvane::servo::algos {
namespace {

struct Model {
  double drift_ppb;     // the clock's own rate error
  // Added to drift_ppb, so a perfect servo settles at -drift_ppb.
  double freq_ppb = 0;  // the frequency set by the servo
  // Near 1.7e18 a double can only step by 256 ns, too coarse for the 1000 ns bound below, so the
  // clocks use long double.
  long double true_ns = 1.7e18L;
  long double local_ns = 1.7e18L;

  void Advance(double seconds) {
    true_ns += seconds * 1e9L;
    // With a drift of 10'000 ppb and no correction, one second adds 1'000'010'000 ns, so the
    // offset falls by 10'000 ns.
    local_ns += seconds * 1e9L * (1 + (drift_ppb + freq_ppb) / 1e9L);
  }
  double Offset() const { return static_cast<double>(true_ns - local_ns); }
  LocalTime Local() const {
    return LocalTime(std::chrono::nanoseconds(static_cast<int64_t>(local_ns)));
  }
};

struct Outcome {
  double final_offset;
  double final_freq;
  int steps;
};

// The model is taken by value, so the caller's copy stays as it was and only the Outcome reports
// the result.
Outcome Simulate(Algorithm& algo, Model m, double seconds, double interval = 1.0) {
  logging::AlgoLogEntry e;
  int steps = 0;
  for (double t = 0; t < seconds; t += interval) {
    m.Advance(interval);
    const double offset = m.Offset();
    const int action = algo.CalculateFrequency(offset, m.Local(), e);
    // Adding the offset to the local clock brings it to zero; the reset then drops samples
    // measured before the jump. The frequency returned with a jump is still applied below.
    if (action == SERVO_JUMP) {
      m.local_ns += offset;
      algo.ResetServo();
      ++steps;
    }
    // While unlocked, the clock keeps its previous frequency, and the algorithm is told that one.
    if (action != SERVO_UNLOCKED) m.freq_ppb = static_cast<double>(e.Frequency);
    algo.UpdateClockFreq(m.freq_ppb);
  }
  return {m.Offset(), m.freq_ppb, steps};
}

TEST(ClosedLoopSignTest, EveryAlgorithmPullsTheClockIn) {
  CoefficientStore store(config::kDefaultAlgoCoefficients, config::kDefaultAlgoCoefficients,
                         logging::NewLogger("AlgoCoefficientStore"));
  AlgoPIDRegistry registry;
  struct Case {
    const char* algo;
    double drift;
    // Given to both the algorithm and the model, which must start in agreement. 12'000 against a
    // drift of -10'000 leaves +2'000 ppb to remove.
    double initial_freq;
  };
  for (const Case& c :
       {Case{"pid", 10'000, 0}, Case{"pid", -10'000, 12'000}, Case{"pi", 10'000, 0},
        Case{"pi", -10'000, 12'000}, Case{"linreg", 10'000, 0}, Case{"linreg", -10'000, 12'000}}) {
    std::unique_ptr<Algorithm> owned;
    std::shared_ptr<AlgoPID> pid;
    Algorithm* algo;
    const std::string name = c.algo;
    if (name == "pid") {
      pid = NewAlgoPID(AlgoPIDOptions{.uri = "system", .current_freq = c.initial_freq}, store,
                       registry);
      algo = pid.get();
    } else if (name == "pi") {
      owned = std::make_unique<Pi>(PiOptions{.current_freq = c.initial_freq});
      algo = owned.get();
    } else {
      owned = std::make_unique<LinReg>(c.initial_freq);
      algo = owned.get();
    }
    Model m{.drift_ppb = c.drift, .freq_ppb = c.initial_freq};
    // The first offset is thus positive: 90'000 ns after one second at +10'000 ppb.
    m.local_ns -= 100'000;  // 100 us behind
    const Outcome out = Simulate(*algo, m, 1000);
    EXPECT_LT(std::fabs(out.final_offset), 1000) << name << " drift " << c.drift;
    EXPECT_NEAR(out.final_freq, -c.drift, 50) << name << " drift " << c.drift;
    EXPECT_EQ(out.steps, 0) << name;
  }
}

}  // namespace
}  // namespace quorvane::servo::algos
