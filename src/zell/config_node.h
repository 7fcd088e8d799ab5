// The framework's own YAML tree. yaml-cpp parses; this tree keeps what the loader needs and
// yaml-cpp does not give reliably: duplicate keys (kept, so they can be reported), whether a
// scalar was quoted, and positions for error texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::zell {

// The special members and Find are declared here and defined below the class: the map holds
// pairs of ConfigNode, and std::pair needs its members complete, which ConfigNode is only after
// its closing brace (clang with libstdc++ instantiates them eagerly otherwise).
struct ConfigNode {
  enum class Kind { kNull, kScalar, kMap, kSeq };

  Kind kind = Kind::kNull;
  std::string text;     // scalar text as written (after ${VAR} expansion)
  bool quoted = false;  // scalar was single- or double-quoted (always a string)
  int line = 0;         // 1-based; 0 when the node was made by code
  int column = 0;       // 1-based
  std::vector<std::pair<std::string, ConfigNode>> map;  // kMap: entries in file order
  std::vector<ConfigNode> seq;                          // kSeq

  ConfigNode();
  ConfigNode(const ConfigNode&);
  ConfigNode(ConfigNode&&) noexcept;
  ConfigNode& operator=(const ConfigNode&);
  ConfigNode& operator=(ConfigNode&&) noexcept;
  ~ConfigNode();

  bool is_null() const { return kind == Kind::kNull; }
  bool is_map() const { return kind == Kind::kMap; }
  bool is_seq() const { return kind == Kind::kSeq; }
  bool is_scalar() const { return kind == Kind::kScalar; }

  // Map lookup of a direct child; nullptr when absent or when this is not a map.
  const ConfigNode* Find(std::string_view key) const;
  ConfigNode* Find(std::string_view key);
};

// Value equality of two trees: map entries in order, scalars by text and resolved type (so a
// quoted yes equals a plain yes, but "1" differs from 1), every spelling of null alike.
// Positions are not compared. Declared beside the type so that every translation unit sees
// the same comparison of the records that hold a tree (a defaulted == of such a record is
// otherwise deleted wherever this declaration is missing).
bool operator==(const ConfigNode& a, const ConfigNode& b);

inline ConfigNode::ConfigNode() = default;
inline ConfigNode::ConfigNode(const ConfigNode&) = default;
inline ConfigNode::ConfigNode(ConfigNode&&) noexcept = default;
inline ConfigNode& ConfigNode::operator=(const ConfigNode&) = default;
inline ConfigNode& ConfigNode::operator=(ConfigNode&&) noexcept = default;
inline ConfigNode::~ConfigNode() = default;

inline const ConfigNode* ConfigNode::Find(std::string_view key) const {
  if (kind != Kind::kMap) return nullptr;
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

inline ConfigNode* ConfigNode::Find(std::string_view key) {
  return const_cast<ConfigNode*>(static_cast<const ConfigNode*>(this)->Find(key));
}

}  // namespace quorvane::zell
