// Announce intake, expiry and selection racing on real threads (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "announce_builder.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;

class CountingPort : public PTPEntity {
 public:
  void DoBMCReset(const ForeignClock&) override { resets.fetch_add(1); }
  std::vector<std::string> GetUnicastMasterTableCandidates() override { return {}; }
  void ReRequestFromUnicastAnnounceMessages() override { re_requests.fetch_add(1); }
  void SetUnicastMasterTable(std::vector<std::string>) override {}
  std::atomic<int> resets{0};
  std::atomic<int> re_requests{0};
};

TEST(ForeignClocksConcurrency, RefreshesRaceExpiriesAndEverythingExpiresAtTheEnd) {
  servo::offsets::ThreadTimerService timers;
  std::atomic<int> annotations{0};
  std::atomic<int> publishes{0};
  ForeignClocksRegistry registry({&timers, [&](const auto&) { annotations.fetch_add(1); },
                                  [] { return true; }, [&](auto) { publishes.fetch_add(1); }});
  auto ctx = registry.CreateForeignClocksContext({"", 0, std::nullopt});
  CountingPort port;
  ctx->RegisterPTPEntity(&port, 0);

  // Log interval -7: each clock expires 23.4 ms after its last Announce, so refreshes and
  // expiries keep meeting. Thread t announces identities t*8 .. t*8+7 with changing priorities;
  // one reader walks the views meanwhile.
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Message> msgs;
      for (int i = 0; i < 8; ++i) {
        for (uint8_t p1 : {100, 150}) {
          msgs.push_back(
              test::AnnounceDatagram({.source = test::Port(static_cast<uint8_t>(t * 8 + i)),
                                      .priority1 = p1,
                                      .log_interval = -7}));
        }
      }
      const auto end = std::chrono::steady_clock::now() + 400ms;
      size_t n = 0;
      while (std::chrono::steady_clock::now() < end) {
        ctx->ParseAnnounceMessage("veth0", msgs[n++ % msgs.size()]);
        if (n % 64 == 0) std::this_thread::sleep_for(1ms);  // let some expire
      }
    });
  }
  std::jthread reader([&] {
    while (!stop.load()) {
      (void)ctx->BestMaster(0);
      (void)ctx->UnicastMasterRows();
      (void)registry.UnicastMasterTable();
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();

  // Silence: every clock expires and the domain's best master is forgotten.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((ctx->size() != 0 || ctx->BestMaster(0)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ctx->size(), 0u);
  EXPECT_EQ(ctx->BestMaster(0), std::nullopt);
  EXPECT_GE(port.re_requests.load(), 1);
  EXPECT_EQ(port.resets.load(), annotations.load());
  EXPECT_GT(publishes.load(), 0);
  timers.Stop();
}

}  // namespace
}  // namespace quorvane::ptp
