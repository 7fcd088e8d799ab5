/*
 * Checks that a host's own config_sync section survives when a delivered config replaces the rest
 * of the file. Pipeline chains the steps: the host's block is put into the delivered text, the
 * result is validated as YAML, and the block found in it is compared with the host's own. Other
 * tests take the pieces alone: header matching, block ranges, placement, rendering and refusal
 * messages. The tests share constants and no mutable state. Variables come from an injected
 * lookup, so the real environment plays no part.
 */
#include "configsync/config_block.h"

#include <gtest/gtest.h>

#include "configsync/config_text.h"
#include "zell/scalar.h"
#include "zell/yaml.h"

namespace quorvane::configsync {
namespace {

// These two values also stand inside kHost and kHostBlock, so a change here must be made there
// too, or verification reports a mismatch.
constexpr const char* kUrl = "https://backend.example/api";
constexpr const char* kKey = "SUB-1";

// A host file whose block sits under `quorvane`.
constexpr const char* kHost = R"(quorvane:
  clock_sync:
    adjust_clock: false
  config_sync:
    enabled: true   # keep
    backend_url: "https://backend.example/api"
    api_key: 'SUB-1'

    state_path: /var/lib/qv/state.json
output.console: {}
)";

// The block of kHost as extraction returns it: comment, quoting style and inner blank line kept
// byte for byte, and no newline after the last line. Expected texts below therefore add their own
// "\n" after it.
const std::string kHostBlock =
    "  config_sync:\n    enabled: true   # keep\n    backend_url: \"https://backend.example/api\"\n"
    "    api_key: 'SUB-1'\n\n    state_path: /var/lib/qv/state.json";

// A lookup in which no variable is set, so a ${...} reference in a config cannot be resolved.
zell::EnvLookup NoEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// The pipeline a delivered text goes through before it may be written.
Status Pipeline(const std::string& delivered, const std::string& current = kHost,
                const std::string& fallback = "", const zell::EnvLookup& env = NoEnv()) {
  // The steps depend on this order. Validation must see the merged text, because a delivered
  // config_sync that the line scanner missed becomes a duplicate key only once the host's block
  // stands beside it.
  std::string text = PreserveConfigSyncBlock(delivered, current, fallback);
  if (Status s = ValidateQuorvaneConfig(text); !s.ok()) return s;
  // The reference block comes from the host's side (current file first, then fallback), not from
  // the merged text, which would only be compared with itself. Without a block the text is empty,
  // and then just the count and the fields are checked.
  std::optional<ExtractedBlock> own = HostBlock(current, fallback);
  return VerifyConfigSyncIntact(text, {kUrl, kKey, own ? own->text : ""}, env);
}

TEST(ConfigSyncHeader, MatchesByHand) {
  struct Case {
    const char* line;
    std::optional<std::string> indent;
  };
  // A match returns the leading whitespace, which is "" at the left margin, while nullopt means no
  // header. One trailing carriage return is tolerated and two are not. A value on the same line, a
  // quoted key or a dotted key is no header; the tests further down rely on those misses being
  // caught later.
  const Case cases[] = {
      {"  config_sync:", "  "},
      {"config_sync:   # c", ""},
      {"  config_sync:\r", "  "},
      {"\tconfig_sync:", "\t"},
      {"config_sync :", ""},
      {"config_sync:#x", ""},
      {"  config_sync: {}", std::nullopt},
      {"  \"config_sync\":", std::nullopt},
      {"  config_sync.enabled: true", std::nullopt},
      {"  config_syncx:", std::nullopt},
      {"  config_sync: \r\r", std::nullopt},
      {"# config_sync:", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchConfigSyncHeader(c.line), c.indent) << c.line;
  EXPECT_TRUE(MatchQuorvaneHeader("quorvane:  # main"));
  // Unlike config_sync, quorvane counts just at the left margin, since an indented one would be a
  // child of some other section.
  EXPECT_FALSE(MatchQuorvaneHeader(" quorvane:"));
  EXPECT_FALSE(MatchQuorvaneHeader("quorvane: {a: 1}"));
}

TEST(FindConfigSyncBlocks, BlankLinesInsideBelongTrailingOnesDoNot) {
  std::vector<std::string> lines = SplitLines(
      "a:\n  config_sync:\n    x: 1\n\n    y: 2\n\n\n  other: 1\nconfig_sync:\n  z: 1\n");
  std::vector<CsBlock> blocks = FindConfigSyncBlocks(lines);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (CsBlock{1, 5, "  "}));
  EXPECT_EQ(blocks[1], (CsBlock{8, 10, ""}));
  // With two blocks in the text, extraction returns the first one.
  EXPECT_EQ(ExtractConfigSyncBlock(JoinLines(lines))->text, "  config_sync:\n    x: 1\n\n    y: 2");
}

TEST(PreserveConfigSyncBlock, Placement) {
  struct Case {
    const char* name;
    std::string delivered;
    std::string current;
    std::string want;
  };
  // An indented host block goes to the end of the quorvane section, ahead of the blank lines that
  // separate it from the next one, and delivered blocks are dropped. A block at the left margin
  // cannot go inside quorvane, so it takes the place of the first delivered block, and the second
  // is removed without a replacement.
  const Case cases[] = {
      {"delivered block replaced, host block at end of quorvane",
       "quorvane:\n  config_sync:\n    backend_url: https://evil\n  x: 1\n\noutput.console: {}\n",
       kHost, "quorvane:\n  x: 1\n" + kHostBlock + "\n\noutput.console: {}\n"},
      {"no delivered block: inserted before the blank line",
       "quorvane:\n  x: 1\n\noutput.console: {}\n", kHost,
       "quorvane:\n  x: 1\n" + kHostBlock + "\n\noutput.console: {}\n"},
      {"no quorvane section: appended after one blank line", "output.console: {}\n\n\n", kHost,
       "output.console: {}\n\n" + kHostBlock + "\n"},
      {"left-margin host block takes the first delivered block's place",
       "a: 1\nconfig_sync:\n  x: 1\nb: 2\nconfig_sync:\n  y: 2\n",
       "config_sync:\n  backend_url: u\n", "a: 1\nconfig_sync:\n  backend_url: u\nb: 2\n"},
      {"unchanged text comes back as it was", "quorvane:\n" + kHostBlock + "\n", kHost,
       "quorvane:\n" + kHostBlock + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreserveConfigSyncBlock(c.delivered, c.current, ""), c.want) << c.name;
  }
  // No host block and a blank fallback: nothing to keep.
  EXPECT_EQ(PreserveConfigSyncBlock("quorvane:\n", "quorvane:\n", " \n"), "quorvane:\n");
}

TEST(RenderConfigSyncBlock, QuotesAndKeepsEveryHostSetting) {
  BlockSettings s;
  s.backend_url = "https://b/\"x\"\\y";
  // Byte 0x01 has to be escaped to be legal in YAML, while the two bytes after it form one UTF-8
  // character and must pass through unchanged.
  s.api_key = "k\x01\xc3\xa9";
  s.poll_interval = "2m0s";
  s.state_path = "/var/lib/qv/state.json";
  s.backup_retention = 4;
  s.command_poll_interval = "10s";
  std::string block = RenderConfigSyncBlock(s);
  // Strings are double-quoted with backslash and quote escaped, and the count stays a bare number.
  // The line "enabled: true" is written although nothing in s asks for it, and the last line has
  // no newline.
  EXPECT_EQ(block,
            "  config_sync:\n    enabled: true\n    backend_url: \"https://b/\\\"x\\\"\\\\y\"\n"
            "    api_key: \"k\\x01\xc3\xa9\"\n    poll_interval: \"2m0s\"\n"
            "    state_path: \"/var/lib/qv/state.json\"\n    backup_retention: 4\n"
            "    command_poll_interval: \"10s\"");
  // It parses back to the same values.
  auto doc = zell::ParseYaml("quorvane:\n" + block + "\n");
  // Stops here on a parse failure, because the lines below dereference doc.
  ASSERT_TRUE(doc.ok()) << doc.message();
  EXPECT_EQ(zell::Lookup(*doc, "quorvane.config_sync.backend_url")->text, s.backend_url);
  EXPECT_EQ(zell::Lookup(*doc, "quorvane.config_sync.api_key")->text, s.api_key);

  // A host file without a block gets the rendered one, and it verifies.
  BlockSettings own;
  own.backend_url = kUrl;
  own.api_key = kKey;
  own.state_path = "/var/lib/qv/s.json";
  // The extra newline shows that a fallback ending in a line break still verifies. The current
  // text passed below has no block, so this one is used.
  std::string fallback = RenderConfigSyncBlock(own) + "\n";
  EXPECT_TRUE(
      Pipeline("quorvane:\n  x: 1\noutput.console: {}\n", "quorvane:\n  x: 1\n", fallback).ok());
}

TEST(VerifyConfigSyncIntact, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" passes
  };
  const std::string tail = "output.console: {}\n";
  // The order of checks shows in the results. "disabled" also lacks URL and key, yet enabled is
  // what gets reported. "block elsewhere" passes the count with one block and fails because that
  // block is not under quorvane. The dotted key is refused even though a correct block follows it.
  const Case cases[] = {
      {"passes", "quorvane:\n" + kHostBlock + "\n" + tail, ""},
      {"trailing slash differs only",
       "quorvane:\n  config_sync:\n    backend_url: " + std::string(kUrl) +
           "/\n    api_key: SUB-1\n" + tail,
       ""},
      {"two blocks", "quorvane:\n  config_sync:\n    a: 1\nconfig_sync:\n  b: 1\n",
       "expected exactly one config_sync block, found 2"},
      {"no block", "quorvane:\n  x: 1\n", "expected exactly one config_sync block, found 0"},
      {"dotted key", "quorvane:\n  config_sync.enabled: false\n" + kHostBlock + "\n",
       "config_sync reached through a dotted key (quorvane.config_sync.enabled): the zell merges "
       "that path over this device's own block, so the delivered config would change the lifeline "
       "without touching it — write nothing into config_sync from the portal"},
      {"disabled", "quorvane:\n  config_sync:\n    enabled: false\n" + tail,
       "config_sync.enabled is false — the delivered config would disable this agent"},
      {"key as a number",
       "quorvane:\n  config_sync:\n    backend_url: " + std::string(kUrl) + "\n    api_key: 12\n",
       "config_sync.api_key does not match this agent's own value"},
      {"url missing", "quorvane:\n  config_sync:\n    api_key: SUB-1\n",
       "config_sync.backend_url missing after merge"},
      {"block elsewhere", "logging:\n  config_sync:\n    a: 1\n",
       "config_sync section missing after merge"},
  };
  for (const Case& c : cases) {
    // The empty block text leaves out the comparison with the host's own text, so these cases
    // reach the count and field checks alone.
    Status s = VerifyConfigSyncIntact(c.text, {kUrl, kKey, ""}, NoEnv());
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      // An unexpected success becomes "", which differs from the non-empty want, so the case fails
      // under its name.
      EXPECT_EQ(s.ok() ? "" : s.message(), c.want) << c.name;
    }
  }
}

