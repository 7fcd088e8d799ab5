// The mesh node: the agent's presence in the mesh. It stamps, signs and sends the setup messages
// over the host, and receives the three setup streams: each message is decoded, authenticated,
// checked to come from the connection's own peer and handed to the feed event loop through a
// bounded queue, so that a host worker never waits for the loop.
//
// Locks: the node holds none while it sends; its counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clocksync/clients/ptpvelmesh/mesh_host.h"
#include "clocksync/clients/ptpvelmesh/messages.h"
#include "common/bounded_queue.h"
#include "common/clock.h"
#include "logging/logger.h"
#include "p2p/crypto/keys.h"

namespace quorvane::p2p {
class Host;
}

namespace quorvane::velmesh {

inline constexpr uint16_t PTPVELMESH_PORT = 65107;
inline constexpr std::chrono::seconds kSendDeadline{5};
inline constexpr std::size_t kSetupQueueSize = 64;

// The listen address and the node's own address text.
struct ListenAddress {
  std::string multiaddr;  // "/ip4/%s/tcp/%d"
  std::string srcaddr;    // "0.0.0.0" or the interface's last IPv4 address
};

// From `iface` (empty: every address): the last IPv4 address of the interface in the system's
// order wins. Logs "Couldn't identify interface: %s. Error: %s" or "Unable to get addresses from
// interface: %s. Error: %s" on `logger` and answers none when the interface cannot be read.
std::optional<ListenAddress> CreateMultiAddress(const std::string& iface, uint16_t port,
                                                const logging::Logger& logger);

// 16-byte IPv4-mapped form of an IPv4 text; empty when the text is not an IPv4 address.
Bytes MappedIPv4(std::string_view ipv4);

struct NodeCounters {
  uint64_t undecodable = 0;
  uint64_t unauthentic = 0;
  uint64_t wrong_peer = 0;  // authentic, but not signed by the connection's peer
  uint64_t queue_full = 0;
  uint64_t delivered = 0;
};

class Node {
 public:
  // `host` and `clock` outlive the node, and the host stops before the node goes (its setup
  // handlers reach the node). `public_key` is the node's encoded public key; `srcaddr` its own
  // address text ("0.0.0.0": the sender writes each connection's local address).
  Node(MeshHost& host, const Clock& clock, Bytes public_key, std::string srcaddr);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const p2p::PeerId& id() const { return host_.id(); }
  MeshHost& host() { return host_; }
  const std::string& srcaddr() const { return srcaddr_; }

  // A stamp for an outgoing message with `sign` empty.
  MessageData NewMessageData(std::string id, bool gossip = false) const;
  // Signs the stamped message in place.
  Status SignProtoMessage(PTPSetupPeerMessage& m) const;
  Status SignProtoMessage(PTPSetupCapacityAnnounceMessage& m) const;

  // Stamps (keeping the caller's id), signs and sends `m` on a new stream for `protocol`, with a
  // deadline of 5 s for dialling, negotiation and the write. A node without an address of its
  // own puts the connection's local address into a `srcip` the message carries. False (and an
  // error line) when the message did not go out.
  bool SendProtoMessage(const p2p::PeerId& peer, std::string_view protocol, PTPSetupPeerMessage m);

  // The same with the caller's deadline, telling a message that could not be signed (nothing was
  // sent) from one that could not be delivered.
  enum class SendResult : uint8_t { kSent, kSignFailed, kSendFailed };
  SendResult Send(const p2p::PeerId& peer, std::string_view protocol, PTPSetupPeerMessage m,
                  MeshHost::Deadline deadline);

  // The received setup messages, for the feed event loop.
  BoundedQueue<PeerMessage>& messages() { return messages_; }
  NodeCounters counters() const;

 private:
  void OnSetupStream(PeerMessageType kind, const p2p::PeerId& from, const Bytes& bytes,
                     const StreamAddrs& addrs);

  MeshHost& host_;
  const Clock& clock_;
  const Bytes public_key_;
  const std::string srcaddr_;
  const logging::Logger logger_;
  const logging::Logger setup_logger_;
  BoundedQueue<PeerMessage> messages_{kSetupQueueSize};
  std::atomic<uint64_t> undecodable_{0}, unauthentic_{0}, wrong_peer_{0}, queue_full_{0},
      delivered_{0};
};

// The host of the mesh: its identity key from `keypath` (generated, and saved when a path is
// given), listening on `listen`. Fails with "Problem creating new p2p obj: " and the host's text.
struct HostSetup {
  std::unique_ptr<p2p::Host> host;
  p2p::PrivateKey key;
};
Result<HostSetup> SetupP2PHost(const std::optional<ListenAddress>& listen,
                               const std::string& keypath, const logging::Logger& logger);

}  // namespace quorvane::velmesh
