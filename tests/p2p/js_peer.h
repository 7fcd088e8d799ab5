// A js-libp2p node in its own Node process (tests/peers/p2p/peer.mjs), driven over stdin/stdout
// JSON lines and stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/shell.h"

namespace quorvane::test_support {

inline std::filesystem::path JsPeerDir() {
  const char* src = std::getenv("QUORVANE_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests/peers/p2p";
}

// Empty when js peers can run here; otherwise why not (for GTEST_SKIP).
inline std::string JsPeersMissing() {
  if (!Have("node")) return "node is not installed";
  if (!std::filesystem::exists(JsPeerDir() / "node_modules/libp2p")) {
    return "js-libp2p is not installed (npm ci in tests/peers/p2p)";
  }
  return {};
}

class JsPeer {
 public:
  using Json = nlohmann::json;

  // `mode`: "pubsub" adds gossipsub to the node; text starting with "{" is the node's options JSON
  // (see peer.mjs); empty for js's defaults. `script` (in tests/peers/p2p) is the node's program,
  // which gets `key_type` and `mode` as arguments.
  explicit JsPeer(const std::string& key_type = "secp256k1", const std::string& mode = "",
                  const std::string& script = "peer.mjs") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const std::string dir = JsPeerDir().string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execlp("node", "node", "--import", "./polyfill.mjs", script.c_str(), key_type.c_str(),
             mode.empty() ? static_cast<char*>(nullptr) : mode.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { ReadLoop(); });
    auto ready = WaitEvent("ready", std::chrono::seconds(20));
    if (ready) {
      peer_id_ = (*ready)["peerId"].get<std::string>();
      for (const auto& a : (*ready)["addrs"]) addrs_.push_back(a.get<std::string>());
    }
  }

  ~JsPeer() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      // Closing stdin stops the node; a node that hangs is killed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }

  bool ready() const { return !peer_id_.empty(); }
  const std::string& peer_id() const { return peer_id_; }
  const std::vector<std::string>& addrs() const { return addrs_; }

  // Sends a request and waits for its reply.
  Json Call(Json req, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    const int id = ++next_id_;
    req["id"] = id;
    const std::string line = req.dump() + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Json{{"ok", false}, {"error", "write to node failed"}};
    }
    if (!cv_.wait_for(lk, timeout, [&] { return replies_.count(id) != 0 || eof_; })) {
      return Json{{"ok", false}, {"error", "timed out"}};
    }
    if (!replies_.count(id)) return Json{{"ok", false}, {"error", "node exited"}};
    Json r = std::move(replies_[id]);
    replies_.erase(id);
    return r;
  }

  // Waits for the next event named `name` (events are consumed in order).
  std::optional<Json> WaitEvent(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::optional<Json> found;
    cv_.wait_for(lk, timeout, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["event"] == name) {
          found = std::move(*it);
          events_.erase(it);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

 private:
  void ReadLoop() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      const ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        std::lock_guard lk(mu_);
        if (j.contains("id") && j["id"].is_number_integer()) {
          const int id = j["id"].get<int>();
          replies_[id] = std::move(j);
        } else {
          events_.push_back(std::move(j));
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Json> replies_;
  std::deque<Json> events_;
  bool eof_ = false;
  int next_id_ = 0;
  std::string peer_id_;
  std::vector<std::string> addrs_;
};

}  // namespace quorvane::test_support
