// Signed messages: every message carries its author's peer ID, an 8-byte sequence number and a
// signature by the author's key over "libp2p-pubsub:" ‖ fields 1-4. Unsigned or half-signed
// messages are refused. Message ids are the author's ID bytes ‖ seqno, as js-libp2p computes them,
// so IHAVE and IWANT name the same messages on both sides.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/encoding/peer_id.h"
#include "p2p/pubsub/rpc.h"

namespace quorvane::p2p::pubsub {

inline constexpr char kSignPrefix[] = "libp2p-pubsub:";
inline constexpr std::size_t kSeqnoBytes = 8;

// The bytes the author signs.
Bytes SignedBytes(const Message& m);

// A message from `key`'s owner: from, seqno (big-endian), topic and data, signed. The key field
// is set only when the peer ID does not inline the key.
Result<Message> MakeSigned(const PrivateKey& key, std::string topic, Bytes data,
                           std::uint64_t seqno);

struct Verified {
  PeerId author;
  Bytes key_proto;  // the author's public-key proto
};
// Checks a received message: 8-byte seqno, a `from` that decodes, a key that yields `from` (the
// inlined one when no key is sent), a good signature.
Result<Verified> VerifySigned(const Message& m);

// The author's public-key proto, from the key field or the inlined ID; empty when neither.
Bytes AuthorKeyProto(const Message& m);
// The message id: the author's key proto ‖ seqno. Empty when there is no key to take.
Bytes MessageId(const Message& m);

}  // namespace quorvane::p2p::pubsub
