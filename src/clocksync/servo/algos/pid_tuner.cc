/*
 * Learns the three PID gains online, with one linear model per gain over a shared window of
 * filtered offsets. Each Update filters the raw offset, shifts it into the history, turns the
 * change of its square into one reward shared by the gains, moves weights and biases by it, then
 * predicts, clamps and writes the gains into the caller's coefficients. SetInterval only moves the
 * clamping bounds, so it shows at the next Update. The constructor and Update draw from the same
 * normal source, so a seeded one makes a run repeatable.
 */
#include "clocksync/servo/algos/pid_tuner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>

#include "clocksync/servo/algos/algo.h"
#include "common/gofmt.h"

namespace quorvane::servo::algos {
namespace {

constexpr int kHistory = 20;
constexpr double kLearningRate = 0.001;
constexpr double kExploration = 0.01;
constexpr double kWeightMean = 0.05;
constexpr double kWeightSpread = 0.01;
constexpr double kRewardFloor = 1e-9;  // keeps the reward finite at a zero offset

constexpr double kMinScale[OnlinePIDTuner::kGains] = {0.01, 1e-9, 0.01};
constexpr double kMaxScale[OnlinePIDTuner::kGains] = {2.0, 0.01, 50.0};

}  // namespace

NormalSource SeededNormalSource(uint64_t seed) {
  // Shared pointers because std::function copies its target: copies of the source then continue
  // one sequence instead of each repeating it.
  auto engine = std::make_shared<std::mt19937_64>(seed);
  auto dist = std::make_shared<std::normal_distribution<double>>(0.0, 1.0);
  return [engine, dist] { return (*dist)(*engine); };
}

double ScalarKalman::Update(double z) {
  if (!std::isfinite(z)) return x;
  p += q;
  const double innovation = z - x;
  // r adapts before the gain is computed, so a jump is damped at once. From the defaults, z = 100
  // lifts r to its cap 0.1, k is 1.00001 / 1.10001, about 0.909, and x becomes about 90.9.
  if (auto_tune) {
    r = std::clamp(kInnovationSmoothing * r + kInnovationWeight * innovation * innovation, kMinR,
                   kMaxR);
  }
  const double k = p / (p + r);
  x += k * innovation;
  p *= 1 - k;
  if (auto_tune) q = std::clamp(q * kQGrowth, kMinQ, kMaxQ);
  return x;
}

OnlinePIDTuner::OnlinePIDTuner(int history, double learning_rate, double exploration, double kp,
                               double ki, double kd, OnlinePIDTunerOptions options)
    : learning_rate_(learning_rate),
      exploration_(exploration),
      options_(std::move(options)),
      history_(static_cast<size_t>(std::max(history, 1)), 0.0),
      biases_{kp, ki, kd} {
  // Must precede the loop below, which already draws from the source.
  if (!options_.normal) options_.normal = SeededNormalSource(std::random_device{}());
  for (auto& row : weights_) {
    row.resize(history_.size());
    for (double& w : row) w = kWeightMean + kWeightSpread * options_.normal();
  }
}

double OnlinePIDTuner::MinGain(int gain, double s) { return kMinScale[gain] * s; }
double OnlinePIDTuner::MaxGain(int gain, double s) { return kMaxScale[gain] * s; }

void OnlinePIDTuner::SetInterval(int8_t interval) {
  interval_ = static_cast<int8_t>(ClampInterval(interval));
}

void OnlinePIDTuner::Update(double offset_ns, AlgoCoefficients& c) {
  ++updates_;
  const double current = filter_.Update(offset_ns);
  double previous = current;
  if (updates_ == 1) {
    std::fill(history_.begin(), history_.end(), current);
  } else {
    previous = history_.front();
    // The ranges overlap, so the move runs from the back; the oldest value drops out.
    std::move_backward(history_.begin(), history_.end() - 1, history_.end());
    history_.front() = current;
  }

  // A shrinking offset is rewarded, a growing one punished, relative to its size.
  const double reward =
      (previous * previous - current * current) / (kRewardFloor + std::fabs(current));
  // Steps and noise shrink together. At update 4 decay is 0.5; with learning rate 0.001, a
  // filtered offset falling from 100 to 50 earns (10000 - 2500) / 50 = 150 and moves each bias by
  // 0.075.
  const double decay = 1 / std::sqrt(static_cast<double>(updates_));
  const double rate = learning_rate_ * decay;
  // An overflowing reward would poison every weight for good: that step is not learned.
  if (std::isfinite(reward)) {
    for (int g = 0; g < kGains; ++g) {
      for (size_t j = 0; j < history_.size(); ++j) weights_[g][j] += history_[j] * reward * rate;
      biases_[g] += reward * rate;
    }
  }

  // Interval -3 gives s = 0.125, which holds P within 0.00125 and 0.25.
  const double s = std::ldexp(1.0, interval_);
  double* gains[kGains] = {&c.KP, &c.KI, &c.KD};
  for (int g = 0; g < kGains; ++g) {
    double predicted = biases_[g];
    for (size_t j = 0; j < history_.size(); ++j) predicted += weights_[g][j] * history_[j];
    predicted += options_.normal() * exploration_ * decay;
    // A gain that is not a number would make the PID write 0 ppb for ever; keep the last one.
    if (!std::isfinite(predicted)) continue;
    *gains[g] = std::clamp(predicted, MinGain(g, s), MaxGain(g, s));
  }

  line_.assign("PID Coefficients: [");
  AppendFloat(line_, c.KP, 'g');
  line_ += ' ';
  AppendFloat(line_, c.KI, 'g');
  line_ += ' ';
  AppendFloat(line_, c.KD, 'g');
  line_ += "]\n";
  if (options_.print) {
    options_.print(line_);
  } else {
    std::fputs(line_.c_str(), stdout);
    std::fflush(stdout);
  }
}

std::unique_ptr<OnlinePIDTuner> NewOnlinePIDTuner(double kp, double ki, double kd,
                                                  OnlinePIDTunerOptions options) {
  return std::make_unique<OnlinePIDTuner>(kHistory, kLearningRate, kExploration, kp, ki, kd,
                                          std::move(options));
}

}  // namespace quorvane::servo::algos
