// The eAPI client against the fake switch over TCP, TLS and a unix socket.
#include "eapi/eapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "eapi/config.h"
#include "eapi/module/show.h"
#include "support/eapi_fake.h"

namespace quorvane::eapi {
namespace {

using namespace std::chrono_literals;
using module::ShowHostname;
using module::ShowPTP;
using test_support::EapiReply;
using test_support::FakeSwitch;
using test_support::SwitchReplyBody;

class EapiTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite. A proxy set in the environment could draw the
  // requests for the fake switch away from it.
  static void SetUpTestSuite() { test_support::UnsetProxyEnvironment(); }

  // The request id is the process id written as a JSON string, so expected bodies have to be put
  // together at run time.
  static std::string Pid() { return std::to_string(::getpid()); }
};

TEST_F(EapiTest, CallOverHttpSendsTheRequestAndFillsRecords) {
  // The fake gives its list of replies out in order, one for a request; here a single reply
  // carries the results of both commands.
  FakeSwitch sw(FakeSwitch::Kind::kTcp, {{200, SwitchReplyBody("sw1", "-12")}});
  ASSERT_TRUE(sw.ok());
  auto node = Connect("http", "127.0.0.1", "ad\nmin", "pa\nss", sw.port());
  ASSERT_TRUE(node.ok()) << node.message();
  // The handle works on a plain pointer to the node, so the node has to stay in scope until the
  // last call.
  auto h = GetHandle(node->get(), "json");
  ASSERT_TRUE(h.ok());
  ShowPTP ptp;
  ShowHostname host;
  // Records are filled through these pointers during Call, and results are matched to them by
  // position: the first result goes to ptp, the second to host.
  ASSERT_TRUE((*h)->AddCommand(&ptp).ok());
  ASSERT_TRUE((*h)->AddCommand(&host).ok());
  Status st = (*h)->Call();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(host.Hostname, "sw1");
  EXPECT_EQ(host.Fqdn, "sw1.lab");
  EXPECT_EQ(ptp.PtpMode, "ptpBoundaryClock");
  EXPECT_EQ(ptp.PtpClockSummary_.OffsetFromMaster, -12);
  // A double of this size can hold only multiples of 256, so an exact match shows that the number
  // was not parsed as floating point.
  EXPECT_EQ(ptp.PtpClockSummary_.CurrentPtpSystemTime, 1734430000123456789);  // beyond 2^53
  EXPECT_EQ(ptp.PtpClockSummary_.MeanPathDelay, 512);
  EXPECT_DOUBLE_EQ(ptp.PtpClockSummary_.Skew, 1.0000021);
  EXPECT_EQ(ptp.PtpIntfSummaries.at("Ethernet2").PortState, "psMaster");

  auto seen = sw.seen();
  // Both commands travelled in one request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/command-api");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":)"
                          R"(["show ptp","show hostname"],"format":"json"},"id":")" +
                              Pid() + "\"}");
  // Newlines are taken out of the credentials: "admin:pass".
  EXPECT_EQ(seen[0].authorization, "Basic YWRtaW46cGFzcw==");
}

TEST_F(EapiTest, EnableStepAndFormatAsGiven) {
  // Three results: the enable step's, then the two commands'.
  std::string body =
      R"({"jsonrpc":"2.0","id":"1","result":[{},{"hostname":"a"},{"hostname":"b"}]})";
  // The first result answers the enable step and must be skipped. If it were counted, a would stay
  // empty, b would get "a", and three results would not fit two commands.
  FakeSwitch sw(FakeSwitch::Kind::kTcp, {{200, body}});
  ASSERT_TRUE(sw.ok());
  auto node = Connect("http", "127.0.0.1", "", "", sw.port());
  ASSERT_TRUE(node.ok());
  (*node)->EnableAuthentication("en\"pw");
  // The encoding is accepted in any letter case and sent on as written, hence "JSON" in the
  // expected body.
  auto h = GetHandle(node->get(), "JSON");
  ASSERT_TRUE(h.ok());
  ShowHostname a, b;
  ASSERT_TRUE((*h)->AddCommand(&a).ok());
  ASSERT_TRUE((*h)->AddCommand(&b).ok());
  ASSERT_TRUE((*h)->Call().ok());
  EXPECT_EQ(a.Hostname, "a");
  EXPECT_EQ(b.Hostname, "b");
  // The enable step comes first in the list as an object with its password as input, while plain
  // commands are strings. The quote in the password has to be escaped, or the body would not be
  // valid JSON.
  EXPECT_EQ(sw.seen().at(0).body,
            R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":[{"cmd":"enable",)"
            R"("input":"en\"pw"},"show hostname","show hostname"],"format":"JSON"},"id":")" +
                Pid() + "\"}");
  // With no credentials given, the header is still sent, with admin as the user name and an empty
  // password.
  EXPECT_EQ(sw.seen().at(0).authorization, "Basic YWRtaW46");  // "admin:"
}

