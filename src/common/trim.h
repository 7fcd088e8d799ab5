// Trimming of ASCII white space, as configuration files, device replies and operator input need.
#pragma once

#include <string_view>

namespace quorvane {

inline bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without leading and trailing spaces, tabs, line ends, vertical tabs and form feeds.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quorvane
