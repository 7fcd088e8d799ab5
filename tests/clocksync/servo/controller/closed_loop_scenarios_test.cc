// Closed-loop scenarios as data: each row is a clock, its time sources and what happens to them,
// run in virtual time through the real offset store, selection, servo controller and host clock
// on the simulated backend, with the bounds the loop must hold. Every source and the clock's
// wander are seeded, so a row gives the same figures on every run; the bounds leave a margin of
// about half again over what the loop achieves today, so that a change of the loop that makes it
// clearly worse fails, and a harmless change of noise draws does not.
//
// Algorithms: sigma is the PID (the default), alpha the PI, beta the linear regression. 1 Hz is the
// servo interval 0, 8 Hz the interval -3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/closed_loop.h"

namespace quorvane::test_support {
namespace {

constexpr double kAny = -1;

// What the loop must hold. The offset is the true offset (reference minus local) of each cycle.
struct Bounds {
  std::size_t steps;       // exactly this many steps by the agent
  double first_step_at_s;  // virtual second of the first step (kAny: not checked)
  std::int64_t center_ns;  // where the offset settles (0 but for a lying pair)
  std::int64_t stay_ns;    // |offset - center| below this ...
  double converged_by_s;   // ... from this second to the end of the run
  double steady_from_s;    // the steady state starts here ...
  double steady_rms_ns;    // ... with this RMS of offset - center (to the end)
};

struct Scenario {
  const char* name;  // algorithm, rate, conditions and what the row proves
  const char* algo;
  std::int8_t interval;
  void (*conditions)(ClosedLoopOptions&);
  double run_s;
  Bounds bounds;
  void (*check)(const ClosedLoop&);  // what else the row proves (nullptr: nothing)
};

// ---- Conditions (the defaults: 10 ppm fast, 100 us behind, one source with 1 us of noise) ----

void TenPpm(ClosedLoopOptions&) {}
void Noiseless(ClosedLoopOptions& o) { o.noise_ns = 0; }
void TwoSecondsOff(ClosedLoopOptions& o) { o.initial_offset_ns = 2'000'000'000; }
void TwoSecondsOffLimit60s(ClosedLoopOptions& o) {
  o.initial_offset_ns = 2'000'000'000;
  o.step_limit = "60s";
}
void TwentyMsOff(ClosedLoopOptions& o) { o.initial_offset_ns = 20'000'000; }
void TwelvePpmApplied(ClosedLoopOptions& o) { o.initial_frequency_ppb = 12'000; }
void TwoHundredPpm(ClosedLoopOptions& o) { o.drift_ppb = 200'000; }
void Jitter50us(ClosedLoopOptions& o) { o.noise_ns = 50'000; }
// A random walk of the drift, 2 ppb per second (about 100 ppb over the run).
void Wander(ClosedLoopOptions& o) { o.drift_walk_ppb = 2; }
// Someone else steps the clock 1 s ahead once the loop is locked.
void ExternalStepAhead1s(ClosedLoopOptions& o) { o.external_steps = {{1200, 1'000'000'000}}; }
// The only source falls silent for 60 s once the loop is locked.
void Silent60s(ClosedLoopOptions& o) {
  SourceModel s;
  s.silent_from_s = 1200;
  s.silent_until_s = 1260;
  o.sources = {s};
}
SourceModel Named(const char* name, std::int64_t bias_ns = 0) {
  SourceModel s;
  s.name = name;
  s.bias_ns = bias_ns;
  return s;
}
void TwoPrimariesOneLies1ms(ClosedLoopOptions& o) {
  o.sources = {Named("a"), Named("b", 1'000'000)};
}
void ThreePrimariesOneLies1ms(ClosedLoopOptions& o) {
  o.sources = {Named("a"), Named("b"), Named("c", 1'000'000)};
}
void PrimaryAndLyingSecondary(ClosedLoopOptions& o) {
  o.sources = {Named("a"), Named("b", 1'000'000)};
  o.sources[1].role = servo::offsets::SECONDARY_SOURCE;
}

// ---- Checks beyond the bounds ----

void RateLockedAt10ppm(const ClosedLoop& l) {
  EXPECT_NEAR(static_cast<double>(l.samples().back().frequency_ppb), -10'000, 200);
}

void KeepsTheAppliedRateThenLocks(const ClosedLoop& l) {
  EXPECT_EQ(l.RateAtStartPpb(), 12'000) << "building the loop must not reset the rate in force";
  RateLockedAt10ppm(l);
}

void RateLockedAt200ppm(const ClosedLoop& l) {
  EXPECT_NEAR(static_cast<double>(l.samples().back().frequency_ppb), -200'000, 200);
}

// The noiseless PID against the figures of its model, with margin.
void MeetsTheModelFigures(const ClosedLoop& l) {
  EXPECT_GT(l.ConvergenceSeconds(10'000), 0);
  EXPECT_LE(l.ConvergenceSeconds(10'000), 350);
  EXPECT_LT(std::llabs(l.SampleAt(350).true_offset_ns), 10'000);
  EXPECT_LT(std::llabs(l.SampleAt(650).true_offset_ns), 1'000);
  EXPECT_NEAR(static_cast<double>(l.samples().back().frequency_ppb), -10'000, 50);
}

// The step back came on the 11th consecutive second beyond the boundary (1200 s through 1210 s),
// and the clock was back within 100 ms at once.
void StepsBackOnTheEleventhSecond(const ClosedLoop& l) {
  const std::vector<double> steps = l.StepTimes();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_DOUBLE_EQ(steps[0], 1210);
  EXPECT_LT(std::llabs(l.SampleAt(1211).true_offset_ns), 100'000'000);
}

// At 8 Hz the PID slews the 1 s away at the 10 % output limit and is inside the 500 ms step
// boundary before the step check's 10 s run out: no step at all.
void SlewsAtTheOutputLimit(const ClosedLoop& l) {
  std::int64_t lowest = 0;
  for (const auto& s : l.samples()) lowest = std::min(lowest, s.frequency_ppb);
  EXPECT_EQ(lowest, -100'000'000);
  EXPECT_LT(std::llabs(l.SampleAt(1210).true_offset_ns), 500'000'000);
}

// The source expires 15 s into its silence: holdover sets the mean of the last 100 rates written
// while locked; the clock then drifts exactly as that rate and the natural drift say; when the
// source returns the clock leaves holdover without a step.
void HoldsOverAndResumes(const ClosedLoop& l) {
  ASSERT_EQ(l.holdovers().size(), 1u);
  const HoldoverEntry& h = l.holdovers()[0];
  EXPECT_GE(h.t_s, 1214);
  EXPECT_LE(h.t_s, 1216);
  ASSERT_GE(h.locked_writes, 100u);
  EXPECT_EQ(h.held_ppb, static_cast<std::int64_t>(std::trunc(h.locked_mean_ppb)));
  EXPECT_EQ(h.held_ppb, h.ring_mean_ppb);
  EXPECT_NEAR(static_cast<double>(h.held_ppb), -10'000, 50);

  const CycleSample& entered = l.SampleAt(h.t_s);
  const CycleSample& last_silent = l.SampleAt(1259);
  EXPECT_TRUE(entered.holdover);
  EXPECT_TRUE(last_silent.holdover);
  // Reference minus local falls by (drift + held rate) ns per second of true time.
  const double predicted =
      -(l.sim().DriftPpb() + static_cast<double>(h.held_ppb)) * (last_silent.t_s - entered.t_s);
  EXPECT_NEAR(static_cast<double>(last_silent.true_offset_ns - entered.true_offset_ns), predicted,
              20);
  EXPECT_FALSE(l.SampleAt(1261).holdover);
  EXPECT_LT(std::llabs(l.SampleAt(1260).true_offset_ns), 3'000);
}

// ---- The table ----

constexpr const char* kPid = "sigma";
constexpr const char* kPi = "alpha";
constexpr const char* kLinReg = "beta";

// clang-format off
const Scenario kScenarios[] = {
  // 10 ppm fast and 100 us behind, 1 us of noise: under 1 us and staying there, no step. Linear
  // regression at 8 Hz fits as few as 4 points (half a second) whose intercept is scaled by the
  // rate; with 1 us of noise an unlucky fit now and then pushes the offset above 1 us.
  {"Pid1Hz_10ppm_LocksUnder1usWithoutStep", kPid, 0, TenPpm, 2400,
   {0, kAny, 0, 1'000, 700, 1200, 350}, RateLockedAt10ppm},
  {"Pid8Hz_10ppm_LocksUnder1usWithoutStep", kPid, -3, TenPpm, 2400,
   {0, kAny, 0, 1'000, 300, 1200, 200}, RateLockedAt10ppm},
  {"Pi1Hz_10ppm_LocksUnder1usWithoutStep", kPi, 0, TenPpm, 2400,
   {0, kAny, 0, 1'000, 400, 1200, 350}, RateLockedAt10ppm},
  {"Pi8Hz_10ppm_LocksUnder1usWithoutStep", kPi, -3, TenPpm, 2400,
   {0, kAny, 0, 1'000, 250, 1200, 200}, RateLockedAt10ppm},
  {"LinReg1Hz_10ppm_LocksUnder1usWithoutStep", kLinReg, 0, TenPpm, 2400,
   {0, kAny, 0, 1'000, 60, 1200, 350}, RateLockedAt10ppm},
  {"LinReg8Hz_10ppm_LocksUnder2_5usWithoutStep", kLinReg, -3, TenPpm, 2400,
   {0, kAny, 0, 2'500, 60, 1200, 400}, RateLockedAt10ppm},
  {"Pid1Hz_Noiseless10ppm_MeetsTheModelFigures", kPid, 0, Noiseless, 1200,
   {0, kAny, 0, 1'000, 650, 700, 30}, MeetsTheModelFigures},

  // 2 s off: the step check steps exactly once, on the 11th second beyond the boundary; then the
  // loop converges without another step. The configured step limit takes the same path.
  {"Pid1Hz_2sOff_StepsOnceAt11s", kPid, 0, TwoSecondsOff, 2400,
   {1, 11, 0, 1'000, 1'400, 1200, 350}, RateLockedAt10ppm},
  {"Pid8Hz_2sOff_StepsOnceAt11s", kPid, -3, TwoSecondsOff, 2400,
   {1, 11, 0, 1'000, 500, 1200, 200}, RateLockedAt10ppm},
  {"Pi1Hz_2sOff_StepsOnceAt11s", kPi, 0, TwoSecondsOff, 2400,
   {1, 11, 0, 1'000, 550, 1200, 350}, RateLockedAt10ppm},
  {"Pi8Hz_2sOff_StepsOnceAt11s", kPi, -3, TwoSecondsOff, 2400,
   {1, 11, 0, 1'000, 300, 1200, 200}, RateLockedAt10ppm},
  {"LinReg1Hz_2sOff_StepsOnceAt11s", kLinReg, 0, TwoSecondsOff, 2400,
   {1, 11, 0, 1'000, 100, 1200, 350}, RateLockedAt10ppm},
  {"LinReg8Hz_2sOff_StepsOnceAt11s", kLinReg, -3, TwoSecondsOff, 2400,
   {1, 11, 0, 2'500, 60, 1200, 400}, RateLockedAt10ppm},
  {"Pid1Hz_2sOffStepLimit60s_StepsOnceAt11s", kPid, 0, TwoSecondsOffLimit60s, 2400,
   {1, 11, 0, 1'000, 1'400, 1200, 350}, RateLockedAt10ppm},

  // 20 ms is inside the 500 ms boundary: slewed away, never stepped (PI asks for a jump at its
  // second sample, which the host declines, and carries on in its loop).
  {"Pid1Hz_20msOff_SlewsWithoutStep", kPid, 0, TwentyMsOff, 2400,
   {0, kAny, 0, 1'000, 1'100, 1200, 350}, RateLockedAt10ppm},
  {"Pid8Hz_20msOff_SlewsWithoutStep", kPid, -3, TwentyMsOff, 2400,
   {0, kAny, 0, 1'000, 450, 1200, 200}, RateLockedAt10ppm},
  {"Pi1Hz_20msOff_SlewsWithoutStep", kPi, 0, TwentyMsOff, 2400,
   {0, kAny, 0, 1'000, 1'100, 1200, 350}, RateLockedAt10ppm},
  {"Pi8Hz_20msOff_SlewsWithoutStep", kPi, -3, TwentyMsOff, 2400,
   {0, kAny, 0, 1'000, 550, 1200, 200}, RateLockedAt10ppm},
  {"LinReg1Hz_20msOff_SlewsWithoutStep", kLinReg, 0, TwentyMsOff, 2400,
   {0, kAny, 0, 1'000, 60, 1200, 350}, RateLockedAt10ppm},
  {"LinReg8Hz_20msOff_SlewsWithoutStep", kLinReg, -3, TwentyMsOff, 2400,
   {0, kAny, 0, 2'500, 60, 1200, 400}, RateLockedAt10ppm},

  // 12 ppm left applied by someone else on a clock that drifts 10 ppm: the loop starts from it
  // and still locks.
  {"Pid1Hz_12ppmApplied_ContinuesFromItAndLocks", kPid, 0, TwelvePpmApplied, 2400,
   {0, kAny, 0, 1'000, 750, 1200, 350}, KeepsTheAppliedRateThenLocks},
  {"Pid8Hz_12ppmApplied_ContinuesFromItAndLocks", kPid, -3, TwelvePpmApplied, 2400,
   {0, kAny, 0, 1'000, 300, 1200, 200}, KeepsTheAppliedRateThenLocks},
  {"Pi1Hz_12ppmApplied_ContinuesFromItAndLocks", kPi, 0, TwelvePpmApplied, 2400,
   {0, kAny, 0, 1'000, 600, 1200, 350}, KeepsTheAppliedRateThenLocks},
  {"Pi8Hz_12ppmApplied_ContinuesFromItAndLocks", kPi, -3, TwelvePpmApplied, 2400,
   {0, kAny, 0, 1'000, 300, 1200, 200}, KeepsTheAppliedRateThenLocks},
  {"LinReg1Hz_12ppmApplied_ContinuesFromItAndLocks", kLinReg, 0, TwelvePpmApplied, 2400,
   {0, kAny, 0, 1'000, 60, 1200, 350}, KeepsTheAppliedRateThenLocks},
  {"LinReg8Hz_12ppmApplied_ContinuesFromItAndLocks", kLinReg, -3, TwelvePpmApplied, 2400,
   {0, kAny, 0, 2'500, 60, 1200, 400}, KeepsTheAppliedRateThenLocks},

  // 200 ppm fast: slewed, never stepped, under 1 us well within the run.
  {"Pid1Hz_200ppm_SlewsWithoutStepUnder1us", kPid, 0, TwoHundredPpm, 2400,
   {0, kAny, 0, 1'000, 1'100, 1200, 350}, RateLockedAt200ppm},
  {"Pid8Hz_200ppm_SlewsWithoutStepUnder1us", kPid, -3, TwoHundredPpm, 2400,
   {0, kAny, 0, 1'000, 450, 1200, 200}, RateLockedAt200ppm},
  {"Pi1Hz_200ppm_SlewsWithoutStepUnder1us", kPi, 0, TwoHundredPpm, 2400,
   {0, kAny, 0, 1'000, 1'000, 1200, 350}, RateLockedAt200ppm},
  {"LinReg1Hz_200ppm_SlewsWithoutStepUnder1us", kLinReg, 0, TwoHundredPpm, 2400,
   {0, kAny, 0, 1'000, 100, 1200, 350}, RateLockedAt200ppm},

  // The clock is stepped 1 s ahead by someone else at 1200 s: exactly one step back, on the
  // 11th second beyond the boundary, and no second; then the loop locks again. The PID keeps no memory reset across a step, so it
  // rings for a while after it (up to 7.5 ms at 1 Hz).
  {"Pid1Hz_ExternalStep1s_StepsBackOnceThenRelocks", kPid, 0, ExternalStepAhead1s, 3600,
   {1, 1210, 0, 1'000, 2'500, 3'000, 350}, StepsBackOnTheEleventhSecond},
  {"Pi1Hz_ExternalStep1s_StepsBackOnceThenRelocks", kPi, 0, ExternalStepAhead1s, 3600,
   {1, 1210, 0, 1'000, 1'900, 3'000, 350}, StepsBackOnTheEleventhSecond},
  {"LinReg1Hz_ExternalStep1s_StepsBackOnceThenRelocks", kLinReg, 0, ExternalStepAhead1s, 3600,
   {1, 1210, 0, 1'000, 1'350, 3'000, 350}, StepsBackOnTheEleventhSecond},
  {"Pid8Hz_ExternalStep1s_SlewedBackAtTheLimitWithoutStep", kPid, -3, ExternalStepAhead1s, 3600,
   {0, kAny, 0, 1'000, 1'850, 3'000, 200}, SlewsAtTheOutputLimit},

  // 50 us of measurement noise: no step, and the offset stays well inside the noise.
  {"Pid1Hz_Jitter50us_NoStepRmsUnder15us", kPid, 0, Jitter50us, 2400,
   {0, kAny, 0, 50'000, 200, 1200, 15'000}, nullptr},
  {"Pid8Hz_Jitter50us_NoStepRmsUnder9us", kPid, -3, Jitter50us, 2400,
   {0, kAny, 0, 35'000, 100, 1200, 9'000}, nullptr},
  {"Pi1Hz_Jitter50us_NoStepRmsUnder15us", kPi, 0, Jitter50us, 2400,
   {0, kAny, 0, 50'000, 200, 1200, 15'000}, nullptr},
  {"LinReg1Hz_Jitter50us_NoStepRmsUnder15us", kLinReg, 0, Jitter50us, 2400,
   {0, kAny, 0, 50'000, 200, 1200, 15'000}, nullptr},

  // The drift wanders (random walk): the loop follows it within 1.5 us.
  {"Pid1Hz_Wander_FollowsWithin1_5us", kPid, 0, Wander, 2400,
   {0, kAny, 0, 1'500, 700, 1200, 500}, nullptr},
  {"Pid8Hz_Wander_FollowsWithin1us", kPid, -3, Wander, 2400,
   {0, kAny, 0, 1'000, 300, 1200, 250}, nullptr},
  {"Pi1Hz_Wander_FollowsWithin1_5us", kPi, 0, Wander, 2400,
   {0, kAny, 0, 1'500, 250, 1200, 500}, nullptr},
  {"LinReg1Hz_Wander_FollowsWithin1_5us", kLinReg, 0, Wander, 2400,
   {0, kAny, 0, 1'500, 60, 1200, 400}, nullptr},

  // The only source is silent for 60 s: it expires, the clock holds over at the locked rate and
  // the source's return ends holdover; no step.
  {"Pid1Hz_Silent60s_HoldsOverAndResumes", kPid, 0, Silent60s, 2400,
   {0, kAny, 0, 1'000, 700, 1200, 350}, HoldsOverAndResumes},
  {"Pid8Hz_Silent60s_HoldsOverAndResumes", kPid, -3, Silent60s, 2400,
   {0, kAny, 0, 1'000, 1'300, 1200, 500}, HoldsOverAndResumes},
  {"Pi1Hz_Silent60s_HoldsOverAndResumes", kPi, 0, Silent60s, 2400,
   {0, kAny, 0, 1'000, 400, 1200, 350}, HoldsOverAndResumes},
  {"Pi8Hz_Silent60s_HoldsOverAndResumes", kPi, -3, Silent60s, 2400,
   {0, kAny, 0, 1'000, 1'300, 1200, 500}, HoldsOverAndResumes},
  {"LinReg1Hz_Silent60s_HoldsOverAndResumes", kLinReg, 0, Silent60s, 2400,
   {0, kAny, 0, 1'000, 60, 1200, 350}, HoldsOverAndResumes},
  {"LinReg8Hz_Silent60s_HoldsOverAndResumes", kLinReg, -3, Silent60s, 2400,
   {0, kAny, 0, 2'500, 60, 1200, 500}, HoldsOverAndResumes},

  // Selection with a source that lies by 1 ms. Two primaries: the median of two is their
  // midpoint, so the clock settles 500 us behind; no pair can outvote a liar. Three: the median
  // is an honest source. An honest primary and a lying secondary: only the primary pool steers.
  {"Pid1Hz_TwoPrimariesOneLies1ms_SettlesAtTheMidpoint", kPid, 0, TwoPrimariesOneLies1ms, 2400,
   {0, kAny, -500'000, 1'000, 750, 1200, 250}, nullptr},
  {"Pi1Hz_TwoPrimariesOneLies1ms_SettlesAtTheMidpoint", kPi, 0, TwoPrimariesOneLies1ms, 2400,
   {0, kAny, -500'000, 1'000, 600, 1200, 250}, nullptr},
  {"LinReg1Hz_TwoPrimariesOneLies1ms_SettlesAtTheMidpoint", kLinReg, 0, TwoPrimariesOneLies1ms,
   2400, {0, kAny, -500'000, 1'500, 60, 1200, 250}, nullptr},
  {"Pid1Hz_ThreePrimariesOneLies1ms_FollowsTheHonestPair", kPid, 0, ThreePrimariesOneLies1ms,
   2400, {0, kAny, 0, 1'000, 700, 1200, 350}, nullptr},
  {"Pid8Hz_ThreePrimariesOneLies1ms_FollowsTheHonestPair", kPid, -3, ThreePrimariesOneLies1ms,
   2400, {0, kAny, 0, 1'000, 300, 1200, 200}, nullptr},
  {"Pi1Hz_ThreePrimariesOneLies1ms_FollowsTheHonestPair", kPi, 0, ThreePrimariesOneLies1ms, 2400,
   {0, kAny, 0, 1'000, 400, 1200, 350}, nullptr},
  {"LinReg1Hz_ThreePrimariesOneLies1ms_FollowsTheHonestPair", kLinReg, 0,
   ThreePrimariesOneLies1ms, 2400, {0, kAny, 0, 1'000, 100, 1200, 350}, nullptr},
  {"Pid1Hz_LyingSecondary_OnlyThePrimarySteers", kPid, 0, PrimaryAndLyingSecondary, 2400,
   {0, kAny, 0, 1'000, 700, 1200, 350}, nullptr},
  {"Pid8Hz_LyingSecondary_OnlyThePrimarySteers", kPid, -3, PrimaryAndLyingSecondary, 2400,
   {0, kAny, 0, 1'000, 300, 1200, 200}, nullptr},
};
// clang-format on

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ClosedLoopScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ClosedLoopScenario, HoldsItsBounds) {
  const Scenario& s = GetParam();
  const Bounds& b = s.bounds;
  ClosedLoopOptions o;
  o.algo = s.algo;
  o.interval = s.interval;
  s.conditions(o);
  ClosedLoop loop(o);
  loop.RunUntil(s.run_s);

  const double converged = loop.ConvergenceSeconds(b.stay_ns, b.center_ns);
  const double rms = loop.RmsNs(b.steady_from_s, ClosedLoop::kEnd, b.center_ns);
  const std::vector<double> steps = loop.StepTimes();
  std::printf(
      "%s: within %lld ns of %lld ns from %.3f s, RMS %.0f ns and peak %lld ns from %.0f s, "
      "%zu steps\n",
      s.name, static_cast<long long>(b.stay_ns), static_cast<long long>(b.center_ns), converged,
      rms, static_cast<long long>(loop.MaxAbsNs(b.steady_from_s, ClosedLoop::kEnd, b.center_ns)),
      b.steady_from_s, steps.size());
  RecordProperty("converged_s", std::to_string(converged));
  RecordProperty("steady_rms_ns", std::to_string(rms));

  EXPECT_EQ(steps.size(), b.steps);
  if (b.first_step_at_s != kAny && !steps.empty()) {
    EXPECT_DOUBLE_EQ(steps[0], b.first_step_at_s);
  }
  EXPECT_GT(converged, 0) << "beyond " << b.stay_ns << " ns at the end of the run";
  EXPECT_LE(converged, b.converged_by_s);
  EXPECT_LT(rms, b.steady_rms_ns);
  if (b.center_ns == 0 && b.stay_ns <= 2'500) {
    EXPECT_GT(loop.FirstSustainedBelow(1'000, 60), 0) << "never under 1 us for a minute";
  }
  if (s.check != nullptr) s.check(loop);
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedLoopScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvane::test_support
