// Typed records of the switch commands the agent sends.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "eapi/eapi.h"

namespace quorvane::eapi::module {

// Both names stay empty when the reply lacks them, and Fill reports no error for that.
struct ShowHostname final : EapiCommand {
  std::string Fqdn;
  std::string Hostname;

  std::string GetCmd() const override { return "show hostname"; }
  std::string Fill(const Json& result) override;
};

// The zeros are what a reader sees for members the reply left out, so a 0 offset alone does not
// prove that one was reported.
struct PtpClockSummary {
  std::string ClockIdentity;
  std::int64_t MeanPathDelay = 0;
  std::int64_t StepsRemoved = 0;
  double Skew = 0;
  std::string GmClockIdentity;
  std::string SlavePort;
  std::int64_t NumberOfMasterPorts = 0;
  std::int64_t NumberOfSlavePorts = 0;
  std::int64_t CurrentPtpSystemTime = 0;
  std::int64_t OffsetFromMaster = 0;
  std::int64_t LastSyncTime = 0;
};

struct PtpIntf {
  std::string PortState;
  std::string DelayMechanism;
  std::string TransportMode;
};

struct ShowPTP final : EapiCommand {
  std::string PtpMode;
  PtpClockSummary PtpClockSummary_;
  // Keyed by the member names under "ptpIntfSummaries"; a null member still gets an entry, with
  // empty strings.
  std::map<std::string, PtpIntf> PtpIntfSummaries;

  std::string GetCmd() const override { return "show ptp"; }
  std::string Fill(const Json& result) override;
};

}  // namespace quorvane::eapi::module
