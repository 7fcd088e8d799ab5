/*
 * Turns key protos into usable key objects and back, and signs and verifies with them. Both key
 * classes hold a shared pointer to a const Impl, so copies share one key, while a
 * default-constructed or moved-from key has none. Incoming protos pass through DecodeKeyProto and
 * then a parser per type. A private key derives its public half through PublicKey::FromData, which
 * fixes the proto and peer id once. Sign and Verify branch on the stored type: Secp256k1 uses the
 * shared context from Secp(), the others an OpenSSL key. Digest and signature encoding must match
 * between the two for each type.
 */
#include "p2p/crypto/keys.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <secp256k1.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "p2p/crypto/primitives.h"
#include "p2p/encoding/protobuf.h"

namespace quorvane::p2p {

namespace {

const unsigned char* U(BytesView v) { return reinterpret_cast<const unsigned char*>(v.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Both bounds are inclusive: 2048 and 8192 bits pass, 2047 is refused.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

// One context for the process, read-only after creation and so shared by every thread. The
// randomisation blinds signing against side channels.
const secp256k1_context* Secp() {
  // Initialising a local static runs the lambda once even when threads race on the first call, so
  // no caller can see the context before its randomisation is finished.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<std::uint8_t, 32> seed{};
    // Without randomness the context still works, only unblinded.
    if (RandomBytes(seed.data(), seed.size()) && secp256k1_context_randomize(c, seed.data()) != 1) {
      std::abort();  // only fails on a context made for verification alone
    }
    Cleanse(seed);
    return c;
  }();
  return ctx;
}

// The curve may be reported under its OpenSSL name or its NIST name, so both spellings are
// matched. A key whose group name cannot be read, or does not fit the buffer, counts as
// unsupported.
bool SupportedEcCurve(EVP_PKEY* pkey) {
  char name[64] = {};
  std::size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, "group", name, sizeof name, &n) != 1) return false;
  const std::string_view g(name, n);
  return g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384" ||
         g == "secp521r1" || g == "P-521";
}

// The DER parsers accept more kinds of key than the proto type promises, so this ties the parsed
// key to its declared type. Without it, an EC key labelled RSA would be taken as it is. Anything
// but kRSA is held to the ECDSA rule, so callers pass just those two types.
Status CheckOpenSslKey(KeyType type, EVP_PKEY* pkey) {
  if (type == KeyType::kRSA) {
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return Error{"key: not an RSA key"};
    const int bits = EVP_PKEY_get_bits(pkey);
    if (bits < kMinRsaBits || bits > kMaxRsaBits) {
      return MakeError("key: RSA keys must have {} to {} bits, not {}", kMinRsaBits, kMaxRsaBits,
                       bits);
    }
    return OkStatus();
  }
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC || !SupportedEcCurve(pkey)) {
    return Error{"key: not an ECDSA key on P-256, P-384 or P-521"};
  }
  return OkStatus();
}

// EVP calls can return negative values on errors as well as 0 for a bad signature, hence the
// comparisons with 1. Errors and mismatches both come back as false.
bool OpenSslVerify(EVP_PKEY* pkey, const EVP_MD* md, BytesView message, BytesView signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) == 1 &&
         EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) ==
             1;
}

Result<Bytes> OpenSslSign(EVP_PKEY* pkey, const EVP_MD* md, BytesView message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The first EVP_DigestSign call has no output buffer and just reports the largest size the
  // signature can take; the second one signs.
  std::size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, U(message), message.size()) != 1) {
    return Error{"signing failed"};
  }
  Bytes sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, U(message),
                     message.size()) != 1) {
    return Error{"signing failed"};
  }
  // A DER-encoded ECDSA signature varies in length and can be shorter than the reported maximum.
  // The second call leaves the real length in n, and without this cut the signature would end in
  // stray zero bytes.
  sig.resize(n);
  return sig;
}

