/*
 * Performs a three-message Noise handshake that proves each side's identity, then encrypts and
 * decrypts length-prefixed transport messages. CipherState pairs a key with a message counter, and
 * SymmetricState chains key material and a running transcript hash on top of it.
 * NoiseHandshake::State drives both through `step`, whose parity decides whose turn it is; an
 * error in Read or Write marks the handshake failed and later steps refuse to run. After Create,
 * callers use either Start and Feed, which handle framing and replies, or WriteMessage and
 * ReadMessage on bare messages. At step 3 Finish derives the two transport keys, which
 * TakeTransport hands over.
 */
#include "p2p/noise/noise.h"

#include <cstring>

#include "p2p/encoding/protobuf.h"

namespace quorvane::p2p {

namespace {

constexpr std::size_t kDhLen = 32;
constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};  // reserved by Noise

BytesView View(const Key32& k) { return BytesView(reinterpret_cast<const char*>(k.data()), 32); }

// Copies the first 32 bytes and ignores the rest; callers make sure that at least that many are
// there.
Key32 ToKey(BytesView b) {
  Key32 k{};
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

// Big-endian, so 300 goes out as 01 2c. n must not exceed 65535, or the high bits are lost.
void AppendFrameLength(Bytes& out, std::size_t n) {
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xff));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CipherState

CipherState::~CipherState() { Cleanse(k_); }

// The source's key is wiped, so one object alone continues the counter; two copies would encrypt
// different messages under the same key and nonce.
CipherState::CipherState(CipherState&& o) noexcept : k_(o.k_), has_key_(o.has_key_), n_(o.n_) {
  Cleanse(o.k_);
  o.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  // Without this check a self-assignment would wipe its own key.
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
  // No key exists until the first MixKey, and Noise then passes data through unchanged. This is
  // why the first handshake message carries no tag.
  if (!has_key_) {
    out.append(plaintext);
    return OkStatus();
  }
  if (n_ == kMaxNonce) return Error{"noise: nonce exhausted"};
  if (Status st = AeadEncrypt(k_, n_, ad, plaintext, out); !st) return st;
  // The nonce is not transmitted; each side counts for itself, so messages must be decrypted in
  // the order they were encrypted.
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
  // Reached only after the tag was verified, so a rejected message leaves the counter where it
  // was.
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
  // The chaining key and the transcript hash both start from the protocol name, so sides using
  // different names derive different keys.
  ck_ = h_;
}

SymmetricState::~SymmetricState() { Cleanse(ck_); }

// Derives the next chaining key and a new cipher key from the old chaining key and the new secret,
// so each key depends on all the secrets mixed before it. The cipher's counter restarts at 0.
void SymmetricState::MixKey(BytesView input_key_material) {
  Hash256 temp_k;
  NoiseHkdf(ck_, input_key_material, &ck_, &temp_k);
  cipher_.InitializeKey(temp_k);
  Cleanse(temp_k);
}

// Replaces h_ with SHA-256(h_ ‖ data). Both sides must mix the same bytes in the same order, or
// the next tag does not verify.
void SymmetricState::MixHash(BytesView data) {
  Bytes buf;
  buf.reserve(32 + data.size());
  buf.append(View(h_));
  buf.append(data);
  h_ = Sha256(buf);
}

Status SymmetricState::EncryptAndHash(BytesView plaintext, Bytes& out) {
  // `out` may already hold earlier parts of the message, such as the ephemeral key in message 2,
  // so only what is appended from here on gets hashed.
  const std::size_t start = out.size();
  const Hash256 ad = h_;
  if (Status st = cipher_.EncryptWithAd(View(ad), plaintext, out); !st) return st;
  MixHash(BytesView(out).substr(start));
  return OkStatus();
}

Status SymmetricState::DecryptAndHash(BytesView ciphertext, Bytes& out) {
  // The associated data is the hash before this ciphertext, and the ciphertext, not the plaintext,
  // is mixed in afterwards, matching EncryptAndHash.
  const Hash256 ad = h_;
  if (Status st = cipher_.DecryptWithAd(View(ad), ciphertext, out); !st) return st;
  MixHash(ciphertext);
  return OkStatus();
}

// Derives one key per direction from the final chaining key. The two sides must pass their cipher
// states in opposite order, which Finish takes care of.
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
  // The loop body runs at least once, so empty plaintext still produces a message that holds only
  // a tag. Longer input becomes several messages, each with its own length and nonce.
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
  // From here `in` may view pending_, so pending_ must not change until the loop is done.
  if (!pending_.empty()) {
    pending_.append(wire);
    in = pending_;
  }
  std::size_t used = 0;
  Status result = OkStatus();
  // For example, 00 20, 32 bytes and then a lone 00 move `used` from 0 to 34; the last byte waits
  // for the rest of its length.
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
  // Messages decrypted before the failing one have already been appended to `plaintext`.
  if (!result) {
    pending_.clear();
    return result;
  }
  // The pointers tell which buffer `in` views: pending_ drops its consumed front in place, while a
  // tail of `wire` has to be copied.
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
    // A repeated field replaces the earlier value. Presence is tracked by flag, so an empty field
    // counts as present and is left for CheckPayload to judge.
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
      // ok() can report on the whole nested message only after Next has walked to its end.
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
// Handshake

struct NoiseHandshake::State {
  explicit State(Options o) : opts(std::move(o)), ss(kNoiseProtocolName) {}

