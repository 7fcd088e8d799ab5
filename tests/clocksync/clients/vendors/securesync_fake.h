// A SecureSync REST interface on 127.0.0.1, scripted per path: the login sets a session cookie,
// every other path answers 401 without it; any path can be made to answer another status, hang
// until released, or send an oversized body.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test_support {

struct FakeAnswer {
  int status = 200;
  std::string body;
  bool hang = false;  // holds the request until Release or the server stops
};

struct FakeSeen {
  std::string method, path, body, cookie, content_type;
};

class FakeSecureSync {
 public:
  explicit FakeSecureSync(const std::string& address = "127.0.0.1") {
    answers_["/users/login.json"] = {200, ""};
    answers_["/Features.json"] = {
        200, R"({"title":"features","features":{"5":{"fid":69},"7":{"fid":41}}})"};
    answers_["/Ethernets/serviceSettings.json"] = {200,
                                                   R"({"EthernetGeneral":{"hostname":"gm1"}})"};
    answers_["/Oscillators/status.json"] = {
        200,
        R"({"status":[{"FidOscillator":{"state":"3","phase_error":"-12","mfrmdl":"M","state_ldescription":"Locked","type_ldescription":"OCXO"}}]})"};
    answers_["/Features/status/5/status.json"] = {
        200,
        R"({"status":[{"Fid1GbEPtp":{"mac_addr":"00:A0:69:0A:0B:0C","ptp_enable":true,"connected_slaves":2,"multicast_state":"on","unicast_state":"on","clock_class_description":"Locked"}}]})"};
    answers_["/Features/status/7/status.json"] = {
        200,
        R"({"status":[{"FidGpsReference":{"nSats":9,"manufacturer":"u-blox","cnst_ldescription":"GPS"}}]})"};
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    // One request per connection: a worker never sits in a keep-alive wait when the fake stops.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port(address);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeSecureSync() {
    Release();
    srv_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  void Set(const std::string& path, FakeAnswer a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }
  // Ends the current session: the next non-login request gets 401.
  void ExpireSession() {
    std::lock_guard lk(mu_);
    ++session_;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Requests held by a hanging answer right now.
  int hanging() {
    std::lock_guard lk(mu_);
    return hanging_;
  }
  std::vector<FakeSeen> TakeSeen() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(mu_);
    seen_.push_back({req.method, req.path, req.body, req.get_header_value("Cookie"),
                     req.get_header_value("Content-Type")});
    auto it = answers_.find(req.path);
    FakeAnswer a = it == answers_.end() ? FakeAnswer{404, "{}"} : it->second;
    if (a.hang) {
      ++hanging_;
      cv_.wait_for(lk, std::chrono::seconds(20), [&] { return released_; });
      --hanging_;
      return;
    }
    const std::string want = "sid=" + std::to_string(session_);
    if (req.path == "/users/login.json") {
      if (a.status == 200) res.set_header("Set-Cookie", want + "; Path=/");
    } else if (req.get_header_value("Cookie").find(want) == std::string::npos) {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized"})", "application/json");
      return;
    }
    res.status = a.status;
    res.set_content(a.body, "application/json");
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int session_ = 1;
  int hanging_ = 0;
  std::map<std::string, FakeAnswer> answers_;
  std::vector<FakeSeen> seen_;
};

}  // namespace quorvane::test_support
