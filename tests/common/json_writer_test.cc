/*
 * Pins the exact text that ToJSON and AppendJSON produce from nlohmann values, following the
 * conventions of Go's encoding/json for numbers, escapes and indentation. Most checks go through
 * Compact, which unwraps the result of ToJSON and fails the running test on an error. The two
 * writers differ on non-finite numbers: ToJSON returns an error, AppendJSON puts null in their
 * place. Key order comes from the value type, sorted for json and by insertion for ordered_json.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// On an error this records a failure and returns an empty string, so the caller's comparison still
// runs without dereferencing a result that has no value.
std::string Compact(const json& v) {
  auto r = ToJSON(v);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? *r : "";
}

struct NumberCase {
  double value;
  const char* want;
};

TEST(JsonWriter, FloatsLikeGo) {
  // Exponent form begins below 1e-6 and at 1e21, so 0.000001 and 1e20 are written out in full.
  // Digits are the shortest that read back as the same double, with zeros filling the remaining
  // places, as in 12345678901234567000.
  const NumberCase cases[] = {
      {45.0, "45"},
      {1.4, "1.4"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1000000.0, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(json(c.value)), c.want) << c.want;
}

TEST(JsonWriter, IntegersArePlain) {
  // The smallest int64 has no literal of its own: 9223372036854775808 overflows the signed type
  // before the minus sign applies.
  EXPECT_EQ(Compact(json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(Compact(json(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(Compact(json(0)), "0");
}

TEST(JsonWriter, NonFiniteIsAnErrorOrNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {-inf, "json: unsupported value: -Inf"},
  };
  for (const auto& [v, want] : cases) {
    auto r = ToJSON(json{{"a", {1, v}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), want);
    std::string out = "x";
    // The x already in the string must survive, which shows that output is added at the end.
    AppendJSON(out, json{{"a", {1, v}}});
    EXPECT_EQ(out, R"(x{"a":[1,null]})");
  }
}

TEST(JsonWriter, StringEscapes) {
  // The control-character case passes its length because a leading NUL would otherwise end the
  // string at once.
  const std::pair<std::string, const char*> cases[] = {
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é€😀\ufffd", "\"é€😀\ufffd\""},
      {"a\xffz", R"("a\ufffdz")"},
      // Truncated sequence, surrogate and overlong: each bad byte is replaced on its own.
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Compact(json(in)), want) << want;
}

TEST(JsonWriter, KeyOrderAndEmptyContainers) {
  json sorted = {
      {"b", 1}, {"a", json::array()}, {"c", json::object()}, {"B", nullptr}, {"é", true}};
  EXPECT_EQ(Compact(sorted), R"({"B":null,"a":[],"b":1,"c":{},"é":true})");

  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = "x<";
  record["mid"] = {1.5, false};
  auto r = ToJSON(record);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"zeta":1,"alpha":"x\u003c","mid":[1.5,false]})");
  // Keys are escaped like values.
  EXPECT_EQ(Compact(json{{"a&b", 1}}), R"({"a\u0026b":1})");
}

TEST(JsonWriter, IndentedLikeMarshalIndent) {
  ordered_json v;
  v["a"] = 1;
  v["list"] = {1, ordered_json::object(), ordered_json::array()};
  v["obj"] = {{"k", "v"}};
  v["empty"] = ordered_json::object();

  auto tab = ToJSON(v, JsonStyle{"\t", ""});
  ASSERT_TRUE(tab.ok());
  EXPECT_EQ(*tab,
            "{\n"
            "\t\"a\": 1,\n"
            "\t\"list\": [\n"
            "\t\t1,\n"
            "\t\t{},\n"
            "\t\t[]\n"
            "\t],\n"
            "\t\"obj\": {\n"
            "\t\t\"k\": \"v\"\n"
            "\t},\n"
            "\t\"empty\": {}\n"
            "}");

  // The prefix starts each line but the first, ahead of the indentation: the 1 at depth two
  // follows "> " and four spaces.
  auto prefixed = ToJSON(ordered_json{{"a", {1}}}, JsonStyle{"  ", "> "});
  ASSERT_TRUE(prefixed.ok());
  EXPECT_EQ(*prefixed, "{\n>   \"a\": [\n>     1\n>   ]\n> }");

  auto scalar = ToJSON(json(3), JsonStyle{"\t", ""});
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(*scalar, "3");
}

TEST(JsonWriter, BinaryIsBase64) {
  EXPECT_EQ(Compact(json::binary({})), R"("")");
  EXPECT_EQ(Compact(json::binary({'a'})), R"("YQ==")");
  EXPECT_EQ(Compact(json::binary({'a', 'b'})), R"("YWI=")");
  // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the standard
  // and URL-safe alphabets differ.
  EXPECT_EQ(Compact(json::binary({0xfb, 0xff, 0xbf})), R"("+/+/")");
}

TEST(JsonWriter, Float32ForJSONKeepsFloat32Digits) {
  EXPECT_EQ(Compact(json(Float32ForJSON(1.4f))), "1.4");
  EXPECT_EQ(Compact(json(Float32ForJSON(0.1f))), "0.1");
  EXPECT_EQ(Compact(json(Float32ForJSON(16777216.0f))), "16777216");
  EXPECT_EQ(Compact(json(Float32ForJSON(3.4028235e38f))), "3.4028235e+38");
  // Plain widening exposes the float's rounding error, which Float32ForJSON avoids.
  EXPECT_EQ(Compact(json(static_cast<double>(1.4f))), "1.399999976158142");
}

}  // namespace
}  // namespace quorvane
