// multistream-select both ways: negotiation, rejected proposals, bytes pipelined after an
// accepted proposal, and the messages that must fail the negotiation.
#include "p2p/mux/multistream.h"

#include <gtest/gtest.h>

#include <string>

#include "p2p/encoding/varint.h"

namespace quorvane::p2p::multistream {
namespace {

// Returns a fresh framed string, so the tests can join several messages and raw bytes with + and
// feed them as one buffer.
std::string Msg(std::string_view text) {
  std::string out;
  AppendMessage(out, text);
  return out;
}

TEST(Multistream, MessageFraming) {
  // The length prefix counts the closing newline: six bytes of "/noise" plus one make 7.
  EXPECT_EQ(Msg("/noise"), std::string("\x07/noise\n"));
  std::string text;
  std::size_t used = 0;
  // "na" takes four bytes on the wire: the length 3, two letters and the newline. So `used` stops
  // just before "tail".
  EXPECT_EQ(ReadMessage(Msg("na") + "tail", &text, &used), ReadStatus::kOk);
  EXPECT_EQ(text, "na");
  EXPECT_EQ(used, 4u);
  // The prefix promises seven bytes and only four follow, which means wait for more, not a
  // malformed message.
  EXPECT_EQ(ReadMessage(std::string("\x07/noi", 5), &text, &used), ReadStatus::kNeedMore);
}

TEST(Multistream, DialerAndListenerAgreeAfterARejectedProposal) {
  Listener l([](std::string_view p) { return p == "/yamux/1.0.0"; });
  Dialer d({"/mplex/6.7.0", "/yamux/1.0.0"});
  std::string to_l, to_d;
  d.Start(to_l);
  // Only the dialer's header and first proposal go out before the listener speaks.
  EXPECT_EQ(to_l, Msg(kProtocolId) + Msg("/mplex/6.7.0"));
  // Each queue is emptied before its bytes are fed, because the reply lands in the opposite queue.
  // The loop ends once neither side has anything left to say.
  while (!to_l.empty() || !to_d.empty()) {
    std::string a = std::exchange(to_l, {});
    l.Feed(a, to_d);
    std::string b = std::exchange(to_d, {});
    d.Feed(b, to_l);
  }
  EXPECT_EQ(l.state(), State::kSelected);
  EXPECT_EQ(d.state(), State::kSelected);
  EXPECT_EQ(l.protocol(), "/yamux/1.0.0");
  EXPECT_EQ(d.protocol(), "/yamux/1.0.0");
}

TEST(Multistream, DialerFailsWhenEveryProposalIsDeclined) {
  Dialer d({"/a"});
  std::string out;
  d.Start(out);
  EXPECT_EQ(d.Feed(Msg(kProtocolId) + Msg(kNotAvailable), out), State::kFailed);
  EXPECT_TRUE(d.rejected());
}

TEST(Multistream, ListenerKeepsBytesPipelinedAfterTheProposalAndAnswersLsWithNa) {
  Listener l([](std::string_view p) { return p == "/p"; });
  std::string out;
  // The refusal of "ls" leaves the negotiation open, so "/p" can still win. What follows the
  // accepted proposal is no longer parsed as messages.
  EXPECT_EQ(l.Feed(Msg(kProtocolId) + Msg("ls") + Msg("/p") + "payload", out), State::kSelected);
  EXPECT_EQ(out, Msg(kProtocolId) + Msg(kNotAvailable) + Msg("/p"));
  EXPECT_EQ(l.TakeRemainder(), "payload");
}

TEST(Multistream, BadMessagesFailTheListener) {
  std::string no_newline;
  // The length 3 is right for "/ab"; only the newline that should be its last byte is missing.
  AppendUvarint(no_newline, 3);
  no_newline += "/ab";
  std::string long_msg;
  AppendUvarint(long_msg, kMaxMessage + 1);
  long_msg += std::string(kMaxMessage, 'a') + "\n";
  std::string nine;
  for (int i = 0; i < kMaxProposals + 1; ++i) nine += Msg("/nope/" + std::to_string(i));
  std::string empty_msg("\x00", 1);
  // In the last case 0x82 0x00 spells the length 2 in two bytes, where the single byte 0x02 would
  // do.
  struct Case {
    const char* name;
    std::string bytes;  // after the header
  } cases[] = {
      {"no newline", no_newline},
      {"1,025-byte message", long_msg},
      {"ninth proposal", nine},
      {"empty message", empty_msg},
      {"non-minimal length", std::string("\x82\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusing everything keeps the run of proposals from ending early in a selection.
    Listener l([](std::string_view) { return false; });
    std::string out;
    EXPECT_EQ(l.Feed(Msg(kProtocolId) + c.bytes, out), State::kFailed);
  }
  Listener wrong_header([](std::string_view) { return true; });
  std::string out;
  EXPECT_EQ(wrong_header.Feed(Msg("/multistream/2.0.0"), out), State::kFailed);
}

}  // namespace
}  // namespace quorvane::p2p::multistream
