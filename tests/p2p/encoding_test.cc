/*
 * Checks the peer-to-peer codecs against fixed vectors: varints, protobuf fields, base58, peer
 * identities and multiaddrs. Good input is encoded, compared as hex or text and decoded again,
 * while malformed input must come back as a failed status. The layers build on each other, since
 * protobuf tags and multiaddr codes are varints and a peer identity is a multihash printed in
 * base58. Two tests read vectors made by js from one JSON document that is loaded once; apart from
 * that the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "p2p/encoding/base58.h"
#include "p2p/encoding/multiaddr.h"
#include "p2p/encoding/peer_id.h"
#include "p2p/encoding/protobuf.h"
#include "p2p/encoding/varint.h"
#include "p2p/hex.h"

namespace quorvane::p2p {
namespace {

using testing::Hex;
using testing::Unhex;

// The document is parsed on the first call and the reference stays good for the rest of the run.
// If the file cannot be read, the parse throws and the static stays unset, so the next call tries
// again. The result is const, so a key looked up with [] must exist.
const nlohmann::json& Fixtures() {
  static const nlohmann::json fixtures = [] {
    std::ifstream in(QV_P2P_FIXTURES);
    return nlohmann::json::parse(in);
  }();
  return fixtures;
}

// Each byte carries seven bits, lowest group first, with the top bit set while more follow: 300 is
// 2 * 128 + 44, giving 44 | 0x80 = ac and then 02. The cases sit where the length grows, such as
// 127 and 128.
TEST(Uvarint, EncodesMinimally) {
  const struct {
    std::uint64_t v;
    const char* hex;
  } cases[] = {{0, "00"},
               {1, "01"},
               {127, "7f"},
               {128, "8001"},
               {300, "ac02"},
               {16384, "808001"},
               {(1ull << 63) - 1, "ffffffffffffffff7f"},
               {~0ull, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    Bytes out;
    AppendUvarint(out, c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
    EXPECT_EQ(UvarintSize(c.v), out.size());
    // The wider protobuf limit is needed here because the largest value takes ten bytes, which the
    // plain limit refuses.
    const VarintRead r = ReadUvarint(out, kMaxProtoVarintBytes);
    EXPECT_EQ(r.status, VarintStatus::kOk);
    EXPECT_EQ(r.value, c.v);
    EXPECT_EQ(r.length, out.size());
  }
}

// kNeedMore means that further bytes could still complete the number, kInvalid that none can. Nine
// bytes hold 9 * 7 = 63 bits, so a tenth may add only one: 01 fits and 02 would overflow.
TEST(Uvarint, RejectsBadInput) {
  const struct {
    const char* hex;
    std::size_t max;
    bool minimal;
    VarintStatus want;
  } cases[] = {
      {"", kMaxUvarintBytes, true, VarintStatus::kNeedMore},
      {"80", kMaxUvarintBytes, true, VarintStatus::kNeedMore},
      {"8000", kMaxUvarintBytes, true, VarintStatus::kInvalid},  // not minimal
      {"8000", kMaxProtoVarintBytes, false, VarintStatus::kOk},  // protobuf allows it
      {"ffffffffffffffff7f", kMaxUvarintBytes, true, VarintStatus::kOk},
      {"ffffffffffffffffff01", kMaxUvarintBytes, true, VarintStatus::kInvalid},       // 10 bytes
      {"ffffffffffffffffff02", kMaxProtoVarintBytes, false, VarintStatus::kInvalid},  // > 2^64
      {"ffffffffffffffffffff01", kMaxProtoVarintBytes, false, VarintStatus::kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadUvarint(Unhex(c.hex), c.max, c.minimal).status, c.want) << c.hex;
  }
}

TEST(Protobuf, ReadsWhatTheWriterWritesWithPresence) {
  ProtoWriter w;
  w.Varint(1, 150);
  w.BytesField(2, "");
  w.Fixed32(3, 0xdeadbeef);
  w.Fixed64(4, 0x0102030405060708ull);
  w.String(kMaxFieldNumber, "x");
  w.Int64(6, -1);
  ProtoReader r(w.bytes());
  ProtoField f;
  std::vector<ProtoField> got;
  while (r.Next(f)) got.push_back(f);
  // Next returns false at the end of the message and also on an error, so only ok() shows that the
  // whole message was read.
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(got.size(), 6u);
  // The tag is 1 << 3 | 0 = 08, and 150 is 128 + 22, which gives 96 01.
  EXPECT_EQ(Hex(w.bytes().substr(0, 3)), "089601");
  EXPECT_EQ(got[0].value, 150u);
  EXPECT_EQ(got[1].type, WireType::kLengthDelimited);  // empty, but present
  EXPECT_TRUE(got[1].bytes.empty());
  EXPECT_EQ(got[2].value, 0xdeadbeefu);
  EXPECT_EQ(got[3].value, 0x0102030405060708ull);
  EXPECT_EQ(got[4].number, kMaxFieldNumber);
  // A negative int64 travels as its 64-bit two's complement, so -1 reads back with all bits set.
  EXPECT_EQ(got[5].value, ~0ull);
}

// A tag is the field number << 3 | the wire type, so 0b is field 1 with type 3. In 0a05616263 the
// length says five bytes and three are left.
TEST(Protobuf, RejectsMalformedMessages) {
  const char* cases[] = {
      "00",                      // field 0
      "0b",                      // wire type 3 (groups)
      "0f",                      // wire type 7
      "0a05616263",              // length past the end
      "0aff",                    // truncated length
      "0d0102",                  // truncated fixed32
      "09010203040506",          // truncated fixed64
      "08ffffffffffffffffffff",  // varint too long
      "f8ffffff7f00",            // field number 2^31 - 1 > 2^29 - 1
  };
  for (const char* h : cases) {
    auto all = ProtoReader::ReadAll(Unhex(h));
    EXPECT_FALSE(all.ok()) << h;
  }
}

TEST(Protobuf, StopsNestingPastTheLimit) {
  Bytes msg = Unhex("0800");
  // Wraps two layers more than the limit, so that without a limit the walk below would reach the
  // inner varint and end with ok() still true.
  for (int i = 0; i < kMaxProtoDepth + 2; ++i) {
    ProtoWriter w;
    w.BytesField(1, msg);
    msg = w.Take();
  }
  // Follow field 1 down until the reader refuses.
  ProtoReader r(msg);
  int depth = 0;
  ProtoField f;
  while (r.Next(f) && f.number == 1 && f.type == WireType::kLengthDelimited) {
    r = r.Nested(f);
    ++depth;
  }
  EXPECT_FALSE(r.ok());
  // The reader that refuses is counted too: kMaxProtoDepth nestings work and one more yields the
  // failed reader.
  EXPECT_EQ(depth, kMaxProtoDepth + 1);
}

// 0x61 is 97 = 1 * 58 + 39, the digits 2 and g. Leading zero bytes would vanish in the number, so
// each is written as a 1 of its own.
TEST(Base58, KnownVectors) {
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(Unhex(c.hex)), c.text);
    // Empty bytes encode to empty text, but empty text is refused by the decoder, so this case
    // goes one way only.
    if (*c.text == '\0') continue;
    auto back = Base58Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(Hex(*back), c.hex);
  }
}

TEST(Base58, RejectsOutsideTheAlphabet) {
  for (const char* t : {"", "0", "O", "I", "l", "abc+", "12 3"}) {
    EXPECT_FALSE(Base58Decode(t).ok()) << t;
  }
  // Every character here is in the alphabet, so only the length can cause the refusal.
  EXPECT_FALSE(Base58Decode(std::string(kMaxBase58Text + 1, '2')).ok());
}

TEST(PeerId, TheSecp256k1Vector) {
  const Bytes key =
      Unhex("08021221034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa");
  const PeerId id = PeerId::FromPublicKeyProto(key);
  // The key message is 4 + 33 = 37 bytes (0x25), short enough to be embedded whole behind the
  // identity code 00. That is why InlinePublicKey can give it back.
  EXPECT_EQ(Hex(id.bytes()), "0025" + Hex(key));
  EXPECT_EQ(id.ToString(), "16Uiu2HAmHzBkRq62mG95vsjKMuYQBezZCtjPXYWUoyVxMxi71aB3");
  ASSERT_TRUE(id.InlinePublicKey());
  EXPECT_EQ(*id.InlinePublicKey(), key);
  auto parsed = PeerId::Parse(id.ToString());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, id);
}

TEST(PeerId, MatchesJsForEveryKeyType) {
  for (const auto& k : Fixtures()["keys"]) {
    if (k["peer_id"].get<std::string>().empty()) continue;  // js makes no ECDSA identities
    const PeerId id = PeerId::FromPublicKeyProto(Unhex(k["public_proto"].get<std::string>()));
    EXPECT_EQ(id.ToString(), k["peer_id"]) << k["name"];
    EXPECT_EQ(Hex(id.bytes()), k["peer_id_bytes"]) << k["name"];
    auto parsed = PeerId::Parse(k["peer_id"].get<std::string>());
    ASSERT_TRUE(parsed.ok()) << k["name"];
    EXPECT_EQ(*parsed, id);
  }
}

// The declared digest length must match what follows: 0003aabb promises three bytes and has two,
// 1220aa promises 32 and has one.
TEST(PeerId, RejectsMalformedIdentities) {
  const char* cases[] = {"",
                         "00",
                         "0000",
                         "0003aabb",
                         "002b" /* 43 > 42 */,
                         "1220aa",
                         "1221"
                         "0000000000000000000000000000000000000000000000000000000000000000",
                         "1320"
                         "0000000000000000000000000000000000000000000000000000000000000000"};
  for (const char* h : cases) EXPECT_FALSE(PeerId::FromBytes(Unhex(h)).ok()) << h;
  // The valid identity without its last character is still base58, but losing a digit divides the
  // number by 58, so the length byte 25 is gone.
  EXPECT_FALSE(PeerId::Parse("16Uiu2HAmHzBkRq62mG95vsjKMuYQBezZCtjPXYWUoyVxMxi71aB").ok());
}

