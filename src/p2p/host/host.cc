// The host's connections and protocols. Everything below runs on the reactor thread unless it
// says otherwise; the Host methods at the end post to it and wait.
//
// A connection goes through: multistream-select for "/noise" on the raw socket, the Noise XX
// handshake, multistream-select for "/yamux/1.0.0" inside Noise, then the Yamux session. Every
// Yamux stream starts with its own multistream-select before its protocol runs.
//
// Lock order: Impl::mu_ (the state read by other threads: counters, peer store copies) is a
// leaf; it is never held while posting to the reactor or calling a handler.
#include "p2p/host/host.h"

#include <netinet/in.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/bounded_queue.h"
#include "common/net/address.h"
#include "common/net/tcp.h"
#include "common/stop_signal.h"
#include "common/worker_pool.h"
#include "p2p/crypto/primitives.h"
#include "p2p/kad/dht.h"
#include "p2p/mux/identify.h"
#include "p2p/mux/multistream.h"
#include "p2p/mux/yamux.h"
#include "p2p/noise/noise.h"
#include "zell/logp.h"

namespace quorvane::p2p {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr char kYamuxProtocolId[] = "/yamux/1.0.0";
constexpr std::size_t kPingSize = 32;

void LogDebug(const std::string& msg) {
  if (zell::LogEnabled(zell::Level::kDebug, "p2p")) zell::Log(zell::Level::kDebug, "p2p", msg);
}

// Sockets come from the shared network layer (close-on-exec from the start) and the reactor
// adopts them; addresses cross over as socket addresses.
net::Endpoint ToNet(const IpEndpoint& ip) {
  // The port is in host order in IpEndpoint and in network order in the socket address, so htons
  // here pairs with the e.port() that FromNet reads. An IPv4 address takes the first 4 bytes of
  // addr, an IPv6 address 16.
  net::Endpoint e;
  if (ip.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ip.port);
    std::memcpy(&a->sin6_addr, ip.addr.data(), 16);
    e.size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(ip.port);
    std::memcpy(&a->sin_addr, ip.addr.data(), 4);
    e.size = sizeof *a;
  }
  return e;
}

IpEndpoint FromNet(const net::Endpoint& endpoint) {
  const net::Endpoint e = net::UnmapIPv4(endpoint);
  IpEndpoint out;
  if (e.family() == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.addr.data(), &reinterpret_cast<const sockaddr_in6*>(&e.storage)->sin6_addr, 16);
  } else {
    std::memcpy(out.addr.data(), &reinterpret_cast<const sockaddr_in*>(&e.storage)->sin_addr, 4);
  }
  out.port = e.port();
  return out;
}

// Goes through net::Endpoint so that addresses asio reports get the same IPv4 unmapping as those
// from the network layer.
IpEndpoint ToIpEndpoint(const tcp::endpoint& ep) {
  net::Endpoint e;
  std::memcpy(&e.storage, ep.data(), ep.size());
  e.size = static_cast<socklen_t>(ep.size());
  return FromNet(e);
}

// Empty when the multiaddress has no TCP endpoint. Impl::Dial steps over such an address, while
// Host::Start refuses to listen on it.
std::optional<net::Endpoint> ToNetEndpoint(const Multiaddr& m) {
  auto ep = m.TcpEndpoint();
  if (!ep) return std::nullopt;
  return ToNet(*ep);
}

tcp::endpoint ToAsio(const net::Endpoint& e) {
  tcp::endpoint ep;
  std::memcpy(ep.data(), e.addr(), e.size);
  ep.resize(e.size);
  return ep;
}

tcp Protocol(const net::Endpoint& e) { return e.family() == AF_INET6 ? tcp::v6() : tcp::v4(); }

class Conn;

// kRejected is set just for streams we opened whose peer declined the proposals, and the ping and
// DHT clients turn it into a "not supported" error. EndStream changes kClosed to kReset for a
// stream we opened that ended before its protocol was agreed.
enum class EndReason { kClosed, kReset, kRejected };

// One protocol running on one stream, after negotiation.
class StreamProto {
 public:
  virtual ~StreamProto() = default;
  // The protocol was selected: the stream is ready for writing.
  virtual void OnOpen(Conn& c, uint32_t id) {}
  // Data comes in chunks that need not match messages, so a protocol buffers until it has a whole
  // one. Conn::Reset called from a callback runs OnEnd and destroys this object before it returns,
  // so members must not be touched after it; the protocols below make it their last step.
  virtual void OnData(Conn& c, uint32_t id, std::string_view data) {}
  virtual void OnRemoteClose(Conn& c, uint32_t id) {}
  // The stream is gone (both sides closed, reset, the connection ended, or, for streams we
  // opened, the peer declined the protocol). Called once; the object is destroyed after.
  virtual void OnEnd(Conn& c, uint32_t id, EndReason why) {}
};

}  // namespace

struct Host::Impl {
  // Members are initialised in the order they are declared, not in the order of this list. opts
  // must stay first, because self, the store and both pools read it, and io must stay above the
  // timers that are built on it.
  explicit Impl(HostOptions o)
      : opts(std::move(o)),
        self(opts.identity.ToPeerId()),
        trim_timer(io),
        heartbeat_timer(io),
        store(opts.peer_store),
        workers(opts.workers, opts.handler_queue),
        pubsub_workers(1, opts.pubsub_queue) {}

  // ---- reactor-thread state ----
  HostOptions opts;
  PeerId self;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<Multiaddr> listen_addrs;
  // Holds a connection from StartConn until OnConnClosed, including those still upgrading, so its
  // size is what max_connections is compared with. Code that wants usable connections must also
  // test phase() for kOpen.
  std::set<std::shared_ptr<Conn>> conns;
  // Sockets whose TCP connect is still running. They have no Conn yet, so this set is how
  // StopReactorSide reaches them to close them.
  std::set<std::shared_ptr<tcp::socket>> dialing;
  // Upgrades now running, inbound and outbound together. StartConn adds one and HandshakeDone
  // takes one off, once per connection through Conn::counted_handshake_. A slot not given back
  // would shrink the room under max_handshakes until the host restarts.
  std::size_t handshakes = 0;
  // Listeners that wait for a running handshake to end before they accept again.
  std::vector<tcp::acceptor*> paused_acceptors;
  std::map<std::string, OneShotHandler> one_shot;  // guarded by mu (read on the reactor)
  // Peer, then tag, then how often that tag was set. Protect adds one and Unprotect takes one off;
  // a tag goes at zero and the peer's entry goes with its last tag, so the presence of an entry
  // means the peer is protected.
  std::map<PeerId, std::map<std::string, int>> protection;
  asio::steady_timer trim_timer;
  asio::steady_timer heartbeat_timer;
  // Our one long-lived pubsub stream per peer, once its protocol is agreed.
  struct PubsubOut {
    std::weak_ptr<Conn> conn;
    uint32_t id = 0;
  };
  std::map<PeerId, PubsubOut> pubsub_out;
  // Peers whose pubsub stream is still being negotiated. Together with pubsub_out it keeps
  // OnIdentified from opening a second stream when an Identify push arrives before the first one
  // is agreed.
  std::set<PeerId> pubsub_opening;
  // Set and read on the reactor, where it keeps timers, listeners and dials from starting again.
  // The atomic `stopped` below is a separate flag, set earlier by the thread that calls Stop, and
  // it turns away callers from other threads.
  bool stopping = false;

  // ---- shared ----
  mutable std::mutex mu;
  PeerStore store;                     // its own lock
  // Filled by Host::Start before the reactor thread exists and not changed afterwards, which is
  // why IsLocal reads it without a lock, also on callers' threads.
  std::vector<std::string> local_ips;  // our non-loopback IPv4 addresses
  Clock::time_point last_sweep = Clock::now();
  // The peer store's time (an injected clock in tests).
  Clock::time_point StoreNow() const { return opts.clock ? opts.clock->Now() : Clock::now(); }
  HostCounters counters;  // guarded by mu
  WorkerPool workers;
  // Pubsub has a pool and a queue of its own, so one-shot handlers and DHT requests that fill the
  // other queue do not use up its places.
  WorkerPool pubsub_workers;
  std::unique_ptr<pubsub::Router> router;  // used on the reactor only
  std::shared_ptr<kad::Dht> dht;           // guarded by mu; set once
  bool dht_server = false;                 // guarded by mu
  std::shared_ptr<kad::Dht> Dht() const {
    std::lock_guard lk(mu);
    return dht;
  }
  std::thread reactor;
  std::future<void> reactor_done;
  std::atomic<bool> stopped{false};
  std::thread::id reactor_id;
  std::mutex mdns_mu;
  std::unique_ptr<discovery::MdnsService> mdns;  // guarded by mdns_mu

  // Runs `fn` on the reactor and waits for its result until `deadline`.
  template <typename T, typename F>
  std::optional<T> Call(F fn, Clock::time_point deadline);

  // Reactor-side operations.
  std::vector<std::string> Protocols() const;
  void Accept(tcp::acceptor& a);
  // Accepts what the listener holds, up to the handshake limit.
  void AcceptReady(tcp::acceptor& a);
  void StartConn(tcp::socket sock, bool outbound, std::optional<PeerId> expected,
                 std::function<void(std::shared_ptr<Conn>, Status)> ready);
  void OnConnReady(const std::shared_ptr<Conn>& c);
  void OnConnClosed(const std::shared_ptr<Conn>& c);
  std::shared_ptr<Conn> FindConn(const PeerId& p) const;
  std::size_t CountConns(const PeerId& p) const;
  void Dial(const PeerId& peer, std::vector<Multiaddr> addrs, std::size_t index,
            Clock::time_point deadline, std::function<void(std::shared_ptr<Conn>, Status)> done);
  void DialIfNeeded(const PeerId& peer, Clock::time_point deadline,
                    std::function<void(std::shared_ptr<Conn>, Status)> done);
  std::unique_ptr<StreamProto> MakeInbound(const std::string& protocol);
  bool Supported(std::string_view protocol) const;
  void Trim();
  void ScheduleTrim();
  void PushIdentify();
  IdentifyMessage OwnIdentify(const Conn& c) const;
  bool IsLocal(const PeerId& peer) const;
  std::vector<Multiaddr> DialAddrs(const PeerId& peer) const;
  // Identify told the peer's protocols.
  void OnIdentified(Conn& c, const std::vector<std::string>& protocols);
  void StartPubsub();
  void ScheduleHeartbeat();
  // Takes mu, which is not recursive, so it must not be called by code that already holds mu.
  // Counters that grow by more than one, as in PubsubReader, are added to directly under the lock.
  void Count(std::uint64_t HostCounters::*field) {
    std::lock_guard lk(mu);
    ++(counters.*field);
  }
  void StopReactorSide();
  // A connection's upgrade ended (done or failed): a paused listener accepts again.
  void HandshakeDone();
};

namespace {

// One TCP connection from the first byte to its close.
class Conn : public std::enable_shared_from_this<Conn>, public yamux::Observer {
 public:
  enum class Phase { kSecuritySelect, kHandshake, kMuxSelect, kOpen, kClosed };

