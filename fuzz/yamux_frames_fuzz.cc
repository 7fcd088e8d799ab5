// A Yamux session fed arbitrary bytes, in pieces as a socket would deliver them; the reads and
// writes its owner would make follow every piece. Streams and buffers must stay within the caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/mux/yamux.h"

namespace {

struct Owner : quorvane::p2p::yamux::Observer {
  quorvane::p2p::yamux::Session* s = nullptr;
  void OnStreamOpened(uint32_t id) override { (void)s->Write(id, "hello"); }
  void OnReadable(uint32_t id) override {
    (void)s->Read(id, 4096);
    if (s->RemoteClosed(id)) s->CloseWrite(id);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p::yamux;
  Owner owner;
  Limits limits{.max_inbound_streams = 8};
  Session s(size > 0 && data[0] & 1 ? Session::Role::kClient : Session::Role::kServer, &owner,
            limits);
  owner.s = &s;
  if (auto id = s.Open(); id.ok()) (void)s.Write(*id, std::string_view("x", 1));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    // The first byte (unsigned: a negative char would make an empty piece) sizes the piece.
    const std::size_t n =
        std::min<std::size_t>(in.size(), 1 + static_cast<unsigned char>(in[0]) % 64);
    if (!s.Receive(in.substr(0, n)).ok()) break;
    in.remove_prefix(n);
    if (s.stream_count() > limits.max_inbound_streams + 1) std::abort();
    s.outgoing().clear();
  }
  return 0;
}
