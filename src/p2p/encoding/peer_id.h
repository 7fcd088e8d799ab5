// Peer identities: a multihash of the peer's encoded public key (the identity multihash for a
// short encoding, SHA-256 otherwise), written in Base58.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p {

// Encoded keys of at most this many bytes are embedded in the identity as they are.
inline constexpr std::size_t kMaxInlineKeyBytes = 42;

class PeerId {
 public:
  PeerId() = default;

  // From the exact bytes of an encoded public key (the key proto).
  static PeerId FromPublicKeyProto(BytesView encoded_key);
  // From the multihash bytes: identity (00) of up to 42 bytes or sha2-256 (12 20) of 32.
  static Result<PeerId> FromBytes(BytesView bytes);
  // From the Base58 text ("16Uiu2HAm…", "12D3KooW…", "Qm…").
  static Result<PeerId> Parse(std::string_view text);

  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }
  std::string ToString() const;

  // The encoded public key carried by an identity multihash; none for hashed identities.
  std::optional<BytesView> InlinePublicKey() const;
  // True when `encoded_key` is the key this identity was made from.
  bool MatchesPublicKeyProto(BytesView encoded_key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

}  // namespace quorvane::p2p

template <>
struct std::hash<quorvane::p2p::PeerId> {
  std::size_t operator()(const quorvane::p2p::PeerId& id) const noexcept {
    return std::hash<std::string>()(id.bytes());
  }
};
