// The framework's own YAML tree. yaml-cpp parses; this tree keeps what the loader needs and
// yaml-cpp does not give reliably: duplicate keys (kept, so they can be reported), whether a
// scalar was quoted, and positions for error texts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvane::zell {

struct ConfigNode {
  enum class Kind { kNull, kScalar, kMap, kSeq };

  Kind kind = Kind::kNull;
  std::string text;     // scalar text as written (after ${VAR} expansion)
  bool quoted = false;  // scalar was single- or double-quoted (always a string)
  int line = 0;         // 1-based; 0 when the node was made by code
  int column = 0;       // 1-based
  std::vector<std::pair<std::string, ConfigNode>> map;  // kMap: entries in file order
  std::vector<ConfigNode> seq;                          // kSeq

  bool is_null() const { return kind == Kind::kNull; }
  bool is_map() const { return kind == Kind::kMap; }
  bool is_seq() const { return kind == Kind::kSeq; }
  bool is_scalar() const { return kind == Kind::kScalar; }

  // Map lookup of a direct child; nullptr when absent or when this is not a map.
  const ConfigNode* Find(std::string_view key) const {
    if (kind != Kind::kMap) return nullptr;
    for (const auto& [k, v] : map) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  ConfigNode* Find(std::string_view key) {
    return const_cast<ConfigNode*>(static_cast<const ConfigNode*>(this)->Find(key));
  }
};

}  // namespace quorvane::zell
