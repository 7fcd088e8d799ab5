#include "configsync/command_handlers.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "configsync/commands.h"
#include "support/files.h"
#include "support/http_fakes.h"
#include "support/log_events.h"
#include "support/shell.h"
#include "support/temp_dir.h"

// POSIX leaves this for the program to declare. It is handed to posix_spawnp so that the shell
// inherits the test's environment.
extern char** environ;

namespace quorvane::configsync {
namespace {

namespace fs = std::filesystem;
using test_support::ReadAll;
using test_support::TcpHttpServer;
using test_support::TempDir;

// One recorded request, copied out of the library's object because that object is gone once the
// handler returns.
struct Seen {
  std::string method;
  // The raw request target, still percent-encoded and with its query, so tests can check the
  // escaping itself.
  std::string target;
  // Empty when the header was absent, which keeps "no token sent" apart from "an empty one sent".
  std::optional<std::string> authorization;
  std::string body;
};

// The management backend over TLS (the only kind a self-update is taken from), scripted per test,
// keeping every request it got.
class Backend {
 public:
  // The handler uses mu_, seen_ and script_ from the server's threads, so these are declared
  // before server_: they exist before it starts and outlive it. Since server_ also comes before
  // bind_, it reads the bind address before that string is moved away.
  explicit Backend(const test_support::TestCA& ca, bool tls = true, std::string bind = "127.0.0.1")
      : server_(
            [this](const httplib::Request& req, httplib::Response& res) {
              Seen s{req.method, req.target, std::nullopt, req.body};
              if (req.has_header("Authorization"))
                s.authorization = req.get_header_value("Authorization");
              // The script is copied under the lock but run after it is released. One that stalls,
              // as in the time-limit test, would otherwise block seen(), Script() and other
              // requests.
              test_support::Handler script;
              {
                std::lock_guard lk(mu_);
                seen_.push_back(s);
                script = script_;
              }
              if (script) {
                script(req, res);
              } else {
                // With no script set, a request gets an empty success reply, which is enough for
                // posted results.
                res.status = 204;
              }
            },
            bind, tls ? ca.server_cert() : "", tls ? ca.server_key() : ""),
        tls_(tls),
        bind_(std::move(bind)) {}

  void Script(test_support::Handler f) {
    std::lock_guard lk(mu_);
    script_ = std::move(f);
  }
  // Returns a copy, so the caller can walk it while requests still arrive.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<Seen> results() {
    std::vector<Seen> out;
    // The loop walks the temporary copy from seen(), so moving entries out of it leaves the stored
    // record whole.
    for (Seen& s : seen()) {
      // The trailing slash matters: it keeps posts to /agent/commands/ID/result and drops the poll
      // itself, which goes to /agent/commands.
      if (s.target.starts_with("/agent/commands/")) out.push_back(std::move(s));
    }
    return out;
  }
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://" + bind_ + ":" +
           std::to_string(server_.port());
  }
  bool ok() const { return server_.ok(); }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  test_support::Handler script_;
  TcpHttpServer server_;
  bool tls_;
  std::string bind_;
};

// Gets the digest from the sha256sum tool, so expected values do not come from the hashing under
// test.
std::string Sha256Of(const std::string& data) {
  TempDir d("qv_sum");
  // The stream is a temporary that closes at the end of this statement, so the data is on disk
  // before the tool reads it.
  std::ofstream(d / "f", std::ios::binary) << data;
  auto r = test_support::Sh("sha256sum " + (d / "f").string());
  // The tool prints the digest, then the file name; a SHA-256 digest is 64 lower-case hex digits.
  return r.out.substr(0, 64);
}

// Runs the restart command line as the agent would: sh -c, waited for; no bound needed for the
// harmless scripts used here.
RestartOutcome RunWithShell(const std::string& line) {
  const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and zero means the child was started.
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return {RestartOutcome::Kind::kFailed, "cannot start sh"};
  }
  int st = 0;
  // A signal reaching the test process can interrupt the wait, which is then simply repeated;
  // giving up would leave st unset and the child unreaped.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Checked before the exit status, which has a meaning only for a child that exited by itself. A
  // script with "kill -TERM $$" ends its own shell and lands here.
  if (WIFSIGNALED(st)) return {RestartOutcome::Kind::kSignaled, ""};
  if (WEXITSTATUS(st) != 0) {
    return {RestartOutcome::Kind::kFailed, "exit status " + std::to_string(WEXITSTATUS(st))};
  }
  return {RestartOutcome::Kind::kSucceeded, ""};
}

