// One full exchange through a client port as its thread runs it: Sync, Follow_Up, the Delay_Req
// leaving from its timer callback, the kernel's loop-back copy with T3, and the Delay_Resp, up to
// the observation hand-off. The timer service fires in line and the transport keeps the last
// datagram, so only the port's own work is measured. Reports allocations per exchange, which must
// be 0.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "clocksync/clients/ptp/client/client_port.h"

namespace {

using namespace quorvane;
using namespace quorvane::ptp;
using namespace std::chrono_literals;

struct CountingSink : ObservationSink {
  int64_t n = 0;
  int64_t sum = 0;
  void Submit(servo::offsets::SingleObservation& o) override {
    ++n;
    sum += o.Offset.count() + o.Oneway.count();
  }
};

// Timers that fire when the bench says so; nothing allocates after the port was built.
struct InlineTimers final : servo::offsets::TimerService {
  std::vector<std::function<void()>> fns;
  std::vector<char> armed;
  Id Schedule(std::chrono::nanoseconds, std::function<void()> fn) override {
    fns.push_back(std::move(fn));
    armed.push_back(0);
    return fns.size();
  }
  bool Reset(Id id, std::chrono::nanoseconds) override {
    armed[id - 1] = 1;
    return false;
  }
  bool Cancel(Id id) override {
    armed[id - 1] = 0;
    return true;
  }
  // Fires the timers armed when it is called. One armed by a timer that fires now (the loop-back
  // deadline of the Delay_Req just sent) waits for the next call, as its deadline is still ahead.
  void Fire() {
    due.assign(armed.begin(), armed.end());
    for (size_t i = 0; i < due.size(); ++i) {
      if (due[i] && armed[i]) {
        armed[i] = 0;
        fns[i]();
      }
    }
  }
  std::vector<char> due;
};

struct LastDatagram final : PortTransport {
  std::array<uint8_t, 64> bytes{};
  size_t size = 0;
  void Send(bool, std::span<const uint8_t> b, const net::Endpoint&) override {
    size = std::min(b.size(), bytes.size());
    std::memcpy(bytes.data(), b.data(), size);
  }
};

template <typename M>
void Fill(PortDelivery& d, const M& rec) {
  d.message.data.bytes_read = Encode(d.message.data.data, rec);
  d.message.header = *DecodeHeader(d.message.data.bytes());
}

void BM_ClientPortExchange(benchmark::State& state) {
  ManualClock clock;
  CountingSink sink;
  InlineTimers timers;
  PortSetup setup;
  setup.source.external_clock_config.protocol = "ptp";
  setup.local_identity.ClockIdentity.Id = {0, 0x1b, 0x21, 0xff, 0xfe, 1, 2, 3};
  setup.local_identity.PortNumber = 1;
  ClientPortEnv env;
  env.sink = &sink;
  env.timers = &timers;
  env.clock = &clock;
  env.precise_time = [&clock] { return clock.WallNow(); };
  env.filter = {true, "moderate", 0};
  env.seed = 1;
  auto owned = std::make_unique<LastDatagram>();
  LastDatagram* transport = owned.get();
  ClientPort port(setup, env, std::move(owned));

  PortIDField master;
  master.ClockIdentity.Id = {0, 0x1b, 0x21, 0xff, 0xfe, 1, 2, 0x99};
  master.PortNumber = 1;
  const net::Endpoint from = *net::Resolve("10.77.0.1", 319);
  ForeignClock fc;
  fc.PortID = master;
  fc.message.data.source = from;
  fc.announceMessage.Hdr = NewHeader(ANNOUNCE);
  port.DoBMCReset(fc);

  PortDelivery sync, follow_up, loopback, delay_resp;
  SyncMessage s;
  s.Hdr = NewHeader(SYNC);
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
  r.RequestingPortIdentity = setup.local_identity;
  for (PortDelivery* d : {&sync, &follow_up, &loopback, &delay_resp}) {
    d->message.data.source = from;
    d->message.data.cmsg.ext_ts_source = SCM_SOFTWARE;
  }
  loopback.message.data.msg_queue = ERROR_QUEUE;

  Time t1 = Time(std::chrono::seconds(1767225600));
  uint16_t seq = 0;
  auto round = [&] {
    const Time t2 = t1 + 2800ns;
    s.Hdr.SequenceId = seq;
    Fill(sync, s);
    sync.message.data.cmsg.ext_timestamp = t2;
    port.Handle(sync);
    f.Hdr.SequenceId = seq;
    f.Timestamp = TimestampField::FromTime(t1);
    Fill(follow_up, f);
    port.Handle(follow_up);
    transport->size = 0;
    timers.Fire();
    if (transport->size > 0) {
      std::memcpy(loopback.message.data.data.data(), transport->bytes.data(), transport->size);
      loopback.message.data.bytes_read = transport->size;
      loopback.message.header = *DecodeHeader(loopback.message.data.bytes());
      loopback.message.data.cmsg.ext_timestamp = t2 + 1ms;
      port.Handle(loopback);
      r.Hdr.SequenceId = loopback.message.header.SequenceId;
      r.Timestamp = TimestampField::FromTime(t2 + 1ms + 2800ns);
      Fill(delay_resp, r);
      port.Handle(delay_resp);
    }
    ++seq;
    t1 += 1s;
  };
  // Rounds outside the timing grow every reused buffer once.
  for (int i = 0; i < 70; ++i) round();
  const long before = bench::g_allocs.load();
  for (auto _ : state) round();
  state.counters["allocs_per_exchange"] =
      benchmark::Counter(static_cast<double>(bench::g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
  state.counters["observations"] = static_cast<double>(sink.n);
  benchmark::DoNotOptimize(sink.sum);
  port.Stop();
}
BENCHMARK(BM_ClientPortExchange);

}  // namespace

BENCHMARK_MAIN();
