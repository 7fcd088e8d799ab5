// The agent's status server under the attacks that once stopped it, scaled down: clients that
// trickle header lines, and request bodies that are chunked, unannounced or merely large. The
// agent runs as the executable with clock adjustment off; every socket stays on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "interactive/http_server/raw_http.h"
#include "support/agent_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::http_server::testing::Connect;
using quorvane::http_server::testing::RawSocket;
using quorvane::http_server::testing::StatusOf;
using quorvane::test_support::AgentProcess;
using ::testing::HasSubstr;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

long VmRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class HttpAttackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-http-attack-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreePort();
    std::ofstream(dir_ / "quorvane.yml") << "quorvane:\n"
                                            "  clock_sync:\n"
                                            "    adjust_clock: false\n"
                                            "    advanced:\n"
                                            "      http:\n"
                                            "        enable: true\n"
                                            "        bind_port: "
                                         << port_
                                         << "\n"
                                            "output.file:\n"
                                            "  path: ./events\n"
                                            "  filename: quorvane\n";
    agent_ = std::make_unique<AgentProcess>(
        dir_,
        std::vector<std::string>{"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
    ASSERT_TRUE(agent_->AwaitLog("Started HTTP Server")) << agent_->Stderr();
    // The server binds on its own thread after that line: wait until it answers.
    bool up = false;
    for (int i = 0; i < 200 && !(up = GetStatus("127.0.0.1", 1s) == 200); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << agent_->Stderr();
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(10s), 0) << agent_->Stderr();
      agent_.reset();
    }
    fs::remove_all(dir_);
  }

  // One /status request on a fresh connection from `from`: its status, 0 for no answer.
  int GetStatus(const char* from, std::chrono::milliseconds limit) {
    RawSocket s = Connect(port_, from);
    if (!s.ok() || !s.Send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
    return StatusOf(s.ReadAnswer(limit));
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

// 200 sockets (50 from each of four addresses) each send the start of a request and then one
// header line every 200 ms. A good client, from another address or from an attacker's, is
// answered within a second all along; the head deadline cuts every trickler.
TEST_F(HttpAttackE2E, TricklingClientsDoNotStarveAGoodClient) {
  const char* attackers[] = {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"};
  std::vector<RawSocket> slow;
  for (const char* from : attackers) {
    for (int i = 0; i < 50; ++i) {
      slow.push_back(Connect(port_, from));
      ASSERT_TRUE(slow.back().ok()) << from << " #" << i << ": " << std::strerror(errno);
      ASSERT_TRUE(slow.back().Send("GET /status HTTP/1.1\r\nHost: x\r\n"));
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::jthread trickle([&] {
    std::vector<bool> alive(slow.size(), true);
    while (!stop) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (alive[i] && !slow[i].Send("X-a: b\r\n")) {
          alive[i] = false;
          cut.fetch_add(1);
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  for (int round = 0; round < 6; ++round) {
    for (const char* from : {"127.0.0.2", "127.0.1.1"}) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(GetStatus(from, 5s), 200) << "from " << from << ", round " << round;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "from " << from;
    }
    std::this_thread::sleep_for(500ms);
  }

  // The heads never complete: every trickler is cut at the 10 s head deadline, while still
  // sending, and none was ever answered.
  for (int i = 0; i < 150 && cut.load() < static_cast<int>(slow.size()); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(cut.load(), static_cast<int>(slow.size()));
  for (auto& s : slow) EXPECT_EQ(s.ReadUntilClosed(100ms).find("HTTP/1.1"), std::string::npos);
  EXPECT_EQ(GetStatus("127.0.1.1", 2s), 200);
}

// No body is read: a 10 MB chunked POST is refused with 411, a 10 MB announced one with 413,
// and one sent with neither length nor chunking is taken as a body-less request whose bytes
// then fail as the next request. The agent's memory does not follow the bytes sent.
TEST_F(HttpAttackE2E, BodiesAreRefusedUnreadWithBoundedMemory) {
  const long rss_before = VmRSSKiB(agent_->pid());
  ASSERT_GT(rss_before, 0);

  const std::string mib(1 << 20, 'x');
  struct Attack {
    std::string head;
    std::string chunk_prefix;   // before every MiB
    std::vector<int> statuses;  // the answers, in order
  } attacks[] = {
      {"POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "100000\r\n",
       {411}},
      {"POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n", "", {413}},
      {"POST /status HTTP/1.1\r\nHost: x\r\n\r\n", "", {200, 414}},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.head);
    RawSocket s = Connect(port_);
    ASSERT_TRUE(s.ok());
    std::jthread writer([&] {
      if (!s.Send(a.head)) return;
      for (int i = 0; i < 10; ++i) {
        if (!s.Send(a.chunk_prefix + mib + (a.chunk_prefix.empty() ? "" : "\r\n"))) return;
      }
    });
    for (int want : a.statuses) {
      std::string answer = s.ReadAnswer(5s);
      EXPECT_EQ(StatusOf(answer), want) << answer.substr(0, 60);
    }
    bool closed = false;
    s.ReadUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    ::shutdown(s.fd(), SHUT_RDWR);  // ends a writer still blocked on a full socket
    writer.join();
  }

  const long rss_after = VmRSSKiB(agent_->pid());
  // 30 MB went out; the agent may have grown a little for its own reasons, never by a body.
  EXPECT_LT(rss_after - rss_before, 4 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
  EXPECT_EQ(GetStatus("127.0.0.1", 2s), 200);
}

}  // namespace