// Each test gets its own backend, directory, clock, stop signal and recorders; only the
// certificate authority is shared. Tests change env_ or a callback to bring about one particular
// failure.
class CommandsTest : public ::testing::Test {
 protected:
  // One CA for the suite: making one runs the openssl CLI several times.
  static void SetUpTestSuite() { shared_ca_ = new test_support::TestCA(); }
  static void TearDownTestSuite() {
    delete shared_ca_;
    shared_ca_ = nullptr;
  }

  void SetUp() override {
    // Proxy variables in the developer's environment could otherwise send the loopback requests
    // elsewhere.
    test_support::UnsetProxyEnvironment();
    // Skipping in SetUp also keeps the test body from running, so no test meets a half-built
    // environment.
    if (!ca_.ok()) GTEST_SKIP() << "no openssl CLI";
    ASSERT_TRUE(backend_.ok());
    exe_ = (dir_ / "bin" / "quorvane").string();
    fs::create_directories(dir_ / "bin");
    Put(exe_, "old agent");
    ::chmod(exe_.c_str(), 0755);
    client_ = MakeClient(backend_.url());
    env_.client = client_.get();
    env_.token = "t-1";
    env_.logger = &logger_;
    env_.config_path = (dir_ / "quorvane.yml").string();
    // Leaves a line in a file as proof that it ran, then ends its own shell by a signal. By
    // default a restart therefore looks as if it had taken the agent down.
    env_.restart_command = "echo ran >> " + (dir_ / "restarts").string() + "; kill -TERM $$";
    env_.executable = exe_;
    env_.stop = &stop_;
    // Time moves only when a test advances clock_. The stop signal is looked up through env_ at
    // each call, so a test may put its own signal there after SetUp.
    env_.wait = [this](std::chrono::nanoseconds d) {
      return clock_.WaitUntil(clock_.Now() + d, *env_.stop);
    };
    // With state_error_ set, saving fails and nothing is recorded; pending_ thus lists just the
    // markers that were stored, in order.
    env_.save_pending_command = [this](std::string_view id) {
      if (!state_error_.empty()) return Status(MakeError("{}", state_error_));
      pending_.push_back(std::string(id));
      return OkStatus();
    };
    env_.save_reported_drift = [this](std::string_view sum) {
      drift_sum_ = std::string(sum);
      return OkStatus();
    };
    // The line is noted before it runs, so lines_ shows an attempt even if the command then fails.
    env_.run_restart = [this](const std::string& line) {
      lines_.push_back(line);
      return RunWithShell(line);
    };
    // Drops messages logged so far, so that a test finds only its own.
    test_support::ClearLogEvents();
  }

  std::unique_ptr<HTTPClient> MakeClient(const std::string& url) {
    ClientSettings s;
    s.agent_version = "2.4.8";
    s.ca_file = ca_.ca_file();
    s.stop = &stop_;
    s.timeout = std::chrono::seconds(5);
    s.download_timeout = std::chrono::seconds(5);
    s.max_download_bytes = kCap;
    auto c = HTTPClient::New(url, s);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. On failure the caller gets null.
    EXPECT_TRUE(c.ok()) << c.message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }

  // Answers paths containing "/binary" with the release and others with 204. The strings are
  // captured by value because the script runs after this function has returned. An empty checksum
  // leaves the header out.
  void ServeRelease(std::string body, std::string checksum) {
    backend_.Script([body, checksum](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("/binary") == std::string::npos) {
        res.status = 204;
        return;
      }
      res.status = 200;
      if (!checksum.empty()) res.set_header("X-Checksum-SHA256", checksum);
      res.set_content(body, "application/octet-stream");
    });
  }

  // The executable untouched and nothing staged, linked or restarted.
  void ExpectNothingReplaced() {
    EXPECT_EQ(ReadAll(exe_), "old agent");
    // symlink_status looks at the link itself, so a leftover link whose target is missing is
    // caught too; plain exists would follow it and report nothing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(exe_ + ".new")));
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
    // These two also demand that no restart or marker came earlier in the test, so call this only
    // before a successful install or after clearing both.
    EXPECT_TRUE(lines_.empty());
    EXPECT_TRUE(pending_.empty());
  }

  // The client's download limit, 65536 bytes, which the expected error texts spell out.
  static constexpr std::size_t kCap = 64 * 1024;

  static inline test_support::TestCA* shared_ca_ = nullptr;
  // Bound when a test object is made, which is after SetUpTestSuite has created the authority. It
  // must stay above backend_, whose initializer uses it.
  const test_support::TestCA& ca_ = *shared_ca_;
  // Before the backend: a handler still waking from it when a test ends is joined by the
  // backend's destructor while the hang is still alive.
  test_support::Hang hang_;
  Backend backend_{ca_};
  TempDir dir_{"qv_cmds"};
  std::string exe_;
  std::unique_ptr<HTTPClient> client_;
  logging::Logger logger_{"ConfigSync"};
  ManualClock clock_;
  StopSignal stop_;
  CommandEnv env_;
  std::vector<std::string> pending_;  // every marker saved, "" for a clear
  std::string state_error_;
  std::string drift_sum_;
  std::vector<std::string> lines_;  // restart command lines run
};

