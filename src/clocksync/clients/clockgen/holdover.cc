/*
 * Turns DPLL status reads into a report of the current state, the start of its period and its
 * freshness. Reads enter through RecordRead and leave through holdoverReport, both under the
 * monitor's lock; a process-wide pointer with a lock of its own leads HoldoverReports to the
 * generator.
 */
#include "clocksync/clients/clockgen/holdover.h"

namespace quorvane::clockgen {
namespace {

std::mutex client_mu;
std::shared_ptr<ClockGen> client;  // guarded by client_mu

}  // namespace

std::string DpllStateName(uint8_t state) {
  static constexpr const char* kNames[] = {"freerun", "lock_acquisition", "lock_recovery",
                                           "locked",  "holdover",         "open_loop",
                                           "disabled"};
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

std::string DpllRefModeName(uint8_t mode) {
  static constexpr const char* kNames[] = {"automatic", "manual", "GPIO", "slave", "GPIO_slave"};
  return mode < std::size(kNames) ? kNames[mode] : "unknown";
}

void DPLLStatusMonitor::RecordRead(uint8_t state, TimePoint now) {
  std::lock_guard lk(report_lock_);
  const bool first = last_read_at_ == TimePoint{};
  // Example: a first read of state 3 at second 100 gives since 100, not observed, as the state may
  // be older. State 4 at 160 gives since 160, observed. State 4 again at 170 moves only the read
  // time.
  if (first || state != reported_) {
    reported_ = state;
    since_ = now;
    since_observed_ = !first;
  }
  last_read_at_ = now;
}

HoldoverReport DPLLStatusMonitor::holdoverReport(const std::string& uri, TimePoint now) const {
  std::lock_guard lk(report_lock_);
  HoldoverReport r;
  r.Uri = uri;
  r.DpllID = dpll_id_;
  r.LastReadAt = last_read_at_;
  if (last_read_at_ == TimePoint{}) return r;
  r.State = DpllStateName(reported_);
  r.Since = since_;
  r.SinceObserved = since_observed_;
  r.Stale = now - last_read_at_ > holdoverStaleAfter;
  return r;
}

void SetClockGenClient(std::shared_ptr<ClockGen> gen) {
  std::lock_guard lk(client_mu);
  // If this drops the last reference to the old generator, its destructor runs with client_mu held
  // and must not call back into these functions.
  client = std::move(gen);
}

std::shared_ptr<ClockGen> ClockGenClient() {
  std::lock_guard lk(client_mu);
  return client;
}

std::vector<HoldoverReport> HoldoverReportsOf(const ClockGen* gen, TimePoint now) {
  if (gen == nullptr) return {};
  const DPLLStatusMonitor* monitor = gen->status_monitor();
  if (monitor == nullptr) return {};
  return {monitor->holdoverReport(gen->uri(), now)};
}

std::vector<HoldoverReport> HoldoverReports(TimePoint now) {
  // The local copy keeps the generator alive during the report even if another thread replaces it.
  std::shared_ptr<ClockGen> gen = ClockGenClient();
  return HoldoverReportsOf(gen.get(), now);
}

}  // namespace quorvane::clockgen
