// Signing and authentication of the mesh's messages. A message is signed over its canonical
// encoding with `sign` empty; the receiver re-encodes what it decoded the same way and checks the
// signature with the key the message carries, whose identity must be the `nodeId` it names.
#pragma once

#include <functional>

#include "clocksync/clients/ptpvelmesh/messages.h"
#include "common/result.h"
#include "logging/logger.h"

namespace quorvane::velmesh {

// Checks a signature over `signed_bytes` by the sender `md` names; each failed check logs its
// line at error level on `logger` ("PTPVelmesh/Node"). `timestamp`, `id`, `clientVersion` and
// `gossip` take no part.
bool VerifySigned(BytesView signed_bytes, const MessageData& md, const logging::Logger& logger);
// The same; a null `logger` keeps quiet (for callers that limit how often they report).
bool VerifySigned(BytesView signed_bytes, const MessageData& md, const logging::Logger* logger);

// False for a message without MessageData; otherwise VerifySigned over its signing input.
template <typename M>
bool AuthenticateMessage(const M& m, const logging::Logger* logger) {
  if (!m.messageData) return false;
  return VerifySigned(SigningInput(m), *m.messageData, logger);
}
template <typename M>
bool AuthenticateMessage(const M& m, const logging::Logger& logger) {
  return AuthenticateMessage(m, &logger);
}

using SignFunction = std::function<Result<Bytes>(BytesView)>;

// Signs the stamped message in place: `sign` is emptied, the encoding signed and the signature
// stored. Fails when the message has no MessageData or the signing fails.
template <typename M>
Status SignMessage(M& m, const SignFunction& sign) {
  if (!m.messageData) return Error{"ptpvelmesh: message has no MessageData"};
  m.messageData->sign.clear();
  auto sig = sign(Encode(m));
  if (!sig.ok()) return sig.error();
  m.messageData->sign = std::move(*sig);
  return {};
}

// Whether `sig` is a DER ECDSA signature: SEQUENCE { INTEGER r, INTEGER s } in the strict form.
bool IsDerSignature(BytesView sig);

}  // namespace quorvane::velmesh
