// Pubsub without sockets: the signed-message vector js accepts, the RPC decoder's caps, the
// receive pipeline against bad messages (nothing delivered, nothing forwarded, counted),
// duplicates, and the gossip mesh among routers wired in memory with a manual clock.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "hex.h"
#include "p2p/pubsub/router.h"
#include "p2p/pubsub/sign.h"

namespace quorvane::p2p::pubsub {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Hex;
using p2p::testing::Unhex;

// The tests feed encoded RPC frames into Router::HandleFrame and inspect what comes out through
// the callbacks in Router::Env and through the counters. The first tests use the signing and
// framing functions alone; OneRouter then records what a single router sends, and Mesh queues the
// frames of several routers until Pump hands them over. In both fixtures env.now reads a member,
// so time moves only when a test adds to it. Env.send passes length-prefixed frames while
// HandleFrame and DecodeRpc take the bare body, so Body sits between them.
constexpr char kTopic[] = "announcement";

// The fixed scalar gives the same key and peer ID on each run, which the literal hex in the vector
// test depends on. Tests that need distinct authors use NewKey instead.
PrivateKey VectorKey() { return *PrivateKey::Secp256k1FromBytes(Bytes(32, '\x11')); }
PrivateKey NewKey() { return *PrivateKey::GenerateSecp256k1(); }

// Drops the uvarint length prefix by skipping as many bytes as it occupied: a 300-byte body has a
// two-byte prefix. The result of ReadUvarint is not checked, so the frame must begin with a
// complete prefix.
Bytes Body(const Bytes& frame) {
  const auto v = ReadUvarint(frame);
  return frame.substr(v.length);
}

TEST(PubsubSign, TheVectorJsAccepts) {
  auto m = MakeSigned(VectorKey(), kTopic, "quorvane", 1);
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(Hex(SignedBytes(*m)),
            Hex("libp2p-pubsub:") +
                "0a27002508021221034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa"
                "120871756f7276616e651a080000000000000001220c616e6e6f756e63656d656e74");
  // Comparing the exact signature requires signing to be deterministic: the same key and the same
  // signed bytes have to give these bytes on each run.
  EXPECT_EQ(Hex(*m->signature),
            "30440220641afafbc6c88f7f45ff5c330eac91639081f0e59ba232e464b3472c8e8a52f7022003b86293"
            "a6d5c009e4deb915fcc9fa418b2ff6ef6fd3ae26abfce908bfbfc474");
  EXPECT_FALSE(m->key);  // the ID inlines the key
  auto v = VerifySigned(*m);
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(v->author, VectorKey().ToPeerId());
  // The id is the author's key followed by the seqno as eight bytes, so seqno 1 ends it with
  // 0000000000000001. Neither data nor topic enters it, which is why one author needs a new seqno
  // for each message.
  EXPECT_EQ(Hex(MessageId(*m)),
            "08021221034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa"
            "0000000000000001");
  // js always sends the key: the same key is accepted, and gives the same id.
  m->key = VectorKey().Public().ToProto();
  // Setting the key after signing leaves the signature valid, because the key is not among the
  // signed bytes.
  EXPECT_TRUE(VerifySigned(*m).ok());
  EXPECT_EQ(Hex(MessageId(*m)).substr(0, 20), "08021221034f355bdcb7");
}

TEST(PubsubRpc, RoundTripAndFramesSplitAnywhere) {
  Rpc rpc;
  rpc.subscriptions = {{true, "a"}, {false, "b"}};
  rpc.publish.push_back(*MakeSigned(VectorKey(), kTopic, "x", 7));
  rpc.control.ihave.push_back({"a", {"id1", "id2"}});
  rpc.control.iwant.push_back({{"id3"}});
  rpc.control.graft.push_back({"a"});
  rpc.control.prune.push_back({"b", 60});
  const Bytes frame = FrameRpc(rpc) + FrameRpc(Rpc{{{true, "c"}}, {}, {}});
  FrameReader r;
  std::vector<Bytes> got;
  // Feeding single bytes tries each possible split, including one inside a length prefix. Next is
  // drained after each byte, so a frame must appear as soon as it is complete.
  for (char c : frame) {
    ASSERT_TRUE(r.Feed(BytesView(&c, 1)).ok());
    while (auto f = r.Next()) got.push_back(*f);
  }
  ASSERT_EQ(got.size(), 2u);
  auto back = DecodeRpc(got[0]);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->subscriptions, rpc.subscriptions);
  EXPECT_EQ(back->publish, rpc.publish);
  EXPECT_EQ(back->control.ihave[0].ids, (std::vector<Bytes>{"id1", "id2"}));
  EXPECT_EQ(back->control.iwant[0].ids, (std::vector<Bytes>{"id3"}));
  EXPECT_EQ(back->control.graft[0].topic, "a");
  EXPECT_EQ(back->control.prune[0].backoff_s, 60u);

