/*
 * Feeds literal JSON reply bodies to the decoders for an Orolia device and compares the fields
 * that come out, along with the login body and status paths that go the other way. No network or
 * shared fixture is involved, so the tests can run in any order. Most decoders report failure
 * separately from content: a malformed or wrongly typed body is an error, while a well-formed body
 * without the wanted section succeeds with empty content. Many cases exist to pin that boundary.
 */
#include <gtest/gtest.h>

#include <string>

#include "clocksync/clients/vendors/orolia/replies.h"

namespace quorvane::vendors::orolia {
namespace {

TEST(OroliaReplies, LoginOutcome) {
  struct Case {
    std::string body;
    // Three outcomes share this field: text is the refusal reason, "" means the reply decoded
    // without one, and nullopt means the body was not a usable reply. A null member counts as
    // absent, but a number or object where text belongs gives nullopt.
    std::optional<std::string> refusal;
  } cases[] = {
      {R"({"banner":"B","error":"bad password"})", "bad password"},
      {R"(  {"ERROR":"case folded"} )", "case folded"},
      {"{}", ""},
      {R"({"token":"x"})", ""},
      {R"({"banner":null})", ""},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"<html><body>welcome</body></html>", std::nullopt},
      {R"({"banner":5})", std::nullopt},
      {R"({"error":"x"} x)", std::nullopt},
      {R"({"error":{"code":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DecodeLoginRefusal(c.body), c.refusal);
  }
}

// The comparison is on exact text, so password must come before username and the quote inside the
// password must stay escaped.
TEST(OroliaReplies, LoginBodyKeepsMemberOrderAndEscapes) {
  EXPECT_EQ(LoginBody("admin", "p\"w"), R"({"Username":{"password":"p\"w","username":"admin"}})");
}

