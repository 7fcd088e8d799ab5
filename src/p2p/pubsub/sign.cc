/*
 * Builds, identifies and verifies signed messages. MakeSigned and VerifySigned both run the
 * message through SignedBytes, so the two sides agree on the signed bytes. A received message
 * should pass VerifySigned before its id or author is relied on, because the id helpers check no
 * signature.
 */
#include "p2p/pubsub/sign.h"

namespace quorvane::p2p::pubsub {

Bytes SignedBytes(const Message& m) { return kSignPrefix + EncodeSignedFields(m); }

Result<Message> MakeSigned(const PrivateKey& key, std::string topic, Bytes data,
                           std::uint64_t seqno) {
  Message m;
  const PeerId self = key.ToPeerId();
  m.from = self.bytes();
  m.data = std::move(data);
  Bytes s(kSeqnoBytes, '\0');
  for (std::size_t i = 0; i < kSeqnoBytes; ++i) {
    // Most significant byte first: seqno 258 becomes six zero bytes, then 01 02.
    s[i] = static_cast<char>((seqno >> (8 * (kSeqnoBytes - 1 - i))) & 0xff);
  }
  m.seqno = std::move(s);
  m.topic = std::move(topic);
  // The four signed fields must be set by now; changing one afterwards invalidates the signature.
  // The key field is outside it and can follow.
  auto sig = key.Sign(SignedBytes(m));
  if (!sig) return Error{"pubsub: sign: " + sig.message()};
  m.signature = std::move(*sig);
  if (!self.InlinePublicKey()) m.key = key.Public().ToProto();
  return m;
}

Bytes AuthorKeyProto(const Message& m) {
  // The key field wins over the inlined key and is not compared with `from` here; VerifySigned
  // does that.
  if (m.key) return *m.key;
  if (!m.from) return {};
  auto id = PeerId::FromBytes(*m.from);
  if (!id) return {};
  if (auto k = id->InlinePublicKey()) return Bytes(*k);
  return {};
}

Bytes MessageId(const Message& m) {
  Bytes key = AuthorKeyProto(m);
  if (key.empty() || !m.seqno) return {};
  return key + *m.seqno;
}

Result<Verified> VerifySigned(const Message& m) {
  if (!m.seqno || m.seqno->size() != kSeqnoBytes) return Error{"seqno is not 8 bytes"};
  if (!m.from) return Error{"no author"};
  auto author = PeerId::FromBytes(*m.from);
  if (!author) return Error{"author does not decode"};
  if (!m.signature) return Error{"no signature"};
  Bytes key_proto;
  if (m.key) {
    // Ties the key to the claimed author; otherwise a signature by some unrelated key would pass.
    if (!author->MatchesPublicKeyProto(*m.key)) return Error{"key is not the author's"};
    key_proto = *m.key;
  } else if (auto k = author->InlinePublicKey()) {
    key_proto = Bytes(*k);
  } else {
    return Error{"no key for a hashed author"};
  }
  auto key = PublicKey::FromProto(key_proto);
  if (!key) return Error{"author key: " + key.message()};
  if (!key->Verify(SignedBytes(m), *m.signature)) return Error{"bad signature"};
  return Verified{std::move(*author), std::move(key_proto)};
}

}  // namespace quorvane::p2p::pubsub