  Conn(Host::Impl* host, tcp::socket sock, bool outbound, std::optional<PeerId> expected)
      : host_(host),
        sock_(std::move(sock)),
        outbound_(outbound),
        expected_(std::move(expected)),
        upgrade_timer_(host->io),
        opened_(Clock::now()),
        last_used_(opened_) {
    asio::error_code ec;
    const auto l = sock_.local_endpoint(ec);
    const auto r = sock_.remote_endpoint(ec);
    addrs_.local = Multiaddr::FromTcpEndpoint(ToIpEndpoint(l));
    addrs_.remote = Multiaddr::FromTcpEndpoint(ToIpEndpoint(r));
    addrs_.local_ip = ToIpEndpoint(l).AddressText();
    addrs_.remote_ip = ToIpEndpoint(r).AddressText();
    sock_.set_option(tcp::no_delay(true), ec);
  }

  void Start(std::function<void(std::shared_ptr<Conn>, Status)> ready) {
    // Called once: by MuxSelect when the upgrade is complete, or by Teardown when the connection
    // ends before that. Accepted connections pass an empty function, so both places test it first.
    ready_ = std::move(ready);
    upgrade_timer_.expires_after(host_->opts.upgrade_timeout);
    // One limit covers both negotiations and the Noise handshake. The handler keeps the connection
    // alive while it waits. The test of phase_ is needed because a timer that has already expired
    // cannot be cancelled, so its handler may run just after the connection became open.
    upgrade_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec && self->phase_ != Phase::kOpen) self->Close("upgrade timed out");
    });
    // The dialling side speaks first, so its proposal is queued before the read loop starts. The
    // accepting side has nothing to send until the peer's bytes arrive.
    if (outbound_) {
      ms_dialer_.emplace(std::vector<std::string>{kNoiseProtocolId});
      std::string out;
      ms_dialer_->Start(out);
      WriteRaw(out);
    } else {
      ms_listener_.emplace([](std::string_view p) { return p == kNoiseProtocolId; });
    }
    Read();
  }

  // ---- what protocols use ----
  const PeerId& remote() const { return remote_; }
  const PublicKey& remote_key() const { return remote_key_; }
  const ConnAddrs& addrs() const { return addrs_; }
  bool outbound() const { return outbound_; }
  Phase phase() const { return phase_; }
  Clock::time_point opened() const { return opened_; }
  Clock::time_point last_used() const { return last_used_; }
  Host::Impl& host() { return *host_; }
  asio::io_context& io() { return host_->io; }

  void Write(uint32_t id, std::string_view data) {
    // There is no session before MuxSelect creates it or after FinishTeardown drops it. In both
    // cases the call does nothing, so a caller that still holds the Conn may write late. The same
    // holds for CloseWrite and Reset.
    if (!mux_) return;
    (void)mux_->Write(id, data);
    Flush();
  }
  void CloseWrite(uint32_t id) {
    if (!mux_) return;
    mux_->CloseWrite(id);
    Flush();
  }
  void Reset(uint32_t id) {
    if (!mux_) return;
    // The iterator is just compared with end() after mux_->Reset, not followed, and EndStream does
    // its own lookup. An id that is not in streams_ is still reset in the session, without an
    // OnEnd.
    auto it = streams_.find(id);
    mux_->Reset(id);
    if (it != streams_.end()) EndStream(id, EndReason::kReset);
    Flush();
  }

  // Opens a stream for the first protocol of `proposals` the peer accepts.
  bool OpenStream(std::vector<std::string> proposals, std::unique_ptr<StreamProto> proto) {
    // A stream that cannot be opened still ends its protocol, here with id 0, so callbacks waiting
    // for a result get their failure at once instead of at the deadline. Those callbacks run
    // before OpenStream returns.
    if (!mux_ || phase_ != Phase::kOpen) {
      proto->OnEnd(*this, 0, EndReason::kReset);
      return false;
    }
    auto id = mux_->Open();
    if (!id) {
      proto->OnEnd(*this, 0, EndReason::kReset);
      return false;
    }
    Stream& s = streams_[*id];
    // The proposals go out at once and the protocol is kept aside until the peer picks one.
    // Deliver then calls OnOpen, so the true returned here means that negotiation has started, not
    // that the peer speaks the protocol.
    s.dialer.emplace(std::move(proposals));
    s.proto = std::move(proto);
    std::string out;
    s.dialer->Start(out);
    (void)mux_->Write(*id, out);
    last_used_ = Clock::now();
    Flush();
    return true;
  }

  // Closes the connection. Safe from inside any callback: the teardown runs as its own task.
  void Close(const std::string& why, bool goaway = true) {
    // The first reason wins and later calls do nothing. Until the posted Teardown runs, phase_
    // keeps its value, so FindConn and CountConns still see a closing connection as open; closing_
    // is what stops the read loop.
    if (phase_ == Phase::kClosed || closing_) return;
    closing_ = true;
    LogDebug("connection " + addrs_.remote.ToString() + " closing: " + why);
    if (goaway && mux_) {
      mux_->GoAway(yamux::GoAwayCode::kNormal);
      Flush();
    }
    asio::post(io(), [self = shared_from_this(), why] { self->Teardown(why); });
  }

  std::string StreamProtocol(uint32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? std::string() : it->second.protocol;
  }

  // ---- yamux::Observer ----
  void OnStreamOpened(uint32_t id) override {
    // Counts the inbound streams that are still negotiating as well. With max_inbound_streams at
    // 100 and 100 in the map, the next one is reset and gets no entry, which is the case Deliver
    // drains.
    std::size_t inbound = 0;
    for (const auto& [sid, s] : streams_) inbound += s.inbound ? 1 : 0;
    if (inbound >= host_->opts.max_inbound_streams) {
      host_->Count(&HostCounters::streams_refused);
      mux_->Reset(id);
      return;
    }
    Stream& s = streams_[id];
    s.inbound = true;
    s.listener.emplace([this](std::string_view p) { return host_->Supported(p); });
    last_used_ = Clock::now();
  }
  void OnReadable(uint32_t id) override { Deliver(id); }
  void OnReset(uint32_t id) override { EndStream(id, EndReason::kReset); }
  void OnClosed(uint32_t id) override { EndStream(id, EndReason::kClosed); }
  void OnGoAway(yamux::GoAwayCode) override {}

 private:
  struct Stream {
    bool inbound = false;
    bool remote_closed = false;
    std::optional<multistream::Listener> listener;
    std::optional<multistream::Dialer> dialer;
    std::string protocol;
    std::unique_ptr<StreamProto> proto;
  };

  // Feeds a stream's bytes to its negotiation first and to its protocol after that. Bytes that
  // follow the last negotiation message are kept: if a peer sends its proposal and a request
  // together, TakeRemainder returns the request and OnData gets it in this same call. OnOpen and
  // OnData may end the stream, so the map is searched again after each of them before s is used.
  void Deliver(uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      // A stream refused above: drain what it carried so the window accounting stays right.
      (void)mux_->Read(id);
      return;
    }
    std::string data = mux_->Read(id);
    // Both sides closed and everything read: the session forgot the stream; the protocol still
    // gets the data, then its end.
    const bool gone = !mux_->Exists(id);
    last_used_ = Clock::now();
    Stream* s = &it->second;
    if (s->listener || s->dialer) {
      std::string out;
      multistream::State st;
      if (s->listener) {
        st = s->listener->Feed(data, out);
      } else {
        st = s->dialer->Feed(data, out);
      }
      if (!out.empty()) (void)mux_->Write(id, out);
      if (st == multistream::State::kFailed) {
        // A peer that declines our proposals is an ordinary answer and is not counted as a
        // failure. The flag is read before EndStream, which destroys the dialer that s points to.
        const bool rejected = s->dialer && s->dialer->rejected();
        if (!rejected) host_->Count(&HostCounters::streams_failed_negotiation);
        mux_->Reset(id);
        EndStream(id, rejected ? EndReason::kRejected : EndReason::kReset);
        Flush();
        return;
      }
      if (st == multistream::State::kNegotiating) {
        // The peer has closed its side in the middle of the negotiation, so the missing part can
        // no longer come. Without this reset the stream would stay in the map and count against
        // the limits.
        if (mux_->RemoteClosed(id)) {
          mux_->Reset(id);
          EndStream(id, EndReason::kReset);
        }
        Flush();
        return;
      }
      if (s->listener) {
        s->protocol = s->listener->protocol();
        data = s->listener->TakeRemainder();
        s->listener.reset();
        // On refusal AdmitInbound has erased the map entry, so s and it are no longer valid and
        // the function must leave at once.
        if (!AdmitInbound(id, *s)) return;
      } else {
        s->protocol = s->dialer->protocol();
        data = s->dialer->TakeRemainder();
        s->dialer.reset();
      }
      s->proto->OnOpen(*this, id);
      // The protocol may have reset the stream.
      it = streams_.find(id);
      if (it == streams_.end()) {
        Flush();
        return;
      }
      s = &it->second;
    }
    if (!data.empty()) {
      s->proto->OnData(*this, id, data);
      it = streams_.find(id);
      if (it == streams_.end()) {
        Flush();
        return;
      }
      s = &it->second;
    }
    // The flag makes OnRemoteClose run once, although Deliver may be called again after the peer's
    // FIN. It comes after OnData, so a protocol has the whole stream when it is told of the end.
    if (mux_->RemoteClosed(id) && !s->remote_closed) {
      s->remote_closed = true;
      s->proto->OnRemoteClose(*this, id);
    }
    // If OnRemoteClose already ended the stream, EndStream finds no entry and does nothing, so
    // OnEnd still runs once.
    if (gone) EndStream(id, EndReason::kClosed);
    Flush();
  }

  // Per-protocol cap on inbound streams, then the protocol's handler.
  bool AdmitInbound(uint32_t id, Stream& s) {
    // Counted before the new stream gets its handler, so the new one is not included. With a cap
    // of 8, the eighth stream sees 7 and is admitted; the ninth sees 8 and is refused. Streams
    // still negotiating have no proto and do not count here.
    std::size_t same = 0;
    for (const auto& [sid, o] : streams_) {
      same += (o.inbound && o.protocol == s.protocol && o.proto) ? 1 : 0;
    }
    s.proto = host_->MakeInbound(s.protocol);
    if (!s.proto || same >= host_->opts.max_inbound_streams_per_protocol) {
      host_->Count(&HostCounters::streams_refused);
      s.proto.reset();
      // The entry goes without an OnEnd, because the handler has not been opened. s refers into
      // the map, so nothing may use it after this line.
      streams_.erase(id);
      mux_->Reset(id);
      Flush();
      return false;
    }
    return true;
  }

  void EndStream(uint32_t id, EndReason why) {
    // The protocol is moved out and the entry erased before OnEnd runs. If OnEnd calls Reset on
    // the same id, the lookup finds nothing and OnEnd cannot run twice. The object itself lives
    // until this function returns.
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::unique_ptr<StreamProto> proto = std::move(it->second.proto);
    const bool negotiating = it->second.dialer.has_value();
    streams_.erase(it);
    if (proto) {
      // A stream we opened that ended before its protocol was agreed never ran it.
      proto->OnEnd(*this, id, negotiating && why == EndReason::kClosed ? EndReason::kReset : why);
    }
  }

  void Read() {
    // One read is outstanding at a time, into a buffer inside the Conn; the handler's shared
    // pointer keeps both alive until it completes. OnBytes has finished with the view before the
    // next read overwrites the buffer.
    sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](
                                                   const asio::error_code& ec, std::size_t n) {
      if (self->phase_ == Phase::kClosed) return;
      if (ec) {
        self->Close(ec == asio::error::eof ? "closed by peer" : ec.message(), false);
        return;
      }
      self->OnBytes(std::string_view(self->rbuf_.data(), n));
      // A closing connection is not read again. If a read is still pending when FinishTeardown
      // closes the socket, it completes with an error, finds phase_ at kClosed and lets go of its
      // reference.
      if (self->phase_ != Phase::kClosed && !self->closing_) self->Read();
    });
  }

  void OnBytes(std::string_view in) {
    switch (phase_) {
      case Phase::kSecuritySelect:
        return SecuritySelect(in);
      case Phase::kHandshake:
        return Handshake(in);
      case Phase::kMuxSelect:
      case Phase::kOpen: {
        std::string plain;
        if (auto st = noise_.Decrypt(in, plain); !st) {
          host_->Count(&HostCounters::handshake_failures);
          return Close("decrypt: " + st.message(), false);
        }
        if (phase_ == Phase::kMuxSelect) return MuxSelect(plain);
        return MuxInput(plain);
      }
      case Phase::kClosed:
        return;
    }
  }

  // The reply is written before the state is looked at, so the answer that accepts or refuses a
  // proposal goes out in either case. On failure Teardown waits for a write in progress before it
  // closes the socket.
  void SecuritySelect(std::string_view in) {
    std::string out;
    multistream::State st;
    std::string rest;
    if (outbound_) {
      st = ms_dialer_->Feed(in, out);
      if (st == multistream::State::kSelected) rest = ms_dialer_->TakeRemainder();
    } else {
      st = ms_listener_->Feed(in, out);
      if (st == multistream::State::kSelected) rest = ms_listener_->TakeRemainder();
    }
    WriteRaw(out);
    if (st == multistream::State::kFailed) return Fail("security negotiation failed");
    if (st != multistream::State::kSelected) return;
    ms_dialer_.reset();
    ms_listener_.reset();
    NoiseHandshake::Options o;
    o.role = outbound_ ? NoiseHandshake::Role::kInitiator : NoiseHandshake::Role::kResponder;
    o.identity = host_->opts.identity;
    // Set for outbound connections to the peer we meant to dial and empty for inbound ones, where
    // the identity becomes known from the handshake itself.
    o.expected_remote = expected_;
    auto hs = NoiseHandshake::Create(std::move(o));
    if (!hs) return Fail("noise: " + hs.message());
    hs_.emplace(std::move(*hs));
    phase_ = Phase::kHandshake;
    std::string first;
    if (auto s = hs_->Start(first); !s) return Fail("noise: " + s.message());
    WriteRaw(first);
    // The peer need not wait for us between the negotiation and the handshake, so its first
    // handshake bytes can arrive in the same read. They are passed on here, since no later read
    // would bring them again.
    if (!rest.empty()) Handshake(rest);
  }

  void Handshake(std::string_view in) {
    std::string out;
    if (auto s = hs_->Feed(in, out); !s) {
      // A failed step may still have produced output for the peer, so it is sent before the
      // connection closes.
      WriteRaw(out);
      return Fail("noise: " + s.message());
    }
    WriteRaw(out);
    if (!hs_->complete()) return;
    // Set here and not earlier, so remote() stays empty for a connection that fails before the
    // handshake is complete. OnConnClosed uses that to skip the peer records.
    remote_ = hs_->remote_peer();
    remote_key_ = hs_->remote_identity();
    noise_ = hs_->TakeTransport();
    // The leftover is already encrypted with the transport keys. It goes back through OnBytes,
    // which decrypts it, and that needs both noise_ and the new phase_ in place first; feeding it
    // to MuxSelect directly would pass it ciphertext.
    const std::string rest = hs_->TakeLeftover();
    hs_.reset();
    phase_ = Phase::kMuxSelect;
    std::string ms;
    if (outbound_) {
      ms_dialer_.emplace(std::vector<std::string>{kYamuxProtocolId});
      ms_dialer_->Start(ms);
    } else {
      ms_listener_.emplace([](std::string_view p) { return p == kYamuxProtocolId; });
    }
    WriteSecure(ms);
    if (!rest.empty()) OnBytes(rest);
  }

  void MuxSelect(std::string_view plain) {
    std::string out;
    multistream::State st;
    std::string rest;
    if (outbound_) {
      st = ms_dialer_->Feed(plain, out);
      if (st == multistream::State::kSelected) rest = ms_dialer_->TakeRemainder();
    } else {
      st = ms_listener_->Feed(plain, out);
      if (st == multistream::State::kSelected) rest = ms_listener_->TakeRemainder();
    }
    WriteSecure(out);
    if (st == multistream::State::kFailed) return Fail("muxer negotiation failed");
    if (st != multistream::State::kSelected) return;
    ms_dialer_.reset();
    ms_listener_.reset();
    yamux::Limits limits;
    // The session gets the same limit that OnStreamOpened applies to its own map.
    limits.max_inbound_streams = host_->opts.max_inbound_streams;
    mux_ = std::make_unique<yamux::Session>(
        outbound_ ? yamux::Session::Role::kClient : yamux::Session::Role::kServer, this, limits);
    // The connection counts as open from here. OnConnReady depends on it: CountConns must include
    // this connection, and the Identify stream needs both mux_ and this phase. Clearing
    // counted_handshake_ before HandshakeDone keeps Teardown from giving the slot back a second
    // time.
    phase_ = Phase::kOpen;
    upgrade_timer_.cancel();
    counted_handshake_ = false;
    host_->HandshakeDone();
    auto self = shared_from_this();
    // The host records the peer before the dialler hears of it, so what the dialler asks next
    // (connectedness, a stream) sees the connection.
    host_->OnConnReady(self);
    if (ready_) {
      // The callback is taken out before the call, so a later Teardown cannot call it again.
      // OnConnReady may have refused the connection for the per-peer limit; closing_ is then set
      // and the dialler gets an error, although the upgrade itself went through.
      std::exchange(ready_, nullptr)(self,
                                     closing_ ? Status(Error{"connection refused"}) : OkStatus());
    }
    // OnConnReady or the dialler's callback may have closed the connection, in which case the
    // early Yamux bytes are dropped.
    if (phase_ != Phase::kOpen || closing_) return;
    if (!rest.empty()) MuxInput(rest);
  }

  void MuxInput(std::string_view plain) {
    auto self = shared_from_this();  // a protocol may close the connection
    // Receive calls back into Deliver and so into the protocols. What they queued is flushed even
    // when Receive fails, before the connection closes without a GoAway.
    const Status st = mux_->Receive(plain);
    Flush();
    if (!st) {
      host_->Count(&HostCounters::mux_errors);
      Close(st.message(), false);
    }
  }

  void Fail(const std::string& why) {
    host_->Count(&HostCounters::handshake_failures);
    Close(why, false);
  }

  void WriteRaw(std::string_view bytes) {
    if (bytes.empty()) return;
    wbuf_.append(bytes);
    StartWrite();
  }
  void WriteSecure(std::string_view plain) {
    if (plain.empty()) return;
    // Encrypts straight onto the end of wbuf_. Noise numbers its messages, and the peer can
    // decrypt them just in the order they were made, so the bytes must leave in the order of these
    // calls; the single write in StartWrite keeps that order.
    if (auto st = noise_.Encrypt(plain, wbuf_); !st)
      return Close("encrypt: " + st.message(), false);
    StartWrite();
  }
  void Flush() {
    if (!mux_ || mux_->outgoing().empty()) return;
    // The session collects its frames in outgoing(), and code that makes it produce some must
    // flush afterwards. The explicit clear is needed because a moved-from string has no guaranteed
    // content, and old frames left in it would be sent twice.
    std::string out = std::move(mux_->outgoing());
    mux_->outgoing().clear();
    WriteSecure(out);
  }
  void StartWrite() {
    // One write runs at a time. New bytes collect in wbuf_ while inflight_ is being sent, because
    // the buffer given to async_write must not move or change until the handler runs. Once phase_
    // is kClosed no further write starts.
    if (writing_ || wbuf_.empty() || phase_ == Phase::kClosed) return;
    writing_ = true;
    inflight_ = std::move(wbuf_);
    wbuf_.clear();
    asio::async_write(sock_, asio::buffer(inflight_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        self->inflight_.clear();
                        if (ec) {
                          self->Close(ec.message(), false);
                          return;
                        }
                        self->StartWrite();
                        // Teardown found a write in progress and left the closing of the socket to
                        // this handler.
                        if (!self->writing_ && self->closing_ && self->teardown_waiting_) {
                          self->FinishTeardown();
                        }
                      });
  }

  void Teardown(const std::string& why) {
    if (phase_ == Phase::kClosed) return;
    upgrade_timer_.cancel();
    const bool was_open = phase_ == Phase::kOpen;
    // Set before the callbacks below, so that CountConns leaves this connection out when
    // OnConnClosed asks whether the peer has another one, and so that a protocol writing from
    // OnEnd sends nothing.
    phase_ = Phase::kClosed;
    // The map is emptied first. An OnEnd that calls Reset then finds no entry, so it can neither
    // change the map being walked nor end a stream twice.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (s.proto) s.proto->OnEnd(*this, id, EndReason::kReset);
    }
    // An open connection gave its slot back in MuxSelect. This covers the one that ends in the
    // middle of its upgrade, whose slot may let a paused listener go on.
    const bool counted = !was_open && counted_handshake_;
    counted_handshake_ = false;
    if (counted) host_->HandshakeDone();
    auto self = shared_from_this();
    if (ready_) std::exchange(ready_, nullptr)(self, Error{why});
    host_->OnConnClosed(self);
    // Whatever is being written (a GoAway) goes out before the socket closes, within reason.
    teardown_waiting_ = true;
    if (!writing_) FinishTeardown();
  }
  void FinishTeardown() {
    teardown_waiting_ = false;
    // Errors are ignored, since the peer may have closed the socket already. The session can be
    // destroyed here because both callers are tasks of their own, a posted teardown or a write
    // completion, and neither runs inside a callback from mux_.
    asio::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    mux_.reset();
  }

 public:
  bool counted_handshake_ = true;

 private:
  Host::Impl* host_;
  tcp::socket sock_;
  bool outbound_;
  std::optional<PeerId> expected_;
  asio::steady_timer upgrade_timer_;
  Clock::time_point opened_, last_used_;
  ConnAddrs addrs_;
  Phase phase_ = Phase::kSecuritySelect;
  bool closing_ = false;
  bool writing_ = false;
  bool teardown_waiting_ = false;
  std::function<void(std::shared_ptr<Conn>, Status)> ready_;
  std::optional<multistream::Dialer> ms_dialer_;
  std::optional<multistream::Listener> ms_listener_;
  std::optional<NoiseHandshake> hs_;
  NoiseTransport noise_;
  PeerId remote_;
  PublicKey remote_key_;
  std::unique_ptr<yamux::Session> mux_;
  std::map<uint32_t, Stream> streams_;
  std::array<char, 64 * 1024> rbuf_;
  std::string wbuf_, inflight_;
};

