// How a mesh node finds other nodes and stays connected to some of them. Peers found by mDNS and
// by the DHT's rendezvous search go through one queue to the discovery handler, which stores
// their addresses for the node TTL and dials while the node has fewer open connections than
// desired; DHT seed peers are kept connected by a loop of their own.
//
// Threads: the discovery handler (the queue's only consumer, one dial at a time); with the DHT,
// the advertiser (one round), the find loop and the seed loop. The mDNS notifee runs on mDNS's
// delivery thread and waits until the handler takes each find, so a dial in progress holds it
// up: further finds wait in mDNS's own bounded queue and are dropped (counted) beyond it. No lock
// of the mesh is taken here; the peer store and the connections are the host's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clocksync/clients/ptpvelmesh/controller.h"
#include "clocksync/clients/ptpvelmesh/mesh_host.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::velmesh {

// The mDNS service name and the DHT rendezvous namespace.
inline constexpr char kDiscoveryNamespace[] = "quorvane";
inline constexpr std::size_t kDiscoveryQueueSize = 100;
inline constexpr std::chrono::seconds kDiscoveryPeriod{5};
inline constexpr std::chrono::seconds kDiscoveryDialDeadline{10};

// Found peers on their way to the handler. A producer waits: with capacity 0 until its record is
// taken, otherwise until there is room. Stop releases every waiter.
class FoundPeerQueue {
 public:
  explicit FoundPeerQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when stopped before the record was taken (or queued).
  bool Put(p2p::discovery::PeerInfo p, const StopSignal& stop);
  std::optional<p2p::discovery::PeerInfo> Get(const StopSignal& stop);
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<p2p::discovery::PeerInfo> items_;
  std::uint64_t taken_ = 0;  // records taken so far, for a hand-off waiting on its own
  std::uint64_t put_ = 0;
};

class PeerDiscovery {
 public:
  // Critical start failures end the process; tests pass their own.
  using Fatal = std::function<void(const std::string&)>;

  // `host`, `settings` and `clock` outlive the discovery. `done` is the agent's stop signal.
  // Starts mDNS and the DHT as configured (failures go to `fatal`, by default the panic
  // logger's critical line).
  PeerDiscovery(MeshHost& host, const Settings& settings, Clock& clock, const StopSignal& done,
                const logging::Logger& controller_logger, Fatal fatal = nullptr);
  ~PeerDiscovery();
  PeerDiscovery(const PeerDiscovery&) = delete;
  PeerDiscovery& operator=(const PeerDiscovery&) = delete;

  // Starts the discovery handler.
  void Start();
  // Ends every loop and joins it (also when the agent's stop signal fires).
  void Stop();

  // One found peer, as the handler treats it.
  void HandlePeerFound(const p2p::discovery::PeerInfo& p);

 private:
  void RunMdns();
  void RunDht();
  void SeedLoop(std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> seeds);
  void FindLoop();

  MeshHost& host_;
  const Settings& settings_;
  Clock& clock_;
  const logging::Logger logger_;
  const logging::Logger& controller_logger_;
  Fatal fatal_;
  const std::int64_t desired_;
  StopSignal stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
  std::unique_ptr<FoundPeerQueue> queue_;
  std::vector<std::jthread> threads_;
};

}  // namespace quorvane::velmesh