// Follows a good install from download to restart, twice. The checksum is sent in upper case with
// spaces around it to show that neither makes the comparison fail.
TEST_F(CommandsTest, InstallSwapsAVerifiedBinaryAndRestarts) {
  const std::string v1 = "agent v2.5.0\n";
  std::string upper = Sha256Of(v1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ServeRelease(v1, "  " + upper + " ");
  // The inode number is kept to tell a hard link from a copy: .old must be the very file that was
  // running, not a second file with equal bytes.
  struct stat before {};
  ASSERT_EQ(::stat(exe_.c_str(), &before), 0);

  // The restart command's shell is ended by a signal, as when it takes the agent down: the
  // marker stays and nothing is answered now.
  EXPECT_EQ(ExecuteInstallCommand(env_, {"c/1", "install_agent", " 2.5.0/x \n"}), std::nullopt);
  EXPECT_EQ(ReadAll(exe_), v1);
  struct stat old {};
  ASSERT_EQ(::stat((exe_ + ".old").c_str(), &old), 0);
  EXPECT_EQ(old.st_ino, before.st_ino);
  EXPECT_EQ(ReadAll(exe_ + ".old"), "old agent");
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  struct stat now {};
  ASSERT_EQ(::stat(exe_.c_str(), &now), 0);
  // The staged file must become executable, or the next start would fail on it.
  EXPECT_EQ(now.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadAll(dir_ / "restarts"), "ran\n");
  // One entry and no "" after it: the marker is left for the process that comes up next.
  EXPECT_EQ(pending_, std::vector<std::string>{"c/1"});

  std::vector<Seen> seen = backend_.seen();
  // The download is the only request, so no result was posted either.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The payload " 2.5.0/x \n" is trimmed, and its slash is sent as %2F so that the version stays a
  // single path segment.
  EXPECT_EQ(seen[0].target, "/agent/releases/2.5.0%2Fx/binary?arch=amd64");
  EXPECT_EQ(seen[0].authorization, "Bearer t-1");
  auto logs = test_support::TakeLogMessages();
  const std::string installed =
      "Binary 2.5.0/x installed (previous kept as " + exe_ + ".old), restarting";
  EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                         [&](const std::string& l) { return l.ends_with(installed); }),
            logs.end());

  // A second install links .old to the executable it replaces, not to the first one.
  const std::string v2 = "agent v2.6.0\n";
  ServeRelease(v2, Sha256Of(v2));
  ASSERT_EQ(::stat(exe_.c_str(), &before), 0);
  EXPECT_EQ(ExecuteInstallCommand(env_, {"c2", "install_agent", "2.6.0"}), std::nullopt);
  EXPECT_EQ(ReadAll(exe_), v2);
  // By now .old already exists, so the install has to replace that link rather than fail on it or
  // keep it.
  ASSERT_EQ(::stat((exe_ + ".old").c_str(), &old), 0);
  EXPECT_EQ(old.st_ino, before.st_ino);
  EXPECT_EQ(ReadAll(exe_ + ".old"), v1);
}

