// The NTP server of a source that sets `serve_unicast`. This platform has no server socket: the
// server is created on its interface and keeps its quality record, but answers no request.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

class NTPServer {
 public:
  NTPServer(const StopSignal& done, std::string ifname, unsigned if_index);

  // Replaces the quality record for a time-source code (IEEE 1588 timeSource) and the upstream
  // IPv4 address, if known.
  void UpdateTimeSource(uint8_t time_source, std::optional<std::array<uint8_t, 4>> upstream);
  std::shared_ptr<const NTPServerQuality> Quality() const { return quality_.load(); }

  // Nothing to run without a socket: the request loop needs one.
  void RunServer() {}

  unsigned if_index() const { return if_index_; }
  bool has_socket() const { return false; }

 private:
  logging::Logger logger_;
  [[maybe_unused]] const StopSignal& done_;  // for the request loop, absent on this platform
  std::atomic<std::shared_ptr<const NTPServerQuality>> quality_;
  unsigned if_index_;
};

// Looks the source's interface up; failure logs "unable to find interface %s: %s" and returns
// that text as the error.
Result<std::unique_ptr<NTPServer>> NewServer(const StopSignal& done,
                                             const sources::TimeSourceConfiguration& source,
                                             const sources::InterfaceLookup& lookup);

}  // namespace quorvane::ntp
