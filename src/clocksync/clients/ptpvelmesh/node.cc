/*
 * Works out the listen address, starts the host and moves setup messages both ways. An outgoing
 * message is stamped and signed inside a callback that the host runs once the stream is open,
 * because its source address can depend on the connection. Incoming messages of the three setup
 * protocols share one handler, which decodes, authenticates and matches the sender before it
 * queues them. Sending changes no member of the node, while the receive path writes the queue and
 * the counters.
 */
#include "clocksync/clients/ptpvelmesh/node.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "clocksync/clients/ptpvelmesh/signing.h"
#include "common/duration.h"
#include "common/safe_text.h"
#include "p2p/crypto/key_file.h"
#include "p2p/host/host.h"

namespace quorvane::velmesh {
namespace {

std::string_view KindName(PeerMessageType k) {
  switch (k) {
    case SETUP_REQ:
      return "PTPSetupRequest";
    case SETUP_RESP:
      return "PTPSetupResponse";
    case SETUP_ACK:
      return "PTPSetupAck";
  }
  return "PTPSetup";
}

}  // namespace

std::optional<ListenAddress> CreateMultiAddress(const std::string& iface, uint16_t port,
                                                const logging::Logger& logger) {
  std::string addr = "0.0.0.0";
  if (!iface.empty()) {
    if (if_nametoindex(iface.c_str()) == 0) {
      logger.Error("Couldn't identify interface: {}. Error: {}", iface, std::strerror(errno));
      return std::nullopt;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
      logger.Error("Unable to get addresses from interface: {}. Error: {}", iface,
                   std::strerror(errno));
      return std::nullopt;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || iface != a->ifa_name) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) addr = text;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr) {
          addr = text;
        }
      }
    }
    freeifaddrs(list);
  }
  return ListenAddress{fmt::format("/ip4/{}/tcp/{}", addr, port), addr};
}

Bytes MappedIPv4(std::string_view ipv4) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(ipv4).c_str(), &a) != 1) return {};
  Bytes out(10, '\0');
  out.append("\xFF\xFF", 2);
  out.append(reinterpret_cast<const char*>(&a.s_addr), 4);
  return out;
}

Node::Node(MeshHost& host, const Clock& clock, Bytes public_key, std::string srcaddr)
    : host_(host),
      clock_(clock),
      public_key_(std::move(public_key)),
      srcaddr_(std::move(srcaddr)),
      logger_("PTPVelmesh/Node"),
      setup_logger_("PTPSetupProtocol") {
  const std::pair<std::string_view, PeerMessageType> streams[] = {
      {PTP_SETUP_REQUEST, SETUP_REQ}, {PTP_SETUP_RESPONSE, SETUP_RESP}, {PTP_SETUP_ACK, SETUP_ACK}};
  for (const auto& [protocol, kind] : streams) {
    // The message kind comes from the protocol the stream was opened for, not from the message's
    // content. Registration waits for the constructor body because the handler uses the queue and
    // counters, which are built by then.
    host_.HandleOneShot(
        std::string(protocol),
        [this, kind = kind](const p2p::PeerId& from, const Bytes& bytes, const StreamAddrs& addrs) {
          OnSetupStream(kind, from, bytes, addrs);
        });
  }
}

MessageData Node::NewMessageData(std::string id, bool gossip) const {
  MessageData d;
  d.clientVersion = std::string(kClientVersion);
  d.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  d.id = std::move(id);
  d.gossip = gossip;
  d.nodeId = host_.id().ToString();
  // An empty key is logged but does not stop the stamp, so a caller cannot tell from the result
  // that the key is missing.
  if (public_key_.empty()) {
    logger_.Error("Failed to get public key for sender from local peer store.");
  }
  d.nodePubKey = public_key_;
  return d;
}

Status Node::SignProtoMessage(PTPSetupPeerMessage& m) const {
  return SignMessage(m, [this](BytesView b) { return host_.Sign(b); });
}

Status Node::SignProtoMessage(PTPSetupCapacityAnnounceMessage& m) const {
  return SignMessage(m, [this](BytesView b) { return host_.Sign(b); });
}

bool Node::SendProtoMessage(const p2p::PeerId& peer, std::string_view protocol,
                            PTPSetupPeerMessage m) {
  return Send(peer, protocol, std::move(m), std::chrono::steady_clock::now() + kSendDeadline) ==
         SendResult::kSent;
}

