/*
 * Holds one port's message counts and turns them into a periodic load event. The receive and send
 * paths add to relaxed atomics without locking, while setters store the subscriber counts, clock
 * quality and source text. Log calls TakeEntry, which drains the counts into an entry while
 * holding mu_, then passes that entry on after the lock is gone. FormatPacketStats is independent
 * of this state and lays out a given set of counts as text.
 */
#include "clocksync/clients/ptp/common/statistics.h"

#include <fmt/format.h>

#include <utility>

namespace quorvane::ptp {
namespace {

// Reads and zeroes in one atomic step; a separate load and store would lose an increment that
// arrived between them.
int64_t Take(std::atomic<int64_t>& c) noexcept { return c.exchange(0, std::memory_order_relaxed); }

}  // namespace

Statistics::Statistics(bool serve_multicast, bool serve_unicast, uint8_t domain,
                       std::shared_ptr<const Origin> origin, Publisher publish)
    : serve_multicast_(serve_multicast),
      serve_unicast_(serve_unicast),
      domain_(domain),
      origin_(std::move(origin)),
      publish_(std::move(publish)) {}

void Statistics::SetSubscriptions(const logging::PTPSubscriptions& s) {
  // Under the lock so that `Log` takes either all three new counts or none of them.
  std::lock_guard lock(mu_);
  announce_subscriptions_.store(s.AnnounceSubscriptions, std::memory_order_relaxed);
  sync_subscriptions_.store(s.SyncSubscriptions, std::memory_order_relaxed);
  delay_req_subscriptions_.store(s.DelayRequestSubscriptions, std::memory_order_relaxed);
}

void Statistics::SetAnnounceSubscriptions(int64_t n) noexcept {
  announce_subscriptions_.store(n, std::memory_order_relaxed);
}
void Statistics::SetSyncSubscriptions(int64_t n) noexcept {
  sync_subscriptions_.store(n, std::memory_order_relaxed);
}
void Statistics::SetDelayReqSubscriptions(int64_t n) noexcept {
  delay_req_subscriptions_.store(n, std::memory_order_relaxed);
}

void Statistics::SetAnnounced(const logging::PTPAnnounced& a) {
  std::lock_guard lock(mu_);
  announced_ = a;
}

void Statistics::SetLogSource(std::string_view source) {
  // A text cannot be swapped atomically; the lock keeps `Log` from reading it half written.
  std::lock_guard lock(mu_);
  log_source_.assign(source);
}

logging::PTPLoadLogEntry Statistics::TakeEntry() {
  logging::PTPLoadLogEntry e;
  e.Domain = domain_;
  e.ServeMulticast = serve_multicast_;
  e.ServeUnicast = serve_unicast_;
  e.IsBMC = bmc_.load(std::memory_order_relaxed);
  if (origin_) {
    e.ClientType = origin_->Name();
    e.ClientDescription = origin_->Description();
    e.ClientVlan = origin_->Vlan();
    e.ClientIface = origin_->Iface();
    e.ClientIdentifier = origin_->Identifier();
  }

  // The fields above need no lock: the origin pointer and the serve flags are const and bmc_ is
  // atomic. From here on the entry must agree with SetSubscriptions, SetAnnounced and
  // SetLogSource.
  std::lock_guard lock(mu_);
  // Domain 24 gives "ptp:24", or "ptp:24-abc" when the source text is abc.
  e.URI = log_source_.empty() ? fmt::format("ptp:{}", domain_)
                              : fmt::format("ptp:{}-{}", domain_, log_source_);
  auto& p = e.Packets;
  p.Announce = {Take(announce_in_), Take(announce_out_)};
  p.Sync = {Take(sync_in_), Take(sync_out_)};
  p.FollowUp = {Take(follow_up_in_), Take(follow_up_out_)};
  p.DelayReq = {Take(delay_req_in_), Take(delay_req_out_)};
  p.DelayResp = {Take(delay_resp_in_), Take(delay_resp_out_)};
  p.Signalling = {Take(signalling_in_), Take(signalling_out_)};
  p.Management = {Take(management_in_), Take(management_out_)};
  p.IrrelevantMulticast = {Take(irrelevant_in_), Take(irrelevant_out_)};
  // Draining also clears the subscriber counts, so they must be set again in every interval or the
  // next event reports zero.
  e.Subscriptions.AnnounceSubscriptions = Take(announce_subscriptions_);
  e.Subscriptions.SyncSubscriptions = Take(sync_subscriptions_);
  e.Subscriptions.DelayRequestSubscriptions = Take(delay_req_subscriptions_);
  // The stored quality is copied, not taken, so one SetAnnounced call serves later events too; a
  // port that serves nobody leaves the field at its default.
  if (announced_ && (serve_unicast_ || serve_multicast_)) e.Announced = *announced_;
  return e;
}

void Statistics::Log() {
  // Published outside the lock; the default publisher only offers the event to the logging
  // queue (dropped and counted there when full), so the timer never waits here.
  const logging::PTPLoadLogEntry e = TakeEntry();
  if (publish_) {
    publish_(e);
  } else {
    e.Log();
  }
}

std::string FormatPacketStats(std::string_view in_label, std::string_view out_label,
                              const logging::PTPPackets& packets) {
  std::string out = fmt::format("{:>20} {:>10} {:>10}\n", "Packet statistics", in_label, out_label);
  const std::pair<std::string_view, const logging::InOutPackets*> rows[] = {
      {"Announce", &packets.Announce},        {"Sync", &packets.Sync},
      {"Follow-up", &packets.FollowUp},       {"Delay-request", &packets.DelayReq},
      {"Delay-response", &packets.DelayResp}, {"Signalling", &packets.Signalling},
      {"Management", &packets.Management},    {"Other", &packets.IrrelevantMulticast},
  };
  for (const auto& [name, c] : rows) {
    // A kind is left out when both directions are zero; In 0 and Out 5 still prints a row.
    if (c->In == 0 && c->Out == 0) continue;
    out += fmt::format("{:>20} {:>10} {:>10}\n", name, c->In, c->Out);
  }
  return out;
}

}  // namespace quorvane::ptp
