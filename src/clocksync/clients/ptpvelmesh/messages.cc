/*
 * Writes and reads the mesh's messages field by field, with the field numbers spelled out in both
 * directions. Encoding builds a submessage in a writer of its own and embeds its bytes in the
 * parent. Decoding takes fields in the order they arrive and checks them against wire types and
 * limits; the first failure ends it, and the caller gets an error instead of a partly filled
 * message. A field added to one direction must be added to the other as well, since signatures are
 * checked over a re-encoding of what was decoded.
 */
#include "clocksync/clients/ptpvelmesh/messages.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "common/safe_text.h"
#include "p2p/encoding/protobuf.h"

namespace quorvane::velmesh {
namespace {

using p2p::ProtoField;
using p2p::ProtoReader;
using p2p::ProtoWriter;
using p2p::WireType;

// ---- writing ---------------------------------------------------------------------------------

void PutString(ProtoWriter& w, uint32_t field, std::string_view v) {
  // Also serves the bytes fields nodePubKey and sign, which share the length-delimited wire type.
  // A cleared `sign` therefore vanishes from the encoding, which SigningInput relies on.
  if (!v.empty()) w.String(field, v);
}
void PutVarint(ProtoWriter& w, uint32_t field, uint64_t v) {
  if (v != 0) w.Varint(field, v);
}
void PutFloat(ProtoWriter& w, uint32_t field, float v) {
  // Comparing the bits and not the value matters for -0.0: it equals 0 but has the bits
  // 0x80000000. Left out, it would decode as +0.0 and the re-encoding would no longer match.
  if (std::bit_cast<uint32_t>(v) != 0) w.Float(field, v);
}

Bytes EncodeMessageData(const MessageData& d) {
  ProtoWriter w;
  PutString(w, 1, d.clientVersion);
  // The cast keeps the bit pattern, so -1 is written as 2^64 - 1 and the decoder's cast back gives
  // -1 again.
  PutVarint(w, 2, static_cast<uint64_t>(d.timestamp));
  PutString(w, 3, d.id);
  if (d.gossip) w.Bool(4, true);
  PutString(w, 5, d.nodeId);
  PutString(w, 6, d.nodePubKey);
  PutString(w, 7, d.sign);
  return w.Take();
}

Bytes EncodeQuality(const UpstreamQuality& q) {
  ProtoWriter w;
  PutFloat(w, 1, q.rootDistance);
  for (const Capability& c : q.capabilities) {
    ProtoWriter cw;
    PutString(cw, 1, c.capabilityType);
    PutString(cw, 2, c.parameters);
    w.BytesField(2, cw.bytes());
  }
  return w.Take();
}

// ---- reading ---------------------------------------------------------------------------------

Status Bad(std::string_view what) { return Status(Error{fmt::format("ptpvelmesh: {}", what)}); }

Status Want(const ProtoField& f, WireType t, std::string_view name) {
  if (f.type != t) return Bad(fmt::format("wrong wire type for {}", name));
  return {};
}

// The limit is inclusive: with max 64, 64 bytes pass and 65 fail. Length is tested before the
// UTF-8 scan, so an oversized text is never scanned. A repeated field overwrites the earlier
// value.
Status ReadText(const ProtoField& f, std::string_view name, std::size_t max, std::string& out) {
  if (auto s = Want(f, WireType::kLengthDelimited, name); !s.ok()) return s;
  if (f.bytes.size() > max) return Bad(fmt::format("{} longer than {} bytes", name, max));
  if (!IsUTF8(f.bytes)) return Bad(fmt::format("{} is not valid UTF-8", name));
  out.assign(f.bytes);
  return {};
}

// Like ReadText without the UTF-8 check, since keys and signatures are raw bytes.
Status ReadBytes(const ProtoField& f, std::string_view name, std::size_t max, Bytes& out) {
  if (auto s = Want(f, WireType::kLengthDelimited, name); !s.ok()) return s;
  if (f.bytes.size() > max) return Bad(fmt::format("{} longer than {} bytes", name, max));
  out.assign(f.bytes);
  return {};
}

Status ReadUint32(const ProtoField& f, std::string_view name, uint32_t& out) {
  if (auto s = Want(f, WireType::kVarint, name); !s.ok()) return s;
  // A varint can carry 64 bits. Without this check the cast would cut 4294967296 down to 0, and as
  // a `cmd` that would read as REQUEST_FEED.
  if (f.value > UINT32_MAX) return Bad(fmt::format("{} out of range", name));
  out = static_cast<uint32_t>(f.value);
  return {};
}

Status ReadFloat(const ProtoField& f, std::string_view name, float& out) {
  if (auto s = Want(f, WireType::kFixed32, name); !s.ok()) return s;
  // f.value holds the float's bit pattern, not its numeric value: 0x3F800000 has to become 1.0, so
  // the bits are reinterpreted and not converted.
  const float v = std::bit_cast<float>(static_cast<uint32_t>(f.value));
  if (!std::isfinite(v)) return Bad(fmt::format("{} is not a finite number", name));
  out = v;
  return {};
}

Status DecodeMessageData(const ProtoReader& parent, const ProtoField& outer, MessageData& d) {
  ProtoReader r = parent.Nested(outer);
  ProtoField f;
  while (r.Next(f)) {
    Status s;
    switch (f.number) {
      case 1:
        s = ReadText(f, "clientVersion", kMaxIdBytes, d.clientVersion);
        break;
      case 2:
        s = Want(f, WireType::kVarint, "timestamp");
        // Stored even when the wire type was wrong; the check after the switch then returns the
        // error and the decode fails as a whole.
        d.timestamp = static_cast<int64_t>(f.value);
        break;
      case 3:
        s = ReadText(f, "id", kMaxIdBytes, d.id);
        break;
      case 4:
        s = Want(f, WireType::kVarint, "gossip");
        // Any non-zero varint reads as true but is written back as 1, so a sender that used
        // another value does not get its own bytes back from the re-encoding.
        d.gossip = f.value != 0;
        break;
      case 5:
        s = ReadText(f, "nodeId", kMaxIdBytes, d.nodeId);
        break;
      case 6:
        s = ReadBytes(f, "nodePubKey", kMaxKeyOrSignatureBytes, d.nodePubKey);
        break;
      case 7:
        s = ReadBytes(f, "sign", kMaxKeyOrSignatureBytes, d.sign);
        break;
      default:
        break;
    }
    if (!s.ok()) return s;
  }
  // The loop ends both at the end of the data and on malformed input; the reader's status tells
  // the two apart.
  return r.status();
}

Status DecodeCapability(const ProtoReader& parent, const ProtoField& outer, Capability& c) {
  ProtoReader r = parent.Nested(outer);
  ProtoField f;
  while (r.Next(f)) {
    Status s;
    if (f.number == 1) s = ReadText(f, "capabilityType", kMaxCapabilityTextBytes, c.capabilityType);
    if (f.number == 2) s = ReadText(f, "parameters", kMaxCapabilityTextBytes, c.parameters);
    if (!s.ok()) return s;
  }
  return r.status();
}

Status DecodeQuality(const ProtoReader& parent, const ProtoField& outer, UpstreamQuality& q) {
  ProtoReader r = parent.Nested(outer);
  ProtoField f;
  while (r.Next(f)) {
    Status s;
    if (f.number == 1) s = ReadFloat(f, "rootDistance", q.rootDistance);
    if (f.number == 2) {
      s = Want(f, WireType::kLengthDelimited, "capabilities");
      // Tested before the element is added, so the vector never grows past the cap: the 16th
      // capability is accepted, the 17th refused.
      if (s.ok() && q.capabilities.size() >= kMaxCapabilities) {
        s = Bad(fmt::format("more than {} capabilities", kMaxCapabilities));
      }
      if (s.ok()) s = DecodeCapability(r, f, q.capabilities.emplace_back());
    }
    if (!s.ok()) return s;
  }
  return r.status();
}

// Packed and single domains both come through here, so the cap counts them together, even when
// they are spread over several fields.
Status AppendDomain(uint64_t v, std::vector<uint32_t>& out) {
  if (v > UINT32_MAX) return Bad("domain out of range");
  if (out.size() >= kMaxDomains) return Bad(fmt::format("more than {} domains", kMaxDomains));
  out.push_back(static_cast<uint32_t>(v));
  return {};
}

// A varint field is one domain; a length-delimited one is a run of varints, read from the front
// until nothing is left. The bytes 05 AC 02 give 5 and then 300 (0x2C + 2 * 128). An empty run
// adds nothing.
Status ReadDomains(const ProtoField& f, std::vector<uint32_t>& out) {
  if (f.type == WireType::kVarint) return AppendDomain(f.value, out);
  if (f.type != WireType::kLengthDelimited) return Bad("wrong wire type for domain");
  BytesView rest = f.bytes;
  while (!rest.empty()) {
    const p2p::VarintRead v = p2p::ReadUvarint(rest, 10, false);
    if (v.status != p2p::VarintStatus::kOk) return Bad("malformed packed domain");
    rest.remove_prefix(v.length);
    if (auto s = AppendDomain(v.value, out); !s.ok()) return s;
  }
  return {};
}

}  // namespace

Bytes Encode(const PTPSetupPeerMessage& m) {
  ProtoWriter w;
  if (m.messageData) w.BytesField(1, EncodeMessageData(*m.messageData));
  // REQUEST_FEED is 0, so a feed request carries no `cmd` field at all and the decoder's default
  // supplies it.
  PutVarint(w, 2, m.cmd);
  w.PackedVarints(3, std::vector<uint64_t>(m.domain.begin(), m.domain.end()));
  for (const Bytes& ip : m.srcip) w.BytesField(4, ip);
  if (m.clockid != 0) w.Fixed64(5, m.clockid);
  PutVarint(w, 6, m.portid);
  if (m.upstreamQuality) w.BytesField(7, EncodeQuality(*m.upstreamQuality));
  PutVarint(w, 8, static_cast<uint64_t>(m.preferencescore));
  if (m.active) w.Bool(9, true);
  PutFloat(w, 10, m.reputationscore);
  PutString(w, 11, m.friendlyName);
  return w.Take();
}

Bytes Encode(const PTPSetupCapacityAnnounceMessage& m) {
  ProtoWriter w;
  if (m.messageData) w.BytesField(1, EncodeMessageData(*m.messageData));
  PutVarint(w, 2, static_cast<uint64_t>(m.seatsAvailable));
  if (m.upstreamQuality) w.BytesField(3, EncodeQuality(*m.upstreamQuality));
  for (const DMS& d : m.domainMinimumScores) {
    ProtoWriter dw;
    PutVarint(dw, 1, d.domain);
    PutVarint(dw, 2, static_cast<uint64_t>(d.minimumScore));
    // Written even when domain and score are both 0, as dropping the entry would change the number
    // of elements the receiver decodes.
    w.BytesField(4, dw.bytes());
  }
  return w.Take();
}

Result<PTPSetupPeerMessage> DecodePTPSetupPeerMessage(BytesView data) {
  PTPSetupPeerMessage m;
  ProtoReader r(data);
  ProtoField f;
  while (r.Next(f)) {
    Status s;
    switch (f.number) {
      case 1:
        s = Want(f, WireType::kLengthDelimited, "messageData");
        // emplace starts from a fresh value, so a second messageData replaces the first and is not
        // merged into it.
        if (s.ok()) s = DecodeMessageData(r, f, m.messageData.emplace());
        break;
      case 2:
        s = ReadUint32(f, "cmd", m.cmd);
        break;
      case 3:
        s = ReadDomains(f, m.domain);
        break;
      case 4:
        s = Want(f, WireType::kLengthDelimited, "srcip");
        if (s.ok() && m.srcip.size() >= kMaxSrcIps) {
          s = Bad(fmt::format("more than {} srcip entries", kMaxSrcIps));
        }
        // A 4-byte address is kept as it came, not widened to 16 bytes, because the re-encoding
        // must reproduce what the sender signed.
        if (s.ok() && f.bytes.size() != 16 && f.bytes.size() != 4) {
          s = Bad("srcip is not an IP address");
        }
        if (s.ok()) m.srcip.emplace_back(f.bytes);
        break;
      case 5:
        s = Want(f, WireType::kFixed64, "clockid");
        m.clockid = f.value;
        break;
      case 6:
        s = ReadUint32(f, "portid", m.portid);
        break;
      case 7:
        s = Want(f, WireType::kLengthDelimited, "upstreamQuality");
        if (s.ok()) s = DecodeQuality(r, f, m.upstreamQuality.emplace());
        break;
      case 8:
        s = Want(f, WireType::kVarint, "preferencescore");
        m.preferencescore = static_cast<int64_t>(f.value);
        break;
      case 9:
        s = Want(f, WireType::kVarint, "active");
        m.active = f.value != 0;
        break;
      case 10:
        s = ReadFloat(f, "reputationscore", m.reputationscore);
        break;
      case 11:
        s = ReadText(f, "friendlyName", kMaxFriendlyNameBytes, m.friendlyName);
        break;
      default:
        break;
    }
    if (!s.ok()) return Error{s.message()};
  }
  if (!r.ok()) return Error{fmt::format("ptpvelmesh: {}", r.error())};
  return m;
}

Result<PTPSetupCapacityAnnounceMessage> DecodePTPSetupCapacityAnnounceMessage(BytesView data) {
  PTPSetupCapacityAnnounceMessage m;
  ProtoReader r(data);
  ProtoField f;
  while (r.Next(f)) {
    Status s;
    switch (f.number) {
      case 1:
        s = Want(f, WireType::kLengthDelimited, "messageData");
        if (s.ok()) s = DecodeMessageData(r, f, m.messageData.emplace());
        break;
      case 2:
        s = Want(f, WireType::kVarint, "seatsAvailable");
        m.seatsAvailable = static_cast<int64_t>(f.value);
        break;
      case 3:
        s = Want(f, WireType::kLengthDelimited, "upstreamQuality");
        if (s.ok()) s = DecodeQuality(r, f, m.upstreamQuality.emplace());
        break;
      case 4: {
        s = Want(f, WireType::kLengthDelimited, "domainMinimumScores");
        if (s.ok() && m.domainMinimumScores.size() >= kMaxDomains) {
          s = Bad(fmt::format("more than {} domainMinimumScores", kMaxDomains));
        }
        // Leaves only the switch; the check below it returns the error.
        if (!s.ok()) break;
        DMS& d = m.domainMinimumScores.emplace_back();
        ProtoReader dr = r.Nested(f);
        ProtoField df;
        // s is tested first, so a failed field stops the loop before the next one could overwrite
        // its error.
        while (s.ok() && dr.Next(df)) {
          if (df.number == 1) s = ReadUint32(df, "DMS domain", d.domain);
          if (df.number == 2) {
            s = Want(df, WireType::kVarint, "minimumScore");
            d.minimumScore = static_cast<int64_t>(df.value);
          }
        }
        // Malformed bytes inside the entry are reported by the nested reader, so they are checked
        // here, apart from the outer reader's own check at the end.
        if (s.ok() && !dr.ok()) s = Bad(dr.error());
        break;
      }
      default:
        break;
    }
    if (!s.ok()) return Error{s.message()};
  }
  if (!r.ok()) return Error{fmt::format("ptpvelmesh: {}", r.error())};
  return m;
}

uint64_t ClockIdToField(const ptp::ClockIDField& id) {
  uint64_t v = 0;
  // Runs from the last byte to the first, which leaves Id[0] in the lowest byte: 01 02 03 04 05 06
  // 07 08 becomes 0x0807060504030201. A fixed64 goes out lowest byte first, so the wire shows the
  // identity in its own order. The index is signed so that the countdown can end below 0.
  for (int i = 7; i >= 0; --i) v = (v << 8) | id.Id[static_cast<std::size_t>(i)];
  return v;
}

ptp::ClockIDField ClockIdFromField(uint64_t v) {
  ptp::ClockIDField id;
  // The inverse of ClockIdToField: byte i comes from bits 8*i to 8*i+7. Shifts give the same
  // result whatever the machine's byte order, which copying the number's memory would not.
  for (std::size_t i = 0; i < 8; ++i) id.Id[i] = static_cast<uint8_t>(v >> (8 * i));
  return id;
}

}  // namespace quorvane::velmesh
