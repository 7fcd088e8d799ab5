#include "common/base64.h"

#include <openssl/evp.h>

#include <climits>

namespace quorvane {

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock takes an int length; feed it whole groups of three below that.
  constexpr std::size_t kChunk = (INT_MAX / 4 / 3) * 3;
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3) + 1);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::string_view part = bytes.substr(at, kChunk);
    const std::size_t before = out.size();
    out.resize(before + 4 * ((part.size() + 2) / 3) + 1);  // room for the terminating NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + before),
                                  reinterpret_cast<const unsigned char*>(part.data()),
                                  static_cast<int>(part.size()));
    out.resize(before + static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean.push_back(c);
  }
  if (clean.empty()) return std::string();
  // Whole quads only, padding only at the end: EVP_DecodeBlock checks the characters but not
  // where '=' stands.
  if (clean.size() % 4 != 0 || clean.size() > static_cast<std::size_t>(INT_MAX)) {
    return MakeError("invalid base64 data");
  }
  std::size_t pad = 0;
  while (pad < 2 && clean[clean.size() - 1 - pad] == '=') ++pad;
  if (clean.find('=') < clean.size() - pad) return MakeError("invalid base64 data");
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return MakeError("invalid base64 data");
  // The decoder writes whole groups of three; the padding stands for bytes that are not there.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace quorvane
