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

#include "support/netns.h"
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
