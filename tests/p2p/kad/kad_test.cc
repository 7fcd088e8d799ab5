// The DHT's parts without a network: the message codec and its caps, the handlers against hostile
// requests, the routing table and provider store bounds, and lookups over a simulated network.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "p2p/crypto/keys.h"
#include "p2p/kad/handler.h"
#include "p2p/kad/lookup.h"
#include "p2p/kad/message.h"
#include "p2p/kad/routing_table.h"

namespace quorvane::p2p::kad {
namespace {

using namespace std::chrono_literals;

// Looping as unsigned char keeps c >> 4 within 0 to 15; a signed char such as 0xec would be
// negative and index before the digit table. The byte 0x6f gives "6f".
std::string Hex(BytesView b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Cheap distinct identities: the identity multihash of made-up key bytes.
PeerId FakeId(int i) { return PeerId::FromPublicKeyProto("fake-key-" + std::to_string(i)); }

Multiaddr Addr(int port) { return *Multiaddr::Parse("/ip4/10.1.0.1/tcp/" + std::to_string(port)); }

// The id and the port together mark an entry, so a test that compares entries also sees whether
// the address survived.
KadPeer Entry(const PeerId& id, int port) { return Handler::ToKadPeer(id, {Addr(port)}); }

TEST(KadMessage, RendezvousKeyIsTheMultihashOfTheNamespace) {
  // A multihash starts with its hash code and length: 0x12 is SHA-256 and 0x20 is 32, so the key
  // is 34 bytes. js nodes look under the same bytes, so a change here would hide our records from
  // them.
  EXPECT_EQ(Hex(RendezvousKey("quorvane")),
            "12206f7225700e13b04300356be72ada18729a013075300e05f28d456e0a130ec844");
}

TEST(KadMessage, RoundTripAndCaps) {
  Message m;
  m.type = MessageType::kGetProviders;
  m.key = RendezvousKey("quorvane");
  // Ids and ports both differ per entry, so the checks below can tell which entries were kept and
  // in what order.
  for (int i = 0; i < 500; ++i) m.closer.push_back(Entry(FakeId(i), 1000 + i));
  m.providers.push_back(Entry(FakeId(9999), 1));
  for (int i = 0; i < 30; ++i) m.providers[0].addrs.push_back(Addr(2000 + i).bytes());
  m.cluster_level = 3;
  auto d = DecodeMessage(EncodeMessage(m));
  // Going over the caps is not an error: the surplus is dropped and counted, and the message still
  // decodes.
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->type, MessageType::kGetProviders);
  EXPECT_EQ(d->key, m.key);
  EXPECT_EQ(d->cluster_level, 3u);
  // 500 closer peers: the first 20 are used, the rest skipped.
  ASSERT_EQ(d->closer.size(), kMaxPeersUsed);
  EXPECT_EQ(d->closer[19], m.closer[19]);
  ASSERT_EQ(d->providers.size(), 1u);
  EXPECT_EQ(d->providers[0].addrs.size(), kMaxAddrsPerPeer);
  // Peers and addresses share one counter: 500 - 20 = 480 closer peers, and for the provider 1 +
  // 30 = 31 addresses less the 16 kept, so 15 more, 495 in all.
  EXPECT_EQ(d->skipped, 480u + 31u - 16u);

  // A PUT_VALUE's type field is absent on the wire, and reads back as PUT_VALUE.
  Message put;
  put.type = MessageType::kPutValue;
  put.key = "k";
  EXPECT_EQ(DecodeMessage(EncodeMessage(put))->type, MessageType::kPutValue);
}

TEST(KadMessage, FramingRejectsOversizeAndWaitsForMore) {
  Message m;
  m.type = MessageType::kFindNode;
  m.key = "abc";
  // Two frames back to back, as a stream may deliver them. Each TakeFrame call cuts one frame off
  // the front of the buffer, so two calls leave it empty.
  Bytes buf = FrameMessage(m) + FrameMessage(m);
  const Bytes one = FrameMessage(m);
  Bytes partial = one.substr(0, one.size() - 1);
  // One byte short is neither a frame nor an error: the result is ok but holds no value, which
  // tells the caller to read more and try again.
  auto none = TakeFrame(partial);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  for (int i = 0; i < 2; ++i) {
    auto f = TakeFrame(buf);
    ASSERT_TRUE(f.ok() && f->has_value());
    EXPECT_EQ(DecodeMessage(**f)->key, "abc");
  }
  EXPECT_TRUE(buf.empty());

  // 100 KiB announced: refused as soon as the prefix is read, before the body arrives.
  Bytes big;
  // 102400 encodes as the three bytes 80 a0 06. Only two body bytes follow, so a TakeFrame that
  // checked completeness before size would ask for more instead of failing.
  AppendUvarint(big, 100 * 1024);
  big += "xx";
  EXPECT_FALSE(TakeFrame(big).ok());
  EXPECT_FALSE(DecodeMessage(Bytes(100 * 1024, '\0')).ok());
  // Broken input.
  Bytes bad(10, '\xff');
  // Every 0xff byte has the continuation bit set, so the length has not ended after ten bytes, the
  // longest a 64-bit varint can be. That has to be an error, not a wait for more input.
  EXPECT_FALSE(TakeFrame(bad).ok());
  EXPECT_FALSE(DecodeMessage("\x08\x09").ok()) << "type 9 does not exist";
  // 0x42 is field 8 with a length, the length says 5, and a single byte follows.
  EXPECT_FALSE(DecodeMessage("\x42\x05\x0a").ok()) << "closer entry cut short";
}

class KadHandler : public testing::Test {
 protected:
  // table_ and handler_ are built from members declared before them, so the declaration order
  // below matters. The lambda reads addrs_ when the handler calls it, so peers added later by Know
  // are found; an unknown peer gets an empty list.
  KadHandler()
      : table_(self_), handler_(table_, store_, [this](const PeerId& p) {
          auto it = addrs_.find(p);
          return it == addrs_.end() ? std::vector<Multiaddr>{} : it->second;
        }) {}

