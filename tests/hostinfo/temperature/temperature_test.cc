/*
 * Builds small copies of the /sys class tree in a temporary directory and checks what Read makes
 * of them. Read takes thermal zones first, in index order, then hardware monitors, and passes
 * values through rounding, a range check and name cleaning into one list of sensors. The CPU
 * temperature is chosen from the zones along the way. The last tests call the text helpers and
 * Reading::Add directly for their byte limits.
 */
#include "hostinfo/temperature/temperature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace quorvane::temperature {
namespace {

namespace fs = std::filesystem;

class ThermalTree : public ::testing::Test {
 protected:
  // Writes one zone, with temp in thousandths of a degree. An empty type leaves the type file out,
  // which is a case of its own.
  void Zone(int n, const std::string& type, const std::string& temp) {
    fs::path dir = root_ / "class" / "thermal" / ("thermal_zone" + std::to_string(n));
    fs::create_directories(dir);
    if (!type.empty()) std::ofstream(dir / "type") << type << "\n";
    std::ofstream(dir / "temp") << temp << "\n";
  }

  // Writes one monitor. Inputs are numbered from 1 in the order given (temp1_input, temp2_input),
  // and an empty name or label leaves its file out.
  void Hwmon(int n, const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& inputs) {
    fs::path dir = root_ / "class" / "hwmon" / ("hwmon" + std::to_string(n));
    fs::create_directories(dir);
    if (!name.empty()) std::ofstream(dir / "name") << name << "\n";
    int k = 1;
    for (const auto& [label, temp] : inputs) {
      std::string base = "temp" + std::to_string(k++);
      std::ofstream(dir / (base + "_input")) << temp << "\n";
      if (!label.empty()) std::ofstream(dir / (base + "_label")) << label << "\n";
    }
  }

