// Facts about the host for the management backend: serial ports, the primary address, the
// device serial number. Nothing here fails: a fact that cannot be found stays empty. Each step
// takes the system service it reads as a parameter, so tests give it a fixture instead.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::hostinventory {

struct Interface {
  std::string name;
  std::string mac;
  bool hw_timestamping = false;
  std::optional<int> phc_index;
  int pps_pins = 0;
  std::string pps_device;
  bool up = false;
  std::vector<std::string> addresses;
};

struct GNSSReceiver {
  std::string uri;
  std::string protocol;
  std::string model;
  std::string device_id;
  std::string sec_uniqid_hex;
};

struct Report {
  std::vector<Interface> interfaces;  // none on this platform
  std::vector<std::string> serial_ports;
  std::vector<std::string> phc_devices;  // none on this platform
  std::string product;
  std::string gnss_receiver_model;
  std::vector<int> ocp_timecards;  // none on this platform
  std::string primary_address;
  std::vector<GNSSReceiver> gnss_receivers;
  std::string serial_number;
};

// Matches of a file-name pattern; nullopt when the glob itself fails.
using GlobFn = std::function<std::optional<std::vector<std::string>>(const std::string& pattern)>;
// A whole file; nullopt when it cannot be read.
using ReadFn = std::function<std::optional<std::string>(const std::string& path)>;
// The local address a datagram socket towards a public address gets ("" when it cannot).
using LocalAddressFn = std::function<std::string()>;

// One address of one interface, as the system lists it.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // textual IP address
  int prefix_len = -1;  // -1: no prefix known
};

std::optional<std::vector<std::string>> SystemGlob(const std::string& pattern);
std::optional<std::string> SystemReadFile(const std::string& path);
// Connects a UDP socket to a documentation address (nothing is sent) and reads its local side.
std::string SystemLocalAddress();
// getifaddrs; nullopt when listing fails.
std::optional<std::vector<InterfaceAddress>> SystemInterfaceAddresses();

// Neither loopback, nor link-local unicast or multicast; false for text that is no address.
bool ReportableAddr(std::string_view ip);

// Reportable addresses with a prefix, "addr/len", sorted, by interface; interfaces without any
// get no member.
std::map<std::string, std::vector<std::string>> AddressesByInterface(
    const std::optional<std::vector<InterfaceAddress>>& listing);

std::string PrimaryAddress(const LocalAddressFn& local_address);
std::vector<std::string> ScanSerialPorts(const GlobFn& glob);
std::string DeviceSerial(const ReadFn& read);
// Accepts [A-Za-z0-9-]{1,64} once NULs and white space are trimmed, unless it is all zeros.
std::string CleanSerial(std::string_view text);

Report Collect(const std::string& product, const std::string& receiver_model);

}  // namespace quorvane::hostinventory
