// The client side of the timing exchange with the followed master, without sockets: Sync and
// Follow_Up give T1 and T2, the Delay_Req we send and its Delay_Resp give T3 and T4 (or, with the
// peer-delay strategy, the Pdelay messages give the peer times). Each handler takes a received
// datagram, files its times into the port's `Offsets`, and tells the caller what to send.
//
// One `Exchange` per client port, driven by the port's receive thread. The send task reaches the
// `Offsets` record only through `DelayRequestToSend::FileSendTime`, under the record's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "clocksync/clients/ptp/client/offsets.h"
#include "clocksync/clients/ptp/client/validation.h"
#include "clocksync/clients/ptp/common/malformed_log.h"
#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/common/statistics.h"
#include "common/clock.h"
#include "logging/logger.h"

namespace quorvane::ptp {

inline constexpr size_t kDelayRequestSize = DelayRequestMessage::kEncodedSize;    // 44
inline constexpr size_t kPdelayRequestSize = PDelayRequestMessage::kEncodedSize;  // 54

// The second flag byte of every delay request we send.
inline constexpr uint8_t kDelayRequestFlags1 = 0x3C;

// Writes a Delay_Req (or, with `peer_delay`, a Pdelay_Req) into `out`: flags [0x04 when
// `unicast`, 0x3C], control 1, interval 0x7F, origin `origin`. Returns the size, 0 when `out` is
// too small.
size_t BuildDelayRequest(std::span<uint8_t> out, bool peer_delay, uint8_t domain,
                         const PortIDField& local_port_id, uint16_t sequence, bool unicast,
                         Time origin) noexcept;

// The pause before a tempered Delay_Req, drawn once per port: 2 ms plus a whole number of
// nanoseconds drawn uniformly below 8 ms. Spreads the requests of many clients that heard the same
// multicast Sync; the clock is read only after it, so it never enters the measurement.
inline constexpr std::chrono::milliseconds RELAX_DELAY_REQUEST_INITAL_WAIT{2};
inline constexpr std::chrono::milliseconds RELAX_DELAY_REQUEST_RANDOM_MAX{8};
std::chrono::nanoseconds DrawDelayRequestWait(std::mt19937_64& entropy);

// "Unicast" for a message with the UNICAST flag, else "Hybrid" in hybrid mode, else "Multicast".
std::string_view TransmissionType(const HeaderField& h, uint8_t ptp_mode) noexcept;
// The URI and log-source texts of a message's sender.
SourceLabels GetLogSourceAndURI(const net::Endpoint& sender, uint8_t domain,
                                const PortIDField& sender_port, std::string_view transmission_type,
                                std::string_view ifname);

struct ExchangeConfig {
  uint8_t domain = 0;
  PortIDField local_port_id{};
  bool hybrid_e2e = false;
  bool server_only = false;            // the source only serves: the client side stays idle
  bool peer_delay = false;             // delay_strategy "p2p"
  int64_t asymmetry_compensation = 0;  // ns, added to every forward part's compensation
  int8_t desired_sync_interval = 0;
  int8_t desired_delay_interval = 0;  // raised to the Sync interval when smaller
  std::string source_group;
  OffsetsConfig offsets;  // for the fresh record made at each reset
};

// A delay request the caller is to send: after the pause, read the clock and send these bytes.
struct DelayRequestToSend {
  std::array<uint8_t, kPdelayRequestSize> bytes{};
  size_t size = 0;
  uint16_t sequence = 0;
  // The Sync had no kernel timestamp: the clock reading right before the send is T3 (hand it to
  // `FileSendTime`). Otherwise T3 comes from the request's loop-back copy.
  bool t3_from_application = false;
  // The record the request belongs to: a send task finishing after a reset to another master
  // files into the old record, which is then dropped with it.
  std::shared_ptr<Offsets> offsets;
  TimestampKind send_kind = T3;  // T1P2P for a Pdelay_Req

  // Files the application clock reading taken right before the send (T3, or T1P2P). Safe from
  // the send task's thread.
  void FileSendTime(Time t) const {
    if (offsets) offsets->AddTimestamp(sequence, send_kind, t);
  }
};

enum class SyncOutcome : uint8_t {
  kIgnored,  // our own, or the port is not following a master
  kNotFromMaster,
  kNotAdmitted,  // thinned by the admission
  kMalformed,
  kRefused,  // the sequence gate said no
  kAccepted,
};

struct ExchangeCounters {
  uint64_t malformed = 0;
  uint64_t refused_syncs = 0;
  uint64_t early_follow_ups = 0;
};

class Exchange {
 public:
  // `stats` may be null. `clock` gives the wall-clock origin of delay requests and the one-step
  // peer-delay reading. Everything passed by reference must outlive the exchange.
  Exchange(ExchangeConfig config, ObservationSink& sink, const Clock& clock, Statistics* stats);

