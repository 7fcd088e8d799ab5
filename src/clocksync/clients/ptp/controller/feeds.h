// A mesh feed as the mesh asks the engine for it. Kept apart from the controller so the mesh can
// fill and keep requests without the engine's heaviest header.
#pragma once

#include <cstdint>
#include <string>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/foreignclocks/context_key.h"

namespace quorvane::ptp {

inline constexpr int PTPVELMESH_CLIENT = 0;  // this agent measures against the remote
inline constexpr int PTPVELMESH_SERVER = 1;  // this agent serves the remote

struct PTPVelmeshConfig {
  int PTPVelmeshType = PTPVELMESH_CLIENT;
  uint8_t Domain = 0;
  PortIDField RemotePortID{};
  uint16_t LocalPortNumber = 0;  // unique per feed; with our clock identity, our port identity
  IPAddress LocalAddr;
  IPAddress RemoteAddr;
  std::string RemoteName;
  std::string Iface;
  bool MonitorOnly = false;
  int8_t SyncInterval = 0;
  int8_t DelayReqInterval = 0;
  std::string RemoteID;  // the remote agent's mesh identifier
};

}  // namespace quorvane::ptp