// ---- protocols ----

// Collects a whole stream up to a cap; more is an error.
class Collect : public StreamProto {
 public:
  explicit Collect(std::size_t cap) : cap_(cap) {}
  void OnData(Conn& c, uint32_t id, std::string_view data) override {
    // The sizes are tested before the bytes are stored, so data_ does not grow past the cap. With
    // a cap of 100 and 60 bytes held, 40 more fit and 41 are refused. OnOversize comes before
    // Reset, because Reset destroys this object.
    if (data_.size() + data.size() > cap_) {
      over_ = true;
      OnOversize(c, id);
      c.Reset(id);
      return;
    }
    data_.append(data);
  }

 protected:
  virtual void OnOversize(Conn& c, uint32_t id) {}
  std::string data_;
  std::size_t cap_;
  bool over_ = false;
};

// Answers an Identify request: our message, then FIN.
class IdentifyResponder : public StreamProto {
 public:
  void OnOpen(Conn& c, uint32_t id) override {
    c.Write(id, FrameIdentify(c.host().OwnIdentify(c)));
    c.CloseWrite(id);
  }
  void OnRemoteClose(Conn& c, uint32_t id) override {}
};

// Reads a peer's Identify (asked for or pushed) and records it.
class IdentifyReader : public Collect {
 public:
  // The cap leaves room for the length prefix in front of a message of the largest size.
  explicit IdentifyReader(bool push) : Collect(kMaxIdentifyBytes + kMaxUvarintBytes), push_(push) {}
  void OnOpen(Conn& c, uint32_t id) override {
    // Requests carry nothing from our side.
    if (!push_) c.CloseWrite(id);
  }
  // The message is decoded at the peer's FIN and not before, so a stream that is reset halfway
  // records nothing.
  void OnRemoteClose(Conn& c, uint32_t id) override {
    auto m = DecodeIdentifyStream(data_);
    if (!m) {
      LogDebug("identify from " + c.remote().ToString() + ": " + m.message());
      c.Reset(id);
      return;
    }
    if (m->has_public_key && m->public_key != c.remote_key().ToProto()) {
      // Someone else's key on an authenticated connection: the peer is lying.
      c.Close("identify: public key does not match the connection's peer");
      return;
    }
    // A push may be partial: what it leaves out stays empty here and is passed to the store as
    // "not told". In an answer to our request, a missing field counts as an empty one. Addresses
    // that do not parse are dropped one by one, and the rest are kept.
    std::optional<std::vector<Multiaddr>> addrs;
    if (!push_ || m->has_listen_addrs) {
      addrs.emplace();
      for (const auto& a : m->listen_addrs) {
        if (auto ma = Multiaddr::FromBytes(a); ma) addrs->push_back(*ma);
      }
    }
    std::optional<std::vector<std::string>> protocols;
    if (!push_ || m->has_protocols) protocols = m->protocols;
    std::optional<std::string> agent;
    if (!push_ || !m->agent_version.empty()) agent = m->agent_version;
    c.host().store.SetIdentify(c.remote(), addrs, protocols, agent, c.host().StoreNow());
    // Called after the store has the new record, because StartDht reads the peer's protocols from
    // there.
    if (protocols) c.host().OnIdentified(c, *protocols);
    // Last: closing our side may end the stream, and this object with it.
    if (push_) c.CloseWrite(id);
  }