// Ed25519 hashes internally, and OpenSSL requires a null digest for it. Verify makes the same
// choice type by type.
const EVP_MD* DigestFor(KeyType t) { return t == KeyType::kEd25519 ? nullptr : EVP_sha256(); }

}  // namespace

const char* KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kRSA:
      return "RSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kSecp256k1:
      return "Secp256k1";
    case KeyType::kECDSA:
      return "ECDSA";
  }
  return "unknown";
}

Bytes EncodeKeyProto(KeyType type, BytesView data) {
  ProtoWriter w;
  w.Varint(1, static_cast<std::uint64_t>(type));
  w.BytesField(2, data);
  return w.Take();
}

// The returned data is a view into `encoded`, which must outlive it.
Result<KeyProto> DecodeKeyProto(BytesView encoded) {
  // An early bound on the input. The real overhead for 8192 data bytes is 5 bytes (two tags, one
  // type byte, a two-byte length), so 16 leaves slack and the exact data limit is checked at the
  // end.
  if (encoded.size() > kMaxKeyDataBytes + 16) return Error{"key: encoding too long"};
  ProtoReader r(encoded);
  ProtoField type_field, data_field;
  if (!r.Next(type_field) || type_field.number != 1 || type_field.type != WireType::kVarint) {
    return Error{"key: malformed key proto (type)"};
  }
  if (!r.Next(data_field) || data_field.number != 2 ||
      data_field.type != WireType::kLengthDelimited) {
    return Error{"key: malformed key proto (data)"};
  }
  ProtoField extra;
  // Next returning false can mean a clean end or a broken field, so ok() is needed to tell them
  // apart.
  if (r.Next(extra) || !r.ok()) return Error{"key: malformed key proto (trailing data)"};
  // This must come before the cast to the one-byte enum: 258 would otherwise be cut down to 2 and
  // pass as Secp256k1.
  if (type_field.value > 3) return MakeError("key: unknown key type {}", type_field.value);
  KeyProto kp{static_cast<KeyType>(type_field.value), data_field.bytes};
  // Identities hash these exact bytes: only the one canonical encoding is accepted.
  if (EncodeKeyProto(kp.type, kp.data) != encoded) return Error{"key: non-canonical key proto"};
  // Catches what the slack above lets through, such as 8200 data bytes in an 8205-byte encoding.
  if (kp.data.size() > kMaxKeyDataBytes) return Error{"key: key data too long"};
  return kp;
}

// ---------------------------------------------------------------------------------------------
// Public keys

struct PublicKey::Impl {
  KeyType type = KeyType::kSecp256k1;
  // The exact bytes that ToProto returns, that equality compares and that peer_id is computed
  // from.
  Bytes proto;
  // Filled for Secp256k1 only; for the other three types the key is in pkey and this stays zeroed.
  secp256k1_pubkey secp{};
  PkeyPtr pkey;
  PeerId peer_id;
};

PublicKey::PublicKey() = default;
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(const PublicKey&) = default;
PublicKey& PublicKey::operator=(const PublicKey&) = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;

Result<PublicKey> PublicKey::FromProto(BytesView encoded) {
  auto kp = DecodeKeyProto(encoded);
  if (!kp) return kp.error();
  return FromData(kp->type, kp->data);
}

