// multistream-select fed arbitrary bytes as listener and as dialer, in pieces as a socket would
// deliver them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/mux/multistream.h"

// Feeds the same pieces to a listener and a dialer that never see each other's output, and aborts
// if the listener ends up selected on a protocol its own filter refuses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::p2p::multistream;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Listener l([](std::string_view p) { return p == "/noise" || p == "/yamux/1.0.0"; });
  Dialer d({"/a", "/yamux/1.0.0"});
  std::string out;
  d.Start(out);
  std::size_t pos = 0;
  while (pos < in.size()) {
    // Each piece's first byte sets its length, 1 to 32, capped at what is left: 0x21 gives 1 + 33
    // % 32 = 2.
    const std::size_t n =
        std::min<std::size_t>(in.size() - pos, 1 + static_cast<uint8_t>(in[pos]) % 32);
    out.clear();
    l.Feed(in.substr(pos, n), out);
    d.Feed(in.substr(pos, n), out);
    pos += n;
  }
  if (l.state() == State::kSelected && l.protocol() != "/noise" && l.protocol() != "/yamux/1.0.0") {
    std::abort();
  }
  return 0;
}
