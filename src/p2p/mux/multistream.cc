/*
 * Negotiates a protocol by exchanging length-prefixed lines, with one state machine for the side
 * that answers and one for the side that proposes. Each Feed appends its input to buf_, parses
 * whole messages from there, puts replies in `out` and erases what it consumed; the first message
 * must be the protocol header. Once a protocol is selected, Feed stops parsing and buf_ collects
 * the chosen protocol's bytes for TakeRemainder. A Dialer needs Start before Feed, because Feed
 * compares each answer with the proposal sent last.
 */
#include "p2p/mux/multistream.h"

#include <utility>

#include "p2p/encoding/varint.h"

namespace quorvane::p2p::multistream {

void AppendMessage(std::string& out, std::string_view text) {
  // The length counts the newline, so "na" goes out as the byte 3 followed by 'n', 'a' and '\n'.
  AppendUvarint(out, text.size() + 1);
  out.append(text);
  out.push_back('\n');
}

ReadStatus ReadMessage(std::string_view in, std::string* text, std::size_t* consumed) {
  const VarintRead v = ReadUvarint(in);
  if (v.status == VarintStatus::kNeedMore) return ReadStatus::kNeedMore;
  if (v.status != VarintStatus::kOk) return ReadStatus::kInvalid;
  // Refusing zero here guarantees that body.back() below has a byte to look at. An oversized
  // length fails at once instead of waiting for its bytes.
  if (v.value == 0 || v.value > kMaxMessage) return ReadStatus::kInvalid;
  if (in.size() - v.length < v.value) return ReadStatus::kNeedMore;
  const std::string_view body = in.substr(v.length, v.value);
  if (body.back() != '\n') return ReadStatus::kInvalid;
  text->assign(body.substr(0, body.size() - 1));
  *consumed = v.length + v.value;
  return ReadStatus::kOk;
}

Listener::Listener(std::function<bool(std::string_view)> supported)
    : supported_(std::move(supported)) {}

State Listener::Fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  buf_.clear();
  return state_;
}

State Listener::Feed(std::string_view in, std::string& out) {
  if (state_ != State::kNegotiating) {
    if (state_ == State::kSelected) buf_.append(in);
    return state_;
  }
  buf_.append(in);
  std::size_t pos = 0;
  while (state_ == State::kNegotiating) {
    std::string msg;
    std::size_t used = 0;
    const ReadStatus rs = ReadMessage(std::string_view(buf_).substr(pos), &msg, &used);
    if (rs == ReadStatus::kNeedMore) {
      // A message that cannot fit the cap is invalid before it is complete.
      if (buf_.size() - pos > kMaxMessage + kMaxUvarintBytes) {
        return Fail("multistream: message too long");
      }
      break;
    }
    if (rs == ReadStatus::kInvalid) return Fail("multistream: malformed message");
    pos += used;
    if (!header_seen_) {
      if (msg != kProtocolId) return Fail("multistream: unexpected header");
      header_seen_ = true;
      AppendMessage(out, kProtocolId);
      continue;
    }
    // The count rises before the answer, so the ninth proposal fails. An "ls" uses up one of the
    // eight too, and is answered with "na".
    if (++proposals_ > kMaxProposals) return Fail("multistream: too many proposals");
    if (msg != "ls" && supported_(msg)) {
      protocol_ = std::move(msg);
      AppendMessage(out, protocol_);
      // This ends the loop, so whatever follows the accepted proposal stays in buf_ unparsed.
      state_ = State::kSelected;
    } else {
      AppendMessage(out, kNotAvailable);
    }
  }
  buf_.erase(0, pos);
  return state_;
}

Dialer::Dialer(std::vector<std::string> proposals) : proposals_(std::move(proposals)) {}

void Dialer::Start(std::string& out) {
  AppendMessage(out, kProtocolId);
  if (proposals_.empty()) {
    Fail("multistream: nothing to propose");
    return;
  }
  AppendMessage(out, proposals_[next_++]);
}

State Dialer::Fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  buf_.clear();
  return state_;
}

State Dialer::Feed(std::string_view in, std::string& out) {
  if (state_ != State::kNegotiating) {
    if (state_ == State::kSelected) buf_.append(in);
    return state_;
  }
  buf_.append(in);
  std::size_t pos = 0;
  while (state_ == State::kNegotiating) {
    std::string msg;
    std::size_t used = 0;
    const ReadStatus rs = ReadMessage(std::string_view(buf_).substr(pos), &msg, &used);
    if (rs == ReadStatus::kNeedMore) {
      if (buf_.size() - pos > kMaxMessage + kMaxUvarintBytes) {
        return Fail("multistream: message too long");
      }
      break;
    }
    if (rs == ReadStatus::kInvalid) return Fail("multistream: malformed message");
    pos += used;
    if (!header_seen_) {
      if (msg != kProtocolId) return Fail("multistream: unexpected header");
      header_seen_ = true;
      continue;
    }
    // next_ moved on when the proposal was sent, so the one being answered sits at next_ - 1.
    const std::string& proposed = proposals_[next_ - 1];
    if (msg == proposed) {
      protocol_ = proposed;
      state_ = State::kSelected;
    } else if (msg == kNotAvailable) {
      // With two proposals, the first "na" finds next_ at 1 and sends the second; another "na"
      // finds it at 2 and ends the negotiation.
      if (next_ == proposals_.size()) {
        rejected_ = true;
        return Fail("multistream: protocol not supported");
      }
      AppendMessage(out, proposals_[next_++]);
    } else {
      return Fail("multistream: unexpected answer");
    }
  }
  buf_.erase(0, pos);
  return state_;
}

}  // namespace quorvane::p2p::multistream
