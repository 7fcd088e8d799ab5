/*
 * Renders numbers, quoted strings, timestamps and title case as Go prints them, and parses RFC
 * 3339 text. Floats are reduced to their shortest digits and then laid out by PutE or PutF. A
 * system_clock time passes through Split and a GoTime directly through SplitSeconds; both then
 * share the Put writers, which append at a caller's pointer without a bounds check and return the
 * new write position, so each caller must size its buffer for the longest result. Quote and
 * TitleCase walk their input with DecodeRune. Apart from constants, the one thing kept between
 * calls is the start time behind GoMonotonicSuffix.
 */
#include "common/gofmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

namespace quorvane {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// ---- UTF-8 -------------------------------------------------------------------------------------

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// ---- floats ------------------------------------------------------------------------------------

// Shortest round-trip decimal digits of a finite value: value = 0.d[0]d[1]... * 10^dp.
struct Digits {
  // Holds characters '0' to '9', not terminated; nd is their count.
  char d[32];
  int nd = 0;
  // Position of the decimal point relative to d: 123.45 is "12345" with dp 3, and 0.00123 is "123"
  // with dp -2.
  int dp = 0;
  bool neg = false;
};

// The type of `v` decides the digits: 0.1f yields "1", while the same value widened to double
// would need many more digits to round-trip. NaN and infinities have no digits and must be
// filtered out by the caller.
template <typename F>
Digits ShortestDigits(F v) {
  // Scientific form is the only to_chars layout whose digits are always the shortest ones; the
  // fixed layout prints the exact integer part of large values, which Go does not.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  if (*p == '-') {
    out.neg = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.nd++] = *p;
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is parsed as part of the
  // number.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  // Scientific form has one digit before the point and Digits has none, hence the extra one:
  // 1.5e+02 becomes 0.15 * 10^3.
  out.dp = exp + 1;
  return out;
}

// Layouts write into a stack buffer and append once: per-char appends dominated the cost.
// Longest result: 'f' of 1e308 (309 digits) or of 5e-324 (326 characters).
constexpr std::size_t kFloatBuf = 340;

std::size_t PutE(char* p, const Digits& g) {
  char* const start = p;
  if (g.neg) *p++ = '-';
  *p++ = g.d[0];
  if (g.nd > 1) {
    *p++ = '.';
    for (int i = 1; i < g.nd; ++i) *p++ = g.d[i];
  }
  *p++ = 'e';
  int exp = g.d[0] == '0' ? 0 : g.dp - 1;
  *p++ = exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits and a third only when needed: "1e+06", but "1e+300".
  if (exp >= 100) *p++ = static_cast<char>('0' + exp / 100);
  *p++ = static_cast<char>('0' + exp / 10 % 10);
  *p++ = static_cast<char>('0' + exp % 10);
  return static_cast<std::size_t>(p - start);
}

// Writes plain decimal notation, filling with zeros wherever the point lies outside the digits:
// "12" with dp 5 gives "12000", "12345" with dp 3 gives "123.45".
std::size_t PutF(char* p, const Digits& g) {
  char* const start = p;
  if (g.neg) *p++ = '-';
  if (g.dp > 0) {
    int m = std::min(g.nd, g.dp);
    for (int i = 0; i < m; ++i) *p++ = g.d[i];
    for (int i = m; i < g.dp; ++i) *p++ = '0';
  } else {
    *p++ = '0';
  }
  // Counts the digits after the point, including zeros that precede the first stored digit. For
  // "123" with dp -2 it is 5, and j runs from -2 to 2, which gives "0.00123".
  int prec = std::max(g.nd - g.dp, 0);
  if (prec > 0) {
    *p++ = '.';
    for (int i = 1; i <= prec; ++i) {
      int j = g.dp + i - 1;
      *p++ = j >= 0 && j < g.nd ? g.d[j] : '0';
    }
  }
  return static_cast<std::size_t>(p - start);
}