 private:
  bool push_;
};

// Pushes our Identify after the handler set changed.
class IdentifyPusher : public StreamProto {
 public:
  void OnOpen(Conn& c, uint32_t id) override {
    // The message is built when the stream opens, not when the push was decided, so it holds the
    // handlers registered up to this moment.
    c.Write(id, FrameIdentify(c.host().OwnIdentify(c)));
    c.CloseWrite(id);
  }
};

// Echoes 32-byte blocks until the peer closes.
class PingResponder : public StreamProto {
 public:
  void OnData(Conn& c, uint32_t id, std::string_view data) override {
    buf_.append(data);
    // Rounds down to whole blocks. With 70 bytes buffered, 70 / 32 * 32 gives 64: two blocks are
    // echoed and 6 bytes wait for the rest. An unfinished block is dropped when the peer closes.
    const std::size_t whole = buf_.size() / kPingSize * kPingSize;
    if (whole > 0) {
      c.Write(id, std::string_view(buf_).substr(0, whole));
      buf_.erase(0, whole);
    }
  }
  void OnRemoteClose(Conn& c, uint32_t id) override { c.CloseWrite(id); }

 private:
  std::string buf_;
};

// One ping: 32 random bytes out, the same 32 back.
class PingRequester : public StreamProto {
 public:
  using Done = std::function<void(Result<std::chrono::nanoseconds>)>;
  explicit PingRequester(Done done) : done_(std::move(done)) {}
  void OnOpen(Conn& c, uint32_t id) override {
    payload_.resize(kPingSize);
    RandomBytes(reinterpret_cast<uint8_t*>(payload_.data()), payload_.size());
    // The clock starts once the protocol is agreed, so the result covers the echo alone and not
    // the opening of the stream.
    sent_ = Clock::now();
    c.Write(id, payload_);
  }
  void OnData(Conn& c, uint32_t id, std::string_view data) override {
    got_.append(data);
    // The echo may come in pieces, so nothing is compared until 32 bytes are there. The time is
    // taken before the comparison.
    if (got_.size() < kPingSize) return;
    const auto rtt = Clock::now() - sent_;
    if (got_.substr(0, kPingSize) != payload_) {
      Finish(Error{"ping: wrong echo"});
      c.Reset(id);
      return;
    }
    Finish(std::chrono::duration_cast<std::chrono::nanoseconds>(rtt));
    c.CloseWrite(id);
  }
  void OnRemoteClose(Conn& c, uint32_t id) override {
    // The peer closed before the whole echo came. The reset leads to OnEnd, which reports the
    // failure; after a successful ping done_ is already empty and nothing happens.
    if (done_) c.Reset(id);
  }
  void OnEnd(Conn&, uint32_t, EndReason why) override {
    Finish(Error{why == EndReason::kRejected ? "ping: not supported" : "ping: stream ended"});
  }

 private:
  void Finish(Result<std::chrono::nanoseconds> r) {
    // Emptying done_ first makes the result count once: the OnEnd that follows a successful or
    // failed ping finds it empty.
    if (done_) std::exchange(done_, nullptr)(std::move(r));
  }
  Done done_;
  std::string payload_, got_;
  Clock::time_point sent_;
};

// Reads a peer's pubsub frames until the stream ends.
class PubsubReader : public StreamProto {
 public:
  explicit PubsubReader(pubsub::PeerProto proto) : proto_(proto) {}
  void OnData(Conn& c, uint32_t id, std::string_view data) override {
    auto* router = c.host().router.get();
    if (!router) return c.Reset(id);
    // If the reader cannot take the bytes, the loop is passed over and the stream is reset at the
    // end. Otherwise all complete frames are handled now, and a partial one stays in the reader
    // until more data comes.
    const bool fed = reader_.Feed(data).ok();
    while (fed) {
      auto frame = reader_.Next();
      if (!frame) break;
      router->HandleFrame(c.remote(), proto_, *frame);
    }
    // A frame over the cap is skipped, not answered with a reset: the peer keeps this one
    // stream for all its gossip and would not open another, so a reset would silence it for
    // the rest of the connection while both sides look connected.
    if (reader_.skipped() != skipped_) {
      LogDebug("pubsub: skipped a frame over 1 MiB from " + c.remote().ToString());
      std::lock_guard lk(c.host().mu);
      // skipped() is a running total for this stream, so just the growth since the last call is
      // added. If 2 were counted before and the reader now says 5, the host's counter rises by 3.
      c.host().counters.pubsub_frames_skipped += reader_.skipped() - skipped_;
      skipped_ = reader_.skipped();
    }
    if (!fed || reader_.bad()) c.Reset(id);
  }
  void OnRemoteClose(Conn& c, uint32_t id) override { c.CloseWrite(id); }

 private:
  pubsub::PeerProto proto_;
  pubsub::FrameReader reader_;
  std::uint64_t skipped_ = 0;  // reader_.skipped() already counted
};

// Our side of a peer's pubsub: the stream the router's frames go out on.
class PubsubWriter : public StreamProto {
 public:
  void OnOpen(Conn& c, uint32_t id) override {
    Host::Impl& h = c.host();
    h.pubsub_opening.erase(c.remote());
    // From here env.send can reach the peer, so this entry must exist before AddPeer, during which
    // the router may already send.
    h.pubsub_out[c.remote()] = {c.weak_from_this(), id};
    const auto proto = c.StreamProtocol(id) == pubsub::kMeshsubId ? pubsub::PeerProto::kMeshsub
                                                                  : pubsub::PeerProto::kFloodsub;
    if (h.router) h.router->AddPeer(c.remote(), proto, c.outbound());
  }
  void OnEnd(Conn& c, uint32_t id, EndReason) override {
    Host::Impl& h = c.host();
    h.pubsub_opening.erase(c.remote());
    auto it = h.pubsub_out.find(c.remote());
    // A peer can have two connections, and Yamux ids repeat between them, so the id alone does not
    // tell the streams apart. Without the test of the connection, the end of an unused stream
    // could remove the entry of the one in use and drop the peer from the router.
    if (it != h.pubsub_out.end() && it->second.id == id && it->second.conn.lock().get() == &c) {
      h.pubsub_out.erase(it);
      if (h.router) h.router->RemovePeer(c.remote());
    }
  }
};

// Receives one message: to FIN, within the size cap and the deadline; then the handler runs on
// the worker pool.
class OneShotReceiver : public Collect {
 public:
  OneShotReceiver(std::string protocol, Host::OneShotHandler handler, std::size_t cap,
                  asio::io_context& io, std::chrono::milliseconds timeout)
      : Collect(cap), protocol_(std::move(protocol)), handler_(std::move(handler)), timer_(io) {
    // The time runs from the moment the stream is admitted. The wait itself starts in OnOpen,
    // where the connection and the id are known.
    timer_.expires_after(timeout);
  }
  void OnOpen(Conn& c, uint32_t id) override {
    std::weak_ptr<Conn> wc = c.shared_from_this();
    // Lives as long as this object. cancel() cannot take back a timer handler that is already
    // queued with success, and such a handler would reset a stream that has ended; the expired
    // weak pointer stops it. OneShotSender and KadClient use the same guard.
    alive_ = std::make_shared<bool>(true);
    timer_.async_wait([wc, id, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
      if (ec || alive.expired()) return;
      if (auto conn = wc.lock()) conn->Reset(id);
    });
  }
  void OnOversize(Conn& c, uint32_t id) override {
    c.host().Count(&HostCounters::one_shot_oversize);
  }
  void OnRemoteClose(Conn& c, uint32_t id) override {
    // Only the peer's FIN leads here, so a message cut off by a reset or by the timer does not
    // reach the handler. A stream closed without data is delivered as an empty message.
    timer_.cancel();
    // The job owns all it needs, because the stream, and even the connection, may be gone when a
    // worker runs it.
    auto job = [h = handler_, peer = c.remote(), msg = std::move(data_), addrs = c.addrs()] {
      h(peer, msg, addrs);
    };
    // TryPost does not wait when the queue is full, which would stop the reactor and with it all
    // connections. The reset tells the sender that the message was not taken.
    if (!c.host().workers.TryPost(std::move(job))) {
      c.host().Count(&HostCounters::one_shot_queue_full);
      c.Reset(id);
      return;
    }
    c.host().Count(&HostCounters::one_shot_received);
    c.CloseWrite(id);
  }
  void OnEnd(Conn&, uint32_t, EndReason) override { timer_.cancel(); }

