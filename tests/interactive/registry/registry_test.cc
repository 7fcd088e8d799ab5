/*
 * Tests the command registry behind the interactive CLI: splitting a line into words, finding the
 * command to run, completing a partial line and running it or suggesting alternatives. Most tests
 * use a registry filled by the fixture, whose handlers echo their own words and arguments, so a
 * result shows which command was chosen and what was passed to it. The remaining tests build
 * smaller registries, or use the process-wide one to check that creating the commands twice adds
 * them once. The last test mixes lookups with registration across threads.
 */
#include "interactive/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace quorvane::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Blanks are never collapsed: two in a row produce an empty word between them, and an empty line
// is one empty word, not zero words. The lookup and completion results for lines with extra blanks
// follow from this.
TEST(SplitWordsTest, SplitsAtEverySingleBlankWithoutTrimming) {
  EXPECT_THAT(SplitWords(""), ElementsAre(""));
  EXPECT_THAT(SplitWords("show"), ElementsAre("show"));
  EXPECT_THAT(SplitWords("show  version"), ElementsAre("show", "", "version"));
  EXPECT_THAT(SplitWords(" show "), ElementsAre("", "show", ""));
}

// Every test gets a freshly filled registry, so a command added in one test is not seen by the
// next.
class FullRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::FillFullAgent(reg_); }
  Registry reg_;
};

// Words must match exactly and with the same case. "show  version" fails because its second word
// is empty, while blanks after a full match become arguments: "show ptp peers a  b" passes "a", ""
// and "b".
TEST_F(FullRegistryTest, LookupTakesLongestExactWordMatchAndPassesTheRestOn) {
  struct Case {
    std::string line;
    std::string ran;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"show ptp peer info data abc", "show ptp peer info data|abc"},
      {"show ptp peer info data", "show ptp peer info data|"},
      {"show ptp peers", "show ptp peers|"},
      {"show ptp peers ", "show ptp peers|"},  // one empty argument
      {"show ptp peers a  b", "show ptp peers|a,,b"},
      {"show  version", ""},
      {"Show ptp peers", ""},
      {"show ptp", ""},
      {"xyz", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto found = reg_.FindShowCommand(c.line);
    if (c.ran.empty()) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->command->Showfunc(found->args, nullptr), c.ran);
  }
  // The echoed text cannot show whether a trailing blank gave one empty argument or none, so the
  // argument list is checked directly.
  auto trailing = reg_.FindShowCommand("show ptp peers ");
  EXPECT_THAT(trailing->args, ElementsAre(""));
}

// A later registration with the same words does not replace the earlier one; the fixture's handler
// still answers.
TEST_F(FullRegistryTest, EqualLengthMatchesGoToTheFirstRegistered) {
  reg_.RegisterCommand({{"show", "ptp", "peers"},
                        [](const auto&, BroadcastSink*) { return std::string("second"); },
                        {}});
  auto found = reg_.FindShowCommand("show ptp peers");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->command->Showfunc({}, nullptr), "show ptp peers|");
}

// With one possible next word there are no candidates and the suffix completes it, with a blank if
// more words follow: "sh" gets "ow ", "show versi" gets "on". With several, the suffix is what
// they share beyond the typed part: peer and peers share "peer", so "pe" gets "er". Candidates
// come sorted and without repeats, which is why seats precedes servers although it was registered
// later.
TEST_F(FullRegistryTest, Completion) {
  struct Case {
    std::string line;
    std::vector<std::string> candidates;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"sh", {}, "ow "},
      {"show versi", {}, "on"},
      {"show ptp pe", {"peer", "peers"}, "er"},
      {"", {"set", "show"}, "s"},
      {"show ptp", {}, " "},
      {"show ptp peer info ", {"associations", "data", "jsonassociations", "jsondata"}, ""},
      {"sh pt pe", {"peer", "peers"}, "er"},  // prefixes count at every position
      {"show ptp peer info json", {"jsonassociations", "jsondata"}, ""},
      {"show version x", {}, ""},  // never offers a command shorter than the line
      {"show  version", {}, ""},
      {"xyz", {}, ""},
      {"show velmesh se", {"seats", "servers"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto comp = reg_.ProcessSSHTab(c.line);
    EXPECT_EQ(comp.candidates, c.candidates);
    EXPECT_EQ(comp.suffix, c.suffix);
  }
}

// A line that names no full command is answered from completion. A single possibility is printed
// as the completed line, including the trailing blank that shows more words are needed; several
// are printed as whole lines, each with its last word filled in.
TEST_F(FullRegistryTest, ProcessCmdRunsOrSuggests) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"show ptp peer info data abc", "show ptp peer info data|abc"},
      {"show  version", "Unknown Command"},
      {"xyz", "Unknown Command"},
      {"show ptp", "Possible command:\n\n\tshow ptp \n"},
      {"sh", "Possible command:\n\n\tshow \n"},
      {"show ptp pe", "Possible commands:\n\n\tshow ptp peer\n\tshow ptp peers\n"},
      {"show ptp peer info ",
       "Possible commands:\n\n\tshow ptp peer info associations\n\tshow ptp peer info data\n"
       "\tshow ptp peer info jsonassociations\n\tshow ptp peer info jsondata\n"},
      {"s", "Possible commands:\n\n\tset\n\tshow\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reg_.ProcessCmd(c.line, nullptr), c.want) << c.line;
  }
}

