// The status server against the real curl and jq clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fixture.h"
#include "interactive/http_server/http_server.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace quorvane::http_server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::Have;

// Runs a shell command line made only of test constants; returns its standard output.
std::string Sh(const std::string& cmd) { return test_support::Sh(cmd).out; }

// The last response of one curl run, split up; `status` stays 0 if no response head came back.
struct Answer {
  std::string head;  // status line and headers
  std::string body;
  int status = 0;
};

class HttpStatusPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("curl") || !Have("jq")) GTEST_SKIP() << "curl or jq missing";
    fixture::RegisterCommands(commands_);
  }

  // Kept out of SetUp because each test chooses whether the show commands are exposed. Port 0
  // takes any free port, which Url then asks the server for.
  void Serve(bool cli_show) {
    HttpServerOptions o;
    o.bind_port = 0;
    o.cli_show_enable = cli_show;
    server_ = std::make_unique<HttpServer>(o, snapshots_, groups_, commands_,
                                           logging::NewLogger("HTTPServer"));
    ASSERT_TRUE(server_->Start().ok());
  }

  // Needs a running server. The single quotes keep the shell away from `?`, `<` and the like, so a
  // path must not contain one itself.
  std::string Url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(server_->port()) + path + "'";
  }

  Answer Curl(const std::string& path, const std::string& extra = "") {
    // --path-as-is stops curl from tidying "/./" on its own, so the server's path cleaning is what
    // gets tested.
    std::string raw = Sh("curl -sS -i --path-as-is " + extra + " " + Url(path));
    Answer a;
    // With -L every hop has a head of its own; the body follows the last one.
    std::string_view rest(raw);
    while (rest.starts_with("HTTP/1.")) {
      auto sep = rest.find("\r\n\r\n");
      if (sep == std::string_view::npos) break;
      // Cutting at sep + 2 keeps the CRLF of the last header, so a check for "Name: value\\r\\n"
      // works for that one too.
      a.head = std::string(rest.substr(0, sep + 2));
      // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 301 ..." yields 301.
      a.status = std::atoi(a.head.c_str() + 9);
      rest.remove_prefix(sep + 4);
    }
    a.body = std::string(rest);
    return a;
  }

  // Sends a request of its own, separate from any Curl call. The filter sits in single quotes and
  // may not contain them; the result is compact and ends with jq's newline.
  std::string Jq(const std::string& path, const std::string& filter) {
    return Sh("curl -sS " + Url(path) + " | jq -c '" + filter + "'");
  }

  StatusSnapshots snapshots_;
  fixture::LabGroup groups_;
  registry::Registry commands_;
  // Declared last so that it is destroyed first, while the snapshots, groups and commands it was
  // given still exist.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpStatusPeerTest, StatusAndMasterTableFollowTheirSnapshots) {
  Serve(false);
  Answer a = Curl("/status");
  EXPECT_EQ(a.status, 200);
  // A snapshot never set reads as null; one set to an empty list reads as [], as checked below.
  EXPECT_EQ(a.body, "null\n");
  EXPECT_THAT(a.head, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(a.head, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_EQ(Jq("/umt", ".masters"), "null\n");

  snapshots_.SetHTTPTimeSourcesStatus({});
  EXPECT_EQ(Curl("/status").body, "[]\n");

  snapshots_.SetHTTPTimeSourcesStatus(fixture::TimeSources());
  snapshots_.SetHTTPUMT(fixture::Masters());
  a = Curl("/status");
  EXPECT_TRUE(a.body.starts_with("[\n\t{\n\t\t\"source\": \"ptp://10.0.0.10\",\n"));
  EXPECT_TRUE(a.body.ends_with("\n]\n"));
  // jq gives null for a missing key as well as for a null value, so only has() proves that
  // configured_name is left out.
  EXPECT_EQ(Jq("/status",
               "[length, .[0].peer_identity.id, .[1].peer_identity, .[0].configured_name,"
               " (.[1] | has(\"configured_name\"))]"),
            "[12,\"12D3KooWpeer0\",null,\"site-0\",false]\n");
  // keys_unsorted keeps the order of the document, where keys would sort. Entry 0 is used because
  // it carries both optional fields.
  EXPECT_EQ(Jq("/status", ".[0] | keys_unsorted"),
            "[\"source\",\"log_name\",\"configured_name\",\"protocol\",\"priority\",\"offset_ns\","
            "\"path_delay_ns\",\"ema_ns\",\"rms_ns\",\"monitor_only\",\"filtered\",\"update_time\","
            "\"peer_identity\"]\n");
  // The pipe binds looser than the commas, so all three filters apply to .masters. 6 is two
  // contexts of three rows, and 20061 is the fixture's 0x4E5D.
  EXPECT_EQ(Jq("/umt", "[.masters | length, .[0].port_id, .[0].offset_scaled_log_varinace]"),
            "[6,\"{001B21FFFE010200}:1\",20061]\n");
}

TEST_F(HttpStatusPeerTest, GroupOffsets) {
  Serve(false);
  Answer a = Curl("/group/offset/lab");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.head, HasSubstr("Content-Type: application/json\r\n"));
  // Two-space indent and no final newline, unlike /status, which uses tabs and ends with one.
  EXPECT_EQ(a.body,
            "{\n  \"group\": \"lab\",\n  \"sources\": 3,\n  \"min_offset\": -5,\n"
            "  \"max_offset\": 40,\n  \"uptime\": 0,\n  \"error\": \"\"\n}");
  // jq reads numbers as doubles: compare the extreme bounds in the raw text.
  a = Curl("/group/offset/nobody");
  EXPECT_THAT(a.body, HasSubstr("\"sources\": 0,\n  \"min_offset\": 9223372036854775807,\n"
                                "  \"max_offset\": -9223372036854775808,"));
  EXPECT_EQ(Jq("/group/offset/", ".group"), "\"\"\n");
  // The group name is everything after the prefix, query included; an empty name is accepted as
  // well.
  EXPECT_EQ(Jq("/group/offset/core?x=1", ".group"), "\"core?x=1\"\n");
  // Checked in the raw body, since jq would decode the escape back to "<".
  EXPECT_THAT(Curl("/group/offset/a<b").body, HasSubstr("\"group\": \"a\\u003cb\""));

  // Without the final slash the answer is a redirect that keeps the query; curl does not follow it
  // here, so the 301 itself is visible.
  a = Curl("/group/offset?y=2");
  EXPECT_EQ(a.status, 301);
  EXPECT_THAT(a.head, HasSubstr("Location: /group/offset/?y=2\r\n"));
}

