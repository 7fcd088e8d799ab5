// A small VT100 line editor over a byte stream (an SSH channel): echo, cursor keys, history,
// a TAB hook, and redraw of the prompt and the partly typed line after an asynchronous write.
// Every "\n" it writes goes out as "\r\n". Not thread-safe: one owner drives it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::daemon {

// "\n" -> "\r\n".
std::string ToCRLF(std::string_view s);

class LineEditor {
 public:
  using Writer = std::function<void(std::string_view)>;
  // Called on TAB with the whole line; returns the new line (cursor goes to its end) or nullopt
  // to leave it. It may write through WriteAsync (e.g. a candidate listing).
  using TabHook = std::function<std::optional<std::string>(const std::string& line)>;

  struct Event {
    enum class Kind { kLine, kEndOfInput } kind;
    std::string line;
  };

  static constexpr std::size_t kMaxHistory = 100;
  // Longer lines are refused key by key: nobody types that much, and input is untrusted.
  static constexpr std::size_t kMaxLine = 4096;

  explicit LineEditor(Writer writer) : writer_(std::move(writer)) {}

  void SetPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  void SetTabHook(TabHook hook) { tab_hook_ = std::move(hook); }

  // Shows the prompt if no line is being edited yet (after Start, after each completed line).
  void ShowPrompt();

  // Feeds received bytes; returns the completed lines and end of input (Ctrl-D on an empty
  // line), in order. After a completed line the prompt is not redrawn until ShowPrompt.
  std::vector<Event> Feed(std::string_view bytes);

  // Writes text (with "\r\n" line ends) without disturbing the line being edited: the prompt
  // line is cleared, the text written, then the prompt and the line redrawn.
  void WriteAsync(std::string_view text);

  // Writes text (with "\r\n" line ends) while no prompt is shown.
  void Write(std::string_view text) { writer_(ToCRLF(text)); }

  const std::string& line() const { return line_; }
  std::size_t cursor() const { return pos_; }

 private:
  void HandleKey(std::string_view key, std::vector<Event>& events);
  void Insert(std::string_view bytes);
  void SetLine(std::string line);
  void MoveTo(std::size_t pos);
  void Redraw();
  void AddHistory(const std::string& line);
  std::size_t Columns(std::size_t from, std::size_t to) const;
  std::size_t PrevChar(std::size_t pos) const;
  std::size_t NextChar(std::size_t pos) const;

  Writer writer_;
  TabHook tab_hook_;
  std::string prompt_;
  std::string line_;
  std::size_t pos_ = 0;
  bool prompt_shown_ = false;
  std::string pending_;  // an incomplete escape sequence
  bool last_was_cr_ = false;
  std::deque<std::string> history_;  // newest first
  int history_index_ = -1;
  std::string history_pending_;
};

}  // namespace quorvane::daemon
