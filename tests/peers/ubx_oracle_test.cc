// The UBX layer against an independent implementation (Debian's python3-gps): frames made by
// both sides must be byte-equal, the other side must decode ours with a good checksum and the
// values we put in, and every configuration key it knows must carry the same ID and width.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "clocksync/clients/gnss/le_writer.h"
#include "clocksync/clients/gnss/ubx/conf.h"
#include "clocksync/clients/gnss/ubx/frame.h"
#include "clocksync/clients/gnss/ubx/mga.h"
#include "clocksync/clients/gnss/ubx/valset.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace quorvane::gnss::ubx {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using testing::LEWriter;

// One frame to check. The class, ID and payload go to the oracle, which builds its own frame from
// them to compare with ours. An empty list of decoded texts leaves only the byte and checksum
// checks.
struct Case {
  std::string name;
  uint8_t cls;
  uint8_t id;
  Bytes payload;
  Bytes ours;
  std::vector<std::string> decoded;  // texts the oracle's decoding must show
};

// Cuts off the six bytes in front (two sync bytes, class, ID, two length bytes) and the two
// checksum bytes behind. The frame must hold at least those eight bytes; exactly eight give an
// empty payload.
Bytes Payload(const Bytes& frame) { return Bytes(frame.begin() + 6, frame.end() - 2); }

// The payload is cut from our own frame, so byte equality proves only the framing and checksum
// here. That the right keys and values went in is proved by the decoded texts, so a new case needs
// some.
Case FromValSet(std::string name, const UBXValMessage& m, std::vector<std::string> decoded) {
  Bytes frame = m.ToBytes();
  return {std::move(name), UBX_CFG, UBX_CFG_VALSET, Payload(frame), frame, std::move(decoded)};
}

Case FromPayload(std::string name, uint8_t cls, uint8_t id, Bytes payload,
                 std::vector<std::string> decoded) {
  // The frame is built before the payload is moved into the case; swapping the two steps would
  // frame an empty payload.
  Bytes frame = *BuildFrame(cls, id, payload);
  return {std::move(name), cls, id, std::move(payload), frame, std::move(decoded)};
}

std::string Hex(const Bytes& b) { return HexLower(b); }

class UbxOracle : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running. The probe uses the same interpreter
  // path as Ask, so a module found here is found there too.
  void SetUp() override {
    if (test_support::Sh("/usr/bin/python3 -c 'import gps.ubx' 2>/dev/null").status != 0) {
      GTEST_SKIP() << "python3-gps (gps.ubx) not installed";
    }
  }

  // Hands the request to the script through a file on its standard input and parses what it
  // prints, one process per call.
  Json Ask(const Json& request) {
    const std::string in = (dir_.path() / "request.json").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(in) << request.dump();
    const std::string script =
        std::string(std::getenv("QUORVANE_SOURCE_DIR")) + "/tests/peers/ubx_oracle.py";
    auto r = test_support::Sh("/usr/bin/python3 " + script + " < " + in);
    // A fatal assertion cannot be used in a function that returns a value. After a failure the
    // parse still runs, and throws if the output is not JSON.
    EXPECT_EQ(r.status, 0) << r.out;
    return Json::parse(r.out);
  }

  test_support::TempDir dir_{"qv_ubx_oracle"};
};