// The announced checksum comes back trimmed and in lower case, and the token never follows a
// redirect to another host.
TEST_F(CommandsTest, DownloadStreamsTheBodyAndKeepsTheTokenHome) {
  // Plain HTTP works here because the client is called directly; the refusal of it is tested
  // through the install command.
  Backend home(ca_, /*tls=*/false);
  Backend other(ca_, /*tls=*/false, "127.0.0.2");
  if (!other.ok()) GTEST_SKIP() << "cannot bind 127.0.0.2";
  // Larger than the fixture's 65536-byte limit, which does not apply since this client is built
  // from its own settings.
  const std::string body(100000, 'b');
  other.Script([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Checksum-SHA256", " ABCDEF0123 ");
    res.set_content(body, "application/octet-stream");
  });
  home.Script([&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url() + "/mirror");
  });
  // Keeps the checksum passed to Begin and joins the pieces passed to Write, so both can be
  // compared with what was served.
  struct Collect : BinarySink {
    std::string sum, got;
    Status Begin(std::string_view s) override {
      sum = std::string(s);
      return OkStatus();
    }
    Status Write(std::string_view piece) override {
      got.append(piece);
      return OkStatus();
    }
  } sink;
  ClientSettings s;
  s.timeout = std::chrono::seconds(5);
  auto c = HTTPClient::New(home.url(), s);
  ASSERT_TRUE(c.ok());
  Result<std::string> sum = (*c)->DownloadAgentBinary("t-1", "a b", "amd64", sink);
  ASSERT_TRUE(sum.ok()) << sum.message();
  // The announced value is not the digest of the body, yet the download succeeds: the client only
  // passes it on, and the comparison is the caller's task.
  EXPECT_EQ(*sum, "abcdef0123");
  EXPECT_EQ(sink.sum, "abcdef0123");
  EXPECT_EQ(sink.got, body);
  ASSERT_EQ(home.seen().size(), 1u);
  EXPECT_EQ(home.seen()[0].target, "/agent/releases/a%20b/binary?arch=amd64");
  EXPECT_EQ(home.seen()[0].authorization, "Bearer t-1");
  ASSERT_EQ(other.seen().size(), 1u);
  // The second server was reached, but without the token that the first one received.
  EXPECT_FALSE(other.seen()[0].authorization.has_value());
}

// Each way a download can be wrong: the answer names it, and nothing on disk changed.
TEST_F(CommandsTest, RefusedDownloadsReplaceNothing) {
  const std::string body = "agent v2.5.0\n";
  const std::string sum = Sha256Of(body);
  // Has the right length and valid hex digits, so it can fail only in the comparison.
  const std::string wrong(64, 'a');
  Backend plain(ca_, /*tls=*/false);
  ASSERT_TRUE(plain.ok());
  const std::string plain_url = plain.url() + "/bin";
  // The cases share one fixture and run in turn, so a file left by one would also show up in the
  // checks after the next.
  struct Case {
    std::string name;
    test_support::Handler script;
    std::string want;  // the exact answer, or its start when it ends in "*"
  } cases[] = {
      {"wrong digest",
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_header("X-Checksum-SHA256", wrong);
         res.set_content(body, "application/octet-stream");
       },
       "install_agent: checksum mismatch: got " + sum + ", want " + wrong +
           " \u2014 refusing to install"},
      {"no checksum",
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_content(body, "application/octet-stream");
       },
       "install_agent: server sent no X-Checksum-SHA256; refusing unverifiable download"},
      {"not 200",
       [&](const httplib::Request&, httplib::Response& res) {
         // Even another 2xx status with a valid checksum is refused, since a partial body is not a
         // whole binary.
         res.status = 206;
         res.set_header("X-Checksum-SHA256", sum);
         // The expected text shows the limit on quoted replies: 14 bytes of " partial body\n" plus
         // 4082 of the x's make 4096, and the leading space is then trimmed.
         res.set_content(" partial body\n" + std::string(8000, 'x'), "text/plain");
       },
       "install_agent: binary download failed: HTTP 206: partial body\n" + std::string(4082, 'x')},
      {"declared too large",
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_header("X-Checksum-SHA256", sum);
         // One byte over the limit, with the length declared in the header. The answer says
         // "failed" rather than "interrupted".
         res.set_content(std::string(kCap + 1, 'x'), "application/octet-stream");
       },
       "install_agent: binary download failed: reply larger than 65536 bytes"},
      {"streamed too large",
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_header("X-Checksum-SHA256", sum);
         // A chunked reply declares no length, so the limit can only be noticed while reading.
         // Four pieces of 16 KiB make exactly 65536 bytes, and the fifth goes over.
         res.set_chunked_content_provider("application/octet-stream",
                                          [](std::size_t, httplib::DataSink& sink) {
                                            const std::string piece(16 * 1024, 'x');
                                            for (int i = 0; i < 8; ++i) {
                                              // A failed write means the client has hung up, which
                                              // is expected here; returning false ends the reply.
                                              if (!sink.write(piece.data(), piece.size())) {
                                                return false;
                                              }
                                            }
                                            sink.done();
                                            return true;
                                          });
       },
       "install_agent: download interrupted: reply larger than 65536 bytes"},
      {"truncated",
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_header("X-Checksum-SHA256", sum);
         // The header promises 1000 bytes, which is how the client can tell that 100 are not the
         // whole body.
         res.set_content_provider(1000, "application/octet-stream",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;  // cut after 100 bytes
                                    return sink.write(std::string(100, 'x').data(), 100);
                                  });
       },
       "install_agent: download interrupted: *"},
      {"redirect to http",
       [&](const httplib::Request&, httplib::Response& res) {
         res.status = 302;
         res.set_header("Location", plain_url);
       },
       "install_agent: binary download failed: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Script(c.script);
    std::optional<CommandAnswer> r = ExecuteInstallCommand(env_, {"c1", "install_agent", "2.5.0"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "failed");
    // The star marks answers of which only the start is compared; it is cut off before the
    // comparison.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r->output.starts_with(c.want.substr(0, c.want.size() - 1))) << r->output;
    } else {
      EXPECT_EQ(r->output, c.want);
    }
    ExpectNothingReplaced();
  }
  // The redirect case fails before the plain server is contacted, not after its reply was looked
  // at.
  EXPECT_TRUE(plain.seen().empty());
}

