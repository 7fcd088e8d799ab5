/*
 * Multiplexes streams over one connection, taking bytes in through Receive and leaving frames in
 * out_. Receive cuts its buffer into frames for HandleFrame, which lets HandleStreamFlags open,
 * reset or find the stream before it applies window or data. Write and CloseWrite only queue, and
 * Flush turns the queue into frames as far as the send window allows. A stream stays in streams_
 * until it is reset, the session fails, or MaybeFree finds both FINs exchanged and everything
 * read. Observer handlers may change streams_, so a stream is looked up again by id after a
 * callback.
 */
#include "p2p/mux/yamux.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quorvane::p2p::yamux {
namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  PutU16(out + 2, h.flags);
  PutU32(out + 4, h.stream_id);
  PutU32(out + 8, h.length);
}

Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  Header h;
  h.version = in[0];
  if (h.version != kVersion) return MakeError("yamux: unsupported version {}", h.version);
  // kGoAway is the highest type, so checking against it before the cast keeps Type within its
  // enumerators.
  if (in[1] > static_cast<uint8_t>(Type::kGoAway)) return MakeError("yamux: bad type {}", in[1]);
  h.type = static_cast<Type>(in[1]);
  h.flags = GetU16(in.data() + 2);
  h.stream_id = GetU32(in.data() + 4);
  h.length = GetU32(in.data() + 8);
  return h;
}

// Clients count up from 1 and servers from 2, in steps of two, so the two sides can never pick the
// same id.
Session::Session(Role role, Observer* observer, Limits limits)
    : role_(role), observer_(observer), limits_(limits), next_id_(role == Role::kClient ? 1 : 2) {}

// Only the first failure queues a GoAway and resets the streams; a later call just returns its
// error.
Status Session::Fail(std::string why) {
  if (!failed_) {
    failed_ = true;
    AppendFrame(Type::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    // Every stream ends with the session; owners learn it as a reset.
    auto streams = std::move(streams_);
    // streams_ is emptied before the callbacks, so a handler that calls back finds no streams and
    // cannot disturb the loop below.
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (observer_) observer_->OnReset(id);
    }
  }
  return Error{std::move(why)};
}

Status Session::Receive(std::string_view in) {
  if (failed_) return Error{"yamux: session failed"};
  in_.append(in);
  std::size_t pos = 0;
  Status st;
  while (in_.size() - pos >= kHeaderSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data()) + pos;
    auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(p, kHeaderSize));
    if (!h) {
      st = Fail(h.message());
      break;
    }
    std::size_t body = 0;
    if (h->type == Type::kData) {
      // No stream may ever receive more than the initial window at once, so a longer frame
      // is an error whatever stream it names: that bounds what is buffered here.
      if (h->length > kInitialWindow) {
        st = Fail("yamux: data frame longer than the window");
        break;
      }
      body = h->length;
    }
    // The header stays in in_ with the partial body and is decoded again on the next call.
    if (in_.size() - pos < kHeaderSize + body) break;
    st = HandleFrame(*h, std::span<const uint8_t>(p + kHeaderSize, body));
    pos += kHeaderSize + body;
    if (!st) break;
  }
  if (failed_) {
    in_.clear();
    in_.shrink_to_fit();
  } else {
    in_.erase(0, pos);
  }
  return st;
}

// Walks the whole map, so each SYN and each Open costs time in proportion to the streams open.
std::size_t Session::InboundCount() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s.inbound ? 1 : 0;
  return n;
}

// SYN, ACK and RST are handled here for Data and WindowUpdate frames. On return `*stream` is the
// stream the frame's payload applies to, or null when the frame is to be dropped.
Status Session::HandleStreamFlags(const Header& h, Stream** stream) {
  *stream = nullptr;
  const uint32_t id = h.stream_id;
  if (id == 0) return Fail("yamux: stream frame on stream 0");
  auto it = streams_.find(id);
  if (h.flags & kSyn) {
    // The remote opens ids of the other parity than ours.
    const bool remote_parity = role_ == Role::kClient ? id % 2 == 0 : id % 2 == 1;
    // On a client, a SYN for stream 3 fails here while one for stream 4 passes.
    if (!remote_parity) return Fail("yamux: SYN with our own stream id parity");
    if (it != streams_.end()) return Fail("yamux: SYN for an open stream");
    // Refusing a stream does not end the session: with a limit of 256, the 257th SYN gets a RST.
    // `*stream` is still null, so the caller drops any payload that came with the SYN.
    if (local_goaway_ || InboundCount() >= limits_.max_inbound_streams) {
      ++counters_.refused_streams;
      AppendFrame(Type::kWindowUpdate, kRst, id, 0);
      return OkStatus();
    }
    Stream s;
    s.inbound = true;
    s.need_ack = true;
    it = streams_.emplace(id, std::move(s)).first;
    // The ACK goes out at once, so the opener learns the stream was taken even if we never write.
    AppendFrame(Type::kWindowUpdate, TakeOpenFlags(it->second), id, 0);
    if (observer_) observer_->OnStreamOpened(id);
    // The handler may have reset the stream already.
    it = streams_.find(id);
    if (it == streams_.end()) return OkStatus();
  }
  // The remote may have sent frames before it learned of our reset, so an unknown id is counted
  // and dropped, not treated as an error.
  if (it == streams_.end()) {
    ++counters_.dropped_frames;
    return OkStatus();
  }
  if (h.flags & kRst) {
    // Erased before the callback, so that Exists is already false inside the handler.
    streams_.erase(it);
    if (observer_) observer_->OnReset(id);
    return OkStatus();
  }
  *stream = &it->second;
  return OkStatus();
}