// Builds the whole Impl before it is wrapped as const. An early return drops the half-built one,
// so a PublicKey from here has its parsed key, proto and peer id all set.
Result<PublicKey> PublicKey::FromData(KeyType type, BytesView data) {
  auto impl = std::make_shared<Impl>();
  impl->type = type;
  switch (type) {
    case KeyType::kSecp256k1:
      if ((data.size() != 33 && data.size() != 65) ||
          secp256k1_ec_pubkey_parse(Secp(), &impl->secp, U(data), data.size()) != 1) {
        return Error{"key: invalid Secp256k1 public key"};
      }
      break;
    case KeyType::kEd25519:
      if (data.size() != 32) return Error{"key: Ed25519 public keys are 32 bytes"};
      impl->pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(data), 32));
      if (!impl->pkey) return Error{"key: invalid Ed25519 public key"};
      break;
    case KeyType::kECDSA:
    case KeyType::kRSA: {
      if (data.size() > kMaxKeyDataBytes || data.size() > LONG_MAX) {
        return Error{"key: key data too long"};
      }
      // d2i_PUBKEY moves p past what it consumed. If p does not end exactly at the end of the
      // data, trailing bytes follow the key and it is refused, since they would otherwise enter
      // the proto and change the peer id.
      const unsigned char* p = U(data);
      impl->pkey.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size())));
      if (!impl->pkey || p != U(data) + data.size()) {
        return MakeError("key: invalid {} public key", KeyTypeName(type));
      }
      if (Status st = CheckOpenSslKey(type, impl->pkey.get()); !st) return st.error();
      break;
    }
  }
  // The proto is built from data as passed, and the peer id from that proto, so both are settled
  // here and later calls just read them.
  impl->proto = EncodeKeyProto(type, data);
  impl->peer_id = PeerId::FromPublicKeyProto(impl->proto);
  return PublicKey(std::shared_ptr<const Impl>(std::move(impl)));
}

// Needs a valid() key, unlike ToProto, ToPeerId and Verify, which also handle an empty one.
KeyType PublicKey::type() const { return impl_->type; }

// An empty key yields a reference to a static empty string, so the returned reference does not
// dangle. For a valid key it lasts as long as some copy shares the Impl.
const Bytes& PublicKey::ToProto() const {
  static const Bytes kEmpty;
  return impl_ ? impl_->proto : kEmpty;
}

PeerId PublicKey::ToPeerId() const { return impl_ ? impl_->peer_id : PeerId(); }

bool PublicKey::Verify(BytesView message, BytesView signature) const {
  if (!impl_) return false;
  switch (impl_->type) {
    case KeyType::kSecp256k1: {
      secp256k1_ecdsa_signature sig;
      if (secp256k1_ecdsa_signature_parse_der(Secp(), &sig, U(signature), signature.size()) != 1) {
        return false;
      }
      // Verification alone refuses high-S; any valid signature is accepted here.
      secp256k1_ecdsa_signature_normalize(Secp(), &sig, &sig);
      // libsecp256k1 takes a 32-byte digest, not the message, so the hashing is done here. Sign
      // hashes the same way.
      const Hash256 digest = Sha256(message);
      return secp256k1_ecdsa_verify(Secp(), &sig, digest.data(), &impl_->secp) == 1;
    }
    case KeyType::kEd25519:
      return signature.size() == 64 &&
             OpenSslVerify(impl_->pkey.get(), nullptr, message, signature);
    case KeyType::kECDSA:
    case KeyType::kRSA:
      // The padding is left at OpenSSL's default, which for RSA is PKCS#1 v1.5; OpenSslSign relies
      // on the same default.
      return OpenSslVerify(impl_->pkey.get(), EVP_sha256(), message, signature);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Private keys

struct PrivateKey::Impl {
  KeyType type = KeyType::kSecp256k1;
  Bytes data;  // the proto's Data field, secret
  // Null for Secp256k1, which signs straight from data.
  PkeyPtr pkey;
  PublicKey pub;
  // The body runs before the members are destroyed, so the bytes are overwritten while the string
  // still owns them. As copies share the Impl, this happens when the last one goes.
  ~Impl() { Cleanse(data.data(), data.size()); }
};

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(const PrivateKey&) = default;
PrivateKey& PrivateKey::operator=(const PrivateKey&) = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

Result<PrivateKey> PrivateKey::GenerateSecp256k1() {
  std::array<std::uint8_t, 32> secret{};
  // A random 32-byte value is unusable only if it is zero or not below the curve order, a chance
  // of roughly 1 in 2^128. A second round is thus hardly ever needed, and the limit just keeps the
  // loop finite.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!RandomBytes(secret.data(), secret.size())) break;
    if (secp256k1_ec_seckey_verify(Secp(), secret.data()) == 1) {
      auto key = Secp256k1FromBytes(BytesView(reinterpret_cast<char*>(secret.data()), 32));
      // The new key holds its own copy by now, so the stack copy can go; the failure path below
      // clears it too.
      Cleanse(secret);
      return key;
    }
  }
  Cleanse(secret);
  return Error{"failed to generate a Secp256k1 key: no random bytes"};
}

Result<PrivateKey> PrivateKey::Secp256k1FromBytes(BytesView secret) {
  if (secret.size() != 32 || secp256k1_ec_seckey_verify(Secp(), U(secret)) != 1) {
    return Error{"key: invalid Secp256k1 private key"};
  }
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(Secp(), &pub, U(secret)) != 1) {
    return Error{"key: invalid Secp256k1 private key"};
  }
  unsigned char compressed[33];
  // In: the buffer's capacity. Out: the bytes written, 33 for a compressed point.
  std::size_t n = sizeof compressed;
  secp256k1_ec_pubkey_serialize(Secp(), compressed, &n, &pub, SECP256K1_EC_COMPRESSED);
  // Going through FromData gives the public half the same proto and peer id as a key decoded from
  // a peer.
  auto pk =
      PublicKey::FromData(KeyType::kSecp256k1, BytesView(reinterpret_cast<char*>(compressed), n));
  if (!pk) return pk.error();
  auto impl = std::make_shared<Impl>();
  impl->type = KeyType::kSecp256k1;
  impl->data.assign(secret);
  impl->pub = std::move(*pk);
  return PrivateKey(std::shared_ptr<const Impl>(std::move(impl)));
}