TEST_F(UbxOracle, FramesMatchAndDecode) {
  std::vector<Case> cases;
  for (auto [cls, id, name] : std::initializer_list<std::tuple<uint8_t, uint8_t, const char*>>{
           {UBX_NAV, UBX_NAV_PVT, "poll NAV-PVT"},
           {UBX_SEC, UBX_SEC_OSNMA, "poll SEC-OSNMA"},
           {UBX_NAV, UBX_NAV_TIMETRUSTED, "poll NAV-TIMETRUSTED"},
           {UBX_SEC, UBX_SEC_SIGLOG, "poll SEC-SIGLOG"},
           {UBX_NAV, UBX_NAV_SAT, "poll NAV-SAT"}}) {
    // A poll has no payload, so there is nothing to decode and the frame bytes alone are compared.
    cases.push_back({name, cls, id, {}, PollFrame(cls, id), {}});
  }
  cases.push_back(FromValSet("ack aiding", MakeValSetCfgNavspgAckAidingMessage(true),
                             {"item CFG-NAVSPG-ACKAIDING/0x10110025 val 1"}));
  cases.push_back(FromValSet("only authdata off", MakeValSetCfgNavspgOnlyAuthdataMessage(false),
                             {"/0x101100dd val 0"}));
  // The oracle has no name for this key and prints its group and item numbers instead: in
  // 0x10350005 the group byte 0x35 is 53 and the item is 5.
  cases.push_back(FromValSet("osnma", MakeValSetCfgGalUseOSNMAMessage(true),
                             {"layer 0x7", "item CFG-53-5/0x10350005 val 1"}));
  const int64_t outs[] = {conf::CFG_MSGOUT_UBX_RXM_SFRBX_UART1, conf::CFG_MSGOUT_UBX_NAV_SAT_UART1,
                          conf::CFG_MSGOUT_UBX_MON_RF_UART1};
  cases.push_back(FromValSet("msgout", MakeValSetCfgMsgoutMessage(outs, 3),
                             {"layer 0x3", "item CFG-MSGOUT-UBX_RXM_SFRBX_UART1/0x20910232 val 3",
                              "item CFG-MSGOUT-UBX_NAV_SAT_UART1/0x20910016 val 3",
                              "item CFG-MSGOUT-UBX_MON_RF_UART1/0x2091035a val 3"}));
  // The values cover negative numbers in both a four-byte and a one-byte field, and the largest
  // signed 32-bit number, so a lost sign or a wrong width shows in the text.
  conf::TmodeConfig fixed;
  fixed.Tmode = conf::TMODE_MODE_FIXED;
  fixed.SurveyMinDuration = 120;
  fixed.EcefX = -123456;
  fixed.EcefY = 2;
  fixed.EcefZ = 2147483647;
  fixed.EcefXHP = -99;
  UBXValMessage tmode;
  tmode.Payload.Keys = fixed.MakeSetCfgTmode();
  cases.push_back(FromValSet(
      "tmode fixed", tmode,
      {"CFG-TMODE-MODE/0x20030001 val 2", "CFG-TMODE-SVIN_MIN_DUR/0x40030010 val 120",
       "CFG-TMODE-ECEF_X/0x40030003 val -123456", "CFG-TMODE-ECEF_Z/0x40030005 val 2147483647",
       "CFG-TMODE-ECEF_X_HP/0x20030006 val -99"}));
  // One value for each of three sizes: 4 fits one byte, 1000 needs two and 1000000 needs more than
  // two, so an item written too narrow would decode to another number.
  UBXValMessage widths;
  widths.AddItem(conf::CFG_RATE_TIMEREF, conf::CFG_RATE_TIMEREF_GAL);
  widths.AddItem(conf::CFG_RATE_MEAS, 1000);
  widths.AddItem(conf::CFG_TP_PERIOD_TP1, 1000000);
  cases.push_back(
      FromValSet("widths", widths,
                 {"CFG-RATE-TIMEREF/0x20210003 val 4", "CFG-RATE-MEAS/0x30210001 val 1000",
                  "CFG-TP-PERIOD_TP1/0x40050002 val 1000000"}));
  const uint32_t get_keys[] = {conf::CFG_GAL_USE_OSNMA, conf::CFG_NAVSPG_ACKAIDING};
  Bytes valget = *MakeValGetFrame(UBX_VALGET_LAYER_DEFAULT, 3, get_keys);
  // A request carries keys without values. Just the second key is expected by name, because the
  // first is among those the oracle does not know.
  cases.push_back({"valget",
                   UBX_CFG,
                   UBX_CFG_VALGET,
                   Payload(valget),
                   valget,
                   {"UBX-CFG-VALGET", "CFG-NAVSPG-ACKAIDING"}});

  LEWriter pvt;
  pvt.U4(123456).U2(2026).U1(12).U1(14).U1(20).U1(10).U1(45).U1(7).U4(25).I4(-500).U1(3);
  pvt.U1(1).U1(0).U1(17).I4(-1234567).I4(515000000).I4(100).I4(-50);
  // Nine four-byte fields in a row, at offsets 40 to 75, each hold their own index. A shifted or
  // swapped field then shows at once: hAcc must read 0, headMot 6 and headAcc 8.
  for (int i = 0; i < 9; ++i) pvt.U4(i);
  pvt.U2(120).U2(0).Raw({0, 0, 0, 0}).I4(-99).I2(-12).U2(34);
  ASSERT_EQ(pvt.bytes().size(), 92u);
  // The oracle takes the heading of vehicle from offset 81 rather than 84, so the check stops at
  // the fields before it.
  cases.push_back(FromPayload("nav-pvt", UBX_NAV, UBX_NAV_PVT, pvt.bytes(),
                              {"iTOW 123456 time 2026/12/14 20:10:45", "numSV 17 lon -1234567",
                               "hAcc 0 vAcc 1", "headMot 6", "sAcc 7 headAcc 8 pDOP 120"}));
  LEWriter utc;
  // Month to second count up from 1 to 5, so two fields in the wrong order would change the
  // printed time.
  utc.U4(500).U4(30).I4(-7).U2(2025).U1(1).U1(2).U1(3).U1(4).U1(5).U1(0x37);
  cases.push_back(FromPayload("nav-timeutc", UBX_NAV, UBX_NAV_TIMEUTC, utc.bytes(),
                              {"iTOW 500 tAcc 30 nano -7 Time  2025/1/2 3:4:5", "valid x37"}));
  LEWriter sig;
  // An 8-byte head announcing one signal, then its 16-byte block. The count in the head must match
  // the blocks that follow.
  sig.U4(1000).U1(0).U1(1).U2(0).U1(2).U1(11).U1(1).U1(0).I2(-3).U1(42).U1(7).U1(0).U1(8);
  sig.U2(0x209).Raw({0, 0, 0, 0});
  cases.push_back(
      FromPayload("nav-sig", UBX_NAV, UBX_NAV_SIG, sig.bytes(),
                  {"numSigs 1", "gnssId 2 svId 11 sigId 1", "prRes -3 cno 42", "sigFlags 0x209"}));
  LEWriter rawx;
  // A 16-byte head with a count of one, then one 32-byte measurement. The fractions .25 and .5 are
  // exact in binary, so the printed decimals can be compared as text.
  rawx.R8(0.5).U2(2300).I1(18).U1(1).U1(1).U1(1).U2(0);
  rawx.R8(22000000.25).R8(110000000.5).R4(-250.5f).U1(2).U1(5).U1(1).U1(0).U2(640).U1(45);
  rawx.U1(1).U1(2).U1(3).U1(3).U1(0);
  cases.push_back(FromPayload(
      "rxm-rawx", UBX_RXM, UBX_RXM_RAWX, rawx.bytes(),
      {"week 2300 leapS 18 numMeas 1", "prmes 22000000.250", "doMes -250.500000", "locktime 640"}));
  LEWriter tp;
  tp.U4(86400000).U4(7).I4(-12).U2(2300).U1(3).U1(0);
  cases.push_back(FromPayload("tim-tp", UBX_TIM, UBX_TIM_TP, tp.bytes(),
                              {"towMS 86400000 towSubMS 7 qErr -12 week 2300", "UTC available"}));
  LEWriter svin;
  svin.U4(300).I4(-1).I4(2).I4(-3).U4(4).U4(500).U1(1).U1(0).U2(0);
  cases.push_back(FromPayload("tim-svin", UBX_TIM, UBX_TIM_SVIN, svin.bytes(),
                              {"dur 300 meanX -1 meanY 2 meanZ -3 meanV 4", "obs 500 valid 1"}));

  // The assistance messages: the oracle prints their payloads as raw bytes only.
  const auto t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::hours(20);
  for (auto [name, frame] : std::initializer_list<std::pair<const char*, Result<Bytes>>>{
           {"mga-ini-time", BuildMGAINITimeUTC(t, 18, 2)},
           {"mga-gal-root", BuildMGAGalOSNMAMerkleRoot(Bytes(32, 0x5A), 1)},
           {"mga-gal-key", BuildMGAGalOSNMAPublicKey(Bytes(67, 0x03), 9, PubKeyTypeECDSA_P521)}}) {
    ASSERT_TRUE(frame.ok()) << name;
    // The ID is read back from the frame, at index 3 after the sync bytes and the class, so these
    // cases check the framing and checksum around what the builder chose.
    cases.push_back({name, UBX_MGA, (*frame)[3], Payload(*frame), *frame, {"UBX-MGA-"}});
  }

  Json req = {{"frames", Json::array()}};
  for (const Case& c : cases) {
    req["frames"].push_back({{"name", c.name},
                             {"cls", c.cls},
                             {"id", c.id},
                             {"payload", Hex(c.payload)},
                             {"ours", Hex(c.ours)}});
  }
  Json res = Ask(req);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are looked up by name, so case names must be unique. A name the oracle left out
    // yields null here, and reading a string from it throws.
    const Json& r = res["frames"][c.name];
    EXPECT_EQ(r["expected"].get<std::string>(), Hex(c.ours));
    // The decoder must have used up the whole frame, which catches a length field that disagrees
    // with the real size.
    EXPECT_EQ(r["consumed"].get<int>(), static_cast<int>(c.ours.size()));
    const std::string text = r["text"].get<std::string>();
    EXPECT_THAT(text, ::testing::Not(HasSubstr("checksum failed")));
    for (const std::string& want : c.decoded) EXPECT_THAT(text, HasSubstr(want));
  }
}

