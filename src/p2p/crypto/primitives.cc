/*
 * Wraps OpenSSL for hashing, Noise key derivation, random bytes, X25519 and ChaCha20-Poly1305. The
 * functions are independent and keep no keys between calls; the one lasting object is a cipher
 * context per thread, which both AEAD functions set up anew for each message. Failures come back
 * as a Status, Result or bool, and the AEAD functions append to the caller's buffer and restore
 * its length when they fail. Choosing nonces is left to the caller, who must not encrypt twice
 * under the same key and nonce.
 */
#include "p2p/crypto/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <memory>

namespace quorvane::p2p {

namespace {

const unsigned char* U(BytesView v) { return reinterpret_cast<const unsigned char*>(v.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Four zero bytes, then the counter in little-endian order: n = 258 gives out[4] = 2, out[5] = 1
// and zeros elsewhere. Both sides must build it the same way or decryption fails.
void NonceBytes(std::uint64_t n, unsigned char out[12]) {
  for (int i = 0; i < 4; ++i) out[i] = 0;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

// One cipher context per thread: creating one per message costs an allocation on a path that
// runs for every transport frame.
EVP_CIPHER_CTX* ThreadCipherCtx() {
  // Being thread_local, the context needs no lock and is freed when the thread ends. It is null if
  // the allocation failed, which the callers check.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

Result<X25519KeyPair> PairFromPkey(EVP_PKEY* pkey) {
  X25519KeyPair kp;
  // n carries the buffer's capacity in and the written length out, so it is set again before the
  // second call.
  std::size_t n = kp.private_key.size();
  if (EVP_PKEY_get_raw_private_key(pkey, kp.private_key.data(), &n) != 1 || n != 32) {
    return Error{"x25519: cannot read private key"};
  }
  n = kp.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey, kp.public_key.data(), &n) != 1 || n != 32) {
    return Error{"x25519: cannot read public key"};
  }
  return kp;
}

}  // namespace

Hash256 Sha256(BytesView data) {
  Hash256 h;
  SHA256(U(data), data.size(), h.data());
  return h;
}

Hash256 HmacSha256(BytesView key, BytesView data) {
  Hash256 h;
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), h.data(), &n);
  return h;
}

// HMAC of the input under the chaining key gives temp, and temp then keys a chain: o1 = HMAC(temp,
// 1), o2 = HMAC(temp, o1 ‖ 2), o3 = HMAC(temp, o2 ‖ 3). out1 and out2 must not be null, while a
// null out3 skips the third step. Outputs are written after the inputs were last read, so out1 may
// be the chaining key itself.
void NoiseHkdf(const Hash256& chaining_key, BytesView ikm, Hash256* out1, Hash256* out2,
               Hash256* out3) {
  const BytesView ck(reinterpret_cast<const char*>(chaining_key.data()), chaining_key.size());
  Hash256 temp = HmacSha256(ck, ikm);
  const BytesView tk(reinterpret_cast<const char*>(temp.data()), temp.size());
  // Room for one 32-byte block and its counter byte; the first step has no earlier block and uses
  // one byte.
  unsigned char buf[33];
  buf[0] = 1;
  Hash256 o1 = HmacSha256(tk, BytesView(reinterpret_cast<char*>(buf), 1));
  std::copy(o1.begin(), o1.end(), buf);
  buf[32] = 2;
  Hash256 o2 = HmacSha256(tk, BytesView(reinterpret_cast<char*>(buf), 33));
  if (out3 != nullptr) {
    std::copy(o2.begin(), o2.end(), buf);
    buf[32] = 3;
    *out3 = HmacSha256(tk, BytesView(reinterpret_cast<char*>(buf), 33));
  }
  *out1 = o1;
  *out2 = o2;
  // temp is enough to recompute each output, so it is wiped along with the local copies.
  Cleanse(temp);
  Cleanse(o1);
  Cleanse(o2);
  Cleanse(buf, sizeof buf);
}

bool RandomBytes(std::uint8_t* out, std::size_t n) {
  // RAND_bytes takes an int, so a larger n is refused rather than truncated. On false, the
  // contents of `out` must not be used.
  return n <= INT_MAX && RAND_bytes(out, static_cast<int>(n)) == 1;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void Cleanse(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

Result<X25519KeyPair> X25519Generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Error{"x25519: key generation failed"};
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  return PairFromPkey(pkey.get());
}

// The public half is computed from the private key, so the pair matches without the caller
// supplying both.
Result<X25519KeyPair> X25519FromPrivate(const Key32& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!pkey) return Error{"x25519: invalid private key"};
  return PairFromPkey(pkey.get());
}

Result<Key32> X25519(const Key32& private_key, const Key32& peer_public) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!priv || !pub) return Error{"x25519: invalid key"};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key32 shared{};
  std::size_t n = shared.size();
  // OpenSSL refuses an all-zero result itself; the check below keeps that true whatever the
  // library version does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != 32) {
    return Error{"x25519: key agreement failed"};
  }
  // Folding the bytes together reads all 32 with no early exit, so the time taken does not show
  // where a non-zero byte sits. A low-order peer key gives zero whatever the private key is, so
  // such a result would hold no secret.
  unsigned char acc = 0;
  for (auto b : shared) acc |= b;
  if (acc == 0) return Error{"x25519: all-zero shared secret"};
  return shared;
}

