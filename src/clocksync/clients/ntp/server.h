// The NTP server of a source that sets `serve_unicast`. This platform has no server socket: the
// server is created on its interface and keeps its quality record current (the clock-quality
// subscription and the 5 s reference refresh), but answers no request. The answer itself is a
// pure function, AnswerRequest, ready for a socket.
//
// Locking: the quality record is an immutable snapshot behind an atomic shared pointer; every
// writer (the quality loop and the reference refresh) copies the current record, changes the copy
// and swaps it in with compare-and-exchange, retrying when the other writer got there first, so
// neither loses the other's fields. `Core::mu` guards only the refresh timer's id and state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "clocksync/clients/ntp/packet.h"
#include "clocksync/servo/offsets/timers.h"
#include "clocksync/servo/quality/clock_quality.h"
#include "clocksync/sources/store.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::ntp {

struct NTPServerQuality {
  std::array<uint8_t, 4> timeSource{};  // reference identifier
  uint8_t stratum = 16;
  uint64_t referenceTimestamp = 0;
  uint32_t dispersion = 0;
  uint32_t delay = 0;
  int32_t precision = 0;
};

// What the reference refresh reads from the master host clock.
struct ReferenceReading {
  Time last_pass{};  // the last steering pass; the epoch (Time{}) before the first one
  int64_t accuracy_ns = 0;
  int64_t granularity_ns = 0;
};
// Empty optional: no master clock to read (the record is left as it is).
using ReferenceSource = std::function<std::optional<ReferenceReading>()>;

inline constexpr std::chrono::seconds kReferencePeriod{5};
inline constexpr int8_t kServerPollInterval = 3;

struct ServerDeps {
  // The clock quality to subscribe to; nullptr: no quality loop.
  servo::ClockQuality* quality = nullptr;
  // The name the subscription is filed under ("NTP/Server").
  std::string subscription_name = "NTP/Server";
  // The shared timer service for the reference refresh; nullptr: ProcessTimerService().
  servo::offsets::TimerService* timers = nullptr;
  // Empty: the reference refresh does not run.
  ReferenceSource reference;
  // The precise clock reading; empty: adjusttime::GetPreciseTime.
  std::function<Time()> now;
};

// |ns| in the NTP 16.16 form: whole seconds in the upper half, the fraction rounded to nearest
// (halves up); saturated at 0xFFFFFFFF beyond 65535.99998 s.
uint32_t DurationToNtpShort(int64_t ns);
// trunc(log2((|ns| + 1 ns) in seconds)): 0 gives -29, 1 ms gives -9.
int32_t PrecisionOf(int64_t accuracy_ns);
// The reference identifier of an upstream address: the four octets of an IPv4 address (also
// when mapped into IPv6), the first four bytes of the MD5 of an IPv6 address (RFC 5905).
// nullopt when the text is no IP address.
std::optional<std::array<uint8_t, 4>> ReferenceIDForAddress(const std::string& address);
// The record with the reference data refreshed from one reading.
NTPServerQuality WithReference(NTPServerQuality q, const ReferenceReading& r);
// The record after a clock-quality update (time-source code, upstream address text if any).
NTPServerQuality WithTimeSource(NTPServerQuality q, uint8_t time_source,
                                const std::optional<std::string>& upstream);

// One request answered from `quality`: an error for a datagram that does not decode, nullopt for
// one that gets no answer (anything but mode 3 with version 4), else the 48-byte reply. `now` is
// read last, for the transmit time. Nothing past `request` is read; bytes after the header are
// ignored.
Result<std::optional<std::array<uint8_t, kPacketSize>>> AnswerRequest(
    std::span<const uint8_t> request, Time arrival, const NTPServerQuality& quality,
    const std::function<Time()>& now);

class NTPServer {
 public:
  NTPServer(const StopSignal& done, std::string ifname, unsigned if_index, ServerDeps deps = {});
  // Stops the quality loop and the reference refresh.
  ~NTPServer();
  NTPServer(const NTPServer&) = delete;
  NTPServer& operator=(const NTPServer&) = delete;

  // Replaces the quality record for a time-source code (IEEE 1588 timeSource) and the upstream
  // address, if known.
  void UpdateTimeSource(uint8_t time_source, const std::optional<std::string>& upstream);
  std::shared_ptr<const NTPServerQuality> Quality() const { return core_->quality.load(); }

  // Starts the quality loop and the reference refresh. The request loop needs a socket, which
  // this platform does not have, so it never starts. Called once.
  void RunServer();
  // Ends both loops (the agent's stop does the same). Safe to call more than once.
  void Stop();

  // One request, as the request loop would hand it over: a datagram that does not decode is
  // logged and dropped.
  std::optional<std::array<uint8_t, kPacketSize>> Answer(std::span<const uint8_t> request,
                                                         Time arrival) const;

  unsigned if_index() const { return if_index_; }
  bool has_socket() const { return false; }

 private:
  // What the refresh timer's callback may still touch after the server is gone.
  struct Core {
    std::atomic<std::shared_ptr<const NTPServerQuality>> quality;
    std::mutex mu;
    servo::offsets::TimerService::Id timer = 0;
    bool stopped = false;
    // Copy-change-swap, retried until no other writer came in between.
    void Modify(const std::function<void(NTPServerQuality&)>& change);
  };

  void QualityLoop(std::stop_token st);

  logging::Logger logger_;
  ServerDeps deps_;
  std::shared_ptr<Core> core_;
  unsigned if_index_;
  StopSignal stop_;
  std::stop_callback<std::function<void()>> forward_stop_;
  std::shared_ptr<servo::ClockQualityMailbox> mailbox_;
  std::jthread quality_thread_;
};

// Looks the source's interface up; failure logs "unable to find interface %s: %s" and returns
// that text as the error.
Result<std::unique_ptr<NTPServer>> NewServer(const StopSignal& done,
                                             const sources::TimeSourceConfiguration& source,
                                             const sources::InterfaceLookup& lookup,
                                             ServerDeps deps = {});

}  // namespace quorvane::ntp