  test_support::TempDir tmp_{"qv-thermal"};
  // Must be declared after tmp_, since members are initialized in that order. The directory is not
  // created here, so a test that adds nothing sees no tree at all.
  const fs::path root_ = tmp_ / "sys";
};

TEST_F(ThermalTree, NoTreeGivesAnEmptyReading) {
  Reading r = Read(root_.string());
  EXPECT_FALSE(r.cpu.has_value());
  EXPECT_TRUE(r.sensors.empty());
}

// The range is checked after rounding to tenths: 150050 becomes 150.1 and is dropped, 150049
// becomes 150.0 and stays.
TEST_F(ThermalTree, ZonesInIndexOrderWithRoundingAndRange) {
  Zone(10, "acpitz", "45650");  // a half rounds away from zero
  Zone(2, "x86_pkg_temp", "45678");
  Zone(3, "hot", "150050");    // 150.1: out of range
  Zone(4, "edge", "150049");   // 150.0: kept
  Zone(5, "cold", "-40050");   // -40.1: out of range
  Zone(6, "", "30000");        // no type: the directory names it
  Zone(7, "acpitz", "31000");  // same name again: tagged
  Zone(8, "bad", "warm");
  Zone(9, "huge", "9223372036854775807");    // the rounding must not overflow
  Zone(11, "tiny", "-9223372036854775808");  // nor here
  Reading r = Read(root_.string());
  // Zone 10 was written first but is read last, as 10 follows 7 by number and not by text. So zone
  // 7 keeps the plain name acpitz and zone 10 gets the tag.
  std::vector<Sensor> want = {{"x86_pkg_temp", 45.7},
                              {"edge", 150.0},
                              {"thermal_zone6", 30.0},
                              {"acpitz", 31.0},
                              {"acpitz (thermal_zone10)", 45.7}};
  EXPECT_EQ(r.sensors, want);
  ASSERT_TRUE(r.cpu.has_value());
  EXPECT_DOUBLE_EQ(*r.cpu, 45.7) << "without a CPU zone the first valid zone counts";

  auto entry = ToLogEntry(r);
  EXPECT_EQ(entry.CPUC, r.cpu);
  ASSERT_EQ(entry.Sensors.size(), want.size());
  EXPECT_EQ(entry.Sensors[4].Name, "acpitz (thermal_zone10)");
}

TEST_F(ThermalTree, FirstCpuZoneDecidesEvenWhenUnreadable) {
  Zone(0, "acpitz", "40000");
  Zone(1, "CPU-Thermal", "junk");
  Zone(2, "soc_thermal", "50000");
  // The first zone whose type names the CPU, in any letter case, is the choice. Its unreadable
  // value gives no CPU temperature; neither acpitz nor soc_thermal steps in.
  EXPECT_FALSE(Read(root_.string()).cpu.has_value());

  // Removes the soc_thermal zone too, leaving the CPU zone readable and second in order.
  fs::remove_all(root_);
  Zone(0, "acpitz", "40000");
  Zone(1, "CPU-Thermal", "55000");
  EXPECT_EQ(Read(root_.string()).cpu, 55.0);
}

TEST_F(ThermalTree, HardwareMonitorsAfterZones) {
  // As in /sys, a zone directory may be a symlink to the device.
  fs::path real = root_ / "devices" / "tz";
  fs::create_directories(real);
  std::ofstream(real / "type") << "cpu-thermal\n";
  std::ofstream(real / "temp") << "50000\n";
  fs::create_directories(root_ / "class" / "thermal");
  fs::create_directory_symlink(real, root_ / "class" / "thermal" / "thermal_zone0");
  // The names differ in "-" and "_" only and must still be seen as the same chip.
  Hwmon(0, "cpu_thermal", {{"", "50000"}});  // same chip as the zone: passed over
  // Equal names are told apart step by step: the plain name, then the directory as a tag, then the
  // tag with a counter that starts at 2.
  Hwmon(2, "nvme", {{"Composite", "41000"}, {"Composite", "42000"}, {"Composite", "43000"}});
  // The literal is split because a hex escape takes in as many hex digits as follow, and the a and
  // c of "acpi" are hex digits.
  Hwmon(3,
        "\xe2\x80\xae"
        "acpi\x01",
        {{"", "30000"}, {"", "junk"}});
  Reading r = Read(root_.string());
  std::vector<Sensor> want = {{"cpu-thermal", 50.0},
                              {"nvme/Composite", 41.0},
                              {"nvme/Composite (hwmon2)", 42.0},
                              {"nvme/Composite (hwmon2.2)", 43.0},
                              {"acpi/temp1", 30.0}};
  EXPECT_EQ(r.sensors, want);
  EXPECT_EQ(r.cpu, 50.0);
}

TEST(TemperatureText, SanitizeAndTruncate) {
  // Drops the invalid byte, control characters, direction marks and the blanks at both ends.
  EXPECT_EQ(Sanitize(" \xff"
                     "a\x7f\xc2\x85"
                     "b\xe2\x80\x8f"
                     "c\xe2\x81\xa6\t\xc2\xa0"),
            "abc");
  // The last character takes two bytes and would be cut in half at byte 3, so it goes as a whole.
  EXPECT_EQ(TruncateRunes("ab\xc3\xa9", 3), "ab");
  // The cut leaves "a" and two spaces, and the trailing spaces are trimmed.
  EXPECT_EQ(TruncateRunes("a  b", 3), "a");
  EXPECT_EQ(TruncateRunes("abc", 3), "abc");
}

TEST(TemperatureReading, AddCapsAndKeepsNamesUnique) {
  Reading r;
  std::string long_name(70, 'n');
  r.Add(long_name, "t", 1);
  r.Add(long_name, "t", 2);
  ASSERT_EQ(r.sensors.size(), 2u);
  EXPECT_EQ(r.sensors[0].name, std::string(64, 'n'));
  // The tag has to survive the 64-byte limit, so the name is shortened to make room: 60 bytes plus
  // 4 for " (t)". Cutting after adding the tag would make both names equal again.
  EXPECT_EQ(r.sensors[1].name, std::string(60, 'n') + " (t)");
  // Further sensors are dropped silently once the list is full.
  for (int i = 0; i < 40; ++i) r.Add("s" + std::to_string(i), "t", i);
  EXPECT_EQ(r.sensors.size(), kMaxSensors);
}

}  // namespace
}  // namespace quorvane::temperature
