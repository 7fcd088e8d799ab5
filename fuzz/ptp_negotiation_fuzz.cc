// libFuzzer target for the client's Signalling walk: the input is split into datagrams handed to a
// subscription table that already holds Sync, Delay_Resp and Announce subscriptions towards one
// master. Whatever arrives, no subscription may appear that the table did not make itself, and
// only the master's own address is ever sent to. Built by scripts/fuzz.sh (clang only); the unit
// build replays the seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "clocksync/clients/ptp/client/negotiation.h"

namespace {

using namespace quorvane;
using namespace quorvane::ptp;

struct CheckingSender : SignallingSender {
  net::Endpoint master;
  void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept override {
    if (!(to == master) || bytes.size() < 50) std::abort();
  }
};

const net::Endpoint& Master() {
  static const net::Endpoint e = net::Resolve("10.77.0.1", 320).value();
  return e;
}
const net::Endpoint& Stranger() {
  static const net::Endpoint e = net::Resolve("10.9.9.9", 320).value();
  return e;
}

}  // namespace

// Record layout: flags (1), length (2), then that many bytes. flags bit 0: from a stranger;
// bit 1: error queue; bit 2: advance the timers 30 s afterwards.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const logging::Logger logger("PTP/Client/fuzz");
  servo::offsets::ManualTimerService timers;
  CheckingSender sender;
  sender.master = Master();
  NegotiationConfig cfg;
  cfg.local_port_id.ClockIdentity.Id = {1, 2, 3, 4, 5, 6, 7, 8};
  cfg.local_port_id.PortNumber = 1;
  cfg.desired_sync_interval = -4;
  UnicastSubscriptions subs(cfg, sender, timers, logger);
  PortIDField master_id;
  master_id.ClockIdentity.Id = {9, 9, 9, 9, 9, 9, 9, 9};
  subs.RenewOrCreate(Master(), SYNC, std::chrono::seconds(1), master_id);
  subs.RenewOrCreate(Master(), DELAY_RESP, std::chrono::seconds(1), master_id);
  subs.RenewOrCreate(Master(), ANNOUNCE, std::chrono::seconds(1), BROADCAST_PORT_IDENTITY);

  size_t pos = 0;
  MessageData d;
  while (size - pos >= 3) {
    const uint8_t flags = data[pos];
    const size_t len =
        std::min<size_t>((size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    pos += 3;
    d.Reset();
    const size_t n = std::min(len, d.data.size());
    std::memcpy(d.data.data(), data + pos, n);
    d.bytes_read = n;
    pos += len;
    d.source = (flags & 1) ? Stranger() : Master();
    d.msg_queue = (flags & 2) ? ERROR_QUEUE : NORMAL_QUEUE;
    d.port = 320;
    subs.ReceiveSignallingMessage(d);
    if (subs.size() != 3) std::abort();
    if (flags & 4) timers.AdvanceAndRun(std::chrono::seconds(30));
  }
  for (const auto& v : subs.Subscriptions()) {
    if (v.address != "10.77.0.1") std::abort();
    if (v.interval < -7 || v.interval > 7) std::abort();
  }
  return 0;
}
