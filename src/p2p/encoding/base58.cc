/*
 * Converts bytes to Base58 text and back by treating the input as one big number and multiplying
 * and adding it into a buffer held least significant first. Leading zero bytes and leading '1'
 * characters are counted apart, since they add nothing to the number and would be lost. The buffer
 * is then written out in reverse.
 */
#include "p2p/encoding/base58.h"

#include <array>
#include <vector>

namespace quorvane::p2p {

namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Inverse of the alphabet, with -1 for every byte outside it.
constexpr std::array<std::int8_t, 256> MakeIndex() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i)
    t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kIndex = MakeIndex();
}  // namespace

Bytes Base58Encode(BytesView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.37: digits needed for the rest.
  std::vector<std::uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t used = 0;  // digits in use, least significant first
  // For 01 00 the first byte leaves digits {1}; the second gives 0 + 1 * 256 = 256, stored as 24
  // with carry 4, so the reversed output is "5R".
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = static_cast<std::uint8_t>(data[i]);
    for (std::size_t j = 0; j < used; ++j) {
      carry += static_cast<unsigned>(digits[j]) << 8;
      digits[j] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[used++] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  Bytes out(zeros, '1');
  out.reserve(zeros + used);
  for (std::size_t j = used; j-- > 0;) out.push_back(kAlphabet[digits[j]]);
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  if (text.empty()) return Error{"base58: empty text"};
  if (text.size() > kMaxBase58Text) return Error{"base58: text too long"};
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58) / log(256) < 0.733: bytes needed for the rest.
  std::vector<std::uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast keeps characters above 0x7f from becoming a negative index.
    const int d = kIndex[static_cast<std::uint8_t>(text[i])];
    if (d < 0) return MakeError("base58: invalid character at {}", i);
    unsigned carry = static_cast<unsigned>(d);
    // Multiplies the number so far by 58 and adds the digit: "5R" gives 4 * 58 + 24 = 256, bytes
    // {0, 1}, written out as 01 00.
    for (std::size_t j = 0; j < used; ++j) {
      carry += static_cast<unsigned>(bytes[j]) * 58;
      bytes[j] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes[used++] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
  }
  Bytes out(ones, '\0');
  out.reserve(ones + used);
  for (std::size_t j = used; j-- > 0;) out.push_back(static_cast<char>(bytes[j]));
  return out;
}

}  // namespace quorvane::p2p
