// Masking of URL passwords and escaping of control bytes in text shown to an operator.
#include "common/safe_text.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(MaskURLCredentials, MasksEveryPasswordAndNothingElse) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:PASS@host", "http://user:xxxxx@host"},
      {"https://u:p@127.0.0.1:9200/prefix/_bulk", "https://u:xxxxx@127.0.0.1:9200/prefix/_bulk"},
      // Inside a log line, with the text that follows the URL.
      {"Failed to publish 24 events (http://urluser:PASS@127.0.0.1:19201: Couldn't connect)",
       "Failed to publish 24 events (http://urluser:xxxxx@127.0.0.1:19201: Couldn't connect)"},
      // A list as a dump prints it: each URL on its own.
      {"[http://a:b@h1, https://c:d@h2]", "[http://a:xxxxx@h1, https://c:xxxxx@h2]"},
      {"[http://a@h1,http://c:d@[::1]:9200]", "[http://a@h1,http://c:xxxxx@[::1]:9200]"},
      // Characters a password may hold unencoded, an '@' among them (the last '@' counts).
      {"http://u:p,w;d=!$&'()*+@host/x", "http://u:xxxxx@host/x"},
      {"http://u:p@ss@host", "http://u:xxxxx@host"},
      {"http://u:@host", "http://u:xxxxx@host"},
      // No password: a user alone, a port, an '@' in the path or query.
      {"http://user@host", "http://user@host"},
      {"http://host:9200/a@b?c=d@e", "http://host:9200/a@b?c=d@e"},
      {"mailto:x@y plain text a:b@c", "mailto:x@y plain text a:b@c"},
      {"://:@", "://:xxxxx@"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskURLCredentials(c.in), c.want) << c.in;
    EXPECT_EQ(HasURLCredentials(c.in), std::string(c.in) != c.want) << c.in;
  }
}

TEST(EscapeControlBytes, EscapesControlsAndBrokenUTF8KeepsPrintableText) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text: \"quoted\" \\ back-slash, 100%", "plain text: \"quoted\" \\ back-slash, 100%"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x95\x90", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x95\x90"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"nul\0bell\x07"
       "del\x7f"s,
       "nul\\x00bell\\x07del\\x7f"},
      // C1 controls encoded as UTF-8, and the same bytes raw (not UTF-8).
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\u009b31m \\u0085"},
      {"\x9b"
       "31m",
       "\\x9b31m"},
      // Truncated, overlong, surrogate and out-of-range sequences, byte by byte.
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xfe\xff", "\\xfe\\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControlBytes(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(HasControlBytes(c.in), c.in != c.want) << testing::PrintToString(c.in);
  }
}

TEST(UTF8, SequenceLengthsAndValidity) {
  struct Case {
    std::string text;
    std::size_t first;  // length of the sequence that starts the text
    bool valid;
  } cases[] = {
      {"a", 1, true},
      {"\xc2\xb5s", 2, true},          // U+00B5
      {"\xe2\x82\xac", 3, true},       // U+20AC
      {"\xf0\x9f\x98\x80", 4, true},   // U+1F600
      {"\xc0\x80", 0, false},          // overlong NUL
      {"\xed\xa0\x80", 0, false},      // surrogate
      {"\xf4\x90\x80\x80", 0, false},  // beyond U+10FFFF
      {"\xe2\x82", 0, false},          // cut short
      {"\xfe", 0, false},
      {"ok\xff", 1, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF8SequenceLength(c.text), c.first) << c.text;
    EXPECT_EQ(IsUTF8(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace quorvane
