// "cli exec" and "vantorise" of the real executable against a socat daemon on a unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using quorvane::test_support::Have;
using quorvane::test_support::ReadAll;

// What one finished run left behind; `status` stays -1 when the process was ended by a signal, so
// it matches neither exit code the tests expect.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class CliSocketPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("socat")) GTEST_SKIP() << "socat missing";
  }
  void TearDown() override {
    // A test that started no daemon leaves -1 here, and negating that would aim the kill at
    // process 1 instead of a process group.
    if (daemon_ > 0) {
      ::kill(-daemon_, SIGKILL);  // socat and the children it forked, in their own group
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  std::string Sock() const { return (dir_ / "q.sock").string(); }

  // A daemon that records each line it gets into DIR/got and runs `reply` (a shell snippet).
  // The snippet goes through a script file: socat's address syntax would split it.
  void StartDaemon(const std::string& reply) {
    // socat starts this script anew for each connection, so `got` is appended to and holds one
    // line per request, in order. The temporary stream closes at the end of the statement, which
    // puts the script on disk before the fork.
    const fs::path script = dir_ / "daemon.sh";
    std::ofstream(script) << "read l\nprintf '%s\\n' \"$l\" >> " << (dir_ / "got").string() << "\n"
                          << reply << "\n";
    std::string exec = "EXEC:/bin/sh " + script.string();
    daemon_ = ::fork();
    // Parent and child both call setpgid, so the group exists whichever of them runs first;
    // TearDown kills by that group.
    if (daemon_ == 0) {
      ::setpgid(0, 0);
      // With ",fork" socat keeps listening after a connection, which lets one daemon answer
      // several Run calls in a test.
      std::string listen = "UNIX-LISTEN:" + Sock() + ",fork";
      execlp("socat", "socat", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::setpgid(daemon_, daemon_);
    // Waits for the socket file for at most 500 * 5 ms = 2.5 s.
    for (int i = 0; i < 500 && !fs::exists(Sock()); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(Sock()));
  }

  // Runs the executable to its end and collects its output. Output goes to files, not pipes, so a
  // child that prints a lot cannot block while the parent sits in waitpid. Each run truncates both
  // files, and their text is copied into the Outcome before the next one.
  Outcome Run(std::vector<std::string> args) {
    // QUORVANE_BIN must be set, since a null pointer cannot become a string, and must be a path,
    // since execv does not search PATH.
    args.insert(args.begin(), std::getenv("QUORVANE_BIN"));
    pid_t pid = ::fork();
    if (pid == 0) {
      // Standard input is not a terminal here, so nothing prompts.
      if (!std::freopen("/dev/null", "r", stdin)) _exit(96);
      if (!std::freopen((dir_ / "out").c_str(), "w", stdout)) _exit(96);
      if (!std::freopen((dir_ / "err").c_str(), "w", stderr)) _exit(96);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // 96 for a failed redirection and 98 for a failed exec keep harness trouble apart from the 0
      // and 1 that the tests expect.
      _exit(98);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return Outcome{WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadAll(dir_ / "out"),
                   ReadAll(dir_ / "err")};
  }

  quorvane::test_support::TempDir dir_{"qvsock"};
  pid_t daemon_ = -1;
};

TEST_F(CliSocketPeerTest, ExecSendsTheLineAndPrintsTheReply) {
  StartDaemon("printf 'reply to %s\\n\\r' \"$l\"");
  Outcome o = Run({"cli", "exec", "--socket", Sock(), "show version"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "reply to show version\n\r");
  // A lone word that is also one of the root's subcommands is still the command.
  o = Run({"cli", "exec", "--socket", Sock(), "version"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadAll(dir_ / "got"), "show version\nversion\n");
}

TEST_F(CliSocketPeerTest, ExecFailures) {
  // Without --socket the command fails before it has anything to connect to.
  Outcome o = Run({"cli", "exec", "show version"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: no socket path (are you on a platform that supports unix sockets?)\n");

  // No daemon runs in this test, so the path does not exist. The text after the last colon is the
  // system's reason and is left unchecked.
  o = Run({"cli", "exec", "--socket", Sock(), "show version"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: cannot connect to " + Sock() + ": "));

  // The second case has no --socket either, yet reports the argument count: that check comes
  // before the socket one.
  for (auto args :
       std::vector<std::vector<std::string>>{{"cli", "exec", "--socket", Sock(), "show", "version"},
                                             {"cli", "exec", "show", "run"}}) {
    o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: accepts 1 arg(s), received 2\n");
  }
  o = Run({"cli", "exec", "--socket", Sock()});
  EXPECT_EQ(o.err, "Error: accepts 1 arg(s), received 0\n");
}

TEST_F(CliSocketPeerTest, APeerThatNeverClosesEndsAtTheTimeout) {
  // `exec` turns the shell itself into the sleeper, which keeps the connection open for 30 s
  // without sending a newline or closing.
  StartDaemon("printf partial; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  Outcome o = Run({"cli", "exec", "--socket", Sock(), "--timeout", "300ms", "show ptp peers"});
  // 5 s leaves room for a slow process start above the 300 ms timeout, yet is far below the 30 s
  // of an ignored one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "partial");
  EXPECT_EQ(o.err, "Error: read response: i/o timeout\n");
}

TEST_F(CliSocketPeerTest, VantoriseEnableAndStatus) {
  StartDaemon("printf 'Vantorise enabled for gnss0\\n'");
  Outcome o = Run({"vantorise", "enable", "--yes", "--site", "abcd", "--antenna",
                   "TRM57971.00:NONE", "--card", "2", "--socket", Sock()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Vantorise enabled for gnss0\n");
  o = Run({"vantorise", "status", "--socket", Sock()});
  EXPECT_EQ(o.status, 0) << o.err;
  // The site is sent in upper case, and the fields go out as card, antenna, site although the
  // flags came in the opposite order.
  EXPECT_EQ(ReadAll(dir_ / "got"),
            "set openhalvecta gnss vantorise enable card=2 antenna=TRM57971.00:NONE site=ABCD\n"
            "show openhalvecta gnss vantorise status\n");

  // Refused before anything is sent.
  o = Run({"vantorise", "enable", "--yes", "--antenna", "ABCDEFGHIJKLMNOPQ", "--socket", Sock()});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: antenna \"ABCDEFGHIJKLMNOPQ\": use the IGS code"));
  // `got` still holds the two earlier requests, so the check looks for the refused name and not
  // for an empty file.
  EXPECT_EQ(ReadAll(dir_ / "got").find("ABCDEFGHIJKLMNOPQ"), std::string::npos);
}

TEST_F(CliSocketPeerTest, VantoriseEnableFailsWhenTheReceiverSaysNo) {
  StartDaemon("printf 'no receiver\\n'");
  Outcome o = Run({"vantorise", "enable", "--socket", Sock()});
  // The exchange itself works here; it is the reply's text that turns into exit code 1, with the
  // reply still printed on standard output.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "no receiver\n");
  EXPECT_EQ(o.err, "Error: Vantorise was not enabled\n");
}

}  // namespace
