// A u-blox receiver double: the serial link of a real UbloxGNSSDevice. It records every frame the
// device writes (with the clock's time), and answers from a per-test script with wire records
// that go through the driver's frame dispatch, as a receiver's bytes would: ACK-ACK / ACK-NAK for
// configuration sets, MGA-ACK for assistance messages, report records, or silence.
//
// Time is the test's ManualClock. An answer without delay is delivered from inside the write that
// provoked it; a delayed one waits until Advance moves the clock past its moment (it is delivered
// just before the clock moves, so a thread woken by that move already sees it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/gnss/device.h"
#include "clocksync/clients/gnss/driver.h"
#include "clocksync/clients/gnss/reports.h"
#include "common/clock.h"

namespace quorvane::test_support {

class GnssDouble : public gnss::FrameSink {
 public:
  struct Reaction {
    enum class Kind { kAck, kNak, kSilent, kMGAAck, kEmit };
    Kind kind = Kind::kAck;
    std::chrono::nanoseconds delay{0};
    uint8_t mga_type = 1;  // kMGAAck: 1 accepted, 0 refused
    uint8_t mga_info_code = 0;
    std::vector<gnss::ubx::Bytes> frames;  // kEmit: records sent back

    static Reaction Ack(std::chrono::nanoseconds delay = {}) { return Make(Kind::kAck, delay); }
    static Reaction Nak(std::chrono::nanoseconds delay = {}) { return Make(Kind::kNak, delay); }
    static Reaction Silent() { return Make(Kind::kSilent, {}); }
    static Reaction MGAAck(uint8_t type, uint8_t info_code, std::chrono::nanoseconds delay = {}) {
      Reaction r = Make(Kind::kMGAAck, delay);
      r.mga_type = type;
      r.mga_info_code = info_code;
      return r;
    }
    static Reaction Emit(std::vector<gnss::ubx::Bytes> frames,
                         std::chrono::nanoseconds delay = {}) {
      Reaction r = Make(Kind::kEmit, delay);
      r.frames = std::move(frames);
      return r;
    }
    static Reaction Make(Kind kind, std::chrono::nanoseconds delay) {
      Reaction r;
      r.kind = kind;
      r.delay = delay;
      return r;
    }
  };

  struct Written {
    Clock::Mono at;
    gnss::ubx::Bytes bytes;
    uint8_t cls() const { return bytes.size() > 3 ? bytes[2] : 0; }
    uint8_t id() const { return bytes.size() > 3 ? bytes[3] : 0; }
  };

  // The device's model is set as its driver would after MON-VER; MODULE_NOT_PROBED leaves it
  // unknown.
  explicit GnssDouble(ManualClock& clock, int module = gnss::ubx::MODULE_LEA_F9T,
                      std::string uri = "gnss0");
  ~GnssDouble() override;
  GnssDouble(const GnssDouble&) = delete;
  GnssDouble& operator=(const GnssDouble&) = delete;

  const std::shared_ptr<gnss::UbloxGNSSDevice>& device() const { return device_; }
  ManualClock& clock() { return clock_; }

  // The reactions to the next frames of (cls, id), in order, before the class default applies.
  void Script(uint8_t cls, uint8_t id, std::vector<Reaction> reactions);
  // What frames of class `cls` get when nothing is scripted. Defaults: CFG ACK-ACK, MGA an
  // accepting MGA-ACK, everything else silence.
  void SetDefault(uint8_t cls, Reaction r);
  // The next `n` writes fail ("input/output error") and are not recorded.
  void FailWrites(int n);

  // Sends a received frame through the driver's dispatch now; its status is the dispatch's.
  Status Emit(const gnss::ubx::Bytes& frame);
  // Sends a frame once the clock has moved `delay` further.
  void EmitAfter(std::chrono::nanoseconds delay, gnss::ubx::Bytes frame);
  // SEC-OSNMA and the OSNMA progress notice have no wire reader here: handed on as records.
  void EmitSecOsnma(const gnss::ubx::UBXSecOsnmaPayload& p);
  void EmitOSNMAProgress(int authenticated_svs);

  // Delivers what falls due by now + d, then moves the clock by d.
  void Advance(std::chrono::nanoseconds d);
  // Advances in `step`s, each one only after a thread has begun a new wait on the clock since
  // `waits_base` (ManualClock::waits_begun() read before that thread started), until `done()`
  // holds or `max_steps` ran out. Returns the steps taken.
  template <typename Done>
  int StepUntil(uint64_t waits_base, Done done, std::chrono::nanoseconds step, int max_steps) {
    uint64_t seen = waits_base;
    for (int steps = 0;; ++steps) {
      while (!done() && clock_.waits_begun() <= seen) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (done() || steps == max_steps) return steps;
      seen = clock_.waits_begun();
      Advance(step);
    }
  }

  std::vector<Written> written() const;
  std::size_t written_count() const;
  // Waits (real time, bounded) until at least `n` frames were written.
  bool AwaitWritten(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Makes the device the active receiver and registers it in the receiver registries with
  // `identity` (Uri forced to the double's); undone when the double is destroyed.
  void RegisterAsClient(gnss::ReceiverIdentity identity);

  Status Write(gnss::ubx::ByteView frame) override;

 private:
  struct Pending {
    Clock::Mono due;
    gnss::ubx::Bytes frame;
  };
  void DeliverDue(Clock::Mono by);
  Reaction ReactionFor(uint8_t cls, uint8_t id);

  ManualClock& clock_;
  std::string uri_;
  std::shared_ptr<gnss::UbloxGNSSDevice> device_;
  bool registered_ = false;

  mutable std::mutex mu_;
  std::condition_variable written_cv_;
  std::vector<Written> written_;
  std::map<std::pair<uint8_t, uint8_t>, std::vector<Reaction>> script_;
  std::map<uint8_t, Reaction> defaults_;
  int fail_writes_ = 0;
  std::vector<Pending> pending_;
};

}  // namespace quorvane::test_support
