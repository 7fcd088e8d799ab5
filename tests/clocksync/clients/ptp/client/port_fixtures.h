// Shared pieces of the tests that drive a client port by hand: a transport that records what the
// port sends, and the foreign-clock record of a master as best-master selection hands it over.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../foreignclocks/announce_builder.h"
#include "clocksync/clients/ptp/client/client_port.h"

namespace quorvane::ptp::testing {

struct Sent {
  bool event = false;
  std::vector<uint8_t> bytes;
  std::string to;
};

class RecordingTransport final : public PortTransport {
 public:
  void Send(bool event, std::span<const uint8_t> bytes, const net::Endpoint& to) override {
    std::lock_guard lk(mu_);
    sent_.push_back({event, {bytes.begin(), bytes.end()}, to.ToString()});
  }
  std::vector<Sent> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// `id`'s Announce as received from `sender`, with `flags1` as its second flag byte.
inline ForeignClock MasterRecord(const PortIDField& id, uint8_t flags1 = 0, bool unicast = false,
                                 const std::string& sender = "10.77.0.1") {
  test::AnnounceSpec spec;
  spec.source = id;
  spec.unicast = unicast;
  spec.sender = sender;
  AnnounceMessage a = test::MakeAnnounce(spec);
  a.Hdr.FlagField[1] = flags1;
  std::array<uint8_t, 128> buf{};
  const size_t n = Encode(std::span<uint8_t>(buf), a);
  ForeignClock fc;
  fc.PortID = id;
  fc.announceMessage = a;
  fc.message = test::MakeMessage({buf.data(), n}, sender);
  return fc;
}

}  // namespace quorvane::ptp::testing