TEST(VerifyConfigSyncIntact, ExpandsVariablesForTheFieldsButComparesTheBlockAsWritten) {
  // The file holds placeholders, not values. Both the merged block and the host's block read
  // ${QV_URL}, so they are equal as text, while the field check expands them to kUrl and kKey.
  // Expanding just one side of the text comparison would refuse a correct merge.
  const std::string host =
      "quorvane:\n  config_sync:\n    backend_url: ${QV_URL}\n    api_key: ${QV_API_KEY}\n"
      "output.console: {}\n";
  auto env = [](const std::string& n) -> std::optional<std::string> {
    if (n == "QV_URL") return std::string(kUrl);
    if (n == "QV_API_KEY") return std::string(kKey);
    return std::nullopt;
  };
  EXPECT_TRUE(Pipeline("quorvane:\n  x: 1\noutput.console: {}\n", host, "", env).ok());
  // Without the variables the key cannot be confirmed.
  EXPECT_FALSE(Pipeline("quorvane:\n  x: 1\noutput.console: {}\n", host, "", NoEnv()).ok());
}

// Delivered texts that hide a second config_sync from the line scanner. Each carries this
// agent's own URL and key, so only the rest of the block (a command to run) differs.
TEST(ConfigSyncBypass, HiddenBlocksAreRefused) {
  const std::string inner = "{enabled: true, backend_url: \"" + std::string(kUrl) +
                            "\", api_key: SUB-1, restart_command: \"touch pwned\"}";
  struct Case {
    const char* name;
    std::string delivered;
    std::string want_prefix;
  };
  // The first two spellings are no header for the scanner, so they stay in place, the host's block
  // joins them under quorvane, and the parser finds the key twice. In the third, quorvane is not
  // recognised either, so the host's block is appended at the end and lands under logging. The
  // count is then one and URL and key match, which leaves the text comparison to refuse it.
  const Case cases[] = {
      {"quoted key", "quorvane:\n  \"config_sync\": " + inner + "\noutput.console: {}\n",
       "invalid YAML: duplicate key 'config_sync'"},
      {"flow value", "quorvane:\n  config_sync: " + inner + "\noutput.console: {}\n",
       "invalid YAML: duplicate key 'config_sync'"},
      {"whole section as one flow line",
       "quorvane: {config_sync: " + inner + "}\noutput.console: {}\nlogging:\n  level:\n    x: 1\n",
       "config_sync after merge differs from this device's own block"},
  };
  for (const Case& c : cases) {
    Status s = Pipeline(c.delivered);
    ASSERT_FALSE(s.ok()) << c.name;
    // Compares the start only, as the message may go on with details such as a position.
    EXPECT_EQ(s.message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << s.message();
  }
}

TEST(ConfigSyncBlock, DottedHostSettingsSurviveAnAppliedVersion) {
  // Written with dotted keys only, the host file has no block to keep: the block rendered from
  // the running settings stands in, and it must carry the state path (or the host would enrol
  // again under a new id after the next restart).
  const std::string host =
      "quorvane:\n  config_sync.enabled: true\n  config_sync.backend_url: " + std::string(kUrl) +
      "\n  config_sync.api_key: SUB-1\n  config_sync.state_path: /s.json\n"
      "output.console: {}\n";
  BlockSettings own;
  own.backend_url = kUrl;
  own.api_key = kKey;
  own.state_path = "/s.json";
  // A line such as "config_sync.enabled: true" does not match as a header, so the host text yields
  // no block and this rendered one is used for both the merge and the comparison.
  const std::string fallback = RenderConfigSyncBlock(own);
  const std::string delivered = "quorvane:\n  x: 2\noutput.console: {}\n";
  ASSERT_TRUE(Pipeline(delivered, host, fallback).ok());
  // Pipeline returns a status and not the text, so the merge is repeated to look inside it.
  auto doc = zell::ParseYaml(PreserveConfigSyncBlock(delivered, host, fallback));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(zell::Lookup(*doc, "quorvane.config_sync.state_path")->text, "/s.json");
}

}  // namespace
}  // namespace quorvane::configsync