  // Follows `master` from now on, in `ptp_mode` (1 multicast, 2 unicast, 3 hybrid): a fresh
  // Offsets and Validation, so warm-up and smoothing start over. A master with our own clock
  // identity makes the port server-only until the next reset. Nothing happens on a `server_only`
  // source.
  void ResetToMaster(const PortIDField& master, uint8_t ptp_mode);

  // Interval the master granted for Sync and Delay_Resp (unicast mode); 0 before a grant.
  void SetUnicastIntervals(int8_t sync, int8_t delay);
  // UTC offset of the master's timescale (from its Announce) and the static offset of the host
  // clock; their difference corrects every observation.
  void SetUtcOffset(std::chrono::nanoseconds utc_offset, std::chrono::nanoseconds phc_offset);
  void SetAnnouncedQuality(bool time_traceable, bool frequency_traceable, uint8_t accuracy);
  void SetPeerIdentity(std::shared_ptr<const config::Identity> identity);
  // Monitor-only for the current Offsets and every fresh one after a reset.
  void SetMonitorOnly(bool on);
  void SetDelayRequestsAreUnicast(bool unicast) { delay_requests_are_unicast_ = unicast; }
  // What the fresh Offsets of the next reset are made with (a mesh feed's identity and protocol,
  // a changed monitor-only flag), and the intervals the next reset desires.
  OffsetsConfig& offsets_config() { return config_.offsets; }
  void SetDesiredIntervals(int8_t sync, int8_t delay) {
    config_.desired_sync_interval = sync;
    config_.desired_delay_interval = delay;
  }

  // Sync received on `ifname` (empty when none). When a delay request goes with it, `out` holds
  // it (size > 0); otherwise out.size is 0.
  SyncOutcome OnSync(const Message& m, std::string_view ifname, DelayRequestToSend& out);
  void OnFollowUp(const Message& m);
  void OnDelayResp(const Message& m);
  // The loop-back copy of our own Delay_Req or Pdelay_Req, carrying its kernel transmit time.
  void OnDelayRequestLoopback(const Message& m);
  void OnPdelayResp(const Message& m);
  void OnPdelayRespFollowUp(const Message& m);

  const std::shared_ptr<Offsets>& offsets() const { return offsets_; }
  const std::shared_ptr<Validation>& validation() const { return validation_; }
  bool server_only() const { return server_only_; }
  uint16_t next_delay_request_sequence() const { return delay_request_seq_; }
  const ExchangeCounters& counters() const { return counters_; }
  // The warnings about the port's undecodable datagrams, held to a rate (port mutex).
  MalformedLog& malformed_log() { return malformed_; }

 private:
  bool OwnOrIgnored(const HeaderField& h) const;
  bool FromMaster(const HeaderField& h) const { return h.SourcePortIdentity == remote_port_id_; }
  const std::shared_ptr<const SourceLabels>& Labels(const Message& m, std::string_view ifname);
  void ApplyFollowUp(const FollowUpMessage& f);
  void ApplyPdelayFollowUp(const PDelayResponseFollowUpMessage& f);
  void Irrelevant();

  ExchangeConfig
      config_;  // the offsets part and desired intervals change only under the port mutex
  ObservationSink& sink_;
  const Clock& clock_;
  Statistics* stats_;
  logging::Logger logger_;
  MalformedLog malformed_;

  std::shared_ptr<Offsets> offsets_;
  std::shared_ptr<Validation> validation_;
  PortIDField remote_port_id_{};
  uint8_t ptp_mode_ = 0;
  bool first_reset_done_ = false;
  bool server_only_ = false;
  bool delay_requests_are_unicast_ = false;
  int8_t unicast_sync_interval_ = 0;
  int8_t unicast_delay_interval_ = 0;
  std::chrono::nanoseconds utc_offset_correction_{0};
  bool time_traceable_ = false;
  bool frequency_traceable_ = false;
  uint8_t clock_accuracy_ = 0;
  std::shared_ptr<const config::Identity> peer_identity_;
  bool monitor_only_ = false;
  int partial_counter_ = 0;
  uint16_t delay_request_seq_ = 0;

  // One early Follow_Up and one early Pdelay_Resp_Follow_Up, each replaced by the next.
  std::optional<FollowUpMessage> last_follow_up_;
  std::optional<PDelayResponseFollowUpMessage> last_pdelay_follow_up_;

  // The labels of the last sender, rebuilt only when what they name changes.
  struct LabelKey {
    net::Endpoint sender;
    PortIDField port;
    std::string_view transmission;
    std::string ifname;
  };
  std::optional<LabelKey> label_key_;
  std::shared_ptr<const SourceLabels> labels_;

  ExchangeCounters counters_;
};

}  // namespace quorvane::ptp
