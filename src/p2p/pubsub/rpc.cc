/*
 * Converts Rpc values to and from protobuf bytes and cuts a byte stream into frames. On the way
 * out, FrameRpc puts a length prefix before what EncodeRpc builds. On the way in, stream bytes go
 * to FrameReader::Feed, Next is called until it returns nothing, and each body goes to DecodeRpc,
 * which hands nested readers to the helpers. The first decode error fails the whole body. State
 * that outlives a call sits in FrameReader: buffered bytes, the read position, and the count of
 * bytes still to skip.
 */
#include "p2p/pubsub/rpc.h"

#include <algorithm>

#include "p2p/encoding/protobuf.h"

namespace quorvane::p2p::pubsub {

namespace {

// Caps on lists a frame may carry beyond the documented ones: a 1 MiB frame could otherwise hold
// tens of thousands of tiny entries.
constexpr std::size_t kMaxMessagesPerRpc = 1024;
constexpr std::size_t kMaxControlEntries = 1024;
constexpr std::size_t kMaxIdBytes = 256;

Status Bad(const std::string& why) { return Error{"pubsub rpc: " + why}; }

Result<std::string> Topic(const ProtoField& f) {
  auto b = ProtoBytes(f);
  if (!b) return Error{b.message()};
  if (b->size() > kMaxTopicBytes) return Error{"pubsub rpc: topic over 256 bytes"};
  return std::string(*b);
}

// Fields may come in any order; a repeated field overwrites the earlier value and a missing one
// keeps its default. Next() returns false at the end and on malformed input alike, so ok() has to
// be checked after the loop; the other decoders follow the same pattern.
Result<SubOpt> DecodeSubOpt(ProtoReader r) {
  SubOpt s;
  ProtoField f;
  while (r.Next(f)) {
    if (f.number == 1) {
      auto v = ProtoVarint(f);
      if (!v) return Error{v.message()};
      s.subscribe = *v != 0;
    } else if (f.number == 2) {
      auto t = Topic(f);
      if (!t) return Error{t.message()};
      s.topic = std::move(*t);
    }
  }
  if (!r.ok()) return Error{r.error()};
  return s;
}

Result<Message> DecodeMessage(ProtoReader r) {
  Message m;
  ProtoField f;
  while (r.Next(f)) {
    // Filtering by number comes before ProtoBytes, so an unknown field of another wire type is
    // skipped rather than failing the message.
    if (f.number < 1 || f.number > 6) continue;
    auto b = ProtoBytes(f);
    if (!b) return Error{b.message()};
    switch (f.number) {
      case 1:
        m.from = Bytes(*b);
        break;
      case 2:
        m.data = Bytes(*b);
        break;
      case 3:
        m.seqno = Bytes(*b);
        break;
      case 4: {
        if (b->size() > kMaxTopicBytes) return Error{"pubsub rpc: topic over 256 bytes"};
        m.topic = std::string(*b);
        break;
      }
      case 5:
        m.signature = Bytes(*b);
        break;
      case 6:
        m.key = Bytes(*b);
        break;
    }
  }
  if (!r.ok()) return Error{r.error()};
  return m;
}

// Appends one id per call. The cap applies to the list passed in, so it holds for each IHAVE and
// each IWANT entry separately: the 5000th id is taken, the next one fails.
Status DecodeIds(const ProtoField& f, std::vector<Bytes>& ids) {
  auto b = ProtoBytes(f);
  if (!b) return Error{b.message()};
  if (b->size() > kMaxIdBytes) return Bad("message id over 256 bytes");
  if (ids.size() >= kMaxIdsPerIhave) return Bad("over 5000 message ids");
  ids.emplace_back(*b);
  return OkStatus();
}

// Appends to `c` instead of replacing it, so several control fields in one RPC merge. On failure
// `c` may hold entries already decoded; DecodeRpc then returns the error and discards them with
// the Rpc.
Status DecodeControl(ProtoReader r, Control& c) {
  ProtoField f;
  std::size_t entries = 0;
  while (r.Next(f)) {
    if (f.number < 1 || f.number > 4) continue;  // 5: IDONTWANT, not spoken
    if (f.type != WireType::kLengthDelimited) return Bad("control entry is not a message");
    // The four kinds share one count: entry 1024 passes and entry 1025 fails, whatever the mix.
    if (++entries > kMaxControlEntries) return Bad("too many control entries");
    ProtoReader sub = r.Nested(f);
    ProtoField g;
    switch (f.number) {
      case 1: {
        ControlIHave h;
        while (sub.Next(g)) {
          if (g.number == 1) {
            auto t = Topic(g);
            if (!t) return Error{t.message()};
            h.topic = std::move(*t);
          } else if (g.number == 2) {
            if (auto st = DecodeIds(g, h.ids); !st) return st;
          }
        }
        c.ihave.push_back(std::move(h));
        break;
      }
      case 2: {
        ControlIWant w;
        while (sub.Next(g)) {
          if (g.number == 1) {
            if (auto st = DecodeIds(g, w.ids); !st) return st;
          }
        }
        c.iwant.push_back(std::move(w));
        break;
      }
      case 3: {
        ControlGraft gr;
        while (sub.Next(g)) {
          if (g.number == 1) {
            auto t = Topic(g);
            if (!t) return Error{t.message()};
            gr.topic = std::move(*t);
          }
        }
        c.graft.push_back(std::move(gr));
        break;
      }
      case 4: {
        ControlPrune p;
        while (sub.Next(g)) {
          if (g.number == 1) {
            auto t = Topic(g);
            if (!t) return Error{t.message()};
            p.topic = std::move(*t);
          } else if (g.number == 3) {
            auto v = ProtoVarint(g);
            if (!v) return Error{v.message()};
            p.backoff_s = *v;
          }  // 2: peer exchange, not used
        }
        c.prune.push_back(std::move(p));
        break;
      }
    }
    // The inner loops also stop silently on malformed bytes, so this one check covers all four
    // cases. The entry has been pushed by then, which does no harm because the error discards the
    // result.
    if (!sub.ok()) return Error{sub.error()};
  }
  if (!r.ok()) return Error{r.error()};
  return OkStatus();
}

void WriteOptional(ProtoWriter& w, std::uint32_t field, const std::optional<Bytes>& v) {
  if (v) w.BytesField(field, *v);
}

}  // namespace

// Signing and verifying both take their bytes from here through SignedBytes, so a change in field
// order or in which fields are written would make existing signatures fail.
Bytes EncodeSignedFields(const Message& m) {
  ProtoWriter w;
  WriteOptional(w, 1, m.from);
  WriteOptional(w, 2, m.data);
  WriteOptional(w, 3, m.seqno);
  w.String(4, m.topic);
  return w.Take();
}

Bytes EncodeMessage(const Message& m) {
  Bytes out = EncodeSignedFields(m);
  // The writer continues in `out`, leaving the signed fields as an unchanged leading part.
  // Signature and key follow because the signature cannot cover itself.
  ProtoWriter w(&out);
  WriteOptional(w, 5, m.signature);
  WriteOptional(w, 6, m.key);
  return out;
}

Bytes EncodeRpc(const Rpc& rpc) {
  ProtoWriter w;
  for (const auto& s : rpc.subscriptions) {
    // A nested message needs its length ahead of its bytes, so each one is built in its own writer
    // and then added as a bytes field.
    ProtoWriter sw;
    sw.Bool(1, s.subscribe);
    sw.String(2, s.topic);
    w.BytesField(1, sw.bytes());
  }
  for (const auto& m : rpc.publish) w.BytesField(2, EncodeMessage(m));
  if (!rpc.control.empty()) {
    ProtoWriter cw;
    for (const auto& h : rpc.control.ihave) {
      ProtoWriter x;
      x.String(1, h.topic);
      for (const auto& id : h.ids) x.BytesField(2, id);
      cw.BytesField(1, x.bytes());
    }
    for (const auto& i : rpc.control.iwant) {
      ProtoWriter x;
      for (const auto& id : i.ids) x.BytesField(1, id);
      cw.BytesField(2, x.bytes());
    }
    for (const auto& g : rpc.control.graft) {
      ProtoWriter x;
      x.String(1, g.topic);
      cw.BytesField(3, x.bytes());
    }
    for (const auto& p : rpc.control.prune) {
      ProtoWriter x;
      x.String(1, p.topic);
      if (p.backoff_s) x.Varint(3, *p.backoff_s);
      cw.BytesField(4, x.bytes());
    }
    w.BytesField(3, cw.bytes());
  }
  return w.Take();
}

Bytes FrameRpc(const Rpc& rpc) {
  const Bytes body = EncodeRpc(rpc);
  Bytes out;
  // Room for the longest possible prefix avoids a second allocation. A 300-byte body takes the two
  // prefix bytes AC 02, making a 302-byte frame.
  out.reserve(body.size() + kMaxUvarintBytes);
  AppendUvarint(out, body.size());
  out += body;
  return out;
}

Result<Rpc> DecodeRpc(BytesView body, std::size_t* oversize) {
  if (body.size() > kMaxFrameBytes) return Error{"pubsub rpc: frame over 1 MiB"};
  Rpc rpc;
  ProtoReader r(body);
  ProtoField f;
  while (r.Next(f)) {
    if (f.number < 1 || f.number > 3) continue;
    if (f.type != WireType::kLengthDelimited) return Error{"pubsub rpc: field is not a message"};
    if (f.number == 1) {
      if (rpc.subscriptions.size() >= kMaxSubscriptionsPerRpc) {
        return Error{"pubsub rpc: over 64 subscriptions"};
      }
      auto s = DecodeSubOpt(r.Nested(f));
      if (!s) return Error{s.message()};
      rpc.subscriptions.push_back(std::move(*s));
    } else if (f.number == 2) {
      // Only kept messages count here. Dropped ones are bounded by the frame cap: each carries
      // more than 64 KiB, so at most 15 fit in 1 MiB.
      if (rpc.publish.size() >= kMaxMessagesPerRpc) return Error{"pubsub rpc: too many messages"};
      auto m = DecodeMessage(r.Nested(f));
      if (!m) return Error{m.message()};
      if (m->data && m->data->size() > kMaxDataBytes) {
        // Adds to the caller's counter without resetting it, so one counter can run across many
        // frames.
        if (oversize) ++*oversize;
        continue;
      }
      rpc.publish.push_back(std::move(*m));
    } else {
      if (auto st = DecodeControl(r.Nested(f), rpc.control); !st) return Error{st.message()};
    }
  }
  if (!r.ok()) return Error{r.error()};
  return rpc;
}

Status FrameReader::Feed(BytesView in) {
  if (bad_) return Error{"pubsub: malformed frame"};
  // SkipOversize can leave the read position at the end of the buffer after dropping a frame;
  // clearing here stops consumed bytes from piling up.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  // The minimum is taken in 64 bits because a peer may announce a length larger than size_t holds;
  // the result never exceeds in.size(), so the cast is exact. While skip_ is above zero no unread
  // bytes are buffered, so whatever remains of `in` starts at a frame boundary.
  const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in.size()));
  skip_ -= dropped;
  in.remove_prefix(dropped);
  buf_.append(in);
  // Check the prefix of the next frame now, so a peer cannot make us buffer past the cap.
  SkipOversize();
  if (bad_) return Error{"pubsub: malformed frame length"};
  return OkStatus();
}