TEST_F(HttpStatusPeerTest, ShowCommandsAsTextAndJSend) {
  Serve(true);
  Answer a = Curl("/cli/show/version");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.starts_with("-- Quorvane version 2.4.8 running --\n\r")) << a.body;
  EXPECT_THAT(a.head, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));

  a = Curl("/cli/show/ptp/peers?format=json");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.ends_with("}\n"));
  EXPECT_EQ(
      Jq("/cli/show/ptp/peers?format=json", "[.status, .data.peers[0].peer_id, has(\"message\")]"),
      "[\"success\",\"12D3KooWpeer0\",false]\n");
  // A command without a data handler still answers in JSON: its text is wrapped with its format
  // and command name, and CRLF becomes a plain newline.
  EXPECT_EQ(Jq("/cli/show/configuration/timesources?format=json",
               "[.status, .data.format, .data.command, .data.output]"),
            "[\"success\",\"text\",\"show configuration timesources\","
            "\"Source 0\\n  uri:                   ntp://10.0.0.1\\n\"]\n");
  a = Curl("/cli/show/nothing?format=json");
  // An unknown command is a "fail" with 400 and a message in place of data, while a reply that
  // cannot be encoded, below, gives 500.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Jq("/cli/show/nothing?format=json", "[.status, .message, has(\"data\")]"),
            "[\"fail\",\"unknown command\",false]\n");
  a = Curl("/cli/show/nan?format=json");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Jq("/cli/show/nan?format=json", ".message"),
            "\"unable to encode response: json: unsupported value: NaN\"\n");
  EXPECT_EQ(Curl("/cli/show/nothing").body, "Unknown Command\n");

  // Redirects: to the subtree, and from unclean paths, keeping the query.
  a = Curl("/cli/show?format=json");
  EXPECT_EQ(a.status, 301);
  EXPECT_THAT(a.head, HasSubstr("Location: /cli/show/?format=json\r\n"));
  // -L follows the redirect to the cleaned path, so the status checked is that of the last hop.
  a = Curl("//cli/show/./version", "-L");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.starts_with("-- Quorvane version"));
}

TEST_F(HttpStatusPeerTest, CLIShowOffAnswers404) {
  Serve(false);
  // The bare /cli/show gives 404 too, not the redirect seen when the commands are on.
  for (const char* p : {"/cli/show/version", "/cli/show/ptp/peers?format=json", "/cli/show"}) {
    Answer a = Curl(p);
    EXPECT_EQ(a.status, 404) << p;
    EXPECT_EQ(a.body, "404 page not found\n") << p;
  }
}

TEST_F(HttpStatusPeerTest, HugeBodiesAndURLsLeaveTheServerServing) {
  Serve(true);
  test_support::TempDir dir("qvhttp");
  {
    // The inner scope closes the stream, so all 8 MiB are in the file before curl reads it.
    std::ofstream big(dir / "body");
    big << std::string(8 << 20, 'x');
  }
  Answer a = Curl("/status", "--data-binary @" + (dir / "body").string());
  EXPECT_EQ(a.status, 413);
  // The longest URL a command line can carry; the unit test sends several MB.
  std::string code =
      Sh("curl -sS -o /dev/null -w '%{http_code}' " + Url("/cli/show/" + std::string(100000, 'a')));
  // Compared as text because curl's -w prints the code to standard output, with the body sent to
  // /dev/null.
  EXPECT_EQ(code, "414");
  // An ordinary request after both refusals shows that the server still answers.
  EXPECT_EQ(Curl("/umt").status, 200);
}

}  // namespace
}  // namespace quorvane::http_server