  // A frame over 1 MiB between two good ones, arriving in pieces: skipped as it comes (never
  // buffered) and counted; the frames around it come through and the stream goes on.
  FrameReader big;
  const Bytes first = FrameRpc(Rpc{{{true, "first"}}, {}, {}});
  const Bytes last = FrameRpc(Rpc{{{true, "last"}}, {}, {}});
  Bytes oversize;
  // The prefix announces one byte more than the limit and that many bytes really follow, so the
  // reader has to count them off exactly to find the start of the last frame.
  AppendUvarint(oversize, kMaxFrameBytes + 1);
  oversize += Bytes(kMaxFrameBytes + 1, '\x0a');
  const Bytes stream = first + oversize + last;
  std::vector<Bytes> frames;
  std::size_t most_buffered = 0;
  // With a 1 MiB limit the stream takes 17 feeds: 16 full pieces make up the first 1 MiB, and the
  // short last one holds the end of the oversized body and the whole last frame.
  for (std::size_t at = 0; at < stream.size(); at += 64 * 1024) {
    ASSERT_TRUE(big.Feed(BytesView(stream).substr(at, 64 * 1024)).ok()) << at;
    while (auto f = big.Next()) frames.push_back(*f);
    // Measured after Next has taken the finished frames, so it shows only what the reader holds
    // while it waits for more input.
    most_buffered = std::max(most_buffered, big.buffered());
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(DecodeRpc(frames[0])->subscriptions[0].topic, "first");
  EXPECT_EQ(DecodeRpc(frames[1])->subscriptions[0].topic, "last");
  EXPECT_EQ(big.skipped(), 1u);
  EXPECT_LE(most_buffered, 64u * 1024) << "the skipped frame was buffered";
  EXPECT_FALSE(big.bad());

  // A malformed length cannot be resynchronised: the stream must end.
  FrameReader broken;
  // Each 0xff byte has the continuation bit set, so the length never ends, and a 64-bit uvarint
  // takes at most ten bytes. Without a length the reader cannot tell where the next frame starts.
  EXPECT_FALSE(broken.Feed(Bytes(11, '\xff')).ok());
  EXPECT_TRUE(broken.bad());
}

// Two outcomes are told apart here: too many entries, an overlong topic or broken encoding fail
// the whole RPC, while a message with too much data is dropped alone and counted, and the messages
// beside it survive.
TEST(PubsubRpc, DecoderCaps) {
  auto many_subs = [] {
    Rpc r;
    for (int i = 0; i < 65; ++i) r.subscriptions.push_back({true, "t" + std::to_string(i)});
    return EncodeRpc(r);
  };
  auto long_topic = [] { return EncodeRpc(Rpc{{{true, std::string(257, 't')}}, {}, {}}); };
  auto big_ihave = [] {
    Rpc r;
    r.control.ihave.push_back({"t", std::vector<Bytes>(5001, "id")});
    return EncodeRpc(r);
  };
  // The truncated case keeps four bytes, fewer than the five letters of its topic, so the cut is
  // certain to fall inside the subscription.
  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"65 subscriptions", many_subs()},
      {"topic of 257 bytes", long_topic()},
      {"IHAVE of 5001 ids", big_ihave()},
      {"truncated", EncodeRpc(Rpc{{{true, "topic"}}, {}, {}}).substr(0, 4)},
      {"subscription not a message", Unhex("0801")},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeRpc(c.body).ok()) << c.name;

  Rpc r;
  // MakeSigned does not enforce the data limit, which makes it possible to build this message.
  // DecodeRpc enforces it on receipt, and Router::Publish does so for our own messages.
  r.publish.push_back(*MakeSigned(VectorKey(), kTopic, Bytes(kMaxDataBytes + 1, 'x'), 1));
  r.publish.push_back(*MakeSigned(VectorKey(), kTopic, "ok", 2));
  std::size_t oversize = 0;
  auto d = DecodeRpc(EncodeRpc(r), &oversize);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->publish.size(), 1u);
  EXPECT_EQ(oversize, 1u);
}

