// A host on loopback against a hand-driven peer on a real TCP socket: malformed Noise handshake
// and transport messages close the connection, malformed Yamux frames end it with a
// protocol-error GoAway, bad stream negotiations reset only their stream. Every case is counted
// and the host keeps serving the next connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/fd.h"
#include "p2p/encoding/varint.h"
#include "p2p/host/host.h"
#include "p2p/mux/multistream.h"
#include "p2p/mux/yamux.h"
#include "p2p/noise/noise.h"

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;
using yamux::Type;

constexpr char kTestProtocol[] = "/quorvane/test/1.0.0";

Bytes Unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Frame(Type type, uint16_t flags, uint32_t id, uint32_t length, std::string_view body = {},
            uint8_t version = yamux::kVersion) {
  uint8_t h[yamux::kHeaderSize];
  yamux::EncodeHeader(yamux::Header{yamux::kVersion, type, flags, id, length}, h);
  h[0] = version;
  return Bytes(reinterpret_cast<const char*>(h), yamux::kHeaderSize) + Bytes(body);
}

// One multistream-select message: uvarint length, text, newline.
Bytes MsMessage(std::string_view text) {
  Bytes out;
  AppendUvarint(out, text.size() + 1);
  out.append(text);
  out.push_back('\n');
  return out;
}

// The handshake's messages 3 as this peer writes them: the payload it carries and a last
// change to the framed bytes.
struct HandshakeScript {
  // Builds the payload from our static key; empty: a correct one signed by the peer's identity.
  std::function<Bytes(const PrivateKey& id, const Key32& our_static)> payload;
  std::function<void(Bytes&)> tamper;
};

Bytes SignedPayload(const PrivateKey& id, const Key32& static_key) {
  Bytes data(kNoiseSignaturePrefix);
  data.append(reinterpret_cast<const char*>(static_key.data()), static_key.size());
  return EncodeNoisePayload({id.Public().ToProto(), *id.Sign(data)});
}

