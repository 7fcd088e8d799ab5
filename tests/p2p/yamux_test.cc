// The Yamux session against hand-made frames: the frames that must end the session with a
// protocol-error GoAway, flow control both ways, resets, half-closes and the stream cap.
#include "p2p/mux/yamux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::p2p::yamux {
namespace {

// The length is given separately from the body because only data frames use it as a byte count. A
// window update carries its credit there and a ping the value to echo, so Frame(Type::kPing, kSyn,
// 0, 42) is a bare header.
std::string Frame(Type type, uint16_t flags, uint32_t id, uint32_t length,
                  std::string_view body = {}) {
  uint8_t h[kHeaderSize];
  EncodeHeader(Header{kVersion, type, flags, id, length}, h);
  return std::string(reinterpret_cast<const char*>(h), kHeaderSize) + std::string(body);
}

// Empties the buffer after decoding, so a later call sees only what the session queued in between.
// It expects whole frames: the unsigned subtraction in the loop relies on pos not passing the end.
std::vector<Header> Frames(std::string& out) {
  std::vector<Header> v;
  std::size_t pos = 0;
  while (out.size() - pos >= kHeaderSize) {
    auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(
        reinterpret_cast<const uint8_t*>(out.data()) + pos, kHeaderSize));
    EXPECT_TRUE(h.ok());
    if (!h) break;
    v.push_back(*h);
    pos += kHeaderSize + (h->type == Type::kData ? h->length : 0);
  }
  out.clear();
  return v;
}

struct Recorder : Observer {
  std::vector<uint32_t> opened, readable, reset, closed;
  std::vector<GoAwayCode> goaways;
  void OnStreamOpened(uint32_t id) override { opened.push_back(id); }
  void OnReadable(uint32_t id) override { readable.push_back(id); }
  void OnReset(uint32_t id) override { reset.push_back(id); }
  void OnClosed(uint32_t id) override { closed.push_back(id); }
  void OnGoAway(GoAwayCode c) override { goaways.push_back(c); }
};

// Only the last frame has to be the GoAway, so frames queued before the error may precede it. The
// buffer is empty afterwards.
bool EndsWithProtocolError(std::string& out) {
  auto frames = Frames(out);
  return !frames.empty() && frames.back().type == Type::kGoAway &&
         frames.back().length == static_cast<uint32_t>(GoAwayCode::kProtocolError);
}

struct BadCase {
  const char* name;
  std::string bytes;  // after the remote opened stream 2 (we are the client)
};