// One router ("us") with neighbours that are only ids: what it sends them is recorded.
class OneRouter : public ::testing::Test {
 protected:
  // Env.offload stays unset, so checks finish inside HandleFrame and tests can look at the results
  // straight after the call.
  void SetUp() override {
    Router::Env env;
    // ASSERT_TRUE returns from this lambda only: a frame that does not decode fails the test but
    // is not recorded.
    env.send = [this](const PeerId& p, Bytes f) {
      auto rpc = DecodeRpc(Body(f));
      ASSERT_TRUE(rpc.ok());
      sent_[p].push_back(std::move(*rpc));
    };
    env.disconnect = [this](const PeerId& p) { disconnected_.push_back(p); };
    env.now = [this] { return now_; };
    router_ = std::make_unique<Router>(NewKey(), env);
    ASSERT_TRUE(router_
                    ->Subscribe(
                        kTopic, [](const Received& r) { return r.data != "reject"; },
                        [this](const Received& r) { delivered_.push_back(r); })
                    .ok());
    // Each neighbour also has to announce the topic, or the router would have no reason to forward
    // messages to it.
    for (const PeerId& p : {a_, b_}) {
      router_->AddPeer(p, PeerProto::kFloodsub, true);
      router_->HandleFrame(p, PeerProto::kFloodsub, EncodeRpc(Rpc{{{true, kTopic}}, {}, {}}));
    }
    // Discards what the router sent while the neighbours joined, so that tests see only the
    // traffic they cause.
    sent_.clear();
  }

  void From(const PeerId& p, const Message& m) {
    Rpc rpc;
    rpc.publish.push_back(m);
    router_->HandleFrame(p, PeerProto::kFloodsub, EncodeRpc(rpc));
  }
  // Counts messages rather than frames, since one RPC can carry several. The total runs from the
  // end of SetUp, and a neighbour that was sent nothing gives 0.
  std::size_t PublishesTo(const PeerId& p) {
    std::size_t n = 0;
    for (const auto& r : sent_[p]) n += r.publish.size();
    return n;
  }

  Router::TimePoint now_ = Router::Clock::now();
  std::unique_ptr<Router> router_;
  PeerId a_ = NewKey().ToPeerId(), b_ = NewKey().ToPeerId();
  std::map<PeerId, std::vector<Rpc>> sent_;
  std::vector<Received> delivered_;
  std::vector<PeerId> disconnected_;
};

