// A fake switch command API: answers POST /command-api from a table of scripted replies (one per
// request, the last one repeating), over TCP, TLS or a unix socket. It records every request
// (body, Authorization header) so tests can check what was sent.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_fakes.h"

namespace quorvane::test_support {

struct EapiReply {
  int status = 200;
  std::string body;   // sent as it is
  bool hang = false;  // never answers (until the fake goes away)
  std::chrono::milliseconds delay{0};
};

struct EapiSeen {
  std::string body;
  std::string authorization;
  std::string content_type;
  std::string path;
};

// The reply a switch gives to "show ptp" + "show hostname".
std::string SwitchReplyBody(const std::string& hostname = "sw1", const std::string& offset = "-12");

class FakeSwitch {
 public:
  enum class Kind { kTcp, kTls, kUnix };
  // `bind` is the loopback address for TCP and TLS; the socket path for kUnix.
  FakeSwitch(Kind kind, std::vector<EapiReply> script, std::string bind = "127.0.0.1",
             const TestCA* ca = nullptr);
  ~FakeSwitch();

  bool ok() const;
  int port() const { return tcp_ ? tcp_->port() : 0; }
  std::vector<EapiSeen> seen() const;
  std::size_t requests() const;
  void SetScript(std::vector<EapiReply> script);

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  std::vector<EapiReply> script_;
  std::vector<EapiSeen> seen_;
  Hang hang_;
  std::unique_ptr<TcpHttpServer> tcp_;
  std::unique_ptr<UnixHttpServer> unix_;
};

}  // namespace quorvane::test_support
