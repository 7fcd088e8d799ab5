// "show startup-config" text of a record, pinned by a golden file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/config_loader.h"

namespace quorvane::config {
namespace {

std::string ReadGolden(const std::string& name) {
  const char* root = std::getenv("QUORVANE_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/tests/config/testdata/" + name;
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST(DumpConfigTest, MatchesGolden) {
  Config cfg = DefaultConfig();
  ClockConfig clock;
  clock.protocol = "ptp";
  clock.domain = 24;
  clock.unicast_master_table = {"10.0.0.1", "10.0.0.2"};
  clock.c37238.timezone_display_name = "CET";
  clock.pps.output.pin = 3;
  cfg.clock_sync.primary_clocks = {clock};
  cfg.clock_sync.external_devices = {
      {"arista_eos", "sw1", 443, "https", "admin", "pw1", "", "", 0, ""}};
  cfg.clock_sync.advanced.steering.master.p_coefficient = 0.5;
  cfg.clock_sync.advanced.cli.password = "secret";
  cfg.clock_sync.ptpvelmesh.advanced.eos_weight = 0.1f;
  cfg.clock_sync.taas.clients = {{"c1", "eth0", 7, {"198.51.100.1"}, {}, {clock}}};
  cfg.config_sync.api_key = "key";
  cfg.hardware.emplace();
  cfg.hardware->quick_config = "board-a";
  cfg.hardware->halvecta.gnss_receivers = {{"r0", "f9t", "/dev/ttyACM0", 38400, true}};

  EXPECT_EQ(DumpConfig(cfg), ReadGolden("startup_config.golden"));
}

TEST(DumpConfigTest, MasksPasswordsInsideURLs) {
  Config cfg = DefaultConfig();
  cfg.config_sync.backend_url = "https://syncuser:PASS@backend.example/api";
  const std::string dump = DumpConfig(cfg);
  EXPECT_NE(dump.find("backend_url: https://syncuser:xxxxx@backend.example/api\n"),
            std::string::npos)
      << dump;
  EXPECT_EQ(dump.find("PASS"), std::string::npos) << dump;
}

}  // namespace
}  // namespace quorvane::config
