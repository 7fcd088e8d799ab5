// ASCII case folding for protocol tokens, header names, hex digests and operator keywords: the
// same answer in every locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvane {

constexpr char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z lowered; every other byte kept.
inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

// Whether `a` and `b` are equal with A-Z and a-z taken as the same.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToLowerASCII(x) == ToLowerASCII(y);
         });
}

}  // namespace quorvane
