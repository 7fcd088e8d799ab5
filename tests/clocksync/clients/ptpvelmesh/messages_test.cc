// The mesh's control messages: the canonical writing (a golden vector signed with the fixture key),
// the bounds on what peers send, and which forgeries authentication catches.
#include "clocksync/clients/ptpvelmesh/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clocksync/clients/ptpvelmesh/signing.h"
#include "p2p/crypto/keys.h"
#include "p2p/hex.h"
#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using p2p::testing::Hex;
using p2p::testing::Unhex;
using ::testing::HasSubstr;

constexpr char kGolden[] =
    "0ac2010a1473657475702d616e6e6f756e63652f312e302e311080e2cfaa062a3531365569753248416d487a426b"
    "527136326d47393576736a4b4d75595142657a5a43746a50585957556f7956784d78693731614233322508021221"
    "034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa3a46304402202fdbfdae85a9ab"
    "5553f2e79105a41fc87d38c18317768fe8042b3cf6747cbe6c0220679eaf9b09bff79510feae95f24be29ac3cac1"
    "23314464b3e5de42ddf6393c421003";

const logging::Logger& NodeLogger() {
  static const logging::Logger l("PTPVelmesh/Node");
  return l;
}

p2p::PrivateKey FixtureKey() { return *p2p::PrivateKey::Secp256k1FromBytes(std::string(32, 0x11)); }

MessageData Stamp(const p2p::PrivateKey& key, std::string id = "") {
  MessageData d;
  d.clientVersion = std::string(kClientVersion);
  d.timestamp = 1700000000;
  d.id = std::move(id);
  d.nodeId = key.ToPeerId().ToString();
  d.nodePubKey = key.Public().ToProto();
  return d;
}

PTPSetupPeerMessage Signed(PTPSetupPeerMessage m, const p2p::PrivateKey& key) {
  EXPECT_TRUE(SignMessage(m, [&](BytesView b) { return key.Sign(b); }).ok());
  return m;
}

// A grant with every field set.
PTPSetupPeerMessage FullGrant(const p2p::PrivateKey& key) {
  PTPSetupPeerMessage m;
  m.messageData = Stamp(key, "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b");
  m.cmd = GRANT_FEED;
  m.domain = {115, 44, 300};
  m.srcip = {Unhex("00000000000000000000ffff0a000005")};
  m.clockid = ClockIdToField({{0x02, 0x42, 0xAC, 0xFF, 0xFE, 0x11, 0x00, 0x02}});
  m.portid = 1001;
  m.upstreamQuality = UpstreamQuality{2.5f, {{"utcsource", "indirect"}, {"hqosc", "120"}}};
  m.preferencescore = -7;
  m.active = true;
  m.reputationscore = -1;
  m.friendlyName = "host-ä";
  return m;
}

TEST(MeshMessages, GoldenCancelFeedFromTheFixtureKey) {
  PTPSetupPeerMessage m;
  m.messageData = Stamp(FixtureKey());
  m.cmd = CANCEL_FEED;
  const Bytes input = Encode(m);
  EXPECT_EQ(input.size(), 126u);
  EXPECT_EQ(Hex(input).substr(0, 4), "0a7a");
  m = Signed(m, FixtureKey());
  EXPECT_EQ(Hex(Encode(m)), kGolden);
  EXPECT_EQ(SigningInput(m), input);

  auto back = DecodePTPSetupPeerMessage(Unhex(kGolden));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(Hex(Encode(*back)), kGolden);
  EXPECT_EQ(back->cmd, CANCEL_FEED);
  EXPECT_TRUE(AuthenticateMessage(*back, NodeLogger()));
}

TEST(MeshMessages, CanonicalWritingKeepsPresenceAndOddValues) {
  PTPSetupPeerMessage m;
  m.messageData = MessageData{};
  m.upstreamQuality = UpstreamQuality{};
  EXPECT_EQ(Hex(Encode(m)), "0a003a00") << "present submessages are written even when empty";
  m.upstreamQuality->capabilities.emplace_back();
  m.reputationscore = -1;
  EXPECT_EQ(Hex(Encode(m)), "0a003a02120055000080bf");
  m = {};
  m.reputationscore = -0.0f;
  m.preferencescore = -1;
  EXPECT_EQ(Hex(Encode(m)), "40ffffffffffffffffff015500000080") << "-0.0 is written";

  const PTPSetupPeerMessage full = FullGrant(FixtureKey());
  const Bytes bytes = Encode(full);
  EXPECT_THAT(Hex(bytes), HasSubstr("1a0473"
                                    "2cac02"))
      << "domain packed";
  EXPECT_THAT(Hex(bytes), HasSubstr("290242acfffe110002")) << "clock identity bytes verbatim";
  auto back = DecodePTPSetupPeerMessage(bytes);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(Encode(*back), bytes);
  EXPECT_EQ(back->domain, full.domain);
  EXPECT_EQ(back->upstreamQuality, full.upstreamQuality);
  EXPECT_EQ(ClockIdFromField(back->clockid).Id,
            (std::array<uint8_t, 8>{0x02, 0x42, 0xAC, 0xFF, 0xFE, 0x11, 0x00, 0x02}));

  // Unpacked domains are read too; the re-encoding is then the packed form.
  auto unpacked = DecodePTPSetupPeerMessage(Unhex("1873182c"));
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(unpacked->domain, (std::vector<uint32_t>{115, 44}));

  PTPSetupCapacityAnnounceMessage a;
  a.messageData = Stamp(FixtureKey(), "id");
  a.seatsAvailable = 3;
  a.upstreamQuality = UpstreamQuality{1e9f, {}};
  a.domainMinimumScores = {{115, 0}, {44, -5}, {}};
  const Bytes ab = Encode(a);
  EXPECT_THAT(Hex(ab), HasSubstr("2200")) << "an all-default DMS entry is kept";
  auto aback = DecodePTPSetupCapacityAnnounceMessage(ab);
  ASSERT_TRUE(aback.ok()) << aback.message();
  EXPECT_EQ(Encode(*aback), ab);
  EXPECT_EQ(aback->domainMinimumScores, a.domainMinimumScores);
}

