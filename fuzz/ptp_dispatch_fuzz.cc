// libFuzzer target for the PTP controller's receive entry: bytes as a socket hands them over,
// through header decoding and the route lookup into a port's queue. The first input byte picks
// the sender and the queue; the rest is the datagram. Ports are configured for a few domains, auto
// discovery is on and the queues are small, so full queues and new domains are reached quickly.
// Built by scripts/fuzz.sh (clang only); the unit build replays the seeds.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "clocksync/clients/ptp/controller/controller.h"

namespace {

using namespace quorvane;

struct World {
  config::Config cfg;
  sources::TimeSourceStore store{cfg};
  StopSignal done;
  servo::offsets::ManualTimerService timers;
  std::unique_ptr<ptp::Controller> controller;

  World() {
    ptp::ControllerOptions o;
    o.open_sockets = false;
    o.enable_global_sockets = true;
    o.auto_discover = true;
    o.mesh_enabled = true;
    o.client_queue_size = 4;
    ptp::ControllerDeps deps;
    deps.store = &store;
    deps.timers = &timers;
    deps.annotate = [](const logging::AnnotationLogEntry&) {};
    deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
    deps.resolve = [](const std::string&) { return std::nullopt; };
    controller = std::make_unique<ptp::Controller>(done, o, std::move(deps),
                                                   ptp::ClockIDField{{1, 2, 3, 4, 5, 6, 7, 8}});
    controller->Start();
    const uint32_t mesh[] = {115};
    controller->SetMeshDomains(mesh);
    for (const auto& [domain, master] :
         std::initializer_list<std::pair<uint8_t, const char*>>{{0, ""}, {24, "10.1.1.1"}}) {
      sources::TimeSourceConfiguration s;
      s.external_clock_config.protocol = "ptp";
      s.external_clock_config.domain = domain;
      if (*master) s.external_clock_config.unicast_master_table = {master};
      controller->ConfigureTimeSource(s);
    }
    controller->SetMessageLogging(true);
  }
};

constexpr std::array<const char*, 4> kSenders = {"10.1.1.1", "10.1.1.2", "::1", "0.0.0.0"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();  // one controller for the whole run, as in the agent
  static std::array<net::Endpoint, kSenders.size()> senders = [] {
    std::array<net::Endpoint, kSenders.size()> out{};
    for (size_t i = 0; i < kSenders.size(); ++i) out[i] = net::Resolve(kSenders[i], 320).value();
    return out;
  }();
  if (size == 0) return 0;
  static ptp::MessageData record;
  record.Reset();
  record.source = senders[data[0] % senders.size()];
  record.msg_queue = (data[0] & 0x80) != 0 ? ptp::ERROR_QUEUE : ptp::NORMAL_QUEUE;
  const size_t n = std::min(size - 1, record.data.size());
  std::copy(data + 1, data + 1 + n, record.data.begin());
  record.bytes_read = n;
  const uint64_t before = world->controller->counters().received;
  (void)world->controller->Deliver(record);
  if (world->controller->counters().received != before + 1) __builtin_trap();
  return 0;
}