// Each case has a single fault, so the test does not depend on the order of the checks. "." and
// ".." are refused because as path segments they would change which URL is meant.
TEST_F(CommandsTest, InstallIsRefusedBeforeAnyRequest) {
  Backend plain(ca_, /*tls=*/false);
  ASSERT_TRUE(plain.ok());
  auto plain_client = MakeClient(plain.url());
  struct Case {
    std::string payload;
    HTTPClient* client;
    std::string executable_error;
    std::string want;
  } cases[] = {
      {" \t\n", client_.get(), "", "install_agent: empty version payload"},
      {"2.5.0", plain_client.get(), "", "install_agent: refusing self-update over plain HTTP"},
      {".", client_.get(), "", "install_agent: invalid version \".\""},
      {" .. ", client_.get(), "", "install_agent: invalid version \"..\""},
      {"2.5.0", client_.get(), "realpath /proc/self/exe: no such file or directory",
       "install_agent: cannot resolve executable path: realpath /proc/self/exe: no such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    env_.client = c.client;
    // The path is empty exactly when an error is given, like a lookup that failed.
    env_.executable = c.executable_error.empty() ? exe_ : "";
    env_.executable_error = c.executable_error;
    EXPECT_EQ(ExecuteInstallCommand(env_, {"c1", "install_agent", c.payload}),
              (CommandAnswer{"failed", c.want}));
    ExpectNothingReplaced();
  }
  // Neither server saw a request, so the token was not sent over plain HTTP.
  EXPECT_TRUE(backend_.seen().empty());
  EXPECT_TRUE(plain.seen().empty());
}

// The agent's view for the built-in handlers, over the fixture's backend and files.
class FixtureContext final : public CommandContext {
 public:
  // Holds a reference, not a copy, so later changes to env_ also reach the handlers.
  explicit FixtureContext(CommandEnv& env) : env_(env) {}
  HTTPClient& client() override { return *env_.client; }
  const std::string& token() const override { return env_.token; }
  const logging::Logger& logger() const override { return *env_.logger; }
  const std::string& config_path() const override { return env_.config_path; }
  const std::string& restart_command() const override { return env_.restart_command; }
  State& state() override { return state_; }
  Status SaveState() override { return OkStatus(); }
  RestartResult RunRestart(std::string_view line) override {
    return env_.run_restart(std::string(line));
  }
  bool Wait(std::chrono::nanoseconds d) override { return env_.wait(d); }
  const StopSignal& stop() const override { return *env_.stop; }
  void ForceInventory() override {}

 private:
  CommandEnv& env_;
  State state_;
};

// The handlers work on the executable resolved when they were made (at start), never on what
// /proc/self/exe names when a command arrives.
TEST_F(CommandsTest, BuiltinHandlersUseTheExecutableResolvedAtStart) {
  FixtureContext ctx(env_);
  // Building the handlers from a failed lookup works; the error comes out only when an install is
  // asked for, so the other commands remain usable.
  CommandHandlers unresolved = BuiltinCommandHandlers(MakeError("realpath: gone"));
  EXPECT_EQ(
      unresolved.at("install_agent")({"c1", "install_agent", "2.5.0"}, ctx),
      (CommandAnswer{"failed", "install_agent: cannot resolve executable path: realpath: gone"}));
  ExpectNothingReplaced();

  ServeRelease("new agent", Sha256Of("new agent"));
  CommandHandlers handlers = BuiltinCommandHandlers(exe_);
  (void)handlers.at("install_agent")({"c2", "install_agent", "2.5.0"}, ctx);
  // The answer is ignored because the files show which path the handler worked on.
  EXPECT_EQ(ReadAll(exe_), "new agent");
  EXPECT_EQ(ReadAll(exe_ + ".old"), "old agent");
}

// Opening the staging path for writing in the plain way would follow the link and overwrite the
// victim. The install must still succeed, with the link gone and the victim unchanged.
TEST_F(CommandsTest, PlantedStagingSymlinkIsNotWrittenThrough) {
  const std::string victim = (dir_ / "victim").string();
  Put(victim, "precious");
  fs::create_symlink(victim, exe_ + ".new");
  const std::string body = "agent v2.5.0\n";
  ServeRelease(body, Sha256Of(body));
  EXPECT_EQ(ExecuteInstallCommand(env_, {"c1", "install_agent", "2.5.0"}), std::nullopt);
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_EQ(ReadAll(exe_), body);
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe_ + ".new")));
}

