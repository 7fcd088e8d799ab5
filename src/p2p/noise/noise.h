// The secure channel of peer connections ("/noise"): Noise_XX_25519_ChaChaPoly_SHA256 with the
// libp2p handshake payload, as a pure state machine. Bytes from the wire go in, bytes for the
// wire come out; the caller owns sockets and timers.
//
//   initiator                      responder
//   -> e                           (payload empty)
//   <- e, ee, s, es, payload       (payload: identity key + signature over the static key)
//   -> s, se, payload
//
// Every message on the wire is a 16-bit big-endian length followed by that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/primitives.h"
#include "p2p/encoding/peer_id.h"

namespace quorvane::p2p {

inline constexpr char kNoiseProtocolId[] = "/noise";
inline constexpr char kNoiseProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr char kNoiseSignaturePrefix[] = "noise-libp2p-static-key:";
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kAeadTagBytes;
// Handshake payloads (identity key, signature, extensions) larger than this are refused.
inline constexpr std::size_t kNoiseMaxHandshakePayload = 8192;

// A key and a nonce counter (Noise's CipherState).
class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;

  void InitializeKey(const Key32& k);
  bool HasKey() const { return has_key_; }
  std::uint64_t nonce() const { return n_; }
  void SetNonce(std::uint64_t n) { n_ = n; }
  // Without a key the plaintext passes unchanged. Fails once the nonce is exhausted.
  Status EncryptWithAd(BytesView ad, BytesView plaintext, Bytes& out);
  // Fails on a bad tag; the nonce advances only on success.
  Status DecryptWithAd(BytesView ad, BytesView ciphertext, Bytes& out);

 private:
  Key32 k_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

// Chaining key, handshake hash and the cipher (Noise's SymmetricState).
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();

  void MixKey(BytesView input_key_material);
  void MixHash(BytesView data);
  Status EncryptAndHash(BytesView plaintext, Bytes& out);
  Status DecryptAndHash(BytesView ciphertext, Bytes& out);
  // The two transport ciphers: (initiator → responder, responder → initiator).
  void Split(CipherState& c1, CipherState& c2);

  const Hash256& handshake_hash() const { return h_; }
  const Hash256& chaining_key() const { return ck_; }

 private:
  Hash256 ck_{};
  Hash256 h_{};
  CipherState cipher_;
};

// The two directions of an established channel.
class NoiseTransport {
 public:
  NoiseTransport() = default;
  NoiseTransport(CipherState send, CipherState recv)
      : send_(std::move(send)), recv_(std::move(recv)) {}

  // Appends `plaintext` to `out` as framed messages of at most kNoiseMaxPlaintext bytes each;
  // empty plaintext makes one empty message.
  Status Encrypt(BytesView plaintext, Bytes& out);
  // Takes bytes as they come from the wire and appends the plaintext of every complete message
  // to `plaintext`; a partial message waits for more. An error (bad tag) means the connection
  // must be closed.
  Status Decrypt(BytesView wire, Bytes& plaintext);
  // Bytes of an incomplete message waiting for the rest.
  std::size_t buffered() const { return pending_.size(); }

 private:
  CipherState send_;
  CipherState recv_;
  Bytes pending_;
  Bytes scratch_;
};

// The libp2p handshake over Noise XX.
class NoiseHandshake {
 public:
  enum class Role { kInitiator, kResponder };

  struct Options {
    Role role = Role::kInitiator;
    PrivateKey identity;
    // Initiator: the identity the dialled address names; a different responder fails.
    std::optional<PeerId> expected_remote;
    // Fixed X25519 keys instead of fresh random ones (test vectors, fuzzing).
    std::optional<Key32> static_private;
    std::optional<Key32> ephemeral_private;
    Bytes prologue;  // empty on libp2p connections
  };

  // Fails when no X25519 key can be made or the identity cannot sign.
  static Result<NoiseHandshake> Create(Options options);

  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  ~NoiseHandshake();

  // Initiator: appends the first message (framed) to `out`. Responder: nothing to send yet.
  Status Start(Bytes& out);
  // Bytes from the wire. Appends framed replies to `out`. Any error ends the handshake and the
  // connection must be closed. Bytes that follow the last handshake message are kept
  // (TakeLeftover): they are the first transport messages.
  Status Feed(BytesView wire, Bytes& out);

  // One unframed message at a time (the framing of Feed left out).
  Result<Bytes> WriteMessage();
  Status ReadMessage(BytesView message);

  bool complete() const;
  bool failed() const;

  // After completion: who the peer is, the channel, and bytes received past the handshake.
  const PeerId& remote_peer() const;
  const PublicKey& remote_identity() const;
  const Hash256& handshake_hash() const;
  NoiseTransport TakeTransport();
  Bytes TakeLeftover();

  struct State;

 private:
  explicit NoiseHandshake(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The handshake payload {1 identity_key, 2 identity_sig, 4 extensions}.
struct NoisePayload {
  Bytes identity_key;
  Bytes identity_sig;
};
Bytes EncodeNoisePayload(const NoisePayload& p);
Result<NoisePayload> DecodeNoisePayload(BytesView encoded);

}  // namespace quorvane::p2p