TEST(Multiaddr, MatchesJsTextAndBytes) {
  for (const auto& m : Fixtures()["multiaddrs"]) {
    const std::string text = m["text"];
    auto parsed = Multiaddr::Parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.message();
    EXPECT_EQ(Hex(parsed->bytes()), m["bytes"]) << text;
    // Decodes the fixture's bytes, not the ones just produced, so that an error shared by parsing
    // and printing cannot cancel out.
    auto back = Multiaddr::FromBytes(Unhex(m["bytes"].get<std::string>()));
    ASSERT_TRUE(back.ok()) << text << ": " << back.message();
    EXPECT_EQ(back->ToString(), text);
  }
}

TEST(Multiaddr, EndpointsAndPeerIds) {
  auto a = Multiaddr::Parse("/ip4/127.0.0.1/tcp/65107");
  ASSERT_TRUE(a.ok());
  // 04 and four address bytes, then 06 and the port in big-endian order: 65107 = 0xfe53.
  EXPECT_EQ(Hex(a->bytes()), "047f00000106fe53");
  auto ep = a->TcpEndpoint();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->AddressText(), "127.0.0.1");
  EXPECT_EQ(ep->port, 65107);
  EXPECT_EQ(Multiaddr::FromTcpEndpoint(*ep), *a);

  auto id = PeerId::Parse("16Uiu2HAmHzBkRq62mG95vsjKMuYQBezZCtjPXYWUoyVxMxi71aB3");
  ASSERT_TRUE(id.ok());
  const Multiaddr with = a->WithPeerId(*id);
  EXPECT_EQ(with.ToString(), "/ip4/127.0.0.1/tcp/65107/p2p/" + id->ToString());
  EXPECT_EQ(with.PeerIdComponent(), *id);
  EXPECT_EQ(with.WithoutPeerId(), *a);

  // The older name ipfs is accepted when parsing and comes out as p2p.
  auto ipfs = Multiaddr::Parse("/ip6/::1/tcp/1/ipfs/" + id->ToString());
  ASSERT_TRUE(ipfs.ok());
  EXPECT_EQ(ipfs->ToString(), "/ip6/::1/tcp/1/p2p/" + id->ToString());
  EXPECT_TRUE(ipfs->TcpEndpoint()->v6);
  EXPECT_FALSE(Multiaddr::Parse("/dns4/example.com/tcp/1")->TcpEndpoint());
}