// What a peer may not send: each is refused like a malformed message.
TEST(MeshMessages, DecodeRefusesWhatBreaksTheBounds) {
  auto with = [](auto fn) {
    PTPSetupPeerMessage m = FullGrant(FixtureKey());
    fn(m);
    return Encode(m);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {"NaN root distance", with([&](auto& m) { m.upstreamQuality->rootDistance = nan; }),
       "rootDistance is not a finite number"},
      {"infinite reputation", with([&](auto& m) { m.reputationscore = -inf; }),
       "reputationscore is not a finite number"},
      {"long node id", with([](auto& m) { m.messageData->nodeId = std::string(65, 'a'); }),
       "nodeId longer than 64 bytes"},
      {"long id", with([](auto& m) { m.messageData->id = std::string(65, 'a'); }),
       "id longer than 64 bytes"},
      {"long name", with([](auto& m) { m.friendlyName = std::string(256, 'n'); }),
       "friendlyName longer than 255 bytes"},
      {"name not UTF-8", with([](auto& m) { m.friendlyName = "ab\xC3"; }),
       "friendlyName is not valid UTF-8"},
      {"capability not UTF-8",
       with([](auto& m) { m.upstreamQuality->capabilities[0].parameters = "\xFF"; }),
       "parameters is not valid UTF-8"},
      {"long capability", with([](auto& m) {
         m.upstreamQuality->capabilities[0].capabilityType = std::string(65, 'c');
       }),
       "capabilityType longer than 64 bytes"},
      {"17 capabilities", with([](auto& m) {
         m.upstreamQuality->capabilities.resize(17, {"x", "1"});
       }),
       "more than 16 capabilities"},
      {"257 domains", with([](auto& m) { m.domain.assign(257, 1); }), "more than 256 domains"},
      {"5 addresses", with([](auto& m) { m.srcip.assign(5, std::string(16, '\0')); }),
       "more than 4 srcip entries"},
      {"7-byte address", with([](auto& m) { m.srcip = {std::string(7, '\0')}; }),
       "srcip is not an IP address"},
      {"long key", with([](auto& m) { m.messageData->nodePubKey = std::string(129, 'k'); }),
       "nodePubKey longer than 128 bytes"},
      {"long signature", with([](auto& m) { m.messageData->sign = std::string(129, 's'); }),
       "sign longer than 128 bytes"},
      {"cmd as fixed32", Unhex("1501000000"), "wrong wire type for cmd"},
      {"truncated", Unhex("0a05"), "ptpvelmesh: "},
  };
  for (const Case& c : cases) {
    auto r = DecodePTPSetupPeerMessage(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.message(), HasSubstr(c.error)) << c.name;
  }
  // The caps themselves are allowed.
  auto at_caps = DecodePTPSetupPeerMessage(with([](auto& m) {
    m.friendlyName = std::string(255, 'n');
    m.messageData->id = std::string(64, 'i');
    m.upstreamQuality->capabilities.resize(16, {std::string(64, 't'), std::string(64, 'p')});
    m.domain.assign(256, 1);
    m.srcip.assign(4, std::string(4, '\x0a'));
  }));
  EXPECT_TRUE(at_caps.ok()) << at_caps.message();

  PTPSetupCapacityAnnounceMessage a;
  a.domainMinimumScores.resize(257);
  EXPECT_FALSE(DecodePTPSetupCapacityAnnounceMessage(Encode(a)).ok());
  a.domainMinimumScores.resize(1);
  a.upstreamQuality = UpstreamQuality{nan, {}};
  EXPECT_FALSE(DecodePTPSetupCapacityAnnounceMessage(Encode(a)).ok());
}

