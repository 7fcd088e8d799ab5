/*
 * Encodes and decodes what a peer says about itself, as a protobuf body with or without a length
 * prefix. FrameIdentify wraps EncodeIdentify, and DecodeIdentifyStream checks the prefix before
 * passing the rest to DecodeIdentify. Going over a limit rejects the whole message instead of
 * trimming it.
 */
#include "p2p/mux/identify.h"

#include "p2p/encoding/protobuf.h"

namespace quorvane::p2p {

Bytes EncodeIdentify(const IdentifyMessage& m) {
  ProtoWriter w;
  // The key depends on its flag, whereas the lists are written from their contents alone. An empty
  // list therefore leaves no field, and the receiver sees it as not sent.
  if (m.has_public_key) w.BytesField(1, m.public_key);
  for (const auto& a : m.listen_addrs) w.BytesField(2, a);
  for (const auto& p : m.protocols) w.String(3, p);
  if (!m.observed_addr.empty()) w.BytesField(4, m.observed_addr);
  if (!m.protocol_version.empty()) w.String(5, m.protocol_version);
  if (!m.agent_version.empty()) w.String(6, m.agent_version);
  return w.Take();
}

Result<IdentifyMessage> DecodeIdentify(BytesView body) {
  if (body.size() > kMaxIdentifyBytes) return Error{"identify: message too long"};
  IdentifyMessage m;
  ProtoReader r(body);
  ProtoField f;
  while (r.Next(f)) {
    // Skipped before the bytes check, so higher fields may have any wire type, while fields 1 to 6
    // must hold bytes.
    if (f.number > 6) continue;  // the signed peer record and anything newer
    auto b = ProtoBytes(f);
    if (!b) return Error{"identify: " + b.message()};
    switch (f.number) {
      case 1:
        m.has_public_key = true;
        m.public_key.assign(*b);
        break;
      case 2:
        m.has_listen_addrs = true;
        // Tested before appending, so 100 addresses are accepted and the 101st is an error.
        if (m.listen_addrs.size() == kMaxIdentifyAddrs)
          return Error{"identify: too many addresses"};
        m.listen_addrs.emplace_back(*b);
        break;
      case 3:
        m.has_protocols = true;
        if (m.protocols.size() == kMaxIdentifyProtocols)
          return Error{"identify: too many protocols"};
        if (b->empty() || b->size() > kMaxProtocolIdBytes)
          return Error{"identify: bad protocol id"};
        m.protocols.emplace_back(*b);
        break;
      case 4:
        // A repeated single-value field overwrites the earlier one, so the last one counts.
        m.observed_addr.assign(*b);
        break;
      case 5:
        m.protocol_version.assign(*b);
        break;
      case 6:
        m.agent_version.assign(*b);
        break;
      default:
        break;
    }
  }
  if (!r.ok()) return Error{"identify: " + r.error()};
  return m;
}

Bytes FrameIdentify(const IdentifyMessage& m) {
  const Bytes body = EncodeIdentify(m);
  Bytes out;
  AppendUvarint(out, body.size());
  out += body;
  return out;
}

Result<IdentifyMessage> DecodeIdentifyStream(BytesView data) {
  const VarintRead v = ReadUvarint(data);
  if (v.status != VarintStatus::kOk) return Error{"identify: bad length prefix"};
  if (v.value > kMaxIdentifyBytes) return Error{"identify: message too long"};
  // Needs the complete stream content, not a partial read. A 300-byte body has a 2-byte prefix, so
  // exactly 302 bytes pass; 301 or 303 fail.
  if (data.size() - v.length != v.value) return Error{"identify: truncated or trailing bytes"};
  return DecodeIdentify(data.substr(v.length));
}

}  // namespace quorvane::p2p
