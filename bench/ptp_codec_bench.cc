// The PTP wire codec on the receive and send paths: decoding a Sync (header, version check, type,
// body) from a received datagram record, and encoding one. Each reports its heap allocations per
// operation, which must be zero.
#include <benchmark/benchmark.h>

#include <array>

#include "alloc_counter.h"
#include "clocksync/clients/ptp/common/message.h"

namespace quorvane::ptp {
namespace {

constexpr ClockIDField kClock{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03}};

SyncMessage SampleSync() {
  SyncMessage s{NewHeader(SYNC), TimestampField{0, 1'797'502'109, 615'807'034}};
  s.Hdr.FlagField = {TWO_STEP, PTP_TIMESCALE};
  s.Hdr.SourcePortIdentity = {kClock, 1};
  s.Hdr.SequenceId = 4242;
  s.Hdr.LogMessageInterval = -4;
  return s;
}

void ReportAllocs(benchmark::State& state, long before) {
  const long allocs = bench::g_allocs.load() - before;
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  if (allocs != 0) state.SkipWithError("the codec allocated");
}

// What the receive path does with a Sync: header, version, type, then the body.
void BM_DecodeSync(benchmark::State& state) {
  MessageData md;
  md.bytes_read = Encode(md.data, SampleSync());
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    auto h = DecodeHeader(md.bytes());
    if (!h || !h->VersionValid() || h->GetType() != SYNC) state.SkipWithError("not a Sync");
    auto s = Decode<SyncMessage>(md.bytes());
    benchmark::DoNotOptimize(s);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_DecodeSync);

void BM_EncodeSync(benchmark::State& state) {
  std::array<uint8_t, kMaxDatagramSize> out{};
  SyncMessage s = SampleSync();
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    s.Hdr.SequenceId++;
    s.Timestamp.MINORTIME = (s.Timestamp.MINORTIME + 1) % 1'000'000'000;
    benchmark::DoNotOptimize(Encode(out, s));
    benchmark::ClobberMemory();
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_EncodeSync);

// A Signalling message with three REQUEST TLVs, walked and decoded as a server would.
void BM_DecodeSignallingRequests(benchmark::State& state) {
  std::array<uint8_t, 128> buf{};
  SignallingMessage sig{NewHeader(SIGNALING), BROADCAST_PORT_IDENTITY};
  RequestUnicastTransmissionTLV r{
      .MessageType = UnicastTLVMessageType(SYNC), .LogMessageInterval = -4, .Duration = 300};
  const size_t n = Encode(buf, sig, r, r, r);
  const std::span<const uint8_t> bytes(buf.data(), n);
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    auto s = Decode<SignallingMessage>(bytes);
    benchmark::DoNotOptimize(s);
    TLVReader walk(bytes, SignallingMessage::kEncodedSize);
    TLV t;
    while (walk.Next(t)) benchmark::DoNotOptimize(Decode<RequestUnicastTransmissionTLV>(t.Bytes));
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_DecodeSignallingRequests);

}  // namespace
}  // namespace quorvane::ptp

BENCHMARK_MAIN();
