/*
 * Finds, replaces and checks the config_sync block of a configuration text. Writing works on
 * lines: the text is split, header lines and indentation mark the blocks, the delivered ones are
 * cut out and the host's is inserted where its indentation says it belongs. Checking works on the
 * parsed tree, because the line scan does not see quoted or dotted spellings and cannot tell which
 * section a block ended up in. PreserveConfigSyncBlock does not verify its own result, so its
 * output has to go through VerifyConfigSyncIntact with the same host block.
 */
#include "configsync/config_block.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "common/gofmt.h"
#include "configsync/config_text.h"
#include "zell/scalar.h"

namespace quorvane::configsync {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An empty line counts as blank, and so does the lone "\r" that a CRLF file leaves after
// splitting.
bool IsBlank(std::string_view line) { return std::all_of(line.begin(), line.end(), IsSpace); }

// Leading spaces and tabs, each counting one.
std::size_t IndentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// After "<key>" at `i`: blanks, a colon, blanks, then the end, a comment, or a lone "\r".
bool HeaderTail(std::string_view line, std::size_t i) {
  // Requiring the colon here also rejects longer keys: for "config_sync_old:" the scan stands at
  // "_" and fails. "config_sync: on" fails further down, as a value follows the colon.
  i = SkipBlanks(line, i);
  if (i >= line.size() || line[i] != ':') return false;
  i = SkipBlanks(line, i + 1);
  if (i == line.size()) return true;
  if (line[i] == '#') return true;
  return line.substr(i) == "\r";
}

// Lines [start, end) with trailing blank lines (never `keep_first`) given back.
std::size_t TrimTrailingBlank(const std::vector<std::string>& lines, std::size_t keep_first,
                              std::size_t end) {
  while (end > keep_first + 1 && IsBlank(lines[end - 1])) --end;
  return end;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Map keys compared as sets: the order in which the loader met them does not change a setting.
bool SameValue(const zell::ConfigNode& a, const zell::ConfigNode& b) {
  // With equal sizes and unique keys, finding each key of `a` in `b` is enough; no second pass
  // from `b` is needed. Sequences, by contrast, must agree in order.
  if (a.is_map() && b.is_map()) {
    if (a.map.size() != b.map.size()) return false;
    for (const auto& [k, v] : a.map) {
      const zell::ConfigNode* other = b.Find(k);
      if (other == nullptr || !SameValue(v, *other)) return false;
    }
    return true;
  }
  if (a.is_seq() && b.is_seq()) {
    if (a.seq.size() != b.seq.size()) return false;
    for (std::size_t i = 0; i < a.seq.size(); ++i) {
      if (!SameValue(a.seq[i], b.seq[i])) return false;
    }
    return true;
  }
  return a == b;
}

Status ExpectField(const zell::ConfigNode& section, std::string_view key, std::string_view want,
                   const zell::EnvLookup& getenv) {
  // An own value that is empty sets no expectation, so the field may then be missing or hold
  // anything.
  if (want.empty()) return OkStatus();
  const zell::ConfigNode* v = section.Find(key);
  if (v == nullptr) return MakeError("config_sync.{} missing after merge", key);
  // The loader expands ${VAR} in values, so a host block may carry its key as a reference.
  zell::ConfigNode value = *v;
  // A failed expansion goes back to the text as written, so the comparison never sees a
  // half-expanded value.
  if (!zell::ExpandEnv(value, getenv).ok()) value = *v;
  if (!value.is_scalar() || zell::ResolveScalar(value) != zell::ScalarType::kString ||
      TrimTrailingSlashes(value.text) != TrimTrailingSlashes(std::string(want))) {
    return MakeError("config_sync.{} does not match this agent's own value", key);
  }
  return OkStatus();
}

// Collects into `found` the path of each key that contains a dot and has config_sync as one of its
// segments. A plain nested config_sync key has no dot and is not reported, since that is the
// normal spelling.
void WalkDotted(const zell::ConfigNode& node, const std::string& path,
                std::vector<std::string>& found) {
  if (node.is_map()) {
    for (const auto& [k, v] : node.map) {
      std::string child = path.empty() ? k : path + "." + k;
      if (k.find('.') != std::string::npos) {
        std::size_t start = 0;
        bool hit = false;
        while (!hit) {
          std::size_t dot = k.find('.', start);
          // The segment is tested before the end is checked, so the last one counts too. For
          // "quorvane.config_sync" the first pass sees "quorvane", the second starts at 9 and
          // finds no further dot; substr then clamps the oversized length to the rest of the key.
          hit = std::string_view(k).substr(start, dot - start) == "config_sync";
          if (dot == std::string::npos) break;
          start = dot + 1;
        }
        if (hit) found.push_back(child);
      }
      WalkDotted(v, child, found);
    }
  } else if (node.is_seq()) {
    // Items add no index to the path, so a key inside a list is reported under the list's own
    // path.
    for (const auto& item : node.seq) WalkDotted(item, path, found);
  }
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  // Clamping lets the default `to` mean the last line. An empty range gives an empty string.
  to = std::min(to, lines.size());
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::string> MatchConfigSyncHeader(std::string_view line) {
  constexpr std::string_view kKey = "config_sync";
  std::size_t i = SkipBlanks(line, 0);
  if (line.substr(i, kKey.size()) != kKey) return std::nullopt;
  if (!HeaderTail(line, i + kKey.size())) return std::nullopt;
  // An unindented header gives an empty string, which is still a match; callers must test the
  // optional, not the text.
  return std::string(line.substr(0, i));
}

bool MatchQuorvaneHeader(std::string_view line) {
  constexpr std::string_view kKey = "quorvane";
  return line.starts_with(kKey) && HeaderTail(line, kKey.size());
}

std::vector<CsBlock> FindConfigSyncBlocks(const std::vector<std::string>& lines) {
  std::vector<CsBlock> blocks;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::optional<std::string> indent = MatchConfigSyncHeader(lines[i]);
    if (!indent) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    // The body is what is indented deeper than the header, so a comment at the header's own depth
    // or less ends the block. Blank lines are taken for now because the body may go on after them.
    while (end < lines.size() && (IsBlank(lines[end]) || IndentOf(lines[end]) > indent->size())) {
      ++end;
    }
    // For "quorvane:", "  config_sync:", "    enabled: true", "", "  clock:" the scan stops at 4
    // and trimming gives [1, 3). The blank line stays with the surrounding text when the block is
    // cut out.
    end = TrimTrailingBlank(lines, i, end);
    blocks.push_back({i, end, std::move(*indent)});
    // Resuming after the block means that a config_sync header nested inside it is not counted as
    // a second block.
    i = end;
  }
  return blocks;
}

std::optional<ExtractedBlock> ExtractConfigSyncBlock(std::string_view text) {
  std::vector<std::string> lines = SplitLines(text);
  std::vector<CsBlock> blocks = FindConfigSyncBlocks(lines);
  if (blocks.empty()) return std::nullopt;
  // An indented block is preferred because it can sit under `quorvane`; one at the margin is taken
  // only when there is no indented one.
  const CsBlock* pick = &blocks.front();
  for (const CsBlock& b : blocks) {
    if (!b.indent.empty()) {
      pick = &b;
      break;
    }
  }
  return ExtractedBlock{JoinLines(lines, pick->start, pick->end), pick->indent};
}

std::optional<std::size_t> QuorvaneSectionEnd(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!MatchQuorvaneHeader(lines[i])) continue;
    // Only the first matching header counts. Any non-blank line at the margin closes the section,
    // a comment included.
    std::size_t end = i + 1;
    while (end < lines.size() && (IsBlank(lines[end]) || IndentOf(lines[end]) > 0)) ++end;
    return TrimTrailingBlank(lines, i, end);
  }
  return std::nullopt;
}

