// The mesh's control messages: the signed stamp, the offered quality, the setup message that
// carries a feed's whole life and the capacity announcement, in the proto3 wire form.
//
// Peers verify a signature over their own re-encoding of what they decoded, so Encode writes the
// one canonical form: ascending field numbers, scalars left out at their default (a float only
// when its bit pattern is zero, so -0.0 is written), negative int64 as ten-byte varints, `domain`
// packed, and a present submessage written even when empty, so that decoding keeps presence of
// every message field and of each repeated element. Decoding accepts `domain` packed or not and
// drops unknown fields (such a message then fails authentication).
//
// Decoding bounds what peers may send and refuses non-finite floats and text that is not UTF-8:
// such a message is dropped like a malformed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "common/result.h"
#include "p2p/encoding/varint.h"

namespace quorvane::velmesh {

using p2p::Bytes;
using p2p::BytesView;

inline constexpr std::string_view kVelmeshProtocolVersion = "1.0.1";
inline constexpr std::string_view PTP_SETUP_REQUEST = "/quorvane/setup_req/1.0.1";
inline constexpr std::string_view PTP_SETUP_RESPONSE = "/quorvane/setup_resp/1.0.1";
inline constexpr std::string_view PTP_SETUP_ACK = "/quorvane/setup_ack/1.0.1";
inline constexpr std::string_view kClientVersion = "setup-announce/1.0.1";
inline constexpr std::string_view kAnnouncementTopic = "announcement";

// Caps on what a peer may send.
inline constexpr std::size_t kMaxIdBytes = 64;  // nodeId, id, clientVersion
inline constexpr std::size_t kMaxFriendlyNameBytes = 255;
inline constexpr std::size_t kMaxCapabilityTextBytes = 64;
inline constexpr std::size_t kMaxCapabilities = 16;
inline constexpr std::size_t kMaxDomains = 256;  // domains and DMS entries
inline constexpr std::size_t kMaxSrcIps = 4;
inline constexpr std::size_t kMaxKeyOrSignatureBytes = 128;

enum MSG_CMD : uint32_t {
  REQUEST_FEED = 0,
  GRANT_FEED = 1,
  ACK_GRANT_FEED = 2,
  CANCEL_FEED = 3,
  ACK_CANCEL_FEED = 4,
  REJECT_FEED = 5,
  REQUEST_KEEPALIVE = 6,
  RESPONSE_KEEPALIVE = 7,
};

struct MessageData {
  std::string clientVersion;
  int64_t timestamp = 0;
  std::string id;
  bool gossip = false;
  std::string nodeId;
  Bytes nodePubKey;
  Bytes sign;
  bool operator==(const MessageData&) const = default;
};

struct Capability {
  std::string capabilityType;
  std::string parameters;
  bool operator==(const Capability&) const = default;
};

struct UpstreamQuality {
  float rootDistance = 0;
  std::vector<Capability> capabilities;
  bool operator==(const UpstreamQuality&) const = default;
};

struct PTPSetupPeerMessage {
  std::optional<MessageData> messageData;
  uint32_t cmd = REQUEST_FEED;
  std::vector<uint32_t> domain;
  std::vector<Bytes> srcip;  // 16 bytes: IPv4 in its IPv4-mapped form
  uint64_t clockid = 0;      // the identity's 8 bytes read as a little-endian number
  uint32_t portid = 0;
  std::optional<UpstreamQuality> upstreamQuality;
  int64_t preferencescore = 0;
  bool active = false;
  float reputationscore = 0;
  std::string friendlyName;
};

struct DMS {
  uint32_t domain = 0;
  int64_t minimumScore = 0;
  bool operator==(const DMS&) const = default;
};

struct PTPSetupCapacityAnnounceMessage {
  std::optional<MessageData> messageData;
  int64_t seatsAvailable = 0;
  std::optional<UpstreamQuality> upstreamQuality;
  std::vector<DMS> domainMinimumScores;
};

// The stream a setup message came on; dispatch looks at `cmd` only.
enum PeerMessageType : uint8_t { SETUP_REQ = 0, SETUP_RESP = 1, SETUP_ACK = 2 };

struct PeerMessage {
  PTPSetupPeerMessage message;
  PeerMessageType messageType = SETUP_REQ;
  // The connection it came on: the authenticated peer (the message's nodeId) and both IPs.
  std::string remote_ip;
  std::string local_ip;
};

Bytes Encode(const PTPSetupPeerMessage& m);
Bytes Encode(const PTPSetupCapacityAnnounceMessage& m);
Result<PTPSetupPeerMessage> DecodePTPSetupPeerMessage(BytesView data);
Result<PTPSetupCapacityAnnounceMessage> DecodePTPSetupCapacityAnnounceMessage(BytesView data);

// What is signed: the encoding with `sign` left out.
template <typename M>
Bytes SigningInput(const M& m) {
  if (!m.messageData || m.messageData->sign.empty()) return Encode(m);
  M copy = m;
  copy.messageData->sign.clear();
  return Encode(copy);
}

// The clock identity in `clockid` and back: its bytes travel in their own order.
uint64_t ClockIdToField(const ptp::ClockIDField& id);
ptp::ClockIDField ClockIdFromField(uint64_t v);

}  // namespace quorvane::velmesh
