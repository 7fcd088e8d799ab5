// One full client exchange (Sync, Follow_Up, Delay_Req T3, Delay_Resp) through admission, the
// sequence gate, the pacing decision and the offsets record up to the observation hand-off. The
// datagrams are prebuilt; the clock is manual. Reports allocations per exchange, which must be 0.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "clocksync/clients/ptp/client/exchange.h"

namespace {

using namespace quorvane;
using namespace quorvane::ptp;
using namespace std::chrono_literals;

// Summing fields of each observation gives the results a use, so the work cannot be optimized
// away.
struct CountingSink : ObservationSink {
  int64_t n = 0;
  int64_t sum = 0;
  void Submit(servo::offsets::SingleObservation& o) override {
    ++n;
    sum += o.Offset.count() + static_cast<int64_t>(o.Source.size());
  }
};

// Encodes the record into the message's own buffer, then decodes the header from those bytes, so
// header and datagram agree as they would on receipt.
template <typename M>
void Fill(Message& m, const M& rec) {
  m.data.bytes_read = Encode(m.data.data, rec);
  m.header = *DecodeHeader(m.data.bytes());
}

void BM_ClientExchange(benchmark::State& state) {
  ManualClock clock;
  CountingSink sink;
  ExchangeConfig cfg;
  cfg.local_port_id.ClockIdentity.Id = {0, 0x1b, 0x21, 0xff, 0xfe, 1, 2, 3};
  cfg.local_port_id.PortNumber = 1;
  cfg.offsets.filter = {true, "moderate", 0};
  Exchange ex(cfg, sink, clock, nullptr);
  PortIDField master;
  master.ClockIdentity.Id = {0, 0x1b, 0x21, 0xff, 0xfe, 1, 2, 0x99};
  master.PortNumber = 1;
  ex.ResetToMaster(master, MODE_MULTICAST);
  // PTP intervals are base-2 logarithms, so 0 means one request per second, in step with t1
  // advancing 1 s per round.
  ex.validation()->CommitDelayReqInterval(0);
  const net::Endpoint from = *net::Resolve("10.77.0.1", 319);

  Message sync, follow_up, delay_resp;
  SyncMessage s;
  s.Hdr = NewHeader(SYNC);
  // Marks the Sync as two-step: its precise send time follows in the Follow_Up.
  s.Hdr.FlagField[0] = TWO_STEP;
  s.Hdr.SourcePortIdentity = master;
  s.Hdr.LogMessageInterval = 0;
  FollowUpMessage f;
  f.Hdr = NewHeader(FOLLOW_UP);
  f.Hdr.SourcePortIdentity = master;
  DelayResponseMessage r;
  r.Hdr = NewHeader(DELAY_RESP);
  r.Hdr.SourcePortIdentity = master;
  r.Hdr.LogMessageInterval = 0;
  r.RequestingPortIdentity = cfg.local_port_id;

  Time t1 = Time(std::chrono::seconds(1767225600));
  // Wraps from 65535 to 0 on long runs, as sequence numbers do on the wire.
  uint16_t seq = 0;
  DelayRequestToSend dr;
  // One round outside the timing grows every reused buffer once.
  auto round = [&] {
    // Sync and Delay_Req each take 2800 ns, so the path is symmetric: the mean delay is 2800 ns
    // and the offset 0.
    const Time t2 = t1 + 2800ns;
    s.Hdr.SequenceId = seq;
    Fill(sync, s);
    sync.data.source = from;
    sync.data.cmsg.app_timestamp = t2;
    ex.OnSync(sync, "", dr);
    f.Hdr.SequenceId = seq;
    f.Timestamp = TimestampField::FromTime(t1);
    Fill(follow_up, f);
    follow_up.data.source = from;
    ex.OnFollowUp(follow_up);
    // The reply half runs only when OnSync has produced a request. Nothing is sent; T3 is filed by
    // hand, and the response reuses the request's sequence number to match it.
    if (dr.size > 0) {
      dr.FileSendTime(t2 + 1ms);
      r.Hdr.SequenceId = dr.sequence;
      r.Timestamp = TimestampField::FromTime(t2 + 1ms + 2800ns);
      Fill(delay_resp, r);
      delay_resp.data.source = from;
      ex.OnDelayResp(delay_resp);
    }
    ++seq;
    t1 += 1s;
  };
  // Seventy rounds, 70 s of simulated time, run before the allocation count is read, so buffer
  // growth in them is not charged to the exchanges.
  for (int i = 0; i < 70; ++i) round();
  const long before = bench::g_allocs.load();
  for (auto _ : state) round();
  state.counters["allocs_per_exchange"] =
      benchmark::Counter(static_cast<double>(bench::g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
  // Counts from the first warm-up round, so it can exceed the number of timed iterations.
  state.counters["observations"] = static_cast<double>(sink.n);
  benchmark::DoNotOptimize(sink.sum);
}
BENCHMARK(BM_ClientExchange);

}  // namespace

BENCHMARK_MAIN();