namespace {

// Puts one blank line before the block and an empty last line after it, so the joined text ends in
// a line break however many blank lines `lines` ended with.
void AppendAtEnd(std::vector<std::string>& lines, const std::vector<std::string>& block) {
  while (!lines.empty() && IsBlank(lines.back())) lines.pop_back();
  lines.emplace_back();
  lines.insert(lines.end(), block.begin(), block.end());
  lines.emplace_back();
}

}  // namespace

std::optional<ExtractedBlock> HostBlock(std::string_view current, std::string_view fallback) {
  if (std::optional<ExtractedBlock> own = ExtractConfigSyncBlock(current)) return own;
  if (IsBlank(fallback)) return std::nullopt;
  std::string_view fb = fallback;
  while (!fb.empty() && fb.back() == '\n') fb.remove_suffix(1);
  // The indent comes from the first line of the fallback. A block from RenderConfigSyncBlock
  // starts with two spaces and is therefore placed inside the `quorvane` section.
  return ExtractedBlock{std::string(fb), std::string(fb.substr(0, SkipBlanks(fb, 0)))};
}

std::string PreserveConfigSyncBlock(std::string_view delivered, std::string_view current,
                                    std::string_view fallback) {
  std::optional<ExtractedBlock> own = HostBlock(current, fallback);
  if (!own) return std::string(delivered);
  const std::string& host_block = own->text;
  const std::string& host_indent = own->indent;

  std::vector<std::string> lines = SplitLines(delivered);
  std::vector<CsBlock> blocks = FindConfigSyncBlocks(lines);
  // A delivered text that already holds the host's exact lines is returned byte for byte. Only the
  // lines are compared, not the section they stand in; that is left to VerifyConfigSyncIntact.
  if (blocks.size() == 1 && JoinLines(lines, blocks[0].start, blocks[0].end) == host_block) {
    return std::string(delivered);
  }

  // Copies the stretches between the blocks. With blocks [1, 3) and [6, 8) in ten lines, it keeps
  // 0, 3 to 5, and 8 to 9.
  std::vector<std::string> stripped;
  std::size_t next = 0;
  for (const CsBlock& b : blocks) {
    stripped.insert(stripped.end(), lines.begin() + next, lines.begin() + b.start);
    next = b.end;
  }
  stripped.insert(stripped.end(), lines.begin() + next, lines.end());
  const std::vector<std::string> block_lines = SplitLines(host_block);

  if (!host_indent.empty()) {
    // The section end is looked up after the cut, since removing blocks shifts the lines behind
    // them.
    if (std::optional<std::size_t> end = QuorvaneSectionEnd(stripped)) {
      stripped.insert(stripped.begin() + *end, block_lines.begin(), block_lines.end());
    } else {
      AppendAtEnd(stripped, block_lines);
    }
  } else if (!blocks.empty()) {
    // Nothing before the first block was removed, so its old start is still the right index in
    // `stripped`.
    stripped.insert(stripped.begin() + blocks.front().start, block_lines.begin(),
                    block_lines.end());
  } else {
    AppendAtEnd(stripped, block_lines);
  }
  return JoinLines(stripped);
}