// Appends ciphertext and tag to `out`. With 10 bytes already there and a 100-byte plaintext, the
// ciphertext fills offsets 10 to 109 and the tag starts at 110. The resize may move the buffer, so
// `plaintext` and `ad` must not point into it.
Status AeadEncrypt(const Key32& key, std::uint64_t nonce, BytesView ad, BytesView plaintext,
                   Bytes& out) {
  if (plaintext.size() > INT_MAX || ad.size() > INT_MAX) return Error{"aead: message too long"};
  unsigned char iv[12];
  NonceBytes(nonce, iv);
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  int len = 0;
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kAeadTagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  // The order is fixed: associated data goes in first, with a null output, then the plaintext, and
  // the tag can be read only after the final call.
  if (ctx == nullptr ||
      EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv) != 1 ||
      (!ad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, U(ad), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, dst, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagBytes, dst + plaintext.size()) != 1) {
    out.resize(start);
    return Error{"aead: encryption failed"};
  }
  return OkStatus();
}

Status AeadDecrypt(const Key32& key, std::uint64_t nonce, BytesView ad, BytesView ciphertext,
                   Bytes& out) {
  // Must precede the subtraction below, which would wrap around for a shorter input. Exactly one
  // tag's length is allowed and decrypts to nothing.
  if (ciphertext.size() < kAeadTagBytes) return Error{"aead: message shorter than its tag"};
  if (ciphertext.size() > INT_MAX || ad.size() > INT_MAX) return Error{"aead: message too long"};
  unsigned char iv[12];
  NonceBytes(nonce, iv);
  const std::size_t n = ciphertext.size() - kAeadTagBytes;
  unsigned char tag[kAeadTagBytes];
  // The tag is copied out because the ctrl call takes a non-const pointer and the input is a
  // read-only view.
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end(), tag);
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  int len = 0;
  const std::size_t start = out.size();
  out.resize(start + n);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  // The final call is what compares the tag, so it has to be set before that. Until it succeeds,
  // the bytes at dst are unauthenticated plaintext.
  if (ctx == nullptr ||
      EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv) != 1 ||
      (!ad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, U(ad), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(ctx, dst, &len, U(ciphertext), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, dst + len, &len) != 1) {
    // Wiped before the resize, since shrinking a string leaves the old bytes in its buffer.
    Cleanse(dst, n);
    out.resize(start);
    return Error{"aead: authentication failed"};
  }
  return OkStatus();
}

}  // namespace quorvane::p2p