 private:
  std::string protocol_;
  Host::OneShotHandler handler_;
  asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
};

// Sends one message: built once the stream is open, then FIN; reset if the peer has not closed
// its side within the linger.
class OneShotSender : public StreamProto {
 public:
  using Done = std::function<void(bool)>;
  OneShotSender(Host::BuildMessage build, Done done, asio::io_context& io,
                std::chrono::milliseconds linger)
      : build_(std::move(build)), done_(std::move(done)), timer_(io), linger_(linger) {}
  void OnOpen(Conn& c, uint32_t id) override {
    // Runs on the reactor, so build must be quick and must not call Host methods that wait for the
    // reactor. It gets the two addresses of the connection that was really used.
    const Bytes msg = build_(c.addrs().local_ip, c.addrs().remote_ip);
    // Success is reported once the protocol is agreed and the message is built. It does not say
    // that the peer has read the message or that its handler ran.
    if (done_) std::exchange(done_, nullptr)(true);
    std::weak_ptr<Conn> wc = c.shared_from_this();
    alive_ = std::make_shared<bool>(true);
    timer_.expires_after(linger_);
    timer_.async_wait([wc, id, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
      if (ec || alive.expired()) return;
      if (auto conn = wc.lock()) conn->Reset(id);
    });
    c.Write(id, msg);
    // Last: closing our side may end the stream, and this object with it.
    c.CloseWrite(id);
  }
  void OnRemoteClose(Conn& c, uint32_t id) override {}
  void OnEnd(Conn&, uint32_t, EndReason) override {
    timer_.cancel();
    // Reached with done_ still set if the stream ended before OnOpen, for example because the peer
    // declined the protocol; the waiting caller then gets false.
    if (done_) std::exchange(done_, nullptr)(false);
  }

 private:
  Host::BuildMessage build_;
  Done done_;
  asio::steady_timer timer_;
  std::chrono::milliseconds linger_;
  std::shared_ptr<bool> alive_;
};

// Serves DHT requests on one stream: length-prefixed messages, each handled on the worker pool,
// answers written in order; several requests per stream until the peer closes.
class KadServer : public StreamProto {
 public:
  void OnOpen(Conn& c, uint32_t id) override { alive_ = std::make_shared<bool>(true); }
  void OnData(Conn& c, uint32_t id, std::string_view data) override {
    buf_.append(data);
    for (;;) {
      // One chunk may hold several requests, or a part of one. Complete frames move to pending_,
      // and an unfinished one stays in buf_ for the next call.
      auto f = kad::TakeFrame(buf_);
      if (!f) {
        // Over the size cap or a broken prefix: nothing of it is read.
        c.host().Count(&HostCounters::kad_resets);
        c.Reset(id);
        return;
      }
      if (!f->has_value()) break;
      pending_.push_back(std::move(**f));
    }
    Next(c, id);
  }
  void OnRemoteClose(Conn& c, uint32_t id) override {
    remote_closed_ = true;
    // If a request is still being worked on, our side stays open and Done closes it after the last
    // answer. For a request that arrives together with the FIN, OnData sets busy_, this line does
    // nothing, and Done writes the reply and then closes.
    if (!busy_ && pending_.empty()) c.CloseWrite(id);
  }

 private:
  void Next(Conn& c, uint32_t id) {
    // One request per stream is with the workers at a time. That is what keeps the answers in the
    // order of the requests, although the pool may run jobs side by side.
    if (busy_ || pending_.empty()) return;
    auto dht = c.host().Dht();
    if (!dht) return c.Reset(id);
    busy_ = true;
    Bytes body = std::move(pending_.front());
    pending_.pop_front();
    std::weak_ptr<Conn> wc = c.weak_from_this();
    std::weak_ptr<bool> alive = alive_;
    Host::Impl* h = &c.host();
    // The worker does not touch `this`; it just carries the pointer back. On the reactor, where
    // these objects are destroyed, the check of alive shows whether the pointer still holds, so
    // Done does not run on a deleted object.
    auto job = [dht, wc, alive, id, h, this, from = c.remote(), body = std::move(body)] {
      auto answer = dht->HandleRequest(from, body);
      asio::post(h->io, [wc, alive, id, this, answer = std::move(answer)] {
        auto conn = wc.lock();
        if (!conn || alive.expired()) return;
        Done(*conn, id, answer);
      });
    };
    if (!c.host().workers.TryPost(std::move(job))) {
      busy_ = false;
      c.host().Count(&HostCounters::kad_resets);
      c.Reset(id);
    }
  }
  void Done(Conn& c, uint32_t id, const kad::Handler::Answer& a) {
    busy_ = false;
    if (a.outcome == kad::Handler::Outcome::kReset) {
      // The answer asks for a reset, so requests still waiting on this stream are dropped with it.
      c.host().Count(&HostCounters::kad_resets);
      c.Reset(id);
      return;
    }
    // An outcome that is neither a reply nor a reset writes nothing, and the next request follows.
    if (a.outcome == kad::Handler::Outcome::kReply) c.Write(id, kad::FrameMessage(a.reply));
    if (!pending_.empty()) return Next(c, id);
    if (remote_closed_) c.CloseWrite(id);
  }

  Bytes buf_;
  std::deque<Bytes> pending_;
  bool busy_ = false;
  bool remote_closed_ = false;
  std::shared_ptr<bool> alive_;
};

// Sends one DHT request and, when an answer is wanted, reads one message back.
class KadClient : public StreamProto {
 public:
  using Done = std::function<void(Result<std::optional<Bytes>>)>;
  KadClient(Bytes frame, bool want_reply, Done done, asio::io_context& io,
            Clock::time_point deadline)
      : frame_(std::move(frame)), want_reply_(want_reply), done_(std::move(done)), timer_(io) {
    // The wait starts in OnOpen. While the protocol is still being negotiated, the deadline that
    // net.send passes to Call is what ends the caller's wait.
    timer_.expires_at(deadline);
  }
  void OnOpen(Conn& c, uint32_t id) override {
    std::weak_ptr<Conn> wc = c.weak_from_this();
    alive_ = std::make_shared<bool>(true);
    timer_.async_wait([wc, id, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
      if (ec || alive.expired()) return;
      if (auto conn = wc.lock()) conn->Reset(id);
    });
    c.Write(id, frame_);
    // With no answer expected, the request counts as done as soon as it is queued, with an empty
    // optional. A real answer is an optional that holds the message.
    if (!want_reply_) {
      Finish(std::optional<Bytes>{});
      timer_.cancel();
    }
    // Last: closing our side may end the stream, and this object with it.
    c.CloseWrite(id);
  }
  void OnData(Conn& c, uint32_t id, std::string_view data) override {
    // One answer is read. Data after it, or on a stream that wanted none, is ignored.
    if (!done_) return;
    buf_.append(data);
    auto f = kad::TakeFrame(buf_);
    if (!f) {
      Finish(f.error());
      c.Reset(id);
      return;
    }
    // An empty result means that the frame is not complete yet, so the bytes stay in buf_ and the
    // timer keeps running.
    if (f->has_value()) {
      timer_.cancel();
      Finish(std::move(*f));
    }
  }
  void OnEnd(Conn&, uint32_t, EndReason why) override {
    timer_.cancel();
    Finish(Error{why == EndReason::kRejected ? "kad: not supported" : "kad: stream ended"});
  }

 private:
  void Finish(Result<std::optional<Bytes>> r) {
    if (done_) std::exchange(done_, nullptr)(std::move(r));
  }
  Bytes frame_;
  bool want_reply_;
  Done done_;
  asio::steady_timer timer_;
  Bytes buf_;
  std::shared_ptr<bool> alive_;
};

}  // namespace

// ---- Impl, on the reactor ----

template <typename T, typename F>
std::optional<T> Host::Impl::Call(F fn, Clock::time_point deadline) {
  // A call from the reactor itself would wait for a task that cannot run until the wait is over,
  // so it returns empty at once. To the public methods that looks like a timeout or a stopped
  // host.
  if (stopped.load() || std::this_thread::get_id() == reactor_id) return std::nullopt;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // A promise may be set just once and a second set_value throws. The flag lets the first answer
  // through and drops later ones.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto reply = [promise, done](T v) {
    if (!done->exchange(true)) promise->set_value(std::move(v));
  };
  asio::post(io, [fn = std::move(fn), reply]() mutable { fn(std::move(reply)); });
  // Running out of time does not cancel fn: it may still run after the caller has gone, and its
  // answer is then dropped. So fn must capture by value, or point to things that live as long as
  // the Impl.
  if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the host stopped before answering
  }
}

// What Identify tells peers. Supported must accept the same names and MakeInbound must have a
// handler for each, so a new protocol has to be added in all three places. Takes mu, so it must
// not be called with mu held.
std::vector<std::string> Host::Impl::Protocols() const {
  std::vector<std::string> out = {kIdentifyProtocolId, kIdentifyPushProtocolId, kPingProtocolId,
                                  pubsub::kMeshsubId, pubsub::kFloodsubId};
  std::lock_guard lk(mu);
  if (dht && dht_server) out.push_back(kad::kProtocolId);
  for (const auto& [id, h] : one_shot) out.push_back(id);
  return out;
}

bool Host::Impl::Supported(std::string_view protocol) const {
  if (protocol == kIdentifyProtocolId || protocol == kIdentifyPushProtocolId ||
      protocol == kPingProtocolId || protocol == pubsub::kMeshsubId ||
      protocol == pubsub::kFloodsubId) {
    return true;
  }
  std::lock_guard lk(mu);
  if (protocol == kad::kProtocolId && dht && dht_server) return true;
  return one_shot.count(std::string(protocol)) != 0;
}

// Null means that nothing serves the protocol, and AdmitInbound then resets the stream. The name
// was accepted by Supported earlier, during negotiation, and is looked up again here.
std::unique_ptr<StreamProto> Host::Impl::MakeInbound(const std::string& protocol) {
  if (protocol == kIdentifyProtocolId) return std::make_unique<IdentifyResponder>();
  if (protocol == kIdentifyPushProtocolId) return std::make_unique<IdentifyReader>(true);
  if (protocol == kPingProtocolId) return std::make_unique<PingResponder>();
  if (protocol == pubsub::kMeshsubId) {
    return std::make_unique<PubsubReader>(pubsub::PeerProto::kMeshsub);
  }
  if (protocol == pubsub::kFloodsubId) {
    return std::make_unique<PubsubReader>(pubsub::PeerProto::kFloodsub);
  }
  if (protocol == kad::kProtocolId) {
    std::lock_guard lk(mu);
    return dht && dht_server ? std::make_unique<KadServer>() : nullptr;
  }
  OneShotHandler h;
  {
    std::lock_guard lk(mu);
    auto it = one_shot.find(protocol);
    if (it == one_shot.end()) return nullptr;
    // The handler is copied under the lock, so HandleOneShot may replace it from another thread
    // while streams already admitted keep the one they started with.
    h = it->second;
  }
  return std::make_unique<OneShotReceiver>(protocol, std::move(h), opts.max_one_shot_bytes, io,
                                           opts.one_shot_receive_timeout);
}