TEST_F(CommandsTest, FailedActivationRemovesStagedFileAndBackupLink) {
  const std::string body = "agent v2.5.0\n";
  ServeRelease(body, Sha256Of(body));
  // Stands in for rename and fails as it would across file systems. By then the new file is staged
  // and .old is linked, so both have to be undone.
  env_.rename_file = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  auto r = ExecuteInstallCommand(env_, {"c1", "install_agent", "2.5.0"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->output.starts_with("install_agent: cannot activate new binary: rename "))
      << r->output;
  EXPECT_TRUE(r->output.ends_with(": invalid cross-device link")) << r->output;
  // Also shows that no marker was saved and no restart tried, as both belong after the swap.
  ExpectNothingReplaced();
}

// A download that stalls mid-body ends on the agent's stop at once, or at its time limit, and
// leaves nothing staged.
TEST_F(CommandsTest, StalledDownloadsEndOnStopOrTimeLimit) {
  backend_.Script([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Checksum-SHA256", std::string(64, '0'));
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t, httplib::DataSink& sink) {
                                       // Sends a few bytes first, so the stall comes in the middle
                                       // of the body, after staging has begun.
                                       sink.write("abc", 3);
                                       // Holds the reply open until the test releases it, or for
                                       // ten seconds at most.
                                       hang_.Wait(std::chrono::seconds(10));
                                       return false;
                                     });
  });
  {
    ClientSettings s;
    s.ca_file = ca_.ca_file();
    // Only this client has the short limit. It is also given no stop signal, so nothing but time
    // can end the download.
    s.download_timeout = std::chrono::milliseconds(1500);
    auto c = HTTPClient::New(backend_.url(), s);
    ASSERT_TRUE(c.ok());
    env_.client = c->get();
    auto r = ExecuteInstallCommand(env_, {"c1", "install_agent", "2.5.0"});
    // The short-limit client is destroyed at the end of this block, so env_ must not keep pointing
    // at it.
    env_.client = client_.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->output, "install_agent: download interrupted: no reply within 1500 ms");
    ExpectNothingReplaced();
  }
  std::atomic<bool> staged{false};
  std::thread stopper([&] {
    // Stop once the body is being staged (or after 10 s, so that a download that never starts
    // fails the test below instead of hanging it).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(exe_ + ".new") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Looked up before the stop, since the interrupted install removes the file again.
    staged = fs::exists(exe_ + ".new");
    stop_.Stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ExecuteInstallCommand(env_, {"c2", "install_agent", "2.5.0"});
  const auto took = std::chrono::steady_clock::now() - t0;
  // Lets the server's handler return now instead of sitting out its ten seconds.
  hang_.Release();
  stopper.join();
  EXPECT_TRUE(staged) << "the second download never reached staging";
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "install_agent: download interrupted: stopped");
  if (staged) {
    // Well below this client's five-second limit, so the stop and not the timeout ended the
    // download. Without staging, the time would only measure how long the helper thread waited.
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  ExpectNothingReplaced();
}

// The restart marker and the answer for each way a restart command can end.
TEST_F(CommandsTest, RestartOutcomes) {
  const std::string restarts = (dir_ / "restarts").string();
  // want_pending is the exact sequence of saves: {"r1"} means the marker was left in place, {"r1",
  // ""} that it was set and then cleared, and {} that saving failed.
  struct Case {
    std::string name;
    std::string restart_command;
    std::string state_error;
    bool stop_during_wait;
    std::optional<CommandAnswer> want;
    std::vector<std::string> want_pending;
    bool want_done_posted;
  } cases[] = {
      {"ended by a signal", "kill -TERM $$", "", false, std::nullopt, {"r1"}, false},
      {"fails", "exit 3", "", false, CommandAnswer{"failed", "exit status 3"}, {"r1", ""}, false},
      {"marker not saved",
       "true",
       "disk full",
       false,
       CommandAnswer{"failed", "could not persist restart marker: disk full"},
       {},
       false},
      {"survived", "true", "", false, std::nullopt, {"r1", ""}, true},
      {"stopped while waiting", "true", "", true, std::nullopt, {"r1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pending_.clear();
    lines_.clear();
    std::error_code ec;
    fs::remove(restarts, ec);
    // Made anew for each case, so a stop raised in one does not carry over into the next.
    StopSignal stop;
    env_.stop = &stop;
    env_.restart_command = "  echo ran >> " + restarts + "; " + c.restart_command + "\n";
    state_error_ = c.state_error;
    // The backend keeps requests from earlier cases, so only the growth in count tells what this
    // case posted.
    const std::size_t posted_before = backend_.results().size();
    std::thread mover([&] {
      if (c.want_done_posted || c.stop_during_wait) {
        // The clock may move only once the handler is waiting on it. An earlier advance would be
        // lost, and the handler would then wait for time that never comes.
        clock_.AwaitWaiters(1);
        if (c.stop_during_wait) {
          stop.Stop();
        } else {
          // Passing this delay makes the handler conclude that it survived the restart; it clears
          // the marker and posts "done" itself, which is why its return value is empty.
          clock_.Advance(kStillAliveConfirmDelay);
        }
      }
    });
    EXPECT_EQ(ExecuteRestartCommand(env_, {"r1", "restart_quorvane", ""}), c.want);
    mover.join();
    EXPECT_EQ(pending_, c.want_pending);
    // The file is missing just when the marker could not be saved, so the marker has to be stored
    // before the command runs.
    EXPECT_EQ(fs::exists(restarts), c.state_error.empty());
    std::vector<Seen> posted = backend_.results();
    ASSERT_EQ(posted.size(), posted_before + (c.want_done_posted ? 1 : 0));
    if (c.want_done_posted) {
      EXPECT_EQ(posted.back().target, "/agent/commands/r1/result");
      EXPECT_EQ(posted.back().body, R"({"status":"done"})");
    }
  }
  // The loop's last signal no longer exists, so env_ goes back to the fixture's one.
  env_.stop = &stop_;

  // The agent stopped while the command ran: the marker stays for the next process.
  pending_.clear();
  env_.run_restart = [](const std::string&) {
    return RestartOutcome{RestartOutcome::Kind::kStopped, ""};
  };
  EXPECT_EQ(ExecuteRestartCommand(env_, {"r1", "restart_quorvane", ""}), std::nullopt);
  EXPECT_EQ(pending_, std::vector<std::string>{"r1"});

  // No command configured: the default one, through the runner.
  env_.restart_command = " ";
  env_.run_restart = [this](const std::string& line) {
    lines_.push_back(line);
    return RestartOutcome{RestartOutcome::Kind::kFailed,
                          "exec: \"sh\": executable file not found in $PATH"};
  };
  lines_.clear();
  EXPECT_EQ(ExecuteRestartCommand(env_, {"r2", "restart_quorvane", ""}),
            (CommandAnswer{"failed", "exec: \"sh\": executable file not found in $PATH"}));
  EXPECT_EQ(lines_, std::vector<std::string>{"systemctl restart quorvane"});
}

// After a swap, a restart that does not take the old process down is reported as such; the new
// executable stays in place for the next start.
TEST_F(CommandsTest, InstallAnswersWhenTheRestartDoesNotHappen) {
  const std::string body = "agent v2.5.0\n";
  ServeRelease(body, Sha256Of(body));
  const std::string tail = " \u2014 the new version activates on the next service restart";
  struct Case {
    std::string restart_command;
    std::string state_error;
    std::string why;
  } cases[] = {
      {"exit 3", "", "the restart failed (exit status 3)"},
      {"true", "", "the restart command returned while the old binary is still running"},
      {"true", "disk full", "the restart marker could not be persisted (disk full)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Puts the old content back for each case. The .old link from the case before is still there,
    // so later installs also have to replace it.
    Put(exe_, "old agent");
    env_.restart_command = c.restart_command;
    state_error_ = c.state_error;
    std::thread mover([&] {
      // Only this case reaches the wait; in the others no one would be waiting, and the thread
      // would block on AwaitWaiters.
      if (c.restart_command == "true" && c.state_error.empty()) {
        clock_.AwaitWaiters(1);
        clock_.Advance(kStillAliveConfirmDelay);
      }
    });
    EXPECT_EQ(
        ExecuteInstallCommand(env_, {"c1", "install_agent", "2.5.0"}),
        (CommandAnswer{"failed", "install_agent: binary 2.5.0 installed but " + c.why + tail}));
    mover.join();
    // A failed restart does not roll the swap back.
    EXPECT_EQ(ReadAll(exe_), body);
  }
}

// Covers a good upload, a server error and a missing file, in that order, since the last step
// deletes the file.
TEST_F(CommandsTest, PullConfigUploadsTheFileAsDevicePolicy) {
  const std::string text = "quorvane:\n  config_sync:\n    enabled: true\n";
  Put(env_.config_path, text);
  backend_.Script([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":6,"status":"applied"})", "application/json");
  });
  EXPECT_EQ(ExecutePullConfigCommand(env_, {"p1", "pull_config", ""}),
            (CommandAnswer{"done", "config uploaded as version 6"}));
  std::vector<Seen> seen = backend_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/agent/drift");
  auto body = nlohmann::json::parse(seen[0].body);
  // The text arrives unchanged, line breaks included; the saved sum is taken over these same
  // bytes.
  EXPECT_EQ(body["config_yaml"], text);
  EXPECT_EQ(body["policy"], "device");
  EXPECT_EQ(drift_sum_, Sha256Of(text));

  backend_.Script([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // The quoted reply is trimmed, so the answer ends in "body=boom" without the space or line
    // break.
    res.set_content(" boom\n", "text/plain");
  });
  EXPECT_EQ(ExecutePullConfigCommand(env_, {"p2", "pull_config", ""}),
            (CommandAnswer{"failed",
                           "pull_config: upload failed: POST /agent/drift failed: status=500 "
                           "body=boom"}));
  fs::remove(env_.config_path);
  EXPECT_EQ(ExecutePullConfigCommand(env_, {"p3", "pull_config", ""}),
            (CommandAnswer{"failed", "pull_config: cannot read the config file: open " +
                                         env_.config_path + ": no such file or directory"}));
}

// The three commands end differently, one done, one refused and one failed, and each still gets
// its own result, so a bad command does not stop the ones after it.
TEST_F(CommandsTest, PollRunsKnownCommandsAndRefusesOthers) {
  Put(env_.config_path, "quorvane:\n");
  backend_.Script([](const httplib::Request& req, httplib::Response& res) {
    // Compared for equality, because result posts start with the same path and must fall through
    // to the 204.
    if (req.path == "/agent/commands") {
      // "Pull_Config" differs from a known type only in case, which shows that names are matched
      // exactly.
      res.set_content(R"({"data":[{"id":"c1","command_type":"pull_config"},)"
                      R"({"id":"c2","command_type":"Pull_Config"},)"
                      R"({"id":"c3","command_type":"install_agent","payload":""}]})",
                      "application/json");
    } else if (req.path == "/agent/drift") {
      res.set_content(R"({"version":7})", "application/json");
    } else {
      res.status = 204;
    }
  });
  PollCommands(env_);
  std::vector<std::pair<std::string, std::string>> got;
  // Results are compared in the order received, so the commands must also be run in the order
  // listed.
  for (const Seen& s : backend_.results()) got.emplace_back(s.target, s.body);
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, std::string>>{
          {"/agent/commands/c1/result",
           R"({"status":"done","output":"config uploaded as version 7"})"},
          {"/agent/commands/c2/result",
           R"({"status":"failed","output":"command type \"Pull_Config\" not allowed by this agent"})"},
          {"/agent/commands/c3/result",
           R"({"status":"failed","output":"install_agent: empty version payload"})"},
      }));
  auto logs = test_support::TakeLogMessages();
  EXPECT_NE(
      std::find_if(logs.begin(), logs.end(),
                   [](const std::string& l) {
                     return l.ends_with("Refusing unknown command type \"Pull_Config\" (id=c2)");
                   }),
      logs.end());

  // A poll that fails is only logged: PollCommands returns nothing, and the log line is what is
  // left to check.
  backend_.Script([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("down", "text/plain");
  });
  PollCommands(env_);
  logs = test_support::TakeLogMessages();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().ends_with(
      "Command poll failed: GET /agent/commands failed: status=503 body=down"))
      << logs.back();
}

}  // namespace
}  // namespace quorvane::configsync
