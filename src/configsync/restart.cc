#include "configsync/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/duration.h"
#include "common/net/fd.h"

extern char** environ;

namespace quorvane::configsync {
namespace {

using Steady = std::chrono::steady_clock;

// Like a shell's PATH search: the first executable regular file named "sh".
std::string FindShell(const std::string& path_env) {
  std::string_view rest = path_env;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/sh";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until `pid` can be reaped, `stop` fires (when given) or `deadline` passes. True when the
// child has ended (not yet reaped).
enum class Wake { kExited, kStopped, kDeadline };
Wake WaitChild(pid_t pid, int pidfd, const StopSignal* stop, Steady::time_point deadline) {
  const int stop_fd = stop != nullptr ? stop->WakeFd() : -1;
  while (true) {
    if (stop != nullptr && stop->stopped()) return Wake::kStopped;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        return Wake::kExited;
      }
      return Wake::kDeadline;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (stop_fd >= 0) fds[n++] = {stop_fd, POLLIN, 0};
    // Without a pidfd (or a stop descriptor) look again in short slices.
    long slice = (pidfd < 0 || (stop != nullptr && stop_fd < 0)) ? 50 : left.count();
    if (slice > left.count()) slice = left.count();
    if (slice > INT32_MAX) slice = INT32_MAX;
    int r = ::poll(fds, n, static_cast<int>(slice));
    if (r < 0 && errno != EINTR) return Wake::kDeadline;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return Wake::kExited;
    }
  }
}

RestartResult FromStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {RestartResult::Kind::kSucceeded, ""};
    return {RestartResult::Kind::kFailed, fmt::format("exit status {}", WEXITSTATUS(status))};
  }
  std::string name = strsignal(WTERMSIG(status));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return {RestartResult::Kind::kSignaled, "signal: " + name};
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Restart commands the agent stopped waiting for. Each keeps its bound and is reaped by a watcher
// of its own, so a command left behind by a stopped agent neither runs unbounded nor stays a
// zombie while this process lives on. At process exit the watchers let go without touching the
// children: the command may be the very one stopping this process.
class Orphans {
 public:
  ~Orphans() {
    std::vector<std::unique_ptr<Watch>> watches;
    {
      std::lock_guard lk(mu_);
      watches.swap(watches_);
    }
    leaving_.Stop();
    watches.clear();  // joins
  }

  void Adopt(pid_t pid, net::Fd pidfd, Steady::time_point deadline,
             std::chrono::milliseconds grace) {
    std::lock_guard lk(mu_);
    std::erase_if(watches_, [](const std::unique_ptr<Watch>& w) { return w->done.load(); });
    auto w = std::make_unique<Watch>();
    Watch* raw = w.get();
    raw->thread = std::jthread([this, raw, pid, fd = std::move(pidfd), deadline, grace] {
      switch (WaitChild(pid, fd.get(), &leaving_, deadline)) {
        case Wake::kExited:
          Reap(pid);
          break;
        case Wake::kStopped:
          break;
        case Wake::kDeadline:
          ::kill(-pid, SIGTERM);
          (void)WaitChild(pid, fd.get(), &leaving_, Steady::now() + grace);
          ::kill(-pid, SIGKILL);
          Reap(pid);
          break;
      }
      raw->done.store(true);
    });
    watches_.push_back(std::move(w));
  }

 private:
  struct Watch {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<Watch>> watches_;
  StopSignal leaving_;
};

Orphans& GetOrphans() {
  static Orphans orphans;
  return orphans;
}

}  // namespace

RestartResult RunRestartCommand(std::string_view command, const StopSignal& stop,
                                const RestartOptions& options) {
  std::string path_env = options.path_env;
  if (path_env.empty()) {
    const char* p = std::getenv("PATH");
    path_env = p != nullptr && *p != '\0' ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  const std::string shell = FindShell(path_env);
  if (shell.empty()) {
    return {RestartResult::Kind::kFailed, "exec: \"sh\": executable file not found in $PATH"};
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The agent's sockets, state file and event queues are none of the command's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own group, so a bound that runs out takes the command's children along; the agent's
  // blocked signals (its signal-waiting thread) and ignored ones must not be inherited.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string cmd(command);
  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, cmd.data(), nullptr};
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    return {RestartResult::Kind::kFailed, fmt::format("fork/exec {}: {}", shell, ErrnoText(err))};
  }

  net::Fd pidfd(OpenPidFd(pid));
  const auto deadline = Steady::now() + options.bound;
  switch (WaitChild(pid, pidfd.get(), &stop, deadline)) {
    case Wake::kExited:
      return FromStatus(Reap(pid));
    case Wake::kStopped:
      // The agent is leaving and does not wait: the command goes on with its own bound, and a
      // watcher reaps it.
      GetOrphans().Adopt(pid, std::move(pidfd), deadline, options.kill_grace);
      return {RestartResult::Kind::kStopped, ""};
    case Wake::kDeadline:
      break;
  }
  ::kill(-pid, SIGTERM);
  (void)WaitChild(pid, pidfd.get(), nullptr, Steady::now() + options.kill_grace);
  ::kill(-pid, SIGKILL);  // the group, before the leader is reaped and its id can be reused
  Reap(pid);
  return {RestartResult::Kind::kFailed,
          fmt::format("restart command timed out after {}", FormatDuration(options.bound))};
}

}  // namespace quorvane::configsync
