// The receivers' reports as the telemetry and inventory bodies take them. Without a receiver
// driver every source is empty.
#pragma once

#include <string>

#include "common/clock.h"
#include "configsync/reports.h"

namespace quorvane::configsync {

// Fills the receiver slots of the telemetry sources: satellite counts, precise-position reports
// (with the saved position read from `position_path`), band report and security latches (read
// and cleared on each collection). `clock` says how old the observations behind the band report
// are; it must outlive the sources.
void AddReceiverSources(TelemetrySources& src, Clock& clock = SystemClock(),
                        std::string position_path = "/etc/quorvane/gnss_position.json");
// Fills the receiver identities of the inventory.
void AddReceiverSources(InventorySources& src);

}  // namespace quorvane::configsync
