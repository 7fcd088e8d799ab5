#include "interactive/daemon/shell.h"

#include <gtest/gtest.h>

#include "interactive/daemon/line_editor.h"

namespace quorvane::daemon {
namespace {

// The bytes a line editor writes, and the lines it completes.
class EditorTest : public ::testing::Test {
 protected:
  EditorTest() : ed_([this](std::string_view b) { out_ += b; }) {
    ed_.SetPrompt("> ");
    ed_.ShowPrompt();
    out_.clear();
  }
  std::vector<std::string> Lines(std::string_view bytes) {
    std::vector<std::string> lines;
    for (auto& e : ed_.Feed(bytes)) {
      lines.push_back(e.kind == LineEditor::Event::Kind::kLine ? e.line : "<EOF>");
    }
    return lines;
  }
  std::string out_;
  LineEditor ed_;
};

TEST_F(EditorTest, EditingKeys) {
  struct Case {
    std::string keys;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"show\r", {"show"}},
      {"show\r\n", {"show"}},              // CR LF is one Enter
      {"shw\x1b[Do\r", {"show"}},          // Left, insert
      {"how\x01s\r", {"show"}},            // Ctrl-A (Home)
      {"shox\x7fw\r", {"show"}},           // Backspace
      {"xshow\x1b[H\x1b[3~\r", {"show"}},  // Home, Delete
      {"sh\x1b", {}},                      // an escape sequence split across reads...
      {"[Dx\x1b[C\r", {"sxh"}},            // ...completes with the next bytes
      {"a b c\x17\x17\r", {"a "}},         // Ctrl-W deletes words
      {"abc\x15xy\r", {"xy"}},             // Ctrl-U
      {"abc\x03", {}},                     // Ctrl-C abandons the line
      {"d\r", {"d"}},
      {"\x04", {"<EOF>"}},  // Ctrl-D on an empty line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(c.keys), c.lines) << testing::PrintToString(c.keys);
  }
}

TEST_F(EditorTest, CtrlDWithTextDeletesAndNothingIsReadAfterEndOfInput) {
  EXPECT_EQ(Lines("ab\x01\x04\r"), std::vector<std::string>{"b"});
  EXPECT_EQ(Lines("\x04more\r"), std::vector<std::string>{"<EOF>"});
}

TEST_F(EditorTest, History) {
  Lines("one\rtwo\r");
  EXPECT_EQ(Lines("\x1b[A\r"), std::vector<std::string>{"two"});
  EXPECT_EQ(Lines("\x1b[A\x1b[A\x1b[A\r"), std::vector<std::string>{"one"});
  // Down past the newest entry restores what was being typed.
  EXPECT_EQ(Lines("typed\x1b[A\x1b[B\r"), std::vector<std::string>{"typed"});
}

TEST_F(EditorTest, EchoAndRedraw) {
  Lines("ab");
  EXPECT_EQ(out_, "ab");
  out_.clear();
  Lines("\r");
  EXPECT_EQ(out_, "\r\n");
  ed_.Write("x\ny\n");
  ed_.ShowPrompt();
  Lines("cd");
  out_.clear();
  // An asynchronous line clears the prompt line and redraws prompt, text and cursor.
  Lines("\x1b[D");
  out_.clear();
  ed_.WriteAsync("\nnews\n");
  EXPECT_EQ(out_, "\r\x1b[K\r\nnews\r\n> \r\x1b[K> cd\x1b[D");
}

TEST_F(EditorTest, OverlongLinesAreCut) {
  std::string big(LineEditor::kMaxLine + 100, 'a');
  auto lines = Lines(big + "\r");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), LineEditor::kMaxLine);
}