// Ports are plain decimal up to 65535, so 65536, a sign and a hex prefix all fail, as does an
// empty part between two slashes.
TEST(Multiaddr, RejectsBadText) {
  const char* cases[] = {"",
                         "ip4/1.2.3.4",
                         "/",
                         "/ip4",
                         "/ip4/1.2.3",
                         "/ip4/1.2.3.4/tcp",
                         "/ip4/1.2.3.4/tcp/65536",
                         "/ip4/1.2.3.4/tcp/-1",
                         "/ip4/1.2.3.4/tcp/0x10",
                         "/ip6/1.2.3.4",
                         "/quic/1",
                         "/p2p/notbase58!",
                         "/dns4//tcp/1",
                         "/ip4/1.2.3.4//tcp/1"};
  for (const char* t : cases) EXPECT_FALSE(Multiaddr::Parse(t).ok()) << t;
}

// In the p2p case a503 is the varint 3 * 128 + 37 = 421, and 03 is the length of its value. The
// last case is a valid address plus one byte, so the input must be consumed to its end.
TEST(Multiaddr, RejectsBadBytes) {
  const char* cases[] = {"",
                         "047f0000",             // short ip4
                         "06fe",                 // short port
                         "0c0000",               // unknown code
                         "3605616263",           // dns name past the end
                         "3600",                 // empty dns name
                         "a50303000000",         // p2p: not a multihash
                         "047f00000106fe5380"};  // trailing partial varint
  for (const char* h : cases) EXPECT_FALSE(Multiaddr::FromBytes(Unhex(h)).ok()) << h;
  Bytes many;
  // Each piece is tcp port 1 and well formed, so it is the number of components that gets refused.
  for (int i = 0; i < 17; ++i) many += Unhex("060001");
  EXPECT_FALSE(Multiaddr::FromBytes(many).ok());
}

}  // namespace
}  // namespace quorvane::p2p