Node::SendResult Node::Send(const p2p::PeerId& peer, std::string_view protocol,
                            PTPSetupPeerMessage m, MeshHost::Deadline deadline) {
  std::string sign_error;
  // The time left is taken before the attempt, since the failure line reports the whole allowance
  // and not what remains afterwards.
  const auto budget =
      std::chrono::round<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The stream is open when this runs: the connection's local address is known, so a node
  // without an address of its own can name one its peer reaches.
  auto build = [&](const std::string& local_ip, const std::string&) -> Bytes {
    // The address is replaced before signing, so that the signature is made over the message as it
    // goes out. One entry takes the place of the whole list; when the local address is not IPv4
    // text, the caller's list stays.
    if (srcaddr_ == "0.0.0.0" && !m.srcip.empty()) {
      if (Bytes mapped = MappedIPv4(local_ip); !mapped.empty()) m.srcip = {mapped};
    }
    // Only the id survives from a stamp the caller supplied. The time, node id and key are written
    // anew, and `gossip` goes back to false.
    m.messageData = NewMessageData(m.messageData ? m.messageData->id : std::string());
    if (auto s = SignProtoMessage(m); !s.ok()) {
      sign_error = s.message();
      return {};
    }
    return Encode(m);
  };
  const bool sent = host_.SendOneShot(peer, std::string(protocol), build, deadline);
  // Tested ahead of `sent`, so a signing failure is reported as one whatever the host answered for
  // the empty payload.
  if (!sign_error.empty()) {
    logger_.Error("Failed to sign message to {}: {}", peer.ToString(), sign_error);
    return SendResult::kSignFailed;
  }
  if (!sent) {
    logger_.Error("Failed to send message to {} on {}: no stream within {}", peer.ToString(),
                  protocol, FormatDuration(budget));
    return SendResult::kSendFailed;
  }
  return SendResult::kSent;
}

void Node::OnSetupStream(PeerMessageType kind, const p2p::PeerId& from, const Bytes& bytes,
                         const StreamAddrs& addrs) {
  // Each refusal is logged before it is counted: whoever sees the count sees the line.
  auto m = DecodePTPSetupPeerMessage(bytes);
  if (!m.ok()) {
    setup_logger_.Error(m.message());
    undecodable_.fetch_add(1);
    return;
  }
  if (!AuthenticateMessage(*m, logger_)) {
    setup_logger_.Error("Failed to authenticate {} message", KindName(kind));
    unauthentic_.fetch_add(1);
    return;
  }
  // A valid signature only says who wrote the message; a peer may replay what another node
  // signed. The message counts only from the node it names.
  auto named = p2p::PeerId::Parse(m->messageData->nodeId);
  if (!named.ok() || *named != from) {
    setup_logger_.Error("Setup message node id {} is not the connection's peer {}",
                        EscapeControlBytes(m->messageData->nodeId), from.ToString());
    wrong_peer_.fetch_add(1);
    return;
  }
  PeerMessage pm{std::move(*m), kind, addrs.remote_ip, addrs.local_ip};
  // TryPut does not wait for room. A full queue costs this message, and the log line uses `kind`
  // and `from` because the message itself has been moved away.
  if (!messages_.TryPut(std::move(pm))) {
    setup_logger_.Error("Setup message queue is full, dropped a {} message from {}", KindName(kind),
                        from.ToString());
    queue_full_.fetch_add(1);
    return;
  }
  // Counted after the message is queued, so a reader may take a message before this number
  // includes it.
  delivered_.fetch_add(1, std::memory_order_relaxed);
}

// The values are listed in the field order of NodeCounters. They are loaded one by one, so under
// traffic they need not belong to the same instant.
NodeCounters Node::counters() const {
  return {undecodable_.load(), unauthentic_.load(), wrong_peer_.load(), queue_full_.load(),
          delivered_.load()};
}

Result<HostSetup> SetupP2PHost(const std::optional<ListenAddress>& listen,
                               const std::string& keypath, const logging::Logger& logger) {
  // CreateMultiAddress answers none after logging the cause, and its result can be passed here
  // unchecked: the failure becomes an error before any key is loaded or created.
  if (!listen) return Error{"Unable to create multiaddr"};
  auto key = p2p::LoadOrCreateIdentityKey(keypath, logger);
  if (!key.ok()) return key.error();
  p2p::HostOptions opts;
  opts.identity = key->key;
  opts.listen = {listen->multiaddr};
  auto host = p2p::Host::Start(std::move(opts));
  if (!host.ok()) return Error{"Problem creating new p2p obj: " + host.message()};
  return HostSetup{std::move(*host), key->key};
}

}  // namespace quorvane::velmesh