void FrameReader::SkipOversize() {
  // Loops because several oversize frames may follow one another. It stops at a frame within the
  // cap, at a prefix that is still incomplete, or when the rest of a skipped frame has yet to
  // arrive.
  while (skip_ == 0 && !bad_) {
    const BytesView rest = BytesView(buf_).substr(pos_);
    const auto v = ReadUvarint(rest, kMaxUvarintBytes, false);
    if (v.status == VarintStatus::kInvalid) {
      bad_ = true;
      return;
    }
    if (v.status != VarintStatus::kOk || v.value <= max_) return;
    ++skipped_;
    const std::uint64_t have = rest.size() - v.length;
    if (have >= v.value) {
      pos_ += v.length + static_cast<std::size_t>(v.value);
      continue;
    }
    // With the default cap, a prefix announcing 2,000,000 bytes and 1,000 of them buffered gives
    // skip_ = 1,999,000. The resize drops the prefix and those 1,000 bytes but keeps pos_ valid.
    skip_ = v.value - have;
    buf_.resize(pos_);
  }
}

std::optional<Bytes> FrameReader::Next() {
  // Feed checks only the frame at the front; taking that frame exposes another prefix, which has
  // to be checked before its length is used.
  SkipOversize();
  if (bad_ || skip_ > 0) return std::nullopt;
  const BytesView rest = BytesView(buf_).substr(pos_);
  const auto v = ReadUvarint(rest, kMaxUvarintBytes, false);
  if (v.status != VarintStatus::kOk) return std::nullopt;
  // Not whole yet: nothing is consumed, and the prefix is read again on the next call. A
  // zero-length frame passes and yields an empty body, which differs from nullopt.
  if (rest.size() - v.length < v.value) return std::nullopt;
  // Copies the body out first, since `rest` views buf_ and the cleanup below invalidates it.
  Bytes frame(rest.substr(v.length, v.value));
  pos_ += v.length + v.value;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024) {
    // Moving the unread tail only after 64 KiB has been consumed spares a copy for every small
    // frame.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return frame;
}

}  // namespace quorvane::p2p::pubsub
