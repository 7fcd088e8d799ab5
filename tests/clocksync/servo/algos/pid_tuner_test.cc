// The online PID tuner, driven by reproducible normal numbers: its construction, one update
// worked through by hand, the bounds of its gains, and the PID that carries one.
#include "clocksync/servo/algos/pid_tuner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clocksync/servo/algos/algo.h"
#include "clocksync/servo/algos/pid.h"
#include "common/gofmt.h"

namespace quorvane::servo::algos {
namespace {

// A tuner whose printed lines are kept.
struct Tuned {
  explicit Tuned(uint64_t seed, double kp = 0.1, double ki = 0.001, double kd = 1.0)
      : tuner(NewOnlinePIDTuner(kp, ki, kd, {SeededNormalSource(seed), [this](std::string_view l) {
                                               lines.emplace_back(l);
                                             }})) {}
  std::vector<std::string> lines;
  std::unique_ptr<OnlinePIDTuner> tuner;
};

std::string Line(const AlgoCoefficients& c) {
  return "PID Coefficients: [" + FormatFloat(c.KP) + " " + FormatFloat(c.KI) + " " +
         FormatFloat(c.KD) + "]\n";
}

TEST(OnlinePIDTunerTest, BuiltWithItsSettingsAndDrawnWeights) {
  Tuned t(7);
  const OnlinePIDTuner& tuner = *t.tuner;
  EXPECT_EQ(tuner.history().size(), 20u);
  EXPECT_EQ(tuner.learning_rate(), 0.001);
  EXPECT_EQ(tuner.exploration(), 0.01);
  EXPECT_EQ(tuner.filter().p, 1);
  EXPECT_EQ(tuner.filter().q, 1e-5);
  EXPECT_EQ(tuner.filter().r, 0.001);
  EXPECT_EQ(tuner.bias(0), 0.1);
  EXPECT_EQ(tuner.bias(1), 0.001);
  EXPECT_EQ(tuner.bias(2), 1.0);
  // Rows P, I, D of 0.05 + 0.01 x N(0, 1), drawn in that order.
  NormalSource same = SeededNormalSource(7);
  for (int g = 0; g < 3; ++g) {
    ASSERT_EQ(tuner.weights(g).size(), 20u);
    for (double w : tuner.weights(g)) EXPECT_DOUBLE_EQ(w, 0.05 + 0.01 * same());
  }
}

TEST(OnlinePIDTunerTest, ScalarFilterTunesItsNoiseWithinBounds) {
  ScalarKalman f;
  // By hand: p = 1 + 1e-5; innovation 1; r = 0.95 x 0.001 + 0.05 x 1 = 0.05095;
  // K = p / (p + r); x = K; p = (1 - K) p; q = 1.01e-5.
  const double p = 1 + 1e-5, r = 0.95 * 0.001 + 0.05, k = p / (p + r);
  EXPECT_DOUBLE_EQ(f.Update(1.0), k);
  EXPECT_DOUBLE_EQ(f.r, r);
  EXPECT_DOUBLE_EQ(f.p, (1 - k) * p);
  EXPECT_DOUBLE_EQ(f.q, 1.01e-5);
  // Large innovations hold r at 0.1; quiet data hold it at 1e-6; q stops at 0.01.
  for (int i = 0; i < 100; ++i) f.Update(i % 2 ? 1e6 : -1e6);
  EXPECT_EQ(f.r, 0.1);
  for (int i = 0; i < 2000; ++i) f.Update(f.x);
  EXPECT_EQ(f.r, 1e-6);
  EXPECT_EQ(f.q, 0.01);
  const double x = f.x;
  EXPECT_EQ(f.Update(NAN), x);  // ignored
}

TEST(OnlinePIDTunerTest, TwoUpdatesByHand) {
  Tuned t(42);
  OnlinePIDTuner& tuner = *t.tuner;
  // The same numbers the tuner draws: 60 weights, then 3 exploration draws per update.
  NormalSource same = SeededNormalSource(42);
  std::vector<double> w[3];
  for (auto& row : w) {
    for (int j = 0; j < 20; ++j) row.push_back(0.05 + 0.01 * same());
  }
  double bias[3] = {0.1, 0.001, 1.0};
  const double lo[3] = {0.01, 1e-9, 0.01}, hi[3] = {2, 0.01, 50};

  AlgoCoefficients c;
  // First update, offset 1 ns: the history is 20 copies of the filtered value f1, the reward is
  // 0 (nothing learned), and the gains are bias + f1 x sum(w) + N x 0.01 / sqrt(1).
  ScalarKalman f;
  const double f1 = f.Update(1.0);
  tuner.Update(1.0, c);
  EXPECT_EQ(tuner.history(), std::vector<double>(20, f1));
  double want[3];
  for (int g = 0; g < 3; ++g) {
    double sum = 0;
    for (double v : w[g]) sum += v;
    want[g] = std::clamp(bias[g] + f1 * sum + same() * 0.01, lo[g], hi[g]);
    EXPECT_EQ(tuner.weights(g), w[g]) << g;
  }
  EXPECT_NEAR(c.KP, want[0], 1e-12);
  EXPECT_EQ(c.KI, 0.01);  // about 1.0 before the bound
  EXPECT_NEAR(c.KD, want[2], 1e-12);
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0], Line(c));

