// The PID's online tuner: learns the three gains from the run of filtered offsets by a small
// reward-driven linear model with exploration noise. The PID constructs it only when asked to,
// and the agent never asks (every PID it makes has the tuner off): the tuner prints a line per
// cycle and its gains follow the offsets' scale, so it is kept for experiments, not for service.
//
// Not thread-safe: the PID calls it under its coefficient lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/servo/algos/coefficients.h"

namespace quorvane::servo::algos {

// Standard normal numbers (mean 0, variance 1).
using NormalSource = std::function<double()>;
// A reproducible standard normal source (Mersenne twister with the given seed).
NormalSource SeededNormalSource(uint64_t seed);

// A scalar Kalman filter whose noise estimates follow the data: the measurement noise r tracks
// the smoothed square of the innovation, and the process noise q grows by 1 % per value, each
// held within its bounds.
struct ScalarKalman {
  double x = 0;
  double p = 1;
  double q = 1e-5;
  double r = 0.001;
  bool auto_tune = true;

  static constexpr double kInnovationSmoothing = 0.95;  // weight of the old r
  static constexpr double kInnovationWeight = 0.05;     // weight of the new innovation^2
  static constexpr double kMinR = 1e-6, kMaxR = 0.1;
  static constexpr double kQGrowth = 1.01;
  static constexpr double kMinQ = 1e-7, kMaxQ = 0.01;

  // Takes one measurement and returns the estimate. A non-finite measurement is ignored.
  double Update(double z);
};

struct OnlinePIDTunerOptions {
  NormalSource normal{};  // empty: seeded from the system's random device
  // Where the "PID Coefficients: ..." line goes; empty: standard output.
  std::function<void(std::string_view)> print{};
};

class OnlinePIDTuner {
 public:
  static constexpr int kGains = 3;  // P, I, D

  // `history` filtered offsets feed each gain's row of weights; `learning_rate` and
  // `exploration` are scaled by 1/sqrt(updates). Weights are drawn as 0.05 + 0.01 x N(0, 1), row
  // P first; the biases start at the given gains.
  OnlinePIDTuner(int history, double learning_rate, double exploration, double kp, double ki,
                 double kd, OnlinePIDTunerOptions options = {});

  // One PID cycle: filters `offset_ns`, shifts it into the history (the whole history is the
  // first value at the first update), rewards a shrinking offset, learns, predicts the three
  // gains within their bounds for the current interval, prints them and writes them into `c`.
  // A gain whose prediction is not a finite number keeps its value.
  void Update(double offset_ns, AlgoCoefficients& c);
  // New message interval (base-2 log of seconds): the gains' bounds scale with 2^interval.
  void SetInterval(int8_t interval);

  // Bounds of the gains at the scale s = 2^interval: P [0.01 s, 2 s], I [1e-9 s, 0.01 s],
  // D [0.01 s, 50 s].
  static double MinGain(int gain, double s);
  static double MaxGain(int gain, double s);

  const ScalarKalman& filter() const { return filter_; }
  const std::vector<double>& history() const { return history_; }
  const std::vector<double>& weights(int gain) const { return weights_[gain]; }
  double bias(int gain) const { return biases_[gain]; }
  uint64_t updates() const { return updates_; }
  int8_t interval() const { return interval_; }
  double learning_rate() const { return learning_rate_; }
  double exploration() const { return exploration_; }

 private:
  double learning_rate_;
  double exploration_;
  OnlinePIDTunerOptions options_;
  ScalarKalman filter_;
  std::vector<double> history_;  // newest first
  std::vector<double> weights_[kGains];
  double biases_[kGains];
  uint64_t updates_ = 0;
  int8_t interval_ = 0;
  std::string line_;  // the printed line, kept to reuse its storage
};

// The tuner with its built-in settings: history 20, learning rate 0.001, exploration 0.01.
std::unique_ptr<OnlinePIDTuner> NewOnlinePIDTuner(double kp, double ki, double kd,
                                                  OnlinePIDTunerOptions options = {});

}  // namespace quorvane::servo::algos