TEST_F(OneRouter, BadMessagesAreNeitherDeliveredNorForwardedAndAreCounted) {
  const PrivateKey author = NewKey(), other = NewKey();
  // Each case under its own seqno, so that none is a duplicate of another.
  std::uint64_t seq = 40;
  // The counter is raised before use, so the six cases take seqnos 41 to 46 and the good message
  // at the end takes 47.
  auto good = [&](Bytes data = "hello") { return *MakeSigned(author, kTopic, data, ++seq); };
  struct Case {
    const char* name;
    Message m;
    // A pointer to member lets each case name the counter it should raise, so one loop can check
    // them all.
    std::uint64_t RouterCounters::*counter;
  } cases[] = {
      {"changed data",
       [&] {
         auto m = good();
         m.data = "HELLO";
         return m;
       }(),
       &RouterCounters::messages_invalid},
      {"7-byte seqno",
       [&] {
         // Signed again after the seqno is shortened, so the signature matches and the length is
         // the only thing left to refuse.
         auto m = good();
         m.seqno->pop_back();
         m.signature = *author.Sign(SignedBytes(m));
         return m;
       }(),
       &RouterCounters::messages_invalid},
      {"another peer's key",
       [&] {
         // The signature is valid for the key that is sent, but that key does not belong to the
         // peer in the from field. Checking the signature against the key alone would let this
         // through.
         auto m = good();
         m.key = other.Public().ToProto();
         m.signature = *other.Sign(SignedBytes(m));
         return m;
       }(),
       &RouterCounters::messages_invalid},
      {"undecodable from",
       [&] {
         // The key is supplied because it cannot be recovered from this from field; the message
         // must fail even with a usable key at hand.
         auto m = good();
         m.from = Unhex("1220aabb");
         m.key = author.Public().ToProto();
         return m;
       }(),
       &RouterCounters::messages_invalid},
      {"no signature",
       [&] {
         auto m = good();
         m.signature.reset();
         return m;
       }(),
       &RouterCounters::messages_invalid},
      {"rejected by the validator", good("reject"), &RouterCounters::messages_rejected},
  };
  for (const auto& c : cases) {
    // One router serves all the cases and its counters add up, so each case checks a step of one.
    // Six bad messages also stay under the number that gets a neighbour disconnected, so a can
    // still send the good one.
    const std::uint64_t before = router_->counters().*c.counter;
    From(a_, c.m);
    EXPECT_TRUE(delivered_.empty()) << c.name;
    EXPECT_EQ(PublishesTo(b_), 0u) << c.name;
    EXPECT_EQ(router_->counters().*c.counter, before + 1) << c.name;
  }
  // A good message still crosses, to b but not back to a.
  From(a_, good());
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].author, author.ToPeerId());
  EXPECT_EQ(delivered_[0].received_from, a_);
  EXPECT_EQ(PublishesTo(b_), 1u);
  EXPECT_EQ(PublishesTo(a_), 0u);
}

TEST_F(OneRouter, SameMessageFromTwoNeighboursIsDeliveredOnce) {
  const auto m = *MakeSigned(NewKey(), kTopic, "once", 1);
  From(a_, m);
  From(b_, m);
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(router_->counters().messages_duplicate, 1u);
  // The first copy came from a and was forwarded to b; the second, from b, went nowhere. The sum
  // is therefore 1, not 2.
  EXPECT_EQ(PublishesTo(a_) + PublishesTo(b_), 1u);
  // An invalid message is remembered too: its copy is not checked again.
  auto bad = *MakeSigned(NewKey(), kTopic, "x", 2);
  bad.data = "y";
  From(a_, bad);
  From(b_, bad);
  EXPECT_EQ(router_->counters().messages_invalid, 1u);
}

TEST_F(OneRouter, MoreThanTenInvalidMessagesInAMinuteDisconnect) {
  const PrivateKey author = NewKey();
  for (int i = 0; i < 10; ++i) {
    auto m = *MakeSigned(author, kTopic, "x", i);
    m.data = "tampered";
    From(a_, m);
    now_ += 7s;  // ten within the minute, but the first ones age out
  }
  EXPECT_TRUE(disconnected_.empty());
  // The seqnos continue from 10 so that none of these is dropped as a duplicate. The clock now
  // stands at 70 s: in a sliding minute the eight messages sent from 14 to 63 s still count, so
  // the third one here makes eleven. The rest of the burst must not cause a second disconnect.
  for (int i = 10; i < 21; ++i) {
    auto m = *MakeSigned(author, kTopic, "x", i);
    m.data = "tampered";
    From(a_, m);
  }
  ASSERT_EQ(disconnected_.size(), 1u);
  EXPECT_EQ(disconnected_[0], a_);
  EXPECT_EQ(router_->counters().peers_disconnected, 1u);
  // The disconnect callback here only records the peer, so it is the router itself that removed a
  // from the topic.
  EXPECT_EQ(router_->TopicPeers(kTopic), std::vector<PeerId>{b_});
}

