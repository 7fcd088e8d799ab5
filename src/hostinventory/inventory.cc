/*
 * Gathers host facts from the kernel and the file system and filters what comes back before it is
 * reported. The System functions make the real calls and turn a failure into nullopt or an empty
 * string. Collect hands them to the functions that interpret the answers, which pass on an empty
 * result instead of an error. The steps share no state, so their order in Collect does not matter.
 */
#include "hostinventory/inventory.h"

#include <arpa/inet.h>
#include <glob.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <set>

#include "common/net/udp_socket.h"
#include "common/read_file.h"
#include "common/trim.h"

namespace quorvane::hostinventory {
namespace {

constexpr const char* kSerialPatterns[] = {"/dev/ttyAMA*", "/dev/ttyS*", "/dev/ttyUSB*"};
// TEST-NET-1: routed like any public address, never answered; connecting a datagram socket
// sends nothing.
constexpr const char* kProbeAddress = "192.0.2.1";

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = std::popcount(ntohl(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (unsigned char b : m->sin6_addr.s6_addr) bits += std::popcount(b);
  } else {
    return -1;
  }
  return bits;
}

}  // namespace

std::optional<std::vector<std::string>> SystemGlob(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  // No match is a valid answer and yields an empty list; nullopt is kept for a glob that went
  // wrong.
  if (rc == GLOB_NOMATCH) {
    globfree(&g);
    return std::vector<std::string>{};
  }
  if (rc != 0) {
    globfree(&g);
    return std::nullopt;
  }
  // The paths are copied because globfree releases the array they sit in.
  std::vector<std::string> out(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  return out;
}

std::optional<std::string> SystemReadFile(const std::string& path) {
  Result<std::string> r = ReadRegularFile(path, 1u << 20);
  if (!r.ok()) return std::nullopt;
  return *r;
}

std::string SystemLocalAddress() {
  Result<net::UdpSocket> sock = net::UdpSocket::Open(net::Family::kIPv4);
  if (!sock.ok()) return "";
  Result<net::Endpoint> remote = net::Resolve(kProbeAddress, 80, net::Family::kIPv4);
  if (!remote.ok() || !sock->Connect(*remote).ok()) return "";
  // The connect made the kernel pick a route and with it a source address; on an unconnected
  // socket the local side would still be the wildcard address.
  Result<net::Endpoint> local = sock->LocalEndpoint();
  if (!local.ok()) return "";
  return local->Host();
}

std::optional<std::vector<InterfaceAddress>> SystemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf,
                  sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                  sizeof buf);
    } else {
      continue;
    }
    out.push_back({a->ifa_name, buf, PrefixLength(a->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

bool ReportableAddr(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127) return false;      // loopback
    if ((a >> 16) == 0xA9FE) return false;   // 169.254/16
    if ((a >> 8) == 0xE00000) return false;  // 224.0.0/24
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_MC_LINKLOCAL(&v6)) {
      return false;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
      return ReportableAddr(buf);
    }
    return true;
  }
  return false;
}

std::map<std::string, std::vector<std::string>> AddressesByInterface(
    const std::optional<std::vector<InterfaceAddress>>& listing) {
  std::map<std::string, std::vector<std::string>> out;
  if (!listing) return out;
  for (const InterfaceAddress& a : *listing) {
    if (a.prefix_len < 0 || !ReportableAddr(a.address)) continue;
    out[a.interface].push_back(a.address + "/" + std::to_string(a.prefix_len));
  }
  for (auto& [name, addrs] : out) std::sort(addrs.begin(), addrs.end());
  return out;
}

std::string PrimaryAddress(const LocalAddressFn& local_address) {
  // An empty function object counts as no address; calling it would throw.
  std::string addr = local_address ? local_address() : "";
  if (addr.empty() || !ReportableAddr(addr)) return "";
  return addr;
}

std::vector<std::string> ScanSerialPorts(const GlobFn& glob) {
  // The set drops duplicates and puts the ports of all patterns in one sorted order. A pattern
  // whose glob fails is skipped and the others still count.
  std::set<std::string> seen;
  for (const char* pattern : kSerialPatterns) {
    std::optional<std::vector<std::string>> found = glob(pattern);
    if (!found) continue;
    seen.insert(found->begin(), found->end());
  }
  return {seen.begin(), seen.end()};
}

std::string CleanSerial(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  text = TrimSpace(text);
  if (text.empty() || text.size() > 64) return "";
  bool all_zero = true;
  for (char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "";
    if (c != '0') all_zero = false;
  }
  return all_zero ? "" : std::string(text);
}

std::string DeviceSerial(const ReadFn& read) {
  // A device tree value that CleanSerial rejects does not end the search: /proc/cpuinfo is tried
  // next.
  if (std::optional<std::string> dt = read("/sys/firmware/devicetree/base/serial-number")) {
    if (std::string s = CleanSerial(*dt); !s.empty()) return s;
  }
  std::optional<std::string> cpuinfo = read("/proc/cpuinfo");
  if (!cpuinfo) return "";
  std::string_view rest = *cpuinfo;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without the npos test the last line would never end the loop: npos + 1 wraps to 0, and
    // substr(0) is the whole text again.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > 64 * 1024) return "";  // the line reader of the scan gives up there
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (TrimSpace(line.substr(0, colon)) != "Serial") continue;
    // The first Serial line decides, even when its value is rejected; sixteen zeros there give an
    // empty result.
    return CleanSerial(line.substr(colon + 1));
  }
  return "";
}

Report Collect(const std::string& product, const std::string& receiver_model) {
  Report r;
  // Computed for parity with platforms that list timing interfaces; nothing reads it here.
  (void)AddressesByInterface(SystemInterfaceAddresses());
  r.serial_ports = ScanSerialPorts(SystemGlob);
  r.primary_address = PrimaryAddress(SystemLocalAddress);
  r.serial_number = DeviceSerial(SystemReadFile);
  r.product = product;
  r.gnss_receiver_model = receiver_model;
  return r;
}

}  // namespace quorvane::hostinventory
