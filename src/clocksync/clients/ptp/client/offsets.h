// The timestamp bookkeeping of a client port: a ring of 256 exchange slots keyed by Sync sequence
// number, the Delay_Req -> Sync bindings, the forward and reverse one-way parts, the smoothed mean
// path delay, and one observation for each completed half of an exchange.
//
// Everything is allocated at construction; filing, computing and reporting reuse it. The lock is a
// leaf: the receive thread and the Delay_Req send task both file under it, and the observation
// hand-off to the sink never blocks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptp/common/message_data.h"
#include "clocksync/servo/algos/smoothers.h"
#include "clocksync/servo/offsets/observation.h"
#include "logging/logger.h"

namespace quorvane::ptp {

// Which time of an exchange: positions in a slot's `ts`.
enum TimestampKind : uint8_t { T1 = 0, T2 = 1, T3 = 2, T4 = 3, T1P2P = 4, T2P2P = 5 };

// Bits of a slot's `set`.
inline constexpr uint16_t kSetT1 = 1;
inline constexpr uint16_t kSetT2 = 2;
inline constexpr uint16_t kSetT3 = 4;
inline constexpr uint16_t kSetT4 = 8;
inline constexpr uint16_t kSetT1P2P = 16;
inline constexpr uint16_t kSetT2P2P = 32;
inline constexpr uint16_t T12DONE = 64;   // the Sync half is computed
inline constexpr uint16_t T34DONE = 128;  // the delay half is computed
inline constexpr uint16_t OFFSETLOGGED = 256;

inline constexpr size_t kExchangeSlots = 256;
inline constexpr int WARMUP_TIME = 60;
// Reports of a fresh record that carry offset 0: the path delay has no history yet.
inline constexpr int kZeroReports = 5;
inline constexpr int PATH_DELAY_SMOOTHER_SIZE = 150;
inline constexpr int ERROR_OF_SOURCE_SIZE = 100;

inline constexpr int FORWARD = 0;
inline constexpr int REVERSE = 1;

// Texts that name where an exchange came from. They change only with the master, the
// transmission type or the interface, so the port builds them once and every slot shares them.
struct SourceLabels {
  std::string uri;         // "%s:%d:%x": address, domain, clock identity
  std::string log_source;  // the long form with port number and transmission type
  std::string ifname;
  std::string source_group;
};

// What a Sync hands to its slot when it opens the exchange.
struct SlotValues {
  int partial = 0;  // 0 for a window's full transaction
  int ext_ts_src = SCM_EMPTY;
  std::shared_ptr<const SourceLabels> labels;
  bool wait_for_delay_req = false;
  std::shared_ptr<const config::Identity> peer_identity;
  std::chrono::nanoseconds utc_offset_correction{0};
  bool time_traceable = false;
  bool frequency_traceable = false;
  uint8_t clock_accuracy = 0;
};

struct TsForSeqNo {
  uint16_t sequenceNumber = 0;
  bool active = false;  // prepared by its Sync and not yet finished
  std::array<Time, 6> ts{};
  uint16_t set = 0;
  std::array<int64_t, 2> asymmetryCompensation{};  // ns, FORWARD and REVERSE
  SlotValues values;
};

// Where the observations go: the offset store in the agent, a recorder in tests. The record is
// reused for the next report once Submit returns; a sink that keeps it must copy or move from it.
class ObservationSink {
 public:
  virtual ~ObservationSink() = default;
  virtual void Submit(servo::offsets::SingleObservation& o) = 0;
  // Mesh feeds with latency analysis: each one-way part ("T12" or "T34") in ns.
  virtual void Latency(std::string_view type, int64_t ns) {
    (void)type;
    (void)ns;
  }
};

// The client-side outlier filter settings of the agent configuration.
struct OutlierFilterSettings {
  bool enabled = false;
  std::string type;  // "relaxed" 0.1, "moderate" 0.05, anything else 0
  int length = 0;    // smoother window; 0 or negative: 150
};

struct OffsetsConfig {
  std::string source;  // the domain in decimal
  int protocol = 1;    // 1 PTP, 5 mesh feed
  int role = 1;        // 1 primary, 2 secondary
  bool monitorOnly = false;
  bool usingPeerDelay = false;
  std::string configuredLogSource;
  bool shouldLogLatency = false;
  std::string remoteName;
  std::string remoteID;
  OutlierFilterSettings filter;
};

double OutlierTolerance(std::string_view filter_type);

class Offsets {
 public:
  // `sink` must outlive the record.
  Offsets(OffsetsConfig config, ObservationSink& sink);