Status Session::HandleFrame(const Header& h, std::span<const uint8_t> body) {
  switch (h.type) {
    case Type::kPing:
      if (h.stream_id != 0) return Fail("yamux: ping on a stream");
      if (h.flags & kSyn) {
        ++counters_.pings_answered;
        // A ping carries its value in the length field, and the answer echoes it.
        AppendFrame(Type::kPing, kAck, 0, h.length);
      } else if (h.flags & kAck) {
        ++pongs_;
      }
      return OkStatus();
    case Type::kGoAway:
      if (h.stream_id != 0) return Fail("yamux: go-away on a stream");
      // Codes above 2 become kInternalError, so the cast yields a declared value.
      remote_goaway_ = static_cast<GoAwayCode>(std::min<uint32_t>(h.length, 2));
      if (observer_) observer_->OnGoAway(*remote_goaway_);
      return OkStatus();
    case Type::kData:
    case Type::kWindowUpdate:
      break;
  }
  Stream* s = nullptr;
  if (auto st = HandleStreamFlags(h, &s); !st) return st;
  const uint32_t id = h.stream_id;
  if (s == nullptr) return OkStatus();
  bool readable = false;
  if (h.type == Type::kWindowUpdate) {
    // The sum is taken in 64 bits because 32 bits would wrap: 262144 + 4294967295 would come out
    // as 262143.
    if (uint64_t{s->send_window} + h.length > std::numeric_limits<uint32_t>::max()) {
      return Fail("yamux: send window past 2^32-1");
    }
    s->send_window += h.length;
    Flush(id, *s);
  } else {
    if (h.length > s->recv_window) return Fail("yamux: data past the window");
    if (s->fin_received && h.length > 0) return Fail("yamux: data after FIN");
    // The window shrinks on arrival and grows back only in Read, so an owner that does not read
    // holds the remote back.
    s->recv_window -= h.length;
    s->recv.append(reinterpret_cast<const char*>(body.data()), body.size());
    readable = h.length > 0;
  }
  // A repeated FIN does not wake the reader again.
  if ((h.flags & kFin) && !s->fin_received) {
    s->fin_received = true;
    readable = true;
  }
  if (readable && observer_) observer_->OnReadable(id);
  // The handler may have read the last bytes or reset the stream, so `s` may dangle by now and
  // only the id is used.
  MaybeFree(id);
  return OkStatus();
}

void Session::AppendFrame(Type type, uint16_t flags, uint32_t id, uint32_t length,
                          std::span<const uint8_t> body) {
  uint8_t hdr[kHeaderSize];
  EncodeHeader(Header{kVersion, type, flags, id, length}, hdr);
  out_.append(reinterpret_cast<const char*>(hdr), kHeaderSize);
  out_.append(reinterpret_cast<const char*>(body.data()), body.size());
}

// Hands out the SYN and ACK still owed and clears them, so each goes out once, on whichever frame
// is built first.
uint16_t Session::TakeOpenFlags(Stream& s) {
  uint16_t f = 0;
  if (s.need_syn) f |= kSyn;
  if (s.need_ack) f |= kAck;
  s.need_syn = s.need_ack = false;
  return f;
}

Result<uint32_t> Session::Open() {
  if (failed_) return Error{"yamux: session failed"};
  if (local_goaway_ || remote_goaway_) return Error{"yamux: session going away"};
  if (streams_.size() - InboundCount() >= limits_.max_outbound_streams) {
    return Error{"yamux: too many streams"};
  }
  // Ensures that next_id_ += 2 cannot wrap. A client's last id is 4294967293, which leaves
  // next_id_ at 4294967295.
  if (next_id_ > std::numeric_limits<uint32_t>::max() - 2)
    return Error{"yamux: stream ids used up"};
  const uint32_t id = next_id_;
  next_id_ += 2;
  Stream s;
  s.need_syn = true;
  auto& st = streams_.emplace(id, std::move(s)).first->second;
  AppendFrame(Type::kWindowUpdate, TakeOpenFlags(st), id, 0);
  return id;
}

