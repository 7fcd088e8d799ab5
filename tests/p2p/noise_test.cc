/*
 * Checks Noise from the bottom up: the primitives first, then the bare XX message pattern, then
 * the libp2p handshake, which adds length-prefixed frames and signed identities. Everything runs
 * in memory, with one side's output handed to the other as input. The order is fixed: the
 * initiator starts, the responder answers, the initiator sends message 3 and the responder reads
 * it. Only after that are both sides complete, and each then gives up a transport that works with
 * the one from the opposite side. The failure tests reuse this path with one thing changed.
 */
#include "p2p/noise/noise.h"

#include <gtest/gtest.h>

#include "p2p/crypto/keys.h"
#include "p2p/encoding/protobuf.h"
#include "p2p/hex.h"

namespace quorvane::p2p {
namespace {

using testing::Hex;
using testing::Unhex;

// The hex must decode to no more than 32 bytes, since the copy is not bounded by the array.
// Shorter input would leave zeros at the end.
Key32 K(const char* hex) {
  Key32 k{};
  const Bytes b = Unhex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(NoisePrimitives, X25519Rfc7748) {
  auto alice =
      X25519FromPrivate(K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob =
      X25519FromPrivate(K("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice.ok() && bob.ok());
  EXPECT_EQ(Hex(BytesView(reinterpret_cast<const char*>(alice->public_key.data()), 32)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Bob's public key is not compared with a vector itself; a wrong one would show up here as a
  // wrong shared secret.
  auto shared = X25519(alice->private_key, bob->public_key);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(Hex(BytesView(reinterpret_cast<const char*>(shared->data()), 32)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero secret: refused.
  EXPECT_FALSE(X25519(alice->private_key, Key32{}).ok());
}

TEST(NoisePrimitives, HmacAndHkdf) {
  // RFC 4231 case 2.
  const Hash256 mac = HmacSha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(Hex(BytesView(reinterpret_cast<const char*>(mac.data()), 32)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 case 3 (no salt, no info) is Noise's HKDF with a zero chaining key.
  Hash256 o1, o2;
  // The RFC vector is 42 bytes long while the two outputs hold 64, so the check takes all 32 bytes
  // of the first and 10 of the second.
  NoiseHkdf(Hash256{}, Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), &o1, &o2);
  EXPECT_EQ(Hex(BytesView(reinterpret_cast<const char*>(o1.data()), 32)) +
                Hex(BytesView(reinterpret_cast<const char*>(o2.data()), 10)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(NoisePrimitives, AeadRoundTripAndTamper) {
  const Key32 key = K("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes sealed;
  ASSERT_TRUE(AeadEncrypt(key, 7, "ad", "hello", sealed).ok());
  ASSERT_EQ(sealed.size(), 5 + kAeadTagBytes);
  Bytes plain;
  ASSERT_TRUE(AeadDecrypt(key, 7, "ad", sealed, plain).ok());
  EXPECT_EQ(plain, "hello");
  // Cleared so that the last check can show that none of the failed decryptions left output
  // behind. The three attempts each change one thing: the nonce, the associated data, then a
  // ciphertext byte.
  plain.clear();
  EXPECT_FALSE(AeadDecrypt(key, 8, "ad", sealed, plain).ok());
  EXPECT_FALSE(AeadDecrypt(key, 7, "ax", sealed, plain).ok());
  sealed[0] ^= 1;
  EXPECT_FALSE(AeadDecrypt(key, 7, "ad", sealed, plain).ok());
  EXPECT_TRUE(plain.empty());
}

// The published XX vector for this suite (cacophony keys, prologue "John Galt").
TEST(NoiseXXVector, MessagesMatchByteForByte) {
  const Bytes prologue = Unhex("4a6f686e2047616c74");
  // Both private keys of each side are fixed, which makes the messages reproducible. The two sides
  // need the same prologue because Noise mixes it into the handshake hash.
  auto init = NoiseXX::Create(
      true, K("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"),
      K("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"), prologue);
  auto resp = NoiseXX::Create(
      false, K("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"),
      K("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"), prologue);
  ASSERT_TRUE(init.ok() && resp.ok());
  const struct {
    const char* payload;
    const char* ciphertext;
  } msgs[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d697"
       "36573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b"
       "6"
       "5285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412"
       "f"
       "8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be086"
       "5"
       "b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
  };
  // The initiator writes messages 1 and 3 (i = 0 and 2), the responder message 2. Each must be
  // read before the next is written, since both sides' keys and hashes advance with every message.
  for (int i = 0; i < 3; ++i) {
    NoiseXX& w = i % 2 == 0 ? *init : *resp;
    NoiseXX& r = i % 2 == 0 ? *resp : *init;
    auto out = w.WriteMessage(Unhex(msgs[i].payload));
    ASSERT_TRUE(out.ok()) << i;
    EXPECT_EQ(Hex(*out), msgs[i].ciphertext) << "message " << i + 1;
    auto payload = r.ReadMessage(*out);
    ASSERT_TRUE(payload.ok()) << payload.message();
    EXPECT_EQ(Hex(*payload), msgs[i].payload);
  }
  ASSERT_TRUE(init->complete() && resp->complete());
  EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
  // What the initiator's transport encrypts, only the responder's can decrypt, as Noise derives a
  // separate key for each direction.
  NoiseTransport ti = init->TakeTransport(), tr = resp->TakeTransport();
  Bytes wire, plain;
  ASSERT_TRUE(ti.Encrypt("to the responder", wire).ok());
  ASSERT_TRUE(tr.Decrypt(wire, plain).ok());
  EXPECT_EQ(plain, "to the responder");
}

// Two libp2p handshakes talking through memory.
struct Pair {
  NoiseHandshake init;
  NoiseHandshake resp;
};

// Repeating one byte gives the same key on each run. The fill must form a valid secp256k1 scalar,
// because the result is dereferenced unchecked: 0x11 does, while 0x00 or 0xff would not.
PrivateKey Secp(char fill) { return *PrivateKey::Secp256k1FromBytes(Bytes(32, fill)); }
PrivateKey Ed(char fill) { return *PrivateKey::Ed25519FromSeed(Bytes(32, fill)); }

// Only the initiator can be told which peer to expect; the responder learns who it is talking to
// from the handshake.
Pair MakePair(const PrivateKey& a, const PrivateKey& b, std::optional<PeerId> expected) {
  NoiseHandshake::Options io;
  io.role = NoiseHandshake::Role::kInitiator;
  io.identity = a;
  io.expected_remote = std::move(expected);
  NoiseHandshake::Options ro;
  ro.role = NoiseHandshake::Role::kResponder;
  ro.identity = b;
  return Pair{NoiseHandshake::Create(io).value(), NoiseHandshake::Create(ro).value()};
}

TEST(NoiseHandshake, CompletesBetweenSecp256k1AndEd25519) {
  const PrivateKey a = Secp('\x11'), b = Ed('\x22');
  Pair p = MakePair(a, b, b.ToPeerId());
  Bytes m1, m2, m3;
  ASSERT_TRUE(p.init.Start(m1).ok());
  EXPECT_EQ(m1.size(), 2u + 32u);  // -> e with an empty payload
  // Byte by byte: partial frames wait for the rest.
  for (char c : m1) ASSERT_TRUE(p.resp.Feed(BytesView(&c, 1), m2).ok());
  ASSERT_TRUE(p.init.Feed(m2, m3).ok());
  // Writing message 3 finishes the initiator's part, so it is complete before the responder has
  // seen that message.
  ASSERT_TRUE(p.init.complete());
  EXPECT_EQ(p.init.remote_peer(), b.ToPeerId());

  // The initiator's first transport frame arrives with message 3.
  NoiseTransport ti = p.init.TakeTransport();
  Bytes first;
  ASSERT_TRUE(ti.Encrypt("/multistream/1.0.0\n", first).ok());
  Bytes none;
  // Message 3 and a transport frame arrive in one buffer. The responder has to stop at the end of
  // the handshake and keep the rest for TakeLeftover; losing it would also put the transport's
  // nonce count out of step.
  ASSERT_TRUE(p.resp.Feed(m3 + first, none).ok());
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(p.resp.complete());
  EXPECT_EQ(p.resp.remote_peer(), a.ToPeerId());
  EXPECT_EQ(p.resp.remote_identity().ToProto(), a.Public().ToProto());
  EXPECT_EQ(p.init.handshake_hash(), p.resp.handshake_hash());
  NoiseTransport tr = p.resp.TakeTransport();
  Bytes plain;
  ASSERT_TRUE(tr.Decrypt(p.resp.TakeLeftover(), plain).ok());
  EXPECT_EQ(plain, "/multistream/1.0.0\n");

  // Large writes are split at the message limit; empty writes make one empty message.
  const Bytes big(200000, 'x');
  Bytes wire;
  ASSERT_TRUE(tr.Encrypt(big, wire).ok());
  ASSERT_TRUE(tr.Encrypt("", wire).ok());
  // A Noise message holds at most 65,535 bytes including its tag, so 200,000 bytes need four
  // frames, and the empty write adds a fifth. Each frame costs a two-byte length and a tag.
  EXPECT_EQ(wire.size(), big.size() + 5 * (2 + kAeadTagBytes));
  plain.clear();
  // The first 1,000 bytes are only part of a frame, so they must be held until the second call
  // brings the rest.
  ASSERT_TRUE(ti.Decrypt(BytesView(wire).substr(0, 1000), plain).ok());
  ASSERT_TRUE(ti.Decrypt(BytesView(wire).substr(1000), plain).ok());
  EXPECT_EQ(plain, big);
  EXPECT_EQ(ti.buffered(), 0u);
}

// Runs a handshake, letting `tamper` change message `which` (1 to 3) on the way; returns whether
// both sides completed.
bool RunWithTamper(Pair& p, int which, const std::function<void(Bytes&)>& tamper) {
  // Indexes 1 to 3 match the message numbers, and slot 0 takes whatever the responder writes after
  // message 3. Passing 0 as `which` matches no message and gives an untouched run.
  Bytes m[4];
  if (!p.init.Start(m[1]).ok()) return false;
  if (which == 1) tamper(m[1]);
  if (!p.resp.Feed(m[1], m[2]).ok()) return false;
  if (which == 2) tamper(m[2]);
  if (!p.init.Feed(m[2], m[3]).ok()) return false;
  if (which == 3) tamper(m[3]);
  if (!p.resp.Feed(m[3], m[0]).ok()) return false;
  return p.init.complete() && p.resp.complete();
}

TEST(NoiseHandshake, FaultsCloseTheHandshake) {
  const PrivateKey a = Secp('\x11'), b = Secp('\x33');
  {
    Pair p = MakePair(a, b, b.ToPeerId());
    EXPECT_TRUE(RunWithTamper(p, 0, [](Bytes&) {}));  // control
  }
  for (int which : {2, 3}) {
    for (std::size_t at : {2u, 40u, 80u}) {
      Pair p = MakePair(a, b, std::nullopt);
      // Offset 2 is the first byte after the length prefix, so the frame still arrives whole and
      // only its content is wrong. In message 2 the offsets hit the ephemeral key, the encrypted
      // static key and that key's tag; in message 3 they hit the encrypted static key, its tag and
      // the payload. The modulo keeps the offset within the message.
      EXPECT_FALSE(RunWithTamper(p, which, [at](Bytes& m) { m[at % m.size()] ^= 0x01; }))
          << "message " << which << " byte " << at;
      EXPECT_TRUE(p.init.failed() || p.resp.failed());
    }
  }
  {  // The responder is not the peer that was dialled.
    // No byte is altered here, so the mismatch with the expected id is the sole reason to fail,
    // and it is the initiator that notices.
    Pair p = MakePair(a, b, Secp('\x44').ToPeerId());
    EXPECT_FALSE(RunWithTamper(p, 0, [](Bytes&) {}));
    EXPECT_TRUE(p.init.failed());
  }
  {  // A frame longer than what follows keeps waiting; a bogus length prefix then runs over.
    Pair p = MakePair(a, b, std::nullopt);
    Bytes out;
    // The prefix announces 65,535 bytes and none follow.
    EXPECT_TRUE(p.resp.Feed(Unhex("ffff"), out).ok());
    EXPECT_FALSE(p.resp.complete());
  }
  {  // A message where the responder expects none.
    Pair p = MakePair(a, b, std::nullopt);
    Bytes m1, out;
    ASSERT_TRUE(p.init.Start(m1).ok());
    // The initiator gets its own message 1 back while waiting for message 2. Its 32 bytes cannot
    // hold an ephemeral key, an encrypted static key and a payload tag.
    EXPECT_FALSE(p.init.Feed(m1, out).ok());
  }
}

// A responder whose payload is built by the test (bad signatures, odd identities).
bool InitiatorAccepts(const PrivateKey& identity,
                      const std::function<Bytes(const Key32&)>& payload) {
  NoiseHandshake::Options io;
  io.identity = Secp('\x11');
  auto init = NoiseHandshake::Create(io);
  // The bare XX state stands in for the responder because it sends whatever payload it is given,
  // while the initiator under test is a full handshake.
  auto resp = NoiseXX::Create(false, std::nullopt, std::nullopt, "");
  Bytes m1, m3;
  EXPECT_TRUE(init->Start(m1).ok());
  // NoiseXX works on unframed messages, so the two-byte length is cut off here and put back by
  // hand for message 2.
  EXPECT_TRUE(resp->ReadMessage(BytesView(m1).substr(2)).ok());
  // The payload is built only now because a valid signature must cover the static key this
  // responder already holds.
  auto m2 = resp->WriteMessage(payload(resp->static_public()));
  Bytes framed;
  // The length goes high byte first: 300 bytes would be sent as 0x01 0x2c.
  framed += static_cast<char>(m2->size() >> 8);
  framed += static_cast<char>(m2->size() & 0xff);
  framed += *m2;
  return init->Feed(framed, m3).ok() && init->complete();
}

Bytes SignedPayload(const PrivateKey& id, const Key32& static_key) {
  // The signature covers the fixed prefix followed by the 32 raw bytes of the static key, which
  // ties the identity to this one Noise key.
  Bytes data(kNoiseSignaturePrefix);
  data.append(reinterpret_cast<const char*>(static_key.data()), 32);
  return EncodeNoisePayload({id.Public().ToProto(), *id.Sign(data)});
}

TEST(NoiseHandshake, RemoteIdentityMustSignItsStaticKey) {
  const PrivateKey id = Ed('\x55');
  EXPECT_TRUE(InitiatorAccepts(id, [&](const Key32& s) { return SignedPayload(id, s); }));
  // Extensions (js sends its muxers there) are read past.
  EXPECT_TRUE(InitiatorAccepts(id, [&](const Key32& s) {
    Bytes p = SignedPayload(id, s);
    ProtoWriter ext;
    ext.String(2, "/yamux/1.0.0");
    // Writing through the pointer appends field 4 to the finished payload. The signature stays
    // valid because it covers the static key, not the payload's other fields.
    ProtoWriter w(&p);
    w.BytesField(4, ext.bytes());
    return p;
  }));
  // The signature is genuine but made over a different static key, so it proves nothing about this
  // connection.
  EXPECT_FALSE(InitiatorAccepts(id, [&](const Key32&) { return SignedPayload(id, Key32{1}); }));
  EXPECT_FALSE(InitiatorAccepts(id, [&](const Key32& s) {
    return EncodeNoisePayload({id.Public().ToProto(), ""});
  }));
  EXPECT_FALSE(InitiatorAccepts(id, [&](const Key32&) { return Bytes(); }));
  EXPECT_FALSE(InitiatorAccepts(id, [&](const Key32& s) {
    // A protobuf public key by hand: 08 04 sets field 1, the key type, to 4, and 12 20 opens field
    // 2 with 0x20 = 32 bytes, matching the filler.
    NoisePayload p{Unhex("0804") + Unhex("1220") + Bytes(32, '\1'), "sig"};  // unknown key type
    return EncodeNoisePayload(p);
  }));
  EXPECT_FALSE(InitiatorAccepts(
      id, [&](const Key32&) { return Bytes(kNoiseMaxHandshakePayload + 1, '\0'); }));
}

}  // namespace
}  // namespace quorvane::p2p
