/*
 * Checks the tests a config text must pass before it is used, from reading the file to a trial run
 * of the loader. The YAML checks look for duplicate keys, for dotted and nested spellings that
 * disagree, for a missing quorvane section and for anything but one enabled output.
 * CheckWithLoader then covers values and hardware settings, with variables and the host probe
 * injected. Most expectations compare only the start of a message, so its wording up to that point
 * is part of the contract.
 */
#include "configsync/config_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace quorvane::configsync {
namespace {

// The parse check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
// value. A broken text fails the test and yields an empty list, so doc is not dereferenced.
std::vector<std::string> Conflicts(const std::string& yaml) {
  auto doc = ParseTopMapping(yaml);
  EXPECT_TRUE(doc.ok()) << doc.message();
  return doc.ok() ? DottedKeyConflicts(*doc) : std::vector<std::string>{};
}

TEST(DottedKeyConflicts, FindsDisagreeingSpellingsOnly) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> want;
  };
  // Paths are compared after dotted keys are split. Lists are compared by index: [a, b] against
  // [a, c, d] agrees at 0, differs at 1, and has nothing to meet at 2. A null does not conflict
  // with a value, but 1, 1.0 and "1" count as different. "a..b" has an empty part, so it stays one
  // literal key and does not meet a.b. When a is both a map and a scalar, the conflict is reported
  // at a itself.
  const Case cases[] = {
      {"dotted against nested, different",
       R"(quorvane:
  clock_sync.adjust_clock: true
  clock_sync:
    adjust_clock: false
)",
       {"quorvane.clock_sync.adjust_clock"}},
      {"same value",
       "quorvane:\n  clock_sync.adjust_clock: true\n  clock_sync:\n    adjust_clock: true\n",
       {}},
      {"null meets a value", "a.b: ~\na:\n  b: 3\n", {}},
      {"1, 1.0 and \"1\" differ", "a.b: 1\na:\n  b: \"1\"\nc.d: 1.0\nc:\n  d: 1\n", {"a.b", "c.d"}},
      {"lists merge by index",
       R"(output.hosts: [a, b]
output:
  hosts: [a, c, d]
)",
       {"output.hosts[1]"}},
      {"empty part stays literal", "a..b: 1\na:\n  b: 2\nb: 3\n", {}},
      {"more dots against fewer", "a.b.c: 1\na.b: {c: 2}\n", {"a.b.c"}},
      {"map against scalar", "a.b: 1\na: 2\n", {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Conflicts(c.yaml), c.want) << c.name;
  }
}

TEST(ValidateQuorvaneConfig, Outcomes) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // "" for valid
  };
  // An output without an enabled key counts as on, and so does the text "false", because only a
  // real boolean false turns it off. In "two enabled", logstash is off, which leaves elasticsearch
  // and file. The last case writes file before console but expects console first, so the names are
  // reported in sorted order. A bare "quorvane:" satisfies the required section, and a text of
  // comments is reported as lacking it rather than as empty.
  const Case cases[] = {
      {"empty", "", "YAML data is empty"},
      {"top-level list", "- a\n- b\n", "invalid YAML: "},
      {"syntax", "a: [\n", "invalid YAML: "},
      {"duplicate key", "quorvane:\n  a: 1\n  a: 2\noutput.file: {}\n",
       "invalid YAML: duplicate key 'a' at line 3"},
      {"1 and \"1\" are one key", "quorvane: {1: a, \"1\": b}\noutput.file: {}\n",
       "invalid YAML: duplicate key '1'"},
      {"ambiguous", "quorvane:\n  x.y: 1\n  x: {y: 2}\noutput.file: {}\n",
       "ambiguous config: quorvane.x.y set through two different spellings with two different "
       "values — libzell merges dotted and nested keys into one tree, so there is no way to tell "
       "which value this device would run; write each setting once"},
      {"no quorvane", "output.file: {}\n", "missing required 'quorvane' section"},
      {"bare quorvane, one output", "quorvane:\noutput.file: {}\n", ""},
      {"comments only", "# nothing\n", "missing required 'quorvane' section"},
      {"only output disabled", "quorvane:\noutput:\n  file: {enabled: false}\n",
       "no output configured: exactly one output.* section must be enabled"},
      {"one of two enabled", R"(quorvane:
output.elasticsearch.enabled: true
output:
  logstash:
    enabled: false
)",
       ""},
      {"two enabled", R"(quorvane:
output.elasticsearch.enabled: true
output:
  logstash:
    enabled: false
  file:
    path: /tmp
)",
       "multiple outputs enabled (output.elasticsearch, output.file): Quorvane refuses to start "
       "with more than one output"},
      {"enabled as text counts as on",
       "quorvane:\noutput:\n  file: {enabled: \"false\"}\n  console: {}\n",
       "multiple outputs enabled (output.console, output.file)"},
  };
  for (const Case& c : cases) {
    Status s = ValidateQuorvaneConfig(c.yaml);
    // The want field is a C string, so comparing it with "" directly would compare pointers.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.message().rfind(c.want, 0), 0u) << c.name << ": " << s.message();
    }
  }
}

