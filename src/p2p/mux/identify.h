// Identify ("/ipfs/id/1.0.0" and its push form "/ipfs/id/push/1.0.0"): what a peer tells about
// itself once a connection is up. The message goes out as one uvarint-length-prefixed protobuf.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p {

inline constexpr char kIdentifyProtocolId[] = "/ipfs/id/1.0.0";
inline constexpr char kIdentifyPushProtocolId[] = "/ipfs/id/push/1.0.0";
inline constexpr char kIdentifyProtocolVersion[] = "ipfs/0.1.0";

// Caps on a peer's message: the whole message, its addresses and its protocol ids.
inline constexpr std::size_t kMaxIdentifyBytes = 8192;
inline constexpr std::size_t kMaxIdentifyAddrs = 100;
inline constexpr std::size_t kMaxIdentifyProtocols = 200;
inline constexpr std::size_t kMaxProtocolIdBytes = 256;

struct IdentifyMessage {
  // Presence matters for the push form: only the fields a peer sent replace what we knew.
  bool has_public_key = false, has_listen_addrs = false, has_protocols = false;
  Bytes public_key;                 // key proto
  std::vector<Bytes> listen_addrs;  // binary multiaddrs
  std::vector<std::string> protocols;
  Bytes observed_addr;
  std::string protocol_version;
  std::string agent_version;
};

// The protobuf body (without the length prefix); fields in ascending order, no signed record.
Bytes EncodeIdentify(const IdentifyMessage& m);
// Decodes a body within the caps; unknown fields (the signed peer record among them) are skipped.
Result<IdentifyMessage> DecodeIdentify(BytesView body);

// The body with its uvarint length prefix, as it goes on a stream.
Bytes FrameIdentify(const IdentifyMessage& m);
// Decodes the whole content of an identify stream: one length-prefixed message, nothing after.
Result<IdentifyMessage> DecodeIdentifyStream(BytesView data);

}  // namespace quorvane::p2p
