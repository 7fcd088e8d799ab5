// Yamux ("/yamux/1.0.0"): many byte streams over one secured connection, with per-stream flow
// control. The session is a pure state machine: it is fed the bytes read from the connection and
// leaves the bytes to write in an outgoing buffer; the connection that owns it (on the reactor
// thread) moves bytes between the socket and the session and reacts to its events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane::p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;
// Both directions of every stream start with this window; ours never grows beyond it, so a data
// frame longer than it is a protocol error and the parse buffer stays bounded.
inline constexpr uint32_t kInitialWindow = 256 * 1024;
// A header and its data fit one Noise transport message (65519 bytes of plaintext).
inline constexpr uint32_t kMaxDataPerFrame = 65519 - kHeaderSize;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = kVersion;
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
// Reads a header; fails on a version other than 0 or an unknown type.
Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in);

// What the session tells its owner. Every call comes from inside a session method, on the
// owner's thread; a handler may call back into the session except to destroy it.
class Observer {
 public:
  virtual ~Observer() = default;
  // The remote opened stream `id` (its SYN was accepted and answered with an ACK).
  virtual void OnStreamOpened(uint32_t id) {}
  // New data or the remote's FIN arrived on `id`: Read it, and check RemoteClosed.
  virtual void OnReadable(uint32_t id) {}
  // The remote reset `id` or the session failed; the stream is gone.
  virtual void OnReset(uint32_t id) {}
  // Both sides closed `id` and everything was read: the stream is gone.
  virtual void OnClosed(uint32_t id) {}
  // The remote will accept no new streams.
  virtual void OnGoAway(GoAwayCode code) {}
};

struct Limits {
  // Streams the remote may have open at once; further SYNs are answered with RST.
  std::size_t max_inbound_streams = 256;
  // Streams we may have open at once.
  std::size_t max_outbound_streams = 1024;
};

struct Counters {
  uint64_t refused_streams = 0;  // inbound SYN over the stream cap
  uint64_t dropped_frames = 0;   // frames for streams that do not exist (any more)
  uint64_t pings_answered = 0;
};

class Session {
 public:
  // The TCP dialer is the client and opens odd stream ids; the listener opens even ones.
  enum class Role { kClient, kServer };

  Session(Role role, Observer* observer, Limits limits = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Feeds bytes read from the connection. Returns an error when the session must end: a
  // GoAway with the protocol-error code is then waiting in Outgoing, to be written before the
  // connection is closed. Bytes fed after a failure are ignored.
  Status Receive(std::string_view in);

  // Bytes to be written to the connection, oldest first; the owner drops what it wrote.
  std::string& outgoing() { return out_; }

  // Opens a stream (a window update with SYN goes out at once). Fails after a GoAway either way
  // or when our own stream cap is reached.
  Result<uint32_t> Open();
  // Queues data on `id`; it leaves as the remote's window allows. Fails on a stream that is
  // gone, reset or already closed for writing.
  Status Write(uint32_t id, std::string_view data);
  // Takes up to `max` received bytes of `id`, and returns window to the remote as it is read.
  // A stream that both sides closed is gone once its last byte is read (no OnClosed: check
  // Exists).
  std::string Read(uint32_t id, std::size_t max = SIZE_MAX);
  // Half-closes `id` once the queued data is out.
  void CloseWrite(uint32_t id);
  // Resets `id`: the remote is told and the stream is gone at once.
  void Reset(uint32_t id);
  // Tells the remote no new streams will be accepted.
  void GoAway(GoAwayCode code);
  // Sends a ping; the answer is counted in pongs().
  void Ping(uint32_t value);

  bool Exists(uint32_t id) const { return streams_.count(id) != 0; }
  bool RemoteClosed(uint32_t id) const;
  std::size_t Buffered(uint32_t id) const;
  // Bytes queued on `id` and not yet sent for want of window.
  std::size_t Pending(uint32_t id) const;
  std::size_t stream_count() const { return streams_.size(); }
  bool failed() const { return failed_; }
  bool remote_went_away() const { return remote_goaway_.has_value(); }
  uint64_t pongs() const { return pongs_; }
  const Counters& counters() const { return counters_; }

 private:
  struct Stream {
    bool inbound = false;
    bool need_syn = false;  // our SYN not yet sent (never: Open sends it at once)
    bool need_ack = false;  // our ACK not yet sent
    bool fin_sent = false;
    bool fin_wanted = false;  // CloseWrite called; FIN follows the queued data
    bool fin_received = false;
    uint32_t send_window = kInitialWindow;
    uint32_t recv_window = kInitialWindow;  // what the remote may still send
    uint32_t unacked_reads = 0;             // read since our last window update
    std::string recv;
    std::string send;
  };

  Status Fail(std::string why);
  Status HandleFrame(const Header& h, std::span<const uint8_t> body);
  Status HandleStreamFlags(const Header& h, Stream** stream);
  void AppendFrame(Type type, uint16_t flags, uint32_t id, uint32_t length,
                   std::span<const uint8_t> body = {});
  uint16_t TakeOpenFlags(Stream& s);
  void Flush(uint32_t id, Stream& s);
  void MaybeFree(uint32_t id, bool notify = true);
  std::size_t InboundCount() const;

  Role role_;
  Observer* observer_;
  Limits limits_;
  uint32_t next_id_;
  std::map<uint32_t, Stream> streams_;
  std::string in_;
  std::string out_;
  bool failed_ = false;
  bool local_goaway_ = false;
  std::optional<GoAwayCode> remote_goaway_;
  uint64_t pongs_ = 0;
  Counters counters_;
};

}  // namespace quorvane::p2p::yamux
