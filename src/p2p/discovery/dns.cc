/*
 * Turns a DNS packet into a DnsMessage and a DnsMessage back into a packet. Parsing moves one
 * position through the bytes, which each question and record hands on to the next, while names may
 * look back at earlier bytes through pointers. Encoding appends to one string in the same order of
 * sections and writes names out in full. Both directions stop at the first error and return it, so
 * a caller gets no half-built message.
 */
#include "p2p/discovery/dns.h"

#include <algorithm>

namespace quorvane::p2p::discovery {
namespace {

constexpr std::size_t kHeaderBytes = 12;

// A view of one packet that copies nothing, so it must not outlive the bytes. U8, U16, U32 and
// Slice leave the range check to the caller, who asks Has first. It spans the whole packet because
// a name may point back to any earlier part.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  std::size_t size() const { return p_.size(); }
  bool Has(std::size_t pos, std::size_t n) const {
    // Subtracting after the first test keeps pos + n from wrapping round, even for a huge n.
    return pos <= p_.size() && n <= p_.size() - pos;
  }
  std::uint8_t U8(std::size_t pos) const { return static_cast<std::uint8_t>(p_[pos]); }
  std::uint16_t U16(std::size_t pos) const {
    return static_cast<std::uint16_t>(U8(pos) << 8 | U8(pos + 1));
  }
  std::uint32_t U32(std::size_t pos) const {
    return static_cast<std::uint32_t>(U16(pos)) << 16 | U16(pos + 2);
  }
  std::string_view Slice(std::size_t pos, std::size_t n) const { return p_.substr(pos, n); }

