/*
 * Answers HTTP requests from a script over TCP, TLS or a unix socket and records what arrived. The
 * number of requests recorded so far selects the reply. Server handlers and the test share the
 * script and the record under one mutex, which is not held while a reply hangs or is delayed.
 */
#include "support/eapi_fake.h"

#include <thread>

namespace quorvane::test_support {

// `offset` is inserted unquoted, so it must be valid JSON by itself, such as -12; `hostname` is
// not escaped.
std::string SwitchReplyBody(const std::string& hostname, const std::string& offset) {
  return R"({"jsonrpc":"2.0","id":"1","result":[{"ptpMode":"ptpBoundaryClock",)"
         R"("ptpClockSummary":{"clockIdentity":"0x00:1C:73:FF:FE:00:00:01","meanPathDelay":512,)"
         R"("stepsRemoved":1,"skew":1.0000021,"gmClockIdentity":"0xec:46:70:ff:fe:00:aa:bb",)"
         R"("slavePort":"Ethernet1","numberOfMasterPorts":3,"numberOfSlavePorts":1,)"
         R"("currentPtpSystemTime":1734430000123456789,"offsetFromMaster":)" +
         offset +
         R"(,"lastSyncTime":1734430000}, "ptpIntfSummaries":{"Ethernet1":{"portState":)"
         R"("psSlave","delayMechanism":"e2e","transportMode":"ipv4"},"Ethernet2":)"
         R"({"portState":"psMaster","delayMechanism":"e2e","transportMode":"ipv4"}}},)"
         R"({"fqdn":")" +
         hostname + R"(.lab","hostname":")" + hostname + R"("}]})";
}

FakeSwitch::FakeSwitch(Kind kind, std::vector<EapiReply> script, std::string bind, const TestCA* ca)
    : script_(std::move(script)) {
  Handler h = [this](const httplib::Request& q, httplib::Response& r) { Handle(q, r); };
  switch (kind) {
    case Kind::kTcp:
      tcp_ = std::make_unique<TcpHttpServer>(h, bind);
      break;
    case Kind::kTls:
      // `ca` must not be null here, although the parameter defaults to null.
      tcp_ = std::make_unique<TcpHttpServer>(h, bind, ca->server_cert(), ca->server_key());
      break;
    case Kind::kUnix:
      unix_ = std::make_unique<UnixHttpServer>(bind, h);
      break;
  }
}

FakeSwitch::~FakeSwitch() {
  // Comes first, since a handler still blocked in Handle() could hold up the servers' teardown.
  hang_.Release();
  tcp_.reset();
  unix_.reset();
}

bool FakeSwitch::ok() const { return tcp_ ? tcp_->ok() : unix_ && unix_->ok(); }

std::vector<EapiSeen> FakeSwitch::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::size_t FakeSwitch::requests() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

void FakeSwitch::SetScript(std::vector<EapiReply> script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}

void FakeSwitch::Handle(const httplib::Request& req, httplib::Response& res) {
  EapiReply reply;
  {
    std::lock_guard lk(mu_);
    std::size_t n = seen_.size();
    seen_.push_back(EapiSeen{req.body, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.path});
    // With two replies, requests 1, 2, 3 get entries 0, 1, 1. SetScript() does not restart the
    // count, so a two-entry script set after three requests starts at its last entry. An empty
    // script gives status 200 with no body.
    if (!script_.empty()) reply = script_[std::min(n, script_.size() - 1)];
  }
  if (reply.hang) hang_.Wait();
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

}  // namespace quorvane::test_support
