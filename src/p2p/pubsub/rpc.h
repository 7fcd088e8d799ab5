// Pubsub RPC frames (floodsub and gossipsub share them): subscriptions, published messages and
// the gossip control messages. Each goes on a stream as uvarint length ‖ RPC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p::pubsub {

inline constexpr char kFloodsubId[] = "/floodsub/1.0.0";
inline constexpr char kMeshsubId[] = "/meshsub/1.1.0";

// Caps on what a peer may send.
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
inline constexpr std::size_t kMaxDataBytes = 64 * 1024;
inline constexpr std::size_t kMaxTopicBytes = 256;
inline constexpr std::size_t kMaxSubscriptionsPerRpc = 64;
inline constexpr std::size_t kMaxIdsPerIhave = 5000;

struct SubOpt {
  bool subscribe = false;
  std::string topic;
  friend bool operator==(const SubOpt&, const SubOpt&) = default;
};

// A published message. Optional fields keep "absent" apart from "empty": the signature covers
// fields 1-4 as they were sent.
struct Message {
  std::optional<Bytes> from;  // the author's peer ID bytes
  std::optional<Bytes> data;
  std::optional<Bytes> seqno;  // 8 bytes, big-endian
  std::string topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;  // the author's public-key proto
  friend bool operator==(const Message&, const Message&) = default;
};

struct ControlIHave {
  std::string topic;
  std::vector<Bytes> ids;
};
struct ControlIWant {
  std::vector<Bytes> ids;
};
struct ControlGraft {
  std::string topic;
};
struct ControlPrune {
  std::string topic;
  std::optional<std::uint64_t> backoff_s;
};

struct Control {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;
  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
};

struct Rpc {
  std::vector<SubOpt> subscriptions;
  std::vector<Message> publish;
  Control control;
  bool empty() const { return subscriptions.empty() && publish.empty() && control.empty(); }
};

// Fields 1-4 of a message in order, as present: what StrictSign signs (after its prefix).
Bytes EncodeSignedFields(const Message& m);
Bytes EncodeMessage(const Message& m);
// The RPC body (no length prefix).
Bytes EncodeRpc(const Rpc& rpc);
// The RPC with its uvarint length prefix.
Bytes FrameRpc(const Rpc& rpc);

// Decodes an RPC body within the caps: more than 64 subscriptions, a topic over 256 bytes or an
// IHAVE over 5,000 ids fail the whole frame. Messages whose data is over the cap are dropped
// and counted in `oversize` (the rest of the frame still counts). Unknown fields are skipped;
// IDONTWANT is ignored.
Result<Rpc> DecodeRpc(BytesView body, std::size_t* oversize = nullptr);

// Splits length-prefixed frames out of a stream's bytes. A frame announced over the cap is
// skipped as its bytes arrive (never buffered) and counted: one oversize message from a peer
// must not end the peer's one long-lived stream, which it may never open again.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame = kMaxFrameBytes) : max_(max_frame) {}
  // Appends bytes; fails when a frame's length prefix is malformed (the stream cannot be
  // resynchronised and must end).
  Status Feed(BytesView in);
  // The next whole frame body, if one is buffered.
  std::optional<Bytes> Next();
  // A frame length was malformed: the stream must end.
  bool bad() const { return bad_; }
  // Frames skipped for being over the cap.
  std::uint64_t skipped() const { return skipped_; }
  // Bytes held for frames not yet whole.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  // Drops a frame over the cap at the front: what is buffered of it now, the rest as it comes.
  void SkipOversize();

  std::size_t max_;
  Bytes buf_;
  std::size_t pos_ = 0;
  std::uint64_t skip_ = 0;  // bytes of a skipped frame still to come
  std::uint64_t skipped_ = 0;
  bool bad_ = false;
};

}  // namespace quorvane::p2p::pubsub