// Special values leave before ShortestDigits, which needs a finite number. `fmt` is 'e' or 'g';
// anything else gets the plain decimal layout.
template <typename F>
void AppendFloatT(std::string& out, F v, char fmt) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  Digits g = ShortestDigits(v);
  if (fmt == 'g') {
    // With shortest digits Go decides on a fixed precision of 6, not on the digit count.
    int exp = g.dp - 1;
    // So 100000 stays "100000" but 1000000 becomes "1e+06", and 0.0001 stays plain but 0.00001
    // becomes "1e-05". Zero is kept in plain form.
    fmt = (exp < -4 || exp >= 6) && g.d[0] != '0' ? 'e' : 'f';
  }
  char buf[kFloatBuf];
  out.append(buf, fmt == 'e' ? PutE(buf, g) : PutF(buf, g));
}

// ---- quoting -----------------------------------------------------------------------------------

// Go's unicode.IsPrint, approximated without the full tables: controls, Unicode spaces other than
// U+0020, format characters, private use and non-characters are not printable. Unassigned code
// points count as printable here.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  // Shortcut for the bulk of alphabetic text; the range tests below are needed only from U+0600
  // up.
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 ||
      r == 0x180E || r == 0x1680)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000)
    return false;
  // The first range spans surrogates and the private use area together. U+FFFD lies just past the
  // last range and stays printable, so Quote copies a genuine one unchanged.
  if ((r >= 0xD800 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) || r == 0xFEFF ||
      (r >= 0xFFF0 && r <= 0xFFFB))
    return false;
  // The mask ignores the plane, so this catches the last two code points of each one: U+FFFE,
  // U+FFFF, U+1FFFE and so on up to U+10FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x13438) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  // The gap between the two tests, U+E0100 to U+E01EF, holds the variation selectors, which count
  // as printable. The open-ended test also takes in the private use planes.
  if ((r >= 0xE0000 && r <= 0xE00FF) || r >= 0xE01F0) return false;
  return true;
}

// Returns the two-character escape for a control character that has one, or nullptr so that Quote
// falls through to a numeric escape.
const char* LetterEscape(char32_t r) {
  static constexpr std::pair<char32_t, const char*> kEscapes[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
      {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
  for (const auto& [c, esc] : kEscapes) {
    if (c == r) return esc;
  }
  return nullptr;
}

// Writes exactly `digits` lower-case digits, highest first, padding with zeros: 0x85 with 4 digits
// gives "0085". The shift count must be signed, because the loop ends when it drops below zero.
void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kLowerHex[(v >> s) & 0xF]);
}

// ---- title case --------------------------------------------------------------------------------

// Go's unicode.IsSpace.
bool IsSpaceRune(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Go's isSeparator in strings.Title. Outside ASCII only spaces separate: letters and digits do
// not, and neither (for want of better knowledge in Go) does anything else.
bool IsSeparator(char32_t r) {
  // An apostrophe separates, so TitleCase turns "don't" into "Don'T"; an underscore does not.
  if (r <= 0x7F) {
    return !((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
             r == '_');
  }
  return IsSpaceRune(r);
}

// unicode.ToTitle for Latin-1, Latin Extended-A, the DŽ digraphs, Greek, Cyrillic and Latin
// Extended Additional; other runes are returned unchanged.
char32_t ToTitleRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r == 0xB5) return 0x39C;
  // U+00F7 is the division sign, which sits among the letters but has no capital.
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  // In these blocks a capital has the even code point and its small letter the next odd one, so
  // clearing the low bit maps both to the capital: U+0101 to U+0100. The range stops before the
  // dotted and dotless i, which do not pair this way.
  if (r >= 0x100 && r <= 0x12F) return r & ~1u;
  if (r == 0x131) return 'I';
  if (r >= 0x132 && r <= 0x137) return r & ~1u;
  // Here the parity is reversed: capitals are odd, so an even rune steps down by one, U+013A to
  // U+0139.
  if (r >= 0x139 && r <= 0x148) return (r & 1) ? r : r - 1;
  if (r >= 0x14A && r <= 0x177) return r & ~1u;
  if (r == 0x17A || r == 0x17C || r == 0x17E) return r - 1;
  if (r == 0x17F) return 'S';
  // Title case differs from upper case for the digraphs: all three forms map to the middle one,
  // which capitalises only the first letter.
  if (r >= 0x1C4 && r <= 0x1C6) return 0x1C5;
  if (r >= 0x1C7 && r <= 0x1C9) return 0x1C8;
  if (r >= 0x1CA && r <= 0x1CC) return 0x1CB;
  if (r >= 0x1F1 && r <= 0x1F3) return 0x1F2;
  if (r == 0x3AC) return 0x386;
  if (r >= 0x3AD && r <= 0x3AF) return r - 37;
  // Final sigma shares its capital with ordinary sigma. It must be tested before the range below,
  // which would map it to U+03A2, not a letter.
  if (r == 0x3C2) return 0x3A3;
  if (r >= 0x3B1 && r <= 0x3CB) return r - 32;
  if (r == 0x3CC) return 0x38C;
  if (r == 0x3CD || r == 0x3CE) return r - 63;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F))
    return r & ~1u;
  if (r >= 0x4C1 && r <= 0x4CE) return (r & 1) ? r : r - 1;
  if (r == 0x4CF) return 0x4C0;
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return r & ~1u;
  return r;
}

