// The elasticsearch output against a scripted bulk endpoint on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "zell/logp.h"
#include "zell/outputs.h"
#include "zell/pipeline.h"
#include "zell/yaml.h"

namespace quorvane::zell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

ConfigNode Yaml(std::string_view text) {
  auto n = ParseYaml(text);
  EXPECT_TRUE(n.ok()) << n.message();
  return n.ok() ? NormalizeDotted(*n) : ConfigNode{};
}

// One scripted answer to a bulk request: a whole-request status, or per-item statuses.
struct Answer {
  // Not explicit: scripts are written {503} or {200, {201, 503}}.
  Answer(int s = 200, std::vector<int> i = {}) : status(s), items(std::move(i)) {}  // NOLINT
  int status;
  std::vector<int> items;  // empty: every item 201
};

struct Seen {
  std::string method, path, authorization, content_type, body;
  std::size_t events() const { return std::count(body.begin(), body.end(), '\n') / 2; }
};

// A bulk endpoint that answers from a script (then 201 for everything).
class FakeElasticsearch {
 public:
  explicit FakeElasticsearch(std::unique_ptr<httplib::Server> server = nullptr)
      : srv_(server ? std::move(server) : std::make_unique<httplib::Server>()) {
    srv_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a = Record(req);
      if (a.status != 200) {
        res.status = a.status;
        res.set_content(
            R"({"error":{"type":"scripted","reason":"status )" + std::to_string(a.status) + "\"}}",
            "application/json");
        return;
      }
      std::size_t n = std::count(req.body.begin(), req.body.end(), '\n') / 2;
      json items = json::array();
      bool errors = false;
      for (std::size_t i = 0; i < n; ++i) {
        int st = i < a.items.size() ? a.items[i] : 201;
        json item = {{"_index", "quorvane-2.4.8"}, {"status", st}};
        if (st >= 300) {
          errors = true;
          item["error"] = {{"type", "mapper_parsing_exception"}, {"reason", "bad field"}};
        }
        items.push_back({{"create", item}});
      }
      res.set_content(json{{"took", 1}, {"errors", errors}, {"items", items}}.dump(),
                      "application/json");
    });
    srv_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(R"({"name":"fake","version":{"number":"8.11.0"}})", "application/json");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
  }
  ~FakeElasticsearch() {
    srv_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  void Script(std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  Answer Record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type"), req.body});
    if (req.method != "POST" || script_.empty()) return {};
    Answer a = script_.front();
    script_.pop_front();
    return a;
  }

  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Seen> seen_;
};

// A port that accepts connections (the kernel completes them) but never reads or answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int ClosedPort() {
  SilentServer s;
  return s.port();  // closed again when s goes
}

OutputContext Ctx() {
  OutputContext ctx;
  ctx.info = AgentInfo{"quorvane", "2.4.8", "id", "eph", "host"};
  return ctx;
}

std::vector<Event> Events(int n) {
  std::vector<Event> out;
  for (int i = 0; i < n; ++i) {
    Event e;
    e.timestamp = std::chrono::system_clock::time_point(1709618828120ms);
    e.fields["seq"] = i;
    out.push_back(std::move(e));
  }
  return out;
}

std::unique_ptr<Output> MakeOutput(const std::string& yaml) {
  auto o = NewOutput(Yaml(yaml), Ctx());
  EXPECT_TRUE(o.ok()) << o.message();
  return o.ok() ? std::move(*o) : nullptr;
}

std::string Config(int port, const std::string& extra = "") {
  return "output.elasticsearch:\n  hosts: ['127.0.0.1:" + std::to_string(port) +
         "']\n  backoff.init: 10ms\n  backoff.max: 40ms\n" + extra;
}

