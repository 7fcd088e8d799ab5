// Identity keys of the stack: the key protos (type + data) and the four key types peers may use.
// Secp256k1 signs and verifies through libsecp256k1 (deterministic ECDSA, low-S, DER); Ed25519,
// ECDSA P-256 and RSA go through OpenSSL 3.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "p2p/encoding/peer_id.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p {

enum class KeyType : std::uint8_t { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

const char* KeyTypeName(KeyType t);  // "RSA", "Ed25519", "Secp256k1", "ECDSA"

// Caps on key data from outside (an RSA-8192 private key in DER is under 5 KiB).
inline constexpr std::size_t kMaxKeyDataBytes = 8192;

// The key proto {1 Type, 2 Data}. Only the canonical form is accepted (both fields, in that
// order, once each), since peer identities are computed from these exact bytes.
struct KeyProto {
  KeyType type = KeyType::kSecp256k1;
  BytesView data;  // borrows from the decoded input
};
Bytes EncodeKeyProto(KeyType type, BytesView data);
Result<KeyProto> DecodeKeyProto(BytesView encoded);

class PublicKey {
 public:
  PublicKey();
  ~PublicKey();
  PublicKey(const PublicKey&);
  PublicKey& operator=(const PublicKey&);
  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;

  // Decodes a public-key proto of any of the four types (RSA keys of 2048 to 8192 bits).
  static Result<PublicKey> FromProto(BytesView encoded);
  // The type's raw data: 33 or 65 bytes for Secp256k1 (we always encode 33), 32 for Ed25519,
  // DER SubjectPublicKeyInfo for ECDSA and RSA.
  static Result<PublicKey> FromData(KeyType type, BytesView data);

  bool valid() const { return impl_ != nullptr; }
  KeyType type() const;
  // The canonical public-key proto (Secp256k1: compressed point, 37 bytes).
  const Bytes& ToProto() const;
  PeerId ToPeerId() const;

  // True when `signature` is a valid signature of `message` under this key. Secp256k1 and
  // ECDSA: DER over SHA-256 (high-S accepted); Ed25519: 64 bytes; RSA: PKCS#1 v1.5 SHA-256.
  bool Verify(BytesView message, BytesView signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.valid() == b.valid() && (!a.valid() || a.ToProto() == b.ToProto());
  }

  struct Impl;

 private:
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend class PrivateKey;
};

// A private key. Its bytes are cleared when the last copy goes and are never formatted; only
// ToProto (for the key file) hands them out.
class PrivateKey {
 public:
  PrivateKey();
  ~PrivateKey();
  PrivateKey(const PrivateKey&);
  PrivateKey& operator=(const PrivateKey&);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;

  // A new Secp256k1 key from the system's random source.
  static Result<PrivateKey> GenerateSecp256k1();
  // A Secp256k1 key from its 32 bytes (must pass the curve's range check).
  static Result<PrivateKey> Secp256k1FromBytes(BytesView secret);
  // An Ed25519 key from its 32-byte seed.
  static Result<PrivateKey> Ed25519FromSeed(BytesView seed);
  // Decodes a private-key proto of any type: Secp256k1 (32 bytes), Ed25519 (64 bytes: seed ‖
  // public key, or the older 96-byte form), ECDSA (DER EC private key, P-256), RSA (PKCS#1 DER).
  static Result<PrivateKey> FromProto(BytesView encoded);

  bool valid() const { return impl_ != nullptr; }
  KeyType type() const;
  const PublicKey& Public() const;
  PeerId ToPeerId() const { return Public().ToPeerId(); }

  // Signs `message` (Secp256k1: RFC 6979 deterministic, low-S, DER).
  Result<Bytes> Sign(BytesView message) const;

  // The private-key proto: secret material, for the key file only. The caller cleanses it.
  Bytes ToProto() const;

  struct Impl;

 private:
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorvane::p2p
