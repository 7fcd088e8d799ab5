/*
 * Checks how facts about a host are collected and cleaned: its serial number, serial ports and
 * network addresses. File reads, globs and address lookups are passed in as functions, so most
 * tests run on made-up data. The last test alone asks the real system, and it therefore checks
 * just what holds on any host.
 */
#include "hostinventory/inventory.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvane::hostinventory {
namespace {

TEST(CleanSerial, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Explicit lengths keep the NUL bytes in the input: 16 digits and one NUL make 17. NULs and
  // whitespace are trimmed at the ends, but a space inside rejects the whole value. So do an
  // underscore, a non-ASCII byte, a value of zeros alone and anything longer than 64 characters.
  const Case cases[] = {
      {std::string("00000000a1b2c3d4\0", 17), "00000000a1b2c3d4"},
      {std::string("\0 abc-DEF \n\0", 12), "abc-DEF"},
      {"0000000000000000", ""},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {"ab cd", ""},
      {"ab_cd", ""},
      {"", ""},
      {"\xc3\xa9", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSerial(c.in), c.want) << c.in;
}

TEST(DeviceSerial, DeviceTreeThenFirstSerialLine) {
  std::map<std::string, std::string> files;
  // Captures the map by reference, so each later change to files is seen by the next call.
  ReadFn read = [&files](const std::string& p) -> std::optional<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  const std::string dt = "/sys/firmware/devicetree/base/serial-number";
  EXPECT_EQ(DeviceSerial(read), "");
  files[dt] = std::string("1000000012345678\0", 17);
  files["/proc/cpuinfo"] = "processor\t: 0\nSerial\t\t: 00000000cafe0001\n";
  EXPECT_EQ(DeviceSerial(read), "1000000012345678");
  // A device tree value of zeros counts as no serial, so the lookup moves on to cpuinfo. It stays
  // in place for the remaining checks, which therefore all test cpuinfo.
  files[dt] = "0000000000000000";
  EXPECT_EQ(DeviceSerial(read), "00000000cafe0001");
  files["/proc/cpuinfo"] = "Serial : bad_value\nSerial : good\n";
  EXPECT_EQ(DeviceSerial(read), "") << "the first Serial line decides";
  // The key must be exactly Serial once surrounding spaces are trimmed, so "SerialNo" is skipped
  // and does not count as the first Serial line.
  files["/proc/cpuinfo"] = "SerialNo : x\n Serial : ok1\n";
  EXPECT_EQ(DeviceSerial(read), "ok1");
}

TEST(ScanSerialPorts, DeduplicatedAndSortedAsText) {
  GlobFn glob = [](const std::string& pattern) -> std::optional<std::vector<std::string>> {
    if (pattern == "/dev/ttyAMA*") return std::nullopt;  // a failing glob is passed over
    // /dev/ttyS2 is also in the list given for other patterns, so it must be merged into one
    // entry. Text order puts ttyS10 before ttyS2, because '1' sorts before '2'.
    if (pattern == "/dev/ttyS*") return std::vector<std::string>{"/dev/ttyS2", "/dev/ttyS10"};
    return std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyS2"};
  };
  EXPECT_EQ(ScanSerialPorts(glob),
            (std::vector<std::string>{"/dev/ttyS10", "/dev/ttyS2", "/dev/ttyUSB0"}));
}

TEST(Addresses, ReportableOnly) {
  EXPECT_EQ(PrimaryAddress([] { return std::string("127.0.0.1"); }), "");
  EXPECT_EQ(PrimaryAddress([] { return std::string(""); }), "");
  EXPECT_EQ(PrimaryAddress([] { return std::string("10.1.2.3"); }), "10.1.2.3");
  std::vector<InterfaceAddress> listing = {{"lo", "127.0.0.1", 8},      {"eth0", "fe80::1", 64},
                                           {"eth0", "169.254.3.4", 16}, {"eth1", "fe80::2", 64},
                                           {"eth1", "192.0.2.7", 24},   {"eth1", "2001:db8::7", 64},
                                           {"eth1", "10.0.0.1", -1}};
  auto by = AddressesByInterface(listing);
  EXPECT_EQ(by.size(), 1u) << "only link-local or loopback: no member";
  EXPECT_EQ(by["eth1"], (std::vector<std::string>{"192.0.2.7/24", "2001:db8::7/64"}));
  EXPECT_TRUE(AddressesByInterface(std::nullopt).empty());
}

TEST(Addresses, SystemProbeSendsNothingAndNeverFails) {
  // Whatever this host's routes are, the probe gives a reportable address or nothing.
  std::string addr = PrimaryAddress(SystemLocalAddress);
  // An empty address is a valid outcome, for example on a host without a route.
  if (!addr.empty()) {
    EXPECT_TRUE(ReportableAddr(addr));
  }
  // With just these two arguments, the interface and PHC device lists stay empty.
  Report r = Collect("p", "m");
  EXPECT_EQ(r.product, "p");
  EXPECT_TRUE(r.interfaces.empty());
  EXPECT_TRUE(r.phc_devices.empty());
}

}  // namespace
}  // namespace quorvane::hostinventory
