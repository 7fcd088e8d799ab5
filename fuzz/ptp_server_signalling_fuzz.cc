// libFuzzer target for the server's side of unicast negotiation: a run of datagrams handed to the
// Signalling path of a server with a small port limit, with ticks and expiry in between, and the
// SPTP Sync and Delay_Resp-style answers built from each datagram taken as a request.
// Invariants: subscribing ports never exceed the limit, only Sync, Delay_Resp and Announce are
// held, every held stream of a wheel interval sits in exactly the slots its interval gives, and
// every answer sent is a whole GRANT or ACKNOWLEDGE_CANCEL.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "clocksync/clients/ptp/server/signalling.h"
#include "clocksync/clients/ptp/server/sptp.h"

namespace {

using namespace quorvane::ptp;

constexpr int64_t kLimit = 3;

void CheckTable(const UnicastGrantTable& m) {
  const UnicastCounts c = m.Counts();
  if (c.ports > static_cast<size_t>(kLimit)) __builtin_trap();
  size_t expect_fractional = 0, expect_seconds = 0;
  for (const UnicastSubscriber& s : m.Subscriptions()) {
    if (s.Type != SYNC && s.Type != DELAY_RESP && s.Type != ANNOUNCE) __builtin_trap();
    if (s.Type == DELAY_RESP) continue;
    if (auto plan = PlanForInterval(s.Interval)) {
      (plan->wheel == Wheel::kFractional ? expect_fractional : expect_seconds) +=
          NUM_TIMESLOTS / plan->step;
    }
  }
  size_t fractional = 0, seconds = 0;
  for (size_t slot = 0; slot < NUM_TIMESLOTS; ++slot) {
    fractional += m.SlotMembers(Wheel::kFractional, slot).size();
    seconds += m.SlotMembers(Wheel::kSeconds, slot).size();
  }
  if (fractional != expect_fractional || seconds != expect_seconds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UnicastGrantTable manager(kLimit);
  Time now = Time(std::chrono::seconds(1'800'000'000));
  ServerSignalling sig(
      manager, ServerSignallingConfig{.limits = {.sync = -6, .delay_req = -6, .announce = -3}},
      [](std::span<const uint8_t> b, const quorvane::net::Endpoint&) {
        if (b.size() != 56 && b.size() != 50) __builtin_trap();
        const auto h = DecodeHeader(b);
        if (!h || h->MessageLength != b.size() || h->GetType() != SIGNALING) __builtin_trap();
      },
      [&] { return now; });

  // Datagrams: a length byte, then that many bytes; the byte after says how many seconds pass.
  std::span<const uint8_t> in(data, size);
  uint64_t tick = 0;
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    MessageData md;
    std::copy_n(in.begin() + 1, n, md.data.begin());
    md.bytes_read = n;
    in = in.subspan(1 + n);
    sig.Receive(md);

    if (auto h = DecodeHeader(md.bytes())) {
      std::array<uint8_t, 64> out{};
      if (EncodeSptpSync(out, SyncMessage{NewHeader(SYNC)}, *h, md) != 44) __builtin_trap();
      const auto back = Decode<SyncMessage>(std::span(out).first(44));
      if (!back || back->Hdr.SequenceId != h->SequenceId ||
          (back->Hdr.FlagField[0] & 0x26) != 0x26) {
        __builtin_trap();
      }
      (void)manager.CheckDelayResponseGrant(h->SourcePortIdentity, md.source, now);
    }
    CheckTable(manager);

    const unsigned pass = in.empty() ? 0 : in[0] % 4;
    if (!in.empty()) in = in.subspan(1);
    for (unsigned s = 0; s < pass; ++s) {
      for (int t = 0; t < 128; ++t, ++tick) {
        now += std::chrono::nanoseconds(7'812'500);
        manager.ProcessTick(tick, now, [](const UnicastSubscriber& sub, uint16_t) {
          if (sub.Type != SYNC && sub.Type != ANNOUNCE) __builtin_trap();
        });
      }
    }
    CheckTable(manager);
  }
  return 0;
}
