// Base58 with the Bitcoin alphabet: the text form of peer identities.
#pragma once

#include <cstddef>

#include "common/result.h"
#include "p2p/encoding/varint.h"

namespace quorvane::p2p {

// Longer texts are refused before any work (a peer ID is 46 to 53 characters).
inline constexpr std::size_t kMaxBase58Text = 256;

Bytes Base58Encode(BytesView data);

// Fails on a character outside the alphabet, an empty text or one longer than kMaxBase58Text.
Result<Bytes> Base58Decode(std::string_view text);

}  // namespace quorvane::p2p
