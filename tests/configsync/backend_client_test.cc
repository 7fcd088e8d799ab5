/*
 * Drives HTTPClient against in-process HTTP servers and checks both ends of an exchange: the
 * request as it arrived and the result the call returned. FakeBackend records a request and then
 * runs the installed script, so a test installs a reply, makes the call and afterwards reads
 * seen(). The script and the recorded requests are shared between server and test threads under
 * one mutex. The JSON decoders and the two escaping functions are tested directly, without a
 * server.
 */
#include "configsync/backend_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/http_fakes.h"

namespace quorvane::configsync {
namespace {

using test_support::TcpHttpServer;

// The optional fields keep an absent header apart from an empty one; get_header_value alone
// returns an empty string for both.
struct Seen {
  std::string method;
  std::string target;  // raw path and query, as sent
  std::string host;
  std::optional<std::string> authorization;
  std::optional<std::string> version_header;
  std::optional<std::string> content_type;
  std::string body;
};

// A scripted management backend: answers every request with `reply` and keeps what it got.
class FakeBackend {
 public:
  // The bind address is a parameter so that a second instance can listen on another loopback
  // address and count as a different host.
  explicit FakeBackend(std::string bind = "127.0.0.1")
      : server_(
            [this](const httplib::Request& req, httplib::Response& res) {
              Seen s;
              s.method = req.method;
              s.target = req.target;
              s.host = req.get_header_value("Host");
              if (req.has_header("Authorization"))
                s.authorization = req.get_header_value("Authorization");
              if (req.has_header("X-Quorvane-Agent-Version")) {
                s.version_header = req.get_header_value("X-Quorvane-Agent-Version");
              }
              if (req.has_header("Content-Type"))
                s.content_type = req.get_header_value("Content-Type");
              s.body = req.body;
              // The script is copied under the lock but run after it is released. A script that
              // blocks would otherwise hold mu_ and stall seen(), which a test may be polling to
              // learn that the request has arrived.
              std::function<void(const httplib::Request&, httplib::Response&)> script;
              {
                std::lock_guard lk(mu_);
                // Recording comes before the script runs, so a request is visible in seen() while
                // its reply is still pending.
                seen_.push_back(s);
                script = script_;
              }
              // Calling an empty std::function would throw, so a request that comes before any
              // script is only recorded.
              if (script) script(req, res);
            },
            bind) {}

