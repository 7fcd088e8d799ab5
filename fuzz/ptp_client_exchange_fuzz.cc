// libFuzzer target for a client port's exchange: the input is split into datagrams, each handed
// to the handler of its message type with arrival times, timestamp sources and queues taken from
// the input, on a manual clock. The first datagram's sender becomes the followed master so that
// the rest reaches the timestamp arithmetic. Built by scripts/fuzz.sh (clang only); the unit build
// replays the seeds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "clocksync/clients/ptp/client/announce.h"
#include "clocksync/clients/ptp/client/exchange.h"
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

// Records: fuzz::TimedDatagram.
//   flags bit 0: error queue; bit 1: kernel timestamp; bit 2: hybrid reset; bit 3: unicast grant.

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const logging::Logger logger("PTP/Client/fuzz");
  ManualClock clock;
  NullSink sink;
  ExchangeConfig cfg;
  cfg.local_port_id.ClockIdentity.Id = {1, 2, 3, 4, 5, 6, 7, 8};
  cfg.local_port_id.PortNumber = 1;
  cfg.desired_sync_interval = -3;
  cfg.desired_delay_interval = -3;
  cfg.asymmetry_compensation = size % 2 ? INT64_MAX : -1000;
  cfg.offsets.filter = {size % 3 == 0, "moderate", 8};
  cfg.peer_delay = size % 5 == 0;
  Exchange ex(cfg, sink, clock, nullptr);
  AnnounceTracker announce(logger);
  fuzz::RecordReader r({data, size});
  Time t = Time(std::chrono::seconds(1767225600));
  bool following = false;
  fuzz::TimedDatagram d;
  while (fuzz::NextTimedDatagram(r, kMaxDatagramSize, d)) {
    const uint8_t flags = d.flags;
    t += std::chrono::milliseconds(d.advance_ms);
    clock.Advance(std::chrono::milliseconds(d.advance_ms));

    Message m;
    if (!d.bytes.empty()) std::memcpy(m.data.data.data(), d.bytes.data(), d.bytes.size());
    m.data.bytes_read = d.bytes.size();
    m.data.cmsg.app_timestamp = t;
    if (flags & 2) {
      m.data.cmsg.ext_ts_source = SCM_SOFTWARE;
      m.data.cmsg.ext_timestamp = t - std::chrono::microseconds(flags >> 4);
    }
    m.data.msg_queue = (flags & 1) ? ERROR_QUEUE : NORMAL_QUEUE;
    const auto h = DecodeHeader(m.data.bytes());
    if (!h || !h->VersionValid()) continue;
    m.header = *h;
    if (!following) {
      ex.ResetToMaster(m.header.SourcePortIdentity, (flags & 4) ? MODE_HYBRID : MODE_MULTICAST);
      following = true;
    }
    if (flags & 8) ex.SetUnicastIntervals(m.header.LogMessageInterval, m.header.LogMessageInterval);
    switch (m.header.GetType()) {
      case SYNC: {
        DelayRequestToSend dr;
        ex.OnSync(m, (flags & 4) ? "veth0" : "", dr);
        if (dr.size > 0 && dr.t3_from_application) dr.FileSendTime(t);
        break;
      }
      case FOLLOW_UP:
        ex.OnFollowUp(m);
        break;
      case DELAY_REQ:
      case PDELAY_REQ:
        ex.OnDelayRequestLoopback(m);
        break;
      case DELAY_RESP:
        ex.OnDelayResp(m);
        break;
      case PDELAY_RESP:
        ex.OnPdelayResp(m);
        break;
      case PDELAY_RESP_FOLLOW_UP:
        ex.OnPdelayRespFollowUp(m);
        break;
      case ANNOUNCE:
        if (auto a = Decode<AnnounceMessage>(m.data.bytes())) {
          announce.Update(*a, "fuzz");
          ex.SetUtcOffset(announce.utc_offset(), std::chrono::nanoseconds(0));
        }
        break;
      default:
        break;
    }
  }
  return 0;
}
