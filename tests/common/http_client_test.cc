// The shared HTTP client against loopback fakes: plain, TLS and unix socket.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/http/client.h"
#include "support/http_fakes.h"

namespace quorvane::http {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test_support::Hang;
using test_support::TcpHttpServer;

class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { test_support::UnsetProxyEnvironment(); }
  void TearDown() override { hang_.Release(); }

  // Routes: /echo, /hang, /big?n=, /status/<code>, /cookie/set, /cookie/get, /redirect-ftp.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    if (req.path == "/hang") {
      hang_.Wait();
      res.set_content("late", "text/plain");
    } else if (req.path == "/big") {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    } else if (req.path == "/chunked-big") {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        std::string chunk(1000, 'y');
        for (int i = 0; i < 20; ++i) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
        }
        sink.done();
        return true;
      });
    } else if (req.path.rfind("/status/", 0) == 0) {
      res.status = std::stoi(req.path.substr(8));
      res.set_content("no", "text/plain");
    } else if (req.path == "/cookie/set") {
      res.set_header("Set-Cookie", "sid=42; Path=/");
    } else if (req.path == "/cookie/get") {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    } else if (req.path == "/redirect-big") {
      res.status = 302;
      res.set_header("Location", "/big?n=3000");
      res.set_content("this body belongs to the redirect", "text/plain");
    } else if (req.path == "/redirect-ftp") {
      res.status = 302;
      res.set_header("Location", "ftp://127.0.0.1/x");
    } else {
      res.set_header("X-Mixed-Case", "yes");
      res.set_content(req.method + " " + req.get_header_value("Authorization") + " " +
                          req.get_header_value("Content-Type") + " " + req.body,
                      "text/plain");
    }
  }

  test_support::Handler handler() {
    return [this](const httplib::Request& q, httplib::Response& r) { Handle(q, r); };
  }

  Request Get(int port, std::string path) {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.timeout = 5s;
    return r;
  }

  Hang hang_;
  std::atomic<int> requests_{0};
};

TEST_F(HttpClientTest, ExchangeCarriesMethodBodyCredentialsAndHeaders) {
  TcpHttpServer srv(handler());
  ASSERT_TRUE(srv.ok());
  Client c;
  Request r = Get(srv.port(), "/echo");
  r.method = "POST";
  r.body = "{}";
  r.headers = {"Content-Type: application/json"};
  r.basic_auth = BasicCredentials{"admin", "pw"};
  Reply rep = c.Perform(r);
  ASSERT_TRUE(rep.ok()) << rep.error;
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.status_text, "200 OK");
  EXPECT_EQ(rep.body, "POST Basic YWRtaW46cHc= application/json {}");
  EXPECT_EQ(rep.headers.Get("x-MIXED-case").value_or(""), "yes");
  EXPECT_FALSE(rep.headers.Get("X-Absent").has_value());

  rep = c.Perform(Get(srv.port(), "/status/401"));
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep.status, 401);
  EXPECT_EQ(rep.status_text, "401 Unauthorized");
}

TEST_F(HttpClientTest, RefusesUnusableRequestsWithoutIo) {
  TcpHttpServer srv(handler());
  ASSERT_TRUE(srv.ok());
  Client c;
  struct Case {
    std::string name;
    Request req;
    Failure want;
  };
  Request no_limit = Get(srv.port(), "/echo");
  no_limit.timeout = 0ms;
  Request creds = Get(srv.port(), "/echo");
  creds.url = "http://admin:secret@127.0.0.1:" + std::to_string(srv.port()) + "/echo";
  StopSignal stopped;
  stopped.Stop();
  Request pre_stopped = Get(srv.port(), "/echo");
  pre_stopped.stop = &stopped;
  Request ftp = Get(srv.port(), "/echo");
  ftp.url = "ftp://127.0.0.1:" + std::to_string(srv.port()) + "/";
  Request file = Get(srv.port(), "/echo");
  file.url = "file:///etc/passwd";
  Request https_only = Get(srv.port(), "/echo");
  https_only.protocols = Protocols::kHttpsOnly;
  for (const Case& k :
       std::vector<Case>{{"no time limit", no_limit, Failure::kInvalidRequest},
                         {"credentials in URL", creds, Failure::kInvalidRequest},
                         {"stopped before", pre_stopped, Failure::kAborted},
                         {"ftp", ftp, Failure::kTransport},
                         {"file", file, Failure::kTransport},
                         {"http when https only", https_only, Failure::kTransport}}) {
    Reply rep = c.Perform(k.req);
    EXPECT_EQ(rep.failure, k.want) << k.name << ": " << rep.error;
    EXPECT_EQ(rep.error.find("secret"), std::string::npos) << k.name;
  }
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HttpClientTest, RedirectToAnotherProtocolIsNotFollowed) {
  TcpHttpServer srv(handler());
  ASSERT_TRUE(srv.ok());
  Client c;
  Request r = Get(srv.port(), "/redirect-ftp");
  r.max_redirects = 3;
  Reply rep = c.Perform(r);
  EXPECT_EQ(rep.failure, Failure::kTransport);
}

