#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

TEST(Base64, RoundTripsAndKnownTexts) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      {"user:secret", "dXNlcjpzZWNyZXQ="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, DecodeIgnoresWhiteSpaceAndRefusesTheRest) {
  auto wrapped = Base64Decode(" YWJj\nYWI=\r\n");
  ASSERT_TRUE(wrapped.ok()) << wrapped.message();
  EXPECT_EQ(*wrapped, "abcab");
  for (const char* bad : {"YWJ", "YW=j", "YQ==YQ==", "Y*Jj", "=YWJ", "YQ=a"}) {
    SCOPED_TRACE(bad);
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "invalid base64 data");
  }
}

}  // namespace
}  // namespace quorvane
