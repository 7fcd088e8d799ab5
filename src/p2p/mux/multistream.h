// multistream-select 1.0: agreeing on the protocol a connection or stream speaks next. Every
// message is uvarint(n + 1) ‖ n bytes ‖ "\n". Both sides are pure state machines: fed the bytes
// read, they leave the bytes to write in `out` and say when a protocol is chosen or the
// negotiation failed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// A message is at most this long, its newline included.
inline constexpr std::size_t kMaxMessage = 1024;
// Proposals a listener answers before it gives up on the dialer.
inline constexpr int kMaxProposals = 8;

// Appends the framed message `text` to `out`.
void AppendMessage(std::string& out, std::string_view text);

enum class ReadStatus { kOk, kNeedMore, kInvalid };

// Reads one message from the front of `in`: on kOk `text` holds it without its newline and
// `consumed` the bytes it took. kInvalid for a message over kMaxMessage, an empty one, one that
// does not end in a newline or a malformed length.
ReadStatus ReadMessage(std::string_view in, std::string* text, std::size_t* consumed);

enum class State { kNegotiating, kSelected, kFailed };

// The side that answers proposals.
class Listener {
 public:
  // `supported` says whether a proposed id is handled here.
  explicit Listener(std::function<bool(std::string_view)> supported);

  // Feeds bytes read; answers go to `out`.
  State Feed(std::string_view in, std::string& out);

  State state() const { return state_; }
  const std::string& protocol() const { return protocol_; }
  // Bytes that followed the accepted proposal: the chosen protocol's first data.
  std::string TakeRemainder() { return std::move(buf_); }
  const std::string& error() const { return error_; }

 private:
  State Fail(std::string why);

  std::function<bool(std::string_view)> supported_;
  State state_ = State::kNegotiating;
  bool header_seen_ = false;
  int proposals_ = 0;
  std::string buf_;
  std::string protocol_;
  std::string error_;
};

// The side that proposes. It writes the header and its first proposal together: the listener
// says nothing before it has the dialer's header.
class Dialer {
 public:
  explicit Dialer(std::vector<std::string> proposals);

  // The opening bytes: header and first proposal.
  void Start(std::string& out);
  State Feed(std::string_view in, std::string& out);

  State state() const { return state_; }
  // True when the negotiation failed because the listener had none of the proposals.
  bool rejected() const { return rejected_; }
  const std::string& protocol() const { return protocol_; }
  std::string TakeRemainder() { return std::move(buf_); }
  const std::string& error() const { return error_; }

 private:
  State Fail(std::string why);

  std::vector<std::string> proposals_;
  std::size_t next_ = 0;
  State state_ = State::kNegotiating;
  bool header_seen_ = false;
  bool rejected_ = false;
  std::string buf_;
  std::string protocol_;
  std::string error_;
};

}  // namespace quorvane::p2p::multistream