// A libp2p dialer driven by hand over a blocking socket: every step is explicit so a test can
// break any of them.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port, PrivateKey identity = *PrivateKey::GenerateSecp256k1())
      : identity_(std::move(identity)) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }

  // "/noise" on the raw socket, then the XX handshake with `script` for message 3.
  bool Secure(const HandshakeScript& script = {}) {
    if (!connected_ || !Select(kNoiseProtocolId, false)) return false;
    auto xx = NoiseXX::Create(true, std::nullopt, std::nullopt, "");
    if (!xx.ok()) return false;
    auto m1 = xx->WriteMessage("");
    if (!m1.ok() || !SendRaw(Framed(*m1))) return false;
    Bytes m2;
    if (!ReadNoiseMessage(m2) || !xx->ReadMessage(m2).ok()) return false;
    const Bytes payload = script.payload ? script.payload(identity_, xx->static_public())
                                         : SignedPayload(identity_, xx->static_public());
    auto m3 = xx->WriteMessage(payload);
    if (!m3.ok()) return false;
    Bytes framed = Framed(*m3);
    if (script.tamper) script.tamper(framed);
    if (!SendRaw(framed)) return false;
    noise_ = xx->TakeTransport();
    return true;
  }

  // Secure, then "/yamux/1.0.0" inside Noise.
  bool Upgrade() { return Secure() && Select("/yamux/1.0.0", true); }

  bool SendRaw(std::string_view bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool SendSecure(std::string_view plain) {
    Bytes wire;
    return noise_.Encrypt(plain, wire).ok() && SendRaw(wire);
  }
  // Encrypts `plain` and flips one bit of the ciphertext before sending it.
  bool SendTampered(std::string_view plain) {
    Bytes wire;
    if (!noise_.Encrypt(plain, wire).ok()) return false;
    wire[wire.size() / 2] ^= 0x10;
    return SendRaw(wire);
  }

  // True once the host has closed the connection (read gives EOF or a reset) within the
  // socket's time-out; decrypted bytes up to then are kept in plain_.
  bool AwaitClose() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      if (noise_ready()) (void)noise_.Decrypt(BytesView(buf, static_cast<std::size_t>(n)), plain_);
    }
  }

  // Reads and decrypts Yamux frames until one matches; false on close or time-out.
  std::optional<yamux::Header> AwaitFrame(const std::function<bool(const yamux::Header&)>& want) {
    for (;;) {
      while (plain_.size() >= yamux::kHeaderSize) {
        auto h = yamux::DecodeHeader(std::span<const uint8_t, yamux::kHeaderSize>(
            reinterpret_cast<const uint8_t*>(plain_.data()), yamux::kHeaderSize));
        if (!h.ok()) return std::nullopt;
        const std::size_t body = h->type == Type::kData ? h->length : 0;
        if (plain_.size() < yamux::kHeaderSize + body) break;
        plain_.erase(0, yamux::kHeaderSize + body);
        frames_.push_back(*h);
        if (want(*h)) return *h;
      }
      char buf[65536];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      if (!noise_.Decrypt(BytesView(buf, static_cast<std::size_t>(n)), plain_).ok()) {
        return std::nullopt;
      }
    }
  }

  // Frames read so far (for the GoAway that precedes a close).
  std::vector<yamux::Header> frames() {
    // Whatever arrived with the close is parsed too.
    std::vector<yamux::Header> out = frames_;
    std::size_t pos = 0;
    while (plain_.size() - pos >= yamux::kHeaderSize) {
      auto h = yamux::DecodeHeader(std::span<const uint8_t, yamux::kHeaderSize>(
          reinterpret_cast<const uint8_t*>(plain_.data()) + pos, yamux::kHeaderSize));
      if (!h.ok()) break;
      out.push_back(*h);
      pos += yamux::kHeaderSize + (h->type == Type::kData ? h->length : 0);
    }
    return out;
  }

  // A Yamux ping answered: the session is alive.
  bool PingAnswered(uint32_t value) {
    if (!SendSecure(Frame(Type::kPing, yamux::kSyn, 0, value))) return false;
    return AwaitFrame([&](const yamux::Header& h) {
             return h.type == Type::kPing && (h.flags & yamux::kAck) && h.length == value;
           })
        .has_value();
  }

 private:
  bool noise_ready() const { return noise_set_; }

  static Bytes Framed(const Bytes& m) {
    Bytes out;
    out.push_back(static_cast<char>(m.size() >> 8));
    out.push_back(static_cast<char>(m.size() & 0xff));
    return out + m;
  }

  bool ReadNoiseMessage(Bytes& out) {
    char buf[65536];
    for (;;) {
      if (raw_.size() >= 2) {
        const std::size_t len =
            (static_cast<uint8_t>(raw_[0]) << 8) | static_cast<uint8_t>(raw_[1]);
        if (raw_.size() >= 2 + len) {
          out = raw_.substr(2, len);
          raw_.erase(0, 2 + len);
          return true;
        }
      }
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      raw_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // multistream-select as dialer, on the raw socket or inside Noise.
  bool Select(const std::string& protocol, bool secure) {
    multistream::Dialer d({protocol});
    Bytes out;
    d.Start(out);
    if (!(secure ? SendSecure(out) : SendRaw(out))) return false;
    char buf[65536];
    for (;;) {
      out.clear();
      multistream::State st;
      if (secure) {
        st = d.Feed(plain_, out);
        plain_.clear();
      } else {
        st = d.Feed(raw_, out);
        raw_.clear();
      }
      if (st == multistream::State::kFailed) return false;
      if (st == multistream::State::kSelected) {
        (secure ? plain_ : raw_) = d.TakeRemainder();
        if (secure) noise_set_ = true;
        return true;
      }
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (secure) {
        if (!noise_.Decrypt(BytesView(buf, static_cast<std::size_t>(n)), plain_).ok()) return false;
      } else {
        raw_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  PrivateKey identity_;
  net::Fd fd_;
  bool connected_ = false;
  bool noise_set_ = false;
  NoiseTransport noise_;
  Bytes raw_, plain_;
  std::vector<yamux::Header> frames_;
};

class WireFaults : public testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.identity = *PrivateKey::GenerateSecp256k1();
    o.listen = {"/ip4/127.0.0.1/tcp/0"};
    auto h = Host::Start(std::move(o));
    ASSERT_TRUE(h.ok()) << h.message();
    host_ = std::move(*h);
    port_ = host_->ListenAddrs().at(0).TcpEndpoint()->port;
    host_->HandleOneShot(kTestProtocol, [this](const PeerId&, const Bytes& m, const ConnAddrs&) {
      std::lock_guard lk(mu_);
      received_.push_back(m);
      cv_.notify_all();
    });
  }

  // The host still takes a well-formed connection and its streams.
  void ExpectHostServes() {
    RawPeer good(port_);
    ASSERT_TRUE(good.Upgrade());
    EXPECT_TRUE(good.PingAnswered(99));
  }

  template <typename Pred>
  static bool Eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<Host> host_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> received_;
};

TEST_F(WireFaults, BadHandshakesAndTransportFramesCloseTheConnection) {
  const PrivateKey other = *PrivateKey::GenerateSecp256k1();
  struct Case {
    const char* name;
    HandshakeScript script;
    bool tamper_transport = false;
  };
  const std::vector<Case> cases = {
      {"flipped bit in message 3 (encrypted static key)",
       {nullptr, [](Bytes& m) { m[2 + 10] ^= 0x01; }}},
      {"flipped bit in message 3 (payload)", {nullptr, [](Bytes& m) { m[m.size() - 20] ^= 0x01; }}},
      {"identity signature over another static key",
       {[](const PrivateKey& id, const Key32&) { return SignedPayload(id, Key32{7}); }, nullptr}},
      {"signature by a key other than the one presented",
       {[&](const PrivateKey& id, const Key32& s) {
          Bytes data(kNoiseSignaturePrefix);
          data.append(reinterpret_cast<const char*>(s.data()), s.size());
          return EncodeNoisePayload({id.Public().ToProto(), *other.Sign(data)});
        },
        nullptr}},
      {"empty payload", {[](const PrivateKey&, const Key32&) { return Bytes(); }, nullptr}},
      {"flipped bit in a transport frame", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = host_->counters().handshake_failures;
    RawPeer p(port_);
    ASSERT_TRUE(p.Secure(c.script));
    if (c.tamper_transport) {
      ASSERT_TRUE(p.SendTampered(MsMessage("/multistream/1.0.0")));
    }
    EXPECT_TRUE(p.AwaitClose());
    EXPECT_TRUE(Eventually([&] { return host_->counters().handshake_failures == before + 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return host_->ConnectionCount() == 0; }));
  ExpectHostServes();
}

// Remote identities of every libp2p key type are accepted when they sign their static key; an
// RSA key from js is the one our own code never makes.
TEST_F(WireFaults, RsaIdentityThatSignsItsStaticKeyIsAccepted) {
  std::ifstream in(QV_P2P_FIXTURES);
  const auto fixtures = nlohmann::json::parse(in);
  std::optional<PrivateKey> rsa;
  for (const auto& k : fixtures["keys"]) {
    if (k["name"] == "rsa")
      rsa = *PrivateKey::FromProto(Unhex(k["private_proto"].get<std::string>()));
  }
  ASSERT_TRUE(rsa.has_value());
  RawPeer p(port_, *rsa);
  ASSERT_TRUE(p.Upgrade());
  EXPECT_TRUE(p.PingAnswered(5));
  EXPECT_EQ(host_->counters().handshake_failures, 0u);
  EXPECT_EQ(host_->GetConnectedness(rsa->ToPeerId()), Connectedness::kConnected);
}

TEST_F(WireFaults, MalformedYamuxFramesEndTheSessionWithProtocolError) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Bytes open1 = Frame(Type::kWindowUpdate, yamux::kSyn, 1, 0);
  const std::vector<Case> cases = {
      {"data past the window", open1 + Frame(Type::kData, 0, 1, yamux::kInitialWindow + 1)},
      {"data on stream 0", Frame(Type::kData, 0, 0, 4, "abcd")},
      {"SYN with the listener's parity", Frame(Type::kWindowUpdate, yamux::kSyn, 4, 0)},
      {"window past 2^32-1", open1 + Frame(Type::kWindowUpdate, 0, 1, 0xffffffffu)},
      {"version 1", Frame(Type::kPing, yamux::kSyn, 0, 1, {}, 1)},
      {"unknown type",
       [] {
         Bytes f = Frame(Type::kPing, yamux::kSyn, 0, 1);
         f[1] = 4;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = host_->counters().mux_errors;
    RawPeer p(port_);
    ASSERT_TRUE(p.Upgrade());
    ASSERT_TRUE(p.PingAnswered(1));
    ASSERT_TRUE(p.SendSecure(c.bytes));
    EXPECT_TRUE(p.AwaitClose());
    const auto frames = p.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, Type::kGoAway);
    EXPECT_EQ(frames.back().length, static_cast<uint32_t>(yamux::GoAwayCode::kProtocolError));
    EXPECT_TRUE(Eventually([&] { return host_->counters().mux_errors == before + 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return host_->ConnectionCount() == 0; }));
  ExpectHostServes();
}

TEST_F(WireFaults, BadStreamNegotiationResetsOnlyThatStream) {
  Bytes nine;
  for (int i = 0; i < 9; ++i) nine += MsMessage("/nope/" + std::to_string(i));
  struct Case {
    const char* name;
    Bytes payload;  // sent on a new stream after its SYN
  };
  const std::vector<Case> cases = {
      {"message without newline",
       [] {
         Bytes m = MsMessage("/multistream/1.0.0");
         m.back() = 'x';
         return m;
       }()},
      {"1,025-byte message", MsMessage("/multistream/1.0.0") + MsMessage(std::string(1024, 'p'))},
      {"ninth proposal", MsMessage("/multistream/1.0.0") + nine},
  };
  RawPeer p(port_);
  ASSERT_TRUE(p.Upgrade());
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = host_->counters().streams_failed_negotiation;
    const Bytes body = c.payload;
    ASSERT_TRUE(p.SendSecure(Frame(Type::kWindowUpdate, yamux::kSyn, id, 0) +
                             Frame(Type::kData, 0, id, static_cast<uint32_t>(body.size()), body)));
    EXPECT_TRUE(p.AwaitFrame(
        [&](const yamux::Header& h) { return h.stream_id == id && (h.flags & yamux::kRst); }));
    EXPECT_EQ(host_->counters().streams_failed_negotiation, before + 1);
    // The connection and its other streams go on.
    EXPECT_TRUE(p.PingAnswered(id));
    id += 2;
  }

  // A message reset midway never reaches the handler; the next whole one does.
  const Bytes select = MsMessage("/multistream/1.0.0") + MsMessage(kTestProtocol);
  ASSERT_TRUE(p.SendSecure(Frame(Type::kWindowUpdate, yamux::kSyn, id, 0) +
                           Frame(Type::kData, 0, id, select.size(), select) +
                           Frame(Type::kData, 0, id, 4, "part") +
                           Frame(Type::kWindowUpdate, yamux::kRst, id, 0)));
  id += 2;
  ASSERT_TRUE(p.SendSecure(Frame(Type::kWindowUpdate, yamux::kSyn, id, 0) +
                           Frame(Type::kData, 0, id, select.size(), select) +
                           Frame(Type::kData, yamux::kFin, id, 5, "whole")));
  std::unique_lock lk(mu_);
  ASSERT_TRUE(cv_.wait_for(lk, 5s, [&] { return !received_.empty(); }));
  EXPECT_EQ(received_, std::vector<Bytes>{"whole"});
}

}  // namespace
}  // namespace quorvane::p2p