TEST(YamuxSession, BadFramesEndTheSessionWithProtocolError) {
  // One byte over the window, so this single frame breaks the limit by itself; the first case
  // needs a full window plus one more byte.
  const std::string big(kInitialWindow + 1, 'x');
  std::string bad_version = Frame(Type::kPing, kSyn, 0, 1);
  // Encoded correctly first, then patched in the raw bytes: byte 0 holds the version and byte 1
  // the type. Yamux types run from 0 to 3, so 4 is the first invalid one.
  bad_version[0] = 1;
  std::string bad_type = Frame(Type::kPing, kSyn, 0, 1);
  bad_type[1] = 4;
  // The overflow case adds 0xffffffff - kInitialWindow + 1 to a window still at kInitialWindow,
  // which makes exactly 2^32, one more than fits.
  const BadCase cases[] = {
      {"data past the window",
       Frame(Type::kData, 0, 2, kInitialWindow, std::string(kInitialWindow, 'a')) +
           Frame(Type::kData, 0, 2, 1, "b")},
      {"data frame longer than any window", Frame(Type::kData, 0, 2, kInitialWindow + 1, big)},
      {"data on stream 0", Frame(Type::kData, 0, 0, 1, "a")},
      {"window update on stream 0", Frame(Type::kWindowUpdate, 0, 0, 1)},
      {"SYN with our parity", Frame(Type::kWindowUpdate, kSyn, 3, 0)},
      {"SYN for an open stream", Frame(Type::kWindowUpdate, kSyn, 2, 0)},
      {"window past 2^32-1", Frame(Type::kWindowUpdate, 0, 2, 0xffffffffu - kInitialWindow + 1)},
      {"bad version", bad_version},
      {"bad type", bad_type},
      {"ping on a stream", Frame(Type::kPing, kSyn, 2, 1)},
      {"data after FIN", Frame(Type::kData, kFin, 2, 0) + Frame(Type::kData, 0, 2, 1, "a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Session s(Session::Role::kClient, &rec);
    // Even ids belong to the server side, so a client accepts 2 as a remote stream. The reply is
    // cleared next, leaving only what the bad bytes provoke.
    ASSERT_TRUE(s.Receive(Frame(Type::kWindowUpdate, kSyn, 2, 0)).ok());
    s.outgoing().clear();
    EXPECT_FALSE(s.Receive(c.bytes).ok());
    EXPECT_TRUE(s.failed());
    EXPECT_TRUE(EndsWithProtocolError(s.outgoing()));
    EXPECT_EQ(s.stream_count(), 0u);
    // The open stream is reset exactly once even when the bad frame named stream 0 or 3, because
    // the failure ends the whole session.
    EXPECT_THAT(rec.reset, testing::ElementsAre(2u));
    // Nothing more is read once the session failed.
    EXPECT_FALSE(s.Receive(Frame(Type::kPing, kSyn, 0, 7)).ok());
    // The GoAway was already taken out above, so an empty buffer here means the ping got no
    // answer.
    EXPECT_TRUE(s.outgoing().empty());
  }
}

TEST(YamuxSession, AcceptsSynOnDataOrWindowUpdateAndAcksIt) {
  Recorder rec;
  Session s(Session::Role::kServer, &rec);
  // Two SYNs in one read: the first opens a stream without data, the second brings its payload
  // along, which must be readable at once.
  ASSERT_TRUE(
      s.Receive(Frame(Type::kWindowUpdate, kSyn, 1, 0) + Frame(Type::kData, kSyn, 3, 5, "hello"))
          .ok());
  EXPECT_THAT(rec.opened, testing::ElementsAre(1u, 3u));
  auto frames = Frames(s.outgoing());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].flags, kAck);
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(frames[1].stream_id, 3u);
  EXPECT_EQ(s.Read(3), "hello");
}

TEST(YamuxSession, FramesForUnknownStreamsAreDroppedAndPingIsAnswered) {
  Recorder rec;
  Session s(Session::Role::kClient, &rec);
  // Stream 8 was never opened, so its data is counted as dropped and the session goes on. The SYN
  // ping is echoed with its value 42; the ACK ping only counts as a pong, which leaves one frame
  // to send.
  ASSERT_TRUE(s.Receive(Frame(Type::kData, 0, 8, 3, "abc") + Frame(Type::kPing, kSyn, 0, 42) +
                        Frame(Type::kPing, kAck, 0, 1))
                  .ok());
  EXPECT_EQ(s.counters().dropped_frames, 1u);
  EXPECT_EQ(s.pongs(), 1u);
  auto frames = Frames(s.outgoing());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, Type::kPing);
  EXPECT_EQ(frames[0].flags, kAck);
  EXPECT_EQ(frames[0].length, 42u);
}

TEST(YamuxSession, FramesSplitAcrossReadsAreReassembled) {
  Recorder rec;
  Session s(Session::Role::kClient, &rec);
  const std::string bytes = Frame(Type::kData, kSyn, 2, 4, "data") + Frame(Type::kData, kFin, 2, 0);
  // One byte per call cuts headers and body at every possible point, and an incomplete frame must
  // still return ok.
  for (char c : bytes) ASSERT_TRUE(s.Receive(std::string_view(&c, 1)).ok());
  EXPECT_EQ(s.Read(2), "data");
  EXPECT_TRUE(s.RemoteClosed(2));
}