TEST(OroliaReplies, FeatureIdsFirstInDocumentOrder) {
  // The feature's key is the result, and fid selects the slot: 69 fills ptp_gb and 41 fills gnss.
  // z9 beats b2 because it appears first, although it sorts last; a key-sorted container would
  // return b2. The null member is skipped.
  auto ids = DecodeFeatures(
      R"({"title":"t","features":{"z9":{"fid":69},"a1":{"fid":41},"b2":{"fid":69},"c3":{"fid":41,"description":"second"},"d":null}})");
  ASSERT_TRUE(ids.ok()) << ids.message();
  EXPECT_EQ(ids->ptp_gb, "z9");
  EXPECT_EQ(ids->gnss, "a1");

  // A reply without a features member is a success with empty ids, even when it carries an error
  // text.
  auto none = DecodeFeatures(R"({"error":"not logged in"})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->ptp_gb, "");
  EXPECT_EQ(none->gnss, "");

  // Integers are strict: quoted digits, fractions and even 1.0 are rejected, as is
  // 9223372036854775808, one past the largest signed 64-bit value.
  EXPECT_FALSE(DecodeFeatures(R"({"features":{"a":{"fid":"69"}}})").ok());
  EXPECT_FALSE(DecodeFeatures(R"({"features":{"a":{"fid":69.5}}})").ok());
  EXPECT_FALSE(DecodeFeatures(R"({"features":{"a":{"slot_id":1.0}}})").ok());
  EXPECT_FALSE(DecodeFeatures(R"({"features":{"a":{"fid":9223372036854775808}}})").ok());
  EXPECT_FALSE(DecodeFeatures(R"({"features":[]})").ok());
  EXPECT_FALSE(DecodeFeatures("").ok());
}

TEST(OroliaReplies, EthernetHostname) {
  EXPECT_EQ(*DecodeEthernetHostname(R"({"EthernetGeneral":{"hostname":"gm1","port":80}})"), "gm1");
  EXPECT_EQ(*DecodeEthernetHostname(R"({"EthernetGeneral":{"hostname":""}})"), "");
  EXPECT_FALSE(DecodeEthernetHostname(R"({"EthernetGeneral":{"hostname":7}})").ok());
  EXPECT_FALSE(DecodeEthernetHostname("{").ok());
}

TEST(OroliaReplies, Oscillator) {
  auto osc = DecodeOscillator(
      R"({"status":[{"FidOscillator":{"state":"3","phase_error":"-12","mfrmdl":"M","state_ldescription":"Locked","type_ldescription":"OCXO"}}],"sys_temp":41.5,"temperature":"40"})");
  ASSERT_TRUE(osc.ok()) << osc.message();
  // Two layers are checked in turn: the outer result says whether the body decoded, the inner
  // optional whether it held an oscillator section.
  ASSERT_TRUE(osc->has_value());
  EXPECT_EQ((*osc)->State, "Locked");
  EXPECT_EQ((*osc)->StateID, 3);
  // Joined from mfrmdl and type_ldescription with " - " between them.
  EXPECT_EQ((*osc)->Description, "M - OCXO");
  EXPECT_EQ((*osc)->PhaseError, -12);

  // No status: no section and no error.
  for (const char* body : {R"({"status":[]})", "{}", "null"}) {
    auto r = DecodeOscillator(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_FALSE(r->has_value()) << body;
  }
  // A wrong type anywhere the record declares fails the reply, used or not.
  for (const char* body : {
           R"({"status":[{"FidOscillator":{"state":3}}]})",
           R"({"status":{}})",
           R"({"sys_temp":"hot"})",
           R"({"status":[{"FidOscillator":{}},{"FidOscillator":{"mfrmdl":1}}]})",
           R"({"status":[5]})",
           R"([1])",
           "",
           "{\"status\":[]} trailing",
       }) {
    EXPECT_FALSE(DecodeOscillator(body).ok()) << body;
  }
}

// The whole text must be one optional sign followed by decimal digits that fit in 64 bits.
// Everything else yields 0, so callers cannot tell "0" from bad input.
TEST(OroliaReplies, IntegersInStrings) {
  struct Case {
    std::string text;
    std::int64_t value;
  } cases[] = {{"-12", -12},
               {"+3", 3},
               {"3", 3},
               {"3.0", 0},
               {"", 0},
               {"+", 0},
               {"+-3", 0},
               {"9223372036854775808", 0},
               {" 3", 0},
               {"0x10", 0},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(AtoiOrZero(c.text), c.value) << c.text;
}

TEST(OroliaReplies, PtpCard) {
  auto ptp = DecodePtpGb(
      R"({"status":[{"Fid1GbEPtp":{"mac_addr":"00:A0:69:0A:0B:0C","ptp_enable":true,"connected_slaves":4,"multicast_state":"on","unicast_state":"off","clock_class_description":"Locked to GNSS"}}],"schema":{}})");
  ASSERT_TRUE(ptp.ok()) << ptp.message();
  ASSERT_TRUE(ptp->has_value());
  EXPECT_EQ((*ptp)->State, "Locked to GNSS");
  EXPECT_EQ((*ptp)->StateID, 1);
  EXPECT_EQ((*ptp)->ClockID, "00a0690a0b0c");
  EXPECT_TRUE((*ptp)->ServingMulticast);
  EXPECT_FALSE((*ptp)->ServingUnicast);
  EXPECT_EQ((*ptp)->UnicastClients, 4);

  auto off = DecodePtpGb(
      R"({"status":[{"Fid1GbEPtp":{"ptp_enable":false,"clock_class_description":"Locked"}}]})");
  ASSERT_TRUE(off.ok());
  // A disabled port overrides the reported clock class: "Locked" in the reply still comes out as
  // "Disabled" with StateID 0.
  EXPECT_EQ((*off)->State, "Disabled");
  EXPECT_EQ((*off)->StateID, 0);

  EXPECT_FALSE(DecodePtpGb(R"({"status":[{"Fid1GbEPtp":{"ptp_enable":"true"}}]})").ok());
  EXPECT_FALSE(DecodePtpGb(R"({"status":[{"Fid1GbEPtp":{"connected_slaves":1.5}}]})").ok());
}

TEST(OroliaReplies, GnssCard) {
  auto g = DecodeGnss(
      R"({"status":[{"FidGpsReference":{"nSats":11,"manufacturer":"u-blox","cnst_ldescription":"GPS+Galileo"}}]})");
  ASSERT_TRUE(g.ok()) << g.message();
  EXPECT_EQ((*g)->Description, "u-blox");
  EXPECT_EQ((*g)->Mode, "GPS+Galileo");
  EXPECT_EQ((*g)->SatsInView, 11);
  // nSats must be a JSON number, unlike the oscillator's state, which must be a string.
  EXPECT_FALSE(DecodeGnss(R"({"status":[{"FidGpsReference":{"nSats":"11"}}]})").ok());
}

TEST(OroliaReplies, ClockIdAndStatusPath) {
  EXPECT_EQ(TransformClockId("00:A0:69:0A:0B:0C"), "00a0690a0b0c");
  // The 0x prefix goes first, then the colons, and letters are lowered: "0x00:A0:69" becomes
  // "00a069". A lone "0" is no prefix and stays.
  EXPECT_EQ(TransformClockId("0x00:A0:69"), "00a069");
  EXPECT_EQ(TransformClockId("0x"), "");
  EXPECT_EQ(TransformClockId("0"), "0");
  EXPECT_EQ(FeatureStatusPath("69_1"), "/Features/status/69_1/status.json");
  EXPECT_EQ(FeatureStatusPath(""), "/Features/status//status.json");
  // Escaping the slashes keeps the id within one path segment. Dots inside a longer segment stay
  // as they are, but an id of just ".." is escaped below, since it would otherwise mean the parent
  // directory.
  EXPECT_EQ(FeatureStatusPath("a b/../c?d#e"),
            "/Features/status/a%20b%2F..%2Fc%3Fd%23e/status.json");
  EXPECT_EQ(FeatureStatusPath(".."), "/Features/status/%2E%2E/status.json");
}

}  // namespace
}  // namespace quorvane::vendors::orolia
