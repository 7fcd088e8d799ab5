/*
 * Turns raw terminal bytes into edited lines and events, and writes back the escape sequences that
 * keep the screen in step. Feed collects bytes in pending_, cuts off whole keys with KeyLength and
 * passes them to HandleKey, which changes line_ and pos_ and echoes through writer_. pos_ counts
 * bytes into line_, while cursor moves on screen are counted in characters. Enter clears
 * prompt_shown_, so the owner has to call ShowPrompt before the next line; that flag also decides
 * whether WriteAsync redraws.
 */
#include "interactive/daemon/line_editor.h"

#include <fmt/format.h>

namespace quorvane::daemon {

namespace {

constexpr char kCtrlA = 1, kCtrlB = 2, kCtrlC = 3, kCtrlD = 4, kCtrlE = 5, kCtrlF = 6, kCtrlH = 8,
               kTab = 9, kCtrlK = 11, kCtrlL = 12, kCtrlN = 14, kCtrlP = 16, kCtrlU = 21,
               kCtrlW = 23, kEsc = 27, kDel = 127;

// UTF-8 continuation bytes have the form 10xxxxxx: é is C3 A9, and A9 & C0 is 80.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the key at the start of `s`: 0 when it is an incomplete escape sequence.
std::size_t KeyLength(std::string_view s) {
  if (s[0] != kEsc) {
    if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
    // A UTF-8 character: all its bytes form one key.
    std::size_t n = 1;
    while (n < s.size() && IsContinuation(s[n])) ++n;
    unsigned char lead = static_cast<unsigned char>(s[0]);
    std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Waits only when the input ended too early: E2 82 alone gives 0, but E2 82 followed by the
    // letter A is passed on as a broken two-byte key.
    if (n < want && n == s.size()) return 0;
    return n;
  }
  if (s.size() < 2) return 0;
  if (s[1] != '[' && s[1] != 'O') return 2;  // Alt-key: dropped
  // CSI: parameters, then one final byte in 0x40..0x7E.
  for (std::size_t i = 2; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // In ESC [ 3 ~ the 3 is 0x33 and still a parameter, while ~ is 0x7E and ends the key at length
    // 4.
    if (c >= 0x40 && c <= 0x7E) return i + 1;
    if (i > 16) return i + 1;  // garbage: drop it
  }
  return 0;
}

}  // namespace

std::string ToCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void LineEditor::ShowPrompt() {
  if (prompt_shown_) return;
  prompt_shown_ = true;
  writer_(prompt_);
  if (!line_.empty()) Redraw();
}

// Counts characters and takes each as one column: é is two bytes but one step of the cursor.
std::size_t LineEditor::Columns(std::size_t from, std::size_t to) const {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (!IsContinuation(line_[i])) ++n;
  }
  return n;
}

std::size_t LineEditor::PrevChar(std::size_t pos) const {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && IsContinuation(line_[pos])) --pos;
  return pos;
}

std::size_t LineEditor::NextChar(std::size_t pos) const {
  if (pos >= line_.size()) return line_.size();
  ++pos;
  while (pos < line_.size() && IsContinuation(line_[pos])) ++pos;
  return pos;
}

void LineEditor::MoveTo(std::size_t pos) {
  if (pos < pos_) {
    std::size_t n = Columns(pos, pos_);
    // A zero count is skipped because terminals read a move by 0 as a move by 1.
    if (n) writer_(n == 1 ? std::string("\x1b[D") : fmt::format("\x1b[{}D", n));
  } else if (pos > pos_) {
    std::size_t n = Columns(pos_, pos);
    if (n) writer_(n == 1 ? std::string("\x1b[C") : fmt::format("\x1b[{}C", n));
  }
  pos_ = pos;
}

// Rewrites the whole prompt line and puts the cursor back.
void LineEditor::Redraw() {
  std::string out = "\r\x1b[K" + prompt_ + line_;
  std::size_t back = Columns(pos_, line_.size());
  if (back) out += back == 1 ? std::string("\x1b[D") : fmt::format("\x1b[{}D", back);
  writer_(out);
}

void LineEditor::SetLine(std::string line) {
  line_ = std::move(line);
  pos_ = line_.size();
  Redraw();
}

void LineEditor::Insert(std::string_view bytes) {
  if (line_.size() + bytes.size() > kMaxLine) return;
  line_.insert(pos_, bytes);
  pos_ += bytes.size();
  // At the end of the line the new bytes are the whole change on screen; in the middle the text
  // after them shifts too.
  if (pos_ == line_.size()) {
    writer_(bytes);
  } else {
    Redraw();
  }
}

void LineEditor::AddHistory(const std::string& line) {
  if (line.empty()) return;
  history_.push_front(line);
  if (history_.size() > kMaxHistory) history_.pop_back();
}

void LineEditor::WriteAsync(std::string_view text) {
  if (!prompt_shown_) {
    Write(text);
    return;
  }
  // text should end in a newline: the prompt follows directly, and Redraw would wipe an unfinished
  // last row.
  writer_("\r\x1b[K" + ToCRLF(text));
  writer_(prompt_);
  if (!line_.empty()) Redraw();
}