// Shows that the checksum text which FramesMatchAndDecode expects to be absent does appear for a
// damaged frame; without this, a change in its wording would make that check pass for nothing.
TEST_F(UbxOracle, OracleNoticesABadChecksum) {
  Bytes frame = MakeValSetCfgNavspgAckAidingMessage(true).ToBytes();
  // Flips one bit of the last checksum byte. The payload sent along is unaffected, since Payload
  // leaves the checksum out.
  frame.back() ^= 0x01;
  Json req = {{"frames",
               {{{"name", "bad"},
                 {"cls", UBX_CFG},
                 {"id", UBX_CFG_VALSET},
                 {"payload", Hex(Payload(frame))},
                 {"ours", Hex(frame)}}}}};
  Json res = Ask(req);
  EXPECT_THAT(res["frames"]["bad"]["text"].get<std::string>(),
              HasSubstr("gps/ubx: ERROR checksum failed"));
}

TEST_F(UbxOracle, ConfigurationKeysMatchByName) {
  Json req = {{"keys", Json::array()}};
  for (const conf::KeyInfo& k : conf::DeclaredKeys()) {
    req["keys"].push_back({{"name", k.name}, {"id", k.id}});
  }
  Json res = Ask(req);
  // Both lists must be empty; comparing with an empty array rather than testing the size makes a
  // failure print the offending keys.
  EXPECT_EQ(res["keys"]["mismatch"], Json::array());
  EXPECT_EQ(res["keys"]["width"], Json::array());
  // Keys newer than the oracle's table. A key missing from this list that the oracle does not
  // know is a misspelt name or a new key to look at.
  const std::vector<std::string> unknown_to_oracle = {
      "CFG_GAL_USE_OSNMA",
      "CFG_GAL_OSNMA_TIMESYNC",
      "CFG_NAVSPG_ONLY_AUTHDATA",
      "CFG_NAV2_NAVSPG_ONLY_AUTHDATA",
      "CFG_MSGOUT_UBX_NAV2_SIG_UART1",
      "CFG_MSGOUT_UBX_NAV2_POSECEF_UART1",
      "CFG_MSGOUT_UBX_SEC_OSNMA_UART1",
      "CFG_MSGOUT_UBX_SEC_SIG_UART1",
      "CFG_MSGOUT_UBX_SEC_SIGLOG_UART1",
      "CFG_NAV2_OUT_ENABLED",
      "CFG_NAV2_SBAS_USE_INTEGRITY",
      "CFG_TP_DRSTR_TP1",
      "CFG_TP_DRSTR_TP2",
      "CFG_TP_MSG_ALWAYS",
      "CFG_SIGNAL_GPS_L5_ENA",
      "CFG_SIGNAL_OVERRIDE_GPS_L5_HEALTH_WITH_GPS_L1_HEALTH",
      "CFG_SIGNAL_GAL_E5A_ENA",
      "CFG_SIGNAL_BDS_B1C_ENA",
      "CFG_SIGNAL_BDS_B2A_ENA",
      "CFG_SIGNAL_QZSS_L5_ENA",
      "CFG_SIGNAL_NAVIC_L5_ENA",
      "CFG_SIGNAL_NAVIC_ENA",
  };
  // The comparison is exact and depends on order, so the list above must follow the order of the
  // answer. It also fails once the oracle learns one of these keys, and that entry then has to go.
  EXPECT_EQ(res["keys"]["unknown"].get<std::vector<std::string>>(), unknown_to_oracle);
}

}  // namespace
}  // namespace quorvane::gnss::ubx
