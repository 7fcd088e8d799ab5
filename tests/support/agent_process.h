// Runs the built executable ($QUORVANE_BIN) as a child process with stdout and stderr in files,
// and reads the log events its file output wrote. Header-only, for the end-to-end tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"

namespace quorvane::test_support {

// A child process running the agent in `dir`, with stdout and stderr in files there.
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& dir, std::vector<std::string> args) : dir_(dir) {
    std::vector<std::string> argv = {std::getenv("QUORVANE_BIN")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = freopen((dir / "stdout").c_str(), "w", stdout);
      FILE* err = freopen((dir / "stderr").c_str(), "w", stderr);
      (void)out;
      (void)err;
      if (chdir(dir.c_str()) != 0) _exit(97);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(98);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits up to `limit` for the process to end; returns its exit status, or -1 on timeout.
  int Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Waits until stderr (the log with -e) shows `text`; false after `limit`.
  bool AwaitLog(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Stdout() const { return ReadAll(dir_ / "stdout"); }
  std::string Stderr() const { return ReadAll(dir_ / "stderr"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Calls `each` with every JSON event a file output wrote under `events_dir`, in file order.
template <typename F>
void ForEachEvent(const std::filesystem::path& events_dir, F&& each) {
  if (!std::filesystem::exists(events_dir)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(events_dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) each(j);
    }
  }
}

// The log events a file output wrote under `events_dir`, as (level, msg) pairs in file order.
inline std::vector<std::pair<std::string, std::string>> ReadLogEvents(
    const std::filesystem::path& events_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachEvent(events_dir, [&](const nlohmann::json& j) {
    auto log = j.value("/clock_sync/host/log"_json_pointer, nlohmann::json());
    if (log.is_object()) out.emplace_back(log.value("level", ""), log.value("msg", ""));
  });
  return out;
}

}  // namespace quorvane::test_support