TEST_F(OneRouter, OwnPublicationIsFloodedAndDeliveredFromSelf) {
  ASSERT_TRUE(router_->Publish(kTopic, "mine").ok());
  EXPECT_EQ(PublishesTo(a_), 1u);
  EXPECT_EQ(PublishesTo(b_), 1u);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].received_from, router_->self());
  EXPECT_EQ(delivered_[0].author, router_->self());
  // Our message coming back from a neighbour is a duplicate.
  From(a_, sent_[a_][0].publish[0]);
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_FALSE(router_->Publish(kTopic, Bytes(kMaxDataBytes + 1, 'x')).ok());
}

TEST_F(OneRouter, ValidationQueueFullIgnoresAndCounts) {
  // Offloaded checks that never come back fill the queue.
  std::vector<std::function<void()>> parked;
  Router::Env env;
  // Returning true tells the router that the job was taken, so each parked job keeps its place in
  // the queue until it runs. Of 300 messages 256 find a place and 44 are dropped.
  env.offload = [&](std::function<void()> job) {
    parked.push_back(std::move(job));
    return true;
  };
  Router r(NewKey(), env);
  ASSERT_TRUE(r.Subscribe(kTopic, nullptr, nullptr).ok());
  const PrivateKey author = NewKey();
  for (int i = 0; i < 300; ++i) {
    Rpc rpc;
    rpc.publish.push_back(*MakeSigned(author, kTopic, "x", i));
    r.HandleFrame(a_, PeerProto::kFloodsub, EncodeRpc(rpc));
  }
  EXPECT_EQ(r.pending_validations(), 256u);
  EXPECT_EQ(r.counters().validation_queue_full, 44u);
  // Running the jobs completes the messages and frees their places. They refer back to the router,
  // so they have to run while r is alive.
  for (auto& j : parked) j();
  EXPECT_EQ(r.pending_validations(), 0u);
  EXPECT_EQ(r.counters().messages_delivered, 256u);
}

// Routers wired in memory: frames queue up and are handed over by Pump.
class Mesh : public ::testing::Test {
 protected:
  // Nodes are held by pointer so that their addresses stay fixed as nodes_ grows; the delivery
  // callback and the references returned by Add rely on this.
  struct Node {
    std::unique_ptr<Router> router;
    std::vector<Bytes> got;  // data delivered
  };

