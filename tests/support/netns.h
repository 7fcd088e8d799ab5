// Network namespaces that a test makes and removes itself, and child processes run inside them
// (stopped by pid). Traffic of such tests stays inside the namespaces.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

namespace quorvane::test_support {

namespace fs = std::filesystem;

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

// Runs `body` on a thread of its own in a new, empty network namespace (loopback down) that goes
// away with the thread. `setup` (shell commands) runs inside it first; commands started from the
// thread inherit its namespace. Returns why it could not (needs CAP_SYS_ADMIN), or "".
inline std::string RunInFreshNetNs(const std::string& setup, const std::function<void()>& body) {
  std::string skip;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace (needs CAP_SYS_ADMIN)";
      return;
    }
    if (!setup.empty() && std::system(setup.c_str()) != 0) {
      skip = "namespace set-up failed: " + setup;
      return;
    }
    body();
  });
  t.join();
  return skip;
}

}  // namespace quorvane::test_support
