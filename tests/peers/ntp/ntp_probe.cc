// Queries one NTP server with the agent's client at a fixed period and prints one line per
// successful query: "<offset ns> <rtt ns>". For side-by-side comparisons (bench/).
// Usage: ntp_probe HOST SECONDS [PERIOD_MS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "clocksync/clients/ntp/client.h"
#include "clocksync/clients/ntp/poller.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST SECONDS [PERIOD_MS]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const auto total = seconds(std::atoi(argv[2]));
  const auto period = milliseconds(argc > 3 ? std::atoi(argv[3]) : 1000);
  quorvane::ntp::QueryOptions o = quorvane::ntp::NTPClient::DefaultOptions();
  o.timeout = seconds(2);
  const auto end = steady_clock::now() + total;
  auto next = steady_clock::now() + period;
  int failed = 0;
  while (next <= end) {
    std::this_thread::sleep_until(next);
    next += period;
    auto r = quorvane::ntp::QueryWithOptions(host, o);
    if (!r.ok()) {
      ++failed;
      continue;
    }
    std::printf("%lld %lld\n", static_cast<long long>(r->ClockOffset.count()),
                static_cast<long long>(r->RTT.count()));
    std::fflush(stdout);
  }
  if (failed) std::fprintf(stderr, "%d queries failed\n", failed);
  return 0;
}
