// The load side of the capacity comparison (bench/ptp_server_capacity.sh): one unicast client
// port towards the server under test, and the client simulator stepped through client counts.
// For each count it waits for the grants, then measures a window: what the simulator sent and got
// per second, the Delay_Resp turnaround, and the server process's CPU (from /proc, by pid).
//
//   ptp_capacity_load <server ip> <sync interval> <server pid> <window s> <n>...
//
// One line per count; "ok" when every client holds its grants, the load side held its rate, the
// Syncs and Delay_Resps came at 99 % of the rate or more and the p99 turnaround is under 1 ms.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/client/client_negotiation.h"
#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/simulator/simulator.h"

namespace {

using namespace std::chrono_literals;
using namespace quorvane;
using namespace quorvane::ptp;

// utime + stime of a process, in clock ticks; -1 when it is gone.
long long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold blanks: count fields after its closing parenthesis.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) {
      stime = std::stoll(f);
      break;
    }
  }
  return utime + stime;
}

struct NullSink final : ObservationSink {
  void Submit(servo::offsets::SingleObservation&) override {}
};

template <typename F>
bool WaitFor(std::chrono::seconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <server ip> <sync interval> <server pid> <window s> <n>...\n",
                 argv[0]);
    return 2;
  }
  const std::string server_ip = argv[1];
  const int interval = std::atoi(argv[2]);
  const int server_pid = std::atoi(argv[3]);
  const int window = std::atoi(argv[4]);
  std::vector<int> counts;
  for (int i = 5; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  const double rate = INTERVAL_PPS[IntervalIndex(interval)];
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Our server tool prints its own send lateness for each window on SIGUSR1; another server
  // gets no signal.
  const bool signal_server = std::getenv("QV_CAP_SIGNAL_SERVER") != nullptr;
  const auto mark_window = [&] {
    if (signal_server) ::kill(server_pid, SIGUSR1);
  };

  servo::offsets::ThreadTimerService timers;
  ForeignClocksRegistry registry(
      ForeignClocksHooks{&timers, [](const logging::AnnotationLogEntry&) {}, [] { return false; },
                         [](std::vector<http_server::UnicastMaster>) {}});
  ForeignClocksSelection selection(registry);
  config::Config cfg;
  sources::TimeSourceStore store(cfg);
  StopSignal done;
  NullSink sink;
  ControllerOptions o;
  o.enable_global_sockets = true;
  // Unicast only: the server's multicast Announces must not turn the port to multicast mode.
  o.join_multicast = false;
  ControllerDeps deps;
  deps.store = &store;
  deps.selection = &selection;
  deps.timers = &timers;
  deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
  ClientPortEnv env;
  env.sink = &sink;
  env.timers = &timers;
  env.registry = &registry;
  env.queue_size = 32768;
  env.make_negotiation = [&](ClientPort& p) { return NewClientNegotiation(p, timers); };
  deps.make_port = MakeClientPortFactory(env);
  Controller c(done, o, std::move(deps));
  c.Start();
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.sync_interval = static_cast<int8_t>(interval);
  s.external_clock_config.delayrequest_interval = static_cast<int8_t>(interval);
  s.external_clock_config.unicast_master_table = {server_ip};
  if (!c.ConfigureTimeSource(s)) {
    std::fprintf(stderr, "the client source was not taken\n");
    return 1;
  }
  auto port = c.PortFor(ContextKey{"", 0, IPAddress::Parse(server_ip)});
  auto cp = port ? ClientPortOf(*port) : nullptr;
  if (!cp) {
    std::fprintf(stderr, "no client port\n");
    return 1;
  }
  if (!WaitFor(90s, [&] { return cp->path().actual_sync_interval == interval; })) {
    std::fprintf(stderr, "the port never learnt the server's Sync rate (%d)\n",
                 cp->path().actual_sync_interval);
    return 1;
  }
  std::printf("%8s %8s %10s %10s %10s %9s %9s %9s %7s %s\n", "clients", "granted", "req/s",
              "sync/s", "resp/s", "p50_us", "p99_us", "max_us", "cpu%", "verdict");
  std::fflush(stdout);
  for (const int n : counts) {
    auto started = StartSimulator(*cp, n);
    if (!started.ok()) {
      std::printf("%8d %s\n", n, started.message().c_str());
      continue;
    }
    auto sim = *started;
    // Grants arrive within the first seconds (first requests spread over one second, then the
    // back-off); give a refusing or overloaded server time to show it.
    WaitFor(30s, [&] { return sim->Stats().clients_granted == n; });
    std::this_thread::sleep_for(3s);
    sim->ResetTurnarounds();
    const SimulatorStats a = sim->Stats();
    const long long cpu_a = CpuTicks(server_pid);
    mark_window();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const SimulatorStats b = sim->Stats();
    const long long cpu_b = CpuTicks(server_pid);
    mark_window();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double req = static_cast<double>(b.packets.DelayReq.Out - a.packets.DelayReq.Out) / secs;
    const double sync = static_cast<double>(b.packets.Sync.In - a.packets.Sync.In) / secs;
    const double resp = static_cast<double>(b.packets.DelayResp.In - a.packets.DelayResp.In) / secs;
    const double cpu = cpu_a < 0 || cpu_b < 0 ? -1 : 100.0 * (cpu_b - cpu_a) / hz / secs;
    const double want = n * rate;
    std::string verdict = "ok";
    if (b.clients_granted != n)
      verdict = "grants-missing";
    else if (req < 0.99 * want)
      verdict = "load-below-rate";
    // One Sync per interval goes to the port itself.
    else if (sync < 0.99 * want - rate)
      verdict = "sync-short";
    else if (resp < 0.99 * req)
      verdict = "resp-short";
    else if (b.turnaround_p99 >= 1ms)
      verdict = "p99>=1ms";
    std::printf("%8d %8d %10.0f %10.0f %10.0f %9lld %9lld %9lld %7.1f %s\n", n, b.clients_granted,
                req, sync, resp, static_cast<long long>(b.turnaround_p50.count()),
                static_cast<long long>(b.turnaround_p99.count()),
                static_cast<long long>(b.turnaround_max.count()), cpu, verdict.c_str());
    std::fflush(stdout);
    StopSimulator(*cp);
    // The CANCELs reach the server before the next step asks again.
    std::this_thread::sleep_for(3s);
  }
  done.Stop();
  c.Stop();
  timers.Stop();
  return 0;
}
