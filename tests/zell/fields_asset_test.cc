// The field-definition asset and its registry.
#include "zell/fields_asset.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace quorvane::zell {
namespace {

TEST(FieldsAsset, UnpacksToTheFieldGroupsKeptInTheSourceTree) {
  auto text = InflateAsset(AssetFieldsYml());
  ASSERT_TRUE(text.ok()) << text.message();

  // The embedded text must stay in step with the YAML maintainers edit.
  const char* env = std::getenv("QUORVANE_SOURCE_DIR");
  // Without the variable, the root is what precedes the last "/tests/" in this file's path:
  // /w/tests/zell/x.cc gives /w. If that is not where the sources are, the open below fails and
  // prints the path tried.
  std::string src =
      env ? env : std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/"));
  std::ifstream in(src + "/src/zell/fields.yml");
  ASSERT_TRUE(in) << src;
  std::stringstream yml;
  yml << in.rdbuf();
  // The comparison is exact, so even a changed space or comment in the YAML calls for a new
  // embedded text.
  EXPECT_EQ(*text, yml.str()) << "regenerate kQuorvaneFieldsYml from src/zell/fields.yml";

  YAML::Node groups = YAML::Load(*text);
  ASSERT_TRUE(groups.IsSequence());
  std::set<std::string> keys, names;
  for (const auto& g : groups) {
    keys.insert(g["key"].as<std::string>());
    for (const auto& f : g["fields"]) names.insert(f["name"].as<std::string>());
  }
  // Group keys must match as a whole set, so a new group has to be added here; the names below
  // need only be present, and further fields pass.
  EXPECT_EQ(keys, (std::set<std::string>{"ecs", "agent", "host", "template"}));
  for (const char* n : {"ecs.version", "agent.type", "agent.version", "agent.id",
                        "agent.ephemeral_id", "agent.name", "host.name", "host.hostname",
                        "host.architecture", "host.id", "host.os.type", "host.os.family",
                        "host.os.name", "host.os.version", "host.os.kernel", "host.os.platform"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  // Taken by position, so this also pins the template group as the fourth in the file.
  YAML::Node tmpl = groups[3];
  ASSERT_EQ(tmpl["key"].as<std::string>(), "template");
  ASSERT_EQ(tmpl["fields"].size(), 1u);
  EXPECT_EQ(tmpl["fields"][0]["name"].as<std::string>(), "counter");
  EXPECT_EQ(tmpl["fields"][0]["type"].as<std::string>(), "long");
}

TEST(FieldsAsset, InflateRejectsDamagedText) {
  // zlib.compress(b"hi") in Base64, then a bad character, a truncated stream, no zlib header and a
  // broken checksum.
  EXPECT_EQ(InflateAsset("eJzLyAQAATsA0g==").value(), "hi");
  EXPECT_EQ(InflateAsset("eJzLyAQA\nATsA0g==").value(), "hi");  // line breaks are ignored
  // Each text fails for a different reason, and the message names the one that got through.
  for (const char* bad : {"eJzLyAQAATsA0g*=", "eJzLyAQA", "aGVsbG8=", "eJzLyAQAATtA0g=="}) {
    EXPECT_FALSE(InflateAsset(bad).ok()) << bad;
  }
}

TEST(FieldsRegistry, RegistersOnceOrderedByPriority) {
  // The registry outlives a single test, so it is emptied first, lest an earlier registration make
  // the first one here a duplicate, and again at the end for the tests that follow.
  ClearFieldsRegistryForTest();
  ASSERT_TRUE(RegisterQuorvaneFields().ok());
  // Registered second but with priority 10 against 50, so it must come out first: the order
  // follows priority, not registration.
  ASSERT_TRUE(RegisterFields("base", "fields.yml", 10, "eJzLyAQAATsA0g==").ok());
  auto again = RegisterQuorvaneFields();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "fields asset quorvane/fields.yml already registered");
  EXPECT_FALSE(RegisterFields("broken", "fields.yml", 1, "not base64!").ok());

  auto all = RegisteredFields();
  // Two entries, not four: neither the duplicate nor the undecodable text, whose priority 1 would
  // have sorted it first, left anything behind. ASSERT also guards the indexing below.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "base");
  EXPECT_EQ(all[1].name, "quorvane");
  EXPECT_EQ(all[1].file_name, "fields.yml");
  EXPECT_EQ(all[1].priority, 50);
  EXPECT_EQ(all[1].base64, AssetFieldsYml());
  ClearFieldsRegistryForTest();
}

}  // namespace
}  // namespace quorvane::zell