  Options opts;
  SymmetricState ss;
  // `s` is our static key pair and `e` our ephemeral one; `rs` and `re` hold the remote's public
  // halves.
  X25519KeyPair s;
  X25519KeyPair e;
  Key32 rs{};
  Key32 re{};
  int step = 0;  // messages done: 0, 1, 2, 3 (complete)
  bool failed = false;
  Bytes payload;  // ours, encoded
  PublicKey remote_key;
  PeerId remote_peer;
  CipherState c1, c2;
  Bytes inbuf;
  Bytes leftover;
  Hash256 final_hash{};

  bool initiator() const { return opts.role == Role::kInitiator; }
  // The initiator sends at steps 0 and 2, the responder at step 1. At step 1 the left side is
  // false, which equals initiator() only on the responder.
  bool our_turn() const { return (step % 2 == 0) == initiator(); }

  // Failure is final because the hash, keys and counters may already have moved on, so a step
  // cannot be repeated.
  Error Fail(Error e) {
    failed = true;
    return e;
  }

  // Every call changes the chaining key and the cipher key, so both sides must make these calls at
  // the same points of the handshake.
  Status MixDh(const Key32& priv, const Key32& pub) {
    auto shared = X25519(priv, pub);
    if (!shared) return Error{"noise: " + shared.message()};
    ss.MixKey(View(*shared));
    Cleanse(*shared);
    return OkStatus();
  }

  // The remote identity must have signed the prefix followed by the static key, which ties that
  // identity to the key used in the handshake. `rs` must be set before the call; Create builds the
  // same bytes for our own signature.
  Status CheckPayload(BytesView plaintext) {
    auto payload_msg = DecodeNoisePayload(plaintext);
    if (!payload_msg) return payload_msg.error();
    auto key = PublicKey::FromProto(payload_msg->identity_key);
    if (!key) return Error{"noise: bad identity key: " + key.message()};
    Bytes signed_data(kNoiseSignaturePrefix);
    signed_data.append(View(rs));
    if (!key->Verify(signed_data, payload_msg->identity_sig)) {
      return Error{"noise: identity signature does not match the static key"};
    }
    remote_key = std::move(*key);
    remote_peer = remote_key.ToPeerId();
    // Only an initiator compares ids, and only when it was given one to expect; otherwise
    // whichever identity signed is accepted.
    if (initiator() && opts.expected_remote && *opts.expected_remote != remote_peer) {
      return Error{"noise: peer id mismatch: expected " + opts.expected_remote->ToString() +
                   ", got " + remote_peer.ToString()};
    }
    return OkStatus();
  }

  // The initiator sends with the first key and the responder with the second. Swapping the
  // arguments makes c1 the sending state on both sides, so one side's c1 matches the other's c2.
  void Finish() {
    if (initiator()) {
      ss.Split(c1, c2);
    } else {
      ss.Split(c2, c1);  // c1: ours to send
    }
    final_hash = ss.handshake_hash();
    step = 3;
  }