Result<PrivateKey> PrivateKey::Ed25519FromSeed(BytesView seed) {
  if (seed.size() != 32) return Error{"key: Ed25519 seeds are 32 bytes"};
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), 32));
  if (!pkey) return Error{"key: invalid Ed25519 private key"};
  unsigned char pub[32];
  std::size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &n) != 1 || n != 32) {
    return Error{"key: invalid Ed25519 private key"};
  }
  auto pk = PublicKey::FromData(KeyType::kEd25519, BytesView(reinterpret_cast<char*>(pub), 32));
  if (!pk) return pk.error();
  auto impl = std::make_shared<Impl>();
  impl->type = KeyType::kEd25519;
  // Stored as seed then public key, 64 bytes, which is the layout FromProto reads back. A key read
  // in the 96-byte form is therefore written out in the 64-byte one.
  impl->data.assign(seed);
  impl->data.append(reinterpret_cast<char*>(pub), 32);
  impl->pkey = std::move(pkey);
  impl->pub = std::move(*pk);
  return PrivateKey(std::shared_ptr<const Impl>(std::move(impl)));
}

Result<PrivateKey> PrivateKey::FromProto(BytesView encoded) {
  auto kp = DecodeKeyProto(encoded);
  if (!kp) return kp.error();
  const BytesView data = kp->data;
  switch (kp->type) {
    case KeyType::kSecp256k1:
      return Secp256k1FromBytes(data);
    case KeyType::kEd25519: {
      // seed ‖ public key; older files repeat the public key once more (96 bytes).
      if (data.size() != 64 && data.size() != 96) {
        return Error{"key: Ed25519 private keys are 64 bytes"};
      }
      auto key = Ed25519FromSeed(data.substr(0, 32));
      if (!key) return key;
      // The public proto is four header bytes (tag, type, tag, length) followed by the 32 key
      // bytes, so skipping 4 leaves the raw key. The view points into `key`, which stays alive
      // through the comparison.
      const BytesView pub = BytesView(key->Public().ToProto()).substr(4);
      // The public key is derived from the seed, and the stored copies merely have to agree with
      // it, so a damaged file fails here rather than loading under another identity.
      if (data.substr(32, 32) != pub || (data.size() == 96 && data.substr(64) != pub)) {
        return Error{"key: Ed25519 private key does not match its public key"};
      }
      return key;
    }
    case KeyType::kECDSA:
    case KeyType::kRSA: {
      if (data.size() > LONG_MAX) return Error{"key: key data too long"};
      const int id = kp->type == KeyType::kRSA ? EVP_PKEY_RSA : EVP_PKEY_EC;
      const unsigned char* p = U(data);
      // PKCS#1 (RSA) or SEC1 (EC) DER; PKCS#8 is read as well.
      PkeyPtr pkey(d2i_PrivateKey(id, nullptr, &p, static_cast<long>(data.size())));
      if (!pkey) {
        // The failed attempt may have moved p, so the second parser starts again from the front.
        p = U(data);
        pkey.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
      }
      if (!pkey || p != U(data) + data.size()) {
        return MakeError("key: invalid {} private key", KeyTypeName(kp->type));
      }
      // The second parser picks the key kind from the DER itself, so the result may not be of the
      // declared type until this check has passed.
      if (Status st = CheckOpenSslKey(kp->type, pkey.get()); !st) return st.error();
      // With a null pointer, i2d_PUBKEY allocates the buffer itself. FromData copies what it
      // needs, so the buffer is freed right after it, before the error check, and no path leaks
      // it.
      unsigned char* der = nullptr;
      const int der_len = i2d_PUBKEY(pkey.get(), &der);
      if (der_len <= 0) return Error{"key: cannot encode the public key"};
      auto pk = PublicKey::FromData(
          kp->type, BytesView(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len)));
      OPENSSL_free(der);
      if (!pk) return pk.error();
      auto impl = std::make_shared<Impl>();
      impl->type = kp->type;
      // Keeps the DER as it was read, so ToProto gives back the same encoding, PKCS#8 included.
      impl->data.assign(data);
      impl->pkey = std::move(pkey);
      impl->pub = std::move(*pk);
      return PrivateKey(std::shared_ptr<const Impl>(std::move(impl)));
    }
  }
  return Error{"key: unknown key type"};
}