IdentifyMessage Host::Impl::OwnIdentify(const Conn& c) const {
  IdentifyMessage m;
  m.has_public_key = true;
  m.public_key = opts.identity.Public().ToProto();
  m.has_listen_addrs = true;
  for (const auto& a : listen_addrs) m.listen_addrs.push_back(a.bytes());
  m.has_protocols = true;
  m.protocols = Protocols();
  // The peer's address as we see it, which can show a peer behind a NAT its public address.
  m.observed_addr = c.addrs().remote.bytes();
  m.protocol_version = kIdentifyProtocolVersion;
  m.agent_version = opts.agent_version;
  return m;
}

std::shared_ptr<Conn> Host::Impl::FindConn(const PeerId& p) const {
  // With several open connections the first in the set's order is used, which follows pointer
  // values and not age or quality.
  for (const auto& c : conns) {
    if (c->phase() == Conn::Phase::kOpen && c->remote() == p) return c;
  }
  return nullptr;
}

std::size_t Host::Impl::CountConns(const PeerId& p) const {
  std::size_t n = 0;
  for (const auto& c : conns) n += (c->phase() == Conn::Phase::kOpen && c->remote() == p) ? 1 : 0;
  return n;
}

void Host::Impl::Accept(tcp::acceptor& a) {
  // Waits for the listener to become readable without accepting, so that AcceptReady can test the
  // limits first.
  a.async_wait(tcp::acceptor::wait_read, [this, &a](const asio::error_code& ec) {
    if (stopping || ec == asio::error::operation_aborted) return;
    AcceptReady(a);
  });
}

void Host::Impl::AcceptReady(tcp::acceptor& a) {
  if (stopping) return;
  for (;;) {
    // At the handshake limit the next connections wait in the listen backlog (the kernel has
    // completed their TCP handshake) until a running upgrade ends: a burst of dials is paced,
    // never accepted and dropped.
    if (handshakes >= opts.max_handshakes) {
      // Returns without waiting on the listener again, so from here on HandshakeDone alone brings
      // it back.
      paused_acceptors.push_back(&a);
      return;
    }
    auto fd = net::AcceptTcp(a.native_handle());
    if (!fd.ok()) {
      // Out of descriptors, say: the listener stays readable, so waiting on it again at once
      // would spin the reactor. Try again shortly.
      LogDebug(fd.message());
      auto retry = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
      retry->async_wait([this, &a, retry](const asio::error_code& tec) {
        if (!tec) AcceptReady(a);
      });
      return;
    }
    // An invalid descriptor without an error means that the backlog is empty; the listener then
    // waits for readiness again.
    if (!fd->valid()) break;
    if (conns.size() >= opts.max_connections) {
      Count(&HostCounters::connections_refused);
      continue;  // the Fd closes it
    }
    tcp::socket sock(io);
    asio::error_code aec;
    sock.assign(a.local_endpoint(aec).protocol(), fd->Release(), aec);
    if (aec) continue;
    StartConn(std::move(sock), false, std::nullopt, nullptr);
  }
  Accept(a);
}

void Host::Impl::HandshakeDone() {
  // Runs for inbound and outbound upgrades, since both share the limit.
  if (handshakes > 0) --handshakes;
  if (stopping || handshakes >= opts.max_handshakes || paused_acceptors.empty()) return;
  // Accept at once rather than wait for the listener to become readable: the backlog filled
  // while we were paused, and the reactor reports readiness only as it changes, so a wait
  // could outlast the whole burst.
  for (tcp::acceptor* a : std::exchange(paused_acceptors, {})) {
    // Each listener gets a task of its own and tests the limit again. With one free slot and two
    // paused listeners, the first takes the slot and the second, if the slot is still in use,
    // pauses again.
    asio::post(io, [this, a] { AcceptReady(*a); });
  }
}

void Host::Impl::StartConn(tcp::socket sock, bool outbound, std::optional<PeerId> expected,
                           std::function<void(std::shared_ptr<Conn>, Status)> ready) {
  auto c = std::make_shared<Conn>(this, std::move(sock), outbound, std::move(expected));
  // The connection must be in conns and counted before Start, because its end gives both back.
  conns.insert(c);
  ++handshakes;
  c->Start(std::move(ready));
}

void Host::Impl::OnConnReady(const std::shared_ptr<Conn>& c) {
  // The new connection is already open and counts itself. With a limit of 2, the third sees 3 and
  // is closed. The store is not touched on this path, so the peer keeps the state its other
  // connections gave it.
  if (CountConns(c->remote()) > opts.max_connections_per_peer) {
    Count(&HostCounters::connections_refused);
    c->Close("too many connections to this peer");
    return;
  }
  Count(&HostCounters::connections_opened);
  store.SetConnected(c->remote(), true, StoreNow());
  store.SetKey(c->remote(), c->remote_key(), StoreNow());
  LogDebug("connected to " + c->remote().ToString() + " at " + c->addrs().remote.ToString());
  // Asking for the peer's Identify is what starts the rest: its answer leads to OnIdentified,
  // which tells the DHT and opens the pubsub stream.
  c->OpenStream({kIdentifyProtocolId}, std::make_unique<IdentifyReader>(false));
  Trim();
}

void Host::Impl::OnConnClosed(const std::shared_ptr<Conn>& c) {
  conns.erase(c);
  // The upgrade ended before the handshake told us who the peer is, so there is no record to
  // change.
  if (c->remote().empty()) return;
  // The peer's records change just when its last open connection goes; Teardown has already set
  // this one to kClosed, so it is not counted.
  if (CountConns(c->remote()) == 0) {
    store.SetConnected(c->remote(), false, StoreNow());
    pubsub_out.erase(c->remote());
    pubsub_opening.erase(c->remote());
    if (router) router->RemovePeer(c->remote());
  }
}

void Host::Impl::Dial(const PeerId& peer, std::vector<Multiaddr> addrs, std::size_t index,
                      Clock::time_point deadline,
                      std::function<void(std::shared_ptr<Conn>, Status)> done) {
  while (index < addrs.size() && !ToNetEndpoint(addrs[index])) ++index;
  // Tries the addresses one after another under a single deadline and calls done once at the end.
  // With three addresses where the first is not TCP, it skips to index 1; if that fails it calls
  // itself with 2, then with 3, which reaches the size, records the failed dial and answers "no
  // address answered".
  if (stopping || index >= addrs.size() || Clock::now() >= deadline) {
    store.DialFailed(peer, StoreNow());
    done(nullptr, Error{index >= addrs.size() ? "no address answered" : "dial timed out"});
    return;
  }
  // Being at our own limit says nothing about the peer, so DialFailed is not recorded.
  if (conns.size() >= opts.max_connections || handshakes >= opts.max_handshakes) {
    done(nullptr, Error{"too many connections"});
    return;
  }
  const net::Endpoint target = *ToNetEndpoint(addrs[index]);
  const tcp::endpoint ep = ToAsio(target);
  auto sock = std::make_shared<tcp::socket>(io);
  if (auto fd = net::TcpSocket(target.family()); fd.ok()) {
    asio::error_code ec;
    sock->assign(Protocol(target), fd->Release(), ec);
  }
  dialing.insert(sock);
  // At the deadline the timer closes the socket, which makes the connect complete with an error.
  // The next round then finds the deadline passed, or no address left, and reports the failure.
  auto timer = std::make_shared<asio::steady_timer>(io);
  timer->expires_at(deadline);
  timer->async_wait([sock](const asio::error_code& ec) {
    if (!ec) {
      asio::error_code ignored;
      sock->close(ignored);
    }
  });
  sock->async_connect(ep, [=, this, addrs = std::move(addrs),
                           done = std::move(done)](const asio::error_code& ec) mutable {
    timer->cancel();
    dialing.erase(sock);
    if (ec || stopping) {
      LogDebug("dial " + addrs[index].ToString() + ": " + ec.message());
      Dial(peer, std::move(addrs), index + 1, deadline, std::move(done));
      return;
    }
    // The peer we want is passed on to the Noise handshake. If the upgrade fails, the next address
    // is tried just as after a failed connect.
    StartConn(std::move(*sock), true, peer,
              [=, this, addrs = std::move(addrs), done = std::move(done)](std::shared_ptr<Conn> c,
                                                                          Status st) mutable {
                if (st) {
                  done(c, OkStatus());
                  return;
                }
                LogDebug("upgrade " + addrs[index].ToString() + ": " + st.message());
                Dial(peer, std::move(addrs), index + 1, deadline, std::move(done));
              });
  });
}

void Host::Impl::DialIfNeeded(const PeerId& peer, Clock::time_point deadline,
                              std::function<void(std::shared_ptr<Conn>, Status)> done) {
  // An open connection is used before back-off is looked at, so an earlier failed dial does not
  // block a peer that has since connected to us.
  if (auto c = FindConn(peer)) return done(c, OkStatus());
  if (store.InBackoff(peer, StoreNow())) return done(nullptr, Error{"peer is in dial back-off"});
  Dial(peer, DialAddrs(peer), 0, deadline, std::move(done));
}

void Host::Impl::OnIdentified(Conn& c, const std::vector<std::string>& protocols) {
  if (auto d = Dht()) {
    const bool speaks =
        std::find(protocols.begin(), protocols.end(), kad::kProtocolId) != protocols.end();
    // A full bucket pings its oldest entry: that waits on the network, so not here.
    if (!workers.TryPost([d, peer = c.remote(), speaks] { d->OnPeerIdentified(peer, speaks); })) {
      LogDebug("kad: worker queue full, identify of " + c.remote().ToString() + " not used");
    }
  }
  // Runs for the first Identify and for later pushes. A push from a peer that has just started to
  // speak pubsub opens the stream then; for a peer already served it changes nothing here.
  if (!router || pubsub_out.count(c.remote()) || pubsub_opening.count(c.remote())) return;
  auto listed = [&](const char* id) {
    return std::find(protocols.begin(), protocols.end(), id) != protocols.end();
  };
  std::vector<std::string> proposals;
  if (listed(pubsub::kMeshsubId)) proposals.push_back(pubsub::kMeshsubId);
  if (listed(pubsub::kFloodsubId)) proposals.push_back(pubsub::kFloodsubId);
  if (proposals.empty()) return;
  // Must come before OpenStream: if the stream cannot be opened, PubsubWriter::OnEnd runs inside
  // that call and removes the entry. Inserted afterwards, it would stay and block later attempts.
  pubsub_opening.insert(c.remote());
  c.OpenStream(std::move(proposals), std::make_unique<PubsubWriter>());
}

