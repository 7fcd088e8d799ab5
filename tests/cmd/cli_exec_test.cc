/*
 * Drives ExecDaemon over real Unix sockets in a temporary directory and checks the bytes it sends,
 * the text it copies to the output stream and the error it returns. A helper binds the socket, and
 * a fake peer answers a single connection from its own thread. The request text passes from that
 * thread to the test without a lock, because the test joins the thread before reading it.
 */
#include "cmd/cli_exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace quorvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Only binds: until someone calls listen on the returned descriptor, a connect to the path is
// refused. The caller closes the descriptor.
int BindUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// A one-connection daemon: records the line it gets, sends `reply`, then closes or holds the
// connection open until the test ends.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& path, std::string reply, bool hang)
      : fd_(BindUnix(path)), reply_(std::move(reply)), hang_(hang) {
    ::listen(fd_, 4);
    // listen comes first, so a client can connect as soon as the constructor returns, even before
    // the thread reaches accept.
    thread_ = std::jthread([this] { Serve(); });
  }
  ~FakeDaemon() {
    // Set before the join, or a peer holding its connection would never leave its loop; the
    // shutdown wakes a thread still waiting in accept.
    release_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Call this only with `hang` false: the join waits for Serve, and a holding peer is released
  // only by the destructor.
  std::string got() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char ch;
    // One byte at a time, so reading stops at the newline without waiting for the client to close.
    while (::read(c, &ch, 1) == 1) {
      got_.push_back(ch);
      if (ch == '\n') break;
    }
    ::write(c, reply_.data(), reply_.size());
    while (hang_ && !release_) std::this_thread::sleep_for(5ms);
    ::close(c);
  }

  int fd_;
  std::string reply_;
  bool hang_;
  std::atomic<bool> release_{false};
  std::string got_;
  std::jthread thread_;
};

class ExecDaemonTest : public ::testing::Test {
 protected:
  std::string Sock() const { return (dir_ / "q.sock").string(); }

  test_support::TempDir dir_{"qvcli"};
};

TEST_F(ExecDaemonTest, SendsOneLineAndCopiesTheWholeReply) {
  FakeDaemon daemon(Sock(), "-- Quorvane version 2.4.8 running --\n\rline two\n\r", false);
  std::ostringstream out;
  Status st = ExecDaemon(Sock(), 2s, "show version", out);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(out.str(), "-- Quorvane version 2.4.8 running --\n\rline two\n\r");
  EXPECT_EQ(daemon.got(), "show version\n");
}

TEST_F(ExecDaemonTest, ConnectFailuresNameThePath) {
  const std::string tail = " (is uninteractive.cli.enabled: true and quorvane running?)";
  std::ostringstream out;
  Status st = ExecDaemon("", 1s, "show version", out);
  EXPECT_EQ(st.message(), "no socket path (are you on a platform that supports unix sockets?)");

  st = ExecDaemon(Sock(), 1s, "show version", out);
  EXPECT_EQ(st.message(), "cannot connect to " + Sock() + ": dial unix " + Sock() +
                              ": connect: no such file or directory" + tail);

  // A socket file nobody listens on.
  int fd = BindUnix(Sock());
  st = ExecDaemon(Sock(), 1s, "show version", out);
  EXPECT_EQ(st.message(), "cannot connect to " + Sock() + ": dial unix " + Sock() +
                              ": connect: connection refused" + tail);
  ::close(fd);

  // A path that does not fit a socket address must not be cut short to another path.
  std::string long_path = (dir_ / std::string(120, 'x')).string();
  st = ExecDaemon(long_path, 1s, "show version", out);
  EXPECT_THAT(st.message(), HasSubstr("cannot connect to " + long_path + ": "));
  EXPECT_TRUE(out.str().empty());
}

TEST_F(ExecDaemonTest, APeerThatNeverClosesEndsAtTheLimitWithWhatArrived) {
  // The peer holds the connection until its destructor runs, so only the 300 ms limit can end the
  // call.
  FakeDaemon daemon(Sock(), "partial output", true);
  std::ostringstream out;
  auto start = std::chrono::steady_clock::now();
  Status st = ExecDaemon(Sock(), 300ms, "show ptp peers", out);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.message(), "read response: i/o timeout");
  EXPECT_EQ(out.str(), "partial output");
  // The lower bound leaves 10 ms for timer slack, the upper one leaves room for a slow machine.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace quorvane::cmd
