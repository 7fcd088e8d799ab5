#include "clocksync/servo/algos/pid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "clocksync/servo/algos/algo.h"
#include "clocksync/servo/algos/best_fit.h"
#include "clocksync/servo/algos/linreg.h"
#include "clocksync/servo/algos/pi.h"
#include "common/gofmt.h"
#include "common/numeric.h"
#include "config/access.h"
#include "zell/logp.h"

namespace quorvane::servo::algos {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

LocalTime At(double seconds) {
  return LocalTime(
      std::chrono::nanoseconds(1'700'000'000'000'000'000 + static_cast<int64_t>(seconds * 1e9)));
}

TEST(BestFitTest, SlopeOnlyOnceFullAndAgainstIndependentFit) {
  BestFitFiltered b(7);
  const int64_t t0 = 1'700'000'000'000'000'000;
  for (int i = 0; i < 6; ++i) {
    b.AddPoint(t0 + i * 1'000'000'000LL, 100 + i);
    EXPECT_EQ(b.GetLeastSquaresGradientFiltered(), 0);
  }
  // Unwritten slots still count in the mean: (100 + ... + 105) / 7.
  EXPECT_DOUBLE_EQ(b.GetMean(), 615.0 / 7);
  b.AddPoint(t0 + 6'000'000'000LL, 106);
  EXPECT_NEAR(b.GetLeastSquaresGradientFiltered(), 0.01, 1e-12);  // 1 ns/s
  EXPECT_DOUBLE_EQ(b.GetAbsMean(), 103);

  // Wrapped ring, noisy points: against a direct least-squares fit of the newest seven.
  std::mt19937_64 rng(11);
  std::vector<std::pair<int64_t, int64_t>> pts;
  for (int i = 7; i < 40; ++i) {
    const int64_t x = t0 + i * 1'000'000'000LL + static_cast<int64_t>(rng() % 1000);
    const int64_t y = static_cast<int64_t>(rng() % 100'000) - 50'000;
    b.AddPoint(x, y);
    pts.emplace_back(x, y);
  }
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const int64_t base = pts[pts.size() - 7].first;
  for (size_t i = pts.size() - 7; i < pts.size(); ++i) {
    const double x = static_cast<double>(pts[i].first - base),
                 y = static_cast<double>(pts[i].second);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = (7 * sxy - sx * sy) / (7 * sxx - sx * sx);
  EXPECT_NEAR(b.GetLeastSquaresGradientFiltered(), slope * 1e7, 1e-9 * std::fabs(slope * 1e7));
  EXPECT_DOUBLE_EQ(b.GetAbsMean(), std::fabs(sy / 7));
}

// A PID on a private store (nothing configured) and a private registry.
class PIDTest : public ::testing::Test {
 protected:
  std::shared_ptr<AlgoPID> Make(double current_freq, int ts_type = SWTS,
                                std::string uri = "system") {
    AlgoPIDOptions o;
    o.uri = std::move(uri);
    o.current_freq = current_freq;
    o.ts_type = ts_type;
    return NewAlgoPID(std::move(o), store_, registry_);
  }
  int Step(AlgoPID& pid, double offset, double t = 0) {
    return pid.CalculateFrequency(offset, At(t), entry_);
  }

  CoefficientStore store_{config::kDefaultAlgoCoefficients, config::kDefaultAlgoCoefficients,
                          logging::NewLogger("AlgoCoefficientStore")};
  AlgoPIDRegistry registry_;
  logging::AlgoLogEntry entry_;
};

TEST_F(PIDTest, ProportionalAndIntegralTerms) {
  auto pid = Make(12'000);
  EXPECT_EQ(Step(*pid, 0), SERVO_LOCKED);  // continues from the clock's frequency
  EXPECT_EQ(entry_.Frequency, 12'000);
  EXPECT_EQ(entry_.URI, "system");
  EXPECT_EQ(pid->integral(), 12'000);

  auto p = Make(0);
  Step(*p, 1000, 1);
  EXPECT_EQ(entry_.Frequency, 101);  // P 100 + I 1
  EXPECT_EQ(entry_.WindowsFreqDelta, 101);
  EXPECT_EQ(entry_.PComponent, 100);
  EXPECT_EQ(entry_.IComponent, 1);
  EXPECT_EQ(entry_.DComponent, 0);
  EXPECT_EQ(p->integral(), 1);

  // Offsets are cut toward zero before use.
  auto q = Make(0);
  Step(*q, 10.9, 1);
  EXPECT_DOUBLE_EQ(q->integral(), 0.001 * 10);
  Step(*q, -10.9, 2);
  EXPECT_NEAR(q->integral(), 0, 1e-18);
  Step(*q, NAN, 3);
  EXPECT_EQ(entry_.Frequency, 0);
}

TEST_F(PIDTest, OutputLimitStopsIntegralWindUp) {
  for (double offset : {2e9, -2e9}) {
    auto pid = Make(500);
    Step(*pid, offset, 1);
    EXPECT_EQ(entry_.Frequency, offset > 0 ? 100'000'000 : -100'000'000);
    EXPECT_EQ(pid->integral(), 500);  // unchanged while limited
    Step(*pid, 1e18, 2);              // far beyond the int64 range of ppb: saturates, no overflow
    EXPECT_EQ(entry_.Frequency, 100'000'000);
  }
}

TEST_F(PIDTest, DerivativeFromTheLastSevenPoints) {
  auto pid = Make(0);
  ASSERT_EQ(pid->ApplyCoefficientsPatch(0.0, 0.0, 1e6, std::nullopt, std::nullopt),
            "coefficients updated");
  // 97..103 ns at 1 s spacing: slope 1 ns/s (gradient 0.01), mean 100: D = 2 x 0.01 x KD.
  for (int i = 0; i < 7; ++i) {
    Step(*pid, 97 + i, i);
    if (i < 6) {
      EXPECT_EQ(entry_.DComponent, 0) << i;
    }
  }
  EXPECT_NEAR(entry_.DComponent, 20'000, 1);
  EXPECT_NEAR(entry_.Frequency, 20'000, 1);
}

TEST_F(PIDTest, IntervalScalingReplacesPatches) {
  auto pid = Make(0);
  EXPECT_EQ(
      pid->ApplyCoefficientsPatch(0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
      "coefficients updated");
  EXPECT_EQ(pid->coefficients().KP, 0.5);
  pid->UpdatePPS(-3);
  const AlgoCoefficients c = pid->coefficients();
  EXPECT_DOUBLE_EQ(c.KP, 0.1 * std::pow(0.125, -0.3));
  EXPECT_DOUBLE_EQ(c.KI, 0.001 * std::pow(0.125, 0.3));
  EXPECT_DOUBLE_EQ(c.KD, std::pow(0.125, 0.1));
  EXPECT_NEAR(c.KP, 0.18661, 1e-5);
  EXPECT_NEAR(c.KI, 0.00053589, 1e-8);
  EXPECT_NEAR(c.KD, 0.81225, 1e-5);
  // An interval from the network is clamped before 2^n.
  pid->UpdatePPS(100);
  EXPECT_DOUBLE_EQ(pid->coefficients().KP, 0.1 * std::pow(128.0, -0.3));
}

TEST_F(PIDTest, CoefficientPatchStopsAtTheFirstInvalidField) {
  auto pid = Make(0);
  EXPECT_EQ(pid->ApplyCoefficientsPatch(0.5, NAN, 3.0, std::nullopt, std::nullopt),
            "invalid I coefficient");
  AlgoCoefficients c = pid->coefficients();
  EXPECT_EQ(c.KP, 0.5);
  EXPECT_EQ(c.KI, 0.001);
  EXPECT_EQ(c.KD, 1.0);
  EXPECT_EQ(
      pid->ApplyCoefficientsPatch(INFINITY, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
      "invalid P coefficient");
  EXPECT_EQ(pid->ApplyCoefficientsPatch(std::nullopt, std::nullopt, -INFINITY, std::nullopt,
                                        std::nullopt),
            "invalid D coefficient");
  EXPECT_EQ(pid->ApplyCoefficientsPatch(std::nullopt, std::nullopt, std::nullopt, 0, 5),
            "divisor cannot be 0");
  EXPECT_EQ(pid->ApplyCoefficientsPatch(std::nullopt, std::nullopt, std::nullopt, 7, -3),
            "coefficients updated");
  c = pid->coefficients();
  EXPECT_EQ(c.DIVISOR, 7);
  EXPECT_EQ(c.STEERINGLIMIT, -3);
}

TEST(CoefficientStoreTest, ConfiguredValuesAndTheirLogLines) {
  zell::StartLogCapture();
  config::AlgoCoefficients master{-1, 0.002, -1, 0};
  config::AlgoCoefficients slave{0.3, -1, NAN, 2.9};
  CoefficientStore store(master, slave, logging::NewLogger("AlgoCoefficientStore"));
  const auto lines = zell::TakeCapturedLogs();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("Determining master clock algo coefficients"));
  EXPECT_THAT(all, HasSubstr("Determining slave clock(s) algo coefficients"));
  EXPECT_THAT(all,
              HasSubstr("The algo denominator cannot be set to 0 and has been increased to 0.01"));
  EXPECT_THAT(all, HasSubstr("Setting I coefficient from config file"));
  EXPECT_THAT(all, Not(HasSubstr("Setting D coefficient from config file")));  // NaN refused

  EXPECT_EQ(store.master()->KP, 0.1);
  EXPECT_EQ(store.master()->KI, 0.002);
  EXPECT_EQ(store.master()->DIVISOR, 0);  // 0.01 cut toward zero
  EXPECT_EQ(store.slave()->KP, 0.3);
  EXPECT_EQ(store.slave()->DIVISOR, 2);
  EXPECT_EQ(store.slave()->KD, 1.0);

  EXPECT_EQ(store.GetCoefficientsForType(SLAVE, 0), store.slave());
  EXPECT_EQ(store.GetCoefficientsForType(MASTER, 0), store.master());
  EXPECT_EQ(store.GetCoefficientsForType(4, 0), nullptr);
  EXPECT_NE(store.GetCoefficientsForType(HWTS_STD, 0), store.GetCoefficientsForType(HWTS_STD, 0));
  EXPECT_EQ(store.GetCoefficientsForType(SWTS_STD, 0)->KI, 0.001);  // built-ins, not the master

  // Configured gains reach the PID, scaled with the interval like the built-ins.
  AlgoPIDRegistry registry;
  AlgoPIDOptions o;
  o.uri = "system";
  auto pid = NewAlgoPID(o, store, registry);
  EXPECT_EQ(pid->coefficients().KI, 0.002);
  pid->UpdatePPS(-3);
  EXPECT_DOUBLE_EQ(pid->coefficients().KI, 0.002 * std::pow(0.125, 0.3));

  store.ChangeSteeringCoefficients(AlgoCoefficients{0, 0.5, 0, 10000, 1000000}, MASTER);
  EXPECT_EQ(store.master()->KP, 0.1);
  EXPECT_EQ(store.master()->KI, 0.5);
  EXPECT_EQ(store.master()->DIVISOR, 10000);
  EXPECT_EQ(store.master()->STEERINGLIMIT, 1000000);
}

// Configured coefficients as a user may write them (YAML accepts .nan and .inf) against what the
// PID and the PI then do. A refused value keeps the built-in and says so, naming the key; the
// PI's gains never come from these keys.
TEST(SteeringCoefficientSafetyTest, ConfiguredInputsToPIDAndPI) {
  struct Case {
    const char* name;
    double value;
    bool accepted;
    const char* warning;  // nullptr: no warning
  };
  const Case cases[] = {
      {"NaN", NAN, false, "is not a finite number (NaN): keeping "},
      {"+Inf", INFINITY, false, "is not a finite number (+Inf): keeping "},
      {"-Inf", -INFINITY, false, "is not a finite number (-Inf): keeping "},
      {"negative", -0.5, false,
       "is negative (-0.5), which would steer the clock away from its reference: keeping "},
      {"unset", -1, false, nullptr},
      {"zero", 0, true, nullptr},
      {"normal", 0.3, true, nullptr},
  };
  struct Key {
    const char* name;
    double config::AlgoCoefficients::*field;
    double AlgoCoefficients::*gain;
    const char* info;
  };
  const Key keys[] = {
      {"p_coefficient", &config::AlgoCoefficients::p_coefficient, &AlgoCoefficients::KP,
       "Setting P coefficient from config file"},
      {"i_coefficient", &config::AlgoCoefficients::i_coefficient, &AlgoCoefficients::KI,
       "Setting I coefficient from config file"},
      {"d_coefficient", &config::AlgoCoefficients::d_coefficient, &AlgoCoefficients::KD,
       "Setting D coefficient from config file"},
  };
  config::Config& live = config::GetAppConfig();
  const config::AlgoCoefficients saved_master = live.clock_sync.advanced.steering.master;
  const config::AlgoCoefficients saved_slave = live.clock_sync.advanced.steering.slave;

  for (const Case& c : cases) {
    for (const Key& k : keys) {
      for (int role : {MASTER, SLAVE}) {
        const std::string where =
            std::string(c.name) + " " + k.name + (role == MASTER ? " m" : " s");
        config::AlgoCoefficients section = config::kDefaultAlgoCoefficients;
        section.*k.field = c.value;
        const config::AlgoCoefficients& master =
            role == MASTER ? section : config::kDefaultAlgoCoefficients;
        const config::AlgoCoefficients& slave =
            role == SLAVE ? section : config::kDefaultAlgoCoefficients;

        zell::StartLogCapture();
        CoefficientStore store(master, slave, logging::NewLogger("AlgoCoefficientStore"));
        std::string logs;
        for (const auto& l : zell::TakeCapturedLogs()) logs += l + "\n";
        const AlgoCoefficients built_in;
        const double want = c.accepted ? c.value : built_in.*k.gain;
        const auto& record = role == MASTER ? store.master() : store.slave();
        EXPECT_EQ((*record).*k.gain, want) << where;

        const std::string key = std::string("clock_sync.advanced.steering.") +
                                (role == MASTER ? "master." : "slave.") + k.name;
        if (c.warning != nullptr) {
          EXPECT_THAT(logs, HasSubstr(key + " " + c.warning + FormatFloat(built_in.*k.gain)))
              << where;
        } else {
          EXPECT_THAT(logs, Not(HasSubstr(key))) << where;
        }
        EXPECT_EQ(logs.find(k.info) != std::string::npos, c.accepted) << where;

        // The PID of that role: one step of 1000 ns from rest at interval 0 is P + I
        // (D needs seven points): the refused cases steer like the built-ins.
        AlgoPIDRegistry registry;
        AlgoPIDOptions o;
        o.uri = "system";
        o.coefficient_role = role;
        auto pid = NewAlgoPID(o, store, registry);
        logging::AlgoLogEntry e;
        pid->CalculateFrequency(1000, LocalTime{}, e);
        const AlgoCoefficients used = pid->coefficients();
        EXPECT_EQ(used.*k.gain, want) << where;
        EXPECT_EQ(e.Frequency, TruncToInt64(used.KP * 1000 + used.KI * 1000)) << where;
        EXPECT_TRUE(std::isfinite(pid->integral())) << where;
        if (!c.accepted) {
          EXPECT_EQ(e.Frequency, 101) << where;
        }

        // The PI made from the same configuration keeps its timestamp type's scales.
        live.clock_sync.advanced.steering.master = master;
        live.clock_sync.advanced.steering.slave = slave;
        for (const char* algo : {"alpha", "gamma"}) {
          for (const char* uri : {"system", "eth0"}) {
            auto pi = std::dynamic_pointer_cast<Pi>(NewAlgorithmByName(algo, uri, 0, role).algo);
            ASSERT_TRUE(pi) << where;
            const bool hw = std::string(algo) == "alpha" && std::string(uri) == "eth0";
            EXPECT_EQ(pi->core().kp, hw ? 0.7 : 0.1) << where << " " << algo << " " << uri;
            EXPECT_EQ(pi->core().ki, hw ? 0.3 : 0.001) << where << " " << algo << " " << uri;
          }
        }
      }
    }
  }
  live.clock_sync.advanced.steering.master = saved_master;
  live.clock_sync.advanced.steering.slave = saved_slave;

  // The denominator takes part in no computation, but a non-finite one is refused too (cut to
  // an integer it would silently read 0 or the int64 limit); a negative one is its built-in's
  // kind and stays accepted.
  zell::StartLogCapture();
  CoefficientStore store(config::AlgoCoefficients{-1, -1, -1, NAN},
                         config::AlgoCoefficients{-1, -1, -1, -7.5},
                         logging::NewLogger("AlgoCoefficientStore"));
  std::string logs;
  for (const auto& l : zell::TakeCapturedLogs()) logs += l + "\n";
  EXPECT_EQ(store.master()->DIVISOR, -100000);
  EXPECT_THAT(logs, HasSubstr("clock_sync.advanced.steering.master.denominator is not a finite "
                              "number (NaN): keeping -100000"));
  EXPECT_EQ(store.slave()->DIVISOR, -7);
}

TEST_F(PIDTest, RegistryTable) {
  EXPECT_EQ(registry_.FormatTable(), "No PID steering instances registered.\n");
  auto a = Make(0, SWTS, std::string(51, 'a'));
  auto b = Make(0, HWTS, std::string(50, 'b'));
  auto gone = Make(0, SWTS, "gone");
  EXPECT_EQ(a->regID(), 1u);
  EXPECT_EQ(b->regID(), 2u);
  EXPECT_EQ(registry_.Get(2), b);
  EXPECT_EQ(registry_.Get(9), nullptr);
  gone.reset();
  EXPECT_EQ(registry_.Get(3), nullptr);

  // Each coefficient store gets a small number in the order the rows meet it; no memory address
  // reaches the user (it would give away where the heap lies).
  const std::string table = registry_.FormatTable();
  const std::string line_a = a->cliDescribeLine().text;
  EXPECT_EQ(line_a, "0.1/0.001/1  -100000    10000         no     ");
  const std::string want =
      "PID instances (coeffs# = coefficient store; same number means shared coefficients):\n"
      "ID     URI                                                 KP/KI/KD  divisor  limit  "
      "tuner  coeffs#\n"
      "    1  " +
      std::string(47, 'a') + "...  " + line_a + "#1\n" + "    2  " + std::string(50, 'b') + "  " +
      b->cliDescribeLine().text + "#2\n";
  EXPECT_EQ(table, want);
  EXPECT_EQ(table.find("0x"), std::string::npos) << table;
  EXPECT_EQ(registry_.FormatTable(), table);

  // Gains print with their shortest round-trip digits, as Go's %g does (not six digits).
  a->UpdatePPS(-3);
  EXPECT_THAT(
      a->cliDescribeLine().text,
      ::testing::StartsWith("0.18660659830736148/0.0005358867312681466/0.8122523963562355  "));
  ASSERT_EQ(a->ApplyCoefficientsPatch(1e-7, 2.5e21, 1e6, std::nullopt, std::nullopt),
            "coefficients updated");
  EXPECT_THAT(a->cliDescribeLine().text, ::testing::StartsWith("1e-07/2.5e+21/1e+06  "));

  // Records shared between instances (the slave record) carry one number and are pointed out.
  a->UpdateCoefficients(SLAVE);
  b->UpdateCoefficients(SLAVE);
  const std::string shared = registry_.FormatTable();
  EXPECT_THAT(shared, HasSubstr("     #1\n    2  "));
  EXPECT_THAT(shared, ::testing::EndsWith("     #1\n\nNote: multiple rows may reference the same "
                                          "coefficient store (e.g. all slave clocks).\n"));
}

// A patch swaps (KP, KI) between (1/8, 1/1024) and (1/4, 1/512) while the servo computes; every
// value is a binary fraction, so with an offset of 1024 ns the terms are exact: P = 128 or 256
// and the integral grows by 1 or 2, always P = 128 x the integral's step. A computation that read
// KP from one patch and KI from another (a patch interleaving with it) would break that.
TEST_F(PIDTest, PatchesAndStepsDoNotInterleave) {
  auto pid = Make(0);
  ASSERT_EQ(pid->ApplyCoefficientsPatch(0.125, 0.125 / 128, 0.0, std::nullopt, std::nullopt),
            "coefficients updated");
  std::atomic<bool> done{false};
  std::atomic<int> patches{0};
  std::thread patcher([&] {
    for (int i = 0; !done.load(); ++i) {
      const double kp = i % 2 ? 0.25 : 0.125;
      pid->ApplyCoefficientsPatch(kp, kp / 128, std::nullopt, std::nullopt, std::nullopt);
      registry_.FormatTable();
      ++patches;
    }
  });
  while (patches.load() == 0) std::this_thread::yield();
  logging::AlgoLogEntry e;
  double integral = 0;
  int steps[3] = {0, 0, 0};
  // Both pairs must have been computed with while the patches ran, or nothing was shown.
  for (int i = 0; i < 4000 || ((steps[1] < 100 || steps[2] < 100) && i < 1'000'000); ++i) {
    pid->CalculateFrequency(1024, At(i), e);
    const double step = e.IComponent - integral;
    integral = e.IComponent;
    ASSERT_TRUE(step == 1 || step == 2) << i << " " << step;
    ASSERT_EQ(e.PComponent, 128 * step) << i;
    ASSERT_EQ(e.Frequency, e.PComponent + e.IComponent) << i;  // D is 0
    ++steps[static_cast<int>(step)];
  }
  done = true;
  patcher.join();
  EXPECT_GE(steps[1], 100);
  EXPECT_GE(steps[2], 100);
  EXPECT_EQ(pid->integral(), integral);
}

TEST(AlgoFactoryTest, NamesSelectAlgorithmsAndTimestampTypes) {
  struct Case {
    const char* name;
    const char* uri;
    const char* chosen;
    int ts;
    bool pid, pi, linreg;
  };
  const Case cases[] = {
      {"rho", "eth0", "rho", SWTS, true, false, false},
      {"sigma", "system", "sigma", SWTS, true, false, false},
      {"sigma", "eth0", "sigma", HWTS, true, false, false},
      {"SIGMA", "system", "sigma", SWTS, true, false, false},
      {"", "system", "sigma", SWTS, true, false, false},
      {"alpha", "system", "alpha", SWTS, false, true, false},
      {"alpha", "eth0", "alpha", HWTS, false, true, false},
      {"gamma", "eth0", "gamma", SWTS, false, true, false},
      {"beta", "system", "beta", SWTS, false, false, true},
  };
  for (const Case& c : cases) {
    AlgoChoice choice = NewAlgorithmByName(c.name, c.uri, 0);
    ASSERT_TRUE(choice.algo) << c.name;
    EXPECT_EQ(choice.name, c.chosen) << c.name;
    EXPECT_EQ(dynamic_cast<AlgoPID*>(choice.algo.get()) != nullptr, c.pid) << c.name;
    EXPECT_EQ(dynamic_cast<Pi*>(choice.algo.get()) != nullptr, c.pi) << c.name;
    EXPECT_EQ(dynamic_cast<LinReg*>(choice.algo.get()) != nullptr, c.linreg) << c.name;
    if (!c.linreg) {
      EXPECT_EQ(choice.ts_type, c.ts) << c.name << " " << c.uri;
    }
    if (auto* pi = dynamic_cast<Pi*>(choice.algo.get())) {
      EXPECT_EQ(pi->core().kp, c.ts == HWTS ? 0.7 : 0.1);
    }
    if (auto* pid = dynamic_cast<AlgoPID*>(choice.algo.get())) {
      EXPECT_EQ(GetAlgoPIDByID(pid->regID()), choice.algo);
    }
  }
}

}  // namespace
}  // namespace quorvane::servo::algos
