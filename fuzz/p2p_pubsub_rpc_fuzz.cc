// libFuzzer target: what a pubsub neighbour can send. The first byte picks the victim: the RPC
// decoder alone, or a router (subscribed, with two neighbours) fed the rest as a stream of
// length-prefixed frames through the receive pipeline, with a heartbeat after each frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/pubsub/router.h"

namespace {
using namespace quorvane::p2p;
using namespace quorvane::p2p::pubsub;

PeerId Neighbour(char fill) {
  return PrivateKey::Secp256k1FromBytes(Bytes(32, fill)).value().ToPeerId();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    std::size_t oversize = 0;
    auto rpc = DecodeRpc(in, &oversize);
    if (rpc.ok()) (void)DecodeRpc(EncodeRpc(*rpc));
    return 0;
  }
  static const PeerId a = Neighbour('\x22'), b = Neighbour('\x33');
  Router::Env env;
  env.send = [](const PeerId&, Bytes frame) {
    if (!DecodeRpc(std::string_view(frame).substr(ReadUvarint(frame).length)).ok())
      __builtin_trap();
  };
  Router router(PrivateKey::Secp256k1FromBytes(Bytes(32, '\x11')).value(), env);
  (void)router.Subscribe(
      "announcement", [](const Received& r) { return r.data.size() % 2 == 0; }, nullptr);
  router.AddPeer(a, PeerProto::kMeshsub, true);
  router.AddPeer(b, PeerProto::kFloodsub, false);
  FrameReader reader;
  if (!reader.Feed(in).ok()) return 0;
  bool first = true;
  while (auto frame = reader.Next()) {
    router.HandleFrame(first ? a : b, first ? PeerProto::kMeshsub : PeerProto::kFloodsub, *frame);
    router.Heartbeat();
    first = !first;
  }
  return 0;
}