// The text has no trailing line break, since each setting brings the break before it. The URL and
// key are written even when empty, and a retention of 0 is written as well, because only an unset
// optional leaves it out.
std::string RenderConfigSyncBlock(const BlockSettings& s) {
  std::string out = "  config_sync:\n    enabled: true";
  auto text = [&out](std::string_view key, const std::string& value, bool always = false) {
    if (value.empty() && !always) return;
    out += fmt::format("\n    {}: {}", key, Quote(value));
  };
  text("backend_url", s.backend_url, true);
  text("api_key", s.api_key, true);
  text("config_path", s.config_path);
  text("poll_interval", s.poll_interval);
  text("drift_policy", s.drift_policy);
  text("restart_command", s.restart_command);
  text("state_path", s.state_path);
  text("backup_dir", s.backup_dir);
  if (s.backup_retention) out += fmt::format("\n    backup_retention: {}", *s.backup_retention);
  text("command_poll_interval", s.command_poll_interval);
  return out;
}

std::map<std::string, std::string, std::less<>> WrittenConfigSyncSettings(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  Result<zell::ConfigNode> doc = ParseTopMapping(text);
  if (!doc.ok()) return out;
  // `section` points into this tree, so it has to stay alive until the loop is done.
  const zell::ConfigNode norm = NormalizeDottedKeys(*doc);
  const zell::ConfigNode* section = YamlMapGet(YamlMapGet(&norm, "quorvane"), "config_sync");
  if (section == nullptr || !section->is_map()) return out;
  for (const auto& [key, value] : section->map) {
    // Lists and mappings are left out, as a single text cannot stand for them.
    if (value.is_scalar()) out.emplace(key, value.text);
  }
  return out;
}

