#include "common/tabwriter.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(TabAlign, MatchesGoTabwriter) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"no tabs\n", "no tabs\n"},
      {"a\tb\tc\n"
       "aaa\tbbbb\tc\n"
       "x\ty\n",
       "a   b    c\n"
       "aaa bbbb c\n"
       "x   y\n"},
      // A line with fewer cells ends the block of the columns it lacks.
      {"a\tb\tc\n"
       "aa\tb\n"
       "a\tbbbbbb\tc\n",
       "a  b c\n"
       "aa b\n"
       "a  bbbbbb c\n"},
      // A line without tabs ends every block.
      {"aaaa\tb\n"
       "c\n"
       "d\te\n",
       "aaaa b\n"
       "c\n"
       "d e\n"},
      {"aaaa\tb\n"
       "\n"
       "d\te\n",
       "aaaa b\n"
       "\n"
       "d e\n"},
      // Tab-terminated last cells are padded; empty cells are padded too.
      {"x\t\n"
       "yyy\t\n",
       "x   \n"
       "yyy \n"},
      {"\tx\n"
       "abc\ty\n",
       "    x\n"
       "abc y\n"},
      // Widths count runes, not bytes.
      {"\u00e9\u00e9\tb\n"
       "abc\tc\n",
       "\u00e9\u00e9  b\n"
       "abc c\n"},
      // Unterminated last line; \v ends a cell like \t; \f ends the line and all blocks.
      {"a\tb", "a b"},
      {"a\vb\n"
       "ccc\vd\n",
       "a   b\n"
       "ccc d\n"},
      {"a\tb\f"
       "ccc\td\n",
       "a b\n"
       "ccc d\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TabAlign(in), want) << in;
}

TEST(TabWriter, PiecewiseWritesAlignLikeOneText) {
  const char* text =
      "NAME\tSTATE\tOFFSET\n"
      "ptp/domain0\tLOCKED\t-12ns\n"
      "ntp\tHOLDOVER\t3.5\u00b5s\n"
      "gn\u00df\t\u00e9t\u00e9\t1s\n"
      "summary: 2 sources\n";
  TabWriter w;
  // Byte by byte, so multi-byte runes arrive split.
  for (const char* p = text; *p != '\0'; ++p) w.Write(std::string_view(p, 1));
  std::string got = w.Flush();
  EXPECT_EQ(got,
            "NAME        STATE    OFFSET\n"
            "ptp/domain0 LOCKED   -12ns\n"
            "ntp         HOLDOVER 3.5\u00b5s\n"
            "gn\u00df         \u00e9t\u00e9      1s\n"
            "summary: 2 sources\n");
  EXPECT_EQ(got, TabAlign(text));

  // Flush starts over.
  w.Write("x\ty\n");
  EXPECT_EQ(w.Flush(), "x y\n");
}

}  // namespace
}  // namespace quorvane