  // A peer needs both entries: the table decides who is close, and addrs_ supplies the addresses
  // for the answer.
  void Know(int n) {
    for (int i = 0; i < n; ++i) {
      table_.Add(FakeId(i));
      addrs_[FakeId(i)] = {Addr(3000 + i)};
    }
  }

  // `who` is the peer named in the record. The sender goes to Handle separately, so a test can
  // make the two differ.
  Message AddProvider(const Bytes& key, const PeerId& who, bool with_addr = true) {
    Message m;
    m.type = MessageType::kAddProvider;
    m.key = key;
    m.providers.push_back(with_addr ? Entry(who, 4001) : Handler::ToKadPeer(who, {}));
    return m;
  }

  PeerId self_ = FakeId(-1);
  RoutingTable table_;
  ProviderStore store_;
  std::map<PeerId, std::vector<Multiaddr>> addrs_;
  Handler handler_;
  // The handler and the store take the time as an argument, so tests move hours ahead by adding to
  // now_ and never sleep.
  Clock::time_point now_ = Clock::now();
};

TEST_F(KadHandler, AddProviderIsStoredForTheSenderOnly) {
  const Bytes key = RendezvousKey("quorvane");
  const PeerId sender = FakeId(100), third = FakeId(101);
  // Both refused records get the same kNoReply as a good one, so only the store and the
  // providers_ignored counter show the difference.
  EXPECT_EQ(handler_.Handle(sender, AddProvider(key, third), now_).outcome,
            Handler::Outcome::kNoReply);
  EXPECT_EQ(handler_.Handle(sender, AddProvider(key, sender, false), now_).outcome,
            Handler::Outcome::kNoReply);
  EXPECT_TRUE(store_.Get(key, now_).empty()) << "a third peer or no address must not be stored";
  EXPECT_EQ(handler_.counters().providers_ignored, 2u);

  handler_.Handle(sender, AddProvider(key, sender), now_);
  Message get;
  get.type = MessageType::kGetProviders;
  get.key = key;
  auto a = handler_.Handle(FakeId(102), get, now_);
  ASSERT_EQ(a.outcome, Handler::Outcome::kReply);
  ASSERT_EQ(a.reply.providers.size(), 1u);
  // addrs_ is empty in this test, so port 4001 can only have come from the sender's own
  // ADD_PROVIDER.
  EXPECT_EQ(a.reply.providers[0], Entry(sender, 4001));
}

TEST_F(KadHandler, ProvidersPerKeyAreCapped) {
  const Bytes key = RendezvousKey("quorvane");
  // Each peer announces itself, so none is ignored as a third party and the per-key cap alone
  // decides who is dropped.
  for (int i = 0; i < 1000; ++i) handler_.Handle(FakeId(i), AddProvider(key, FakeId(i)), now_);
  EXPECT_EQ(store_.Get(key, now_).size(), ProviderStore::kPerKey);
  EXPECT_EQ(store_.size(), ProviderStore::kPerKey);
  EXPECT_EQ(store_.dropped(), 1000u - ProviderStore::kPerKey);
  // A known provider still refreshes; records lapse 48 h after their last refresh.
  handler_.Handle(FakeId(0), AddProvider(key, FakeId(0)), now_ + 47h);
  // At 49 h the first round of records is 49 h old and lapses, while the one refreshed at 47 h is
  // 2 h old. Had a full key turned the refresh away, nothing would be left.
  store_.Sweep(now_ + 49h);
  ASSERT_EQ(store_.size(), 1u);
  EXPECT_EQ(store_.Get(key, now_ + 49h)[0].id, FakeId(0));
}

TEST_F(KadHandler, AnswersByType) {
  Know(50);
  Message find;
  find.type = MessageType::kFindNode;
  // The asker looks up its own id and is in the table too, so the handler has to leave it out and
  // still fill the answer with 20 others.
  find.key = FakeId(7).bytes();
  auto a = handler_.Handle(FakeId(7), find, now_);
  ASSERT_EQ(a.outcome, Handler::Outcome::kReply);
  EXPECT_EQ(a.reply.closer.size(), kBucketSize);
  for (const auto& p : a.reply.closer) EXPECT_NE(p.id, FakeId(7).bytes()) << "the asker itself";
  // The answer is the 20 closest to the key among the 49 others.
  const auto want = table_.Closest(KadIdOf(find.key), 21);
  std::set<Bytes> expected;
  for (const auto& id : want) {
    if (id != FakeId(7) && expected.size() < 20) expected.insert(id.bytes());
  }
  std::set<Bytes> got;
  for (const auto& p : a.reply.closer) got.insert(p.id);
  EXPECT_EQ(got, expected);

  Message ping;
  ping.type = MessageType::kPing;
  EXPECT_EQ(handler_.Handle(FakeId(1), ping, now_).reply.type, MessageType::kPing);
  // Value records are refused in both directions, whatever the key. The outcome is kReset, not
  // kNoReply, so the caller can tell a refused request from one that needs no answer.
  for (auto t : {MessageType::kPutValue, MessageType::kGetValue}) {
    Message v;
    v.type = t;
    v.key = "/pk/x";
    EXPECT_EQ(handler_.Handle(FakeId(1), v, now_).outcome, Handler::Outcome::kReset);
  }
}

TEST(KadRoutingTable, FullBucketNamesItsOldestAndClosestIsExact) {
  const PeerId self = FakeId(-1);
  RoutingTable t(self);
  EXPECT_EQ(t.Add(self), RoutingTable::AddResult::kSelf);
  // Half of all identities fall into bucket 0 (first bit differs from ours): fill it.
  std::vector<PeerId> bucket0;
  // Collects 21 ids for a bucket of 20: the first 20 fill it and the last, bucket0[20], is the one
  // that finds it full.
  for (int i = 0; bucket0.size() < kBucketSize + 1; ++i) {
    if (CommonPrefixLength(KadIdOf(self), KadIdOf(FakeId(i))) == 0) bucket0.push_back(FakeId(i));
  }
  for (std::size_t i = 0; i < kBucketSize; ++i) {
    EXPECT_EQ(t.Add(bucket0[i]), RoutingTable::AddResult::kAdded);
  }
  t.Seen(bucket0[0]);  // now bucket0[1] is the least recently seen
  std::optional<PeerId> oldest;
  // Add does not evict by itself. It leaves the bucket as it was and names the least recently seen
  // peer; the caller then decides whether to call Replace.
  EXPECT_EQ(t.Add(bucket0[20], &oldest), RoutingTable::AddResult::kBucketFull);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(*oldest, bucket0[1]);
  t.Replace(*oldest, bucket0[20]);
  EXPECT_TRUE(t.Contains(bucket0[20]));
  EXPECT_FALSE(t.Contains(bucket0[1]));
  EXPECT_EQ(t.size(), kBucketSize);

  // Bucket 0 is still full, so newcomers that belong there are turned away; the others fill the
  // farther buckets.
  for (int i = 0; i < 300; ++i) t.Add(FakeId(1000 + i));
  const KadId target = KadIdOf(Bytes("some key"));
  auto closest = t.Closest(target, 20);
  ASSERT_EQ(closest.size(), 20u);
  for (std::size_t i = 1; i < closest.size(); ++i) {
    // Closer has to hold strictly for each neighbouring pair, so a repeated peer would fail as
    // well as a wrong order.
    EXPECT_TRUE(Closer(KadIdOf(closest[i - 1]), KadIdOf(closest[i]), target));
  }
}

// A simulated network of 300 peers, each knowing 30 others: the lookup finds the 20 closest to
// the target that exist, never asks more than alpha at once, and survives dead peers.
TEST(KadLookup, FindsTheClosestOverASimulatedNetwork) {
  constexpr int kPeers = 300;
  std::vector<PeerId> ids;
  for (int i = 0; i < kPeers; ++i) ids.push_back(FakeId(i));
  std::map<PeerId, int> index;
  for (int i = 0; i < kPeers; ++i) index[ids[i]] = i;
  std::map<PeerId, std::unique_ptr<RoutingTable>> tables;
  for (int i = 0; i < kPeers; ++i) {
    auto t = std::make_unique<RoutingTable>(ids[i]);
    // 13 and 300 share no factor, so the 30 values are distinct; peer 0 knows 13, 26 and so on up
    // to 390 % 300 = 90. Where the formula hits the peer itself, Add refuses it.
    for (int j = 1; j <= 30; ++j) t->Add(ids[(i * 7 + j * 13) % kPeers]);
    tables[ids[i]] = std::move(t);
  }
  std::set<PeerId> dead = {ids[5], ids[77], ids[150]};
  std::atomic<int> in_flight{0}, most{0};
  QueryFn query = [&](const Candidate& c, const Message& req,
                      Clock::time_point) -> Result<Message> {
    const int now = ++in_flight;
    int m = most.load();
    // Raises `most` to `now` unless another thread already stored more. A failed exchange reloads
    // m, so the loop test always sees the current maximum.
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    // The pause makes parallel calls overlap; without it they could finish one by one and too many
    // at once would go unnoticed.
    std::this_thread::sleep_for(1ms);
    --in_flight;
    if (dead.count(c.id)) return Error{"no answer"};
    Message a;
    a.type = req.type;
    for (const auto& id : tables[c.id]->Closest(KadIdOf(req.key), 20)) {
      a.closer.push_back(Entry(id, 5000 + index[id]));
    }
    return a;
  };
  Message req;
  req.type = MessageType::kFindNode;
  req.key = "target key";
  // Only two peers are known at the start, so the others must be learned from answers.
  std::vector<Candidate> seeds = {{ids[0], {Addr(5000)}}, {ids[1], {Addr(5001)}}};
  auto r = RunLookup(FakeId(-1), req, seeds, query, nullptr);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LE(most.load(), static_cast<int>(kAlpha));
  ASSERT_EQ(r.closest.size(), 20u);

  std::vector<PeerId> live;
  for (const auto& id : ids) {
    if (!dead.count(id)) live.push_back(id);
  }
  const KadId target = KadIdOf(req.key);
  // The expected result comes from sorting all live peers by distance. Dead peers are left out, so
  // any that the lookup returned would count as a miss.
  std::sort(live.begin(), live.end(), [&](const PeerId& a, const PeerId& b) {
    return Closer(KadIdOf(a), KadIdOf(b), target);
  });
  int hits = 0;
  for (const auto& c : r.closest) {
    hits += std::find(live.begin(), live.begin() + 20, c.id) != live.begin() + 20 ? 1 : 0;
  }
  EXPECT_GE(hits, 18) << "the lookup should find (nearly) all of the 20 closest";
  EXPECT_LT(r.queried, 150u) << "a lookup asks a small part of the network";
}

TEST(KadLookup, EmptySeedsFinishAtOnceAndDeadlinesHold) {
  Message req;
  req.type = MessageType::kFindNode;
  req.key = "k";
  // The query function is null, so this also shows that a lookup without seeds makes no query.
  auto none = RunLookup(FakeId(-1), req, {}, nullptr, nullptr);
  EXPECT_EQ(none.queried, 0u);
  EXPECT_FALSE(none.timed_out);

  // Peers that never answer in time: the lookup ends at its own deadline.
  QueryFn slow = [](const Candidate&, const Message&, Clock::time_point d) -> Result<Message> {
    std::this_thread::sleep_until(d);
    return Error{"timed out"};
  };
  LookupOptions o;
  o.rpc_timeout = 100ms;
  o.lookup_timeout = 250ms;
  std::vector<Candidate> seeds;
  // With 100 ms for a call and fewer than ten calls at once, 20 peers take at least three rounds,
  // 300 ms, so the 250 ms limit of the lookup is reached first.
  for (int i = 0; i < 20; ++i) seeds.push_back({FakeId(i), {Addr(i + 1)}});
  const auto start = Clock::now();
  auto r = RunLookup(FakeId(-1), req, seeds, slow, nullptr, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace quorvane::p2p::kad
