/*
 * Runs RunVantoriseEnable with no receiver: flags, typed answers and scripted replies go in, and
 * the command lines, printed text and returned status are compared. The fake exchange is passed in
 * as a callback that records each call and uses up one reply. Interactive runs read their answers
 * from a string stream in the order of the prompts, so the order of lines in that stream matters.
 */
#include "cmd/vantorise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace quorvane::cmd {
namespace {

using ::testing::ElementsAre;

// Records every command line and answers from a script.
struct FakeExchange {
  // With no script, the first call already fails as if the connection could not be made.
  explicit FakeExchange(std::vector<std::string> script = {}) : replies(std::move(script)) {}

  std::vector<std::string> replies;
  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> limits;
  // The returned function captures `this`, so the FakeExchange must stay in place and outlive it.
  ExchangeFn fn() {
    return [this](const std::string&, std::chrono::nanoseconds limit,
                  const std::string& line) -> Result<std::string> {
      // Recorded before the script is checked, so a call that fails still counts as sent.
      lines.push_back(line);
      limits.push_back(limit);
      // An unplanned extra call gets this error instead of a reply, which changes the status the
      // test sees.
      if (replies.empty()) return MakeError("cannot connect to x: y");
      std::string r = replies.front();
      replies.erase(replies.begin());
      return r;
    };
  }
};

// Flags set member by member: designated initializers that leave members out draw
// -Wmissing-field-initializers from GCC.
struct With {
  VantoriseEnableFlags flags;
  // Each setter returns the same object, so calls chain on a temporary; the conversion at the end
  // copies the flags out before it is gone.
  With& Antenna(std::string v) {
    flags.antenna = std::move(v);
    return *this;
  }
  With& Site(std::string v) {
    flags.site = std::move(v);
    return *this;
  }
  With& Card(int v) {
    flags.card = v;
    return *this;
  }
  With& Yes() {
    flags.yes = true;
    return *this;
  }
  operator VantoriseEnableFlags() const { return flags; }  // NOLINT: reads as the flags
};

// The site is sent in upper case (abcd becomes ABCD), card comes before antenna whatever order
// they were set in, and a card of -3 is left out like an unset one.
TEST(VantoriseTest, BuildsTheReceiverCommandFromTheFlags) {
  struct Case {
    VantoriseEnableFlags flags;
    const char* line;
  } cases[] = {
      {With().Site("abcd").Yes(), "set openhalvecta gnss vantorise enable site=ABCD"},
      {With().Antenna("TRM57971.00:NONE").Card(2).Yes(),
       "set openhalvecta gnss vantorise enable card=2 antenna=TRM57971.00:NONE"},
      {With().Yes(), "set openhalvecta gnss vantorise enable"},
      {With().Card(-3).Yes(), "set openhalvecta gnss vantorise enable"},
  };
  for (const auto& c : cases) {
    FakeExchange ex({"Vantorise enabled for gnss0\n"});
    std::istringstream in;
    std::ostringstream out;
    Status st = RunVantoriseEnable(c.flags, false, in, out, ex.fn());
    EXPECT_TRUE(st.ok()) << c.line;
    EXPECT_THAT(ex.lines, ElementsAre(c.line));
    EXPECT_EQ(ex.limits.front(), std::chrono::seconds(75));
    EXPECT_EQ(out.str(), "Vantorise enabled for gnss0\n");
  }
}

// A value with a blank would add a second parameter to the command, and one with a newline would
// split it, so both are refused; the message shows the newline escaped as \n.
TEST(VantoriseTest, RefusesBadValuesBeforeSendingAnything) {
  struct Case {
    VantoriseEnableFlags flags;
    const char* error;
  } cases[] = {
      {With().Antenna("ABCDEFGHIJKLMNOPQ"),  // 17 characters
       "antenna \"ABCDEFGHIJKLMNOPQ\": use the IGS code, optionally with :<radome>, e.g. "
       "TRM57971.00:NONE"},
      {With().Antenna("TRM57971.00 site=EVIL"),
       "antenna \"TRM57971.00 site=EVIL\": use the IGS code, optionally with :<radome>, e.g. "
       "TRM57971.00:NONE"},
      {With().Antenna("TRM:NON"),
       "antenna \"TRM:NON\": use the IGS code, optionally with :<radome>, e.g. TRM57971.00:NONE"},
      {With().Site("abc"), "site \"abc\" must be 4 letters or digits"},
      {With().Site("ab\ncd"), "site \"ab\\ncd\" must be 4 letters or digits"},
  };
  for (const auto& c : cases) {
    FakeExchange ex;
    std::istringstream in;
    std::ostringstream out;
    Status st = RunVantoriseEnable(c.flags, false, in, out, ex.fn());
    // An unexpected success compares as an empty string and so fails the check without asking an
    // ok status for its message.
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error);
    EXPECT_TRUE(ex.lines.empty());
  }
}

