/*
 * Checks how a scalar node gets its type and how the typed reads use it. The type follows from the
 * text and the quoted flag, and a read refuses a node of the wrong type instead of converting it
 * loosely. Nodes are built by hand, so no parser is involved.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "zell/scalar.h"

namespace quorvane::zell {
namespace {

// Leaves `quoted` at its default, so the text is open to type resolution.
ConfigNode Plain(std::string text) {
  ConfigNode n;
  n.kind = ConfigNode::Kind::kScalar;
  n.text = std::move(text);
  return n;
}

ConfigNode Quoted(std::string text) {
  ConfigNode n = Plain(std::move(text));
  n.quoted = true;
  return n;
}

// Quoting alone turns 1 into a string. yes, on and y are strings as well, not bools, and a default
// node is null.
TEST(ScalarTest, ResolvesCoreSchemaTypes) {
  struct Case {
    ConfigNode node;
    std::string_view type;
  } cases[] = {
      {Plain("1"), "int"},        {Plain("-12"), "int"},       {Plain("+3"), "int"},
      {Plain("0x1F"), "int"},     {Plain("0o17"), "int"},      {Plain("1.0"), "float"},
      {Plain("1."), "float"},     {Plain(".5"), "float"},      {Plain("1e3"), "float"},
      {Plain("-.inf"), "float"},  {Plain(".NaN"), "float"},    {Plain("true"), "bool"},
      {Plain("FALSE"), "bool"},   {Plain("yes"), "string"},    {Plain("on"), "string"},
      {Plain("y"), "string"},     {Plain("~"), "null"},        {Plain("Null"), "null"},
      {Quoted("1"), "string"},    {Quoted("false"), "string"}, {Quoted(""), "string"},
      {Plain("1_000"), "string"}, {Plain("0x"), "string"},     {Plain("."), "string"},
      {Plain("1e"), "string"},    {Plain("500ms"), "string"},  {ConfigNode{}, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypeName(c.node), c.type) << c.node.text;
  }
  ConfigNode map;
  map.kind = ConfigNode::Kind::kMap;
  ConfigNode seq;
  seq.kind = ConfigNode::Kind::kSeq;
  EXPECT_EQ(TypeName(map), "object");
  EXPECT_EQ(TypeName(seq), "[]interface {}");
}

// Wrong type and out of range are separate errors, and each names the target type.
TEST(ScalarTest, TypedReadsAreStrict) {
  EXPECT_TRUE(*AsBool(Plain("True")));
  EXPECT_EQ(AsBool(Plain("yes")).message(), "can not convert 'string' into 'bool'");
  EXPECT_EQ(AsBool(Quoted("false")).message(), "can not convert 'string' into 'bool'");
  EXPECT_EQ(AsBool(Plain("1")).message(), "can not convert 'int' into 'bool'");

  // The minimum is accepted although its digits without the sign, tried next, are one past the
  // int64 maximum.
  EXPECT_EQ(*AsInt64(Plain("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(AsInt64(Plain("9223372036854775808")).message(),
            "value 9223372036854775808 out of range for 'int64'");
  EXPECT_EQ(*AsInt64(Plain("0x10")), 16);
  EXPECT_EQ(AsInt64(Plain("1.0")).message(), "can not convert 'float' into 'int64'");
  EXPECT_EQ(*AsUint64(Plain("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(AsUint64(Plain("18446744073709551616")).message(),
            "value 18446744073709551616 out of range for 'uint64'");
  // -1 is a proper int, so this is a range error and not a type error; -0 has a sign but its value
  // fits.
  EXPECT_EQ(AsUint64(Plain("-1")).message(), "value -1 out of range for 'uint64'");
  EXPECT_EQ(*AsUint64(Plain("-0")), 0u);

  // Both bounds are inclusive, and the last argument is the type name the errors show.
  EXPECT_EQ(*AsIntRange(Plain("-128"), -128, 127, "int8"), -128);
  EXPECT_EQ(AsIntRange(Plain("128"), -128, 127, "int8").message(),
            "value 128 out of range for 'int8'");
  EXPECT_EQ(AsIntRange(Plain("1.5"), -128, 127, "int8").message(),
            "can not convert 'float' into 'int8'");

  // An int is accepted where a double is wanted, while AsInt64 refuses 1.0.
  EXPECT_DOUBLE_EQ(*AsDouble(Plain("3")), 3.0);
  EXPECT_DOUBLE_EQ(*AsDouble(Plain("-2.5e-1")), -0.25);
  EXPECT_EQ(*AsDouble(Plain("-.inf")), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(AsFloat(Quoted("1.4"), "float32").message(), "can not convert 'string' into 'float32'");

  // Returns the text as written, without a round trip through a number that could drop the ".0".
  EXPECT_EQ(*AsString(Plain("1.0")), "1.0");
  ConfigNode map;
  map.kind = ConfigNode::Kind::kMap;
  EXPECT_EQ(AsString(map).message(), "can not convert 'object' into 'string'");
}

TEST(ScalarTest, StringListAndLookup) {
  ConfigNode seq;
  seq.kind = ConfigNode::Kind::kSeq;
  seq.seq = {Plain("a"), Plain("1")};
  // Items are read by their text, so the int 1 becomes "1".
  EXPECT_EQ(*AsStringList(seq), (std::vector<std::string>{"a", "1"}));
  // Null reads as an empty list, but a lone scalar is not taken as a list of one.
  EXPECT_TRUE(AsStringList(ConfigNode{})->empty());
  EXPECT_EQ(AsStringList(Plain("a")).message(), "can not convert 'string' into '[]string'");

  ConfigNode root;
  root.kind = ConfigNode::Kind::kMap;
  ConfigNode output;
  output.kind = ConfigNode::Kind::kMap;
  output.map.emplace_back("path", Plain("/tmp/x"));
  // `output` is copied into the root here, so it has to be filled first.
  root.map.emplace_back("output", output);
  ASSERT_NE(Lookup(root, "output.path"), nullptr);
  EXPECT_EQ(Lookup(root, "output.path")->text, "/tmp/x");
  EXPECT_EQ(Lookup(root, "output.nope"), nullptr);
  // The path goes on below a scalar, which gives null just as a missing key does.
  EXPECT_EQ(Lookup(root, "output.path.deeper"), nullptr);
}

}  // namespace
}  // namespace quorvane::zell
