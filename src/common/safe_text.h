// Text made safe to show: passwords inside URLs masked, control bytes from outside escaped.
//
// Both are used wherever text reaches an operator (log lines, command replies, configuration
// dumps), so a secret or a terminal escape that arrives inside a longer text is caught too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// What replaces the password of a URL's user information.
inline constexpr std::string_view kMaskedPassword = "xxxxx";

// Replaces the password of every URL in `text` ("scheme://user:password@host") by
// kMaskedPassword: "http://user:xxxxx@host". The URL may sit anywhere in the text (a log line,
// a list). Where it is unclear how far the user information reaches, more is masked rather
// than less. Text without "://" comes back unchanged.
std::string MaskURLCredentials(std::string_view text);
// True when MaskURLCredentials would change `text`.
bool HasURLCredentials(std::string_view text);

// Escapes what a terminal or a line-oriented reader would act on: C0 controls and DEL as
// "\n", "\r", "\t" or "\xHH", C1 controls (U+0080..U+009F) as "\u0080".."\u009f", and bytes
// that are not UTF-8 as "\xHH". Printable text, UTF-8 included, comes back unchanged, so the
// result is one line whatever the input.
std::string EscapeControlBytes(std::string_view text);
// True when EscapeControlBytes would change `text`.
bool HasControlBytes(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts `text` (1 for ASCII), or 0 when the
// bytes there are not one: bad lead or continuation bytes, overlong forms, surrogates, code
// points beyond U+10FFFF, or an empty text.
std::size_t UTF8SequenceLength(std::string_view text);
// True when all of `text` is well-formed UTF-8.
bool IsUTF8(std::string_view text);

}  // namespace quorvane
