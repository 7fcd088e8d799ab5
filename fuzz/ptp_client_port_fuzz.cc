// libFuzzer target for a whole client port: the input is split into datagrams, each handed to the
// port as its thread would, with arrival times, timestamp sources and queues taken from the input,
// on a manual clock and a manual timer service. The first datagram's sender is elected master (as
// an Announce of it would), delay requests leave through a recording transport when their pause
// is over, and the kernel's copies of them come back. Built by scripts/fuzz.sh (clang only); the
// unit build replays the seeds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "clocksync/clients/ptp/client/client_port.h"
#include "record_reader.h"

namespace {

using namespace quorvane;
using namespace quorvane::ptp;

struct NullSink : ObservationSink {
  uint64_t n = 0;
  void Submit(servo::offsets::SingleObservation& o) override {
    n += static_cast<uint64_t>(o.Offset.count() & 1);
  }
};

struct Recorder : PortTransport {
  std::vector<std::vector<uint8_t>> sent;
  void Send(bool, std::span<const uint8_t> bytes, const net::Endpoint&) override {
    if (sent.size() < 64) sent.emplace_back(bytes.begin(), bytes.end());
  }
};

// Records: fuzz::TimedDatagram.
//   flags bit 0: error queue; bit 1: kernel timestamp; bit 2: hybrid; bit 3: unicast grant.

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManualClock clock(Clock::Wall(std::chrono::seconds(1767225600)));
  servo::offsets::ManualTimerService timers;
  NullSink sink;
  PortSetup setup;
  config::ClockConfig& c = setup.source.external_clock_config;
  c.protocol = "ptp";
  c.sync_interval = -3;
  c.delayrequest_interval = -3;
  c.asymmetry_compensation = size % 2 ? INT64_MAX : -1000;
  c.delay_strategy = size % 5 == 0 ? "p2p" : "";
  c.hybrid_e2e = size > 0 && (data[0] & 4) != 0;
  c.max_packets_per_second = size % 7 == 0 ? 10 : 0;
  setup.local_identity.ClockIdentity.Id = {1, 2, 3, 4, 5, 6, 7, 8};
  setup.local_identity.PortNumber = 1;
  ClientPortEnv env;
  env.sink = &sink;
  env.timers = &timers;
  env.clock = &clock;
  env.precise_time = [&clock] { return clock.WallNow(); };
  env.filter = {size % 3 == 0, "moderate", 8};
  env.seed = 1;
  auto owned = std::make_unique<Recorder>();
  Recorder* transport = owned.get();
  ClientPort port(setup, env, std::move(owned));

  fuzz::RecordReader r({data, size});
  bool following = false;
  fuzz::TimedDatagram in;
  while (fuzz::NextTimedDatagram(r, kMaxDatagramSize, in)) {
    const uint8_t flags = in.flags;
    clock.Advance(std::chrono::milliseconds(in.advance_ms));
    timers.AdvanceAndRun(std::chrono::milliseconds(in.advance_ms));

    PortDelivery d;
    Message& m = d.message;
    if (!in.bytes.empty()) std::memcpy(m.data.data.data(), in.bytes.data(), in.bytes.size());
    m.data.bytes_read = in.bytes.size();
    m.data.cmsg.app_timestamp = clock.WallNow();
    if (flags & 2) {
      m.data.cmsg.ext_ts_source = SCM_SOFTWARE;
      m.data.cmsg.ext_timestamp = clock.WallNow() - std::chrono::microseconds(flags >> 4);
    }
    m.data.msg_queue = (flags & 1) ? ERROR_QUEUE : NORMAL_QUEUE;
    const auto h = DecodeHeader(m.data.bytes());
    if (!h || !h->VersionValid()) continue;
    m.header = *h;
    if (!following) {
      ForeignClock fc;
      fc.PortID = m.header.SourcePortIdentity;
      fc.message = m;
      if (auto a = Decode<AnnounceMessage>(m.data.bytes())) fc.announceMessage = *a;
      port.DoBMCReset(fc);
      following = true;
    }
    if (flags & 8)
      port.SetUnicastIntervals(m.header.LogMessageInterval, m.header.LogMessageInterval);
    port.Handle(d);
    // The kernel's copies of what went out, stamped now.
    for (const auto& s : transport->sent) {
      PortDelivery back;
      std::memcpy(back.message.data.data.data(), s.data(), s.size());
      back.message.data.bytes_read = s.size();
      back.message.data.msg_queue = ERROR_QUEUE;
      back.message.data.cmsg.ext_ts_source = (flags & 16) ? SCM_EMPTY : SCM_SOFTWARE;
      back.message.data.cmsg.ext_timestamp = clock.WallNow();
      back.message.data.cmsg.app_timestamp = clock.WallNow();
      if (auto bh = DecodeHeader(back.message.data.bytes())) {
        back.message.header = *bh;
        port.Handle(back);
      }
    }
    transport->sent.clear();
  }
  port.Stop();
  return 0;
}