  void Script(std::function<void(const httplib::Request&, httplib::Response&)> f) {
    std::lock_guard lk(mu_);
    script_ = std::move(f);
  }
  // The reply stays in force for later requests until the next Reply or Script call replaces it.
  void Reply(int status, std::string body, std::string location = "") {
    // Captures by value because the lambda is stored and runs on a server thread after Reply has
    // returned.
    Script([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(body, "application/json");
    });
  }
  // Returns a copy, so the caller can read it while the server keeps appending. A reference into
  // the result lives only as long as that copy.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string url(std::string host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(server_.port());
  }
  bool ok() const { return server_.ok(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(const httplib::Request&, httplib::Response&)> script_;
  // Declared last so that it is built after, and destroyed before, the mutex, list and script that
  // its handler uses.
  TcpHttpServer server_;
};

class BackendClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::UnsetProxyEnvironment();
    // A fatal failure here makes gtest skip the test body, so no test runs against a backend that
    // failed to start.
    ASSERT_TRUE(backend_.ok());
  }
  // An empty url means the fixture's backend with two slashes appended, so the exact targets
  // expected elsewhere also prove that trailing slashes are trimmed. Returns null after recording
  // a failure, hence the ASSERT_TRUE(c) in callers.
  std::unique_ptr<HTTPClient> Client(std::string url = "", std::string version = "2.4.8") {
    ClientSettings s;
    s.agent_version = std::move(version);
    s.timeout = std::chrono::seconds(5);
    auto c = HTTPClient::New(url.empty() ? backend_.url() + "//" : url, s);
    EXPECT_TRUE(c.ok()) << c.message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Before the backend: a handler still waking from it when a test ends is joined by the
  // backend's destructor while the hang is still alive.
  test_support::Hang hang_;
  FakeBackend backend_;
};

TEST_F(BackendClientTest, EveryEndpointSendsWhatTheBackendExpects) {
  auto c = Client();
  ASSERT_TRUE(c);
  // The upper-case HOST_ID checks that reply keys match regardless of case.
  backend_.Reply(200,
                 R"({"HOST_ID":"h-1","agent_token":"t-1","poll_interval":"2m","expires_at":"x"})");
  // The last field is empty and must not appear in the request body, which the table below expects
  // with four keys only.
  auto reg = c->Register({"SUB-1", "h1", "2.4.8", "linux/amd64", ""});
  ASSERT_TRUE(reg.ok()) << reg.message();
  EXPECT_EQ(reg->host_id, "h-1");
  EXPECT_EQ(reg->poll_interval, "2m");

  backend_.Reply(200,
                 R"({"config_yaml":"quorvane:\n","version":5,"checksum":"c","status":"pending"})");
  auto cfg = c->GetConfig("t-1");
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_EQ(cfg->version, 5);
  EXPECT_EQ(cfg->status, "pending");

  // One empty 204 serves the next four reports, which succeed without a JSON reply.
  backend_.Reply(204, "");
  ASSERT_TRUE(c->ReportStatus("t-1", 5, "failed", "invalid config: x").ok());
  ASSERT_TRUE(c->ReportTelemetry("t-1", R"({"steering":false})").ok());
  ASSERT_TRUE(c->ReportInventory("t-1", R"({"interfaces":[]})").ok());
  // The id holds a space, a slash and a question mark. It has to arrive as one path segment,
  // a%20b%2Fc%3Fd, and the empty message must be left out of the body.
  ASSERT_TRUE(c->ReportCommandResult("t-1", "a b/c?d", "done", "").ok());
  backend_.Reply(200, R"({"version":6})");
  auto drift = c->ReportDrift("t-1", "quorvane:\n", "device");
  ASSERT_TRUE(drift.ok()) << drift.message();
  EXPECT_EQ(drift->version, 6);
  backend_.Reply(200, R"({"data":[{"id":"c1","command_type":"pull_config"},)"
                      R"({"id":"c2","command_type":"install_agent","payload":"2.5.0"}]})");
  auto cmds = c->ClaimCommands("t-1");
  ASSERT_TRUE(cmds.ok()) << cmds.message();
  ASSERT_EQ(cmds->size(), 2u);
  EXPECT_EQ((*cmds)[1].payload, "2.5.0");

  struct Want {
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body
  };
  // Rows stand in the order of the calls above, since they are compared by index with the recorded
  // requests.
  const Want want[] = {
      {"POST", "/agent/register",
       R"({"subscription_key":"SUB-1","hostname":"h1","agent_version":"2.4.8","os_info":"linux/amd64"})"},
      {"GET", "/agent/config", nullptr},
      {"POST", "/agent/status", R"({"version":5,"status":"failed","message":"invalid config: x"})"},
      {"POST", "/agent/telemetry", R"({"steering":false})"},
      {"POST", "/agent/inventory", R"({"interfaces":[]})"},
      {"POST", "/agent/commands/a%20b%2Fc%3Fd/result", R"({"status":"done"})"},
      {"POST", "/agent/drift", R"({"config_yaml":"quorvane:\n","policy":"device"})"},
      {"GET", "/agent/commands", nullptr},
  };
  std::vector<Seen> seen = backend_.seen();
  // Fatal on a mismatch, because the loop indexes want by the position in seen.
  ASSERT_EQ(seen.size(), std::size(want));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].target, want[i].target);
    if (want[i].body) {
      EXPECT_EQ(seen[i].body, want[i].body);
      EXPECT_EQ(seen[i].content_type, "application/json");
    } else {
      EXPECT_EQ(seen[i].body, "");
      EXPECT_FALSE(seen[i].content_type.has_value());
    }
    if (i == 0) {  // registration carries no credential and sends the version in its body
      EXPECT_FALSE(seen[i].authorization.has_value());
      EXPECT_FALSE(seen[i].version_header.has_value());
    } else {
      EXPECT_EQ(seen[i].authorization, "Bearer t-1");
      EXPECT_EQ(seen[i].version_header, "2.4.8");
    }
  }
}