// Replies that fail a call: the error text, and no record filled.
TEST_F(EapiTest, FailedCallsReportTheirTextAndFillNothing) {
  struct Case {
    std::string name;
    EapiReply reply;
    std::string want;
  };
  const std::string two = SwitchReplyBody();
  // An HTTP status other than 200 decides alone: the body "denied" is not part of the text. An RPC
  // error gives its code and message but not its data. A reply of the wrong shape names the JSON
  // type found, the field and the type needed, and a code of 1.5 is refused instead of cut to 1.
  std::vector<Case> cases = {
      {"401", {401, "denied"}, "Http error: 401 Unauthorized"},
      {"500", {500, ""}, "Http error: 500 Internal Server Error"},
      {"rpc error",
       {200, R"({"jsonrpc":"2.0","id":"1","error":{"code":1002,"message":"CLI command 2 of 2 )"
             R"('show pt' failed: invalid command","data":[{},{"errors":["x"]}]}})"},
       "JSON Error(1002): CLI command 2 of 2 'show pt' failed: invalid command"},
      {"one result for two",
       {200, R"({"jsonrpc":"2.0","id":"1","result":[{"hostname":"x"}]})"},
       "Number of Result entries(1) does not matchcommands sent(2)"},
      {"malformed", {200, R"({"jsonrpc":"2.0","result":[)"}, "invalid character in JSON-RPC reply"},
      {"result not a list",
       {200, R"({"result":{"hostname":"x"}})"},
       "json: cannot unmarshal object into field JSONRPCResponse.result of type "
       "[]map[string]interface {}"},
      {"error code not integral",
       {200, R"({"error":{"code":1.5,"message":"m"}})"},
       "json: cannot unmarshal number into field JSONRPCResponse.error.code of type int"},
  };
  for (const Case& c : cases) {
    // A new switch and node for each case keep an error stored on the connection from showing up
    // in the next one.
    FakeSwitch sw(FakeSwitch::Kind::kTcp, {c.reply});
    ASSERT_TRUE(sw.ok());
    auto node = Connect("http", "127.0.0.1", "admin", "pw", sw.port());
    auto h = GetHandle(node->get(), "json");
    ShowPTP ptp;
    ShowHostname host;
    ASSERT_TRUE((*h)->AddCommand(&ptp).ok());
    ASSERT_TRUE((*h)->AddCommand(&host).ok());
    Status st = (*h)->Call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.message(), c.want) << c.name;
    // Failures of the exchange stay on the connection; the count check is the handle's.
    if (c.name != "one result for two") EXPECT_EQ((*node)->conn().Error(), c.want) << c.name;
    EXPECT_EQ(host.Hostname, "") << c.name;
    // A failed call also drops its commands, so the same handle can be filled again from empty.
    EXPECT_EQ((*h)->pending(), 0u) << c.name;
  }
}