  Result<Bytes> Write() {
    if (failed) return Error{"noise: handshake failed"};
    // A call out of turn fails the whole handshake, not just the call.
    if (step >= 3 || !our_turn()) return Fail(Error{"noise: not our turn to send"});
    Bytes out;
    switch (step) {
      case 0:  // -> e
        out.append(View(e.public_key));
        ss.MixHash(View(e.public_key));
        // With no key yet, this appends nothing, but it still mixes an empty string into the hash.
        // The reader does the same, and leaving it out on one side would make the hashes diverge.
        if (Status st = ss.EncryptAndHash(BytesView(), out); !st) return Fail(st.error());
        break;
      case 1:  // <- e, ee, s, es, payload
        out.append(View(e.public_key));
        ss.MixHash(View(e.public_key));
        // This first shared secret yields the key that encrypts our static key on the next line.
        // The second one, below, replaces it before the payload is encrypted.
        if (Status st = MixDh(e.private_key, re); !st) return Fail(st.error());
        if (Status st = ss.EncryptAndHash(View(s.public_key), out); !st) return Fail(st.error());
        if (Status st = MixDh(s.private_key, re); !st) return Fail(st.error());
        if (Status st = ss.EncryptAndHash(payload, out); !st) return Fail(st.error());
        break;
      case 2:  // -> s, se, payload
        // Still encrypted under the key that protected message 2's payload. That payload used
        // nonce 0, so this uses nonce 1.
        if (Status st = ss.EncryptAndHash(View(s.public_key), out); !st) return Fail(st.error());
        if (Status st = MixDh(s.private_key, re); !st) return Fail(st.error());
        if (Status st = ss.EncryptAndHash(payload, out); !st) return Fail(st.error());
        break;
    }
    if (out.size() > kNoiseMaxMessage) return Fail(Error{"noise: handshake message too large"});
    // The initiator finishes by sending message 3, the responder by reading it.
    if (++step == 3) Finish();
    return out;
  }

  Status Read(BytesView msg) {
    if (failed) return Error{"noise: handshake failed"};
    if (step >= 3 || our_turn()) return Fail(Error{"noise: unexpected handshake message"});
    if (msg.size() > kNoiseMaxMessage) return Fail(Error{"noise: handshake message too large"});
    Bytes plain;
    switch (step) {
      case 0: {  // -> e (responder reads)
        if (msg.size() < kDhLen) return Fail(Error{"noise: handshake message 1 too short"});
        re = ToKey(msg);
        ss.MixHash(msg.substr(0, kDhLen));
        // Whatever follows the ephemeral key is unencrypted here. It enters the hash and has its
        // size checked, but is not used otherwise.
        if (Status st = ss.DecryptAndHash(msg.substr(kDhLen), plain); !st) return Fail(st.error());
        if (plain.size() > kNoiseMaxHandshakePayload) {
          return Fail(Error{"noise: handshake payload too large"});
        }
        break;
      }
      case 1: {  // <- e, ee, s, es, payload (initiator reads)
        // The shortest form is a 32-byte ephemeral key, a 32-byte static key with its tag, and the
        // tag of an empty payload. Checking this first keeps the slices below in range.
        if (msg.size() < kDhLen + kDhLen + kAeadTagBytes + kAeadTagBytes) {
          return Fail(Error{"noise: handshake message 2 too short"});
        }
        re = ToKey(msg);
        ss.MixHash(msg.substr(0, kDhLen));
        if (Status st = MixDh(e.private_key, re); !st) return Fail(st.error());
        Bytes rs_bytes;
        if (Status st = ss.DecryptAndHash(msg.substr(kDhLen, kDhLen + kAeadTagBytes), rs_bytes);
            !st) {
          return Fail(st.error());
        }
        rs = ToKey(rs_bytes);
        // The same secret that Write computes from s.private_key and re; each side combines its
        // own private half with the other's public half.
        if (Status st = MixDh(e.private_key, rs); !st) return Fail(st.error());
        if (Status st = ss.DecryptAndHash(msg.substr(2 * kDhLen + kAeadTagBytes), plain); !st) {
          return Fail(st.error());
        }
        if (Status st = CheckPayload(plain); !st) return Fail(st.error());
        break;
      }
      case 2: {  // -> s, se, payload (responder reads)
        if (msg.size() < kDhLen + kAeadTagBytes + kAeadTagBytes) {
          return Fail(Error{"noise: handshake message 3 too short"});
        }
        Bytes rs_bytes;
        if (Status st = ss.DecryptAndHash(msg.substr(0, kDhLen + kAeadTagBytes), rs_bytes); !st) {
          return Fail(st.error());
        }
        rs = ToKey(rs_bytes);
        // Gives the secret the initiator got from its static private key and our ephemeral public
        // key, and so the key for the payload.
        if (Status st = MixDh(e.private_key, rs); !st) return Fail(st.error());
        if (Status st = ss.DecryptAndHash(msg.substr(kDhLen + kAeadTagBytes), plain); !st) {
          return Fail(st.error());
        }
        if (Status st = CheckPayload(plain); !st) return Fail(st.error());
        break;
      }
    }
    if (++step == 3) Finish();
    return OkStatus();
  }
};

Result<NoiseHandshake> NoiseHandshake::Create(Options options) {
  if (!options.identity.valid()) return Error{"noise: no identity key"};
  auto st = std::make_unique<State>(std::move(options));
  auto s = st->opts.static_private ? X25519FromPrivate(*st->opts.static_private) : X25519Generate();
  if (!s) return s.error();
  st->s.private_key = s->private_key;
  st->s.public_key = s->public_key;
  auto e = st->opts.ephemeral_private ? X25519FromPrivate(*st->opts.ephemeral_private)
                                      : X25519Generate();
  if (!e) return e.error();
  st->e.private_key = e->private_key;
  st->e.public_key = e->public_key;
  // Mixed in before any message, so both sides must supply the same prologue; a difference shows
  // up as a failed tag in message 2.
  st->ss.MixHash(st->opts.prologue);

  Bytes signed_data(kNoiseSignaturePrefix);
  signed_data.append(View(st->s.public_key));
  auto sig = st->opts.identity.Sign(signed_data);
  if (!sig) return Error{"noise: cannot sign the static key: " + sig.message()};
  // Built once here and sent in message 2 by a responder or in message 3 by an initiator.
  st->payload = EncodeNoisePayload({st->opts.identity.Public().ToProto(), std::move(*sig)});
  return NoiseHandshake(std::move(st));
}

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> s) : s_(std::move(s)) {}
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

