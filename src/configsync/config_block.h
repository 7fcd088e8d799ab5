// The host's `config_sync` block inside configuration text. The block is the host's lifeline to
// the management backend, so a delivered file never replaces it: the host's own lines (or a block
// rendered from the running settings) are put in place of whatever the delivered text holds, and
// the result is refused unless the loader would still read exactly the host's block.
//
// The block is handled as lines of text so the host keeps its exact lines, comments and quoting;
// YAML trees are used only to verify the result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "zell/config_node.h"
#include "zell/yaml.h"

namespace quorvane::configsync {

// One block: lines [start, end) of a text, the header's leading blanks as `indent`.
struct CsBlock {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string indent;
  bool operator==(const CsBlock&) const = default;
};

// Splits at "\n" (a "\r" before it stays on the line); a text ending in "\n" has an empty last
// line. JoinLines is the inverse.
std::vector<std::string> SplitLines(std::string_view text);
std::string JoinLines(const std::vector<std::string>& lines, std::size_t from = 0,
                      std::size_t to = std::string::npos);

// "  config_sync:", "config_sync:  # note", "config_sync:\r" open a block (the indent is the
// leading blanks); a value after the colon, quotes or a dotted key do not.
std::optional<std::string> MatchConfigSyncHeader(std::string_view line);
// "quorvane:" at the left margin, optionally followed by a comment.
bool MatchQuorvaneHeader(std::string_view line);

std::vector<CsBlock> FindConfigSyncBlocks(const std::vector<std::string>& lines);

struct ExtractedBlock {
  std::string text;
  std::string indent;
};
// The host's block: the first indented one, else the first one.
std::optional<ExtractedBlock> ExtractConfigSyncBlock(std::string_view text);

// Index after the last line of the top-level `quorvane` section (trailing blank lines excluded).
std::optional<std::size_t> QuorvaneSectionEnd(const std::vector<std::string>& lines);

// The block PreserveConfigSyncBlock keeps: the host's own from `current`, else `fallback` without
// its trailing line breaks; nullopt when there is neither.
std::optional<ExtractedBlock> HostBlock(std::string_view current, std::string_view fallback);

// The text to write: `delivered` with its config_sync blocks replaced by the host's block taken
// from `current` (or `fallback` when the host file has none). `delivered` itself when nothing
// had to change.
std::string PreserveConfigSyncBlock(std::string_view delivered, std::string_view current,
                                    std::string_view fallback);

// The running settings a fallback block is rendered from; empty texts are left out.
struct BlockSettings {
  std::string backend_url;
  std::string api_key;
  std::string config_path;
  std::string poll_interval;  // duration text
  std::string drift_policy;
  std::string restart_command;
  // Written only when the host set them, so the fallback keeps every setting of the host.
  std::string state_path;
  std::string backup_dir;
  std::optional<std::int64_t> backup_retention;
  std::string command_poll_interval;  // duration text of the period in force
};
std::string RenderConfigSyncBlock(const BlockSettings& s);

// The scalar settings under quorvane.config_sync exactly as `text` writes them (dotted or nested,
// ${VAR} references left as they stand), by key; empty when the text does not parse.
std::map<std::string, std::string, std::less<>> WrittenConfigSyncSettings(std::string_view text);

// What the text to write must keep: this agent's backend URL and key, and the block that was
// preserved into it (the host's own lines, or the rendered fallback).
struct OwnBlock {
  std::string backend_url;
  std::string api_key;
  std::string block_text;  // empty: no block was preserved (skips the deep comparison)
};

// Refuses a text whose config_sync the loader would read differently from this host's own.
Status VerifyConfigSyncIntact(std::string_view text, const OwnBlock& own,
                              const zell::EnvLookup& getenv = zell::ProcessEnv);

// The value under `key` when `node` is a mapping.
const zell::ConfigNode* YamlMapGet(const zell::ConfigNode* node, std::string_view key);

// Every key path that reaches config_sync through a dotted key, sorted.
std::vector<std::string> DottedConfigSyncKeys(const zell::ConfigNode& doc);

}  // namespace quorvane::configsync