TEST(CheckWithLoader, RefusesWhatTheAgentWouldNotStartWith) {
  hardware::HostProbe probe{[] { return false; }};
  // QV_SET holds a usable duration. QV_SECRET fits neither a duration nor a number, and QV_NUM is
  // a number that the suffix x in the third case spoils.
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "QV_SET") return "5s";
    if (name == "QV_SECRET") return "hunter2";
    if (name == "QV_NUM") return "12";
    return std::nullopt;
  };
  EXPECT_TRUE(
      CheckWithLoader("quorvane:\n  max_start_delay: ${QV_SET}\noutput.console: {}\n", probe, env)
          .ok());
  // A delivered file learns from the answer neither whether a host variable is set nor what it
  // holds: one text naming the key path, for an unset variable and for an unusable value alike.
  // A fault of the file itself is still reported in the loader's own words.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"quorvane:\n  max_start_delay: ${QV_UNSET}\noutput.console: {}\n",
       "Error reading config file: unusable value set through ${...} at "
       "'quorvane.max_start_delay'"},
      {"quorvane:\n  config_sync:\n    backup_retention: ${QV_SECRET}\noutput.console: {}\n",
       "Error reading config file: unusable value set through ${...} at "
       "'quorvane.config_sync.backup_retention'"},
      {"quorvane:\n  config_sync:\n    backup_retention: \"${QV_NUM}x\"\noutput.console: {}\n",
       "Error reading config file: unusable value set through ${...} at "
       "'quorvane.config_sync.backup_retention'"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckWithLoader(c.yaml, probe, env).message(), c.want);
  // Two faults at once: a variable with an unusable value, and a list where enabled needs a
  // boolean. The answer must be about the list, which is the file's own fault. The check for "${"
  // proves that, since the text used for variable faults contains it, and the check for "hunter2"
  // proves that the value does not leak into the message.
  Status own_fault = CheckWithLoader(
      "quorvane:\n  max_start_delay: ${QV_SECRET}\n  config_sync:\n    enabled: [1]\n"
      "output.console: {}\n",
      probe, env);
  EXPECT_EQ(own_fault.message().rfind("Error reading config file: ", 0), 0u);
  EXPECT_EQ(own_fault.message().find("hunter2"), std::string::npos) << own_fault.message();
  EXPECT_EQ(own_fault.message().find("${"), std::string::npos) << own_fault.message();
  // The same wrong type with no variable involved gives the ordinary loader error.
  Status bad_type = CheckWithLoader(
      "quorvane:\n  config_sync:\n    enabled: [1]\noutput.console: {}\n", probe, env);
  ASSERT_FALSE(bad_type.ok());
  EXPECT_EQ(bad_type.message().rfind("Error reading config file: ", 0), 0u) << bad_type.message();
  // An unknown board under strict is refused with a different prefix, so it can be told apart from
  // a loading error.
  Status board = CheckWithLoader(
      "quorvane:\n  hardware:\n    strict: true\n    quick_config: no-such-board\noutput.console: "
      "{}\n",
      probe, env);
  ASSERT_FALSE(board.ok());
  EXPECT_EQ(board.message().rfind("hardware config: ", 0), 0u) << board.message();
}

TEST(ReadConfigFile, Errors) {
  test_support::TempDir dir("qv-cfgread");
  const std::string missing = (dir.path() / "none.yml").string();
  const std::string empty = (dir.path() / "empty.yml").string();
  const std::string good = (dir.path() / "good.yml").string();
  // Opening the stream is what creates the zero-byte file. Both streams are temporaries that close
  // at the end of their statement, so the contents are on disk before the reads below.
  std::ofstream(empty).flush();
  std::ofstream(good) << "quorvane:\n";
  EXPECT_EQ(ReadConfigFile("").message(), "config path is empty");
  EXPECT_EQ(ReadConfigFile(missing).message(), "config file not found: " + missing);
  EXPECT_EQ(ReadConfigFile(empty).message(), "config file is empty: " + empty);
  // A directory exists, so it must not be reported as not found; the failure comes from reading
  // it.
  EXPECT_EQ(ReadConfigFile(dir.path().string()).message().rfind("failed to read config file: ", 0),
            0u);
  ASSERT_TRUE(ReadConfigFile(good).ok());
  EXPECT_EQ(*ReadConfigFile(good), "quorvane:\n");
}

}  // namespace
}  // namespace quorvane::configsync
