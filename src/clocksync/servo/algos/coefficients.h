// PID coefficient records and the process-wide store that builds them from configuration.
//
// The store holds a master and a slave record built from clock_sync.advanced.steering.master and
// .slave (a value of -1 keeps the built-in; a non-finite value or a negative gain is refused). PID
// instances take a fresh record scaled to the message interval; its base is the record of their
// role, so configured gains reach the servo and, left at -1, the built-ins are used unchanged.
//
// The master and slave records are changed only during start-up, before any servo reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::servo::algos {

struct AlgoCoefficients {
  double KP = 0.1;
  double KI = 0.001;
  double KD = 1.0;
  int64_t DIVISOR = -100000;      // stored, patched and shown; takes part in no computation
  int64_t STEERINGLIMIT = 10000;  // last fallback of the PID's output limit
};

class CoefficientStore {
 public:
  // Logs the "Determining ..." lines and builds both records.
  CoefficientStore(const config::AlgoCoefficients& master, const config::AlgoCoefficients& slave,
                   logging::Logger logger);

  // A new record with the built-ins, overridden by every value that is not -1. A value that is
  // not a finite number, or a negative gain (P, I or D: it would steer the clock away from its
  // reference, or let a NaN make the PID write 0 ppb for ever), is refused with a warning naming
  // its key, and the built-in stays. A denominator of exactly 0 is raised to 0.01 with an error
  // line. The type (MASTER or SLAVE) names the key in warnings; it does not change the result.
  std::shared_ptr<AlgoCoefficients> GetCoefficients(int type, double p, double i, double d,
                                                    double denominator) const;
  // SLAVE / MASTER: the shared record itself; HWTS_STD / SWTS_STD: a fresh built-in record scaled
  // to the interval (KP x s^-0.3, KI x s^0.3, KD x s^0.1, s = 2^interval); others: nullptr.
  std::shared_ptr<AlgoCoefficients> GetCoefficientsForType(int type, int interval) const;
  // A fresh copy of the MASTER or SLAVE record scaled to the interval like the *_STD records.
  // With nothing configured it equals GetCoefficientsForType(SWTS_STD, interval).
  std::shared_ptr<AlgoCoefficients> GetScaledCoefficients(int role, int interval) const;
  // Copies KP/KI/KD when non-zero (or NaN), DIVISOR and STEERINGLIMIT when non-zero.
  void ChangeSteeringCoefficients(const AlgoCoefficients& changes, int type);

  const std::shared_ptr<AlgoCoefficients>& master() const { return master_; }
  const std::shared_ptr<AlgoCoefficients>& slave() const { return slave_; }

 private:
  // Whether a configured value may replace the built-in; logs why not.
  bool Acceptable(int type, std::string_view key, double v, double built_in, bool gain) const;

  logging::Logger logger_;
  std::shared_ptr<AlgoCoefficients> master_;
  std::shared_ptr<AlgoCoefficients> slave_;
};

// Process-wide store, built from the live configuration on first use.
CoefficientStore& GetCoefficientStore();

// Scales gains to the message interval in place.
void ScaleToInterval(AlgoCoefficients& c, int interval);

}  // namespace quorvane::servo::algos
