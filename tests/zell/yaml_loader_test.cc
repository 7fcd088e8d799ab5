/*
 * Checks the path a configuration takes from YAML text to one merged tree and back to text.
 * ParseYaml builds a ConfigNode tree, NormalizeDotted folds dotted keys into nested maps, and
 * ApplyOverride, ExpandEnv and CheckOutputs work on such a tree. The LoadConfig tests run those
 * steps together on files they write, with overrides applied before variables are expanded. The
 * ToYaml tests parse the written text again and compare trees. Error texts are mostly compared
 * whole, so rewording a message in the loader breaks tests here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.h"
#include "zell/scalar.h"
#include "zell/yaml.h"

namespace quorvane::zell {
namespace {

// Joins `parts` copies of "a" with dots, so 3 gives "a.a.a"; anything below 2 gives plain "a".
std::string DottedKey(int parts) {
  std::string key = "a";
  for (int i = 1; i < parts; ++i) key += ".a";
  return key;
}

// A parse failure is recorded without ending the test, and the caller gets a default node, which
// reads as null.
ConfigNode Parse(std::string_view text) {
  Result<ConfigNode> node = ParseYaml(text);
  EXPECT_TRUE(node.ok()) << node.message() << "\n" << text;
  return node.ok() ? *node : ConfigNode{};
}

TEST(YamlParseTest, KeepsPositionsAndQuoting) {
  ConfigNode root = Parse("a:\n  b: 'x'\n  c: 1\n  d: |\n    text\n  e: !!str 5\n");
  const ConfigNode* b = Lookup(root, "a.b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->quoted);
  EXPECT_EQ(b->line, 2);
  // Positions count from 1 and point at the value, not its key: in "  b: 'x'" the opening quote is
  // the sixth character.
  EXPECT_EQ(b->column, 6);
  EXPECT_FALSE(Lookup(root, "a.c")->quoted);
  // A literal block counts as quoted, so its text is not resolved to another type; the !!str tag
  // likewise keeps 5 a string.
  EXPECT_TRUE(Lookup(root, "a.d")->quoted);
  EXPECT_EQ(TypeName(*Lookup(root, "a.e")), "string");
  EXPECT_TRUE(Parse("# only a comment\n").is_null());
}

// Each case pairs a document with its full error. In the 255-part case the outer keys a and b add
// two levels, giving 257 nested maps, one over the limit.
TEST(YamlParseTest, RefusesBrokenDocuments) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "duplicate key 'a' at line 3, column 1 (first at line 1)"},
      {"l:\n  - x: 1\n    y: 2\n    x: 3\n",
       "duplicate key 'x' at line 4, column 5 (first at line 2)"},
      {"a.b: 1\na.b: 2\n", "duplicate key 'a.b' at line 2, column 1 (first at line 1)"},
      {"a: [1\nb: 2\n", "yaml syntax error at line 2, column 2: end of sequence flow not found"},
      {"? [a]\n: 1\n", "unsupported non-scalar key at line 1, column 3"},
      {std::string(300, '[') + std::string(300, ']'),
       "yaml document nested deeper than 256 levels"},
      // Depth counts once dotted keys are split: one 40,000-part key used to overflow the stack.
      {"? " + DottedKey(40000) + "\n: 1\n",
       "yaml document nested deeper than 256 levels once dotted keys are split"},
      {"a:\n  b:\n    " + DottedKey(255) + ": 1\n",
       "yaml document nested deeper than 256 levels once dotted keys are split"},
      // Later documents would otherwise be dropped without a word.
      {"a: 1\n---\nb: 2\n",
       "yaml stream holds more than one document; a configuration is one document"},
      // A stray flow indicator used to make the document loop spin for ever.
      {",", "yaml stream holds more than one document; a configuration is one document"},
  };
  for (const Case& c : cases) {
    Result<ConfigNode> r = ParseYaml(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error);
  }
}

TEST(YamlParseTest, AliasExpansionIsCapped) {
  // Each level refers to the previous one ten times: 10^7 nodes from a few lines.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level 1 becomes "l1: &l1 [*l0, *l0, ...]" and holds 100 scalars once expanded. Level 4 holds
  // 100,000 and level 5 a million, so the cap of 200000 is passed before the last line.
  for (int i = 1; i < 8; ++i) {
    std::string ref = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + ref;
    bomb += "]\n";
  }
  Result<ConfigNode> r = ParseYaml(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "yaml document expands to more than 200000 nodes (aliases?)");

  // Ordinary aliases are copied.
  ConfigNode ok = Parse("base: &b {x: 1}\nother: *b\n");
  // The alias must lead to a full copy of the anchored map, so a path can go through `other` as it
  // does through `base`.
  EXPECT_EQ(Lookup(ok, "other.x")->text, "1");
}

// Index by index, [9, ~, 7] over [1, 2] gives 9 because the dotted list wins, 2 because a null
// yields, and 7 as the longer list's tail.
TEST(NormalizeDottedTest, MergesSpellings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // The dotted spelling wins, wherever it is written.
      {"a: {b: 1}\na.b: 2", "a: {b: 2}"},
      {"a.b: 2\na: {b: 1}", "a: {b: 2}"},
      // More dots win over fewer; then byte order decides.
      {"a.b.c: 3\na.b: {c: 2}\na: {b: {c: 1}}", "a: {b: {c: 3}}"},
      {"x.b: 1\nx.a: 2", "x: {a: 2, b: 1}"},
      // Maps merge.
      {"a: {x: 1}\na.y: 2", "a: {x: 1, y: 2}"},
      // Lists merge by index; the longer list's tail is kept.
      {"a: {l: [{x: 1}, {y: 2}]}\na.l: [{z: 3}]", "a: {l: [{x: 1, z: 3}, {y: 2}]}"},
      {"a: {l: [1, 2]}\na.l: [9, ~, 7]", "a: {l: [9, 2, 7]}"},
      // A null yields the other value.
      {"a: {b: 1}\na.b: ~", "a: {b: 1}"},
      {"a: {b: ~}\na.b: 5", "a: {b: 5}"},
      {"a.b: ~", "a: {b: ~}"},
      // Inside list items too.
      {"c: [{pps: {input: {pin: 1, index: 1}}, pps.input.index: 2}]",
       "c: [{pps: {input: {pin: 1, index: 2}}}]"},
      // A key with an empty part stays literal.
      {"a..b: 1\n.a: 2\na: {b: 3}", "a: {b: 3}\n.a: 2\na..b: 1"},
      // Kinds that cannot merge: the dotted spelling replaces.
      {"a: {b: [1]}\na.b: x", "a: {b: x}"},
  };
  for (const Case& c : cases) {
    ConfigNode got = NormalizeDotted(Parse(c.in));
    EXPECT_TRUE(got == Parse(c.want)) << c.in << "\n---got---\n" << ToYaml(got);
  }
}

TEST(NormalizeDottedTest, KeepsValuePositions) {
  ConfigNode got = NormalizeDotted(Parse("x: 1\nclock_sync.adjust_clock: yes\n"));
  const ConfigNode* v = Lookup(got, "clock_sync.adjust_clock");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->line, 2);
  // The key takes 23 characters, then come the colon and a space, so the value starts at column 26
  // of the original line even though its key was split.
  EXPECT_EQ(v->column, 26);
}

TEST(ExpandEnvTest, ExpandsScalarValuesOnly) {
  std::map<std::string, std::string> env = {
      {"HOST", "db.example"}, {"PORT", "9200"}, {"TRICKY", "a: {b: [1"}, {"EMPTY", ""}};
  // An unset name gives nullopt and a set but empty one gives "". ExpandEnv needs the difference:
  // EMPTY expands to nothing, while MISSING falls back to its default.
  EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  ConfigNode root = Parse(R"(
url: "http://${HOST}:${PORT}/x"
port: ${PORT}
tricky: ${TRICKY}
fallback: ${MISSING:dflt}
empty: x${EMPTY}y
list:
  - ${HOST}
${HOST}: key-not-expanded
)");
  ASSERT_TRUE(ExpandEnv(root, lookup).ok());
  EXPECT_EQ(Lookup(root, "url")->text, "http://db.example:9200/x");
  // The type is resolved from the text after expansion, so a plain ${PORT} turns into an int.
  EXPECT_EQ(TypeName(*Lookup(root, "port")), "int");
  // The variable's text looks like YAML but must stay one string; parsing it again would fail or
  // change the shape of the tree.
  const ConfigNode* tricky = Lookup(root, "tricky");
  EXPECT_TRUE(tricky->is_scalar());
  EXPECT_EQ(tricky->text, "a: {b: [1");
  EXPECT_EQ(TypeName(*tricky), "string");
  EXPECT_EQ(Lookup(root, "fallback")->text, "dflt");
  EXPECT_EQ(Lookup(root, "empty")->text, "xy");
  EXPECT_EQ(Lookup(root, "list")->seq[0].text, "db.example");
  EXPECT_NE(root.Find("${HOST}"), nullptr);

  // The error gives the dotted path of the value and where the whole scalar starts, not where the
  // ${ stands inside it.
  ConfigNode unset = Parse("output:\n  file:\n    path: /x/${NOPE}\n");
  Status s = ExpandEnv(unset, lookup);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.message(),
      "environment variable 'NOPE' is not set, used by 'output.file.path' (line 3, column 11)");

  // HOST is set, so the missing brace is the sole cause of this error.
  ConfigNode open = Parse("a: ${HOST");
  EXPECT_EQ(ExpandEnv(open, lookup).message(), "unterminated '${' in 'a' (line 1, column 4)");
}

TEST(CheckOutputsTest, ExactlyOneEnabled) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid
  } cases[] = {
      {"output.console: {}", ""},
      {"output: {file: {path: /tmp}, elasticsearch: {enabled: false}}", ""},
      {"output.elasticsearch.enabled: true\noutput: {file: {enabled: false}}", ""},
      // Anything but a literal false counts as enabled.
      {"output: {file: {enabled: 'false'}, console: {enabled: false}}", ""},
      {"quorvane: {}",
       "no output is enabled: enable exactly one of output.console, output.file, "
       "output.elasticsearch"},
      {"output: {file: {enabled: false}}",
       "no output is enabled: enable exactly one of output.console, output.file, "
       "output.elasticsearch"},
      {"output: {file: {}, console: ~}",
       "exactly one output must be enabled, found 2: output.console, output.file"},
      {"output.elasticsearch.enabled: true\noutput: {file: {}}",
       "exactly one output must be enabled, found 2: output.elasticsearch, output.file"},
  };
  for (const Case& c : cases) {
    // Dotted spellings are folded first so that output.console and a nested console are the same
    // entry. The quoted 'false' is a string, not a bool, so that output counts as enabled, as does
    // one set to null.
    Status s = CheckOutputs(NormalizeDotted(Parse(c.yaml)));
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error) << c.yaml;
  }
}

TEST(ApplyOverrideTest, SetsMergesAndIndexes) {
  ConfigNode root = Parse("a: {b: 1, c: [{x: 1}, {x: 2}]}\n");
  ASSERT_TRUE(ApplyOverride(root, "a.b=true").ok());
  // A numeric key part indexes a list: 1 picks the second item, whose x goes from 2 to 5.
  ASSERT_TRUE(ApplyOverride(root, "a.c.1.x=5").ok());
  // A map value is merged into the existing one, so b and c survive when d is added.
  ASSERT_TRUE(ApplyOverride(root, "a={d: [1, 2]}").ok());
  ASSERT_TRUE(ApplyOverride(root, "n.m='quoted'").ok());
  // Nothing after the equals sign means null, not an empty string.
  ASSERT_TRUE(ApplyOverride(root, "a.e=").ok());
  EXPECT_TRUE(root == Parse("a: {b: true, c: [{x: 1}, {x: 5}], d: [1, 2], e: ~}\n"
                            "n: {m: 'quoted'}\n"))
      << ToYaml(root);
  EXPECT_EQ(Lookup(root, "a.b")->line, 0);  // no position inside the override text

  // In order: no equals sign, an empty key, an empty key part, and a value that is not complete
  // YAML.
  for (const char* bad : {"novalue", "=x", "a..b=1", "a=[1"}) {
    EXPECT_FALSE(ApplyOverride(root, bad).ok()) << bad;
  }
  EXPECT_EQ(ApplyOverride(root, "novalue").message(),
            "invalid override 'novalue': expected key=value");
}

class LoadConfigTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is returned. Writing the same name again replaces the file.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  test_support::TempDir dir_{"qv_yaml_loader"};
};

// Later files win key by key: x becomes 2, and [3] over [1, 2] gives [3, 2]. The empty file
// changes nothing. The override's ${Z:zz} turns into zz because expansion runs after overrides.
TEST_F(LoadConfigTest, MergesFilesThenOverridesThenEnvironment) {
  LoadOptions opts;
  opts.files = {Write("a.yml", "output.file: {path: '${DIR}'}\nquorvane:\n  x: 1\n  y: [1, 2]\n"),
                Write("b.yml", "quorvane.x: 2\nquorvane: {y: [3]}\n"), Write("empty.yml", "")};
  opts.overrides = {"quorvane.z=${Z:zz}"};
  // Stands in for the process environment, so the result does not depend on where the test runs.
  opts.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "DIR") return "/var/log";
    return std::nullopt;
  };
  Result<ConfigNode> root = LoadConfig(opts);
  ASSERT_TRUE(root.ok()) << root.message();
  // Undotted keys come first in the merged map.
  EXPECT_TRUE(*root == Parse("quorvane: {x: 2, y: [3, 2], z: zz}\n"
                             "output: {file: {path: '/var/log'}}\n"))
      << ToYaml(*root);
}

TEST_F(LoadConfigTest, ErrorsNameTheFile) {
  LoadOptions opts;
  opts.files = {(dir_ / "missing.yml").string()};
  EXPECT_EQ(LoadConfig(opts).message(), "config file \"" + opts.files[0] + "\" not found");

  opts.files = {Write("dup.yml", "output.console: {}\nq: 1\nq: 2\n")};
  EXPECT_EQ(LoadConfig(opts).message(),
            "config file \"" + opts.files[0] +
                "\": duplicate key 'q' at line 3, column 1 (first at line 2)");

  opts.files = {Write("list.yml", "- a\n")};
  EXPECT_EQ(LoadConfig(opts).message(), "config file \"" + opts.files[0] +
                                            "\": the top level must be a mapping, not "
                                            "'[]interface {}'");

  // The output check judges the merged settings, so this message names no file.
  opts.files = {Write("two.yml", "output: {console: {}, file: {}}\n")};
  EXPECT_EQ(LoadConfig(opts).message(),
            "exactly one output must be enabled, found 2: output.console, output.file");
}

TEST_F(LoadConfigTest, ReadsOnlyBoundedRegularFiles) {
  const std::string fifo = (dir_ / "fifo.yml").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
  // so the loader must refuse both instead of reading them.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The x's alone fill the 4194304-byte limit; the key, quotes and newline push the file 6 bytes
  // over it.
  const std::string big = Write("big.yml", "a: \"" + std::string(4u << 20, 'x') + "\"\n");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_.string(), "config file \"" + dir_.string() + "\" is a directory"},
      {fifo, "config file \"" + fifo + "\" is not a regular file"},
      {"/dev/zero", "config file \"/dev/zero\" is not a regular file"},
      {big, "config file \"" + big + "\" is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    LoadOptions opts;
    // The second file is valid and enables one output, so the error can come from the first path
    // alone.
    opts.files = {c.path, Write("ok.yml", "output.console: {}\n")};
    EXPECT_EQ(LoadConfig(opts).message(), c.error);
  }
}

TEST(ApplyOverrideTest, DeepKeysAreRefused) {
  ConfigNode root;
  // A default node is null, so the root is made a map before keys are set in it.
  root.kind = ConfigNode::Kind::kMap;
  Status s = ApplyOverride(root, DottedKey(40000) + "=1");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("nested deeper than 256 levels"), std::string::npos);
  EXPECT_LT(s.message().size(), 200u) << "the key is not echoed whole";
  // Key parts and the value's own depth add up.
  EXPECT_FALSE(
      ApplyOverride(root, DottedKey(200) + "=" + std::string(60, '[') + std::string(60, ']')).ok());
  // 200 key parts alone fit within 256 levels; with 60 nested lists as the value they came to 260
  // and were refused.
  EXPECT_TRUE(ApplyOverride(root, DottedKey(200) + "=1").ok());
}

TEST(ToYamlTest, ReloadsToTheSameTree) {
  // Quotes matter where the plain text would read as another type, such as "1" or 'true'. Being a
  // raw string, it leaves \n and \t for the YAML parser to decode.
  ConfigNode tree = Parse(R"(
plain: text
quoted_int: "1"
quoted_bool: 'true'
quoted_null: "null"
quoted_yes: 'yes'
empty: ""
int: -3
float: 1.5
null: ~
colon: "a: {b"
hash: "x #y"
lead: " x"
dash: "- x"
star: "*x"
multi: "line1\nline2\ttab"
unicode: "µs"
"key: odd": 1
"": empty-key
nested:
  list:
    - [1, [2]]
    - {a: 1, b: [x, {c: ~}]}
    - []
    - {}
  empty_map: {}
)");
  std::string yaml = ToYaml(tree);
  ConfigNode again = Parse(yaml);
  EXPECT_TRUE(again == tree) << yaml;
  // A quoted text that reads the same plain is written plain.
  EXPECT_NE(yaml.find("\nquoted_yes: yes\n"), std::string::npos) << yaml;
}

TEST(ToYamlTest, OddKeysAndBytesStillReload) {
  ConfigNode tree;
  tree.kind = ConfigNode::Kind::kMap;
  // Fills the map directly, without the parser, so the writer meets keys and values that carry no
  // quoted flag and has to work out the quoting from the text.
  auto add = [&tree](std::string key, std::string value) {
    ConfigNode v;
    v.kind = ConfigNode::Kind::kScalar;
    v.text = std::move(value);
    tree.map.emplace_back(std::move(key), std::move(v));
  };
  // YAML limits a key written as "key: value" to 1024 characters, so this one needs the explicit
  // "? " form.
  add(std::string(1100, 'k'), "long key");
  add("~", "tilde key");
  add("Null", "null key");
  // At the start of a line these would end or start a document.
  add("... Level", "--- x");
  add("---\tkey", "...");
  // The literal is split because a hex escape takes in any hex digits that follow: \xa9 joined to
  // "bom" would swallow the b.
  add("line breaks",
      "nel\xc2\x85"
      "ls\xe2\x80\xa8"
      "ps\xe2\x80\xa9"
      "bom\xef\xbb\xbf"
      " end");
  ConfigNode nested;
  nested.kind = ConfigNode::Kind::kSeq;
  // Stores a copy of the tree as it is now, so the same odd keys are also written indented inside
  // a list item.
  nested.seq.push_back(tree);
  tree.map.emplace_back(std::string(1200, 'n'), nested);

  std::string yaml = ToYaml(tree);
  Result<ConfigNode> again = ParseYaml(yaml);
  ASSERT_TRUE(again.ok()) << again.message() << "\n" << yaml;
  EXPECT_TRUE(*again == tree) << yaml;

  // Bytes that are not UTF-8 cannot be written as themselves; they are escaped so the file still
  // reads back (as the code points of the same numbers).
  ConfigNode bad;
  bad.kind = ConfigNode::Kind::kMap;
  ConfigNode v;
  v.kind = ConfigNode::Kind::kScalar;
  // 0xFE and 0xFF do not occur in UTF-8, and 0xC3 starts a two-byte sequence that is cut short
  // here.
  v.text = "a\xfe\xff\xc3";
  bad.map.emplace_back("k\xfe", v);
  yaml = ToYaml(bad);
  again = ParseYaml(yaml);
  ASSERT_TRUE(again.ok()) << again.message() << "\n" << yaml;
  // Byte 0xFE comes back as code point U+00FE, which is C3 BE in UTF-8, so the text differs from
  // the input and the trees are not compared.
  EXPECT_EQ(Lookup(*again, "k\xc3\xbe")->text, "a\xc3\xbe\xc3\xbf\xc3\x83") << yaml;
}

TEST(ToYamlTest, MasksSecrets) {
  ConfigNode tree =
      Parse("quorvane:\n  key: k1\n  devices:\n    - {password: p1, host: h}\n  unset: ~\n");
  // The callback gets the dotted path of a value, with list positions as numbers. A match is
  // written as xxxxx, but a null stays null, which shows that the setting is unset.
  std::string yaml = ToYaml(tree, [](std::string_view path) {
    return path == "quorvane.key" || path == "quorvane.devices.0.password" ||
           path == "quorvane.unset";
  });
  EXPECT_EQ(yaml,
            "quorvane:\n"
            "  key: xxxxx\n"
            "  devices:\n"
            "    - password: xxxxx\n"
            "      host: h\n"
            "  unset: null\n");
}

}  // namespace
}  // namespace quorvane::zell