TEST_F(BackendClientTest, FailuresCarryTheBindingTexts) {
  auto c = Client();
  ASSERT_TRUE(c);
  // The padding around the body checks that the error text carries it trimmed.
  backend_.Reply(404, "  no such endpoint \n");
  Status s = c->ReportTelemetry("t", "{}");
  EXPECT_EQ(s.message(), "POST /agent/telemetry failed: status=404 body=no such endpoint");
  // An empty 200 splits the calls in two: GetConfig decodes the body and fails, while ReportStatus
  // looks only at the status.
  backend_.Reply(200, "");
  EXPECT_EQ(c->GetConfig("t").message(), "unexpected end of JSON input");
  EXPECT_TRUE(c->ReportStatus("t", 1, "applied", "").ok()) << "status replies are not decoded";
  // A reply with host_id but no agent_token is refused even though the status is 200.
  backend_.Reply(200, R"({"host_id":"h"})");
  RegistrationRequest request;
  request.subscription_key = "k";
  request.hostname = "h";
  EXPECT_EQ(c->Register(request).message(), "registration response missing host_id/agent_token");
  backend_.Reply(500, "x");
  // The error text shows the escaped path: the percent sign in c%1 becomes %25, giving c%251.
  EXPECT_EQ(c->ReportCommandResult("t", "c%1", "done", "").message(),
            "POST /agent/commands/c%251/result failed: status=500 body=x");
}

TEST(ReplyDecoders, StrictTypes) {
  struct Case {
    const char* body;
    bool ok;
  };
  // A version must be written as an integer: 5.0 and 1e2 are whole numbers but still fail, and
  // 18446744073709551615 is 2^64-1, beyond a signed 64-bit value. Null and unknown keys are
  // accepted, while a wrong top-level type, trailing text or empty input is an error.
  const Case config_cases[] = {
      {R"({"version":5})", true},
      {R"({"VERSION":5,"Config_Yaml":"a"})", true},
      {R"({"version":"5"})", false},
      {R"({"version":5.0})", false},
      {R"({"version":1e2})", false},
      {R"({"version":18446744073709551615})", false},
      {R"({"version":null,"unknown":[1,{}]})", true},
      {R"({"config_yaml":3})", false},
      {R"([])", false},
      {R"({"version":5} x)", false},
      {"", false},
  };
  for (const Case& c : config_cases) {
    EXPECT_EQ(DecodeConfigResponse(c.body).ok(), c.ok) << c.body;
  }
  // Both spellings name the same field and the later one wins, so 7 is overwritten by 8.
  EXPECT_EQ(DecodeConfigResponse(R"({"Version":7,"version":8})")->version, 8);
  EXPECT_FALSE(DecodeCommandList(R"({"data":{}})").ok());
  EXPECT_FALSE(DecodeCommandList(R"({"data":[{"id":1}]})").ok());
  // A null list decodes as an empty one, whereas the object two lines up is an error.
  EXPECT_TRUE(DecodeCommandList(R"({"data":null})")->empty());
}