  // Opens the exchange of Sync `seq`, replacing whatever the slot held.
  void PrepareTS(uint16_t seq, const SlotValues& values);
  // Files a time. T1/T2 go to the slot of Sync `seq`; the other kinds to the slot of the Sync
  // bound to Delay_Req (or Pdelay_Req) `seq`, and only while the binding and the slot still
  // belong to each other. Returns false when the time was not filed.
  bool AddTimestamp(uint16_t seq, TimestampKind kind, Time t);
  // Adds correction / 2^16 ns (truncated toward zero) to the forward compensation for T1/T2, to
  // the reverse one for the other kinds; addressed like AddTimestamp.
  void AddAsymmetryCompensation(uint16_t seq, TimestampKind kind, int64_t correction_scaled);
  // The same with a value already in nanoseconds (the configured asymmetry).
  void AddAsymmetryCompensationNs(uint16_t seq, TimestampKind kind, int64_t ns);
  void BindSequenceNumbers(uint16_t delay_req_seq, uint16_t sync_seq);
  bool IsT2ForSeqNumberSet(uint16_t seq) const;
  bool IsT4ForSeqNumberSet(uint16_t delay_req_seq) const;
  // The effective Sync interval, reported with every observation.
  void UpdatePacketsPerSecond(int8_t interval);
  // Carried by the next observation on.
  void SetMonitorOnly(bool on) { monitor_only_.store(on, std::memory_order_relaxed); }
  bool monitor_only() const { return monitor_only_.load(std::memory_order_relaxed); }

  // The spread of recent in-bound offsets; 1e9 when there are none.
  double GetErrorOfSource();
  std::vector<double> GetStdDevResults() const;
  // A copy of the ring behind the error of source, taken under the record's lock: the mesh's
  // t-tests read it on their own thread while the exchanges keep filing. Records no result.
  servo::algos::StdDev ErrorOfSourceSample() const;

  // Read-outs for the port's commands and for tests.
  std::chrono::nanoseconds last_uni_delay() const;
  int warm_up_counter() const;
  int8_t interval() const;
  bool filter_outliers() const { return filter_outliers_; }
  double filter_tolerance() const { return filter_tolerance_; }
  const OffsetsConfig& config() const { return config_; }

 private:
  TsForSeqNo* SlotFor(uint16_t seq, TimestampKind kind);
  const TsForSeqNo* BoundSlot(uint16_t delay_req_seq) const;
  void ComputeSyncHalf(TsForSeqNo& slot);
  void ComputeDelayHalf(TsForSeqNo& slot);
  void UpdatePathDelay(const TsForSeqNo& slot);
  bool WithinBounds(int64_t part) const;
  void Submit(const TsForSeqNo& slot, int64_t offset, bool filtered);
  static void Clear(TsForSeqNo& slot);

  const OffsetsConfig config_;
  std::atomic<bool> monitor_only_;
  ObservationSink& sink_;
  logging::Logger logger_;

  mutable std::mutex mu_;
  std::array<TsForSeqNo, kExchangeSlots> slots_{};
  struct Binding {
    bool valid = false;
    uint16_t delay_req_seq = 0;
    uint16_t sync_seq = 0;
  };
  std::array<Binding, kExchangeSlots> bindings_{};
  int64_t last_uni_delay_ = 0;
  int8_t interval_ = 0;
  std::unique_ptr<servo::algos::PathDelaySmoother> smoother_;
  int64_t t12part_ = 0;
  int64_t t34part_ = 0;
  int64_t t12p2p_part_ = 0;
  bool filter_outliers_ = false;
  double filter_tolerance_ = 0;
  uint16_t last_outlier_type_logged_ = 0;
  int warm_up_counter_ = 0;
  servo::algos::StdDev error_of_source_{ERROR_OF_SOURCE_SIZE};
  servo::offsets::SingleObservation observation_;  // reused for every report
};

}  // namespace quorvane::ptp
