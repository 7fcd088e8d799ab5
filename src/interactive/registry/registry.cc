/*
 * Keeps the list of operator commands and turns a typed line into a command run, a completion or a
 * list of suggestions. Matching goes word by word: FindShowCommand wants the command's words
 * exactly at the start of the line, while ProcessSSHTab lets every typed word be a prefix.
 * ProcessCmd tries the exact lookup first and builds its suggestions from the completion. Records
 * are shared pointers to const commands, so the lock covers just the list and is released before a
 * command runs.
 */
#include "interactive/registry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "build_info.h"
#include "interactive/registry/show.h"

namespace quorvane::registry {

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = line.find(' ', start);
    if (pos == std::string_view::npos) {
      // The rest after the last blank is added even when empty, so the result has at least one
      // word and typed.back() in ProcessSSHTab is valid. "show " gives {"show", ""}, and that
      // empty word is what lets TAB list the next level.
      words.emplace_back(line.substr(start));
      return words;
    }
    words.emplace_back(line.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string JoinWords(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

void Registry::RegisterCommand(Command command) {
  // Built before the lock is taken, so readers do not wait for the allocation.
  auto rec = std::make_shared<const Command>(std::move(command));
  std::unique_lock lk(mu_);
  commands_.push_back(std::move(rec));
}

std::vector<std::shared_ptr<const Command>> Registry::Commands() const {
  std::shared_lock lk(mu_);
  return commands_;
}

std::size_t Registry::size() const {
  std::shared_lock lk(mu_);
  return commands_.size();
}

std::optional<Registry::Found> Registry::FindShowCommand(std::string_view line) const {
  const std::vector<std::string> typed = SplitWords(line);
  std::shared_ptr<const Command> best;
  {
    std::shared_lock lk(mu_);
    for (const auto& c : commands_) {
      const auto& h = c->Hierarchy;
      // std::equal reads h.size() words from typed without checking its end, so shorter lines must
      // be skipped first.
      if (typed.size() < h.size()) continue;
      if (!std::equal(h.begin(), h.end(), typed.begin())) continue;
      // The strict comparison keeps the earlier of two equally long matches. With "show" and "show
      // version" registered, "show version x" picks the latter and leaves {"x"} as arguments.
      if (!best || h.size() > best->Hierarchy.size()) best = c;
    }
  }
  if (!best) return std::nullopt;
  Found f;
  // Reads best, so it must come before the move below. Trailing blanks count as words: "show
  // version " passes one empty argument.
  f.args.assign(typed.begin() + static_cast<std::ptrdiff_t>(best->Hierarchy.size()), typed.end());
  f.command = std::move(best);
  return f;
}

Registry::Completion Registry::ProcessSSHTab(std::string_view line) const {
  const std::vector<std::string> typed = SplitWords(line);
  const std::size_t n = typed.size();
  const std::string& last = typed.back();

  // Keyed by the command's word under the last typed word; a later command with the same word
  // replaces the earlier one (that only decides whether a blank follows a single completion).
  std::map<std::string, bool> entries;  // word -> command has more words
  {
    std::shared_lock lk(mu_);
    for (const auto& c : commands_) {
      const auto& h = c->Hierarchy;
      if (h.size() < n) continue;
      bool match = true;
      for (std::size_t i = 0; i < n && match; ++i) {
        // An empty typed word matches everything at its position, and "sh ver" matches "show
        // version".
        match = h[i].starts_with(typed[i]);
      }
      if (match) entries[h[n - 1]] = h.size() > n;
    }
  }

  Completion out;
  if (entries.empty()) return out;
  if (entries.size() == 1) {
    const auto& [word, more] = *entries.begin();
    // Every entry starts with the last typed word, so the cut is in range: "sh" with the single
    // entry "show" gives "ow", plus a blank if more words follow.
    out.suffix = word.substr(last.size());
    if (more) out.suffix += ' ';
    return out;
  }
  std::string_view common = entries.begin()->first;
  for (const auto& [word, more] : entries) {
    std::size_t i = 0;
    while (i < common.size() && i < word.size() && common[i] == word[i]) ++i;
    // Shrinks to what all words share. For "show a" with "all-commands" and "all-hosts" it ends as
    // "all-", which makes the suffix "ll-".
    common = common.substr(0, i);
    out.candidates.push_back(word);
  }
  if (common.size() > last.size()) out.suffix = std::string(common.substr(last.size()));
  return out;
}

std::string Registry::ProcessCmd(std::string_view line, BroadcastSink* sink) const {
  if (auto found = FindShowCommand(line)) {
    const Command& cmd = *found->command;
    // found keeps the command alive during the run, although the registry lock is no longer held.
    return RunShowfuncRecovering(cmd, [&] { return cmd.Showfunc(found->args, sink); });
  }
  Completion comp = ProcessSSHTab(line);
  if (comp.candidates.empty() && comp.suffix.empty()) return "Unknown Command";
  std::string extended = std::string(line) + comp.suffix;
  if (comp.candidates.empty()) return fmt::format("Possible command:\n\n\t{}\n", extended);
  // Candidates are whole words, so the part already in the extended line is cut from each. For
  // "show v" with "version" and "vlan", last_len is 6 - 4 - 1 = 1, and the lines read "show
  // version" and "show vlan".
  std::size_t cut = extended.rfind(' ');
  std::size_t last_len = cut == std::string::npos ? extended.size() : extended.size() - cut - 1;
  std::string out = "Possible commands:\n\n";
  for (const auto& c : comp.candidates) {
    out +=
        fmt::format("\t{}{}\n", extended, std::string_view(c).substr(std::min(last_len, c.size())));
  }
  return out;
}

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // lives until the process ends
  return *registry;
}

void RegisterCommand(Command command) { GetRegistry().RegisterCommand(std::move(command)); }

std::string ShowVersion() {
  return fmt::format(
      "-- Quorvane version {} running --\n\rOperating System: {}\n\rSystem architecture is: {}\n\r",
      build::kVersion, build::kOS, build::kArch);
}

std::string ShowHelp() { return "-- Quorvane Help --\n\rexit: Exits the CLI"; }

std::string ShowAllCommands(const Registry& registry) {
  // A snapshot of the pointers, so the formatting below runs without the lock.
  auto cmds = registry.Commands();
  std::string out = fmt::format("There are {} commands available for this device\n", cmds.size());
  out += "-- List of all available commands --\n\r";
  for (const auto& c : cmds) out += fmt::format("\t {}\n", JoinWords(c->Hierarchy));
  return out;
}

void RegisterBaseCommands(Registry& registry) {
  registry.RegisterCommand(
      {{"show", "version"}, [](const auto&, BroadcastSink*) { return ShowVersion(); }, {}});
  registry.RegisterCommand(
      {{"show", "help"}, [](const auto&, BroadcastSink*) { return ShowHelp(); }, {}});
  // Holds a reference to the registry that stores it, so the list is read when the command runs
  // and includes this command too.
  registry.RegisterCommand(
      {{"show", "all-commands"},
       [&registry](const auto&, BroadcastSink*) { return ShowAllCommands(registry); },
       {}});
}

void CreateCommands() {
  // Registration does not look for duplicates, so a second pass would list the base commands
  // twice.
  static std::once_flag once;
  std::call_once(once, [] { RegisterBaseCommands(GetRegistry()); });
}

}  // namespace quorvane::registry
