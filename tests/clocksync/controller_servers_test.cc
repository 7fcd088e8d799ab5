// The default SSH and HTTP factories of the start-up controller, over the process-wide
// configuration, store and registry, on loopback with kernel-chosen ports.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "clocksync/controller.h"
#include "common/atomic_file.h"
#include "config/access.h"
#include "interactive/daemon/ssh_server.h"
#include "interactive/daemon/test_keys.h"
#include "interactive/http_server/http_server.h"
#include "interactive/registry/registry.h"

namespace quorvane::clocksync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Tells the test when start-up has reached the servo loop, then waits for stop.
class SignallingServo : public ServoLoop {
 public:
  explicit SignallingServo(std::promise<void>* reached) : reached_(reached) {}
  void Run(const StopSignal& done) override {
    reached_->set_value();
    done.Wait();
  }
  std::promise<void>* reached_;
};

// Connects to 127.0.0.1:port and returns the first bytes the server sends, or "" when the
// connection is refused.
std::string Greeting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

template <typename F>
int WaitForPort(F port) {
  for (int i = 0; i < 500 && port() == 0; ++i) std::this_thread::sleep_for(10ms);
  return port();
}

TEST(StartupControllerServers, DefaultFactoriesServeRegisteredCommandsUntilStop) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qv-controller-servers-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto pem = daemon::testing::FastKeyPEM();
  ASSERT_TRUE(pem.ok());
  ASSERT_TRUE(WriteFileAtomic((dir / "hostkey.pem").string(), *pem, 0600).ok());

  config::Config& cfg = config::GetAppConfig();
  cfg.clock_sync.adjust_clock = false;
  config::ClockConfig ntp;
  ntp.protocol = "ntp";
  ntp.ip = "127.0.0.1";
  cfg.clock_sync.primary_clocks = {ntp};
  cfg.clock_sync.advanced.cli.enable = true;
  cfg.clock_sync.advanced.cli.bind_port = 0;
  cfg.clock_sync.advanced.cli.server_key = (dir / "hostkey.pem").string();
  cfg.clock_sync.advanced.http.enable = true;
  cfg.clock_sync.advanced.http.bind_port = 0;
  cfg.clock_sync.advanced.http.cli_show_enable = true;

  std::promise<void> reached;
  Factories f = DefaultFactories();
  f.servo = [&reached] { return std::make_unique<SignallingServo>(&reached); };
  StopSignal done;
  {
    Controller controller(cfg, sources::GetStore(), f);
    std::jthread run([&] { controller.Run(done); });
    // A failed assertion below still stops and joins the run before the controller goes.
    struct StopOnExit {
      StopSignal& done;
      ~StopOnExit() { done.Stop(); }
    } stop_on_exit{done};
    ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);

    // Everything was registered on the start-up path, the store's command first.
    std::vector<std::string> words;
    for (const auto& c : registry::GetRegistry().Commands()) {
      words.push_back(registry::JoinWords(c->Hierarchy));
    }
    EXPECT_THAT(words, ElementsAre("show configuration timesources", "show version", "show help",
                                   "show all-commands"));

    int ssh_port = WaitForPort([] { return daemon::GetSSHServerInstance().port(); });
    int http_port = WaitForPort([] { return http_server::GetHTTPServerInstance().port(); });
    ASSERT_NE(ssh_port, 0);
    ASSERT_NE(http_port, 0);
    EXPECT_THAT(Greeting(ssh_port), ::testing::StartsWith("SSH-2.0-"));

    {
      httplib::Client client("127.0.0.1", http_port);
      auto res = client.Get("/cli/show/configuration/timesources");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      // The HTTP text form adds a line end to the command's text.
      EXPECT_EQ(res->body, "Time source index: 1\n  protocol:               ntp\n\n\n");
    }

    done.Stop();
    run.join();
    // Run returned only after both servers had shut down.
    EXPECT_EQ(daemon::GetSSHServerInstance().live_connections(), 0);
    EXPECT_FALSE(httplib::Client("127.0.0.1", http_port).Get("/status"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::clocksync