const zell::ConfigNode* YamlMapGet(const zell::ConfigNode* node, std::string_view key) {
  // Accepting null lets lookups be chained: a missing outer section simply makes the inner lookup
  // null too.
  if (node == nullptr || !node->is_map()) return nullptr;
  return node->Find(key);
}

std::vector<std::string> DottedConfigSyncKeys(const zell::ConfigNode& doc) {
  std::vector<std::string> found;
  WalkDotted(doc, "", found);
  std::sort(found.begin(), found.end());
  return found;
}

// The checks run from the text to the tree: block count, parse, dotted keys, the settings that
// keep the agent connected, then the whole block. The first failure is returned.
Status VerifyConfigSyncIntact(std::string_view text, const OwnBlock& own,
                              const zell::EnvLookup& getenv) {
  std::vector<CsBlock> blocks = FindConfigSyncBlocks(SplitLines(text));
  // None is refused as well as several, which covers a delivered text that came without a block on
  // a host that has none to put in.
  if (blocks.size() != 1) {
    return MakeError("expected exactly one config_sync block, found {}", blocks.size());
  }
  Result<zell::ConfigNode> doc = ParseTopMapping(text);
  if (!doc.ok()) return doc.error();
  // This has to look at the tree as parsed; after NormalizeDottedKeys a dotted path can no longer
  // be told from a nested one.
  if (std::vector<std::string> dotted = DottedConfigSyncKeys(*doc); !dotted.empty()) {
    return MakeError(
        "config_sync reached through a dotted key ({}): the zell merges that path over this "
        "device's own block, so the delivered config would change the lifeline without touching "
        "it — write nothing into config_sync from the portal",
        fmt::join(dotted, ", "));
  }
  const zell::ConfigNode norm = NormalizeDottedKeys(*doc);
  const zell::ConfigNode* nested = YamlMapGet(YamlMapGet(&norm, "quorvane"), "config_sync");
  if (nested != nullptr) {
    if (const zell::ConfigNode* enabled = YamlMapGet(nested, "enabled")) {
      Result<bool> on = zell::AsBool(*enabled);
      // Only a readable false is refused here; a value that is not a boolean is left to the
      // comparison further down.
      if (on.ok() && !*on) {
        return MakeError(
            "config_sync.enabled is false — the delivered config would disable this agent");
      }
    }
    // A block that is no mapping holds neither field.
    zell::ConfigNode empty;
    const zell::ConfigNode& section = nested->is_map() ? *nested : empty;
    if (Status s = ExpectField(section, "backend_url", own.backend_url, getenv); !s.ok()) return s;
    if (Status s = ExpectField(section, "api_key", own.api_key, getenv); !s.ok()) return s;
  } else if (norm.Find("config_sync") == nullptr) {
    return MakeError("config_sync section missing after merge");
  }

  // The field tests look at two values; the loader reads the whole block. A block that landed
  // inside another section, or a second spelling that the header scan cannot see, leaves the
  // loader reading something else than the host's lines: compare what it will read with the
  // host's block read on its own at the same place.
  if (own.block_text.empty()) return OkStatus();
  constexpr std::string_view kDiffers =
      "config_sync after merge differs from this device's own block";
  Result<zell::ConfigNode> alone = zell::ParseYaml(own.block_text);
  const zell::ConfigNode* want = nullptr;
  zell::ConfigNode alone_norm;
  if (alone.ok()) {
    alone_norm = NormalizeDottedKeys(*alone);
    // The block parsed alone has config_sync as its top key, even when its lines are indented, so
    // no `quorvane` level is looked up here.
    want = YamlMapGet(&alone_norm, "config_sync");
  }
  const bool nested_block = own.block_text.front() == ' ' || own.block_text.front() == '\t';
  // The indent decides where the loader must find the block: an indented one under `quorvane`, one
  // at the margin at the top level. If it landed elsewhere, `got` is null and the text is refused.
  // References are not expanded on either side, so a ${VAR} has to match as written.
  const zell::ConfigNode* got = nested_block ? nested : norm.Find("config_sync");
  if (want == nullptr || got == nullptr || !SameValue(*want, *got)) {
    return MakeError("{}", kDiffers);
  }
  return OkStatus();
}

}  // namespace quorvane::configsync
