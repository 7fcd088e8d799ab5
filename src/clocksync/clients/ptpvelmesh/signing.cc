/*
 * Decides whether a message comes from the peer it names. VerifySigned derives a peer id from the
 * carried public key and compares it with the named id before it looks at the signature, since
 * otherwise a sender could name one peer and sign with another key. A secp256k1 signature must
 * also pass IsDerSignature, which runs DerInteger twice over one shared cursor.
 */
#include "clocksync/clients/ptpvelmesh/signing.h"

#include "p2p/crypto/keys.h"
#include "p2p/encoding/peer_id.h"

namespace quorvane::velmesh {
namespace {

// One DER INTEGER of at most 33 bytes (a 256-bit value with its sign byte) at `pos`.
bool DerInteger(BytesView sig, std::size_t& pos) {
  if (pos + 2 > sig.size() || static_cast<uint8_t>(sig[pos]) != 0x02) return false;
  const std::size_t len = static_cast<uint8_t>(sig[pos + 1]);
  pos += 2;
  if (len == 0 || len > 33 || pos + len > sig.size()) return false;
  const auto first = static_cast<uint8_t>(sig[pos]);
  if (first & 0x80) return false;  // negative
  // A leading zero byte is accepted only where it keeps the value positive: 00 80 passes and 00 7F
  // is refused, so a number has one encoding.
  if (len > 1 && first == 0 && !(static_cast<uint8_t>(sig[pos + 1]) & 0x80)) return false;
  pos += len;
  return true;
}

}  // namespace

bool IsDerSignature(BytesView sig) {
  if (sig.size() < 8 || sig.size() > 72 || static_cast<uint8_t>(sig[0]) != 0x30) return false;
  // The limit of 72 is 2 header bytes plus two integers of 2 + 33, so one length byte is enough; a
  // 70-byte signature must say 68 here.
  if (static_cast<uint8_t>(sig[1]) != sig.size() - 2) return false;
  std::size_t pos = 2;
  // The first call leaves pos at the second integer, and the last test refuses trailing bytes.
  return DerInteger(sig, pos) && DerInteger(sig, pos) && pos == sig.size();
}

bool VerifySigned(BytesView signed_bytes, const MessageData& md, const logging::Logger& logger) {
  return VerifySigned(signed_bytes, md, &logger);
}

bool VerifySigned(BytesView signed_bytes, const MessageData& md, const logging::Logger* logger) {
  auto id = p2p::PeerId::Parse(md.nodeId);
  if (!id.ok()) {
    if (logger != nullptr) {
      logger->Error("Failed to decode quorvaneNode id from base58: {}", id.message());
    }
    return false;
  }
  auto key = p2p::PublicKey::FromProto(md.nodePubKey);
  if (!key.ok()) {
    if (logger != nullptr) {
      logger->Error("Failed to extract key from message key data: {}", key.message());
    }
    return false;
  }
  const p2p::PeerId derived = key->ToPeerId();
  if (derived != *id) {
    if (logger != nullptr) {
      logger->Error("Node id and provided public key mismatch: message names {}, its key gives {}",
                    id->ToString(), derived.ToString());
    }
    return false;
  }
  if (key->type() == p2p::KeyType::kSecp256k1 && !IsDerSignature(md.sign)) {
    if (logger != nullptr) logger->Error("Error authenticating data: {}", "malformed signature");
    return false;
  }
  return key->Verify(signed_bytes, md.sign);
}

}  // namespace quorvane::velmesh