  Node& Add(PeerProto proto = PeerProto::kMeshsub) {
    auto n = std::make_unique<Node>();
    Node* raw = n.get();
    Router::Env env;
    const PrivateKey key = NewKey();
    const PeerId id = key.ToPeerId();
    // Queuing the frame instead of delivering it keeps one router from being entered while another
    // is still inside its own call. The sender's id is captured by value to label the frame.
    env.send = [this, id](const PeerId& to, Bytes f) { wire_.push_back({id, to, Body(f)}); };
    env.now = [this] { return now_; };
    raw->router = std::make_unique<Router>(key, env);
    protos_[id] = proto;
    EXPECT_TRUE(
        raw->router
            ->Subscribe(kTopic, nullptr, [raw](const Received& r) { raw->got.push_back(r.data); })
            .ok());
    nodes_.push_back(std::move(n));
    return *raw;
  }
  // Null means the id belongs to no node, such as a peer that a test made up. Pump then drops the
  // frame.
  Router* Find(const PeerId& id) {
    for (auto& n : nodes_) {
      if (n->router->self() == id) return n->router.get();
    }
    return nullptr;
  }
  // A link uses meshsub only if both ends do; one floodsub end makes it floodsub for both. Pump
  // runs after both AddPeer calls, so each side already knows the other when the first frames
  // arrive.
  void Connect(Node& a, Node& b) {
    const PeerProto p = protos_[a.router->self()] == PeerProto::kMeshsub &&
                                protos_[b.router->self()] == PeerProto::kMeshsub
                            ? PeerProto::kMeshsub
                            : PeerProto::kFloodsub;
    a.router->AddPeer(b.router->self(), p, true);
    b.router->AddPeer(a.router->self(), p, false);
    Pump();
  }
  // The frame is moved out and popped before it is handled, because HandleFrame may append
  // replies. The loop goes on until no router has anything more to send.
  void Pump() {
    while (!wire_.empty()) {
      auto [from, to, body] = std::move(wire_.front());
      wire_.pop_front();
      if (Router* r = Find(to)) r->HandleFrame(from, protos_[from], body);
    }
  }
  // All heartbeats run at the same instant before any frame is delivered, so messages from one
  // beat can cross on the way. Replies to them are settled in the same Pump.
  void Beat(int n = 1) {
    for (int i = 0; i < n; ++i) {
      now_ += 1s;
      for (auto& node : nodes_) node->router->Heartbeat();
      Pump();
    }
  }

  struct Frame {
    PeerId from, to;
    Bytes body;
  };
  Router::TimePoint now_ = Router::Clock::now();
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<PeerId, PeerProto> protos_;
  std::deque<Frame> wire_;
};

TEST_F(Mesh, FullyConnectedNodesKeepTheMeshWithinBoundsAndDeliverEachMessageOnce) {
  for (int i = 0; i < 16; ++i) Add();
  // Sixteen nodes make 120 links and give each node 15 neighbours, more than the upper bound of
  // 12, so a router cannot simply put all of them in its mesh.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    for (std::size_t j = i + 1; j < nodes_.size(); ++j) Connect(*nodes_[i], *nodes_[j]);
  }
  Beat(3);
  for (auto& n : nodes_) {
    const auto mesh = n->router->MeshPeers(kTopic).size();
    EXPECT_GE(mesh, 4u);
    EXPECT_LE(mesh, 12u);
  }
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(nodes_[i]->router->Publish(kTopic, "m" + std::to_string(i)).ok());
  }
  Pump();
  Beat(2);
  // Five messages from five publishers, each publisher's own included. A lost message would give
  // fewer and a repeated delivery more.
  for (auto& n : nodes_) EXPECT_EQ(n->got.size(), 5u);
}

TEST_F(Mesh, LineOfNodesRelaysThroughMeshAndFloodsubPeers) {
  Node& a = Add();
  Node& b = Add();
  Node& c = Add(PeerProto::kFloodsub);
  Node& d = Add();
  Connect(a, b);
  Connect(b, c);
  Connect(c, d);
  Beat(2);
  // Node b is a's only neighbour. The links on either side of c are floodsub, so the message
  // travels by mesh from a to b and by flooding from there to d.
  EXPECT_EQ(a.router->MeshPeers(kTopic), std::vector<PeerId>{b.router->self()});
  ASSERT_TRUE(a.router->Publish(kTopic, "along").ok());
  Pump();
  for (Node* n : {&a, &b, &c, &d}) EXPECT_EQ(n->got, std::vector<Bytes>{"along"});
}

