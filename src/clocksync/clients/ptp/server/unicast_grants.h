// The grant table a server port that serves unicast runs with: the table and its wheels, the
// Signalling answers, the Delay_Req admission and the operator's view of the wheels, behind the
// port's UnicastManager seam.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clocksync/clients/ptp/server/grant_table.h"
#include "clocksync/clients/ptp/server/server.h"
#include "clocksync/clients/ptp/server/signalling.h"

namespace quorvane::ptp {

class UnicastGrants final : public UnicastManager {
 public:
  // `port` outlives this (the port owns it); its identity, domain and intervals are read here.
  // The limits: holders in all and per address (0 or less: the table's defaults).
  UnicastGrants(int64_t max_unicast_subscribers, int64_t max_per_address, UnicastSender& port);

  void ProcessTick(uint64_t tick, UnicastSender& out) override;
  void HandleSignalling(const Message& m, UnicastSender& out) override;
  bool AdmitDelayRequest(const PortIDField& requester, const net::Endpoint& from) override;
  logging::PTPSubscriptions Subscriptions() const override;
  std::string GetTimeslotInformation(bool major) const override;

  const UnicastGrantTable& table() const { return table_; }
  ServerSignallingCounters signalling_counters() const { return signalling_.counters(); }

 private:
  UnicastSender& port_;
  UnicastGrantTable table_;
  ServerSignalling signalling_;
};

// The factory ServerPortOptions takes for ports that serve unicast.
std::unique_ptr<UnicastManager> NewUnicastGrants(const config::ClockConfig& source,
                                                 UnicastSender& port);

// The text of one wheel's slot counts: a header of four "[Timeslot ] Subscriptions " cells, then
// 32 lines of four cells (slots i, i + 32, i + 64, i + 96).
std::string GetTimeSlotsFormatted(const std::array<size_t, NUM_TIMESLOTS>& sizes);

}  // namespace quorvane::ptp