TEST_F(FullRegistryTest, BaseCommands) {
  EXPECT_EQ(reg_.ProcessCmd("show version", nullptr),
            "-- Quorvane version 2.4.8 running --\n\rOperating System: linux\n\r"
            "System architecture is: amd64\n\r");
  EXPECT_EQ(reg_.ProcessCmd("show help", nullptr), "-- Quorvane Help --\n\rexit: Exits the CLI");
  // The extra word is passed as an argument and does not change the listing. The count of 40 is
  // the fixture's 37 commands plus the three base ones.
  std::string all = reg_.ProcessCmd("show all-commands extra", nullptr);
  EXPECT_TRUE(
      all.starts_with("There are 40 commands available for this device\n"
                      "-- List of all available commands --\n\r"
                      "\t show configuration timesources\n\t show clocks offset\n"))
      << all;
  EXPECT_TRUE(
      all.ends_with("\t show velmesh reservations\n\t show version\n\t show help\n"
                    "\t show all-commands\n"))
      << all;
}

// The count follows what is registered: eight commands from the front of the fixture list plus
// three base commands make 11, listed in registration order.
TEST(RegistryTest, AllCommandsWithoutPtpAndMesh) {
  Registry reg;
  for (int i = 0; i < 8; ++i) {
    reg.RegisterCommand({SplitWords(testing::FullAgentCommandLines()[i]),
                         [](const auto&, BroadcastSink*) { return std::string(); },
                         {}});
  }
  RegisterBaseCommands(reg);
  EXPECT_EQ(reg.ProcessCmd("show all-commands", nullptr),
            "There are 11 commands available for this device\n"
            "-- List of all available commands --\n\r"
            "\t show configuration timesources\n\t show clocks offset\n\t show tai offset\n"
            "\t show servo sources\n\t show servo pid\n\t show clock class\n"
            "\t set phc device frequency\n\t set servo pid coefficient\n"
            "\t show version\n\t show help\n\t show all-commands\n");
}

TEST(RegistryTest, CreateCommandsRegistersOncePerProcess) {
  // The process-wide registry may already hold commands, so the test measures growth. The expected
  // growth of three also requires that nothing earlier in the process has called CreateCommands.
  std::size_t before = GetRegistry().size();
  CreateCommands();
  CreateCommands();
  EXPECT_EQ(GetRegistry().size(), before + 3);
  EXPECT_TRUE(GetRegistry().FindShowCommand("show version"));
}

// Lookups from many front ends while a late component registers: no data race (run under TSan).
TEST(RegistryTest, ConcurrentLookupsAndRegistration) {
  Registry reg;
  RegisterBaseCommands(reg);
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&reg] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(reg.ProcessCmd("show help", nullptr), ShowHelp());
        (void)reg.ProcessSSHTab("show ");
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    reg.RegisterCommand({{"show", "n" + std::to_string(i)},
                         [](const auto&, BroadcastSink*) { return std::string(); },
                         {}});
  }
  // Clearing the vector destroys the jthreads, and that joins them, so no reader is still using
  // the registry when its size is checked: 3 base commands plus 50 new ones.
  readers.clear();
  EXPECT_EQ(reg.size(), 53u);
}

}  // namespace
}  // namespace quorvane::registry