// Wrong member types and numbers that are not int64: the first mismatch is reported, the other
// members are still filled, records of earlier commands keep what they got.
TEST_F(EapiTest, MappingErrorsKeepWhatFits) {
  // summary is a piece of JSON, one member with its value, that gets spliced into ptpClockSummary.
  struct Case {
    std::string summary;
    std::string want;
  };
  // A string of digits is not converted, a fraction is not cut off, and 9223372036854775808, one
  // more than the largest int64, does not wrap round.
  std::vector<Case> cases = {
      {R"("offsetFromMaster":"12")",
       "json: cannot unmarshal string into field ShowPTP.ptpClockSummary.offsetFromMaster of type "
       "int64"},
      {R"("offsetFromMaster":1.5)",
       "json: cannot unmarshal number into field ShowPTP.ptpClockSummary.offsetFromMaster of type "
       "int64"},
      {R"("offsetFromMaster":9223372036854775808)",
       "json: cannot unmarshal number into field ShowPTP.ptpClockSummary.offsetFromMaster of type "
       "int64"},
  };
  for (const Case& c : cases) {
    // The bad member sits between two good ones. The value after it is filled as well, which shows
    // that decoding goes on past the first mismatch.
    std::string body = R"({"result":[{"ptpClockSummary":{"meanPathDelay":7,)" + c.summary +
                       R"(,"NUMBEROFSLAVEPORTS":2}},{"hostname":"h"}]})";
    FakeSwitch sw(FakeSwitch::Kind::kTcp, {{200, body}});
    auto node = Connect("http", "127.0.0.1", "", "", sw.port());
    auto h = GetHandle(node->get(), "json");
    ShowPTP ptp;
    ShowHostname host;
    ASSERT_TRUE((*h)->AddCommand(&ptp).ok());
    ASSERT_TRUE((*h)->AddCommand(&host).ok());
    Status st = (*h)->Call();
    ASSERT_FALSE(st.ok()) << c.summary;
    EXPECT_EQ(st.message(), c.want) << c.summary;
    EXPECT_EQ(ptp.PtpClockSummary_.MeanPathDelay, 7) << c.summary;
    EXPECT_EQ(ptp.PtpClockSummary_.NumberOfSlavePorts, 2) << c.summary;  // any letter case
    EXPECT_EQ(host.Hostname, "") << c.summary;  // the call ended at the first record
  }
  // Exact int64 extremes pass.
  std::string body = R"({"result":[{"ptpClockSummary":{"offsetFromMaster":-9223372036854775808,)"
                     R"("currentPtpSystemTime":9223372036854775807}},{}]})";
  FakeSwitch sw(FakeSwitch::Kind::kTcp, {{200, body}});
  auto node = Connect("http", "127.0.0.1", "", "", sw.port());
  auto h = GetHandle(node->get(), "json");
  ShowPTP ptp;
  ShowHostname host;
  ASSERT_TRUE((*h)->AddCommand(&ptp).ok());
  ASSERT_TRUE((*h)->AddCommand(&host).ok());
  ASSERT_TRUE((*h)->Call().ok());
  EXPECT_EQ(ptp.PtpClockSummary_.OffsetFromMaster, INT64_MIN);
  EXPECT_EQ(ptp.PtpClockSummary_.CurrentPtpSystemTime, INT64_MAX);
}

TEST_F(EapiTest, CommandLimitAndPendingCommands) {
  // The first request is answered with 500, the second with two results.
  FakeSwitch sw(FakeSwitch::Kind::kTcp,
                {{500, ""}, {200, R"({"result":[{"hostname":"a"},{"hostname":"b"}]})"}});
  ASSERT_TRUE(sw.ok());
  auto node = Connect("http", "127.0.0.1", "", "", sw.port());
  auto h = GetHandle(node->get(), "json");
  // r1 to r3 go into the call that fails, r3 and r4 into the one after it.
  ShowHostname r1, r2, r3, r4;
  ASSERT_TRUE((*h)->AddCommand(&r1).ok());
  ASSERT_TRUE((*h)->AddCommand(&r2).ok());
  ASSERT_TRUE((*h)->AddCommand(&r3).ok());
  EXPECT_FALSE((*h)->Call().ok());  // 500
  // After a failed call, the next request holds exactly the two new commands.
  ASSERT_TRUE((*h)->AddCommand(&r3).ok());
  // Had the first three commands been kept, this request would hold five and the two results would
  // not match. As it is, r3 gets "a" and r4 gets "b".
  ASSERT_TRUE((*h)->AddCommand(&r4).ok());
  ASSERT_TRUE((*h)->Call().ok());
  EXPECT_EQ(r4.Hostname, "b");
  EXPECT_NE(sw.seen().at(1).body.find(R"("cmds":["show hostname","show hostname"])"),
            std::string::npos);

  // A second handle on the same node has its own list of commands and its own error.
  auto h2 = GetHandle(node->get(), "text");
  ASSERT_TRUE(h2.ok());
  // One record more than the limit: 64 are taken and the last is refused.
  ShowHostname many[65];
  for (int i = 0; i < 64; ++i) ASSERT_TRUE((*h2)->AddCommand(&many[i]).ok());
  Status st = (*h2)->AddCommand(&many[64]);
  EXPECT_EQ(st.message(), "Limit of 64 commands reached for AddCommand");
  // The refusal sticks to the handle. Call returns it instead of sending the 64 commands that did
  // fit, and the second round shows that the first did not clear it.
  for (int i = 0; i < 2; ++i) {
    Status call = (*h2)->Call();
    EXPECT_EQ(call.message(), "Limit of 64 commands reached for AddCommand");
  }
  // An empty command is refused with a text of its own, even after the limit error.
  EXPECT_EQ((*h2)->AddCommandStr("", nullptr).message(), "Invalid null Command string");
  // The two requests are those of the first handle; the calls on h2 did not reach the switch.
  EXPECT_EQ(sw.requests(), 2u);
}

