// The start-up controller's default HTTP factory with the SSH command line off: the base "show"
// commands still answer on /cli/show/. A binary of its own: the command registry is process-wide,
// and any SSH start earlier in the process would register them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include "clocksync/controller.h"
#include "config/access.h"
#include "interactive/http_server/http_server.h"

namespace quorvane::clocksync {
namespace {

using namespace std::chrono_literals;

class SignallingServo : public ServoLoop {
 public:
  explicit SignallingServo(std::promise<void>* reached) : reached_(reached) {}
  void Run(const StopSignal& done) override {
    reached_->set_value();
    done.Wait();
  }
  std::promise<void>* reached_;
};

TEST(StartupControllerHttpOnly, BaseShowCommandsAnswerWithoutTheSshCommandLine) {
  config::Config& cfg = config::GetAppConfig();
  cfg.clock_sync.adjust_clock = false;
  config::ClockConfig ntp;
  ntp.protocol = "ntp";
  ntp.ip = "127.0.0.1";
  cfg.clock_sync.primary_clocks = {ntp};
  cfg.clock_sync.advanced.cli.enable = false;
  cfg.clock_sync.advanced.http.enable = true;
  cfg.clock_sync.advanced.http.bind_port = 0;
  cfg.clock_sync.advanced.http.cli_show_enable = true;

  std::promise<void> reached;
  Factories f = DefaultFactories();
  f.servo = [&reached] { return std::make_unique<SignallingServo>(&reached); };
  StopSignal done;
  Controller controller(cfg, sources::GetStore(), f);
  std::jthread run([&] { controller.Run(done); });
  struct StopOnExit {
    StopSignal& done;
    ~StopOnExit() { done.Stop(); }
  } stop_on_exit{done};
  ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
  int port = 0;
  for (int i = 0; i < 500 && (port = http_server::GetHTTPServerInstance().port()) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(port, 0);

  httplib::Client client("127.0.0.1", port);
  struct Case {
    const char* path;
    std::string starts;
  };
  for (const Case& c : {Case{"/cli/show/version", "-- Quorvane version "},
                        Case{"/cli/show/help", "-- Quorvane Help --"},
                        Case{"/cli/show/all-commands", "There are "}}) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_TRUE(res->body.starts_with(c.starts)) << c.path << ": " << res->body;
  }
}

}  // namespace
}  // namespace quorvane::clocksync
