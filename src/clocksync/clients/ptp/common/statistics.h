// Per-port PTP packet counts, turned once a second into one PTP load event.
//
// Counting is one atomic addition per message, so the receive and send paths never wait on the
// statistics. `Log` takes every count with exchange(0): an increment that races with it lands
// either in this second's event or in the next one, never in neither. The event is published
// after the record's lock is released, through a non-blocking hand-off to the logging queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clocksync/clients/ptp/common/origin.h"
#include "logging/device_events.h"

namespace quorvane::ptp {

class Statistics {
 public:
  // Receives each second's event; the default queues it on the event log.
  using Publisher = std::function<void(const logging::PTPLoadLogEntry&)>;

  Statistics(bool serve_multicast, bool serve_unicast, uint8_t domain,
             std::shared_ptr<const Origin> origin = nullptr, Publisher publish = nullptr);

  void IncrementAnnounceMessageIn() noexcept { Add(announce_in_); }
  void IncrementSyncMessageIn() noexcept { Add(sync_in_); }
  void IncrementFollowUpMessageIn() noexcept { Add(follow_up_in_); }
  void IncrementDelayReqMessageIn() noexcept { Add(delay_req_in_); }
  void IncrementDelayRespMessageIn() noexcept { Add(delay_resp_in_); }
  void IncrementSignallingMessageIn() noexcept { Add(signalling_in_); }
  void IncrementManagementMessageIn() noexcept { Add(management_in_); }
  void IncrementIrrelevantMulticastMessageIn() noexcept { Add(irrelevant_in_); }
  void IncrementAnnounceMessageOut() noexcept { Add(announce_out_); }
  void IncrementSyncMessageOut() noexcept { Add(sync_out_); }
  void IncrementFollowUpMessageOut() noexcept { Add(follow_up_out_); }
  void IncrementDelayReqMessageOut() noexcept { Add(delay_req_out_); }
  void IncrementDelayRespMessageOut() noexcept { Add(delay_resp_out_); }
  void IncrementSignallingMessageOut() noexcept { Add(signalling_out_); }
  void IncrementManagementMessageOut() noexcept { Add(management_out_); }
  void IncrementIrrelevantMulticastMessageOut() noexcept { Add(irrelevant_out_); }

  // The unicast subscribers of the embedded server port; zero again after each `Log`.
  void SetSubscriptions(const logging::PTPSubscriptions& s);
  void SetAnnounceSubscriptions(int64_t n) noexcept;
  void SetSyncSubscriptions(int64_t n) noexcept;
  void SetDelayReqSubscriptions(int64_t n) noexcept;
  // The clock quality the embedded server port last announced; kept across `Log`.
  void SetAnnounced(const logging::PTPAnnounced& a);
  void SetBMC(bool bmc) noexcept { bmc_.store(bmc, std::memory_order_relaxed); }
  // Added to the event's URI when not empty (the remote address of a mesh feed).
  void SetLogSource(std::string_view source);

  // Builds the event of the second that just ended, starts the counts again from zero and
  // publishes it. Called once a second by the shared statistics timer.
  void Log();
  // The first half of `Log`: the event and the reset, without publishing.
  logging::PTPLoadLogEntry TakeEntry();

 private:
  static void Add(std::atomic<int64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

  const bool serve_multicast_;
  const bool serve_unicast_;
  const uint8_t domain_;
  const std::shared_ptr<const Origin> origin_;
  const Publisher publish_;

  std::atomic<int64_t> announce_in_{0}, announce_out_{0};
  std::atomic<int64_t> sync_in_{0}, sync_out_{0};
  std::atomic<int64_t> follow_up_in_{0}, follow_up_out_{0};
  std::atomic<int64_t> delay_req_in_{0}, delay_req_out_{0};
  std::atomic<int64_t> delay_resp_in_{0}, delay_resp_out_{0};
  std::atomic<int64_t> signalling_in_{0}, signalling_out_{0};
  std::atomic<int64_t> management_in_{0}, management_out_{0};
  std::atomic<int64_t> irrelevant_in_{0}, irrelevant_out_{0};

  std::atomic<int64_t> announce_subscriptions_{0};
  std::atomic<int64_t> sync_subscriptions_{0};
  std::atomic<int64_t> delay_req_subscriptions_{0};
  std::atomic<bool> bmc_{false};

  std::mutex mu_;  // guards the two fields below and makes `Log` and `SetSubscriptions` atomic
  std::optional<logging::PTPAnnounced> announced_;
  std::string log_source_;
};

// The operator table of a set of counts: a title line, then one line per kind with a count
// that is not zero.
std::string FormatPacketStats(std::string_view in_label, std::string_view out_label,
                              const logging::PTPPackets& packets);

}  // namespace quorvane::ptp
