/*
 * Builds one coefficient set for the master role and one for the slave role, laying accepted
 * configuration values over the built-in defaults. Readers get either the stored object or a copy
 * scaled to the message interval. A runtime change edits the stored sets, so it shows at once
 * through the shared object but reaches scaled copies only when they are fetched again.
 */
#include "clocksync/servo/algos/coefficients.h"

#include <cmath>
#include <string_view>

#include "clocksync/servo/algos/algo.h"
#include "common/gofmt.h"
#include "common/numeric.h"
#include "config/access.h"

namespace quorvane::servo::algos {
namespace {

// -1 in the configuration means "not set". It is exactly representable as a double, so a plain
// comparison is enough.
bool IsSet(double v) { return v != -1; }

std::string_view SectionKey(int type) {
  switch (type) {
    case MASTER:
      return "clock_sync.advanced.steering.master";
    case SLAVE:
      return "clock_sync.advanced.steering.slave";
    default:
      return "clock_sync.advanced.steering";
  }
}

// Zero means "leave as is", so a change can carry just the fields it wants to alter, and cannot
// set a field to 0.
void Copy(AlgoCoefficients& dst, const AlgoCoefficients& changes) {
  if (changes.KP != 0) dst.KP = changes.KP;
  if (changes.KI != 0) dst.KI = changes.KI;
  if (changes.KD != 0) dst.KD = changes.KD;
  if (changes.DIVISOR != 0) dst.DIVISOR = changes.DIVISOR;
  if (changes.STEERINGLIMIT != 0) dst.STEERINGLIMIT = changes.STEERINGLIMIT;
}

}  // namespace

void ScaleToInterval(AlgoCoefficients& c, int interval) {
  // Longer intervals raise KI and KD and lower KP. Interval 2 gives s = 4, so KI is multiplied by
  // about 1.52, KP by 0.66 and KD by 1.15; interval 0 gives s = 1 and changes nothing. The clamp
  // holds s between 1/128 and 128.
  const double s = std::ldexp(1.0, ClampInterval(interval));
  c.KI *= std::pow(s, 0.3);
  c.KP *= std::pow(s, -0.3);
  c.KD *= std::pow(s, 0.1);
}

CoefficientStore::CoefficientStore(const config::AlgoCoefficients& master,
                                   const config::AlgoCoefficients& slave, logging::Logger logger)
    : logger_(std::move(logger)) {
  logger_.Info("Determining master clock algo coefficients");
  master_ = GetCoefficients(MASTER, master.p_coefficient, master.i_coefficient,
                            master.d_coefficient, master.denominator);
  logger_.Info("Determining slave clock(s) algo coefficients");
  slave_ = GetCoefficients(SLAVE, slave.p_coefficient, slave.i_coefficient, slave.d_coefficient,
                           slave.denominator);
}

bool CoefficientStore::Acceptable(int type, std::string_view key, double v, double built_in,
                                  bool gain) const {
  // NaN passes IsSet and would also pass the sign test below, since its comparisons with numbers
  // are false, so it has to be caught here.
  if (!std::isfinite(v)) {
    logger_.Warn("{}.{} is not a finite number ({}): keeping {}", SectionKey(type), key,
                 FormatFloat(v), FormatFloat(built_in));
    return false;
  }
  if (gain && v < 0) {
    logger_.Warn(
        "{}.{} is negative ({}), which would steer the clock away from its reference: "
        "keeping {}",
        SectionKey(type), key, FormatFloat(v), FormatFloat(built_in));
    return false;
  }
  return true;
}

std::shared_ptr<AlgoCoefficients> CoefficientStore::GetCoefficients(int type, double p, double i,
                                                                    double d,
                                                                    double denominator) const {
  if (denominator == 0) {
    logger_.Error("The algo denominator cannot be set to 0 and has been increased to 0.01");
    denominator = 0.01;
  }
  auto c = std::make_shared<AlgoCoefficients>();
  // IsSet comes first, so an unset -1 is skipped silently instead of being warned about as a
  // negative gain. A rejected value leaves the built-in in place.
  if (IsSet(p) && Acceptable(type, "p_coefficient", p, c->KP, true)) {
    logger_.Info("Setting P coefficient from config file");
    c->KP = p;
  }
  if (IsSet(i) && Acceptable(type, "i_coefficient", i, c->KI, true)) {
    logger_.Info("Setting I coefficient from config file");
    c->KI = i;
  }
  if (IsSet(d) && Acceptable(type, "d_coefficient", d, c->KD, true)) {
    logger_.Info("Setting D coefficient from config file");
    c->KD = d;
  }
  if (IsSet(denominator) &&
      Acceptable(type, "denominator", denominator, static_cast<double>(c->DIVISOR), false)) {
    logger_.Info("Setting denominator from config file");
    c->DIVISOR = TruncToInt64(denominator);
  }
  return c;
}

// For SLAVE and MASTER the caller shares the stored object, unscaled, and sees later changes to
// it; interval is ignored. The two STD types get a new set of scaled built-ins that ignores the
// configuration. Other types give null, which callers must check.
std::shared_ptr<AlgoCoefficients> CoefficientStore::GetCoefficientsForType(int type,
                                                                           int interval) const {
  switch (type) {
    case SLAVE:
      return slave_;
    case MASTER:
      return master_;
    case HWTS_STD:
    case SWTS_STD: {
      auto c = std::make_shared<AlgoCoefficients>();
      ScaleToInterval(*c, interval);
      return c;
    }
    default:
      return nullptr;
  }
}

std::shared_ptr<AlgoCoefficients> CoefficientStore::GetScaledCoefficients(int role,
                                                                          int interval) const {
  const auto& base = role == SLAVE ? slave_ : master_;
  // Scaling works on a copy; done on the stored set, it would compound with each call. A role
  // other than SLAVE gets the master set.
  auto c = std::make_shared<AlgoCoefficients>(*base);
  ScaleToInterval(*c, interval);
  return c;
}

// Edits the sets in place rather than replacing the pointers, so holders of a shared set see the
// change. Types other than SLAVE and MASTER are ignored.
void CoefficientStore::ChangeSteeringCoefficients(const AlgoCoefficients& changes, int type) {
  if (type == SLAVE) {
    logger_.Info("Changing Steering Coefficients for the slave clock(s)");
    Copy(*slave_, changes);
  } else if (type == MASTER) {
    logger_.Info("Changing Steering Coefficients for the master clock");
    Copy(*master_, changes);
  }
}

CoefficientStore& GetCoefficientStore() {
  // The configuration is read on the first call only. The store is never deleted, so it stays
  // usable during static destruction at exit.
  static CoefficientStore* store = [] {
    const auto& steering = config::GetAppConfig().clock_sync.advanced.steering;
    return new CoefficientStore(steering.master, steering.slave,
                                logging::NewLogger("AlgoCoefficientStore"));
  }();
  return *store;
}

}  // namespace quorvane::servo::algos