TEST_F(EapiTest, ConnectAndHandleArguments) {
  struct Case {
    std::string transport;
    int port;
    std::string want_url;
  };
  // Port -1 asks for the transport's default: 80 for http, 443 for https and 8080 for http_local.
  // Port 0 is taken literally. An empty transport means https, and socket ignores both host and
  // port in its URL.
  for (const Case& c : std::vector<Case>{{"http", -1, "http://sw:80/command-api"},
                                         {"https", -1, "https://sw:443/command-api"},
                                         {"", -1, "https://sw:443/command-api"},
                                         {"http", 0, "http://sw:0/command-api"},
                                         {"http_local", -1, "http://sw:8080/command-api"},
                                         {"socket", 99, "http://localhost/command-api"}}) {
    auto node = Connect(c.transport, "sw", "", "", c.port);
    ASSERT_TRUE(node.ok()) << c.transport;
    EXPECT_EQ((*node)->conn().URL(), c.want_url) << c.transport;
  }
  // Transport names must match in letter case, unlike encodings.
  EXPECT_EQ(Connect("ssh", "sw", "", "", -1).message(), "Invalid transport specified: ssh");
  EXPECT_EQ(Connect("HTTP", "sw", "", "", -1).message(), "Invalid transport specified: HTTP");
  // http_local can be connected and given commands; the refusal comes from Call.
  auto local = Connect("http_local", "sw", "", "", -1);
  auto h = GetHandle(local->get(), "json");
  ShowHostname r;
  ASSERT_TRUE((*h)->AddCommand(&r).ok());
  EXPECT_EQ((*h)->Call().message(), "Not Currently Implemented");
  // The encoding and the node are checked when the handle is asked for, before there is anything
  // to send.
  EXPECT_EQ(GetHandle(local->get(), "xml").message(), "Invalid encoding specified: xml");
  EXPECT_EQ(GetHandle(nullptr, "json").message(), "Invalid node");
  // Port 0 stays 0 and the request fails at the transport.
  auto zero = Connect("http", "127.0.0.1", "", "", 0);
  auto hz = GetHandle(zero->get(), "json");
  ASSERT_TRUE((*hz)->AddCommand(&r).ok());
  EXPECT_FALSE((*hz)->Call().ok());
  // Any limit above 65535 means 60 s; 0 is kept.
  (*zero)->conn().SetTimeout(70000);
  // 70000 is above 65535 and becomes 60.
  EXPECT_EQ((*zero)->conn().timeout(), 60u);
  (*zero)->conn().SetTimeout(0);
  EXPECT_EQ((*zero)->conn().timeout(), 0u);
}

TEST_F(EapiTest, HttpsVerifiesTheSwitch) {
  test_support::TestCA ca;
  ASSERT_TRUE(ca.ok());
  FakeSwitch sw(FakeSwitch::Kind::kTls, {{200, SwitchReplyBody("tls1")}}, "127.0.0.1", &ca);
  ASSERT_TRUE(sw.ok());
  // The trusted round goes first and uses up the one canned reply. The second round has no CA
  // file, so the switch's certificate cannot be verified and the call must fail before any result
  // is read.
  for (bool trusted : {true, false}) {
    ConnectOptions o;
    if (trusted) o.ca_file = ca.ca_file();
    auto node = Connect("https", "127.0.0.1", "admin", "pw", sw.port(), o);
    auto h = GetHandle(node->get(), "json");
    ShowPTP ptp;
    ShowHostname host;
    ASSERT_TRUE((*h)->AddCommand(&ptp).ok());
    ASSERT_TRUE((*h)->AddCommand(&host).ok());
    Status st = (*h)->Call();
    EXPECT_EQ(st.ok(), trusted) << (st.ok() ? "" : st.message());
    EXPECT_EQ(host.Hostname, trusted ? "tls1" : "");
    if (!trusted) {
      // The error text may end up in logs, so the password must not be in it.
      EXPECT_EQ(st.message().find("pw"), std::string::npos);
      // rfind with position 0 tests for a prefix. The rest is left open because the port differs
      // from run to run.
      EXPECT_EQ(st.message().rfind("Post \"https://127.0.0.1:", 0), 0u) << st.message();
    }
  }
}

