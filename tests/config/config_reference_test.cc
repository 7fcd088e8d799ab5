// docs/quorvane.reference.yml is generated from the key tables; it must match them and load back
// to the defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/schema.h"
#include "zell/yaml.h"

namespace quorvane::config {
namespace {

std::string ReferencePath() {
  const char* src = std::getenv("QUORVANE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/docs/quorvane.reference.yml";
}

TEST(ConfigReferenceTest, CommittedFileMatchesTheSchema) {
  const std::string generated = ReferenceYaml();
  if (const char* update = std::getenv("QV_UPDATE_REFERENCE"); update && *update == '1') {
    std::ofstream(ReferencePath()) << generated;
  }
  std::ifstream in(ReferencePath());
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_TRUE(committed.str() == generated)
      << ReferencePath() << " is out of date with src/config/schema.cc; regenerate it with\n"
      << "  QV_UPDATE_REFERENCE=1 ctest --test-dir build -R config_reference_test\n"
      << "and commit the result.";
}

TEST(ConfigReferenceTest, LoadsBackToTheDefaultsAndDocumentsEveryKey) {
  Result<zell::ConfigNode> root = zell::ParseYaml(ReferenceYaml());
  ASSERT_TRUE(root.ok()) << root.message();
  const zell::ConfigNode normalized = zell::NormalizeDotted(*root);
  const zell::ConfigNode* section = normalized.Find("quorvane");
  ASSERT_NE(section, nullptr);
  std::vector<std::string> unknown;
  Result<Config> cfg = Unpack(*section, &unknown);
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_TRUE(unknown.empty()) << unknown.front();
  EXPECT_TRUE(*cfg == DefaultConfig());

  // A key without its line of meaning would print an empty comment.
  std::function<void(const zell::RecordSchema&)> check = [&](const zell::RecordSchema& schema) {
    for (const auto& field : schema.fields()) {
      EXPECT_FALSE(field->meaning().empty()) << schema.name() << "." << field->path();
      if (const zell::RecordSchema* sub = field->record_schema(); sub && sub != &schema)
        check(*sub);
    }
  };
  check(ConfigSchema());
}

}  // namespace
}  // namespace quorvane::config
