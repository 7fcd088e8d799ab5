// The Identify message: a round trip, the signed record skipped, and the inputs over a cap or
// malformed that must be refused.
#include "p2p/mux/identify.h"

#include <gtest/gtest.h>

#include "p2p/encoding/protobuf.h"

namespace quorvane::p2p {
namespace {

TEST(Identify, RoundTripAndUnknownFieldsSkipped) {
  IdentifyMessage m;
  m.has_public_key = m.has_listen_addrs = m.has_protocols = true;
  m.public_key = "\x08\x02\x12\x21" + std::string(33, '\x02');
  // The length is passed because the address contains zero bytes, which would end a plain C
  // string.
  m.listen_addrs = {std::string("\x04\x7f\x00\x00\x01\x06\xfe\x53", 8)};
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  m.observed_addr = m.listen_addrs[0];
  m.protocol_version = kIdentifyProtocolVersion;
  m.agent_version = "quorvane/2.4.8";
  Bytes framed = FrameIdentify(m);
  // The framed form has a length in front of the body; DecodeIdentify below takes the body alone.
  auto back = DecodeIdentifyStream(framed);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->public_key, m.public_key);
  EXPECT_EQ(back->listen_addrs, m.listen_addrs);
  EXPECT_EQ(back->protocols, m.protocols);
  EXPECT_EQ(back->agent_version, m.agent_version);
  // A signed peer record (field 8) from a newer peer is skipped.
  Bytes body = EncodeIdentify(m);
  // Appends to the encoded body, which works because there is no length prefix that would have to
  // change.
  ProtoWriter w(&body);
  w.BytesField(8, "record");
  auto with_record = DecodeIdentify(body);
  ASSERT_TRUE(with_record.ok());
  EXPECT_EQ(with_record->protocols, m.protocols);
  // The push form: only what was sent is marked present.
  IdentifyMessage push;
  // The decoder marks a part present only if it arrived, so a push of protocols alone is not
  // mistaken for news about addresses or the key.
  push.has_protocols = true;
  push.protocols = {"/x"};
  auto p = DecodeIdentify(EncodeIdentify(push));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->has_protocols);
  EXPECT_FALSE(p->has_listen_addrs);
  EXPECT_FALSE(p->has_public_key);
}

// The counted caps are passed by just one, and the other inputs break the framing or a field's
// type.
TEST(Identify, RefusesWhatIsOverACapOrMalformed) {
  auto with = [](auto fill) {
    Bytes b;
    ProtoWriter w(&b);
    fill(w);
    return b;
  };
  struct Case {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"101 addresses", FrameIdentify([] {
         // The addresses are valid and small, about 700 bytes in all, so the count is exceeded and
         // not the size cap.
         IdentifyMessage m;
         m.listen_addrs.assign(kMaxIdentifyAddrs + 1, std::string("\x04\x7f\x00\x00\x01", 5));
         return m;
       }())},
      {"201 protocols", FrameIdentify([] {
         IdentifyMessage m;
         m.protocols.assign(kMaxIdentifyProtocols + 1, "/p");
         return m;
       }())},
      {"257-byte protocol id", FrameIdentify([] {
         IdentifyMessage m;
         // The slash plus kMaxProtocolIdBytes characters is one byte too long.
         m.protocols = {"/" + std::string(kMaxProtocolIdBytes, 'p')};
         return m;
       }())},
      {"over 8 KiB", FrameIdentify([] {
         IdentifyMessage m;
         // The text alone fills the cap, and its tag and length push the message over.
         m.agent_version.assign(kMaxIdentifyBytes, 'a');
         return m;
       }())},
      {"varint for the public key",
       [&] {
         // Built by hand, since an IdentifyMessage cannot express a public key of the wrong wire
         // type.
         Bytes body = with([](ProtoWriter& w) { w.Varint(1, 5); });
         Bytes out;
         AppendUvarint(out, body.size());
         return out + body;
       }()},
      {"truncated field", Bytes("\x03\x0a\x05\x01", 4)},
      {"trailing bytes", FrameIdentify(IdentifyMessage{}) + "x"},
      {"length past the end", Bytes("\x05\x0a", 2)},
  };
  // The truncated field sits in a correct frame of three bytes but claims five with one left,
  // whereas the last case already fails at the frame: five promised, one there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeIdentifyStream(c.stream).ok());
  }
}

}  // namespace
}  // namespace quorvane::p2p
