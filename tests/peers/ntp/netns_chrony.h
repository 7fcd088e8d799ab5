// Test peers for the NTP client: a network namespace made (and removed) by the test, chronyd from
// Debian's package unpacked into a cache directory this test owns and run there with -x (it never
// touches the clock), and a /usr/bin/python3 fake server. Traffic stays inside the namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

namespace quorvane::test_support {

namespace fs = std::filesystem;

// The unpacked chronyd, downloaded once into the cache; empty when the download fails.
inline fs::path ChronydBinary() {
  const char* env = std::getenv("QUORVANE_PEER_CACHE");
  const fs::path cache = fs::path(env ? env : "/var/tmp/quorvane-peer-cache") / "chrony";
  const fs::path bin = cache / "root/usr/sbin/chronyd";
  if (fs::exists(bin)) return bin;
  fs::create_directories(cache);
  // Never installed: the package's scripts would start a daemon that steers the clock.
  if (Sh("cd " + cache.string() + " && apt-get download chrony >/dev/null 2>&1 && dpkg -x " +
         "$(ls -1 chrony_*.deb | head -n1) root")
              .status != 0 ||
      !fs::exists(bin)) {
    return {};
  }
  return bin;
}

// A namespace with loopback up; removed on destruction.
class NetNs {
 public:
  explicit NetNs(std::string name) : name_(std::move(name)) {
    Sh("ip netns del " + name_ + " >/dev/null 2>&1");
    ok_ = Sh("ip netns add " + name_ + " >/dev/null 2>&1").status == 0 &&
          Sh("ip netns exec " + name_ + " ip link set lo up").status == 0;
  }
  ~NetNs() {
    if (ok_) Sh("ip netns del " + name_);
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Moves the calling thread (only it) into the namespace: its sockets live there.
  bool EnterThisThread() const {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A child process inside the namespace, killed by its pid on destruction.
class NsProcess {
 public:
  NsProcess(const NetNs& ns, std::vector<std::string> argv, const fs::path& log) {
    std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", ns.name()};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> c;
      for (auto& a : full) c.push_back(a.data());
      c.push_back(nullptr);
      execv(c[0], c.data());
      _exit(98);
    }
  }
  ~NsProcess() { Stop(); }
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

// chronyd -x serving NTP on `address` inside `ns`. With `local` it answers as a stratum-8 server;
// without it it is unsynchronised (LI 3, stratum 0).
inline std::unique_ptr<NsProcess> StartChronyd(const NetNs& ns, const fs::path& chronyd,
                                               const fs::path& dir, const std::string& address,
                                               bool local) {
  fs::create_directories(dir);
  std::ofstream(dir / "chrony.conf") << (local ? "local stratum 8\n" : "") << "allow all\n"
                                     << "cmdport 0\n"
                                     << "bindaddress " << address << "\n"
                                     << "pidfile " << (dir / "chronyd.pid").string() << "\n"
                                     << "driftfile " << (dir / "drift").string() << "\n";
  return std::make_unique<NsProcess>(
      ns,
      std::vector<std::string>{chronyd.string(), "-x", "-d", "-u", "root", "-f",
                               (dir / "chrony.conf").string()},
      dir / "chronyd.log");
}

}  // namespace quorvane::test_support
