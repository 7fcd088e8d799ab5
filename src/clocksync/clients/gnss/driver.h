// What a receiver driver does for the rest of the agent. The serial side (opening the port,
// resynchronising on the byte stream, the command queue's run loop, the NMEA side) is not built
// on this platform; a driver, or the test double, hands each whole UBX frame it receives to
// DispatchFrame, which routes it to the receiver's callbacks, acknowledgement matcher and report
// state, and registers the receiver with Register.
#pragma once

#include <chrono>
#include <memory>

#include "clocksync/clients/gnss/device.h"
#include "clocksync/clients/gnss/reports.h"
#include "clocksync/clients/gnss/ubx/frame.h"
#include "common/result.h"

namespace quorvane::gnss {

// A receiver driver: owns the serial link of one receiver and feeds its UbloxGNSSDevice.
class ReceiverDriver {
 public:
  virtual ~ReceiverDriver() = default;
  virtual std::shared_ptr<UbloxGNSSDevice> Device() = 0;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

// Routes one received frame: ACK-ACK / ACK-NAK to the command in flight; MGA-ACK, NAV-TIMETRUSTED,
// NAV-PVT (also the used-satellite count), NAV-TIMEUTC, SEC-SIG, SEC-SIGLOG and MON-VER (also the
// receiver model) to their callbacks; RXM-RAWX and NAV-SIG into the report state with `now`.
// A frame with a bad checksum or a payload its reader refuses changes nothing and is reported as
// the error. Frames of other messages are ignored.
Status DispatchFrame(UbloxGNSSDevice& device, const ubx::FrameView& frame,
                     std::chrono::system_clock::time_point now);

// The receiver model named by a MON-VER payload's extension strings ("MOD=..."); MODULE_UNKNOWN
// when none is recognised.
int ModuleFromMonVer(ubx::ByteView payload);

// Registers a receiver: its identity in the identity registry (the change listener runs when it
// is new or changed), and the receiver among the precise-position and security reporters.
void Register(const std::shared_ptr<UbloxGNSSDevice>& device, const ReceiverIdentity& identity);
// Removes a receiver from the three registries (a driver that stops, a test that ends).
void Unregister(const std::string& uri);

}  // namespace quorvane::gnss