class ShellTest : public ::testing::Test {
 protected:
  ShellTest()
      : term_(
            reg_, [] { return std::string("quorvane\n  cli\n    password: ********"); },
            [this](std::string_view b) { out_ += b; }) {
    registry::RegisterBaseCommands(reg_);
    reg_.RegisterCommand({{"set", "servo", "pid", "coefficient"},
                          [](const auto&, registry::BroadcastSink*) { return std::string("u"); },
                          {}});
    reg_.RegisterCommand({{"show", "news"},
                          [](const auto&, registry::BroadcastSink* sink) {
                            sink->Push("flash");
                            return std::string("done");
                          },
                          {}});
  }
  std::string Take() { return std::exchange(out_, {}); }

  registry::Registry reg_;
  std::string out_;
  OneTerminal term_;
};

TEST_F(ShellTest, SessionBytes) {
  term_.Start();
  EXPECT_EQ(Take(), "\r\nWelcome to Quorvane 2.4.8 CLI\r\n\r\nQuorvane# ");
  EXPECT_TRUE(term_.Feed("show help\r"));
  EXPECT_EQ(Take(), "show help\r\n\r\n-- Quorvane Help --\r\n\rexit: Exits the CLI\r\nQuorvane# ");
  EXPECT_TRUE(term_.Feed("\r"));  // empty line: nothing runs
  EXPECT_EQ(Take(), "\r\nQuorvane# ");
  // Broadcast lines are printed after the output, before the prompt.
  EXPECT_TRUE(term_.Feed("show news\r"));
  EXPECT_EQ(Take(), "show news\r\n\r\ndone\r\n\r\nflash\r\nQuorvane# ");
  EXPECT_TRUE(term_.Feed("bogus\r"));
  EXPECT_EQ(Take(), "bogus\r\n\r\nUnknown Command\r\nQuorvane# ");
}

TEST_F(ShellTest, ModesAndShellWords) {
  using Mode = OneTerminal::Mode;
  struct Step {
    std::string line;
    std::string output;
    bool end;
    Mode mode;
  };
  const std::vector<Step> steps = {
      {"configure", "", false, Mode::CONFIG_GLOBAL},
      {"logout", "", false, Mode::CONFIG_GLOBAL},  // ignored in configuration mode
      {"show version", "", false, Mode::CONFIG_GLOBAL},
      {"exit", "", false, Mode::EXEC},
      {"show startup-config", "quorvane\n  cli\n    password: ********", false, Mode::EXEC},
      {"show startup-config ", "Unknown Command", false, Mode::EXEC},
      {"exit ", "Unknown Command", false, Mode::EXEC},
      {"logout", "", true, Mode::EXEC},
  };
  for (const auto& s : steps) {
    auto d = term_.DispatchCommand(s.line);
    EXPECT_EQ(d.output, s.output) << s.line;
    EXPECT_EQ(d.end_session, s.end) << s.line;
    EXPECT_EQ(term_.mode(), s.mode) << s.line;
  }
  EXPECT_TRUE(term_.DispatchCommand("exit").end_session);
}

TEST_F(ShellTest, ConfigModePromptAndExitBlock) {
  term_.Start();
  Take();
  term_.Feed("configure\r");
  EXPECT_EQ(Take(), "configure\r\n\r\n\r\nQuorvane# (config) ");
  term_.Feed("exit\r");
  EXPECT_EQ(Take(), "exit\r\n\r\n\r\nQuorvane# ");
  EXPECT_FALSE(term_.Feed("exit\r"));
}

TEST_F(ShellTest, TabCompletion) {
  term_.Start();
  Take();
  term_.Feed("\t");
  EXPECT_EQ(term_.prompt(), "Quorvane# ");
  EXPECT_EQ(Take(), "\r\x1b[K\r\n\tset\r\n\tshow\r\n\r\nQuorvane# \r\x1b[KQuorvane# s");
  term_.Feed("h\t");
  EXPECT_EQ(Take(), "h\r\x1b[KQuorvane# show ");
  term_.Feed("zz\t");  // no candidate: nothing changes
  EXPECT_EQ(Take(), "zz");
  EXPECT_TRUE(term_.Feed("\x04"));  // not an empty line: no end of input
  EXPECT_FALSE(term_.Feed("\x15\x04"));
}

}  // namespace
}  // namespace quorvane::daemon