bool Contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(ElasticsearchOutput, BulkRequestFormatAndBasicAuth) {
  FakeElasticsearch es;
  auto out =
      MakeOutput("output.elasticsearch:\n  hosts: ['http://127.0.0.1:" + std::to_string(es.port()) +
                 "/prefix/']\n  username: user\n"
                 "  password: pass\n");
  ASSERT_TRUE(out);
  StopSignal stop;
  auto r = out->Publish(Events(2), stop);
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(r.failed, 0u);
  auto seen = es.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/prefix/_bulk");
  EXPECT_EQ(seen[0].content_type, "application/x-ndjson");
  EXPECT_EQ(seen[0].authorization, "Basic dXNlcjpwYXNz");
  const std::string action = "{\"create\":{\"_index\":\"quorvane-2.4.8\"}}\n";
  EXPECT_EQ(seen[0].body, action + "{\"@timestamp\":\"2024-03-05T06:07:08.120Z\",\"seq\":0}\n" +
                              action + "{\"@timestamp\":\"2024-03-05T06:07:08.120Z\",\"seq\":1}\n");
}

// Credentials written into a host URL still authenticate; they travel as Basic credentials and the
// URL that goes out carries none.
TEST(ElasticsearchOutput, CredentialsInTheHostURL) {
  FakeElasticsearch es;
  auto out = MakeOutput("output.elasticsearch:\n  hosts: ['http://us%65r:pa%3Ass@127.0.0.1:" +
                        std::to_string(es.port()) + "']\n");
  ASSERT_TRUE(out);
  StopSignal stop;
  EXPECT_EQ(out->Publish(Events(1), stop).written, 1u);
  ASSERT_EQ(es.seen().size(), 1u);
  EXPECT_EQ(es.seen()[0].authorization, "Basic dXNlcjpwYTpzcw==");  // "user:pa:ss"
  EXPECT_EQ(es.seen()[0].path, "/_bulk");
}

TEST(ElasticsearchOutput, ApiKeyHeader) {
  FakeElasticsearch es;
  struct Case {
    const char* api_key;
    const char* header;
  } cases[] = {{"id:key", "ApiKey aWQ6a2V5"}, {"aWQ6a2V5", "ApiKey aWQ6a2V5"}};
  StopSignal stop;
  for (const auto& c : cases) {
    auto out = MakeOutput(Config(es.port(), std::string("  api_key: '") + c.api_key + "'\n"));
    ASSERT_TRUE(out);
    out->Publish(Events(1), stop);
    EXPECT_EQ(es.seen().back().authorization, c.header);
  }
}

TEST(ElasticsearchOutput, RetriesAndDropsAsTheServerAnswers) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    int events;
    std::size_t written, failed;
    std::vector<std::size_t> request_sizes;  // events per request, in order
    const char* log;                         // a line the output must log
  } cases[] = {
      {"item 429 retried alone, item 400 dropped",
       {{200, {201, 429, 400}}},
       3,
       2,
       1,
       {3, 1},
       "Cannot index event (status=400): mapper_parsing_exception: bad field"},
      {"503 retries the whole batch", {{503}, {503}}, 4, 4, 0, {4, 4, 4}, "retrying in 10ms"},
      {"401 drops the batch without retrying",
       {{401}},
       3,
       0,
       3,
       {3},
       "refused with status 401: scripted: status 401; 3 events dropped"},
      {"409 conflict of an item is dropped, not retried",
       {{200, {409, 201}}},
       2,
       1,
       1,
       {2},
       "status=409"},
      {"retries end after max_retries",
       {{503}, {429}, {500}, {502}},
       2,
       0,
       2,
       {2, 2, 2},
       "Dropping 2 events after 3 attempts"},
  };
  for (const auto& c : cases) {
    FakeElasticsearch es;
    es.Script(c.script);
    auto out = MakeOutput(Config(es.port(), "  max_retries: 2\n"));
    ASSERT_TRUE(out);
    StartLogCapture();
    StopSignal stop;
    auto r = out->Publish(Events(c.events), stop);
    EXPECT_EQ(r.written, c.written) << c.name;
    EXPECT_EQ(r.failed, c.failed) << c.name;
    std::vector<std::size_t> sizes;
    for (const auto& s : es.seen()) sizes.push_back(s.events());
    EXPECT_EQ(sizes, c.request_sizes) << c.name;
    auto logs = TakeCapturedLogs();
    EXPECT_TRUE(Contains(logs, c.log)) << c.name << "\n" << testing::PrintToString(logs);
  }
}

