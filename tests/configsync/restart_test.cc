/*
 * Runs real shell commands through RunRestartCommand and checks how their ends are told apart:
 * success, exit status, signal, time-out and stop. The tests on time limits let the shell write a
 * process id to a file and later probe that id with signal 0, to see that the process has really
 * gone. They use short limits and shells that ignore SIGTERM, so a polite request to end is not
 * enough. Files and processes are the test's own, but a POSIX sh must be installed.
 */
#include "configsync/restart.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace quorvane::configsync {
namespace {

using Kind = RestartResult::Kind;

// Returns the first line without its newline. A file that is absent or still empty gives "", which
// the stop test uses as its sign to keep waiting.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(RestartCommand, Outcomes) {
  StopSignal stop;
  struct Case {
    const char* command;
    Kind kind;
    const char* error;
  };
  // $$ is the shell itself, so it dies by the signal and is not reported as an exit status. In the
  // last case read meets the end of input at once and returns 1; with an inherited terminal it
  // would wait for a key.
  const Case cases[] = {
      {"true", Kind::kSucceeded, ""},
      {"exit 3", Kind::kFailed, "exit status 3"},
      {"kill -TERM $$", Kind::kSignaled, "signal: terminated"},
      {"read x; exit $?", Kind::kFailed, "exit status 1"},  // stdin is /dev/null
  };
  for (const Case& c : cases) {
    RestartResult r = RunRestartCommand(c.command, stop);
    EXPECT_EQ(r.kind, c.kind) << c.command;
    EXPECT_EQ(r.error, c.error) << c.command;
  }
}

// The agent blocks SIGTERM for its signal-waiting thread; the command must not inherit that.
TEST(RestartCommand, SignalsAreNotInheritedBlocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  StopSignal stop;
  RestartOptions o;
  o.bound = std::chrono::seconds(10);
  // A blocked mask survives fork and exec. If the child kept it, the signal would stay pending,
  // the shell would go on to sleep, and the 10 s bound would turn the result into kFailed.
  RestartResult r = RunRestartCommand("kill -TERM $$; sleep 20", stop, o);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.kind, Kind::kSignaled) << r.error;
}

TEST(RestartCommand, NoShellOnThePath) {
  test_support::TempDir dir("qv-cs-nosh");
  StopSignal stop;
  RestartOptions o;
  // The shell is looked up on the path given here, and this directory is empty.
  o.path_env = dir.string();
  RestartResult r = RunRestartCommand("true", stop, o);
  EXPECT_EQ(r.kind, Kind::kFailed);
  EXPECT_EQ(r.error, "exec: \"sh\": executable file not found in $PATH");
}

// A command that outlives its bound is ended with everything it started.
TEST(RestartCommand, BoundKillsTheWholeGroup) {
  test_support::TempDir dir("qv-cs-bound");
  const auto pid_file = dir / "pid";
  StopSignal stop;
  RestartOptions o;
  o.bound = std::chrono::milliseconds(200);
  o.kill_grace = std::chrono::milliseconds(200);
  const auto t0 = std::chrono::steady_clock::now();
  // An ignored signal stays ignored in child processes, so neither the shell nor the sleep reacts
  // to SIGTERM. After 200 ms of bound and 200 ms of grace, SIGKILL has to reach the whole group,
  // or the sleep would run on for 600 s.
  RestartResult r = RunRestartCommand(
      "trap '' TERM; sleep 600 & echo $! > '" + pid_file.string() + "'; wait", stop, o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(r.kind, Kind::kFailed);
  EXPECT_EQ(r.error, "restart command timed out after 200ms");
  // Killed with its group; once its new parent has reaped it, the id is gone.
  const pid_t sleeper = std::stoi(Slurp(pid_file));
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = ::kill(sleeper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the command's child is gone too";
}

// Stopping ends the wait at once; the command runs on, but only within its bound, and it is
// reaped (a zombie would still answer kill(pid, 0)).
TEST(RestartCommand, StopEndsTheWaitAndTheCommandKeepsItsBound) {
  test_support::TempDir dir("qv-cs-stop");
  const auto pid_file = dir / "pid";
  StopSignal stop;
  RestartOptions o;
  o.bound = std::chrono::milliseconds(700);
  o.kill_grace = std::chrono::milliseconds(200);
  // Stops once the shell has written its id, so the command is known to be running. The wait is
  // limited to about 10 s (2000 times 5 ms), and Stop is called even then.
  std::thread stopper([&] {
    for (int i = 0; i < 2000 && Slurp(pid_file).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.Stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  RestartResult r = RunRestartCommand(
      "echo $$ > '" + pid_file.string() + "'; trap '' TERM; sleep 30 & wait", stop, o);
  stopper.join();
  EXPECT_EQ(r.kind, Kind::kStopped);
  const pid_t child = std::stoi(Slurp(pid_file));
  // The shell is sure to be alive only while its bound has not passed; on a slow machine the check
  // is skipped.
  if (std::chrono::steady_clock::now() - t0 < o.bound) EXPECT_EQ(::kill(child, 0), 0);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    // ESRCH alone counts as gone, as any other error could mean that the process still exists. The
    // 5 s of polling leave ample room for 700 ms of bound plus 200 ms of grace.
    gone = ::kill(child, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the command outlived its bound or was never reaped";
  // The negative id addresses the process group, so a failed run does not leave the sleep behind.
  if (!gone) ::kill(-child, SIGKILL);
}

}  // namespace
}  // namespace quorvane::configsync
