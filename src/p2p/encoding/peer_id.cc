/*
 * Builds, checks and prints peer identities, each stored as a code byte, a length byte and then
 * either the encoded key itself or its SHA-256 digest. Text is decoded from Base58 and then passes
 * the same checks as raw bytes.
 */
#include "p2p/encoding/peer_id.h"

#include <openssl/sha.h>

#include "p2p/encoding/base58.h"

namespace quorvane::p2p {

namespace {
constexpr std::uint8_t kIdentityCode = 0x00;
constexpr std::uint8_t kSha256Code = 0x12;
constexpr std::uint8_t kSha256Length = 0x20;
}  // namespace

PeerId PeerId::FromPublicKeyProto(BytesView encoded_key) {
  Bytes b;
  // The size alone picks the form: a 36-byte key gives 38 bytes starting 00 24, and a 43-byte key
  // gives 34 bytes starting 12 20.
  if (encoded_key.size() <= kMaxInlineKeyBytes) {
    b.reserve(2 + encoded_key.size());
    b.push_back(static_cast<char>(kIdentityCode));
    b.push_back(static_cast<char>(encoded_key.size()));
    b.append(encoded_key);
  } else {
    b.resize(2 + SHA256_DIGEST_LENGTH);
    b[0] = static_cast<char>(kSha256Code);
    b[1] = static_cast<char>(kSha256Length);
    SHA256(reinterpret_cast<const unsigned char*>(encoded_key.data()), encoded_key.size(),
           reinterpret_cast<unsigned char*>(b.data() + 2));
  }
  return PeerId(std::move(b));
}

Result<PeerId> PeerId::FromBytes(BytesView bytes) {
  if (bytes.size() < 2) return Error{"peer id: too short"};
  const auto code = static_cast<std::uint8_t>(bytes[0]);
  const auto len = static_cast<std::uint8_t>(bytes[1]);
  if (code == kIdentityCode) {
    // One length byte: inline keys are at most 42 bytes.
    if (len == 0 || len > kMaxInlineKeyBytes) return Error{"peer id: bad identity length"};
    // The length byte must account for every remaining byte, so trailing data is refused.
    if (bytes.size() != 2u + len) return Error{"peer id: length mismatch"};
  } else if (code == kSha256Code) {
    if (len != kSha256Length || bytes.size() != 2u + kSha256Length) {
      return Error{"peer id: bad sha2-256 digest length"};
    }
  } else {
    return Error{"peer id: unsupported multihash"};
  }
  return PeerId(Bytes(bytes));
}

Result<PeerId> PeerId::Parse(std::string_view text) {
  auto raw = Base58Decode(text);
  if (!raw) return Error{"failed to parse peer id: " + raw.message()};
  auto id = FromBytes(*raw);
  if (!id) return Error{"failed to parse peer id: " + id.message()};
  return id;
}

std::string PeerId::ToString() const { return Base58Encode(bytes_); }

// The view points into this identity and must not outlive it. A default-constructed identity gives
// none.
std::optional<BytesView> PeerId::InlinePublicKey() const {
  if (bytes_.size() < 2 || static_cast<std::uint8_t>(bytes_[0]) != kIdentityCode) {
    return std::nullopt;
  }
  return BytesView(bytes_).substr(2);
}

// A digest cannot be turned back into a key, so the identity is derived again from the candidate
// and compared. An empty identity matches no key.
bool PeerId::MatchesPublicKeyProto(BytesView encoded_key) const {
  return !bytes_.empty() && FromPublicKeyProto(encoded_key) == *this;
}

}  // namespace quorvane::p2p