TEST_F(Mesh, PruneBackoffRefusesAGraftAndIWantIsServedAtMostThreeTimes) {
  Node& a = Add();
  Node& b = Add();
  Connect(a, b);
  Beat();
  ASSERT_EQ(a.router->MeshPeers(kTopic).size(), 1u);
  // b prunes a by hand: a must not graft b again inside the backoff.
  Rpc prune;
  prune.control.prune.push_back({kTopic, 60});
  a.router->HandleFrame(b.router->self(), PeerProto::kMeshsub, EncodeRpc(prune));
  EXPECT_TRUE(a.router->MeshPeers(kTopic).empty());
  std::size_t grafts = 0;
  // Thirty heartbeats, one second apart, stay well inside the 60-second backoff. The frames are
  // inspected and cleared without Pump, so b never reacts and cannot disturb the count.
  for (int i = 0; i < 30; ++i) {
    now_ += 1s;
    a.router->Heartbeat();
    for (const auto& f : wire_) {
      auto r = DecodeRpc(f.body);
      if (f.from == a.router->self() && r.ok()) grafts += r->control.graft.size();
    }
    wire_.clear();
  }
  EXPECT_EQ(grafts, 0u);
  // A graft from b while a's backoff for b runs is answered with a prune.
  Rpc graft;
  graft.control.graft.push_back({kTopic});
  a.router->HandleFrame(b.router->self(), PeerProto::kMeshsub, EncodeRpc(graft));
  EXPECT_EQ(a.router->counters().grafts_in_backoff, 1u);
  ASSERT_EQ(wire_.size(), 1u);
  EXPECT_EQ(DecodeRpc(wire_.front().body)->control.prune.size(), 1u);
  wire_.clear();

  // IWANT for a cached message: served three times, then refused.
  ASSERT_TRUE(a.router->Publish(kTopic, "cached").ok());
  // Throws away the copies sent on publication, so that the messages counted below can only be
  // answers to IWANT.
  wire_.clear();
  Rpc ask;
  std::vector<Bytes> ids;
  // The id of a's latest message: take it from an IHAVE a sends in its next heartbeat to b
  // (b is outside a's mesh now).
  now_ += 1s;
  a.router->Heartbeat();
  for (const auto& f : wire_) {
    auto r = DecodeRpc(f.body);
    for (const auto& h : r->control.ihave) ids = h.ids;
  }
  wire_.clear();
  ASSERT_EQ(ids.size(), 1u);
  ask.control.iwant.push_back({ids});
  std::size_t served = 0;
  for (int i = 0; i < 5; ++i) {
    a.router->HandleFrame(b.router->self(), PeerProto::kMeshsub, EncodeRpc(ask));
    for (const auto& f : wire_) served += DecodeRpc(f.body)->publish.size();
    wire_.clear();
  }
  EXPECT_EQ(served, 3u);
  // Five requests for the same id: three served and two refused.
  EXPECT_EQ(a.router->counters().iwant_refused, 2u);
}

TEST_F(Mesh, IHaveOfAnUnseenMessageGetsAnIWantAndTheMessage) {
  Node& a = Add();
  Node& b = Add();
  Connect(a, b);
  Beat();
  // Take b out of a's mesh so the message reaches b only through gossip.
  Rpc prune;
  prune.control.prune.push_back({kTopic, 60});
  a.router->HandleFrame(b.router->self(), PeerProto::kMeshsub, EncodeRpc(prune));
  // Both ends are pruned, since b could otherwise graft a back and receive the message through the
  // mesh.
  b.router->HandleFrame(a.router->self(), PeerProto::kMeshsub, EncodeRpc(prune));
  // A message a received from a third peer (not published by a: that would be flooded).
  const PeerId third = NewKey().ToPeerId();
  a.router->AddPeer(third, PeerProto::kFloodsub, false);
  Rpc rpc;
  rpc.publish.push_back(*MakeSigned(NewKey(), kTopic, "gossiped", 5));
  a.router->HandleFrame(third, PeerProto::kFloodsub, EncodeRpc(rpc));
  // Anything a sent on receiving the message is discarded, which leaves the next heartbeat's
  // gossip as the only way to b.
  wire_.clear();
  EXPECT_TRUE(b.got.empty());
  // One beat is enough: a's heartbeat queues the IHAVE, and the same Pump carries it to b, the
  // IWANT back to a, and then the message to b.
  Beat();
  EXPECT_EQ(b.got, std::vector<Bytes>{"gossiped"});
  EXPECT_EQ(a.router->counters().iwant_served, 1u);
}

}  // namespace
}  // namespace quorvane::p2p::pubsub
