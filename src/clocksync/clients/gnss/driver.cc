/*
 * Turns a received UBX frame into calls on the device object, and ties a receiver to the identity
 * and reporter registries. Dispatch checks the checksum, picks a branch by class and ID, decodes
 * the payload and only then touches the device, so a refused payload leaves it unchanged. Nothing
 * is kept here between calls; lasting state lives in the device or the registries. Callbacks are
 * delivered from within the dispatch call.
 */
#include "clocksync/clients/gnss/driver.h"

#include <array>
#include <string_view>

#include "clocksync/clients/gnss/ubx/payloads.h"

namespace quorvane::gnss {
namespace {

// SEC-SIG states: 1 says the condition is absent, 2 and up that it was detected; 0 is unknown.
void LatchFromState(UbloxGNSSDevice& device, SecurityCondition c, bool enabled, uint8_t state) {
  // A disabled detector or an unknown state sets neither side, so earlier latches stay. With
  // detection enabled, state 1 latches the "no" side and state 3 the "yes" side.
  if (!enabled || state == 0) return;
  device.LatchSecurity(c, state >= 2);
}

}  // namespace

int ModuleFromMonVer(ubx::ByteView payload) {
  constexpr std::size_t kHead = 40;  // software version 30 bytes, hardware version 10
  constexpr std::size_t kExt = 30;
  // Accepts only 40 + 30n bytes, so each step of the loop below has a full 30 bytes to view: 100
  // bytes gives two extensions, 95 is refused. Exactly 40 passes but holds no extension and also
  // ends as unknown.
  if (payload.size() < kHead || (payload.size() - kHead) % kExt != 0) return ubx::MODULE_UNKNOWN;
  static constexpr std::array<std::pair<std::string_view, int>, 7> kModels = {{
      {"LEA-M8S", ubx::MODULE_LEA_M8S},
      {"LEA-M8F", ubx::MODULE_LEA_M8F},
      {"NEO-M9N", ubx::MODULE_NEO_M9N},
      {"MAX-M10S", ubx::MODULE_MAX_M10S},
      {"LEA-F9T", ubx::MODULE_LEA_F9T},
      {"MAX-F10S", ubx::MODULE_MAX_F10S},
      {"NEO-F10T", ubx::MODULE_NEO_F10T},
  }};
  for (std::size_t at = kHead; at < payload.size(); at += kExt) {
    // Each extension is a NUL-padded text of at most 30 bytes.
    std::string_view ext(reinterpret_cast<const char*>(payload.data() + at), kExt);
    // With no NUL, find returns npos and substr keeps all 30 bytes.
    ext = ext.substr(0, ext.find('\0'));
    if (!ext.starts_with("MOD=")) continue;
    ext.remove_prefix(4);
    for (const auto& [name, module] : kModels) {
      // The whole remaining text must match; an unlisted model does not end the search, so a later
      // extension can still name one.
      if (ext == name) return module;
    }
  }
  return ubx::MODULE_UNKNOWN;
}

Status DispatchFrame(UbloxGNSSDevice& device, const ubx::FrameView& frame,
                     std::chrono::system_clock::time_point now) {
  if (!frame.checksum_valid) return MakeError("ubx checksum mismatch");
  const uint8_t cls = frame.header.Class;
  const uint8_t id = frame.header.ID;
  const ubx::ByteView p = frame.payload;
  auto fail = [](const Error& e) { return Status(e); };

  if (cls == ubx::UBX_ACK && (id == ubx::UBX_ACK_ACK || id == ubx::UBX_ACK_NAK)) {
    // The size check must precede the indexing below. The two bytes are the class and ID of the
    // message being answered, not those of this frame.
    if (p.size() != 2) return MakeError("ACK payload must be 2 bytes, got {}", p.size());
    device.HandleAck(id == ubx::UBX_ACK_ACK, p[0], p[1]);
    return OkStatus();
  }
  if (cls == ubx::UBX_MGA && id == ubx::UBX_MGA_ACK) {
    auto r = ubx::ReadMGAAck(p);
    if (!r) return fail(r.error());
    device.DeliverMGAAck(*r);
    return OkStatus();
  }
  if (cls == ubx::UBX_NAV) {
    switch (id) {
      case ubx::UBX_NAV_TIMETRUSTED: {
        auto r = ubx::ReadNavTimeTrusted(p);
        if (!r) return fail(r.error());
        device.DeliverNavTimeTrusted(*r);
        return OkStatus();
      }
      case ubx::UBX_NAV_PVT: {
        auto r = ubx::ReadNavPvt(p);
        if (!r) return fail(r.error());
        // Stored ahead of the delivery, so the count is updated even when no callback is set.
        device.SetNavPvtNumSV(r->NumSV);
        device.DeliverNavPvt(*r);
        return OkStatus();
      }
      case ubx::UBX_NAV_TIMEUTC: {
        auto r = ubx::ReadNavTimeUTC(p);
        if (!r) return fail(r.error());
        device.DeliverNavTimeUTC(*r);
        return OkStatus();
      }
      case ubx::UBX_NAV_SIG: {
        auto r = ubx::ReadNavSig(p);
        if (!r) return fail(r.error());
        device.StoreNavSig(std::move(*r), now);
        return OkStatus();
      }
      default:
        return OkStatus();
    }
  }
  if (cls == ubx::UBX_RXM && id == ubx::UBX_RXM_RAWX) {
    auto r = ubx::ReadRxmRawx(p);
    if (!r) return fail(r.error());
    device.StoreRawx(std::move(*r), now);
    return OkStatus();
  }
  if (cls == ubx::UBX_SEC && id == ubx::UBX_SEC_SIG) {
    auto r = ubx::ReadSecSig(p);
    if (!r) return fail(r.error());
    // Jamming and spoofing latch independently, and before the callback runs.
    LatchFromState(device, SecurityCondition::kJamming, r->JamDetEnabled, r->JammingState);
    LatchFromState(device, SecurityCondition::kSpoofing, r->SpfDetEnabled, r->SpoofDetState);
    device.DeliverSecSig(*r);
    return OkStatus();
  }
  if (cls == ubx::UBX_SEC && id == ubx::UBX_SEC_SIGLOG) {
    auto r = ubx::ReadSecSiglog(p);
    if (!r) return fail(r.error());
    device.DeliverSecSiglog(*r);
    return OkStatus();
  }
  if (cls == ubx::UBX_MON && id == ubx::UBX_MON_VER) {
    // An unrecognised or badly sized payload is no error here: it stores MODULE_UNKNOWN over any
    // earlier model, and the callback still runs.
    device.SetModule(ModuleFromMonVer(p));
    device.DeliverMonVer();
    return OkStatus();
  }
  return OkStatus();
}

void Register(const std::shared_ptr<UbloxGNSSDevice>& device, const ReceiverIdentity& identity) {
  StoreReceiverIdentity(identity);
  AddPPPReporter(device);
  AddSecurityReporter(device);
}

void Unregister(const std::string& uri) { RemoveReceiver(uri); }

}  // namespace quorvane::gnss
