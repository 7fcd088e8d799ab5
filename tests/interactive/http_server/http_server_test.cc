#include "interactive/http_server/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "interactive/http_server/jsend.h"
#include "zell/logp.h"

namespace quorvane::http_server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class FakeGroups : public GroupOffsetQuery {
 public:
  GroupMembers GetActiveSourceGroupMembers(const std::string& group) const override {
    std::lock_guard lk(mu_);
    asked_.push_back(group);
    if (group == "lab") return GroupMembers{3, -5, 40};
    return {};
  }
  std::vector<std::string> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

registry::Command Cmd(std::vector<std::string> words, registry::ShowFunction show,
                      registry::JSONFunction json = {}) {
  return registry::Command{std::move(words), std::move(show), std::move(json)};
}

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    registry::RegisterBaseCommands(commands_);
    commands_.RegisterCommand(Cmd(
        {"show", "ptp", "peers"}, [](auto&, auto*) { return std::string("peers text"); },
        [](const std::vector<std::string>&) {
          registry::JSONReply r;
          r.data["peers"] = nlohmann::ordered_json::array();
          return r;
        }));
    commands_.RegisterCommand(
        Cmd({"show", "lines"}, [](auto&, auto*) { return std::string("a\r\nb"); }));
    commands_.RegisterCommand(Cmd(
        {"show", "nan"}, [](auto&, auto*) { return std::string(); },
        [](const std::vector<std::string>&) {
          registry::JSONReply r;
          r.data["v"] = std::nan("");
          return r;
        }));
    commands_.RegisterCommand(Cmd(
        {"show", "boom"}, [](auto&, auto*) -> std::string { throw std::runtime_error("kaput"); }));
    commands_.RegisterCommand(
        Cmd({"show", "args"}, [](const std::vector<std::string>& args, auto*) {
          std::string out = "args:";
          for (const auto& a : args) out += "[" + a + "]";
          return out;
        }));
    snapshots_.SetHTTPUMT({});
  }

  HttpServer MakeServer(bool cli_show) {
    HttpServerOptions o;
    o.bind_port = 0;
    o.cli_show_enable = cli_show;
    return HttpServer(o, snapshots_, groups_, commands_, logging::NewLogger("HTTPServer"));
  }

  StatusSnapshots snapshots_;
  FakeGroups groups_;
  registry::Registry commands_;
};

TEST(HttpPathsTest, CommandFromPath) {
  struct Case {
    const char* path;
    const char* line;
  } cases[] = {
      {"/cli/show/ptp/peers", "show ptp peers"},
      {"/cli/show/ptp//peers/", "show ptp peers"},
      {"/cli/show/", "show"},
      {"///cli/show/version///", "show version"},
      {"/cli/show/a b/c", "show a b c"},  // a decoded blank stays a blank
  };
  for (const auto& c : cases) EXPECT_EQ(CommandFromPath(c.path), c.line) << c.path;
}

TEST(HttpPathsTest, GroupNameFromTarget) {
  EXPECT_EQ(GroupNameFromTarget("/group/offset/core"), "core");
  EXPECT_EQ(GroupNameFromTarget("/group/offset/"), "");
  EXPECT_EQ(GroupNameFromTarget("/group/offset/core?x=1"), "core?x=1");
  EXPECT_EQ(GroupNameFromTarget("/group/offset/a/b/c"), "a");
  EXPECT_EQ(GroupNameFromTarget("/group/offset/a%20b"), "a%20b");
  EXPECT_EQ(GroupNameFromTarget("http://h"), std::nullopt);
}

