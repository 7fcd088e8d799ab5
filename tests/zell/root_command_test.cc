// The run command's termination-signal thread, in child processes: the run command blocks SIGINT
// and SIGTERM and takes them on its own thread, which must not be shared with the test runner.
#include "zell/root_command.h"

#include <gtest/gtest.h>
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

#include "common/stop_signal.h"

namespace quorvane::zell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Mode { kEndsByItself, kRunsUntilStopped };

// Reports on `ready_fd` once running and counts its Stop calls in `stops`, which outlives it (the
// run command destroys the agent before it returns).
class TestAgent final : public Zeller {
 public:
  TestAgent(Mode mode, int ready_fd, std::atomic<int>& stops)
      : mode_(mode), ready_fd_(ready_fd), stops_(stops) {}
  Status Run(Zell&) override {
    (void)!::write(ready_fd_, "r", 1);
    if (mode_ == Mode::kRunsUntilStopped) stop_.Wait();
    return OkStatus();
  }
  void Stop() override {
    ++stops_;
    stop_.Stop();
  }

 private:
  Mode mode_;
  int ready_fd_;
  StopSignal stop_;
  std::atomic<int>& stops_;
};

class RunCommandSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-root-command-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "agent.yml")
        << "output.file:\n  path: " << (dir_ / "events").string() << "\n  filename: agent\n";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Forks a child that runs the agent through the run command; returns once the agent runs.
  void Start(Mode mode) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      // The exit status counts the Stop calls (10 + n); 100 + rc when the command failed.
      std::atomic<int> stops{0};
      bool created = false;
      AgentSettings s;
      s.name = "testagent";
      s.version = "1.0.0";
      s.creator = [&](Zell&, const ConfigNode&) -> Result<std::unique_ptr<Zeller>> {
        created = true;
        return std::unique_ptr<Zeller>(std::make_unique<TestAgent>(mode, p[1], stops));
      };
      RootCommand root(s);
      std::vector<std::string> args = {
          "testagent",   "run",         "-c", (dir_ / "agent.yml").string(),
          "--path.home", dir_.string(), "-e"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      const int rc = root.Execute(static_cast<int>(argv.size()), argv.data());
      _exit(rc != 0 || !created ? 100 + rc : 10 + stops.load());
    }
    close(p[1]);
    char c = 0;
    ASSERT_EQ(read(p[0], &c, 1), 1) << "the agent did not start";
    close(p[0]);
  }

  // The child's exit status; -1 when it has not ended within `limit` (a hang).
  int Wait(std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // Voluntary context switches of all the child's threads: each is one sleep, so a thread that
  // wakes on a timer shows up here.
  long Wakeups() const {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      std::ifstream in(task.path() / "status");
      std::string key;
      long value = 0;
      while (in >> key) {
        if (key == "voluntary_ctxt_switches:" && in >> value) total += value;
      }
    }
    return total;
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(RunCommandSignals, AnAgentThatEndsByItselfEndsTheRunCommand) {
  Start(Mode::kEndsByItself);
  EXPECT_EQ(Wait(), 10);  // no Stop: nothing signalled it
}

TEST_F(RunCommandSignals, FirstSignalStopsOnceAndIdleThreadsStayAsleep) {
  Start(Mode::kRunsUntilStopped);
  // Idle, the signal thread (and the pipeline's output thread) sleep: a thread polling every
  // 100 ms would add about 10 wake-ups here.
  std::this_thread::sleep_for(200ms);
  const long before = Wakeups();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(Wakeups() - before, 2);
  kill(pid_, SIGTERM);
  kill(pid_, SIGINT);
  EXPECT_EQ(Wait(), 11);  // one Stop for both signals
}

}  // namespace
}  // namespace quorvane::zell
