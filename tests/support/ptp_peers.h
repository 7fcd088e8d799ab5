// PTP test peers: two network namespaces joined by a veth pair (10.77.0.1 and 10.77.0.2/24,
// multicast routed onto the link), and ptp4l run measure-only inside one of them. Everything is
// made by the test and removed at its end; skip the test when ok() is false or ptp4l is missing.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace quorvane::test_support {

// Namespaces "<prefix>a" and "<prefix>b" (the prefix made unique per process), veth ends "<..>a"
// in the first and "<..>b" in the second, addresses 10.77.0.1 (a) and 10.77.0.2 (b), lo up, and
// in each the 224.0.0.0/4 route onto the veth end, so joins succeed and multicast stays on the
// link. IPv6 ULA addresses fd77::1 and fd77::2 are added without duplicate detection.
class VethPair {
 public:
  static constexpr const char* kAddrA = "10.77.0.1";
  static constexpr const char* kAddrB = "10.77.0.2";
  static constexpr const char* kAddr6A = "fd77::1";
  static constexpr const char* kAddr6B = "fd77::2";

  explicit VethPair(const std::string& prefix = "qvptp")
      : tag_(prefix + std::to_string(getpid() % 100000)),
        a_(tag_ + "a"),
        b_(tag_ + "b"),
        dev_a_("v" + tag_ + "a"),
        dev_b_("v" + tag_ + "b") {
    if (!a_.ok() || !b_.ok()) return;
    const auto in = [](const NetNs& ns, const std::string& cmd) {
      return Sh("ip -n " + ns.name() + " " + cmd + " >/dev/null 2>&1").status == 0;
    };
    ok_ = Sh("ip link add " + dev_a_ + " netns " + a_.name() + " type veth peer name " + dev_b_ +
             " netns " + b_.name() + " >/dev/null 2>&1")
                  .status == 0 &&
          in(a_, "addr add " + std::string(kAddrA) + "/24 dev " + dev_a_) &&
          in(b_, "addr add " + std::string(kAddrB) + "/24 dev " + dev_b_) &&
          in(a_, "addr add " + std::string(kAddr6A) + "/64 dev " + dev_a_ + " nodad") &&
          in(b_, "addr add " + std::string(kAddr6B) + "/64 dev " + dev_b_ + " nodad") &&
          in(a_, "link set " + dev_a_ + " up") && in(b_, "link set " + dev_b_ + " up") &&
          in(a_, "route add 224.0.0.0/4 dev " + dev_a_) &&
          in(b_, "route add 224.0.0.0/4 dev " + dev_b_);
  }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;
  // The namespaces' destructors remove them, and the veth pair with them.

  bool ok() const { return ok_; }
  const NetNs& a() const { return a_; }
  const NetNs& b() const { return b_; }
  const std::string& dev_a() const { return dev_a_; }
  const std::string& dev_b() const { return dev_b_; }

 private:
  std::string tag_;
  NetNs a_, b_;
  std::string dev_a_, dev_b_;
  bool ok_ = false;
};

// Runs `body` on a thread of its own that has entered `ns`: sockets it opens live there (threads
// they start later need not be in it). Returns false when the namespace could not be entered.
inline bool RunInNetNs(const NetNs& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread t([&] {
    entered = ns.EnterThisThread();
    if (entered) body();
  });
  t.join();
  return entered;
}

// The value of a kernel UDP counter (nstat -az, e.g. "UdpRcvbufErrors") inside `ns`; -1 when
// nstat fails.
inline long long NetnsCounter(const NetNs& ns, const std::string& name) {
  const ShellRun r = Sh("ip netns exec " + ns.name() + " nstat -az " + name +
                        " 2>/dev/null | awk '$1==\"" + name + "\" {print $2}'");
  if (r.status != 0 || r.out.empty()) return -1;
  return std::stoll(r.out);
}

struct Ptp4lOptions {
  std::string interface;
  int domain = 0;
  int priority1 = 128;
  bool master_only = false;                // masterOnly 1: never turns slave
  std::vector<std::string> extra_lines{};  // more "[global]" settings, "key value"
};

// ptp4l over UDPv4 with software timestamps in `ns`, measure-only (free_running 1) with a
// configuration and a UDS address of its own in a temporary directory, stopped by pid.
class Ptp4l {
 public:
  static bool Available() { return Have("ptp4l"); }

  Ptp4l(const NetNs& ns, const Ptp4lOptions& options) : ns_(ns.name()), dir_("qv-ptp4l") {
    std::ofstream conf(dir_ / "ptp4l.conf");
    conf << "[global]\n"
         << "time_stamping software\n"
         << "tx_timestamp_timeout 10\n"
         << "free_running 1\n"
         << "logAnnounceInterval 0\n"
         << "network_transport UDPv4\n"
         << "domainNumber " << options.domain << "\n"
         << "priority1 " << options.priority1 << "\n"
         << "masterOnly " << (options.master_only ? 1 : 0) << "\n"
         << "uds_address " << (dir_ / "ptp4l.sock").string() << "\n";
    for (const auto& line : options.extra_lines) conf << line << "\n";
    conf.close();
    process_ = std::make_unique<NsProcess>(
        ns,
        std::vector<std::string>{"/usr/sbin/ptp4l", "-f", (dir_ / "ptp4l.conf").string(), "-i",
                                 options.interface, "-m"},
        dir_ / "ptp4l.log");
  }

  bool running() const { return process_ && process_->running(); }
  void Stop() {
    if (process_) process_->Stop();
  }
  std::filesystem::path uds() const { return dir_ / "ptp4l.sock"; }
  // One management query over ptp4l's own UDS address, e.g. "GET PARENT_DATA_SET"; pmc's output.
  std::string Pmc(const std::string& query) const {
    return Sh("ip netns exec " + ns_ + " pmc -u -b 0 -s " + uds().string() + " -i " +
              (dir_ / "pmc.sock").string() + " '" + query + "' 2>&1")
        .out;
  }
  std::string Log() const {
    std::ifstream in(dir_ / "ptp4l.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (up to `limit`) until ptp4l's log shows `text`, e.g. "assuming the grand master role".
  bool WaitForLog(const std::string& text, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string ns_;
  TempDir dir_;
  std::unique_ptr<NsProcess> process_;
};

}  // namespace quorvane::test_support