TEST(Escaping, GoPathAndQueryRules) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  };
  // The two forms differ on a space (%20 against +), on a plus sign (kept against %2B) and on
  // $&=:@, which only the query form escapes. Non-ASCII text is escaped byte by byte.
  const Case cases[] = {
      {"1.2/3", "1.2%2F3", "1.2%2F3"},
      {"a b", "a%20b", "a+b"},
      {"a+b", "a+b", "a%2Bb"},
      {"a?b;c,d", "a%3Fb%3Bc%2Cd", "a%3Fb%3Bc%2Cd"},
      {"%", "%25", "%25"},
      {"\xc3\xbc", "%C3%BC", "%C3%BC"},
      {"$&=:@~", "$&=:@~", "%24%26%3D%3A%40~"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST_F(BackendClientTest, UrlAndHeaderRules) {
  // Blanks are trimmed first, so a URL of spaces counts as missing.
  EXPECT_EQ(HTTPClient::New("  ", {}).message(), "backend URL is required");
  // rfind with position 0 tests only the prefix, leaving the wording of the reason after it free.
  EXPECT_EQ(HTTPClient::New("http://h/%zz", {}).message().rfind("invalid backend URL: ", 0), 0u);
  EXPECT_EQ(HTTPClient::New("http://h/\x01", {}).message().rfind("invalid backend URL: ", 0), 0u);
  EXPECT_EQ((*HTTPClient::New(" http://h/base// ", {}))->base_url(), "http://h/base");

  // A version containing a line break costs only its own header: the request still goes out with
  // its credential. A bad token, below, fails the whole call instead.
  auto c = Client("", "2.4.8\nX-Evil: 1");
  ASSERT_TRUE(c);
  backend_.Reply(204, "");
  ASSERT_TRUE(c->ReportStatus("t", 1, "applied", "").ok());
  EXPECT_EQ(backend_.seen().back().authorization, "Bearer t");
  EXPECT_FALSE(backend_.seen().back().version_header.has_value());
  // A token from the backend that would end the header line is refused, not sent.
  EXPECT_FALSE(c->ReportStatus("t\r\nX-Evil: 1", 1, "applied", "").ok());
  // Still one request, so the refused call sent nothing.
  EXPECT_EQ(backend_.seen().size(), 1u);

  // New accepts a scheme it cannot serve; the failure comes with the first request.
  auto other = HTTPClient::New("ftp://127.0.0.1/", {});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE((*other)->GetConfig("t").ok());
}

TEST_F(BackendClientTest, RedirectsKeepTheTokenOnTheBackendHost) {
  FakeBackend other("127.0.0.2");
  if (!other.ok()) GTEST_SKIP() << "cannot bind 127.0.0.2";
  other.Reply(204, "");
  auto c = Client();
  ASSERT_TRUE(c);
  // 307 keeps the method and body; the other host never sees the credential.
  backend_.Reply(307, "", other.url("127.0.0.2") + "/elsewhere");
  ASSERT_TRUE(c->ReportStatus("t", 1, "applied", "").ok());
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].method, "POST");
  EXPECT_FALSE(other.seen()[0].authorization.has_value());
  // A 301, 302 or 303 would turn the POST into a GET without its body, whose 2xx would pass for
  // the report's: the redirect is the answer, and the report fails with its status.
  for (int status : {301, 302, 303}) {
    // Takes status by value because the stored script outlives the loop iteration; it stays
    // installed until replaced.
    backend_.Script([&, status](const httplib::Request& req, httplib::Response& res) {
      if (req.target == "/agent/status" || req.target == "/agent/config") {
        res.status = status;
        res.set_header("Location", "/moved");
      } else {
        res.status = 200;
        res.set_content(R"({"version":3})", "application/json");
      }
    });
    // Requests pile up across iterations, so the check is relative to the count before the call.
    const std::size_t before = backend_.seen().size();
    Status s = c->ReportStatus("t", 1, "applied", "");
    EXPECT_EQ(s.message(), fmt::format("POST /agent/status failed: status={} body=", status));
    EXPECT_EQ(backend_.seen().size(), before + 1) << status << ": nothing may follow";
    // A GET follows as before, with the credential on the same host.
    Result<ConfigResponse> got = c->GetConfig("t");
    ASSERT_TRUE(got.ok()) << status << ": " << got.message();
    EXPECT_EQ(got->version, 3);
    EXPECT_EQ(backend_.seen().back().target, "/moved");
    EXPECT_EQ(backend_.seen().back().method, "GET");
    EXPECT_EQ(backend_.seen().back().authorization, "Bearer t");
  }
}

TEST(BackendClientTls, HttpsNeverFollowsToPlainHttp) {
  test_support::UnsetProxyEnvironment();
  test_support::TestCA ca;
  if (!ca.ok()) GTEST_SKIP() << "no openssl CLI";
  FakeBackend plain;
  plain.Reply(204, "");
  // Declared before the TLS server, whose handler refers to it, so it outlives that server.
  std::string target = plain.url() + "/x";
  TcpHttpServer tls(
      [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", target);
      },
      "127.0.0.1", ca.server_cert(), ca.server_key());
  ASSERT_TRUE(tls.ok());
  ClientSettings s;
  // Without this CA the certificate would be rejected in the handshake and the redirect never
  // reached.
  s.ca_file = ca.ca_file();
  s.timeout = std::chrono::seconds(5);
  auto c = HTTPClient::New("https://127.0.0.1:" + std::to_string(tls.port()), s);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->GetConfig("t").ok());
  // The failed call alone could have other causes; the empty list shows that the plain server was
  // not contacted.
  EXPECT_TRUE(plain.seen().empty());
}

TEST_F(BackendClientTest, StopAbortsASlowReply) {
  backend_.Script([&](const httplib::Request&, httplib::Response& res) {
    hang_.Wait(std::chrono::seconds(10));
    res.status = 204;
  });
  // Declared before the client, which is given a pointer to it, so it is destroyed after the
  // client.
  StopSignal stop;
  ClientSettings s;
  s.stop = &stop;
  auto c = HTTPClient::New(backend_.url(), s);
  ASSERT_TRUE(c.ok());
  std::thread stopper([&] {
    // Stop once the request is in the backend's hands.
    while (backend_.seen().empty()) std::this_thread::yield();
    stop.Stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*c)->GetConfig("t").ok());
  // The handler may hold its reply for 10 seconds, so a return within 3 cannot come from waiting
  // for that reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  stopper.join();
  // Lets the waiting handler finish now, so that teardown does not sit out the rest of the 10
  // seconds.
  hang_.Release();
}

}  // namespace
}  // namespace quorvane::configsync
