// Hex text to bytes and back for the peer-to-peer tests.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::p2p::testing {

inline std::string Unhex(std::string_view h) {
  std::string out;
  // Setting bit 0x20 folds upper case into lower, so A and a both give 10. Characters are not
  // checked.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not become negative indexes.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace quorvane::p2p::testing