TEST(ElasticsearchOutput, RetriedItemIsTheOneThatFailed) {
  FakeElasticsearch es;
  es.Script({{200, {201, 503, 201}}});
  auto out = MakeOutput(Config(es.port()));
  StopSignal stop;
  EXPECT_EQ(out->Publish(Events(3), stop).written, 3u);
  auto seen = es.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].body.find("\"seq\":1}"), std::string::npos) << seen[1].body;
}

TEST(ElasticsearchOutput, FailsOverToTheNextHost) {
  FakeElasticsearch es;
  auto out =
      MakeOutput("output.elasticsearch:\n  hosts: ['127.0.0.1:" + std::to_string(ClosedPort()) +
                 "', '127.0.0.1:" + std::to_string(es.port()) + "']\n  backoff.init: 10ms\n");
  StopSignal stop;
  auto r = out->Publish(Events(2), stop);
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(es.seen().size(), 1u);
}

TEST(ElasticsearchOutput, StopEndsABackOffAtOnce) {
  FakeElasticsearch es;
  es.Script({{503}});
  auto out = MakeOutput("output.elasticsearch:\n  hosts: ['127.0.0.1:" + std::to_string(es.port()) +
                        "']\n  backoff.init: 1h\n  backoff.max: 1h\n");
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.Stop();
  });
  auto start = Steady::now();
  auto r = out->Publish(Events(5), stop);
  EXPECT_LT(Steady::now() - start, 1s);
  stopper.join();
  EXPECT_EQ(r.failed, 5u);
}

TEST(ElasticsearchOutput, SilentServerNeverBlocksPublishersAndCloseIsPrompt) {
  SilentServer silent;
  PipelineOptions o;
  o.close_timeout = 200ms;
  auto p = NewPipeline(Yaml(Config(silent.port(), "  timeout: 90s\n  bulk_max_size: 4\n") +
                            "queue.mem.events: 16\nqueue.mem.flush.timeout: 0s\n"),
                       Ctx().info, std::move(o));
  ASSERT_TRUE(p.ok()) << p.message();
  auto client = (*p)->Connect(ClientConfig{PublishMode::kDropIfFull}).value();
  auto start = Steady::now();
  for (auto& e : Events(2000)) client->Publish(std::move(e));
  EXPECT_LT(Steady::now() - start, 1s);
  auto s = (*p)->Stats();
  EXPECT_EQ(s.published + s.dropped, 2000u);
  EXPECT_LE(s.published, 16u + 4u);  // the queue and the one batch stuck in the request

  start = Steady::now();
  (*p)->Close();
  EXPECT_LT(Steady::now() - start, 1500ms);
  s = (*p)->Stats();
  EXPECT_EQ(s.written, 0u);
  EXPECT_EQ(s.failed, s.published);
}

// A cluster whose bulk replies never end in a reasonable size: `bytes` of blanks, declared up
// front (Content-Length) or streamed in chunks, or an endless trickle of chunks. It runs as a
// python3 process, so that its own buffers do not count in this process's memory.
class HugeReplyServer {
 public:
  enum class Mode { kDeclared, kChunked, kEndlessTrickle };
  HugeReplyServer(Mode mode, std::size_t bytes) {
    static constexpr const char* kScript = R"(
import socket, sys, threading, time
mode, size = sys.argv[1], int(sys.argv[2])
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
blanks = b' ' * 65536
chunk = b'%x\r\n' % len(blanks) + blanks + b'\r\n'
def serve(c):
    try:
        while True:
            head = b''
            while b'\r\n\r\n' not in head:
                data = c.recv(65536)
                if not data: return
                head += data
            print('request', flush=True)
            if mode == 'declared':
                c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % size)
                for _ in range(size // len(blanks)): c.sendall(blanks)
                continue
            c.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
            sent = 0
            while mode == 'trickle' or sent < size:
                c.sendall(chunk)
                sent += len(blanks)
                if mode == 'trickle': time.sleep(0.02)
            c.sendall(b'0\r\n\r\n')
    except OSError:
        pass
    finally:
        c.close()
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)";
    const char* name = mode == Mode::kDeclared  ? "declared"
                       : mode == Mode::kChunked ? "chunked"
                                                : "trickle";
    const std::string size = std::to_string(bytes);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execlp("python3", "python3", "-c", kScript, name, size.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    if (fscanf(out_, "%d", &port_) != 1) ADD_FAILURE() << "python3 server did not start";
  }
  ~HugeReplyServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fclose(out_);
  }
  int port() const { return port_; }
  // Requests seen so far (the server prints a line for each).
  int requests() {
    int n = 0;
    char line[64];
    int fd = fileno(out_);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (fgets(line, sizeof line, out_) != nullptr) n += std::string(line) == "request\n";
    clearerr(out_);
    fcntl(fd, F_SETFL, flags);
    requests_ += n;
    return requests_;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  int requests_ = 0;
};