TEST(HttpPathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/status", "/status"}, {"//status", "/status"},
      {"/a/./b", "/a/b"},     {"/a/../status", "/status"},
      {"/../..", "/"},        {"/group/offset/", "/group/offset/"},
      {"/x//y/", "/x/y/"},    {"", "/"},
      {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(JSendTest, StatusCodesAndEncodingFailure) {
  EXPECT_EQ(jsend::HTTPStatusFor("fail"), 400);
  EXPECT_EQ(jsend::HTTPStatusFor("error"), 500);
  EXPECT_EQ(jsend::HTTPStatusFor("success"), 200);
  EXPECT_EQ(jsend::HTTPStatusFor("whatever"), 200);

  auto ok = jsend::Encode(200, {.Status = "success", .Data = {{"a", 1}}, .Message = ""});
  EXPECT_EQ(ok.http_status, 200);
  EXPECT_EQ(ok.body, "{\n  \"status\": \"success\",\n  \"data\": {\n    \"a\": 1\n  }\n}\n");

  auto bad = jsend::Encode(200, {.Status = "success", .Data = {{"v", INFINITY}}, .Message = ""});
  EXPECT_EQ(bad.http_status, 500);
  EXPECT_THAT(bad.body, StartsWith("{\n  \"status\": \"error\",\n  \"message\": \"unable to encode "
                                   "response: json: unsupported value: +Inf\"\n}\n"));
}

// Routing, status codes, content types and bodies, without sockets.
TEST_F(HttpServerTest, RoutesAnswerAsSpecified) {
  HttpServer server = MakeServer(true);
  struct Case {
    const char* target;
    int status;
    const char* content_type;
    const char* body;  // exact, or null to skip
    const char* location = "";
  } cases[] = {
      {"/status", 200, "text/plain; charset=utf-8", "null\n"},
      {"/umt", 200, "text/plain; charset=utf-8", "{\n\t\"masters\": []\n}\n"},
      {"/group/offset/lab", 200, "application/json",
       "{\n  \"group\": \"lab\",\n  \"sources\": 3,\n  \"min_offset\": -5,\n"
       "  \"max_offset\": 40,\n  \"uptime\": 0,\n  \"error\": \"\"\n}"},
      {"/group/offset/", 200, "application/json",
       "{\n  \"group\": \"\",\n  \"sources\": 0,\n  \"min_offset\": 9223372036854775807,\n"
       "  \"max_offset\": -9223372036854775808,\n  \"uptime\": 0,\n  \"error\": \"\"\n}"},
      {"/group/offset/a<b", 200, "application/json", nullptr},
      {"/group/offset", 301, "text/plain; charset=utf-8", "", "/group/offset/"},
      {"/group/offset?x=1", 301, "text/plain; charset=utf-8", "", "/group/offset/?x=1"},
      {"/cli/show", 301, "text/plain; charset=utf-8", "", "/cli/show/"},
      {"//status", 301, "text/plain; charset=utf-8", "", "/status"},
      {"/x/../umt?a=b", 301, "text/plain; charset=utf-8", "", "/umt?a=b"},
      // A control character must not reach the header as itself.
      {"/a/..//%0d%0aSet-Cookie:x", 301, "text/plain; charset=utf-8", "", "/%0D%0ASet-Cookie:x"},
      {"/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/status/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/cli/show/version", 200, "text/plain; charset=utf-8", nullptr},
      {"/cli/show/lines", 200, "text/plain; charset=utf-8", "a\r\nb\n"},
      {"/cli/show/args/x%20y/z", 200, "text/plain; charset=utf-8", "args:[x][y][z]\n"},
      {"/cli/show/boom", 200, "text/plain; charset=utf-8",
       "error: internal error running 'show boom': kaput\n\n"},
      {"/cli/show/ptp/peers?format=json", 200, "application/json",
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"peers\": []\n  }\n}\n"},
      {"/cli/show/lines?x=1&format=json&format=text", 200, "application/json",
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"format\": \"text\",\n"
       "    \"command\": \"show lines\",\n    \"output\": \"a\\nb\"\n  }\n}\n"},
      {"/cli/show/nothing?format=json", 400, "application/json",
       "{\n  \"status\": \"fail\",\n  \"message\": \"unknown command\"\n}\n"},
      {"/cli/show/boom?format=json", 500, "application/json",
       "{\n  \"status\": \"error\",\n  \"message\": \"internal error running 'show boom': "
       "kaput\"\n}"
       "\n"},
      {"/cli/show/nan?format=json", 500, "application/json",
       "{\n  \"status\": \"error\",\n  \"message\": \"unable to encode response: json: "
       "unsupported value: NaN\"\n}\n"},
      {"/cli/show/ptp/peers?format=JSON", 200, "text/plain; charset=utf-8", "peers text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = server.Handle("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.location, c.location);
  }
  EXPECT_THAT(server.Handle("GET", "/cli/show/version").body,
              StartsWith("-- Quorvane version 2.4.8 running --"));
  EXPECT_THAT(server.Handle("GET", "/group/offset/a<b").body, HasSubstr("\"a\\u003cb\""));
  // The raw target names the group: query and escapes stay in the name.
  server.Handle("GET", "/group/offset/core?x=1");
  server.Handle("GET", "/group/offset/a%2Fb");
  auto asked = groups_.asked();
  EXPECT_THAT(asked, ::testing::ElementsAre("lab", "", "a<b", "a<b", "core?x=1", "a%2Fb"));
}

TEST_F(HttpServerTest, EveryMethodIsRoutedAlike) {
  HttpServer server = MakeServer(true);
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(server.Handle(m, "/umt").status, 200) << m;
  }
}

TEST_F(HttpServerTest, CLIShowIsAbsentUnlessEnabled) {
  HttpServer server = MakeServer(false);
  for (const char* t :
       {"/cli/show/version", "/cli/show/", "/cli/show", "/cli/show/x?format=json"}) {
    Reply r = server.Handle("GET", t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, "404 page not found\n") << t;
  }
}

TEST_F(HttpServerTest, StatusFollowsTheSnapshot) {
  HttpServer server = MakeServer(false);
  snapshots_.SetHTTPTimeSourcesStatus({});
  EXPECT_EQ(server.Handle("GET", "/status").body, "[]\n");
}

// Over a real socket: headers, limits, and that bad requests leave the server serving.
TEST_F(HttpServerTest, ServesOverLoopback) {
  HttpServer server = MakeServer(true);
  ASSERT_TRUE(server.Start().ok());
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());

  auto res = client.Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "null\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");

  res = client.Get("/nothing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");

  res = client.Get("/cli/show/ptp/peers?format=json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  // Several MB of body: refused unread, and the server goes on.
  std::string big(8 << 20, 'x');
  res = client.Post("/status", big, "text/plain");
  if (res) {
    EXPECT_EQ(res->status, 413);
  }
  // A URL beyond the request-line limit.
  res = client.Get(("/group/offset/" + std::string(3 << 20, 'a')).c_str());
  if (res) {
    EXPECT_EQ(res->status, 414);
  }
  // No route takes a body: even a small one is refused, and an empty one is not a body.
  res = client.Post("/umt", "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  res = client.Post("/umt", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  httplib::Client again("127.0.0.1", server.port());
  res = again.Get("/umt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  server.Stop();
  server.Stop();
  EXPECT_FALSE(again.Get("/umt"));
}

TEST_F(HttpServerTest, RunEndsWithTheStopSignalAndReportsBindFailures) {
  // Hold a port so the second server cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  HttpServerOptions o;
  o.bind_port = static_cast<std::uint16_t>(taken);
  HttpServer busy(o, snapshots_, groups_, commands_, logging::NewLogger("HTTPServer"));
  zell::StartLogCapture();
  StopSignal never;
  busy.Run(never);  // returns at once
  auto logs = zell::TakeCapturedLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0],
              HasSubstr(fmt::format("Unable to start http server: listen tcp 127.0.0.1:{}: "
                                    "bind: address already in use",
                                    taken)));
  ::close(holder);

  HttpServer server = MakeServer(false);
  StopSignal stop;
  std::jthread runner([&] { server.Run(stop); });
  for (int i = 0; i < 500 && server.port() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/umt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  stop.Stop();
  runner.join();
  httplib::Client after("127.0.0.1", server.port());
  EXPECT_FALSE(after.Get("/umt"));
}

}  // namespace
}  // namespace quorvane::http_server
