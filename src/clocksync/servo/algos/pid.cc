/*
 * Computes a frequency from each offset as integral plus proportional plus derivative part, and
 * keeps a numbered list of the controllers for commands. Setting the interval or timestamp type
 * installs a new gain record from the store; the next CalculateFrequency reads it, and patches
 * edit it in place, all under coef_mu_. NewAlgoPID ties the halves together by building an
 * instance and registering it.
 */
#include "clocksync/servo/algos/pid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/gofmt.h"
#include "common/numeric.h"

namespace quorvane::servo::algos {

// Members initialise in the order the class declares them, so logger_ reads o.uri before uri_
// moves it away. The store is held by reference and must outlive the PID. UpdatePPS(0) comes
// before the tuner, which starts from the gains it fetches.
AlgoPID::AlgoPID(AlgoPIDOptions o, const CoefficientStore& store)
    : last_frequency_(TruncToInt64(o.current_freq)),
      integral_(o.current_freq),
      logger_("Servo/Algos/PID/" + o.uri),
      enable_logging_(o.enable_logging),
      uri_(std::move(o.uri)),
      max_adjust_(o.max_adjust),
      sw_ts_(o.ts_type),
      coefficient_role_(o.coefficient_role),
      store_(store) {
  UpdatePPS(0);
  if (o.use_pid_tuner) {
    std::lock_guard lk(coef_mu_);
    tuner_ = NewOnlinePIDTuner(coefficients_->KP, coefficients_->KI, coefficients_->KD,
                               std::move(o.tuner));
  }
}

void AlgoPID::UpdatePPS(int8_t interval) {
  interval_ = static_cast<int8_t>(ClampInterval(interval));
  {
    // The lock ends with this block because UpdateCoefficients takes the same non-recursive mutex
    // and would deadlock.
    std::lock_guard lk(coef_mu_);
    if (tuner_) tuner_->SetInterval(interval_);
  }
  UpdateCoefficients(sw_ts_ != 0 ? HWTS_STD : SWTS_STD);
}

void AlgoPID::SetTSType(int type) {
  sw_ts_ = type;
  UpdatePPS(interval_);
}

void AlgoPID::UpdateCoefficients(int type) {
  // Both standard types scale the same base; the role picks the configured section.
  auto fresh = (type == HWTS_STD || type == SWTS_STD)
                   ? store_.GetScaledCoefficients(coefficient_role_, interval_)
                   : store_.GetCoefficientsForType(type, interval_);
  // The record is built before locking and only swapped in here, so a calculation in progress
  // finishes with the old gains.
  std::lock_guard lk(coef_mu_);
  coefficients_ = std::move(fresh);
}

// The caller must hold coef_mu_ and have a record, as STEERINGLIMIT may be read. With a
// max_adjust_ of 500000 the smaller limit wins: 700000 returns {500000, true}, while exactly
// 500000 counts as not limited.
std::pair<int64_t, bool> AlgoPID::EnforceAdjustmentLimit(int64_t v) const {
  int64_t limit = reasonable_frequency_;
  if (reasonable_frequency_ != 0 && max_adjust_ != 0) {
    limit = TruncToInt64(
        std::min(static_cast<double>(reasonable_frequency_), static_cast<double>(max_adjust_)));
  } else if (reasonable_frequency_ == 0) {
    limit = max_adjust_ != 0 ? max_adjust_ : coefficients_->STEERINGLIMIT;
  }
  limit = SaturatingAbs(limit);  // a negative limit from a patch must not invert the band
  if (v > limit) return {limit, true};
  if (v < -limit) return {-limit, true};
  return {v, false};
}

int AlgoPID::CalculateFrequency(double offset_ns, LocalTime local, logging::AlgoLogEntry& entry) {
  const int64_t o = TruncToInt64(offset_ns);
  std::lock_guard lk(coef_mu_);
  ClearAlgoLogEntry(entry);
  entry.URI.assign(uri_);
  if (!coefficients_) return SERVO_LOCKED;

  // Runs before the gains are read below, so a change by the tuner takes effect in this same
  // cycle.
  if (tuner_) tuner_->Update(static_cast<double>(o), *coefficients_);
  const int64_t t =
      std::chrono::duration_cast<std::chrono::nanoseconds>(local.time_since_epoch()).count();
  best_fit_d_.AddPoint(t, o);
  const double g = best_fit_d_.GetLeastSquaresGradientFiltered();
  const double m = best_fit_d_.GetAbsMean();

  const AlgoCoefficients& c = *coefficients_;
  const double od = static_cast<double>(o);
  const double ki_term = c.KI * od;
  const double p = c.KP * od;
  // The constant is 1 / ln 10, turning the natural log into log10: a mean of 1000 weights the
  // slope by 3, a mean of 1 by 0.
  double d = 0.4342944819032518 * std::log(m) * g * c.KD;
  if (!std::isfinite(d)) d = 0;  // m = 0, or fewer than seven points (g = 0 gives 0 anyway)

  // With KP 0.1, KI 0.001, integral 50, offset 1000 ns and d = 6, raw is 50 + 1 + 100 + 6 = 157,
  // and the integral becomes 51.
  const int64_t raw = TruncToInt64(((integral_ + ki_term) + p) + d);
  const auto [adjustment, limited] = EnforceAdjustmentLimit(raw);
  // Taken before integral_ is updated; afterwards ki_term would be counted twice.
  const double i_component = integral_ + ki_term;
  if (!limited) integral_ += ki_term;  // no wind-up while the output sits at the limit
  last_frequency_ = adjustment;
  last_offset_ = o;

  entry.Frequency = adjustment;
  // Each part is truncated on its own, so the logged parts may not add up exactly to Frequency.
  entry.PComponent = static_cast<double>(TruncToInt64(p));
  entry.IComponent = static_cast<double>(TruncToInt64(i_component));
  entry.DComponent = static_cast<double>(TruncToInt64(d));
  entry.LoggingEnabled = enable_logging_;
  entry.WindowsFreqDelta = adjustment;
  return SERVO_LOCKED;
}

// Edits the installed record in place. That is a private copy after UpdatePPS, but after
// UpdateCoefficients(MASTER) or (SLAVE) it is the store's own record, and a patch then reaches
// everyone who shares it.
std::string AlgoPID::ApplyCoefficientsPatch(std::optional<double> p, std::optional<double> i,
                                            std::optional<double> d, std::optional<int64_t> divisor,
                                            std::optional<int64_t> limit) {
  std::lock_guard lk(coef_mu_);
  if (!coefficients_) return "coefficients not initialized for this PID instance";
  AlgoCoefficients& c = *coefficients_;
  if (p) {
    if (!std::isfinite(*p)) return "invalid P coefficient";
    c.KP = *p;
  }
  if (i) {
    if (!std::isfinite(*i)) return "invalid I coefficient";
    c.KI = *i;
  }
  if (d) {
    if (!std::isfinite(*d)) return "invalid D coefficient";
    c.KD = *d;
  }
  if (divisor) {
    if (*divisor == 0) return "divisor cannot be 0";
    c.DIVISOR = *divisor;
  }
  // Takes effect only when reasonable_frequency_ and max_adjust_ are both 0; the sign does not
  // matter, as EnforceAdjustmentLimit uses the absolute value.
  if (limit) c.STEERINGLIMIT = *limit;
  return "coefficients updated";
}

AlgoPID::DescribeLine AlgoPID::cliDescribeLine() const {
  std::lock_guard lk(coef_mu_);
  if (!coefficients_) return {"(coefficients nil)", nullptr};
  const AlgoCoefficients& c = *coefficients_;
  // Shortest round-trip digits, like every other number the commands print.
  return {fmt::format("{}/{}/{}  {:<9}  {:<12}  {:<5}  ", FormatFloat(c.KP), FormatFloat(c.KI),
                      FormatFloat(c.KD), c.DIVISOR, c.STEERINGLIMIT, tuner_ ? "yes" : "no"),
          coefficients_.get()};
}

AlgoCoefficients AlgoPID::coefficients() const {
  std::lock_guard lk(coef_mu_);
  return coefficients_ ? *coefficients_ : AlgoCoefficients{};
}

double AlgoPID::integral() const {
  std::lock_guard lk(coef_mu_);
  return integral_;
}

int64_t AlgoPID::last_frequency() const {
  std::lock_guard lk(coef_mu_);
  return last_frequency_;
}

uint64_t AlgoPIDRegistry::Register(const std::shared_ptr<AlgoPID>& pid) {
  std::unique_lock lk(mu_);
  // Counting starts at 1, which leaves 0 as the reg_id_ of an unregistered PID. Registering the
  // same PID twice gives it two ids.
  const uint64_t id = ++next_id_;
  instances_[id] = pid;
  return id;
}

std::shared_ptr<AlgoPID> AlgoPIDRegistry::Get(uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = instances_.find(id);
  return it == instances_.end() ? nullptr : it->second.lock();
}

std::string AlgoPIDRegistry::FormatTable() const {
  std::vector<uint64_t> ids;
  {
    // Only the ids are copied under the lock: Get locks mu_ again, and cliDescribeLine takes the
    // instance's own mutex.
    std::shared_lock lk(mu_);
    for (const auto& [id, _] : instances_) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // Entries are not removed, so this reply means that none was ever registered; if all have
  // expired, the headings appear without rows.
  if (ids.empty()) return "No PID steering instances registered.\n";

  // Coefficient records are numbered 1, 2, ... in the order the rows meet them, so rows that
  // share a record show the same number and the table reads the same on every call.
  std::string rows;
  std::vector<const void*> stores;
  bool nil_seen = false;
  // Counts distinct records, with all rows lacking one counted together. Three rows of which two
  // share a record give keys = 2 < 3, and the closing note is printed.
  size_t keys = 0;
  size_t row_count = 0;
  for (uint64_t id : ids) {
    auto pid = Get(id);
    if (!pid) continue;
    AlgoPID::DescribeLine line = pid->cliDescribeLine();
    if (line.store == nullptr) {
      if (!nil_seen) ++keys;
      nil_seen = true;
    } else {
      auto it = std::find(stores.begin(), stores.end(), line.store);
      if (it == stores.end()) {
        stores.push_back(line.store);
        ++keys;
        it = stores.end() - 1;
      }
      line.text += fmt::format("#{}", it - stores.begin() + 1);
    }
    std::string uri = pid->uri();
    // 47 bytes plus three dots fill the 50-wide column exactly.
    if (uri.size() > 50) uri = uri.substr(0, 47) + "...";
    rows += fmt::format("{:5}  {:<50}  {}\n", id, uri, line.text);
    ++row_count;
  }
  std::string out =
      "PID instances (coeffs# = coefficient store; same number means shared coefficients):\n";
  out +=
      fmt::format("{:<5}  {:<50}  {}\n", "ID", "URI", "KP/KI/KD  divisor  limit  tuner  coeffs#");
  out += rows;
  if (keys < row_count) {
    out +=
        "\nNote: multiple rows may reference the same coefficient store (e.g. all slave clocks).\n";
  }
  return out;
}

AlgoPIDRegistry& GetAlgoPIDRegistry() {
  // Never deleted, so code that runs during process exit can still use it.
  static AlgoPIDRegistry* registry = new AlgoPIDRegistry();
  return *registry;
}

std::shared_ptr<AlgoPID> NewAlgoPID(AlgoPIDOptions options, const CoefficientStore& store,
                                    AlgoPIDRegistry& registry) {
  auto pid = std::make_shared<AlgoPID>(std::move(options), store);
  // Registration needs an owning shared_ptr, so it cannot happen in the constructor. The
  // registry's reference is weak: the caller must keep the result, or the PID is destroyed.
  pid->set_reg_id(registry.Register(pid));
  return pid;
}

std::shared_ptr<AlgoPID> NewAlgoPID(AlgoPIDOptions options) {
  return NewAlgoPID(std::move(options), GetCoefficientStore(), GetAlgoPIDRegistry());
}

// Returns the new id without storing it in the PID, so regID() does not change.
uint64_t registerAlgoPID(const std::shared_ptr<AlgoPID>& pid) {
  return GetAlgoPIDRegistry().Register(pid);
}
std::shared_ptr<AlgoPID> GetAlgoPIDByID(uint64_t id) { return GetAlgoPIDRegistry().Get(id); }
std::string FormatRegisteredAlgoPIDTable() { return GetAlgoPIDRegistry().FormatTable(); }

}  // namespace quorvane::servo::algos