using test_support::kSanitized;

// kB from /proc/self/status ("VmRSS:", "VmHWM:").
long StatusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

TEST(ElasticsearchOutput, HugeReplyIsCutOffAndFailsTheBatchWithoutRetry) {
  constexpr std::size_t kReply = 20 * 1024 * 1024;
  for (auto mode : {HugeReplyServer::Mode::kDeclared, HugeReplyServer::Mode::kChunked}) {
    SCOPED_TRACE(mode == HugeReplyServer::Mode::kDeclared ? "declared length" : "chunked");
    HugeReplyServer es(mode, kReply);
    auto out = MakeOutput(Config(es.port(), "  max_retries: 3\n"));
    ASSERT_TRUE(out);
    // The peak resident size from here on: a reply read whole would add at least its 20 MB.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKB("VmRSS:");
    StartLogCapture();
    StopSignal stop;
    auto r = out->Publish(Events(3), stop);
    const long peak = StatusKB("VmHWM:");
    EXPECT_EQ(r.written, 0u);
    EXPECT_EQ(r.failed, 3u);
    EXPECT_EQ(es.requests(), 1);
    if (!kSanitized) {
      EXPECT_LT(peak - before, 12 * 1024) << "kB over " << before;
    }
    auto logs = TakeCapturedLogs();
    EXPECT_TRUE(Contains(logs, "failed: reply larger than 4194304 bytes; 3 events dropped"))
        << testing::PrintToString(logs);
  }
}

TEST(ElasticsearchOutput, StopAbortsAReplyInProgress) {
  HugeReplyServer es(HugeReplyServer::Mode::kEndlessTrickle, 0);
  auto out = MakeOutput(Config(es.port(), "  timeout: 90s\n"));
  ASSERT_TRUE(out);
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.Stop();
  });
  auto start = Steady::now();
  auto r = out->Publish(Events(4), stop);
  EXPECT_LT(Steady::now() - start, 1300ms);
  stopper.join();
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.failed, 4u);
}

TEST(ElasticsearchOutput, ConnectionCheckReport) {
  FakeElasticsearch es;
  std::ostringstream report;
  ASSERT_TRUE(TestOutput(Yaml(Config(es.port())), Ctx(), report).ok());
  std::string url = "http://127.0.0.1:" + std::to_string(es.port());
  EXPECT_EQ(report.str(), "elasticsearch: " + url + "\n  connection... OK\n  version: 8.11.0\n");
  EXPECT_EQ(es.seen().at(0).path, "/");

  report.str("");
  std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_FALSE(
      TestOutput(Yaml("output.elasticsearch.hosts: ['" + dead + "']\n"), Ctx(), report).ok());
  EXPECT_NE(report.str().find("connection... ERROR"), std::string::npos) << report.str();
}