TEST_F(EapiTest, SocketTransport) {
  test_support::TempDir dir("qv_eapi_sock");
  const std::string path = (dir / "command-api.sock").string();
  FakeSwitch sw(FakeSwitch::Kind::kUnix, {{200, SwitchReplyBody("local")}}, path);
  ASSERT_TRUE(sw.ok());
  ConnectOptions o;
  // Without this the transport would use its default socket path and not find the fake.
  o.socket_path = path;
  // The host name is not looked up: the connection goes to the socket file, and the call succeeds
  // although the name leads nowhere.
  auto node = Connect("socket", "ignored.example", "admin", "pw", -1, o);
  auto h = GetHandle(node->get(), "json");
  ShowPTP ptp;
  ShowHostname host;
  ASSERT_TRUE((*h)->AddCommand(&ptp).ok());
  ASSERT_TRUE((*h)->AddCommand(&host).ok());
  Status st = (*h)->Call();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(host.Hostname, "local");
  // The user name and password given to Connect are held back on this transport.
  EXPECT_EQ(sw.seen().at(0).authorization, "");  // no credentials over the local socket
  EXPECT_EQ(sw.seen().at(0).path, "/command-api");
}

TEST_F(EapiTest, StopEndsAHangingCallPromptly) {
  // The last field makes the fake take the request and leave it without an answer, so Call blocks
  // until it is stopped.
  FakeSwitch sw(FakeSwitch::Kind::kTcp, {{200, "", true}});
  ASSERT_TRUE(sw.ok());
  StopSignal stop;
  ConnectOptions o;
  // The options hold a pointer, so the signal must outlive the node; it is declared first for that
  // reason.
  o.stop = &stop;
  auto node = Connect("http", "127.0.0.1", "", "", sw.port(), o);
  auto h = GetHandle(node->get(), "json");
  ShowHostname host;
  ASSERT_TRUE((*h)->AddCommand(&host).ok());
  Status st;
  // Call blocks, so it needs its own thread. st is read only after join, which makes the thread's
  // write visible here.
  std::thread t([&] { st = (*h)->Call(); });
  while (sw.requests() == 0) std::this_thread::sleep_for(1ms);
  // Timing starts once the switch has counted the request, so it covers just the step from Stop to
  // the return of Call.
  auto t0 = std::chrono::steady_clock::now();
  stop.Stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(st.ok());
}

TEST(EapiConfigTest, ConnectionFile) {
  // Covers both separators, "=" and ":", and a comment line; the checks on values follow below
  // with the file.
  auto parsed = ParseIni(
      "; comment\n[connection:sw1]\nusername = admin\ntransport: https\n"
      "[connection:sw2]\nhost = 10.0.0.2\n[plain]\nkey = \"v\"\n");
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  test_support::TempDir dir("qv_eapi_conf");
  const std::string file = (dir / "eapi.conf").string();
  std::ofstream(file) << "[connection:sw1]\nusername = admin\n[connection:sw2]\nhost = 10.0.0.2\n"
                         "[plain]\nkey = \"v\"\n";
  EapiConfig c;
  ASSERT_TRUE(c.Read(file).ok());
  // A connection section without a host takes it from its own name: "connection:sw1" gives sw1. An
  // explicit host wins, as for sw2, and a section without the "connection:" prefix gets none.
  EXPECT_EQ(*c.Section("connection:sw1")->Get("host"), "sw1");
  EXPECT_EQ(*c.Section("connection:sw2")->Get("host"), "10.0.0.2");
  EXPECT_EQ(c.Section("plain")->Get("host"), nullptr);
  // The quotes around the value are stripped.
  EXPECT_EQ(*c.Section("plain")->Get("key"), "v");
  // The file has no such section; Read adds it with the local socket as its transport.
  EXPECT_EQ(*c.Section("connection:localhost")->Get("transport"), "socket");

  // Opening the file again cuts it to nothing first, so the broken line is all it holds.
  std::ofstream(file) << "[connection:sw1\n";
  Status bad = c.Read(file);
  EXPECT_EQ(bad.message(), "Cant read filename: " + file + ", line 1: unclosed section name");
  // A failed read must not touch the sections loaded before, or a typing error in the file would
  // lose a working setup.
  EXPECT_NE(c.Section("connection:sw2"), nullptr);  // left as it was
  // Only the start of the text is compared, as the reason after it depends on the cause.
  EXPECT_EQ(c.Read(file + ".missing").message().rfind("Cant read filename: " + file, 0), 0u);

  ::setenv("EAPI_CONF", (dir / "nowhere.conf").c_str(), 1);
  // The variable names a file that does not exist. AutoLoad reports nothing and leaves the
  // built-in localhost section as the only one.
  EapiConfig none;
  none.AutoLoad();
  ::unsetenv("EAPI_CONF");
  ASSERT_EQ(none.sections().size(), 1u);
  EXPECT_EQ(none.sections()[0].name, "connection:localhost");
}

}  // namespace
}  // namespace quorvane::eapi
