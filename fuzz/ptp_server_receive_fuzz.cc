// libFuzzer target for a server port's receive handler: the input is split into datagrams, each
// handed to the server with its queue, timestamp source and sender taken from the input, between
// ticks of the scheduler. Invariants checked on every reply: a Delay_Resp or Follow_Up is a whole
// message of its fixed size, and nothing answers a request while the port is not best master.
// Built by scripts/fuzz.sh (clang only); the unit build replays the seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "clocksync/clients/ptp/server/server.h"
#include "record_reader.h"

namespace {

using namespace quorvane;
using namespace quorvane::ptp;

struct CheckingTransport final : ServerTransport {
  bool bmc = false;
  void SendEvent(std::span<const uint8_t> b, const net::Endpoint&) noexcept override { Check(b); }
  void SendGeneral(std::span<const uint8_t> b, const net::Endpoint&) noexcept override { Check(b); }
  void Check(std::span<const uint8_t> b) const {
    if (b.size() < HeaderField::kEncodedSize) std::abort();
    const size_t length = (static_cast<size_t>(b[2]) << 8) | b[3];
    if (length != b.size()) std::abort();
    const uint8_t type = b[0] & 0x0F;
    if ((type == DELAY_RESP || type == PDELAY_RESP) && (b.size() != 54 || !bmc)) std::abort();
    if (type == FOLLOW_UP && b.size() != 44) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const net::Endpoint v4 = net::Resolve("10.77.0.1", 319).value();
  static const net::Endpoint v6 = net::Resolve("fd77::1", 319).value();
  CheckingTransport transport;
  config::ClockConfig c;
  c.protocol = "ptp";
  c.serve_multicast = true;
  c.hybrid_e2e = size % 2 == 0;
  c.sync_interval = -7;
  c.asymmetry_compensation = size % 3 == 0 ? INT64_MAX : -1000;
  ServerDeps deps;
  deps.transport = &transport;
  deps.now = [] { return Time(std::chrono::seconds(1767225600)); };
  PortIDField id;
  id.ClockIdentity.Id = {1, 2, 3, 4, 5, 6, 7, 8};
  Server server(c, id, std::move(deps));
  server.SetTickCounter(kServerWarmupTicks);

  // Records: flags (1), length (1), then that many bytes.
  //   flags bit 0: error queue; bit 1: kernel timestamp; bit 2: tick after it; bit 3: become
  //   best master before it; bit 4: IPv6 sender.
  fuzz::RecordReader r({data, size});
  const uint8_t* p = nullptr;
  Message m;
  while (r.Take(2, p)) {
    const uint8_t flags = p[0];
    const uint8_t* body = nullptr;
    if (!r.Take(p[1], body)) break;
    if ((flags & 8) != 0 && !transport.bmc) {
      server.DoBMCReset(id);
      transport.bmc = true;
    }
    m.data.Reset();
    std::copy(body, body + p[1], m.data.data.begin());
    m.data.bytes_read = p[1];
    m.data.msg_queue = (flags & 1) != 0 ? ERROR_QUEUE : NORMAL_QUEUE;
    m.data.source = (flags & 16) != 0 ? v6 : v4;
    m.data.cmsg.app_timestamp = Time(std::chrono::seconds(1767225600));
    if ((flags & 2) != 0) {
      m.data.cmsg.ext_timestamp = Time(std::chrono::nanoseconds(INT64_MAX));
      m.data.cmsg.ext_ts_source = SCM_SOFTWARE;
    }
    // The controller hands on only datagrams whose header decodes.
    const auto h = DecodeHeader(m.data.bytes());
    if (!h) continue;
    m.header = *h;
    server.HandleMessage(m);
    if ((flags & 4) != 0) server.Tick();
  }
  return 0;
}