  // Second update, offset 0.5 ns at interval -1 (bounds halved): history (f2, f1 x 19),
  // reward (f1^2 - f2^2) / (1e-9 + |f2|), rate 0.001 / sqrt(2); every weight moves by
  // history x reward x rate, every bias by reward x rate.
  tuner.SetInterval(-1);
  const double f2 = f.Update(0.5);
  tuner.Update(0.5, c);
  std::vector<double> h(20, f1);
  h[0] = f2;
  EXPECT_EQ(tuner.history(), h);
  const double reward = (f1 * f1 - f2 * f2) / (1e-9 + std::fabs(f2));
  const double rate = 0.001 / std::sqrt(2.0);
  for (int g = 0; g < 3; ++g) {
    double pred = 0;
    for (int j = 0; j < 20; ++j) {
      w[g][j] += h[j] * reward * rate;
      EXPECT_NEAR(tuner.weights(g)[j], w[g][j], 1e-15);
      pred += w[g][j] * h[j];
    }
    bias[g] += reward * rate;
    EXPECT_NEAR(tuner.bias(g), bias[g], 1e-15);
    want[g] = std::clamp(bias[g] + pred + same() * 0.01 / std::sqrt(2.0), lo[g] / 2, hi[g] / 2);
  }
  EXPECT_NEAR(c.KP, want[0], 1e-12);
  EXPECT_EQ(c.KI, 0.005);
  EXPECT_NEAR(c.KD, want[2], 1e-12);
  EXPECT_EQ(t.lines.back(), Line(c));
}

TEST(OnlinePIDTunerTest, GainsStayFiniteAndWithinTheirBounds) {
  const std::vector<double> wild = {0, 1e9, -1e9, 3, 9.2e18, -9.2e18, 1e200, -1e300, NAN, 0.25};
  for (int8_t interval : {-7, -3, 0, 4}) {
    Tuned t(static_cast<uint64_t>(100 + interval));
    t.tuner->SetInterval(interval);
    const double s = std::ldexp(1.0, interval);
    AlgoCoefficients c;
    for (int i = 0; i < 500; ++i) {
      t.tuner->Update(wild[(i * 7 + i / 3) % wild.size()], c);
      const double gains[3] = {c.KP, c.KI, c.KD};
      for (int g = 0; g < 3; ++g) {
        ASSERT_TRUE(std::isfinite(gains[g])) << int{interval} << " " << i << " " << g;
        ASSERT_GE(gains[g], OnlinePIDTuner::MinGain(g, s)) << int{interval} << " " << i;
        ASSERT_LE(gains[g], OnlinePIDTuner::MaxGain(g, s)) << int{interval} << " " << i;
      }
    }
    EXPECT_EQ(t.lines.size(), 500u);
  }
  EXPECT_EQ(OnlinePIDTuner::MinGain(1, 1), 1e-9);
  EXPECT_EQ(OnlinePIDTuner::MaxGain(2, 0.125), 50 * 0.125);
}

TEST(OnlinePIDTunerTest, OnlyAPIDAskedForItCarriesOne) {
  CoefficientStore store(config::kDefaultAlgoCoefficients, config::kDefaultAlgoCoefficients,
                         logging::NewLogger("AlgoCoefficientStore"));
  AlgoPIDRegistry registry;
  std::vector<std::string> lines;
  AlgoPIDOptions o;
  o.uri = "system";
  o.use_pid_tuner = true;
  o.tuner = {SeededNormalSource(3), [&](std::string_view l) { lines.emplace_back(l); }};
  auto pid = NewAlgoPID(o, store, registry);
  ASSERT_TRUE(pid->has_tuner());
  EXPECT_THAT(pid->cliDescribeLine().text, ::testing::HasSubstr("  yes  "));
  logging::AlgoLogEntry e;
  pid->CalculateFrequency(0.4, LocalTime{}, e);  // cut to 0 before the tuner sees it
  ASSERT_EQ(lines.size(), 1u);
  const AlgoCoefficients c = pid->coefficients();
  EXPECT_EQ(lines[0], Line(c));
  EXPECT_NE(c.KP, 0.1);  // rewritten by the tuner (exploration noise at least)

  // Every PID the agent makes has the tuner off.
  for (const char* name : {"sigma", "rho", "", "anything"}) {
    for (const char* uri : {"system", "eth0"}) {
      auto made = std::dynamic_pointer_cast<AlgoPID>(NewAlgorithmByName(name, uri, 0).algo);
      ASSERT_TRUE(made) << name;
      EXPECT_FALSE(made->has_tuner()) << name << " " << uri;
      EXPECT_THAT(made->cliDescribeLine().text, ::testing::HasSubstr("  no  "));
    }
  }
}

}  // namespace
}  // namespace quorvane::servo::algos
