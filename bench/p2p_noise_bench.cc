// The secure channel of peer connections: complete Noise XX handshakes between two in-memory
// state machines (handshakes per second, identity signatures included), identity signing and
// verification, and the transport cipher on 64 KiB of stream data. The transport reports its
// heap allocations per message once its buffers have grown.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "p2p/crypto/keys.h"
#include "p2p/noise/noise.h"

namespace quorvane::p2p {
namespace {

const PrivateKey& Secp(char fill) {
  static const PrivateKey a = PrivateKey::Secp256k1FromBytes(Bytes(32, '\x11')).value();
  static const PrivateKey b = PrivateKey::Secp256k1FromBytes(Bytes(32, '\x22')).value();
  return fill == '\x11' ? a : b;
}

NoiseHandshake Make(NoiseHandshake::Role role, const PrivateKey& id) {
  NoiseHandshake::Options o;
  o.role = role;
  o.identity = id;
  return NoiseHandshake::Create(std::move(o)).value();
}

void BM_NoiseHandshake(benchmark::State& state) {
  const PeerId expected = Secp('\x22').ToPeerId();
  for (auto _ : state) {
    NoiseHandshake::Options io;
    io.identity = Secp('\x11');
    io.expected_remote = expected;
    NoiseHandshake i = NoiseHandshake::Create(std::move(io)).value();
    NoiseHandshake r = Make(NoiseHandshake::Role::kResponder, Secp('\x22'));
    Bytes m1, m2, m3, none;
    if (!i.Start(m1).ok() || !r.Feed(m1, m2).ok() || !i.Feed(m2, m3).ok() ||
        !r.Feed(m3, none).ok() || !r.complete() || !i.complete()) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoiseHandshake)->Unit(benchmark::kMicrosecond);

void BM_Secp256k1Sign(benchmark::State& state) {
  const Bytes msg(200, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(Secp('\x11').Sign(msg));
}
BENCHMARK(BM_Secp256k1Sign)->Unit(benchmark::kMicrosecond);

void BM_Secp256k1Verify(benchmark::State& state) {
  const Bytes msg(200, 'm');
  const Bytes sig = Secp('\x11').Sign(msg).value();
  for (auto _ : state) {
    if (!Secp('\x11').Public().Verify(msg, sig)) state.SkipWithError("did not verify");
  }
}
BENCHMARK(BM_Secp256k1Verify)->Unit(benchmark::kMicrosecond);

void BM_Ed25519Verify(benchmark::State& state) {
  const PrivateKey key = PrivateKey::Ed25519FromSeed(Bytes(32, '\x33')).value();
  const Bytes msg(200, 'm');
  const Bytes sig = key.Sign(msg).value();
  for (auto _ : state) {
    if (!key.Public().Verify(msg, sig)) state.SkipWithError("did not verify");
  }
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

// One direction of an established channel: encrypt a 64 KiB write, decrypt it on the other side.
void BM_NoiseTransport64KiB(benchmark::State& state) {
  NoiseHandshake i = Make(NoiseHandshake::Role::kInitiator, Secp('\x11'));
  NoiseHandshake r = Make(NoiseHandshake::Role::kResponder, Secp('\x22'));
  Bytes m1, m2, m3, none;
  if (!i.Start(m1).ok() || !r.Feed(m1, m2).ok() || !i.Feed(m2, m3).ok() || !r.Feed(m3, none).ok()) {
    state.SkipWithError("handshake failed");
    return;
  }
  NoiseTransport send = i.TakeTransport(), recv = r.TakeTransport();
  const Bytes data(64 * 1024, 'd');
  Bytes wire, plain;
  wire.reserve(data.size() + 64);
  plain.reserve(data.size());
  // One round to warm the per-thread cipher context.
  (void)send.Encrypt(data, wire);
  (void)recv.Decrypt(wire, plain);
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    wire.clear();
    plain.clear();
    if (!send.Encrypt(data, wire).ok() || !recv.Decrypt(wire, plain).ok()) {
      state.SkipWithError("transport failed");
      break;
    }
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(bench::g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_NoiseTransport64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane::p2p

BENCHMARK_MAIN();
