// libFuzzer target for the receiver double's wire-record writers against the payload readers and
// the driver's frame dispatch. The first byte picks the message, the rest is its payload. A
// payload a reader accepts has a count that fits its length exactly, writes back to a record that
// reads the same (byte for byte where the layout keeps every bit), and goes through the dispatch
// into the report state without any read past it; a refused one changes nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clocksync/clients/gnss/driver.h"
#include "clocksync/clients/gnss/reports.h"
#include "support/gnss_wire.h"

namespace gnss = quorvane::gnss;
namespace ubx = quorvane::gnss::ubx;
namespace wire = quorvane::test_support::gnss_wire;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename Read, typename Write>
bool RoundTrip(const ubx::Bytes& payload, Read read, Write write, bool exact) {
  auto r = read(ubx::ByteView(payload));
  if (!r.ok()) return false;
  const ubx::Bytes again = write(*r);
  auto r2 = read(ubx::ByteView(again));
  Check(r2.ok());
  Check(write(*r2) == again);
  if (exact) Check(again == payload);
  return true;
}

gnss::UbloxGNSSDevice& Device() {
  static quorvane::ManualClock clock;
  static gnss::UbloxGNSSDevice device("fuzz", clock, quorvane::logging::Logger("GNSS"));
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ubx::Bytes payload(data + 1, data + size);  // exactly sized for ASan
  uint8_t cls = 0, id = 0;
  bool accepted = false;
  switch (data[0] % 9) {
    case 0:
      cls = ubx::UBX_NAV, id = ubx::UBX_NAV_SIG;
      accepted = RoundTrip(
          payload, ubx::ReadNavSig, [](const auto& p) { return wire::NavSigPayload(p); }, true);
      if (accepted) {
        const auto p = ubx::ReadNavSig(ubx::ByteView(payload));
        Check(p->NumSigs == p->Sigs.size() &&
              payload.size() == ubx::kNavSigHead + ubx::kNavSigBlock * p->Sigs.size());
      }
      break;
    case 1:
      cls = ubx::UBX_RXM, id = ubx::UBX_RXM_RAWX;
      accepted = RoundTrip(
          payload, ubx::ReadRxmRawx, [](const auto& p) { return wire::RawxPayload(p); }, true);
      if (accepted) {
        const auto p = ubx::ReadRxmRawx(ubx::ByteView(payload));
        Check(p->NumMeas == p->Meas.size() &&
              payload.size() == ubx::kRawxHead + ubx::kRawxBlock * p->Meas.size());
      }
      break;
    case 2:
      cls = ubx::UBX_SEC, id = ubx::UBX_SEC_SIG;
      accepted = RoundTrip(
          payload, ubx::ReadSecSig, [](const auto& p) { return wire::SecSigPayload(p); }, false);
      break;
    case 3:
      cls = ubx::UBX_SEC, id = ubx::UBX_SEC_SIGLOG;
      accepted = RoundTrip(
          payload, ubx::ReadSecSiglog, [](const auto& p) { return wire::SecSiglogPayload(p); },
          false);
      break;
    case 4:
      cls = ubx::UBX_MGA, id = ubx::UBX_MGA_ACK;
      accepted = RoundTrip(payload, ubx::ReadMGAAck, wire::MGAAckPayload, true);
      break;
    case 5:
      cls = ubx::UBX_NAV, id = ubx::UBX_NAV_PVT;
      accepted = RoundTrip(payload, ubx::ReadNavPvt, wire::NavPvtPayload, true);
      break;
    case 6:
      cls = ubx::UBX_NAV, id = ubx::UBX_NAV_TIMEUTC;
      accepted = RoundTrip(payload, ubx::ReadNavTimeUTC, wire::NavTimeUTCPayload, true);
      break;
    case 7:
      cls = ubx::UBX_NAV, id = ubx::UBX_NAV_TIMETRUSTED;
      accepted = RoundTrip(payload, ubx::ReadNavTimeTrusted, wire::NavTimeTrustedPayload, true);
      break;
    default:
      cls = ubx::UBX_MON, id = ubx::UBX_MON_VER;
      accepted = true;  // any MON-VER is taken; the model falls back to unknown
      break;
  }
  if (payload.size() > ubx::kMaxPayload) return 0;
  const ubx::Bytes frame = wire::Frame(cls, id, payload);
  auto view = ubx::ParseFrame(frame);
  Check(view.ok() && view->checksum_valid);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  Check(gnss::DispatchFrame(Device(), *view, now).ok() == accepted);
  // The report readers take whatever was stored.
  (void)gnss::BandsReport(Device(), now);
  (void)gnss::MakeSecurityReport(Device());
  return 0;
}
