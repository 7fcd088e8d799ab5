#include "clocksync/clients/ntp/server.h"

#include <fmt/format.h>

namespace quorvane::ntp {

NTPServer::NTPServer(const StopSignal& done, std::string ifname, unsigned if_index)
    : logger_(logging::NewLogger(fmt::format("{}/{}", "NTP/Server", ifname))),
      done_(done),
      quality_(std::make_shared<const NTPServerQuality>()),
      if_index_(if_index) {}

void NTPServer::UpdateTimeSource(uint8_t time_source,
                                 std::optional<std::array<uint8_t, 4>> upstream) {
  auto current = quality_.load();
  auto next = std::make_shared<NTPServerQuality>(*current);
  switch (time_source) {
    case 16:
      next->timeSource = {'P', 'P', 'S', 0};
      next->stratum = 1;
      break;
    case 32:
      next->timeSource = {'G', 'P', 'S', 0};
      next->stratum = 1;
      break;
    case 64:
    case 80:
      // Without a known upstream the server cannot claim a stratum: it stays unsynchronised.
      next->timeSource = upstream.value_or(std::array<uint8_t, 4>{});
      next->stratum = upstream ? 2 : 16;
      break;
    default:
      next->timeSource = {};
      next->stratum = 16;
  }
  quality_.store(std::move(next));
}

Result<std::unique_ptr<NTPServer>> NewServer(const StopSignal& done,
                                             const sources::TimeSourceConfiguration& source,
                                             const sources::InterfaceLookup& lookup) {
  const std::string& ifname = source.external_clock_config.interface;
  auto iface = lookup(ifname);
  if (!iface.ok()) {
    std::string text = fmt::format("unable to find interface {}: {}", ifname, iface.message());
    logging::NewLogger(fmt::format("{}/{}", "NTP/Server", ifname)).Error(text);
    return Error{text};
  }
  return std::make_unique<NTPServer>(done, ifname, iface->index);
}

}  // namespace quorvane::ntp
