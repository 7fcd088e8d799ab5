// The symmetric primitives of the secure channel (OpenSSL 3): SHA-256, HMAC-SHA256, the Noise
// HKDF, X25519 and ChaCha20-Poly1305 (IETF), plus the system's random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p {

using Hash256 = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kAeadTagBytes = 16;

Hash256 Sha256(BytesView data);
Hash256 HmacSha256(BytesView key, BytesView data);

// HKDF as Noise defines it (RFC 5869 with the chaining key as salt and no info): two or three
// 32-byte outputs.
void NoiseHkdf(const Hash256& chaining_key, BytesView ikm, Hash256* out1, Hash256* out2,
               Hash256* out3 = nullptr);

// Fills `out` from the system's cryptographic random source; false when it fails.
bool RandomBytes(std::uint8_t* out, std::size_t n);

// Overwrites secrets before their memory is released.
void Cleanse(void* p, std::size_t n);
template <typename T, std::size_t N>
void Cleanse(std::array<T, N>& a) {
  Cleanse(a.data(), sizeof(T) * N);
}

struct X25519KeyPair {
  Key32 private_key{};
  Key32 public_key{};
  ~X25519KeyPair() { Cleanse(private_key); }
};

// A fresh key pair from the random source.
Result<X25519KeyPair> X25519Generate();
// The key pair of a given private key (tests and fixed-key vectors).
Result<X25519KeyPair> X25519FromPrivate(const Key32& private_key);
// The shared secret; fails on an all-zero result (a low-order peer key).
Result<Key32> X25519(const Key32& private_key, const Key32& peer_public);

// ChaCha20-Poly1305 (RFC 8439) with a 64-bit counter nonce as Noise uses it (4 zero bytes then
// the counter little-endian). Encrypt appends ciphertext ‖ tag to `out`; Decrypt appends the
// plaintext and fails on a bad tag (then nothing is appended).
Status AeadEncrypt(const Key32& key, std::uint64_t nonce, BytesView ad, BytesView plaintext,
                   Bytes& out);
Status AeadDecrypt(const Key32& key, std::uint64_t nonce, BytesView ad, BytesView ciphertext,
                   Bytes& out);

}  // namespace quorvane::p2p
