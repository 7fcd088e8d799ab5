#include "p2p/noise/noise.h"

#include <cstring>

#include "p2p/encoding/protobuf.h"

namespace quorvane::p2p {

namespace {

constexpr std::size_t kDhLen = 32;
constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};  // reserved by Noise

BytesView View(const Key32& k) { return BytesView(reinterpret_cast<const char*>(k.data()), 32); }

Key32 ToKey(BytesView b) {
  Key32 k{};
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

void AppendFrameLength(Bytes& out, std::size_t n) {
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xff));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CipherState

CipherState::~CipherState() { Cleanse(k_); }

CipherState::CipherState(CipherState&& o) noexcept : k_(o.k_), has_key_(o.has_key_), n_(o.n_) {
  Cleanse(o.k_);
  o.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    k_ = o.k_;
    has_key_ = o.has_key_;
    n_ = o.n_;
    Cleanse(o.k_);
    o.has_key_ = false;
  }
  return *this;
}

void CipherState::InitializeKey(const Key32& k) {
  k_ = k;
  has_key_ = true;
  n_ = 0;
}

Status CipherState::EncryptWithAd(BytesView ad, BytesView plaintext, Bytes& out) {
  if (!has_key_) {
    out.append(plaintext);
    return OkStatus();
  }
  if (n_ == kMaxNonce) return Error{"noise: nonce exhausted"};
  if (Status st = AeadEncrypt(k_, n_, ad, plaintext, out); !st) return st;
  ++n_;
  return OkStatus();
}

Status CipherState::DecryptWithAd(BytesView ad, BytesView ciphertext, Bytes& out) {
  if (!has_key_) {
    out.append(ciphertext);
    return OkStatus();
  }
  if (n_ == kMaxNonce) return Error{"noise: nonce exhausted"};
  if (Status st = AeadDecrypt(k_, n_, ad, ciphertext, out); !st) {
    return Error{"noise: message failed authentication"};
  }
  ++n_;
  return OkStatus();
}

// ---------------------------------------------------------------------------------------------
// SymmetricState

