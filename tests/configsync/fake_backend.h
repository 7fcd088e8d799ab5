// A management backend for the agent's tests: answers each endpoint from its script, keeps every
// request it got, and lets a test wait until a request arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_fakes.h"

namespace quorvane::configsync::testing {

struct Request {
  std::string method;
  std::string path;  // raw, as sent
  std::optional<std::string> authorization;
  std::string body;
  nlohmann::json json() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
};

struct Reply {
  int status = 200;
  std::string body = "{}";
};

class FakeBackend {
 public:
  FakeBackend()
      : server_([this](const httplib::Request& req, httplib::Response& res) {
          Request r{req.method, req.target, std::nullopt, req.body};
          if (req.has_header("Authorization"))
            r.authorization = req.get_header_value("Authorization");
          Reply reply;
          std::function<Reply(const Request&)> script;
          {
            std::lock_guard lk(mu_);
            seen_.push_back(r);
            std::string key = r.method + " " + r.path;
            if (auto it = scripts_.find(key); it != scripts_.end()) {
              script = it->second;
            } else if (r.method == "GET" && r.path == "/agent/config") {
              reply.body = config_.dump();
            } else if (r.method == "GET" && r.path == "/agent/commands") {
              reply.body = nlohmann::json{{"data", commands_}}.dump();
              commands_ = nlohmann::json::array();
            } else if (r.path == "/agent/register") {
              reply.body = R"({"host_id":"h-1","agent_token":"t-1"})";
            } else if (r.path == "/agent/drift") {
              reply.body = R"({"version":77})";
            }
            cv_.notify_all();
          }
          // Outside the lock: a script may take its time (a slow backend) while other
          // requests are answered.
          if (script) reply = script(r);
          res.status = reply.status;
          res.set_content(reply.body, "application/json");
        }) {
    test_support::UnsetProxyEnvironment();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // What GET /agent/config answers.
  void OfferConfig(std::int64_t version, const std::string& yaml, const std::string& status = "") {
    std::lock_guard lk(mu_);
    config_ = {{"config_yaml", yaml}, {"version", version}, {"status", status}};
  }
  // Commands handed out by the next GET /agent/commands.
  void Queue(nlohmann::json commands) {
    std::lock_guard lk(mu_);
    commands_ = std::move(commands);
  }
  // Overrides one endpoint ("POST /agent/telemetry").
  void Script(const std::string& key, std::function<Reply(const Request&)> f) {
    std::lock_guard lk(mu_);
    scripts_[key] = std::move(f);
  }

  std::vector<Request> Seen(const std::string& path = "") {
    std::lock_guard lk(mu_);
    std::vector<Request> out;
    for (const auto& r : seen_) {
      if (path.empty() || r.path == path) out.push_back(r);
    }
    return out;
  }
  std::size_t Count(const std::string& path) { return Seen(path).size(); }

  // Waits (real time, bounded) until `path` was requested at least `n` times.
  bool WaitFor(const std::string& path, std::size_t n,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t c = 0;
      for (const auto& r : seen_) c += r.path == path;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> seen_;
  nlohmann::json config_ = {{"config_yaml", ""}, {"version", 0}};
  nlohmann::json commands_ = nlohmann::json::array();
  std::map<std::string, std::function<Reply(const Request&)>> scripts_;
  test_support::TcpHttpServer server_;
};

}  // namespace quorvane::configsync::testing
