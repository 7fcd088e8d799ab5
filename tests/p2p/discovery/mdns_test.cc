// The DNS parser against hostile packets, and what a discovery response yields: the exact query
// bytes, the response read back by the parser, foreign and own entries ignored.
#include "p2p/discovery/mdns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/crypto/keys.h"
#include "p2p/discovery/dns.h"

namespace quorvane::p2p::discovery {
namespace {

using namespace std::string_literals;

// Builds the 12-byte DNS header: id 0, then flags and the four counts, high byte first. The counts
// are written as given and not checked against what follows, so a test can announce entries that
// the packet lacks.
std::string Header(int qd, int an, int ns = 0, int ar = 0, int flags = 0) {
  auto b16 = [](int v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  };
  return b16(0) + b16(flags) + b16(qd) + b16(an) + b16(ns) + b16(ar);
}

const std::string kTypeClass = "\x00\x0c\x00\x01"s;  // PTR IN

// A packet whose one answer's name is reached through `pointers` compression jumps: a NULL record
// holds the name "a" and a chain of pointers, each to the one before.
std::string PointerChain(int pointers) {
  // The name "a" takes 3 bytes. The literal is split because \x01 followed directly by the letter
  // a would be read as one hex escape.
  std::string rdata =
      "\x01"
      "a\x00"s;
  // Packet offset of the first record's data, 25. It must follow any change to the owner name or
  // record header written below.
  const int base = 12 + 3 + 10;  // header, owner name "t", record header
  std::string chain = rdata;
  for (int i = 1; i < pointers; ++i) {
    // The first pointer goes to "a" at 25. Pointers start at 28 and take 2 bytes each, so for i =
    // 3 the target is 30, where the pointer of i = 2 sits.
    const int target = i == 1 ? base : base + 3 + (i - 2) * 2;
    chain += static_cast<char>(0xC0 | (target >> 8));
    chain += static_cast<char>(target & 0xFF);
  }
  std::string p = Header(0, 2) + "\x01t\x00"s + "\x00\x0a\x00\x01\x00\x00\x00\x78"s;
  p += static_cast<char>(chain.size() >> 8);
  p += static_cast<char>(chain.size() & 0xFF);
  p += chain;
  // The second record's name jumps to the last pointer of the chain (or to "a" itself).
  const int last = pointers == 1 ? base : base + 3 + (pointers - 2) * 2;
  // The loop wrote pointers - 1 jumps and this owner name adds the last. For 17, sixteen pointers
  // fill offsets 28 to 59 and this one goes to 58.
  p += static_cast<char>(0xC0 | (last >> 8));
  p += static_cast<char>(last & 0xFF);
  p += "\x00\x0a\x00\x01\x00\x00\x00\x78\x00\x00"s;
  return p;
}

TEST(DnsParse, RejectsHostilePackets) {
  const std::string label64(64, 'x');
  std::string long_name;
  // Each label has the legal maximum of 63 bytes, so just the total, 5 * 64 = 320 bytes, breaks a
  // limit.
  for (int i = 0; i < 5; ++i) long_name += "\x3f"s + std::string(63, 'n');
  struct Case {
    const char* what;
    std::string packet;
  };
  // Offsets count from the packet start and the first name is at 12, so C0 0C there points at
  // itself. C0 12 points at 18, past the 2-byte pointer and 4 bytes of type and class, where the
  // second question starts. In the TXT case the record has 2 data bytes, but its string claims 5.
  const Case cases[] = {
      {"pointer to itself", Header(1, 0) + "\xC0\x0C"s + kTypeClass},
      {"loop through a label", Header(1, 0) +
                                   "\x01"
                                   "a\xC0\x0C"s +
                                   kTypeClass},
      {"forward pointer", Header(2, 0) + "\xC0\x12"s + kTypeClass +
                              "\x01"
                              "a\x00"s +
                              kTypeClass},
      {"64-byte label", Header(1, 0) + "\x40"s + label64 + "\x00"s + kTypeClass},
      {"name over 255 bytes", Header(1, 0) + long_name + "\x00"s + kTypeClass},
      {"17 pointer jumps", PointerChain(17)},
      {"65 entries", Header(65, 0)},
      {"truncated header", "\x00\x00\x00"s},
      {"label past the end", Header(1, 0) + "\x05"
                                            "ab"s},
      {"record data past the end", Header(0, 1) + "\x00\x00\x10\x00\x01\x00\x00\x00\x78\x00\x20"s +
                                       "\x03"
                                       "abc"s},
      {"TXT string past its record", Header(0, 1) +
                                         "\x00\x00\x10\x00\x01\x00\x00\x00\x78\x00\x02"s +
                                         "\x05"
                                         "a"s},
      {"over 9000 bytes", Header(0, 0) + std::string(9000, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseDnsMessage(c.packet).ok()) << c.what;
  }
}

TEST(DnsParse, FollowsBackwardPointersUpToTheCap) {
  // 16 jumps must be accepted, while the test above has 17 refused; together they pin the cap.
  auto m = ParseDnsMessage(PointerChain(16));
  ASSERT_TRUE(m.ok()) << m.message();
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[1].name, "a");
  // A pointer to an earlier name, with a label in front of it.
  const std::string p =
      Header(2, 0) + "\x05local\x00"s + kTypeClass + "\x08quorvane\xC0\x0C"s + kTypeClass;
  auto q = ParseDnsMessage(p);
  ASSERT_TRUE(q.ok()) << q.message();
  EXPECT_EQ(q->questions[1].name, "quorvane.local");
}

TEST(DnsParse, LabelWithADotCannotPoseAsTwo) {
  // 0x0e makes all 14 bytes one label. The parser escapes the dot inside it, which keeps the name
  // distinct from the two labels quorvane and local that AsksFor looks for.
  const std::string p = Header(1, 0) + "\x0equorvane.local\x00"s + kTypeClass;
  auto m = ParseDnsMessage(p);
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_FALSE(AsksFor(*m, "quorvane.local"));
  EXPECT_EQ(m->questions[0].name, "quorvane\\.local");
}

TEST(Mdns, QueryIsTheStandardPtrQuestion) {
  EXPECT_EQ(BuildMdnsQuery("quorvane.local"),
            Header(1, 0) + "\x08quorvane\x05local\x00"s + kTypeClass);
  auto m = ParseDnsMessage(BuildMdnsQuery("quorvane.local"));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(AsksFor(*m, "QUORVANE.local"));
  EXPECT_FALSE(AsksFor(*m, "other.local"));
}

class MdnsRead : public testing::Test {
 protected:
  static PeerId NewId() { return PrivateKey::GenerateSecp256k1()->ToPeerId(); }
  static Multiaddr Addr(const std::string& text) { return *Multiaddr::Parse(text); }