std::vector<LineEditor::Event> LineEditor::Feed(std::string_view bytes) {
  std::vector<Event> events;
  pending_.append(bytes);
  // s points into pending_, so pending_ must stay unchanged until the loop is done; a TAB hook
  // must not call Feed.
  std::string_view s = pending_;
  std::size_t used = 0;
  while (used < s.size()) {
    std::size_t n = KeyLength(s.substr(used));
    if (n == 0) break;
    HandleKey(s.substr(used, n), events);
    used += n;
    // After end of input nothing else is read.
    if (!events.empty() && events.back().kind == Event::Kind::kEndOfInput) {
      used = s.size();
      break;
    }
  }
  pending_.erase(0, used);
  if (pending_.size() > 64) pending_.clear();  // never let a broken sequence grow
  return events;
}

void LineEditor::HandleKey(std::string_view key, std::vector<Event>& events) {
  const bool was_cr = last_was_cr_;
  last_was_cr_ = false;
  // Cursor keys are rewritten to the control key with the same effect, so one case in the switch
  // below serves both.
  if (key.size() > 1 && key[0] == kEsc) {
    std::string_view seq = key.substr(1);
    if (seq == "[A" || seq == "OA")
      key = std::string_view(&kCtrlP, 1);
    else if (seq == "[B" || seq == "OB")
      key = std::string_view(&kCtrlN, 1);
    else if (seq == "[C" || seq == "OC")
      key = std::string_view(&kCtrlF, 1);
    else if (seq == "[D" || seq == "OD")
      key = std::string_view(&kCtrlB, 1);
    else if (seq == "[H" || seq == "OH" || seq == "[1~")
      key = std::string_view(&kCtrlA, 1);
    else if (seq == "[F" || seq == "OF" || seq == "[4~")
      key = std::string_view(&kCtrlE, 1);
    else if (seq == "[3~") {
      // Handled here and not mapped to Ctrl-D, which would report end of input on an empty line.
      if (pos_ < line_.size()) {
        line_.erase(pos_, NextChar(pos_) - pos_);
        Redraw();
      }
      return;
    } else {
      return;  // unknown sequences are ignored
    }
  }
  char c = key[0];
  if (key.size() > 1 || static_cast<unsigned char>(c) >= 0x20) {
    if (c != kDel) {
      Insert(key);
      return;
    }
  }
  switch (c) {
    case '\r':
    case '\n': {
      if (c == '\n' && was_cr) return;  // CR LF is one Enter
      last_was_cr_ = c == '\r';
      MoveTo(line_.size());
      writer_("\r\n");
      std::string line = std::move(line_);
      line_.clear();
      pos_ = 0;
      prompt_shown_ = false;
      history_index_ = -1;
      // History copies the line, so this has to come before the move into the event.
      AddHistory(line);
      events.push_back({Event::Kind::kLine, std::move(line)});
      return;
    }
    case kTab:
      if (tab_hook_) {
        if (auto next = tab_hook_(line_)) SetLine(std::move(*next));
      }
      return;
    case kDel:
    case kCtrlH:
      if (pos_ > 0) {
        std::size_t prev = PrevChar(pos_);
        line_.erase(prev, pos_ - prev);
        pos_ = prev;
        Redraw();
      }
      return;
    case kCtrlD:
      if (line_.empty()) {
        events.push_back({Event::Kind::kEndOfInput, {}});
      } else if (pos_ < line_.size()) {
        line_.erase(pos_, NextChar(pos_) - pos_);
        Redraw();
      }
      return;
    case kCtrlC:
      // Abandons the line being typed.
      writer_("^C\r\n");
      line_.clear();
      pos_ = 0;
      history_index_ = -1;
      // With a prompt already showing, ShowPrompt would do nothing, so the prompt is written
      // directly. The owner gets no event for the abandoned line.
      writer_(prompt_);
      return;
    case kCtrlA:
      MoveTo(0);
      return;
    case kCtrlE:
      MoveTo(line_.size());
      return;
    case kCtrlB:
      MoveTo(PrevChar(pos_));
      return;
    case kCtrlF:
      MoveTo(NextChar(pos_));
      return;
    case kCtrlK:
      line_.erase(pos_);
      Redraw();
      return;
    case kCtrlU:
      line_.erase(0, pos_);
      pos_ = 0;
      Redraw();
      return;
    case kCtrlW: {
      // Blanks before the cursor go first, then the word: "show port  " becomes "show ".
      std::size_t p = pos_;
      while (p > 0 && line_[p - 1] == ' ') --p;
      while (p > 0 && line_[p - 1] != ' ') --p;
      line_.erase(p, pos_ - p);
      pos_ = p;
      Redraw();
      return;
    }
    case kCtrlL:
      writer_("\x1b[H\x1b[2J");
      Redraw();
      return;
    case kCtrlP:
      // history_index_ is -1 for the typed line and 0 for the newest entry. With two entries it
      // stops at 1, as 1 + 1 < 2 is false. The cast keeps the comparison signed.
      if (history_index_ + 1 < static_cast<int>(history_.size())) {
        // Saved on the first step back only, so that Ctrl-N can restore the unfinished line at
        // index -1.
        if (history_index_ == -1) history_pending_ = line_;
        ++history_index_;
        SetLine(history_[static_cast<std::size_t>(history_index_)]);
      }
      return;
    case kCtrlN:
      if (history_index_ >= 0) {
        --history_index_;
        SetLine(history_index_ == -1 ? history_pending_
                                     : history_[static_cast<std::size_t>(history_index_)]);
      }
      return;
    default:
      return;  // other control keys are ignored
  }
}

}  // namespace quorvane::daemon
