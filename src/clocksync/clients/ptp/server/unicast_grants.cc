/*
 * Ties one table of unicast grants to the port that owns it. Signalling messages change the table
 * through signalling_, and each tick then walks the table and has the port send the Sync and
 * Announce messages that are due. Delay requests are checked against the same table before they
 * are admitted, and the counts and slot listings are read from it as well. Time comes from the
 * port's PreciseNow on all of these paths, so grants are made and checked on one clock.
 */
#include "clocksync/clients/ptp/server/unicast_grants.h"

#include <fmt/format.h>

#include <utility>

namespace quorvane::ptp {

// signalling_ is built from table_, so table_ must stay declared before it. Both lambdas hold the
// port by reference and depend on it outliving this object.
UnicastGrants::UnicastGrants(int64_t max_unicast_subscribers, int64_t max_per_address,
                             UnicastSender& port)
    : port_(port),
      table_(max_unicast_subscribers, max_per_address),
      signalling_(
          table_,
          ServerSignallingConfig{.port_identity = port.LocalPortIdentity(),
                                 .domain = port.Domain(),
                                 .limits = port.ShortestUnicastIntervals()},
          [&port](std::span<const uint8_t> bytes, const net::Endpoint& to) {
            port.SendGeneral(bytes, to);
          },
          [&port] { return port.PreciseNow(); }) {}

void UnicastGrants::ProcessTick(uint64_t tick, UnicastSender& out) {
  table_.ProcessTick(tick, out.PreciseNow(), [&out](const UnicastSubscriber& s, uint16_t seq) {
    // The sequence number comes from the table with the subscriber. Types other than Sync and
    // Announce send nothing on a tick.
    if (s.Type == SYNC) {
      out.SendUnicastSyncMessage(s.IP, seq);
    } else if (s.Type == ANNOUNCE) {
      out.SendUnicastAnnounceMessage(s.IP, seq);
    }
  });
}

void UnicastGrants::HandleSignalling(const Message& m, UnicastSender&) {
  // Answers go through the port given at construction: the same one.
  signalling_.Receive(m.data);
}

bool UnicastGrants::AdmitDelayRequest(const PortIDField& requester, const net::Endpoint& from) {
  // Any result other than kValid refuses the request.
  return table_.CheckDelayResponseGrant(requester, from, port_.PreciseNow()) ==
         UnicastGrantTable::DelayGrant::kValid;
}

logging::PTPSubscriptions UnicastGrants::Subscriptions() const {
  const UnicastCounts c = table_.Counts();
  return {static_cast<int64_t>(c.announce), static_cast<int64_t>(c.sync),
          static_cast<int64_t>(c.delay_resp)};
}

std::string GetTimeSlotsFormatted(const std::array<size_t, NUM_TIMESLOTS>& sizes) {
  std::string out;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) out += " | ";
    out += fmt::format("[{:<9}] {:<14}", "Timeslot", "Subscriptions");
  }
  out += "\n";
  for (size_t i = 0; i < 32; ++i) {
    for (size_t k = 0; k < 4; ++k) {
      if (k > 0) out += " | ";
      const size_t slot = i + 32 * k;
      out += fmt::format("[{:<9}] {:<14}", slot, sizes[slot]);
    }
    out += "\n";
  }
  return out;
}

std::string UnicastGrants::GetTimeslotInformation(bool major) const {
  const auto sizes = table_.SlotSizes(major ? Wheel::kSeconds : Wheel::kFractional);
  return std::string(major ? "-- Major Timeslots --\n" : "-- Minor Timeslots --\n") +
         GetTimeSlotsFormatted(sizes);
}

std::unique_ptr<UnicastManager> NewUnicastGrants(const config::ClockConfig& source,
                                                 UnicastSender& port) {
  return std::make_unique<UnicastGrants>(source.max_unicast_subscribers,
                                         source.max_unicast_subscribers_per_address, port);
}

}  // namespace quorvane::ptp
