// libFuzzer target for the HTTP status server's request path: head parsing, byte ranges, the
// path cleaning and command routing, and the answer's serialisation, for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "interactive/http_server/http_server.h"
#include "interactive/http_server/listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::http_server;
  std::string_view head(reinterpret_cast<const char*>(data), size);
  RequestHead h = ParseHead(head);
  if (h.refusal != 0) return 0;
  // Views must stay inside the input.
  if (!h.target.empty() && (h.target.data() < head.data() ||
                            h.target.data() + h.target.size() > head.data() + head.size())) {
    __builtin_trap();
  }
  std::string cleaned = CleanPath(h.target);
  (void)CommandFromPath(cleaned);

  Reply reply;
  reply.status = 200;
  reply.body = "0123456789abcdef";
  std::string range = ApplyRange(h, reply);
  std::string out;
  AppendResponse(out, reply, range, h.method == "HEAD", h.keep_alive);
  return 0;
}