KeyType PrivateKey::type() const { return impl_->type; }

const PublicKey& PrivateKey::Public() const {
  static const PublicKey kNone;
  return impl_ ? impl_->pub : kNone;
}

Result<Bytes> PrivateKey::Sign(BytesView message) const {
  if (!impl_) return Error{"signing failed: no key"};
  if (impl_->type == KeyType::kSecp256k1) {
    const Hash256 digest = Sha256(message);
    secp256k1_ecdsa_signature sig;
    // No nonce function: RFC 6979, and the result is always low-S.
    if (secp256k1_ecdsa_sign(Secp(), &sig, digest.data(), U(impl_->data), nullptr, nullptr) != 1) {
      return Error{"signing failed"};
    }
    // 72 bytes is the DER maximum: a 2-byte header plus two integers of 2 + 33 bytes. With low-S
    // the second integer needs at most 32, so at most 71 are used.
    unsigned char der[72];
    std::size_t n = sizeof der;
    if (secp256k1_ecdsa_signature_serialize_der(Secp(), der, &n, &sig) != 1) {
      return Error{"signing failed"};
    }
    return Bytes(reinterpret_cast<char*>(der), n);
  }
  return OpenSslSign(impl_->pkey.get(), DigestFor(impl_->type), message);
}

// Returns a fresh copy of the secret that the Impl destructor does not reach. An empty key gives
// an empty string.
Bytes PrivateKey::ToProto() const {
  if (!impl_) return Bytes();
  return EncodeKeyProto(impl_->type, impl_->data);
}

}  // namespace quorvane::p2p
