// Peer discovery by multicast DNS, as libp2p nodes speak it: a query for PTR "<service>.local";
// a response naming "<instance>.<service>.local" with one TXT record per address, each holding
// "dnsaddr=<multiaddr ending in /p2p/<id>>".
//
// Threads: one reader owns the socket (receives, answers, sends the scheduled queries) and never
// waits on anyone; found peers go through a queue of 64 to a delivery thread that calls the
// notifee, which may block. A full queue drops the find (counted); the peer is reported again
// with its next response.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "p2p/discovery/dns.h"
#include "p2p/encoding/multiaddr.h"
#include "p2p/encoding/peer_id.h"

namespace quorvane::p2p::discovery {

inline constexpr char kMdnsGroup[] = "224.0.0.251";
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::size_t kMaxAddrsPerPeer = 16;
inline constexpr std::uint32_t kMdnsRecordTtl = 120;

// A peer found by discovery: its identity and where to dial it (no /p2p/ part).
struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// "dnsaddr=<multiaddr>" whose address ends in /p2p/<id>.
Result<Multiaddr> ParseDnsaddr(std::string_view txt);

// The query: id 0, one question PTR `service_name` class IN.
std::string BuildMdnsQuery(std::string_view service_name);

// The response announcing `self` at `addrs` (without /p2p/) under "<instance>.<service_name>".
// Addresses whose text would not fit a TXT string are left out.
Result<std::string> BuildMdnsResponse(std::string_view service_name, std::string_view instance,
                                      const PeerId& self, const std::vector<Multiaddr>& addrs);

// True when some question asks for PTR (or ANY) of `service_name`.
bool AsksFor(const DnsMessage& query, std::string_view service_name);

struct MdnsReadCounters {
  std::uint64_t entries_ignored = 0;  // TXT strings without a usable dnsaddr, foreign ids
  std::uint64_t own_responses = 0;
};

// The peers a response announces under `service_name`: per PTR to an instance, its TXT records
// (answers and additionals); the identity comes from the first dnsaddr, addresses naming
// another identity are dropped, at most 16 per peer. Instances that start with `own_instance`
// or name `self` are ours and skipped.
std::vector<PeerInfo> ReadMdnsResponse(const DnsMessage& response, std::string_view service_name,
                                       std::string_view own_instance, const PeerId& self,
                                       MdnsReadCounters* counters);

// 32 to 63 random characters of [a-z0-9].
std::string RandomInstanceName();

struct MdnsOptions {
  // The DNS name of the service: "quorvane.local" for the mesh.
  std::string service_name = "quorvane.local";
  PeerId self;
  // Our dialable addresses (without /p2p/), asked for each time a response goes out.
  std::function<std::vector<Multiaddr>()> addrs;
  // Called on the delivery thread for each found peer; may block.
  std::function<void(const PeerInfo&)> on_peer;
  std::uint16_t port = kMdnsPort;
  // Queries at start, +1 s, +3 s, then every `query_interval` ±20 %.
  std::chrono::milliseconds query_interval{30'000};
  // A peer is reported again after this long, or sooner when its addresses change.
  std::chrono::milliseconds report_interval{60'000};
  // Responses to queries go out at most this often (one multicast answers every asker).
  std::chrono::milliseconds min_response_gap{1'000};
  std::size_t queue = 64;
};

struct MdnsCounters {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_malformed = 0;
  std::uint64_t queries_sent = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t entries_ignored = 0;
  std::uint64_t own_responses = 0;
  std::uint64_t peers_reported = 0;
  std::uint64_t reports_dropped = 0;  // the delivery queue was full
  std::uint64_t send_errors = 0;
};

class MdnsService {
 public:
  // Opens 0.0.0.0:<port> shared with other sockets (SO_REUSEADDR, SO_REUSEPORT), joins the group
  // on every up multicast-capable IPv4 interface (loopback included), sends the first query and
  // one unsolicited response, and starts the threads. Fails only when the socket cannot be had.
  static Result<std::unique_ptr<MdnsService>> Start(MdnsOptions options);
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  const std::string& instance_name() const;
  MdnsCounters counters() const;
  // Idempotent; waits for the notifee's current call to return.
  void Stop();

  struct Impl;

 private:
  explicit MdnsService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::p2p::discovery