void Host::Impl::StartPubsub() {
  pubsub::Router::Env env;
  env.send = [this](const PeerId& peer, Bytes frame) {
    // A frame for a peer without an agreed stream, or whose connection has gone, is dropped
    // without a report to the router.
    auto it = pubsub_out.find(peer);
    if (it == pubsub_out.end()) return;
    if (auto c = it->second.conn.lock()) c->Write(it->second.id, frame);
  };
  env.disconnect = [this](const PeerId& peer) {
    for (const auto& c : std::vector<std::shared_ptr<Conn>>(conns.begin(), conns.end())) {
      if (c->remote() == peer) c->Close("too many invalid pubsub messages");
    }
  };
  env.offload = [this](std::function<void()> job) {
    // False when the queue is full, here and in deliver, so the router learns that its job was not
    // taken. The reactor does not wait for a place.
    return pubsub_workers.TryPost(std::move(job));
  };
  env.post = [this](std::function<void()> fn) { asio::post(io, std::move(fn)); };
  env.deliver = [this](std::function<void()> fn) { return pubsub_workers.TryPost(std::move(fn)); };
  router = std::make_unique<pubsub::Router>(opts.identity, std::move(env), opts.pubsub);
}

void Host::Impl::ScheduleHeartbeat() {
  heartbeat_timer.expires_after(opts.pubsub.heartbeat);
  heartbeat_timer.async_wait([this](const asio::error_code& ec) {
    if (ec || stopping) return;
    router->Heartbeat();
    ScheduleHeartbeat();
  });
}

// True if one of the peer's known addresses is one of our own interface addresses, so the peer
// seems to run on this machine. The store gets this as a hint when it lists the addresses to dial.
bool Host::Impl::IsLocal(const PeerId& peer) const {
  auto p = store.Get(peer);
  if (!p) return false;
  for (const auto& a : p->addrs) {
    auto ep = a.addr.TcpEndpoint();
    if (ep && std::find(local_ips.begin(), local_ips.end(), ep->AddressText()) != local_ips.end()) {
      return true;
    }
  }
  return false;
}

std::vector<Multiaddr> Host::Impl::DialAddrs(const PeerId& peer) const {
  return store.DialAddrs(peer, StoreNow(), IsLocal(peer));
}

void Host::Impl::Trim() {
  std::vector<std::shared_ptr<Conn>> open;
  for (const auto& c : conns) {
    if (c->phase() == Conn::Phase::kOpen) open.push_back(c);
  }
  // Nothing happens up to high_water; above it connections are closed down to low_water, the least
  // recently used first. With marks of 100 and 80 and 101 open, 21 are closed. Young and protected
  // connections are left out, so the count can stay above low_water.
  if (open.size() <= opts.high_water) return;
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Conn>> candidates;
  for (const auto& c : open) {
    if (now - c->opened() < opts.grace) continue;
    auto it = protection.find(c->remote());
    if (it != protection.end() && !it->second.empty()) continue;
    candidates.push_back(c);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a->last_used() < b->last_used(); });
  std::size_t count = open.size();
  for (const auto& c : candidates) {
    if (count <= opts.low_water) break;
    Count(&HostCounters::connections_trimmed);
    c->Close("trimmed by the connection manager");
    --count;
  }
}

void Host::Impl::ScheduleTrim() {
  trim_timer.expires_after(opts.trim_interval);
  trim_timer.async_wait([this](const asio::error_code& ec) {
    if (ec || stopping) return;
    Trim();
    // The store is swept at the first trim tick at least 60 seconds after the last sweep. The pace
    // follows the real clock, while the entries' age is judged by StoreNow, which a test may
    // inject.
    if (Clock::now() - last_sweep >= std::chrono::seconds(60)) {
      last_sweep = Clock::now();
      store.Sweep(StoreNow());
    }
    ScheduleTrim();
  });
}

void Host::Impl::PushIdentify() {
  // OpenStream can be called inside this loop because a failing connection leaves conns through a
  // posted task, not during the walk. Peers whose Identify has not arrived yet are skipped.
  for (const auto& c : conns) {
    if (c->phase() != Conn::Phase::kOpen) continue;
    bool listed = false;
    if (auto p = store.Get(c->remote())) {
      listed = std::find(p->protocols.begin(), p->protocols.end(), kIdentifyPushProtocolId) !=
               p->protocols.end();
    }
    if (listed) c->OpenStream({kIdentifyPushProtocolId}, std::make_unique<IdentifyPusher>());
  }
}

void Host::Impl::StopReactorSide() {
  // Set first, so the handlers that the cancels and closes below complete do not start new waits
  // or dials.
  stopping = true;
  trim_timer.cancel();
  heartbeat_timer.cancel();
  for (auto& a : acceptors) {
    asio::error_code ec;
    a->close(ec);
  }
  for (const auto& s : dialing) {
    asio::error_code ec;
    s->close(ec);
  }
  auto all = conns;
  for (const auto& c : all) c->Close("host stopping");
  // Without the work guard, io.run() returns once the remaining handlers are done, and that is how
  // Stop learns that the connections have finished.
  work.reset();
}

// ---- Host ----

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() { Stop(); }

Result<std::unique_ptr<Host>> Host::Start(HostOptions options) {
  if (!options.identity.valid()) return Error{"p2p host: no identity key"};
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl& d = *impl;
  for (const auto& text : d.opts.listen) {
    auto ma = Multiaddr::Parse(text);
    if (!ma) return Error{"p2p host: listen address " + text + ": " + ma.message()};
    auto at = ToNetEndpoint(*ma);
    if (!at) return Error{"p2p host: listen address " + text + ": not an ip4/ip6 tcp address"};
    auto fd = net::ListenTcp(*at);
    if (!fd.ok()) return Error{"p2p host: " + fd.message()};
    // The bound address is read back because the requested port may be 0; the kernel has then
    // picked the one that goes into listen_addrs.
    auto bound = net::LocalEndpoint(fd->get());
    if (!bound.ok()) return Error{"p2p host: listen on " + text + ": " + bound.message()};
    auto acc = std::make_unique<tcp::acceptor>(d.io);
    asio::error_code ec;
    acc->assign(Protocol(*at), fd->Release(), ec);
    if (ec) return Error{"p2p host: listen on " + text + ": " + ec.message()};
    const IpEndpoint local = FromNet(*bound);
    const bool any_v4 = !local.v6 && std::all_of(local.addr.begin(), local.addr.begin() + 4,
                                                 [](uint8_t b) { return b == 0; });
    if (any_v4) {
      for (const auto& a : net::InterfaceIPv4Addresses(local.port)) {
        d.listen_addrs.push_back(Multiaddr::FromTcpEndpoint(FromNet(a)));
      }
    } else {
      d.listen_addrs.push_back(Multiaddr::FromTcpEndpoint(local));
    }
    d.acceptors.push_back(std::move(acc));
  }
  for (const auto& i : net::UpIPv4Interfaces()) {
    if (!i.loopback) d.local_ips.push_back(i.address);
  }
  // All of this runs before the reactor thread exists, so it needs no lock. The handlers keep a
  // reference to the Impl; it stays valid because the Impl is on the heap and does not move when
  // its unique_ptr goes into the Host.
  for (auto& a : d.acceptors) d.Accept(*a);
  d.work.emplace(d.io.get_executor());
  d.ScheduleTrim();
  d.StartPubsub();
  d.ScheduleHeartbeat();
  // A std::thread cannot be joined with a time limit, so this promise lets Stop wait a bounded
  // time for io.run() to return.
  auto done = std::make_shared<std::promise<void>>();
  d.reactor_done = done->get_future();
  d.reactor = std::thread([&d, done] {
    d.io.run();
    done->set_value();
  });
  d.reactor_id = d.reactor.get_id();
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

const PeerId& Host::id() const { return impl_->self; }

std::vector<Multiaddr> Host::ListenAddrs() const { return impl_->listen_addrs; }

Status Host::Connect(const PeerId& peer, const std::vector<Multiaddr>& addrs, Deadline deadline) {
  if (peer == impl_->self) return Error{"p2p: cannot dial ourselves"};
  // A dial that failed lately is not repeated inside its back-off unless there is a new address.
  const auto known = impl_->store.DialAddrs(peer, impl_->StoreNow());
  // Addresses are compared without their peer id, so a known address with the id appended is not
  // new. An empty list has no new address, and back-off then applies.
  bool new_addr = false;
  for (const auto& a : addrs) {
    new_addr |= std::find(known.begin(), known.end(), a.WithoutPeerId()) == known.end();
  }
  if (!new_addr && impl_->store.InBackoff(peer, impl_->StoreNow())) {
    return Error{"p2p: " + peer.ToString() + " is in dial back-off"};
  }
  impl_->store.AddAddrs(peer, addrs, PeerStore::kForever, impl_->StoreNow());
  Impl* d = impl_.get();
  auto r = d->Call<Status>(
      [d, peer, deadline](auto reply) {
        d->DialIfNeeded(peer, deadline,
                        [reply](std::shared_ptr<Conn>, Status st) { reply(std::move(st)); });
      },
      deadline);
  if (!r) return Error{"p2p: connect timed out"};
  return *r;
}

bool Host::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                    std::optional<std::chrono::nanoseconds> ttl) {
  if (peer == impl_->self) return false;
  return impl_->store.AddAddrs(peer, addrs, ttl, impl_->StoreNow());
}

Status Host::Dial(const PeerId& peer, Deadline deadline) {
  if (peer == impl_->self) return Error{"p2p: cannot dial ourselves"};
  Impl* d = impl_.get();
  auto r = d->Call<Status>(
      [d, peer, deadline](auto reply) {
        // GetPeerInfo and Addrs use the same address list, so an empty answer there means that
        // Dial would fail here.
        if (!d->FindConn(peer) && d->DialAddrs(peer).empty()) {
          // Nothing to try is not a failed dial: no back-off for a peer we merely lack addresses
          // of.
          return reply(Status(Error{"p2p: no address known for " + peer.ToString()}));
        }
        d->DialIfNeeded(peer, deadline,
                        [reply](std::shared_ptr<Conn>, Status st) { reply(std::move(st)); });
      },
      deadline);
  if (!r) return Error{"p2p: dial timed out"};
  return *r;
}

discovery::PeerInfo Host::GetPeerInfo(const PeerId& peer) const {
  return {peer, impl_->DialAddrs(peer)};
}

bool Host::SendOneShot(const PeerId& peer, const std::string& protocol, BuildMessage build,
                       Deadline deadline) {
  Impl* d = impl_.get();
  // The connection is dialled if needed, then OneShotSender answers with true once it opens. False
  // also covers the deadline, and since the posted work goes on after that, the message may still
  // be sent.
  auto r = d->Call<bool>(
      [d, peer, protocol, build, deadline](auto reply) {
        d->DialIfNeeded(peer, deadline,
                        [d, protocol, build, reply](std::shared_ptr<Conn> c, Status st) {
                          if (!st || !c) return reply(false);
                          c->OpenStream({protocol}, std::make_unique<OneShotSender>(
                                                        build, [reply](bool ok) { reply(ok); },
                                                        d->io, d->opts.one_shot_linger));
                        });
      },
      deadline);
  return r.value_or(false);
}

void Host::HandleOneShot(const std::string& protocol, OneShotHandler handler) {
  {
    std::lock_guard lk(impl_->mu);
    // Replaces an earlier handler of the same name. The lock is released before the push is
    // posted, and OwnIdentify takes it again on the reactor.
    impl_->one_shot[protocol] = std::move(handler);
  }
  Impl* d = impl_.get();
  if (!d->stopped.load()) asio::post(d->io, [d] { d->PushIdentify(); });
}

