// Setup messages between our codec and an independent proto3 encoder that signs and verifies with
// @libp2p/crypto (tests/peers/p2p/mesh_codec.mjs): byte-equal encodings both ways, and each side's
// signatures accepted by the other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clocksync/clients/ptpvelmesh/messages.h"
#include "clocksync/clients/ptpvelmesh/signing.h"
#include "p2p/crypto/keys.h"
#include "p2p/hex.h"
#include "p2p/js_peer.h"
#include "support/shell.h"

namespace quorvane::velmesh {
namespace {

using Json = nlohmann::json;
using p2p::testing::Hex;
using p2p::testing::Unhex;

const logging::Logger& NodeLogger() {
  static const logging::Logger l("PTPVelmesh/Node");
  return l;
}

Json RunScript(const Json& request) {
  const auto run = test_support::Sh("cd " + test_support::JsPeerDir().string() +
                                    " && node mesh_codec.mjs '" + request.dump() + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  return Json::parse(run.out, nullptr, false);
}

// A request as the mesh fills one (the fields of code 0), in the script's JSON.
Json RequestJson() {
  return {{"messageData",
           {{"clientVersion", "setup-announce/1.0.1"},
            {"timestamp", 1700000123},
            {"id", "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"}}},
          {"domain", {115, 44}},
          {"srcip", {"00000000000000000000ffff0a000005"}},
          {"clockid", "0242acfffe110002"},
          {"preferencescore", -3},
          {"friendlyName", "js-node"}};
}

class MeshCodecJs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(MeshCodecJs, TheyEncodeAndSignWeDecodeReEncodeAndAuthenticate) {
  for (const char* key :
       {"", "080212201111111111111111111111111111111111111111111111111111111111111111"}) {
    Json req = {{"op", "sign"}, {"msg", RequestJson()}};
    if (*key != 0) req["key"] = key;
    const Json out = RunScript(req);
    ASSERT_TRUE(out.is_object());
    const Bytes wire = Unhex(out["hex"].get<std::string>());
    auto m = DecodePTPSetupPeerMessage(wire);
    ASSERT_TRUE(m.ok()) << m.message();
    EXPECT_EQ(Hex(Encode(*m)), out["hex"].get<std::string>());
    EXPECT_EQ(Hex(SigningInput(*m)), out["signingInput"].get<std::string>());
    EXPECT_TRUE(AuthenticateMessage(*m, NodeLogger()));
    EXPECT_EQ(m->cmd, REQUEST_FEED);
    EXPECT_EQ(m->domain, (std::vector<uint32_t>{115, 44}));
    EXPECT_EQ(m->preferencescore, -3);
    EXPECT_EQ(m->messageData->nodeId, out["nodeId"].get<std::string>());
  }
}

TEST_F(MeshCodecJs, WeSignTheyVerifyOverTheirOwnEncoding) {
  const p2p::PrivateKey key = *p2p::PrivateKey::GenerateSecp256k1();
  PTPSetupPeerMessage m;
  m.messageData =
      MessageData{std::string(kClientVersion), 1700000456, "", false, key.ToPeerId().ToString(),
                  key.Public().ToProto(),      ""};
  m.cmd = RESPONSE_KEEPALIVE;
  m.portid = 4242;
  m.upstreamQuality = UpstreamQuality{12.25f, {{"utcsource", "indirect"}, {"hqosc", ""}}};
  m.active = true;
  m.reputationscore = -1;
  ASSERT_TRUE(SignMessage(m, [&](BytesView b) { return key.Sign(b); }).ok());
  Json msg = {{"messageData",
               {{"clientVersion", m.messageData->clientVersion},
                {"timestamp", m.messageData->timestamp},
                {"nodeId", m.messageData->nodeId},
                {"nodePubKey", Hex(m.messageData->nodePubKey)},
                {"sign", Hex(m.messageData->sign)}}},
              {"cmd", 7},
              {"portid", 4242},
              {"upstreamQuality",
               {{"rootDistance", 12.25},
                {"capabilities",
                 {{{"capabilityType", "utcsource"}, {"parameters", "indirect"}},
                  {{"capabilityType", "hqosc"}}}}}},
              {"active", true},
              {"reputationscore", -1}};
  const Json out = RunScript({{"op", "verify"}, {"msg", msg}});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["hex"].get<std::string>(), Hex(Encode(m)));
  EXPECT_TRUE(out["ok"].get<bool>());

  // A changed field no longer verifies there either.
  msg["portid"] = 4243;
  EXPECT_FALSE(RunScript({{"op", "verify"}, {"msg", msg}})["ok"].get<bool>());
}

}  // namespace
}  // namespace quorvane::velmesh