TEST(ElasticsearchOutput, RejectsBadSettings) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"output.elasticsearch: {hosts: ['ftp://h:1']}\n",
       "output.elasticsearch.hosts: unsupported protocol \"ftp\""},
      {"output.elasticsearch: {ssl.verification_mode: maybe}\n",
       "output.elasticsearch.ssl.verification_mode: unknown mode \"maybe\""},
      {"output.elasticsearch: {ssl.certificate_authorities: [/nonexistent/ca.pem]}\n",
       "failed to read CA file \"/nonexistent/ca.pem\" not found"},
      // Named files are read only when regular, so /dev/zero cannot grow the agent.
      {"output.elasticsearch: {ssl.certificate_authorities: [/dev/zero]}\n",
       "failed to read CA file \"/dev/zero\" is not a regular file"},
      {"output.elasticsearch: {timeout: 5 minutes}\n", "output.elasticsearch.timeout: time: "},
      {"output.elasticsearch: {bulk_max_size: 0}\n", "output.elasticsearch.bulk_max_size: must be"},
      {"output.elasticsearch: {username: u, api_key: 'a:b'}\n", "cannot be used together"},
  };
  for (const auto& c : cases) {
    auto o = NewOutput(Yaml(c.yaml), Ctx());
    ASSERT_FALSE(o.ok()) << c.yaml;
    EXPECT_NE(o.message().find(c.error), std::string::npos) << o.message();
  }
}

// ---- TLS ----

class ElasticsearchTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<test_support::TempDir>("es_tls");
    dir_ = tmp_->path();
    std::string d = dir_.string();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd =
        "cd " + d + " && exec >openssl.log 2>&1 && " + "openssl req -x509" + ec +
        " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Test CA' && " + "openssl req -x509" + ec +
        " -keyout other.key -out other.crt -days 2 -subj '/CN=Other' && " + "openssl req" + ec +
        " -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1' && " +
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && " +
        "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt "
        "-days 2 -extfile ext.cnf";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl failed, see " << d << "/openssl.log";
  }

  std::unique_ptr<FakeElasticsearch> Server() {
    auto srv = std::make_unique<httplib::SSLServer>((dir_ / "srv.crt").c_str(),
                                                    (dir_ / "srv.key").c_str());
    EXPECT_TRUE(srv->is_valid());
    return std::make_unique<FakeElasticsearch>(std::move(srv));
  }

  std::string TlsConfig(int port, const std::string& ssl) {
    return "output.elasticsearch:\n  hosts: ['127.0.0.1:" + std::to_string(port) +
           "']\n  protocol: https\n  max_retries: 0\n" + ssl;
  }

  static void TearDownTestSuite() { tmp_.reset(); }

  static inline std::unique_ptr<test_support::TempDir> tmp_;
  static inline fs::path dir_;
};

TEST_F(ElasticsearchTls, VerifiesAgainstTheConfiguredAuthorities) {
  auto es = Server();
  StopSignal stop;
  // Another file in the list must not hide the right one.
  auto good = MakeOutput(TlsConfig(es->port(), "  ssl.certificate_authorities: [" +
                                                   (dir_ / "other.crt").string() + ", " +
                                                   (dir_ / "ca.crt").string() + "]\n"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Publish(Events(2), stop).written, 2u);

  auto wrong = MakeOutput(TlsConfig(
      es->port(), "  ssl.certificate_authorities: [" + (dir_ / "other.crt").string() + "]\n"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Publish(Events(2), stop).failed, 2u);
  std::ostringstream report;
  EXPECT_FALSE(TestOutput(Yaml(TlsConfig(es->port(), "  ssl.certificate_authorities: [" +
                                                         (dir_ / "other.crt").string() + "]\n")),
                          Ctx(), report)
                   .ok());
  EXPECT_NE(report.str().find("connection... ERROR"), std::string::npos) << report.str();
  EXPECT_EQ(es->seen().size(), 1u);  // the refused connections never reached the handler
}

TEST_F(ElasticsearchTls, VerificationModeNoneAcceptsAnyCertificateWithAWarning) {
  auto es = Server();
  StartLogCapture();
  auto out = MakeOutput(TlsConfig(es->port(), "  ssl.verification_mode: none\n"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(
      Contains(TakeCapturedLogs(), "\tWARN\t[elasticsearch]\tSSL/TLS verifications disabled."));
  StopSignal stop;
  EXPECT_EQ(out->Publish(Events(1), stop).written, 1u);
}

}  // namespace
}  // namespace quorvane::zell