TEST_F(HttpClientTest, ReplyBodiesAreBounded) {
  TcpHttpServer srv(handler());
  ASSERT_TRUE(srv.ok());
  Client c;
  Request r = Get(srv.port(), "/big?n=1000");
  r.max_reply_bytes = 1000;
  EXPECT_TRUE(c.Perform(r).ok());
  r = Get(srv.port(), "/big?n=1001");
  r.max_reply_bytes = 1000;
  Reply rep = c.Perform(r);
  EXPECT_EQ(rep.failure, Failure::kTooLarge);
  EXPECT_TRUE(rep.body.empty());
  r = Get(srv.port(), "/chunked-big");  // no declared length
  r.max_reply_bytes = 5000;
  EXPECT_EQ(c.Perform(r).failure, Failure::kTooLarge);
  // The client stays usable.
  EXPECT_TRUE(c.Perform(Get(srv.port(), "/echo")).ok());
}

// Records what a body sink is given; refuses at Start when told to.
struct RecordingSink : BodySink {
  bool refuse = false;
  std::vector<long> starts;
  std::string body;
  bool Start(long status, const Headers&) override {
    EXPECT_TRUE(body.empty()) << "body before Start";
    starts.push_back(status);
    return !refuse;
  }
  bool Write(std::string_view piece) override {
    body.append(piece);
    return true;
  }
};

TEST_F(HttpClientTest, BodySinkSeesOnlyTheFinalResponse) {
  TcpHttpServer srv(handler());
  ASSERT_TRUE(srv.ok());
  Client c;
  {
    RecordingSink sink;
    Request r = Get(srv.port(), "/redirect-big");
    r.max_redirects = 3;
    r.sink = &sink;
    Reply rep = c.Perform(r);
    ASSERT_TRUE(rep.ok()) << rep.error;
    EXPECT_EQ(rep.status, 200);
    EXPECT_TRUE(rep.body.empty());
    EXPECT_EQ(sink.starts, std::vector<long>{200});
    EXPECT_EQ(sink.body, std::string(3000, 'x'));
  }
  {
    RecordingSink sink;  // no body at all: Start still comes, once
    Request r = Get(srv.port(), "/cookie/set");
    r.sink = &sink;
    EXPECT_TRUE(c.Perform(r).ok());
    EXPECT_EQ(sink.starts, std::vector<long>{200});
  }
  {
    RecordingSink sink;
    sink.refuse = true;
    Request r = Get(srv.port(), "/status/404");
    r.sink = &sink;
    Reply rep = c.Perform(r);
    EXPECT_EQ(rep.failure, Failure::kRefused);
    EXPECT_EQ(rep.status, 404);
    EXPECT_TRUE(sink.body.empty());
  }
  {
    RecordingSink sink;  // the bound holds for a sink too
    Request r = Get(srv.port(), "/chunked-big");
    r.max_reply_bytes = 5000;
    r.sink = &sink;
    EXPECT_EQ(c.Perform(r).failure, Failure::kTooLarge);
    EXPECT_LE(sink.body.size(), 5000u);
  }
}

TEST_F(HttpClientTest, TimeLimitEndsAHangingRequest) {
  TcpHttpServer srv(handler());
  ASSERT_TRUE(srv.ok());
  Client c;
  Request r = Get(srv.port(), "/hang");
  r.timeout = 300ms;
  auto t0 = Steady::now();
  Reply rep = c.Perform(r);
  EXPECT_EQ(rep.failure, Failure::kTimedOut);
  EXPECT_LT(Steady::now() - t0, 3s);
  hang_.Release();  // before the server waits for its handler
}

TEST_F(HttpClientTest, StopAbortsAHangingRequestPromptly) {
  TcpHttpServer srv(handler());
  ASSERT_TRUE(srv.ok());
  Client c;
  StopSignal stop;
  Request r = Get(srv.port(), "/hang");
  r.timeout = 60s;
  r.stop = &stop;
  Reply rep;
  std::thread t([&] { rep = c.Perform(r); });
  while (requests_.load() == 0) std::this_thread::sleep_for(1ms);
  auto t0 = Steady::now();
  stop.Stop();
  t.join();
  EXPECT_EQ(rep.failure, Failure::kAborted);
  EXPECT_LT(Steady::now() - t0, 1s);
  hang_.Release();
}