// ---- times -------------------------------------------------------------------------------------

struct Broken {
  // Unlike std::tm, the year is the full number and the month runs from 1 to 12.
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanos;
  // Seconds east of UTC; the calendar fields above already include it.
  long gmtoff;
  // Borrowed, not owned. It stays null when a GoTime fills the struct, as GoTime writes its zone
  // itself.
  const char* zone;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Moves the origin to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 traces to era 4, year 369 of the era, day-of-year 306 and
  // month index 10, which is 1970-01-01.
  z += 719468;
  // An era is 400 years or 146097 days. The adjustment makes the division round down for negative
  // days too, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March as 0. Day-of-year 31 gives 157 / 153 = 1, and the next line
  // then yields 1 April.
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the following calendar
  // year.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Calendar fields of `secs` (already shifted to the wanted offset) since 1970.
void SplitSeconds(int64_t secs, Broken& b) {
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // C++ division truncates toward zero; this turns it into a floor. For -1 second the day becomes
  // -1 and the time 23:59:59, on 1969-12-31.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  CivilFromDays(days, b.year, b.month, b.day);
  b.hour = static_cast<int>(sod / 3600);
  b.minute = static_cast<int>(sod / 60 % 60);
  b.second = static_cast<int>(sod % 60);
}

Broken Split(std::chrono::system_clock::time_point t, bool local) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Keeps the fraction within 0 to 999999999 for times before 1970: -1 ns becomes second -1 plus
  // 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Broken b{};
  b.nanos = static_cast<int32_t>(frac);
  b.zone = "UTC";
  if (local) {
    std::tm tm{};
    std::time_t tt = static_cast<std::time_t>(secs);
    // Only the offset and the zone name are taken from the C library; the calendar fields come
    // from SplitSeconds in both modes.
    localtime_r(&tt, &tm);
    b.gmtoff = tm.tm_gmtoff;
    b.zone = tm.tm_zone;  // points into the C library's zone data, which lives as long as TZ
    secs += tm.tm_gmtoff;
  }
  SplitSeconds(secs, b);
  return b;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Inverse of CivilFromDays, with the same March-based year. For 1970-01-01 the year becomes
  // 1969, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy =
      (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// `m` must be 1 to 12, since it indexes the table. February has 29 days in 2000 but 28 in 1900.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Digits of s[pos, pos+n) as a number in [lo, hi], or -1.
int ParseFixed(std::string_view s, std::size_t pos, std::size_t n, int lo, int hi) {
  // The caller must ensure that pos + n lies within `s`. As -1 signals failure, `lo` must not be
  // negative.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi ? v : -1;
}

// Needs 0 <= v <= 99; a larger value would produce a character that is not a digit.
char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// "2006-01-02<sep>15:04:05"; years outside 0..9999 are written in full as Go does.
char* PutDateTime(char* p, const Broken& b, char sep) {
  int64_t y = b.year;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  if (y <= 9999) {
    p = Put2(p, static_cast<int>(y / 100));
    p = Put2(p, static_cast<int>(y % 100));
  } else {
    // With the sign already written, an int64 year has at most 19 digits, so the limit of 20
    // suffices.
    p = std::to_chars(p, p + 20, y).ptr;
  }
  *p++ = '-';
  p = Put2(p, b.month);
  *p++ = '-';
  p = Put2(p, b.day);
  *p++ = sep;
  p = Put2(p, b.hour);
  *p++ = ':';
  p = Put2(p, b.minute);
  *p++ = ':';
  return Put2(p, b.second);
}

// ".999999999" layout: the fraction with trailing zeros removed, nothing when zero.
char* PutTrimmedFraction(char* p, int32_t nanos) {
  // Besides omitting the fraction, this guarantees a nonzero digit, without which the trimming
  // loop below would run off the front of the array. 120000000 gives ".12".
  if (nanos == 0) return p;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int n = 9;
  while (digits[n - 1] == '0') --n;
  *p++ = '.';
  for (int i = 0; i < n; ++i) *p++ = digits[i];
  return p;
}

// Truncates instead of rounding, so 999999999 ns gives ".999" and never has to carry into the
// seconds already written.
char* PutMillis(char* p, int32_t nanos) {
  int ms = nanos / 1000000;
  *p++ = '.';
  *p++ = static_cast<char>('0' + ms / 100);
  return Put2(p, ms % 100);
}

// "-0700" (colon false) or "-07:00" (colon true); Go drops the seconds of odd offsets.
char* PutOffset(char* p, long gmtoff, bool colon) {
  *p++ = gmtoff < 0 ? '-' : '+';
  // Works on the magnitude so that minutes come out right for western zones: -19800 gives 330
  // minutes, written "-0530".
  long m = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
  p = Put2(p, static_cast<int>(m / 60 % 100));
  if (colon) *p++ = ':';
  return Put2(p, static_cast<int>(m % 60));
}

std::string TimeString(std::chrono::system_clock::time_point t, bool local) {
  Broken b = Split(t, local);
  char buf[80];
  char* p = PutDateTime(buf, b, ' ');
  p = PutTrimmedFraction(p, b.nanos);
  *p++ = ' ';
  p = PutOffset(p, b.gmtoff, false);
  *p++ = ' ';
  // Copied out before the zone is added: the name's length is not bounded by buf, and the fallback
  // below reuses buf from its start.
  std::string out(buf, p);
  if (b.zone != nullptr && b.zone[0] != '\0') {
    out += b.zone;
  } else {
    // A zone without an abbreviation still needs a name: Go repeats the numeric offset.
    p = PutOffset(buf, b.gmtoff, false);
    out.append(buf, p);
  }
  return out;
}

// Go's runtime measures monotonic readings from its own start. The reading is taken during static
// initialisation (before main, as close as a C++ process gets), or earlier if another file's
// initialiser asks first.
std::chrono::steady_clock::time_point ProcessStart() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}
// Exists only for its initialiser, which forces the first call to ProcessStart.
[[maybe_unused]] const auto kTakeProcessStartEarly = ProcessStart();

}  // namespace