// Does nothing for a responder, which first speaks when Feed brings it message 1.
Status NoiseHandshake::Start(Bytes& out) {
  if (!s_->initiator()) return OkStatus();
  auto msg = WriteMessage();
  if (!msg) return msg.error();
  AppendFrameLength(out, msg->size());
  out.append(*msg);
  return OkStatus();
}

Status NoiseHandshake::Feed(BytesView wire, Bytes& out) {
  State& st = *s_;
  if (st.failed) return Error{"noise: handshake failed"};
  // Transport data is kept as it came, still encrypted, for TakeLeftover.
  if (st.step >= 3) {
    st.leftover.append(wire);
    return OkStatus();
  }
  st.inbuf.append(wire);
  // Leaves room for two messages of the largest size with their length prefixes; beyond that the
  // handshake fails instead of buffering more.
  if (st.inbuf.size() > 2 + kNoiseMaxMessage + 2 + kNoiseMaxMessage) {
    return st.Fail(Error{"noise: too much data during the handshake"});
  }
  std::size_t used = 0;
  while (st.step < 3 && st.inbuf.size() - used >= 2) {
    const std::size_t n =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(st.inbuf[used])) << 8) |
        static_cast<std::uint8_t>(st.inbuf[used + 1]);
    if (st.inbuf.size() - used - 2 < n) break;
    if (Status r = st.Read(BytesView(st.inbuf).substr(used + 2, n)); !r) return r;
    used += 2 + n;
    // After a read it is our turn unless that was message 3: the responder answers message 1, and
    // the initiator answers message 2 and is then done, which ends the loop.
    if (st.step < 3) {
      auto msg = st.Write();
      if (!msg) return msg.error();
      AppendFrameLength(out, msg->size());
      out.append(*msg);
    }
  }
  // The peer's first transport messages may arrive together with the last handshake message, so
  // the unused bytes are passed on.
  if (st.step >= 3) {
    st.leftover.append(BytesView(st.inbuf).substr(used));
    // Swapping with an empty buffer releases the memory, which clear() need not do.
    Bytes().swap(st.inbuf);
  } else {
    st.inbuf.erase(0, used);
  }
  return OkStatus();
}

// These two work on bare messages; the two-byte length prefix is added and stripped only by Start
// and Feed.
Result<Bytes> NoiseHandshake::WriteMessage() { return s_->Write(); }
Status NoiseHandshake::ReadMessage(BytesView message) { return s_->Read(message); }

bool NoiseHandshake::complete() const { return s_->step >= 3 && !s_->failed; }
bool NoiseHandshake::failed() const { return s_->failed; }
const PeerId& NoiseHandshake::remote_peer() const { return s_->remote_peer; }
const PublicKey& NoiseHandshake::remote_identity() const { return s_->remote_key; }
const Hash256& NoiseHandshake::handshake_hash() const { return s_->final_hash; }

// Call it once, after complete() is true: earlier the cipher states have no keys, and afterwards
// they have been moved out.
NoiseTransport NoiseHandshake::TakeTransport() {
  return NoiseTransport(std::move(s_->c1), std::move(s_->c2));
}

// These bytes must go through the transport's Decrypt before later input, because the receive
// counter expects messages in order.
Bytes NoiseHandshake::TakeLeftover() { return std::move(s_->leftover); }

}  // namespace quorvane::p2p
