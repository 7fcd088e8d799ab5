/*
 * Converts DHT messages between structs and protobuf bytes, and adds or removes the length prefix
 * used on a stream. Outgoing messages pass through EncodeMessage inside FrameMessage; incoming
 * bytes are cut by TakeFrame and then given to DecodeMessage, which hands nested peer entries to
 * DecodePeer. Decoding checks structure and size limits but leaves ids and addresses as raw bytes,
 * so their users must parse them.
 */
#include "p2p/kad/message.h"

#include "p2p/crypto/primitives.h"
#include "p2p/encoding/protobuf.h"

namespace quorvane::p2p::kad {
namespace {

// The caller must have checked that the field is length-delimited before it is opened as a nested
// message. Surplus addresses add to the same skipped count as surplus peer entries.
Result<KadPeer> DecodePeer(const ProtoReader& outer, const ProtoField& field,
                           std::size_t* skipped) {
  KadPeer p;
  ProtoReader r = outer.Nested(field);
  ProtoField f;
  while (r.Next(f)) {
    switch (f.number) {
      case 1: {
        auto b = ProtoBytes(f);
        if (!b) return b.error();
        p.id = Bytes(*b);
        break;
      }
      case 2: {
        auto b = ProtoBytes(f);
        if (!b) return b.error();
        if (p.addrs.size() >= kMaxAddrsPerPeer) {
          ++*skipped;
          break;
        }
        p.addrs.emplace_back(*b);
        break;
      }
      case 3: {
        auto v = ProtoVarint(f);
        if (!v) return v.error();
        p.connection = static_cast<std::uint32_t>(*v);
        break;
      }
      default:
        break;
    }
  }
  // Next returning false means either the end or malformed input, so ok() has to be asked before
  // the entry is accepted.
  if (!r.ok()) return Error{"kad: peer entry: " + r.error()};
  return p;
}

void EncodePeer(ProtoWriter& w, std::uint32_t field, const KadPeer& p) {
  ProtoWriter inner;
  inner.BytesField(1, p.id);
  for (const auto& a : p.addrs) inner.BytesField(2, a);
  if (p.connection != 0) inner.Varint(3, p.connection);
  w.BytesField(field, inner.bytes());
}

}  // namespace

Result<Message> DecodeMessage(BytesView data) {
  if (data.size() > kMaxMessageBytes) return Error{"kad: message over 64 KiB"};
  Message m;
  // Needed because a fresh Message defaults to kPing, which would turn an absent type into a ping.
  m.type = MessageType::kPutValue;  // proto3: an absent type is 0
  ProtoReader r(data);
  ProtoField f;
  while (r.Next(f)) {
    switch (f.number) {
      case 1: {
        auto v = ProtoVarint(f);
        if (!v) return v.error();
        // Checked before the cast, so m.type holds one of the listed values, 0 to 5.
        if (*v > static_cast<std::uint64_t>(MessageType::kPing)) {
          return Error{"kad: unknown message type " + std::to_string(*v)};
        }
        m.type = static_cast<MessageType>(*v);
        break;
      }
      case 2: {
        auto b = ProtoBytes(f);
        if (!b) return b.error();
        m.key = Bytes(*b);
        break;
      }
      case 3: {
        auto b = ProtoBytes(f);
        if (!b) return b.error();
        m.record = Bytes(*b);
        break;
      }
      case 8:
      case 9: {
        auto& list = f.number == 8 ? m.closer : m.providers;
        if (f.type != WireType::kLengthDelimited) return Error{"kad: peer entry of wrong type"};
        // An entry past the cap is counted without being decoded, so broken contents inside it do
        // not fail the message. The wire type was already checked above and still can.
        if (list.size() >= kMaxPeersUsed) {
          ++m.skipped;
          break;
        }
        auto p = DecodePeer(r, f, &m.skipped);
        if (!p) return p.error();
        list.push_back(std::move(*p));
        break;
      }
      case 10: {
        auto v = ProtoVarint(f);
        if (!v) return v.error();
        m.cluster_level = static_cast<std::uint32_t>(*v);
        break;
      }
      default:
        break;
    }
  }
  if (!r.ok()) return Error{"kad: " + r.error()};
  return m;
}

Bytes EncodeMessage(const Message& m) {
  ProtoWriter w;
  // proto3 leaves a zero type out (PUT_VALUE); peers read an absent type as 0.
  if (m.type != MessageType::kPutValue) w.Varint(1, static_cast<std::uint64_t>(m.type));
  if (!m.key.empty()) w.BytesField(2, m.key);
  if (!m.record.empty()) w.BytesField(3, m.record);
  for (const auto& p : m.closer) EncodePeer(w, 8, p);
  for (const auto& p : m.providers) EncodePeer(w, 9, p);
  if (m.cluster_level != 0) w.Varint(10, m.cluster_level);
  return w.Take();
}

// The result is 34 bytes: the multihash code for SHA-256, the digest length 32 (0x20), then the
// digest.
Bytes RendezvousKey(std::string_view ns) {
  const auto digest = Sha256(ns);
  Bytes out = "\x12\x20";
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

Bytes FrameMessage(const Message& m) {
  const Bytes body = EncodeMessage(m);
  Bytes out;
  AppendUvarint(out, body.size());
  out += body;
  return out;
}

// Call it repeatedly on the same buffer until it returns none, as several messages may have
// arrived together. The buffer is changed only when a whole frame is taken.
Result<std::optional<Bytes>> TakeFrame(Bytes& buffer) {
  const VarintRead len = ReadUvarint(buffer);
  if (len.status == VarintStatus::kNeedMore) return std::optional<Bytes>{};
  if (len.status == VarintStatus::kInvalid) return Error{"kad: broken length prefix"};
  // Tested before waiting for the body, so an oversized announcement fails at once instead of
  // making the caller buffer up to it. A length of exactly 65536 passes.
  if (len.value > kMaxMessageBytes) return Error{"kad: message over 64 KiB"};
  // The prefix was read from this buffer, so the subtraction cannot wrap. For a 300-byte body the
  // prefix takes 2 bytes, and the frame is complete at 302.
  if (buffer.size() - len.length < len.value) return std::optional<Bytes>{};
  Bytes frame = buffer.substr(len.length, len.value);
  buffer.erase(0, len.length + len.value);
  return std::optional<Bytes>(std::move(frame));
}

}  // namespace quorvane::p2p::kad