// Two sessions wired back to back, as the two ends of one connection.
struct Pair {
  // Declared before the sessions, which hold pointers to them: members are destroyed in reverse
  // order, so the recorders outlive both sessions.
  Recorder crec, srec;
  Session client{Session::Role::kClient, &crec};
  Session server{Session::Role::kServer, &srec};
  // Moves bytes both ways until neither side has anything to say.
  void Pump() {
    while (!client.outgoing().empty() || !server.outgoing().empty()) {
      std::string c = std::move(client.outgoing());
      // A moved-from string has an unspecified value, so it is cleared before new output can be
      // queued behind it.
      client.outgoing().clear();
      ASSERT_TRUE(server.Receive(c).ok());
      std::string sv = std::move(server.outgoing());
      server.outgoing().clear();
      ASSERT_TRUE(client.Receive(sv).ok());
    }
  }
};

TEST(YamuxSession, FlowControlMovesMoreThanTheWindowOnlyAsItIsRead) {
  Pair p;
  auto id = p.client.Open();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id % 2, 1u);
  const std::string data(1024 * 1024, 'q');
  ASSERT_TRUE(p.client.Write(*id, data).ok());
  // Closing while most of the data still waits for window must not cut it off: the FIN has to
  // follow the last byte.
  p.client.CloseWrite(*id);
  p.Pump();
  // The receiver has not read: exactly one window is in flight, the rest waits at the sender.
  EXPECT_EQ(p.server.Buffered(*id), kInitialWindow);
  EXPECT_EQ(p.client.Pending(*id), data.size() - kInitialWindow);
  std::string got;
  // Each pass reads up to 10000 bytes and pumps, so returned credit reaches the sender and more
  // data comes back.
  while (got.size() < data.size()) {
    std::string part = p.server.Read(*id, 10000);
    // Stops the test instead of looping forever when nothing was read, buffered or pending
    // although bytes are missing.
    ASSERT_FALSE(part.empty() && p.server.Buffered(*id) == 0 && p.client.Pending(*id) == 0);
    got += part;
    p.Pump();
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(p.server.RemoteClosed(*id));
  // Both FINs and everything read: the stream is gone on both sides.
  p.server.CloseWrite(*id);
  p.Pump();
  EXPECT_EQ(p.server.stream_count(), 0u);
  EXPECT_EQ(p.client.stream_count(), 0u);
  EXPECT_THAT(p.srec.closed, testing::ElementsAre(*id));
  EXPECT_THAT(p.crec.closed, testing::ElementsAre(*id));
}

TEST(YamuxSession, ResetMidStreamReachesTheReader) {
  Pair p;
  auto id = p.client.Open();
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(p.client.Write(*id, "partial").ok());
  p.Pump();
  p.client.Reset(*id);
  p.Pump();
  EXPECT_THAT(p.srec.reset, testing::ElementsAre(*id));
  EXPECT_FALSE(p.server.Exists(*id));
  EXPECT_EQ(p.client.stream_count(), 0u);
  // The id stays known to the caller after the reset, but writing to it has to fail.
  EXPECT_FALSE(p.client.Write(*id, "more").ok());
}

TEST(YamuxSession, InboundStreamsOverTheCapAreRefused) {
  Recorder rec;
  Session s(Session::Role::kServer, &rec, Limits{.max_inbound_streams = 2});
  // Streams 1 and 3 fill the cap of two. Stream 5 is answered with RST while Receive still returns
  // ok, so a refusal does not end the session.
  for (uint32_t id : {1u, 3u, 5u})
    ASSERT_TRUE(s.Receive(Frame(Type::kWindowUpdate, kSyn, id, 0)).ok());
  EXPECT_EQ(s.stream_count(), 2u);
  EXPECT_EQ(s.counters().refused_streams, 1u);
  auto frames = Frames(s.outgoing());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].stream_id, 5u);
  EXPECT_EQ(frames[2].flags, kRst);
}

TEST(YamuxSession, GoAwayStopsNewStreamsBothWays) {
  Pair p;
  // One GoAway blocks Open on both ends: on the client because it received it, on the server
  // because it sent it.
  p.server.GoAway(GoAwayCode::kNormal);
  p.Pump();
  EXPECT_THAT(p.crec.goaways, testing::ElementsAre(GoAwayCode::kNormal));
  EXPECT_FALSE(p.client.Open().ok());
  EXPECT_FALSE(p.server.Open().ok());
}

}  // namespace
}  // namespace quorvane::p2p::yamux