TEST(VantoriseTest, InteractiveRunAsksForMissingValuesAndTheCard) {
  FakeExchange ex(
      {"Several receivers; pass one of: card=1, card=2\n", "Vantorise enabled for gnss1\n"});
  // One line per question: the antenna loses its surrounding blanks, ab12 becomes AB12, and 2
  // answers the card question raised by the first reply. The second command repeats the first with
  // card=2 added.
  std::istringstream in("  TRM57971.00:NONE \nab12\n2\n");
  std::ostringstream out;
  Status st = RunVantoriseEnable({}, true, in, out, ex.fn());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(
      ex.lines,
      ElementsAre("set openhalvecta gnss vantorise enable antenna=TRM57971.00:NONE site=AB12",
                  "set openhalvecta gnss vantorise enable card=2 antenna=TRM57971.00:NONE "
                  "site=AB12"));
  // The prompts run together because they end without a newline and typed input is not echoed into
  // the stream.
  EXPECT_EQ(out.str(),
            "Antenna IGS code, e.g. TRM57971.00:NONE (Enter: keep the current one, or UNKNOWN if "
            "none is set): 4-character site code (Enter for the default): "
            "Several receivers; pass one of: card=1, card=2\nCard number: "
            "Vantorise enabled for gnss1\n");
}

TEST(VantoriseTest, FailuresOfTheExchangeOrTheReceiver) {
  // A reply that is not a success: printed, then the command fails.
  FakeExchange refused({"Several receivers; pass one of: card=1\n"});
  std::istringstream in;
  std::ostringstream out;
  Status st = RunVantoriseEnable(With().Yes(), false, in, out, refused.fn());
  EXPECT_EQ(st.message(), "Vantorise was not enabled");
  EXPECT_EQ(out.str(), "Several receivers; pass one of: card=1\n");
  EXPECT_EQ(refused.lines.size(), 1u);  // no card question without a terminal

  // An error from the exchange is returned unchanged and nothing is printed, unlike a refusal,
  // whose text is shown.
  FakeExchange down;
  std::ostringstream out2;
  st = RunVantoriseEnable(With().Yes(), false, in, out2, down.fn());
  EXPECT_EQ(st.message(), "cannot connect to x: y");
  EXPECT_TRUE(out2.str().empty());

  // A card answer that is not a whole number of 1 or more keeps the first reply.
  FakeExchange ask({"pass one of: card=1\n"});
  // The two empty lines skip antenna and site, and 0 answers the card question. A second send
  // would find the script empty and return the connection error instead of the message expected
  // below.
  std::istringstream answers("\n\n0\n");
  std::ostringstream out3;
  st = RunVantoriseEnable({}, true, answers, out3, ask.fn());
  EXPECT_EQ(st.message(), "Vantorise was not enabled");
  EXPECT_EQ(ask.lines.size(), 1u);
}

}  // namespace
}  // namespace quorvane::cmd
