#include "common/safe_text.h"

#include <cstdint>
#include <cstring>

namespace quorvane {
namespace {

// Characters that end a URL's authority. None of them can stand unencoded in user information,
// so a password never runs past them (sub-delimiters such as ',' and ';' can, and do not end it).
bool EndsAuthority(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  return std::strchr("/?#\"<>\\[]{}|^`", c) != nullptr;
}

// The next password of a URL at or after `from`: [begin, end) within `text`; false when none.
bool NextPassword(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end) {
  for (;;) {
    const std::size_t scheme_end = text.find("://", from);
    if (scheme_end == std::string_view::npos) return false;
    const std::size_t authority = scheme_end + 3;
    std::size_t stop = authority;
    while (stop < text.size() && !EndsAuthority(static_cast<unsigned char>(text[stop]))) ++stop;
    // The last '@' ends the user information: an unencoded '@' in a password stays masked.
    const std::size_t at = text.rfind('@', stop - 1);
    if (at != std::string_view::npos && at >= authority && at < stop) {
      const std::size_t colon = text.find(':', authority);
      if (colon < at) {
        begin = colon + 1;
        end = at;
        return true;
      }
    }
    from = authority;
  }
}

// Length of the UTF-8 sequence at `p` (at most `n` bytes available) and its code point; 0 when
// the bytes are not UTF-8 (bad lead or continuation bytes, overlong forms, surrogates, beyond
// U+10FFFF).
std::size_t DecodeUTF8(const unsigned char* p, std::size_t n, std::uint32_t& cp) {
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (p[0] >= 0xc2 && p[0] <= 0xdf) {
    len = 2, cp = p[0] & 0x1f, min = 0x80;
  } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
    len = 3, cp = p[0] & 0x0f, min = 0x800;
  } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
    len = 4, cp = p[0] & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Walks `text`, calling `plain(begin, end)` for runs kept as they are and `escape(byte or code
// point, is_code_point)` for what must be escaped. Stops and returns false when `escape` does.
template <typename Plain, typename Escape>
bool Walk(std::string_view text, Plain plain, Escape escape) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = c < 0x80 ? 0 : DecodeUTF8(p + i, n - i, cp);
    if (len > 0 && !(cp >= 0x80 && cp <= 0x9f)) {
      i += len;
      continue;
    }
    plain(run, i);
    if (!escape(len > 0 ? cp : c, len > 0)) return false;
    i += len > 0 ? len : 1;
    run = i;
  }
  plain(run, n);
  return true;
}

}  // namespace

bool HasURLCredentials(std::string_view text) {
  std::size_t b = 0, e = 0;
  return NextPassword(text, 0, b, e);
}

std::string MaskURLCredentials(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  std::size_t b = 0, e = 0;
  while (NextPassword(text, done, b, e)) {
    out.append(text, done, b - done);
    out += kMaskedPassword;
    done = e;
  }
  out.append(text, done);
  return out;
}

bool HasControlBytes(std::string_view text) {
  return !Walk(
      text, [](std::size_t, std::size_t) {}, [](std::uint32_t, bool) { return false; });
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  Walk(
      text, [&](std::size_t b, std::size_t e) { out.append(text, b, e - b); },
      [&](std::uint32_t v, bool code_point) {
        if (code_point) {
          out += "\\u00";
        } else if (v == '\n') {
          out += "\\n";
          return true;
        } else if (v == '\r') {
          out += "\\r";
          return true;
        } else if (v == '\t') {
          out += "\\t";
          return true;
        } else {
          out += "\\x";
        }
        out += kHex[(v >> 4) & 0xf];
        out += kHex[v & 0xf];
        return true;
      });
  return out;
}

std::size_t UTF8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (p[0] < 0x80) return 1;
  std::uint32_t cp = 0;
  return DecodeUTF8(p, text.size(), cp);
}

bool IsUTF8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = UTF8SequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace quorvane