// Forgeries and sloppy senders fail authentication with its error lines; an empty id does not.
TEST(MeshMessages, AuthenticationFaults) {
  const p2p::PrivateKey key = FixtureKey();
  const p2p::PrivateKey other = *p2p::PrivateKey::GenerateSecp256k1();
  const PTPSetupPeerMessage good = Signed(FullGrant(key), key);
  ASSERT_TRUE(AuthenticateMessage(good, NodeLogger()));

  auto decoded = [](const Bytes& b) {
    auto r = DecodePTPSetupPeerMessage(b);
    EXPECT_TRUE(r.ok()) << r.message();
    return *r;
  };
  // What a sloppy sender signs instead of the canonical form: the receiver re-encodes
  // canonically, so the signature no longer fits.
  auto signed_over = [&](const Bytes& input, PTPSetupPeerMessage m) {
    m.messageData->sign = *key.Sign(input);
    return m;
  };
  PTPSetupPeerMessage no_port = good;
  no_port.portid = 0;
  no_port.messageData->sign.clear();
  const PTPSetupPeerMessage reordered = signed_over(Unhex("30e907") + Encode(no_port), good);
  // A request with its cmd 0 written right after the stamp.
  PTPSetupPeerMessage request = good;
  request.cmd = REQUEST_FEED;
  request.messageData->sign.clear();
  PTPSetupPeerMessage head, tail = request;
  head.messageData = request.messageData;
  tail.messageData.reset();
  const PTPSetupPeerMessage with_default =
      signed_over(Encode(head) + Unhex("1000") + Encode(tail), request);
  const PTPSetupPeerMessage over_sign = signed_over(Encode(good), good);
  // Another key's id.
  PTPSetupPeerMessage other_id = good;
  other_id.messageData->nodeId = other.ToPeerId().ToString();
  // A changed field.
  PTPSetupPeerMessage changed = good;
  changed.portid = 1002;

  test_support::ClearLogEvents();
  EXPECT_FALSE(AuthenticateMessage(decoded(Encode(reordered)), NodeLogger()));
  EXPECT_FALSE(AuthenticateMessage(decoded(Encode(with_default)), NodeLogger()));
  EXPECT_FALSE(AuthenticateMessage(over_sign, NodeLogger()));
  EXPECT_FALSE(AuthenticateMessage(changed, NodeLogger()));
  EXPECT_TRUE(test_support::TakeLogMessages().empty())
      << "a signature that does not verify: no line";

  EXPECT_FALSE(AuthenticateMessage(other_id, NodeLogger()));
  PTPSetupPeerMessage bad_id = good;
  bad_id.messageData->nodeId = "not-base58-0OIl";
  EXPECT_FALSE(AuthenticateMessage(bad_id, NodeLogger()));
  PTPSetupPeerMessage bad_key = good;
  bad_key.messageData->nodePubKey = "garbage";
  EXPECT_FALSE(AuthenticateMessage(bad_key, NodeLogger()));
  PTPSetupPeerMessage bad_der = good;
  bad_der.messageData->sign = "\x30\x02\x02\x00";
  EXPECT_FALSE(AuthenticateMessage(bad_der, NodeLogger()));
  const auto lines = test_support::TakeLogMessages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("[PTPVelmesh/Node]: Node id and provided public key mismatch: "));
  EXPECT_THAT(lines[1],
              HasSubstr("[PTPVelmesh/Node]: Failed to decode quorvaneNode id from base58: "));
  EXPECT_THAT(lines[2],
              HasSubstr("[PTPVelmesh/Node]: Failed to extract key from message key data: "));
  EXPECT_EQ(lines[3], "[PTPVelmesh/Node]: Error authenticating data: malformed signature");

  // An empty id is authentic; no MessageData is not.
  PTPSetupPeerMessage no_id = FullGrant(key);
  no_id.messageData->id.clear();
  EXPECT_TRUE(AuthenticateMessage(decoded(Encode(Signed(no_id, key))), NodeLogger()));
  PTPSetupPeerMessage bare;
  bare.cmd = CANCEL_FEED;
  EXPECT_FALSE(AuthenticateMessage(decoded(Encode(bare)), NodeLogger()));
  EXPECT_FALSE(AuthenticateMessage(decoded(""), NodeLogger())) << "an empty stream";
  EXPECT_TRUE(test_support::TakeLogMessages().empty());

  // Announcements sign the same way, and any key type the stack knows works.
  const p2p::PrivateKey ed = *p2p::PrivateKey::Ed25519FromSeed(std::string(32, 0x22));
  PTPSetupCapacityAnnounceMessage a;
  a.messageData = Stamp(ed, "x");
  a.seatsAvailable = 2;
  ASSERT_TRUE(SignMessage(a, [&](BytesView b) { return ed.Sign(b); }).ok());
  auto aback = DecodePTPSetupCapacityAnnounceMessage(Encode(a));
  ASSERT_TRUE(aback.ok());
  EXPECT_TRUE(AuthenticateMessage(*aback, NodeLogger()));
  aback->seatsAvailable = 3;
  EXPECT_FALSE(AuthenticateMessage(*aback, NodeLogger()));
}

}  // namespace
}  // namespace quorvane::velmesh
