/*
 * Fills the command records from one result object by naming each JSON member and the field it
 * goes to. A Mapper does the lookup and type checks, and its first error becomes the return value,
 * so a record may be partly filled when the text is not empty.
 */
#include "eapi/module/show.h"

#include "eapi/mapping.h"

namespace quorvane::eapi::module {

std::string ShowHostname::Fill(const Json& result) {
  Mapper m(result, "ShowHostname");
  m.String("fqdn", &Fqdn);
  m.String("hostname", &Hostname);
  return m.error();
}

std::string ShowPTP::Fill(const Json& result) {
  Mapper m(result, "ShowPTP");
  m.String("ptpMode", &PtpMode);
  // The inner Mapper's error is passed up to m, so the return below covers these members too.
  m.Object("ptpClockSummary", [this](Mapper& c) {
    PtpClockSummary& s = PtpClockSummary_;
    c.String("clockIdentity", &s.ClockIdentity);
    c.Int("meanPathDelay", &s.MeanPathDelay);
    c.Int("stepsRemoved", &s.StepsRemoved);
    c.Float("skew", &s.Skew);
    c.String("gmClockIdentity", &s.GmClockIdentity);
    c.String("slavePort", &s.SlavePort);
    c.Int("numberOfMasterPorts", &s.NumberOfMasterPorts);
    c.Int("numberOfSlavePorts", &s.NumberOfSlavePorts);
    c.Int("currentPtpSystemTime", &s.CurrentPtpSystemTime);
    c.Int("offsetFromMaster", &s.OffsetFromMaster);
    c.Int("lastSyncTime", &s.LastSyncTime);
  });
  m.MapOf("ptpIntfSummaries", &PtpIntfSummaries, [](Mapper& i, PtpIntf& p) {
    i.String("portState", &p.PortState);
    i.String("delayMechanism", &p.DelayMechanism);
    i.String("transportMode", &p.TransportMode);
  });
  return m.error();
}

}  // namespace quorvane::eapi::module