// Invalid input yields U+FFFD with width 1, so a caller looping over the text still advances. A
// genuine U+FFFD has width 3, and callers use the width to tell the two apart. Width 0 is returned
// only for empty input.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return {c0, 1};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // C0 and C1 could only start overlong forms, so they fall through to the final return, as do
  // stray continuation bytes. C3 A9 decodes to U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (s.size() >= 2 && IsContinuation(at(1))) {
      return {static_cast<char32_t>((c0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
    }
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (s.size() >= 3 && at(1) >= lo && at(1) <= hi && IsContinuation(at(2))) {
      return {static_cast<char32_t>((c0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
    }
    // Only the first byte of a broken or truncated sequence is consumed; the bytes after it are
    // decoded afresh.
    return {kRuneError, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 needs a second byte from 90 up to exclude overlong forms, and F4 one up to 8F to stay
    // within U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() >= 4 && at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) &&
        IsContinuation(at(3))) {
      return {static_cast<char32_t>((c0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                    (at(3) & 0x3F)),
              4};
    }
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range have no valid UTF-8 form, so they are replaced.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The order of the tests matters: invalid bytes come first, then the two characters that are
// printable but need a backslash, then printable text, and only the rest reaches the escapes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHexDigits(out, static_cast<unsigned char>(s[0]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (IsPrintRune(d.rune)) {
      // Copies the original bytes, so printable non-ASCII text stays readable.
      out.append(s.substr(0, d.width));
    } else if (const char* esc = LetterEscape(d.rune)) {
      out += esc;
    } else if (d.rune < ' ' || d.rune == 0x7F) {
      out += "\\x";
      AppendHexDigits(out, d.rune, 2);
    } else if (d.rune < 0x10000) {
      out += "\\u";
      AppendHexDigits(out, d.rune, 4);
    } else {
      out += "\\U";
      AppendHexDigits(out, d.rune, 8);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

// With bit_size 32 the value is narrowed first so that it gets the shortest digits for a float;
// any other size is treated as 64.
void AppendFloat(std::string& out, double v, char fmt, int bit_size) {
  if (bit_size == 32) {
    AppendFloatT(out, static_cast<float>(v), fmt);
  } else {
    AppendFloatT(out, v, fmt);
  }
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloatT(out, v, 'g');
  return out;
}

std::string FormatFloat32(float v) {
  std::string out;
  AppendFloatT(out, v, 'g');
  return out;
}

std::string GoTimeString(std::chrono::system_clock::time_point t) { return TimeString(t, true); }

std::string GoTimeStringUTC(std::chrono::system_clock::time_point t) {
  return TimeString(t, false);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  Broken b = Split(t, false);
  char buf[64];
  char* p = PutDateTime(buf, b, 'T');
  // A whole second has no fraction at all, so results vary in length and do not sort as text in
  // time order.
  p = PutTrimmedFraction(p, b.nanos);
  *p++ = 'Z';
  return std::string(buf, p);
}

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t) {
  Broken b = Split(t, false);
  char buf[64];
  char* p = PutDateTime(buf, b, 'T');
  p = PutMillis(p, b.nanos);
  *p++ = 'Z';
  return std::string(buf, p);
}

std::string FormatLocalRFC3339Millis(std::chrono::system_clock::time_point t) {
  Broken b = Split(t, true);
  char buf[64];
  char* p = PutDateTime(buf, b, 'T');
  p = PutMillis(p, b.nanos);
  if (b.gmtoff == 0) {
    *p++ = 'Z';
  } else {
    p = PutOffset(p, b.gmtoff, true);
  }
  return std::string(buf, p);
}

GoTime GoTime::FromTimePoint(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return FromUnix(secs, static_cast<int32_t>(frac), 0, true);
}

// `seconds` counts from 1970 in UTC whatever the offset, which only shifts the displayed fields.
// `nanos` is stored as given and must already be within 0 to 999999999.
GoTime GoTime::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds, bool utc) {
  GoTime t;
  t.sec_ = seconds;
  t.nsec_ = nanos;
  t.offset_ = utc ? 0 : offset_seconds;
  t.utc_ = utc;
  return t;
}

std::optional<GoTime> GoTime::ParseRFC3339(std::string_view s) {
  // Also covers the fixed positions up to 18 that are read below without further length checks.
  if (s.size() < 20) return std::nullopt;  // the date and time of day plus "Z" at least
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = ParseFixed(s, 0, 4, 0, 9999);
  const int month = ParseFixed(s, 5, 2, 1, 12);
  // Must come before the day is parsed, because DaysInMonth indexes its table with the month.
  if (year < 0 || month < 0) return std::nullopt;
  const int day = ParseFixed(s, 8, 2, 1, DaysInMonth(year, month));
  const int hour = ParseFixed(s, 11, 2, 0, 23);
  const int minute = ParseFixed(s, 14, 2, 0, 59);
  // A leap second written as 60 is refused.
  const int second = ParseFixed(s, 17, 2, 0, 59);
  if (day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  std::size_t pos = 19;
  int32_t nanos = 0;
  // A point without a digit after it is not consumed; it stays in the zone text and fails there.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped, not rounded, which also keeps nanos within int32.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit and becomes
    // 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::string_view zone = s.substr(pos);
  const int64_t local =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  if (zone == "Z") return FromUnix(local, nanos, 0, true);
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
    return std::nullopt;
  }
  const int zh = ParseFixed(zone, 1, 2, 0, 23);
  const int zm = ParseFixed(zone, 4, 2, 0, 59);
  if (zh < 0 || zm < 0) return std::nullopt;
  int32_t offset = (zh * 60 + zm) * 60;
  if (zone[0] == '-') offset = -offset;
  // 12:00 at +02:00 is stored as 10:00 UTC with offset 7200. "+00:00" is not marked as UTC, so
  // String ends it with "+0000 +0000", while RFC3339 still writes 'Z'.
  return FromUnix(local - offset, nanos, offset, false);
}

std::chrono::system_clock::time_point GoTime::TimePoint() const {
  using std::chrono::system_clock;
  // One second short of the int64 nanosecond range, which leaves room to add nsec_. Times beyond
  // it are clamped to the extremes instead of overflowing.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (sec_ > kMaxSec) return system_clock::time_point::max();
  if (sec_ < -kMaxSec) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

std::string GoTime::String() const {
  Broken b{};
  b.nanos = nsec_;
  b.gmtoff = offset_;
  SplitSeconds(sec_ + offset_, b);
  char buf[96];
  char* p = PutDateTime(buf, b, ' ');
  p = PutTrimmedFraction(p, b.nanos);
  *p++ = ' ';
  p = PutOffset(p, b.gmtoff, false);
  *p++ = ' ';
  if (utc_) {
    p = std::copy_n("UTC", 3, p);
  } else {
    // A fixed zone has no abbreviation: Go repeats the numeric offset.
    p = PutOffset(p, b.gmtoff, false);
  }
  return std::string(buf, p);
}

std::string GoTime::RFC3339() const {
  Broken b{};
  b.nanos = nsec_;
  SplitSeconds(sec_ + offset_, b);
  char buf[96];
  char* p = PutDateTime(buf, b, 'T');
  p = PutTrimmedFraction(p, b.nanos);
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    p = PutOffset(p, offset_, true);
  }
  return std::string(buf, p);
}

std::string GoMonotonicSuffix() {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - ProcessStart())
                   .count();
  char sign = ns < 0 ? '-' : '+';
  // Negating in unsigned arithmetic is defined even for the smallest int64. The sign is printed
  // separately because the whole-second part may be 0. 1500000000 ns gives " m=+1.500000000".
  uint64_t m = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  return fmt::format(" m={}{}.{:09d}", sign, m / 1000000000, m % 1000000000);
}

std::string TitleCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Starting as if after a space makes the first letter of the text count as the start of a word.
  char32_t prev = ' ';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      // Invalid bytes pass through untouched; as U+FFFD they would not separate words either.
      out.push_back(s[0]);
    } else if (IsSeparator(prev)) {
      // Re-encoded because the title form can differ in length: U+0131 takes two bytes, its title
      // form 'I' one. Later letters of a word are copied as they are, not lowered.
      AppendRune(out, ToTitleRune(d.rune));
    } else {
      out.append(s.substr(0, d.width));
    }
    prev = d.rune;
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace quorvane