Status Host::Subscribe(const std::string& topic, pubsub::Validator validator,
                       pubsub::Handler handler) {
  Impl* d = impl_.get();
  auto r =
      d->Call<Status>([d, topic, validator = std::move(validator), handler = std::move(handler)](
                          auto reply) { reply(d->router->Subscribe(topic, validator, handler)); },
                      Clock::now() + std::chrono::seconds(5));
  return r ? *r : Status(Error{"p2p: host stopped"});
}

Status Host::Publish(const std::string& topic, Bytes data) {
  Impl* d = impl_.get();
  auto r = d->Call<Status>(
      [d, topic, data = std::move(data)](auto reply) mutable {
        reply(d->router->Publish(topic, std::move(data)));
      },
      Clock::now() + std::chrono::seconds(5));
  return r ? *r : Status(Error{"p2p: host stopped"});
}

pubsub::RouterCounters Host::pubsub_counters() const {
  Impl* d = impl_.get();
  auto r = d->Call<pubsub::RouterCounters>([d](auto reply) { reply(d->router->counters()); },
                                           Clock::now() + std::chrono::seconds(5));
  return r.value_or(pubsub::RouterCounters{});
}

Result<std::chrono::nanoseconds> Host::Ping(const PeerId& peer, Deadline deadline) {
  Impl* d = impl_.get();
  using R = Result<std::chrono::nanoseconds>;
  auto r = d->Call<R>(
      [d, peer](auto reply) {
        auto c = d->FindConn(peer);
        // Does not dial: a ping needs an open connection.
        if (!c) return reply(R(Error{"ping: not connected"}));
        c->OpenStream({kPingProtocolId}, std::make_unique<PingRequester>(reply));
      },
      deadline);
  if (!r) return Error{"ping: timed out"};
  return std::move(*r);
}

Result<Bytes> Host::Sign(BytesView data) const { return impl_->opts.identity.Sign(data); }

bool Host::Verify(const PeerId& peer, BytesView data, BytesView signature) const {
  // Some peer ids contain the public key itself and can be checked without having met the peer.
  // For the others the key must be in the store, where OnConnReady puts it, so false can also mean
  // that the key is not known.
  if (auto inline_key = peer.InlinePublicKey()) {
    auto key = PublicKey::FromProto(*inline_key);
    return key.ok() && key->Verify(data, signature);
  }
  auto p = impl_->store.Get(peer);
  if (!p || !p->key) return false;
  return p->key->Verify(data, signature);
}

void Host::Protect(const PeerId& peer, const std::string& tag) {
  Impl* d = impl_.get();
  (void)d->Call<bool>(
      [d, peer, tag](auto reply) {
        // The same tag may be set several times and must be removed as often: after two calls with
        // one tag, the first Unprotect still returns true.
        ++d->protection[peer][tag];
        d->store.SetProtected(peer, true);
        reply(true);
      },
      Clock::now() + std::chrono::seconds(5));
}

bool Host::Unprotect(const PeerId& peer, const std::string& tag) {
  Impl* d = impl_.get();
  auto r = d->Call<bool>(
      [d, peer, tag](auto reply) {
        auto it = d->protection.find(peer);
        if (it == d->protection.end()) return reply(false);
        auto t = it->second.find(tag);
        // An unknown tag changes nothing. The result says whether the peer is still protected by
        // some tag, not whether this one was found.
        if (t != it->second.end() && --t->second <= 0) it->second.erase(t);
        if (it->second.empty()) d->protection.erase(it);
        const bool still = d->protection.count(peer) != 0;
        d->store.SetProtected(peer, still);
        reply(still);
      },
      Clock::now() + std::chrono::seconds(5));
  return r.value_or(false);
}

Connectedness Host::GetConnectedness(const PeerId& peer) const { return impl_->store.State(peer); }

std::vector<PeerId> Host::Peers() const { return impl_->store.Peers(); }

Multiaddr Host::Addrs(const PeerId& peer) const {
  auto all = impl_->DialAddrs(peer);
  return all.empty() ? Multiaddr() : all.front();
}

PeerStore::Counters Host::peer_store_counters() const { return impl_->store.counters(); }

std::vector<PeerId> Host::ConnectedPeers() const {
  std::vector<PeerId> out;
  for (const auto& id : impl_->store.Peers()) {
    if (impl_->store.State(id) == Connectedness::kConnected) out.push_back(id);
  }
  return out;
}

std::size_t Host::ConnectionCount() const {
  Impl* d = impl_.get();
  auto r = d->Call<std::size_t>(
      [d](auto reply) {
        std::size_t n = 0;
        for (const auto& c : d->conns) n += c->phase() == Conn::Phase::kOpen ? 1 : 0;
        reply(n);
      },
      Clock::now() + std::chrono::seconds(5));
  return r.value_or(0);
}

std::vector<std::string> Host::PeerProtocols(const PeerId& peer) const {
  auto p = impl_->store.Get(peer);
  return p ? p->protocols : std::vector<std::string>{};
}

std::string Host::PeerAgent(const PeerId& peer) const {
  auto p = impl_->store.Get(peer);
  return p ? p->agent : std::string{};
}

HostCounters Host::counters() const {
  std::lock_guard lk(impl_->mu);
  return impl_->counters;
}

Status Host::StartMdns(discovery::MdnsOptions options) {
  Impl* d = impl_.get();
  std::lock_guard lk(d->mdns_mu);
  // Tested under mdns_mu, while Stop sets the flag before it takes the same lock. Either this call
  // sees the flag, or Stop sees the service and stops it; one cannot be started behind Stop's
  // back.
  if (d->stopped.load()) return Error{"p2p: host stopped"};
  if (d->mdns) return Error{"p2p: mdns already running"};
  options.self = d->self;
  // Fixed once the listeners are open.
  options.addrs = [d] { return d->listen_addrs; };
  auto m = discovery::MdnsService::Start(std::move(options));
  if (!m) return m.error();
  d->mdns = std::move(*m);
  return OkStatus();
}

discovery::MdnsCounters Host::mdns_counters() const {
  std::lock_guard lk(impl_->mdns_mu);
  return impl_->mdns ? impl_->mdns->counters() : discovery::MdnsCounters{};
}

Status Host::StartDht(kad::DhtOptions options) {
  Impl* d = impl_.get();
  if (d->stopped.load()) return Error{"p2p: host stopped"};
  kad::DhtNetwork net;
  // Blocks its caller until the answer or the deadline, so it must run off the reactor; there Call
  // would return at once and the request would look timed out. This is why OnIdentified and
  // KadServer hand DHT work to the pool.
  net.send = [d](const kad::Candidate& peer, const Bytes& frame, bool want_reply,
                 Clock::time_point deadline) -> Result<std::optional<Bytes>> {
    // Addresses learned from other peers' answers are kept for ten minutes, while those given to
    // Connect are kept for good.
    if (!peer.addrs.empty())
      d->store.AddAddrs(peer.id, peer.addrs, std::chrono::minutes(10), d->StoreNow());
    using R = Result<std::optional<Bytes>>;
    auto r = d->Call<R>(
        [d, peer = peer.id, frame, want_reply, deadline](auto reply) {
          d->DialIfNeeded(
              peer, deadline,
              [d, frame, want_reply, deadline, reply](std::shared_ptr<Conn> c, Status st) {
                if (!st || !c) return reply(R(Error{"kad: dial: " + st.message()}));
                c->OpenStream({kad::kProtocolId}, std::make_unique<KadClient>(
                                                      frame, want_reply, reply, d->io, deadline));
              });
        },
        deadline);
    if (!r) return Error{"kad: request timed out"};
    return std::move(*r);
  };
  net.addrs_of = [d](const PeerId& p) { return d->store.DialAddrs(p, d->StoreNow()); };
  net.self_addrs = [d] { return d->listen_addrs; };
  auto dht = std::make_shared<kad::Dht>(d->self, options, std::move(net));
  {
    std::lock_guard lk(d->mu);
    // Two threads may both get this far; the check under the lock lets one of them publish its
    // DHT, and the other's is discarded.
    if (d->dht) return Error{"p2p: dht already running"};
    d->dht = dht;
    d->dht_server = !options.client_mode;
  }
  // Peers connected before the DHT started are told of now, and they learn of our protocol.
  std::vector<std::pair<PeerId, bool>> known;
  // Read after the DHT is published. A peer identified meanwhile may be reported twice, here and
  // by OnIdentified, but it is not missed, because the store is written before OnIdentified runs.
  for (const auto& id : d->store.Peers()) {
    auto p = d->store.Get(id);
    if (!p || p->state != Connectedness::kConnected) continue;
    known.emplace_back(id, std::find(p->protocols.begin(), p->protocols.end(), kad::kProtocolId) !=
                               p->protocols.end());
  }
  for (const auto& [id, speaks] : known) dht->OnPeerIdentified(id, speaks);
  // A client-mode DHT does not serve requests, so Protocols() has not changed and there is nothing
  // to push.
  if (!options.client_mode) asio::post(d->io, [d] { d->PushIdentify(); });
  return dht->Bootstrap();
}

Status Host::Advertise(const std::string& ns) {
  auto d = impl_->Dht();
  if (!d) return Error{"p2p: dht not running"};
  return d->Advertise(kad::RendezvousKey(ns));
}

Result<std::vector<discovery::PeerInfo>> Host::FindPeers(
    const std::string& ns, const std::function<void(const discovery::PeerInfo&)>& each) {
  auto d = impl_->Dht();
  if (!d) return Error{"p2p: dht not running"};
  std::vector<discovery::PeerInfo> out;
  auto r = d->FindProviders(kad::RendezvousKey(ns), [&](const kad::FoundProvider& p) {
    discovery::PeerInfo info{p.id, p.addrs};
    // The callback gets the provider as it is found, before the whole list is returned. If the
    // search fails, the caller gets the error and not the providers found so far.
    if (each) each(info);
    out.push_back(std::move(info));
  });
  if (!r) return r.error();
  return out;
}

kad::DhtCounters Host::dht_counters() const {
  auto d = impl_->Dht();
  return d ? d->counters() : kad::DhtCounters{};
}

void Host::Stop() {
  Impl* d = impl_.get();
  // The first caller does the work; later ones, the destructor's call among them, return at once.
  // From here on Call refuses new requests.
  if (d->stopped.exchange(true)) return;
  {
    std::lock_guard lk(d->mdns_mu);
    if (d->mdns) d->mdns->Stop();
  }
  // mDNS and the DHT stop first because both call into the host, and DHT requests need the reactor
  // to complete.
  if (auto dht = d->Dht()) dht->Stop();
  if (d->reactor.joinable()) {
    asio::post(d->io, [d] { d->StopReactorSide(); });
    // Connections finish their last writes (the GoAways); a peer that does not read gets a
    // second, then the reactor stops regardless.
    if (d->reactor_done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      d->io.stop();
    }
    d->reactor.join();
  }
  // The pools stop after the reactor has been joined, so it can no longer post to them. A job that
  // ends now may still post to io, which exists but is not run any more.
  d->workers.Stop();
  d->pubsub_workers.Stop();
  d->io.restart();
  d->acceptors.clear();
}

}  // namespace quorvane::p2p
