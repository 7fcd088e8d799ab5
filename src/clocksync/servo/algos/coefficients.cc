#include "clocksync/servo/algos/coefficients.h"

#include <cmath>

#include "clocksync/servo/algos/algo.h"
#include "common/numeric.h"
#include "config/access.h"

namespace quorvane::servo::algos {
namespace {

bool IsSet(double v) { return v != -1; }  // NaN compares unequal: counts as set

void Copy(AlgoCoefficients& dst, const AlgoCoefficients& changes) {
  if (changes.KP != 0) dst.KP = changes.KP;
  if (changes.KI != 0) dst.KI = changes.KI;
  if (changes.KD != 0) dst.KD = changes.KD;
  if (changes.DIVISOR != 0) dst.DIVISOR = changes.DIVISOR;
  if (changes.STEERINGLIMIT != 0) dst.STEERINGLIMIT = changes.STEERINGLIMIT;
}

}  // namespace

void ScaleToInterval(AlgoCoefficients& c, int interval) {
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

std::shared_ptr<AlgoCoefficients> CoefficientStore::GetCoefficients(int /*type*/, double p,
                                                                    double i, double d,
                                                                    double denominator) const {
  if (denominator == 0) {
    logger_.Error("The algo denominator cannot be set to 0 and has been increased to 0.01");
    denominator = 0.01;
  }
  auto c = std::make_shared<AlgoCoefficients>();
  if (IsSet(p)) {
    logger_.Info("Setting P coefficient from config file");
    c->KP = p;
  }
  if (IsSet(i)) {
    logger_.Info("Setting I coefficient from config file");
    c->KI = i;
  }
  if (IsSet(d)) {
    logger_.Info("Setting D coefficient from config file");
    c->KD = d;
  }
  if (IsSet(denominator)) {
    logger_.Info("Setting denominator from config file");
    c->DIVISOR = TruncToInt64(denominator);
  }
  return c;
}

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
  auto c = std::make_shared<AlgoCoefficients>(*base);
  ScaleToInterval(*c, interval);
  return c;
}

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
  static CoefficientStore* store = [] {
    const auto& steering = config::GetAppConfig().clock_sync.advanced.steering;
    return new CoefficientStore(steering.master, steering.slave,
                                logging::NewLogger("AlgoCoefficientStore"));
  }();
  return *store;
}

}  // namespace quorvane::servo::algos