  // Reads the name at `*pos` and moves `*pos` past its in-place part. A compression pointer
  // must point before the start of the part it continues, so every jump goes strictly
  // backwards and no chain of pointers can loop; the jump count is capped on top of that.
  Result<std::string> Name(std::size_t* pos) const {
    // `at` follows the pointers, while `*pos` is set just once, at the first pointer or the final
    // zero byte: the record goes on after the in-place part, wherever the jumps lead.
    std::size_t at = *pos;
    std::size_t part_start = at;
    bool jumped = false;
    int jumps = 0;
    std::size_t wire = 1;  // the final zero byte
    std::string out;
    for (;;) {
      if (!Has(at, 1)) return Error{"dns: name runs past the packet"};
      const std::uint8_t len = U8(at);
      if ((len & 0xC0) == 0xC0) {
        if (!Has(at, 2)) return Error{"dns: name runs past the packet"};
        // The low 14 bits are an offset from the start of the packet: 0xC0 0x0C gives 12, the
        // first byte after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | U8(at + 1);
        if (!jumped) *pos = at + 2;
        if (target >= part_start) return Error{"dns: compression pointer does not point back"};
        if (++jumps > kMaxDnsPointerJumps) return Error{"dns: too many compression pointers"};
        jumped = true;
        part_start = target;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return Error{"dns: label longer than 63 bytes"};
      if (len == 0) {
        if (!jumped) *pos = at + 1;
        break;
      }
      if (!Has(at + 1, len)) return Error{"dns: label runs past the packet"};
      // Counts the name as if written without pointers: "quorvane.local" takes 1 + 9 + 6 = 16. The
      // check comes before the copy, so `out` stays bounded.
      wire += 1 + len;
      if (wire > kMaxDnsNameBytes) return Error{"dns: name longer than 255 bytes"};
      if (!out.empty()) out.push_back('.');
      for (char c : Slice(at + 1, len)) {
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      at += 1 + len;
    }
    return out;
  }

 private:
  std::string_view p_;
};

// Reads one record and leaves `*pos` at the start of the next. That step goes by the stated data
// length, not by what was decoded, so types without a branch here are passed over with their
// header fields kept. After an error `*pos` may already have moved.
Result<DnsRecord> ReadRecord(const Reader& r, std::size_t* pos) {
  DnsRecord rec;
  auto name = r.Name(pos);
  if (!name) return name.error();
  rec.name = std::move(*name);
  if (!r.Has(*pos, 10)) return Error{"dns: record header runs past the packet"};
  rec.type = r.U16(*pos);
  // Multicast DNS uses the top bit as a flag, so 0x8001 becomes class 1 and compares equal to
  // kDnsClassIn.
  rec.klass = r.U16(*pos + 2) & 0x7FFF;
  rec.ttl = r.U32(*pos + 4);
  const std::size_t rdlen = r.U16(*pos + 8);
  const std::size_t rdata = *pos + 10;
  if (!r.Has(rdata, rdlen)) return Error{"dns: record data runs past the packet"};
  const std::size_t end = rdata + rdlen;
  if (rec.type == kDnsTypePtr) {
    std::size_t at = rdata;
    auto target = r.Name(&at);
    if (!target) return target.error();
    // Name checks against the packet, not the record, so the in-place part of the target is held
    // to the record's end here.
    if (at > end) return Error{"dns: PTR target runs past its record"};
    rec.ptr = std::move(*target);
  } else if (rec.type == kDnsTypeTxt) {
    std::size_t at = rdata;
    while (at < end) {
      const std::size_t len = r.U8(at);
      if (at + 1 + len > end) return Error{"dns: TXT string runs past its record"};
      rec.txt.emplace_back(r.Slice(at + 1, len));
      at += 1 + len;
    }
  }
  *pos = end;
  return rec;
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Writes length-prefixed labels and a zero byte, undoing the escapes that Reader::Name adds. The
// empty name becomes the zero byte alone. Empty labels are refused, so "a..b", a leading dot and a
// final dot fail. After a failure `out` may hold part of the name and must be discarded.
Status PutName(std::string& out, std::string_view name) {
  std::size_t wire = 1;
  std::string label;
  auto flush = [&]() -> Status {
    if (label.empty()) return Error{"dns: empty label in " + std::string(name)};
    if (label.size() > kMaxDnsLabelBytes) return Error{"dns: label longer than 63 bytes"};
    wire += 1 + label.size();
    if (wire > kMaxDnsNameBytes) return Error{"dns: name longer than 255 bytes"};
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    label.clear();
    return OkStatus();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      label.push_back(name[++i]);
    } else if (name[i] == '.') {
      if (auto st = flush(); !st) return st;
    } else {
      label.push_back(name[i]);
    }
  }
  if (!name.empty()) {
    if (auto st = flush(); !st) return st;
  }
  out.push_back('\0');
  return OkStatus();
}

Status PutRecord(std::string& out, const DnsRecord& rec) {
  if (auto st = PutName(out, rec.name); !st) return st;
  Put16(out, rec.type);
  Put16(out, rec.klass);
  Put32(out, rec.ttl);
  // Built apart from `out` because the length has to be written in front of the data.
  std::string rdata;
  if (rec.type == kDnsTypePtr) {
    if (auto st = PutName(rdata, rec.ptr); !st) return st;
  } else if (rec.type == kDnsTypeTxt) {
    for (const auto& s : rec.txt) {
      if (s.size() > 255) return Error{"dns: TXT string longer than 255 bytes"};
      rdata.push_back(static_cast<char>(s.size()));
      rdata.append(s);
    }
    // A TXT record holds at least one string, if only an empty one.
    if (rec.txt.empty()) rdata.push_back('\0');
  }
  if (rdata.size() > 0xFFFF) return Error{"dns: record data too long"};
  Put16(out, static_cast<std::uint16_t>(rdata.size()));
  out.append(rdata);
  return OkStatus();
}

}  // namespace

Result<DnsMessage> ParseDnsMessage(std::string_view packet) {
  if (packet.size() > kMaxDnsPacketBytes) return Error{"dns: packet over 9000 bytes"};
  if (packet.size() < kHeaderBytes) return Error{"dns: packet shorter than its header"};
  const Reader r(packet);
  DnsMessage m;
  m.id = r.U16(0);
  m.flags = r.U16(2);
  const std::size_t counts[4] = {r.U16(4), r.U16(6), r.U16(8), r.U16(10)};
  // Checked before the loops rely on the counts; as size_t they add up without wrapping.
  if (counts[0] + counts[1] + counts[2] + counts[3] > kMaxDnsRecords) {
    return Error{"dns: more than 64 entries"};
  }
  std::size_t pos = kHeaderBytes;
  for (std::size_t i = 0; i < counts[0]; ++i) {
    DnsQuestion q;
    auto name = r.Name(&pos);
    if (!name) return name.error();
    q.name = std::move(*name);
    if (!r.Has(pos, 4)) return Error{"dns: question runs past the packet"};
    q.type = r.U16(pos);
    q.klass = r.U16(pos + 2) & 0x7FFF;
    pos += 4;
    m.questions.push_back(std::move(q));
  }
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::size_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = ReadRecord(r, &pos);
      if (!rec) return rec.error();
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

Result<std::string> EncodeDnsMessage(const DnsMessage& m) {
  const std::size_t total =
      m.questions.size() + m.answers.size() + m.authorities.size() + m.additionals.size();
  // This cap also makes the 16-bit casts of the counts below lossless.
  if (total > kMaxDnsRecords) return Error{"dns: more than 64 entries"};
  std::string out;
  Put16(out, m.id);
  Put16(out, m.flags);
  Put16(out, static_cast<std::uint16_t>(m.questions.size()));
  Put16(out, static_cast<std::uint16_t>(m.answers.size()));
  Put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  Put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto st = PutName(out, q.name); !st) return st.error();
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (auto st = PutRecord(out, rec); !st) return st.error();
    }
  }
  if (out.size() > kMaxDnsPacketBytes) return Error{"dns: packet over 9000 bytes"};
  return out;
}

// Names of different lengths are unequal, since std::equal is given both ends. Bytes outside A to
// Z are compared as they are, whatever the locale.
bool DnsNameEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace quorvane::p2p::discovery
