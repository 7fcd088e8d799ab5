// The NTP client's per-reply work: decoding the header and checking and deriving the response.
#include <benchmark/benchmark.h>

#include "clocksync/clients/ntp/client.h"
#include "clocksync/clients/ntp/packet.h"

namespace {

using namespace quorvane::ntp;

const Time kT1 = quorvane::adjusttime::FromUnixNanos(1'700'000'000'000'000'000);

std::array<uint8_t, kPacketSize> Reply() {
  NTPMessage m;
  // In the NTP header 0x24 is binary 00 100 100: no leap warning, version 4, mode 4 (server).
  m.LeapVersionMode = 0x24;
  m.Stratum = 8;
  // The same constant is passed to ParseResponse below, so the reply matches its request.
  m.OriginTime = 0x0123456789ABCDEF;
  m.ReceiveTime = TimeToNtpTime(kT1 + std::chrono::microseconds(40));
  m.TransmitTime = TimeToNtpTime(kT1 + std::chrono::microseconds(45));
  return EncodeMessage(m);
}

void BM_DecodeMessage(benchmark::State& state) {
  const auto b = Reply();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeMessage(b));
}
BENCHMARK(BM_DecodeMessage);

void BM_ParseResponse(benchmark::State& state) {
  const auto b = Reply();
  // By the usual NTP formulas, receive at +40, transmit at +45 and arrival at +100 us give a delay
  // of 100 - 5 = 95 us and an offset of (40 - 55) / 2 = -7.5 us.
  const Time t4 = kT1 + std::chrono::microseconds(100);
  for (auto _ : state) benchmark::DoNotOptimize(ParseResponse(b, 0x0123456789ABCDEF, kT1, t4));
}
BENCHMARK(BM_ParseResponse);

}  // namespace

BENCHMARK_MAIN();