  static DnsRecord Txt(const std::string& name, std::vector<std::string> strings) {
    DnsRecord r;
    r.name = name;
    r.type = kDnsTypeTxt;
    r.ttl = 120;
    r.txt = std::move(strings);
    return r;
  }

  // A response for instance "peer1" carrying the given TXT strings in answers and additionals.
  static DnsMessage Response(std::vector<std::string> answer_txt,
                             std::vector<std::string> additional_txt = {}) {
    DnsMessage m;
    m.flags = kDnsFlagsAuthoritativeAnswer;
    DnsRecord ptr;
    ptr.name = "quorvane.local";
    ptr.type = kDnsTypePtr;
    ptr.ptr = "peer1.quorvane.local";
    m.answers.push_back(ptr);
    for (auto& s : answer_txt) m.answers.push_back(Txt("peer1.quorvane.local", {s}));
    // All additional strings share one TXT record, while each answer string above gets its own, so
    // both layouts are read. The upper-case owner name also has to match the PTR's instance.
    if (!additional_txt.empty())
      m.additionals.push_back(Txt("PEER1.quorvane.local", additional_txt));
    // Through the wire, so the reader sees what the parser makes of it.
    return *ParseDnsMessage(*EncodeDnsMessage(m));
  }

  // The default own name differs from peer1, so the response counts as someone else's. counters_
  // adds up over the reads within one test.
  std::vector<PeerInfo> Read(const DnsMessage& m, const std::string& own = "ours") {
    return ReadMdnsResponse(m, "quorvane.local", own, self_, &counters_);
  }

