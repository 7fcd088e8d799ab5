// The default steering algorithm: a PID controller whose derivative term is the least-squares
// slope of the last seven (local time, offset) points, weighted by log10 of their mean offset;
// and the process-wide registry of PID instances that the servo commands list and patch.
//
// Locks: coef_mu_ (per instance) guards the coefficient record and the computation; the registry
// has its own read-write lock and never calls an instance while holding it. Neither is taken
// while holding the other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "clocksync/servo/algos/algo.h"
#include "clocksync/servo/algos/best_fit.h"
#include "clocksync/servo/algos/coefficients.h"
#include "clocksync/servo/algos/pid_tuner.h"
#include "logging/logger.h"

namespace quorvane::servo::algos {

// The PID's normal output limit, ppb.
inline constexpr int64_t kReasonableFrequency = 100'000'000;

struct AlgoPIDOptions {
  std::string uri{};
  int64_t max_adjust = 0;   // the device's maximum adjustment; 0 = none
  double current_freq = 0;  // the clock's read-back frequency: integral and output start here
  int ts_type = SWTS;
  int coefficient_role = MASTER;  // which configured section the gains come from
  bool enable_logging = false;    // clock_sync.advanced.steering.algo_logging
  // The online tuner rewrites the gains every cycle. Off for every PID the agent makes.
  bool use_pid_tuner = false;
  OnlinePIDTunerOptions tuner{};
};

class AlgoPID final : public Algorithm {
 public:
  // Fetches its coefficients (UpdatePPS(0)). Does not register itself: use NewAlgoPID.
  AlgoPID(AlgoPIDOptions options, const CoefficientStore& store);

  int CalculateFrequency(double offset_ns, LocalTime local, logging::AlgoLogEntry& entry) override;
  void ResetServo() override {}
  void SetTSType(int type) override;
  void UpdateClockFreq(double) override {}
  void UpdatePPS(int8_t interval) override;

  // Installs a fresh interval-scaled record (patches made by commands are lost).
  void UpdateCoefficients(int type);
  // Patch from the servo commands; fields in order P, I, D, divisor, limit; the first invalid
  // one ends the patch (earlier fields stay changed). Returns the reply text.
  std::string ApplyCoefficientsPatch(std::optional<double> p, std::optional<double> i,
                                     std::optional<double> d, std::optional<int64_t> divisor,
                                     std::optional<int64_t> limit);
  // A row of the "show servo pid" table without its last column: `text` ends where the number of
  // the coefficient record goes, and `store` identifies that record (null when there is none, and
  // then `text` is the whole row). The identity stays in the process: the table prints a small
  // number for it, never the address.
  struct DescribeLine {
    std::string text;
    const void* store = nullptr;
  };
  DescribeLine cliDescribeLine() const;

  const std::string& uri() const { return uri_; }
  uint64_t regID() const { return reg_id_; }
  void set_reg_id(uint64_t id) { reg_id_ = id; }
  AlgoCoefficients coefficients() const;  // copy, for tests and commands
  bool has_tuner() const { return tuner_ != nullptr; }
  double integral() const;
  int64_t last_frequency() const;

 private:
  std::pair<int64_t, bool> EnforceAdjustmentLimit(int64_t v) const;

  int64_t last_offset_ = 0;
  int64_t last_frequency_;
  double integral_;
  std::shared_ptr<AlgoCoefficients> coefficients_;
  BestFitFiltered best_fit_d_{DEFAULTBESTFITSIZE};
  logging::Logger logger_;
  bool enable_logging_;
  std::string uri_;
  int64_t max_adjust_;
  int8_t interval_ = 0;
  int64_t reasonable_frequency_ = kReasonableFrequency;
  int sw_ts_;
  std::unique_ptr<OnlinePIDTuner> tuner_;  // guarded by coef_mu_
  int coefficient_role_;
  const CoefficientStore& store_;
  mutable std::mutex coef_mu_;
  uint64_t reg_id_ = 0;
};

// Registry of PID instances: ids 1, 2, 3 ... in creation order, never removed. It holds weak
// references, so an instance whose host clock is gone is skipped like a missing one.
class AlgoPIDRegistry {
 public:
  uint64_t Register(const std::shared_ptr<AlgoPID>& pid);
  std::shared_ptr<AlgoPID> Get(uint64_t id) const;
  // The text of "show servo pid".
  std::string FormatTable() const;

 private:
  mutable std::shared_mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::weak_ptr<AlgoPID>> instances_;
};

AlgoPIDRegistry& GetAlgoPIDRegistry();

// Creates a PID and registers it (in `registry`, default the process-wide one).
std::shared_ptr<AlgoPID> NewAlgoPID(AlgoPIDOptions options, const CoefficientStore& store,
                                    AlgoPIDRegistry& registry);
std::shared_ptr<AlgoPID> NewAlgoPID(AlgoPIDOptions options);  // process-wide store and registry

uint64_t registerAlgoPID(const std::shared_ptr<AlgoPID>& pid);
std::shared_ptr<AlgoPID> GetAlgoPIDByID(uint64_t id);
std::string FormatRegisteredAlgoPIDTable();

}  // namespace quorvane::servo::algos
