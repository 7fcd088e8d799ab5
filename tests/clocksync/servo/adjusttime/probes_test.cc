/*
 * Runs the hardware probes against a temporary directory tree that stands in for cpuinfo and the
 * sysfs network directory. The fixture writes the files and driver links, and the tests pass their
 * paths to the probes, so results do not depend on the machine. The probes called without a path
 * look at the real host instead. The PPS test reads back what was written, and the last test
 * checks the device record that represents the system clock.
 */
#include "clocksync/servo/adjusttime/probes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace quorvane::adjusttime {
namespace {

namespace fs = std::filesystem;

class ProbesTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream truncates the file and closes it at the end of the statement, so cases
    // can reuse one name and the probe sees the complete text.
    std::ofstream(p) << text;
    return p.string();
  }
  // <dir>/net/<iface>/device/driver -> ../../drivers/<driver>
  void AddInterface(const std::string& iface, const std::string& driver) {
    // The device directory has to exist before the driver link can be created in it.
    fs::create_directories(dir_ / "net" / iface / "device");
    fs::create_directories(dir_ / "drivers" / driver);
    fs::create_symlink(dir_ / "drivers" / driver, dir_ / "net" / iface / "device" / "driver");
  }

  test_support::TempDir dir_{"qv-probes"};
};

TEST_F(ProbesTest, ComputeModuleFromCpuinfo) {
  struct Case {
    std::string text;
    bool detected;
    int type;
  };
  const Case cases[] = {
      {"model name : Intel(R) Xeon(R)\n", false, NOT_CM4},
      {"Model : Raspberry Pi Compute Module 4 Rev 1.0\n", true, CM4},
      {"Model : Raspberry Pi Compute Module 5 Rev 1.0\n", true, CM5},
      {"Compute Module 5\nCompute Module 4\n", true, CM5},  // 5 is tested second and wins
  };
  for (const Case& c : cases) {
    const ComputeModule cm = ProbeComputeModule(Write("cpuinfo", c.text));
    EXPECT_EQ(cm.detected, c.detected) << c.text;
    EXPECT_EQ(cm.type, c.type) << c.text;
  }
  // An unreadable file counts as not detected rather than as an error.
  EXPECT_FALSE(ProbeComputeModule((dir_ / "missing").string()).detected);
  EXPECT_FALSE(IsRPIComputeModule());  // this x86-64 host
}

TEST_F(ProbesTest, SinglePPSLatchByDriverOnlyOnComputeModules) {
  AddInterface("eth0", "bcmgenet");
  AddInterface("eth1", "e1000e");
  const std::string net = (dir_ / "net").string();
  // One matching interface is enough, wherever it stands in the list. The flag says whether this
  // is a compute module, and without it even eth0 does not count.
  EXPECT_TRUE(HasSinglePPSLatchAt({"eth1", "eth0"}, true, net));
  EXPECT_FALSE(HasSinglePPSLatchAt({"eth1"}, true, net));
  EXPECT_FALSE(HasSinglePPSLatchAt({"eth0"}, false, net));
  EXPECT_FALSE(HasSinglePPSLatchAt({"", "missing"}, true, net));
  // Configured names never leave the interface directory.
  AddInterface("x", "macb");
  // "../net/x" resolves to the directory just created, so a missing path cannot be the reason for
  // the false result.
  EXPECT_FALSE(HasSinglePPSLatchAt({"../net/x", ".", ".."}, true, net));
  EXPECT_FALSE(HasSinglePPSLatch({"eth0", "lo"}));
}

TEST_F(ProbesTest, SysfsPPSWriteAndItsStatusTexts) {
  PHCDevice d;
  d.Interface_name = {"eth0"};
  d.Phc_index = 2;
  const fs::path period = dir_ / "net/eth0/device/ptp/ptp2/period";
  const std::string net = (dir_ / "net").string();
  // rfind with position 0 tests for a prefix, leaving the system's error text after it open.
  EXPECT_EQ(SetSysfsE810PPS(d, 1, true, net).rfind("unable to open " + period.string() + ": ", 0),
            0u);
  fs::create_directories(period.parent_path());
  std::ofstream(period).close();
  EXPECT_EQ(SetSysfsE810PPS(d, 1, true, net), "set pps on eth0 channel 1 ok");
  EXPECT_EQ(SetSysfsE810PPS(d, 0, false, net), "set pps on eth0 channel 0 ok");
  std::ifstream in(period);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both lines are present in call order, so the second write did not truncate the first.
  EXPECT_EQ(all, "1 1 0 1 0\n0 0 0 0 0\n");

  d.Interface_name = {".."};
  EXPECT_EQ(SetSysfsE810PPS(d, 1, true, net).rfind("unable to open ", 0), 0u);
}

TEST(SystemDeviceTest, IsTheSystemClock) {
  const PHCDevice d = SystemClockDevice();
  EXPECT_EQ(d.GetDeviceName(), "system");
  EXPECT_EQ(d.GetDeviceClockID(), 0u);
  EXPECT_EQ(d.TsInfo.Phc_index, -1);
  EXPECT_EQ(d.GetMaxAdjust(), 0);
  EXPECT_EQ(PHCDevice{}.GetDeviceName(), "");
}

}  // namespace
}  // namespace quorvane::adjusttime