  PeerId self_ = NewId();
  PeerId a_ = NewId();
  PeerId b_ = NewId();
  MdnsReadCounters counters_;
};

TEST_F(MdnsRead, OurResponseReadsBackAsUs) {
  const std::vector<Multiaddr> addrs = {Addr("/ip4/10.0.0.1/tcp/65107"),
                                        Addr("/ip4/192.168.1.2/tcp/65107")};
  auto packet = BuildMdnsResponse("quorvane.local", "abc123", a_, addrs);
  ASSERT_TRUE(packet.ok());
  auto m = ParseDnsMessage(*packet);
  ASSERT_TRUE(m.ok());
  // Response bit 0x8000 plus authoritative answer bit 0x0400.
  EXPECT_EQ(m->flags, 0x8400);
  EXPECT_EQ(m->answers.at(1).txt.at(0), "dnsaddr=/ip4/10.0.0.1/tcp/65107/p2p/" + a_.ToString());
  EXPECT_EQ(Read(*m), (std::vector<PeerInfo>{{a_, addrs}}));
}

TEST_F(MdnsRead, ForeignEntriesAreDroppedAndTheRestKept) {
  const std::string pa = "/p2p/" + a_.ToString();
  auto peers = Read(Response({"dnsaddr=/ip4/10.0.0.1/tcp/1" + pa, "no prefix here",
                              "dnsaddr=/ip4/10.0.0.2/tcp/2/p2p/" + b_.ToString(),
                              "dnsaddr=/not/a/multiaddr", "dnsaddr=/ip4/10.0.0.3/tcp/3"},
                             {"dnsaddr=/ip4/10.0.0.4/tcp/4" + pa}));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, a_);
  EXPECT_EQ(peers[0].addrs,
            (std::vector<Multiaddr>{Addr("/ip4/10.0.0.1/tcp/1"), Addr("/ip4/10.0.0.4/tcp/4")}));
  // Ignored are the text without a prefix, b_ under an instance already read as a_, the unparsable
  // address and the one with no peer id. The two a_ entries remain, one from each section.
  EXPECT_EQ(counters_.entries_ignored, 4u);
}

TEST_F(MdnsRead, OwnResponsesAndEmptyAnswersYieldNothing) {
  const std::string pa = "/p2p/" + a_.ToString();
  // Our instance name (any case), and our identity under another instance name.
  EXPECT_TRUE(Read(Response({"dnsaddr=/ip4/10.0.0.1/tcp/1" + pa}), "PEER").empty());
  EXPECT_TRUE(
      Read(Response({"dnsaddr=/ip4/10.0.0.1/tcp/1/p2p/" + self_.ToString()}), "zzz").empty());
  EXPECT_EQ(counters_.own_responses, 2u);
  // With no usable address there is no peer at all, rather than one with an empty list.
  EXPECT_TRUE(Read(Response({"nothing usable"})).empty());
  // A query (no response flag) carries no peers even with answers in it.
  DnsMessage q = Response({"dnsaddr=/ip4/10.0.0.1/tcp/1" + pa});
  q.flags = 0;
  EXPECT_TRUE(Read(q).empty());
}

TEST_F(MdnsRead, AddressesPerPeerAreCapped) {
  std::vector<std::string> txt;
  // 40 distinct ports, so no entry can be merged as a duplicate. The test needs kMaxAddrsPerPeer
  // to be at most 40.
  for (int i = 0; i < 40; ++i) {
    txt.push_back("dnsaddr=/ip4/10.0.0.1/tcp/" + std::to_string(1000 + i) + "/p2p/" +
                  a_.ToString());
  }
  auto peers = Read(Response({}, txt));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].addrs.size(), kMaxAddrsPerPeer);
}

TEST(Mdns, InstanceNamesAreLowercaseAlphanumeric) {
  // Names are random, so one draw would prove little. The upper bound of 63 is the DNS limit for a
  // label.
  for (int i = 0; i < 50; ++i) {
    const std::string n = RandomInstanceName();
    EXPECT_GE(n.size(), 32u);
    EXPECT_LE(n.size(), 63u);
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::p2p::discovery