Status Session::Write(uint32_t id, std::string_view data) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return Error{"yamux: stream reset or closed"};
  if (it->second.fin_wanted) return Error{"yamux: stream closed for writing"};
  it->second.send.append(data);
  Flush(id, it->second);
  return OkStatus();
}

void Session::Flush(uint32_t id, Stream& s) {
  while (!s.send.empty() && s.send_window > 0) {
    // With 100000 bytes queued and a full window, the loop sends frames of 65507 and 34493 bytes.
    const uint32_t n = static_cast<uint32_t>(
        std::min<std::size_t>({s.send.size(), s.send_window, kMaxDataPerFrame}));
    const uint16_t flags = TakeOpenFlags(s);
    // FIN never rides on a data frame: some peers act on the flag before the data and drop it.
    AppendFrame(Type::kData, flags, id, n,
                std::span(reinterpret_cast<const uint8_t*>(s.send.data()), n));
    s.send.erase(0, n);
    s.send_window -= n;
  }
  if (s.send.empty()) {
    s.send.shrink_to_fit();
    // The FIN waits for the queue to drain, and fin_sent stops later calls, such as those from a
    // window update, from sending a second one.
    if (s.fin_wanted && !s.fin_sent) {
      s.fin_sent = true;
      AppendFrame(Type::kWindowUpdate, TakeOpenFlags(s) | kFin, id, 0);
    }
  }
}

std::string Session::Read(uint32_t id, std::size_t max) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {};
  Stream& s = it->second;
  const std::size_t n = std::min(max, s.recv.size());
  std::string data = s.recv.substr(0, n);
  s.recv.erase(0, n);
  if (s.recv.empty()) s.recv.shrink_to_fit();
  // recv_window, unacked_reads and the unread bytes in recv together always make kInitialWindow;
  // bytes only move from one to another.
  s.unacked_reads += static_cast<uint32_t>(n);
  // Window goes back once half of it was read, in one update, and only while the remote may
  // still send.
  if (!s.fin_received && s.unacked_reads >= kInitialWindow / 2) {
    // The threshold is 131072: after a read of 100000 nothing is sent, and a further read of 40000
    // sends one update of 140000.
    AppendFrame(Type::kWindowUpdate, TakeOpenFlags(s), id, s.unacked_reads);
    s.recv_window += s.unacked_reads;
    s.unacked_reads = 0;
  }
  // The reader is the owner: it learns the stream is gone from Exists, not from a callback
  // that would come before it has handled the data.
  MaybeFree(id, false);
  return data;
}

// Calling it again does nothing. If the remote's FIN came first and all was read, the FIN sent
// here frees the stream, and OnClosed runs inside this call.
void Session::CloseWrite(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.fin_wanted) return;
  it->second.fin_wanted = true;
  Flush(id, it->second);
  MaybeFree(id);
}

// Unsent and unread data is discarded and no observer method is called, since the owner asked for
// it.
void Session::Reset(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  streams_.erase(it);
  if (!failed_) AppendFrame(Type::kWindowUpdate, kRst, id, 0);
}

// Only the first code is sent. Open streams carry on, while Open fails and new SYNs are refused
// from here on.
void Session::GoAway(GoAwayCode code) {
  if (failed_ || local_goaway_) return;
  local_goaway_ = true;
  AppendFrame(Type::kGoAway, 0, 0, static_cast<uint32_t>(code));
}

void Session::Ping(uint32_t value) {
  if (!failed_) AppendFrame(Type::kPing, kSyn, 0, value);
}

// A stream that is gone counts as closed, so a caller does not wait for more data on it.
bool Session::RemoteClosed(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || it->second.fin_received;
}

std::size_t Session::Buffered(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.recv.size();
}

std::size_t Session::Pending(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send.size();
}

// fin_sent implies that send is empty, because Flush sends the FIN only after the queue drains and
// Write refuses data once fin_wanted is set. That is why only recv is checked.
void Session::MaybeFree(uint32_t id, bool notify) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = it->second;
  if (s.fin_sent && s.fin_received && s.recv.empty()) {
    streams_.erase(it);
    if (notify && observer_) observer_->OnClosed(id);
  }
}

}  // namespace quorvane::p2p::yamux
