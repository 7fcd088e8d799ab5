// libFuzzer target for what a switch sends back: the JSON-RPC reply decoder and the mapping of
// its results onto the typed records, including integers beyond 2^53 and wrong member types.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "eapi/eapi.h"
#include "eapi/module/show.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::eapi;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = DecodeResponse(body);
  if (!reply.ok()) {
    if (reply.message().empty()) __builtin_trap();
    return 0;
  }
  for (const Json& result : reply->result) {
    module::ShowPTP ptp;
    module::ShowHostname host;
    (void)ptp.Fill(result);
    (void)host.Fill(result);
  }
  return 0;
}