TEST_F(HttpClientTest, CookiesStayInMemoryWhenAsked) {
  TcpHttpServer srv(handler());
  ASSERT_TRUE(srv.ok());
  Client with(ClientOptions{.cookies = true});
  Client without;
  for (Client* c : {&with, &without}) ASSERT_TRUE(c->Perform(Get(srv.port(), "/cookie/set")).ok());
  EXPECT_EQ(with.Perform(Get(srv.port(), "/cookie/get")).body, "sid=42");
  EXPECT_EQ(without.Perform(Get(srv.port(), "/cookie/get")).body, "");
}

TEST_F(HttpClientTest, UnixSocketTransport) {
  test_support::TempDir dir("qv_http_unix");
  test_support::UnixHttpServer srv((dir / "api.sock").string(), handler());
  ASSERT_TRUE(srv.ok());
  Client c;
  Request r;
  r.url = "http://localhost/echo";
  r.unix_socket_path = srv.path();
  r.timeout = 5s;
  r.method = "POST";
  r.body = "x";
  r.headers = {"Content-Type: text/plain"};
  Reply rep = c.Perform(r);
  ASSERT_TRUE(rep.ok()) << rep.error;
  EXPECT_EQ(rep.body, "POST  text/plain x");
  EXPECT_EQ(rep.status_text, "200 OK");
}

TEST_F(HttpClientTest, TlsVerifiesChainAndName) {
  test_support::TestCA ca;
  ASSERT_TRUE(ca.ok()) << "openssl failed in " << ca.dir();
  TcpHttpServer good(handler(), "127.0.0.1", ca.server_cert(), ca.server_key());
  TcpHttpServer untrusted(handler(), "127.0.0.1", ca.untrusted_cert(), ca.untrusted_key());
  ASSERT_TRUE(good.ok() && untrusted.ok());
  Client c;
  auto req = [&](int port, std::string host) {
    Request r;
    r.url = "https://" + host + ":" + std::to_string(port) + "/echo";
    r.ca_file = ca.ca_file();
    // Generous: an instrumented handshake on a loaded machine can take seconds, and a time-out
    // would pass as the transport failure the refusals below expect.
    r.timeout = 30s;
    return r;
  };
  EXPECT_TRUE(c.Perform(req(good.port(), "127.0.0.1")).ok());
  EXPECT_TRUE(c.Perform(req(good.port(), "localhost")).ok());
  // Chain not trusted.
  EXPECT_EQ(c.Perform(req(untrusted.port(), "127.0.0.1")).failure, Failure::kTransport);
  // The system store does not know the test CA.
  Request sys = req(good.port(), "127.0.0.1");
  sys.ca_file.clear();
  EXPECT_EQ(c.Perform(sys).failure, Failure::kTransport);
  // Name mismatch: the certificate names 127.0.0.1, ::1 and localhost, not 127.0.0.2, where a
  // server with that certificate listens too (the handshake, not the connect, must fail).
  TcpHttpServer other(handler(), "127.0.0.2", ca.server_cert(), ca.server_key());
  ASSERT_TRUE(other.ok());
  Reply mismatch = c.Perform(req(other.port(), "127.0.0.2"));
  EXPECT_EQ(mismatch.failure, Failure::kTransport);
  EXPECT_EQ(requests_.load(), 2) << mismatch.error;
  // Trust passed as PEM text.
  Request pem = req(good.port(), "127.0.0.1");
  pem.ca_file.clear();
  std::ifstream in(ca.ca_file());
  pem.ca_pem.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(c.Perform(pem).ok());
}

TEST(HttpURL, HostsPortsAndSegments) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  for (const Case& k : std::vector<Case>{
           {"127.0.0.1", 80, "http://127.0.0.1:80/p"},
           {"sw1.lab", 0, "http://sw1.lab/p"},
           {"::1", 443, "http://[::1]:443/p"},
           {"fe80::1%eth0", 0, "http://[fe80::1%25eth0]/p"},
           {"[::1]", 8080, "http://[::1]:8080/p"},
           {"::ffff:1.2.3.4", 1, "http://[::ffff:1.2.3.4]:1/p"},
       }) {
    std::string url = BuildURL("http", k.host, k.port, "/p");
    EXPECT_EQ(url, k.want) << k.host;
    CURLU* u = curl_url();
    EXPECT_EQ(curl_url_set(u, CURLUPART_URL, url.c_str(), 0), CURLUE_OK) << url;
    curl_url_cleanup(u);
  }
  EXPECT_EQ(EscapePathSegment("PTP-1_a.b~"), "PTP-1_a.b~");
  EXPECT_EQ(EscapePathSegment("../x/y?z#%"), "..%2Fx%2Fy%3Fz%23%25");
  EXPECT_EQ(EscapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(EscapePathSegment("."), "%2E");
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(599), "599");
}

}  // namespace
}  // namespace quorvane::http
