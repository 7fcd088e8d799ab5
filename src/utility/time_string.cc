/*
 * Turns configuration text into nanoseconds: a trailing `d` selects the whole-day parser here, and
 * other text goes to ParseDuration.
 */
#include "utility/time_string.h"

#include "common/duration.h"

namespace quorvane::utility {
namespace {

Error NotValid(std::string_view text) { return MakeError("time string is not valid: {}", text); }

}  // namespace

Result<std::chrono::nanoseconds> ParseTimeString(std::string_view text) {
  if (text.empty()) return MakeError("time string is empty");
  if (text.back() == 'd') {
    std::string_view digits = text.substr(0, text.size() - 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return NotValid(text);
    long long days = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return NotValid(text);
      days = days * 10 + (c - '0');
      // Reject before the count can overflow, and above what fits in nanoseconds.
      if (days > kMaxTimeStringDays) return NotValid(text);
    }
    // "-7d" becomes -168 hours.
    return std::chrono::nanoseconds(std::chrono::hours(24 * (negative ? -days : days)));
  }
  Result<std::chrono::nanoseconds> d = ParseDuration(text);
  // Zero is refused only on this path, so "0s" fails while "0d" has already returned.
  if (!d.ok() || d->count() == 0) return NotValid(text);
  return d;
}

}  // namespace quorvane::utility
