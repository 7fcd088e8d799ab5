// Shared pieces of the client tests: a sink that records observations, and datagrams built from
// message records as the receive path would hand them over.
#pragma once

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "clocksync/clients/ptp/client/offsets.h"
#include "clocksync/clients/ptp/common/message.h"

namespace quorvane::ptp::testing {

using namespace std::chrono_literals;

// Thread-safe like the offset store: records of two masters may report from two threads.
struct RecordingSink : ObservationSink {
  std::mutex mu;
  std::vector<servo::offsets::SingleObservation> got;
  std::vector<std::pair<std::string, int64_t>> latency;
  void Submit(servo::offsets::SingleObservation& o) override {
    std::lock_guard lk(mu);
    got.push_back(o);
  }
  void Latency(std::string_view type, int64_t ns) override {
    std::lock_guard lk(mu);
    latency.emplace_back(std::string(type), ns);
  }
};

// 2026-01-01T00:00:00Z: a time well inside the 32-bit seconds of the wire.
inline const Time kBase = Time(std::chrono::seconds(1767225600));

inline net::Endpoint Ep(const char* ip, int port) { return net::Resolve(ip, port).value(); }

template <typename M>
Message Datagram(const M& rec, Time arrival, ExtTSSource src = SCM_EMPTY, MsgQueue q = NORMAL_QUEUE,
                 const char* from = "10.77.0.1") {
  Message m;
  m.data.bytes_read = Encode(m.data.data, rec);
  m.data.source = Ep(from, 319);
  m.data.cmsg.app_timestamp = arrival;
  if (src != SCM_EMPTY) {
    m.data.cmsg.ext_timestamp = arrival;
    m.data.cmsg.ext_ts_source = src;
  }
  m.data.msg_queue = q;
  m.data.port = 319;
  m.header = DecodeHeader(m.data.bytes()).value();
  return m;
}

inline PortIDField PortId(uint8_t last, uint16_t port = 1) {
  PortIDField p;
  p.ClockIdentity.Id = {0x00, 0x1b, 0x21, 0xff, 0xfe, 0x01, 0x02, last};
  p.PortNumber = port;
  return p;
}

}  // namespace quorvane::ptp::testing
