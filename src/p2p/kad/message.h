// The Kademlia DHT's one message, as libp2p nodes exchange it: uvarint length ‖ protobuf
//   {1 type, 2 key, 3 record, 8 closerPeers [{1 id, 2 addrs, 3 connection}], 9 providerPeers,
//    10 clusterLevelRaw}.
// Decoding keeps at most 20 closer and 20 provider entries and 16 addresses per entry; the rest
// is skipped (and counted), so a hostile answer costs a bounded amount of work downstream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p::kad {

inline constexpr char kProtocolId[] = "/quorvane/kad/1.0.0";
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxPeersUsed = 20;
inline constexpr std::size_t kMaxAddrsPerPeer = 16;

enum class MessageType : std::uint32_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

struct KadPeer {
  Bytes id;                  // peer ID bytes
  std::vector<Bytes> addrs;  // binary multiaddrs without /p2p/
  std::uint32_t connection = 0;
  friend bool operator==(const KadPeer&, const KadPeer&) = default;
};

struct Message {
  MessageType type = MessageType::kPing;
  Bytes key;
  Bytes record;  // carried, never interpreted (values are not served)
  std::vector<KadPeer> closer;
  std::vector<KadPeer> providers;
  std::uint32_t cluster_level = 0;
  // Entries beyond the caps that decoding skipped.
  std::size_t skipped = 0;
};

Result<Message> DecodeMessage(BytesView data);
Bytes EncodeMessage(const Message& m);
// The key a namespace is advertised under: the SHA-256 multihash of its name (12 20 ‖ digest).
Bytes RendezvousKey(std::string_view ns);

// uvarint length ‖ message.
Bytes FrameMessage(const Message& m);

// Cuts one length-prefixed message off the front of `buffer`. None while more bytes are needed;
// an error for a length over kMaxMessageBytes or a broken prefix (the stream is then reset).
Result<std::optional<Bytes>> TakeFrame(Bytes& buffer);

}  // namespace quorvane::p2p::kad
