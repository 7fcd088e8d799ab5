// libFuzzer target: the mesh's setup message and capacity announcement as a peer sends them.
// Whatever decodes re-encodes to a stable canonical form (decoding that form gives it back), and
// authentication of any input neither crashes nor accepts a message without MessageData.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clocksync/clients/ptpvelmesh/messages.h"
#include "clocksync/clients/ptpvelmesh/signing.h"

namespace {

template <typename M, typename Decode>
void Check(std::string_view in, Decode decode) {
  static const quorvane::logging::Logger logger("PTPVelmesh/Node");
  auto m = decode(in);
  if (!m.ok()) return;
  const quorvane::velmesh::Bytes once = quorvane::velmesh::Encode(*m);
  auto again = decode(once);
  if (!again.ok() || quorvane::velmesh::Encode(*again) != once) __builtin_trap();
  const bool authentic = quorvane::velmesh::AuthenticateMessage(*m, logger);
  if (authentic && !m->messageData) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::velmesh;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<PTPSetupPeerMessage>(in, DecodePTPSetupPeerMessage);
  Check<PTPSetupCapacityAnnounceMessage>(in, DecodePTPSetupCapacityAnnounceMessage);
  return 0;
}