SymmetricState::SymmetricState(std::string_view protocol_name) {
  if (protocol_name.size() <= h_.size()) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    h_ = Sha256(protocol_name);
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { Cleanse(ck_); }

void SymmetricState::MixKey(BytesView input_key_material) {
  Hash256 temp_k;
  NoiseHkdf(ck_, input_key_material, &ck_, &temp_k);
  cipher_.InitializeKey(temp_k);
  Cleanse(temp_k);
}

void SymmetricState::MixHash(BytesView data) {
  Bytes buf;
  buf.reserve(32 + data.size());
  buf.append(View(h_));
  buf.append(data);
  h_ = Sha256(buf);
}

Status SymmetricState::EncryptAndHash(BytesView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  const Hash256 ad = h_;
  if (Status st = cipher_.EncryptWithAd(View(ad), plaintext, out); !st) return st;
  MixHash(BytesView(out).substr(start));
  return OkStatus();
}

Status SymmetricState::DecryptAndHash(BytesView ciphertext, Bytes& out) {
  const Hash256 ad = h_;
  if (Status st = cipher_.DecryptWithAd(View(ad), ciphertext, out); !st) return st;
  MixHash(ciphertext);
  return OkStatus();
}

void SymmetricState::Split(CipherState& c1, CipherState& c2) {
  Hash256 k1, k2;
  NoiseHkdf(ck_, BytesView(), &k1, &k2);
  c1.InitializeKey(k1);
  c2.InitializeKey(k2);
  Cleanse(k1);
  Cleanse(k2);
}

// ---------------------------------------------------------------------------------------------
// Transport

Status NoiseTransport::Encrypt(BytesView plaintext, Bytes& out) {
  do {
    const BytesView chunk = plaintext.substr(0, kNoiseMaxPlaintext);
    plaintext.remove_prefix(chunk.size());
    AppendFrameLength(out, chunk.size() + kAeadTagBytes);
    if (Status st = send_.EncryptWithAd(BytesView(), chunk, out); !st) return st;
  } while (!plaintext.empty());
  return OkStatus();
}

Status NoiseTransport::Decrypt(BytesView wire, Bytes& plaintext) {
  // Whole messages straight from `wire` when nothing is pending; the rest waits in pending_.
  BytesView in = wire;
  if (!pending_.empty()) {
    pending_.append(wire);
    in = pending_;
  }
  std::size_t used = 0;
  Status result = OkStatus();
  while (in.size() - used >= 2) {
    const std::size_t n = (static_cast<std::size_t>(static_cast<std::uint8_t>(in[used])) << 8) |
                          static_cast<std::uint8_t>(in[used + 1]);
    if (in.size() - used - 2 < n) break;
    if (n < kAeadTagBytes) {
      result = Error{"noise: transport message shorter than its tag"};
      break;
    }
    if (Status st = recv_.DecryptWithAd(BytesView(), in.substr(used + 2, n), plaintext); !st) {
      result = st;
      break;
    }
    used += 2 + n;
  }
  if (!result) {
    pending_.clear();
    return result;
  }
  if (in.data() == pending_.data()) {
    pending_.erase(0, used);
  } else {
    pending_.assign(in.substr(used));
  }
  return OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Handshake payload

Bytes EncodeNoisePayload(const NoisePayload& p) {
  ProtoWriter w;
  w.BytesField(1, p.identity_key);
  w.BytesField(2, p.identity_sig);
  return w.Take();
}

Result<NoisePayload> DecodeNoisePayload(BytesView encoded) {
  if (encoded.size() > kNoiseMaxHandshakePayload)
    return Error{"noise: handshake payload too large"};
  NoisePayload p;
  bool has_key = false, has_sig = false;
  ProtoReader r(encoded);
  ProtoField f;
  while (r.Next(f)) {
    if (f.number == 1 || f.number == 2 || f.number == 4) {
      if (f.type != WireType::kLengthDelimited) return Error{"noise: malformed handshake payload"};
    }
    if (f.number == 1) {
      p.identity_key.assign(f.bytes);
      has_key = true;
    } else if (f.number == 2) {
      p.identity_sig.assign(f.bytes);
      has_sig = true;
    } else if (f.number == 4) {
      // Extensions (early muxer negotiation, WebTransport hashes): must parse, then ignored.
      ProtoReader ext = r.Nested(f);
      ProtoField e;
      while (ext.Next(e)) {
      }
      if (!ext.ok()) return Error{"noise: malformed handshake extensions"};
    }
  }
  if (!r.ok()) return Error{"noise: malformed handshake payload"};
  if (!has_key || !has_sig) return Error{"noise: handshake payload without identity"};
  return p;
}

// ---------------------------------------------------------------------------------------------
// The XX pattern

struct NoiseXX::Core {
  Core() : ss(kNoiseProtocolName) {}
  bool initiator = true;
  SymmetricState ss;
  X25519KeyPair s;
  X25519KeyPair e;
  Key32 rs{};
  Key32 re{};
  int step = 0;  // messages done: 0 to 3
  bool failed = false;
  CipherState c1, c2;
  Hash256 final_hash{};

  bool our_turn() const { return (step % 2 == 0) == initiator; }

  Error Fail(Error err) {
    failed = true;
    return err;
  }

  Status MixDh(const Key32& priv, const Key32& pub) {
    auto shared = X25519(priv, pub);
    if (!shared) return Error{"noise: " + shared.message()};
    ss.MixKey(View(*shared));
    Cleanse(*shared);
    return OkStatus();
  }

  void Advance() {
    if (++step < 3) return;
    ss.Split(c1, c2);
    final_hash = ss.handshake_hash();
  }

  Result<Bytes> Write(BytesView payload) {
    if (failed) return Error{"noise: handshake failed"};
    if (step >= 3 || !our_turn()) return Fail(Error{"noise: not our turn to send"});
    Bytes out;
    Status st = OkStatus();
    switch (step) {
      case 0:  // -> e
        out.append(View(e.public_key));
        ss.MixHash(View(e.public_key));
        break;
      case 1:  // <- e, ee, s, es
        out.append(View(e.public_key));
        ss.MixHash(View(e.public_key));
        st = MixDh(e.private_key, re);
        if (st) st = ss.EncryptAndHash(View(s.public_key), out);
        if (st) st = MixDh(s.private_key, re);
        break;
      case 2:  // -> s, se
        st = ss.EncryptAndHash(View(s.public_key), out);
        if (st) st = MixDh(s.private_key, re);
        break;
    }
    if (st) st = ss.EncryptAndHash(payload, out);
    if (!st) return Fail(st.error());
    if (out.size() > kNoiseMaxMessage) return Fail(Error{"noise: handshake message too large"});
    Advance();
    return out;
  }

  Result<Bytes> Read(BytesView msg) {
    if (failed) return Error{"noise: handshake failed"};
    if (step >= 3 || our_turn()) return Fail(Error{"noise: unexpected handshake message"});
    if (msg.size() > kNoiseMaxMessage) return Fail(Error{"noise: handshake message too large"});
    constexpr std::size_t kSealedKey = kDhLen + kAeadTagBytes;
    Bytes plain;
    Bytes rs_bytes;
    Status st = OkStatus();
    switch (step) {
      case 0:  // -> e (the responder reads)
        if (msg.size() < kDhLen) return Fail(Error{"noise: handshake message 1 too short"});
        re = ToKey(msg);
        ss.MixHash(msg.substr(0, kDhLen));
        msg.remove_prefix(kDhLen);
        break;
      case 1:  // <- e, ee, s, es (the initiator reads)
        if (msg.size() < kDhLen + kSealedKey + kAeadTagBytes) {
          return Fail(Error{"noise: handshake message 2 too short"});
        }
        re = ToKey(msg);
        ss.MixHash(msg.substr(0, kDhLen));
        st = MixDh(e.private_key, re);
        if (st) st = ss.DecryptAndHash(msg.substr(kDhLen, kSealedKey), rs_bytes);
        if (st) {
          rs = ToKey(rs_bytes);
          st = MixDh(e.private_key, rs);
        }
        msg.remove_prefix(kDhLen + kSealedKey);
        break;
      case 2:  // -> s, se (the responder reads)
        if (msg.size() < kSealedKey + kAeadTagBytes) {
          return Fail(Error{"noise: handshake message 3 too short"});
        }
        st = ss.DecryptAndHash(msg.substr(0, kSealedKey), rs_bytes);
        if (st) {
          rs = ToKey(rs_bytes);
          st = MixDh(e.private_key, rs);
        }
        msg.remove_prefix(kSealedKey);
        break;
    }
    if (st) st = ss.DecryptAndHash(msg, plain);
    if (!st) return Fail(st.error());
    Advance();
    return plain;
  }
};

Result<NoiseXX> NoiseXX::Create(bool initiator, std::optional<Key32> static_private,
                                std::optional<Key32> ephemeral_private, BytesView prologue) {
  auto core = std::make_unique<Core>();
  core->initiator = initiator;
  auto s = static_private ? X25519FromPrivate(*static_private) : X25519Generate();
  if (!s) return s.error();
  core->s.private_key = s->private_key;
  core->s.public_key = s->public_key;
  auto e = ephemeral_private ? X25519FromPrivate(*ephemeral_private) : X25519Generate();
  if (!e) return e.error();
  core->e.private_key = e->private_key;
  core->e.public_key = e->public_key;
  core->ss.MixHash(prologue);
  return NoiseXX(std::move(core));
}

NoiseXX::NoiseXX(std::unique_ptr<Core> c) : c_(std::move(c)) {}
NoiseXX::NoiseXX(NoiseXX&&) noexcept = default;
NoiseXX& NoiseXX::operator=(NoiseXX&&) noexcept = default;
NoiseXX::~NoiseXX() = default;

Result<Bytes> NoiseXX::WriteMessage(BytesView payload) { return c_->Write(payload); }
Result<Bytes> NoiseXX::ReadMessage(BytesView message) { return c_->Read(message); }
bool NoiseXX::initiator() const { return c_->initiator; }
bool NoiseXX::our_turn() const { return c_->step < 3 && c_->our_turn(); }
bool NoiseXX::complete() const { return c_->step >= 3 && !c_->failed; }
bool NoiseXX::failed() const { return c_->failed; }
int NoiseXX::messages_done() const { return c_->step; }
const Key32& NoiseXX::static_public() const { return c_->s.public_key; }
const Key32& NoiseXX::remote_static() const { return c_->rs; }
const Hash256& NoiseXX::handshake_hash() const { return c_->final_hash; }

NoiseTransport NoiseXX::TakeTransport() {
  // c1 carries initiator → responder.
  if (c_->initiator) return NoiseTransport(std::move(c_->c1), std::move(c_->c2));
  return NoiseTransport(std::move(c_->c2), std::move(c_->c1));
}

// ---------------------------------------------------------------------------------------------
// The libp2p handshake

struct NoiseHandshake::State {
  State(Options o, NoiseXX x) : opts(std::move(o)), xx(std::move(x)) {}

  Options opts;
  NoiseXX xx;
  Bytes payload;  // ours, encoded
  PublicKey remote_key;
  PeerId remote_peer;
  Bytes inbuf;
  Bytes leftover;
  bool failed = false;

  Error Fail(Error err) {
    failed = true;
    return err;
  }

  // The peer's payload proves that its identity key owns the static key it just sent.
  Status CheckPayload(BytesView plaintext) {
    auto msg = DecodeNoisePayload(plaintext);
    if (!msg) return msg.error();
    auto key = PublicKey::FromProto(msg->identity_key);
    if (!key) return Error{"noise: bad identity key: " + key.message()};
    Bytes signed_data(kNoiseSignaturePrefix);
    signed_data.append(View(xx.remote_static()));
    if (!key->Verify(signed_data, msg->identity_sig)) {
      return Error{"noise: identity signature does not match the static key"};
    }
    remote_key = std::move(*key);
    remote_peer = remote_key.ToPeerId();
    if (opts.role == Role::kInitiator && opts.expected_remote &&
        *opts.expected_remote != remote_peer) {
      return Error{"noise: peer id mismatch: expected " + opts.expected_remote->ToString() +
                   ", got " + remote_peer.ToString()};
    }
    return OkStatus();
  }

  Result<Bytes> Write() {
    if (failed) return Error{"noise: handshake failed"};
    // The first message carries no payload: nothing in it is encrypted yet.
    auto out = xx.WriteMessage(xx.messages_done() == 0 ? BytesView() : BytesView(payload));
    if (!out) return Fail(out.error());
    return out;
  }

  Status Read(BytesView msg) {
    if (failed) return Error{"noise: handshake failed"};
    const int step = xx.messages_done();
    auto plain = xx.ReadMessage(msg);
    if (!plain) return Fail(plain.error());
    if (step == 0) {
      if (plain->size() > kNoiseMaxHandshakePayload) {
        return Fail(Error{"noise: handshake payload too large"});
      }
      return OkStatus();
    }
    if (Status st = CheckPayload(*plain); !st) return Fail(st.error());
    return OkStatus();
  }
};

Result<NoiseHandshake> NoiseHandshake::Create(Options options) {
  if (!options.identity.valid()) return Error{"noise: no identity key"};
  auto xx = NoiseXX::Create(options.role == Role::kInitiator, options.static_private,
                            options.ephemeral_private, options.prologue);
  if (!xx) return xx.error();
  auto st = std::make_unique<State>(std::move(options), std::move(*xx));
  Bytes signed_data(kNoiseSignaturePrefix);
  signed_data.append(View(st->xx.static_public()));
  auto sig = st->opts.identity.Sign(signed_data);
  if (!sig) return Error{"noise: cannot sign the static key: " + sig.message()};
  st->payload = EncodeNoisePayload({st->opts.identity.Public().ToProto(), std::move(*sig)});
  return NoiseHandshake(std::move(st));
}

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> s) : s_(std::move(s)) {}
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

Status NoiseHandshake::Start(Bytes& out) {
  if (s_->opts.role != Role::kInitiator) return OkStatus();
  auto msg = WriteMessage();
  if (!msg) return msg.error();
  AppendFrameLength(out, msg->size());
  out.append(*msg);
  return OkStatus();
}

Status NoiseHandshake::Feed(BytesView wire, Bytes& out) {
  State& st = *s_;
  if (st.failed) return Error{"noise: handshake failed"};
  if (st.xx.complete()) {
    st.leftover.append(wire);
    return OkStatus();
  }
  st.inbuf.append(wire);
  // At most one message can be outstanding; more than one full message's worth is an attack.
  if (st.inbuf.size() > 2 * (2 + kNoiseMaxMessage)) {
    return st.Fail(Error{"noise: too much data during the handshake"});
  }
  std::size_t used = 0;
  while (!st.xx.complete() && st.inbuf.size() - used >= 2) {
    const std::size_t n =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(st.inbuf[used])) << 8) |
        static_cast<std::uint8_t>(st.inbuf[used + 1]);
    if (st.inbuf.size() - used - 2 < n) break;
    if (Status r = st.Read(BytesView(st.inbuf).substr(used + 2, n)); !r) return r;
    used += 2 + n;
    if (!st.xx.complete()) {
      auto msg = st.Write();
      if (!msg) return msg.error();
      AppendFrameLength(out, msg->size());
      out.append(*msg);
    }
  }
  if (st.xx.complete()) {
    st.leftover.append(BytesView(st.inbuf).substr(used));
    Bytes().swap(st.inbuf);
  } else {
    st.inbuf.erase(0, used);
  }
  return OkStatus();
}

Result<Bytes> NoiseHandshake::WriteMessage() { return s_->Write(); }
Status NoiseHandshake::ReadMessage(BytesView message) { return s_->Read(message); }

bool NoiseHandshake::complete() const { return s_->xx.complete() && !s_->failed; }
bool NoiseHandshake::failed() const { return s_->failed || s_->xx.failed(); }
const PeerId& NoiseHandshake::remote_peer() const { return s_->remote_peer; }
const PublicKey& NoiseHandshake::remote_identity() const { return s_->remote_key; }
const Hash256& NoiseHandshake::handshake_hash() const { return s_->xx.handshake_hash(); }
NoiseTransport NoiseHandshake::TakeTransport() { return s_->xx.TakeTransport(); }
Bytes NoiseHandshake::TakeLeftover() { return std::move(s_->leftover); }

}  // namespace quorvane::p2p
