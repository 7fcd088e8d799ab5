#include "zell/yaml.h"

#include <fmt/ranges.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "common/read_file.h"
#include "common/safe_text.h"
#include "zell/scalar.h"

namespace quorvane::zell {
namespace {

std::string Position(const ConfigNode& node) {
  if (node.line <= 0) return "";
  return fmt::format(" (line {}, column {})", node.line, node.column);
}

// Copies a yaml-cpp tree into ConfigNodes, counting every node it creates: an alias is a
// reference in yaml-cpp, but every use of it becomes a copy here.
class Converter {
 public:
  Status Convert(const YAML::Node& in, ConfigNode& out, int depth) {
    if (++count_ > kMaxConfigNodes) {
      return MakeError("yaml document expands to more than {} nodes (aliases?)", kMaxConfigNodes);
    }
    if (depth > kMaxConfigDepth) {
      return MakeError("yaml document nested deeper than {} levels", kMaxConfigDepth);
    }
    const YAML::Mark mark = in.Mark();
    out.line = mark.line + 1;
    out.column = mark.column + 1;
    switch (in.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = ConfigNode::Kind::kNull;
        return OkStatus();
      case YAML::NodeType::Scalar:
        out.kind = ConfigNode::Kind::kScalar;
        out.text = in.Scalar();
        // yaml-cpp tags quoted and block scalars "!" and plain ones "?"; an explicit !!str
        // makes a string too.
        out.quoted = in.Tag() == "!" || in.Tag() == "tag:yaml.org,2002:str";
        return OkStatus();
      case YAML::NodeType::Sequence:
        out.kind = ConfigNode::Kind::kSeq;
        for (const YAML::Node& item : in) {
          ConfigNode& child = out.seq.emplace_back();
          if (Status s = Convert(item, child, depth + 1); !s.ok()) return s;
        }
        return OkStatus();
      case YAML::NodeType::Map:
        return ConvertMap(in, out, depth);
    }
    return OkStatus();
  }

 private:
  Status ConvertMap(const YAML::Node& in, ConfigNode& out, int depth) {
    out.kind = ConfigNode::Kind::kMap;
    std::unordered_map<std::string, int> first_line;
    // Copies: yaml-cpp's iterators hand out temporaries, so references into them dangle.
    for (auto it = in.begin(); it != in.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      const int line = key.Mark().line + 1;
      const int column = key.Mark().column + 1;
      std::string name;
      if (key.IsScalar()) {
        name = key.Scalar();
      } else if (key.IsNull()) {
        name = "null";
      } else {
        return MakeError("unsupported non-scalar key at line {}, column {}", line, column);
      }
      auto [pos, inserted] = first_line.emplace(name, line);
      if (!inserted) {
        return MakeError("duplicate key '{}' at line {}, column {} (first at line {})", name, line,
                         column, pos->second);
      }
      auto& entry = out.map.emplace_back(std::move(name), ConfigNode{});
      if (Status s = Convert(value, entry.second, depth + 1); !s.ok()) return s;
    }
    return OkStatus();
  }

  size_t count_ = 0;
};

// Counts the documents of a stream, stopping at `limit`.
class DocumentCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

int CountDocuments(std::string_view text, int limit) {
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  DocumentCounter counter;
  int n = 0;
  while (n < limit && parser.HandleNextDocument(counter)) ++n;
  return n;
}

bool IsNullValue(const ConfigNode& n) {
  return n.is_null() || (n.is_scalar() && ResolveScalar(n) == ScalarType::kNull);
}

// Where two spellings of one setting meet: `path` names the place ("a.b", "a.list[1]") and
// `conflicts`, when given, collects the places whose values disagree.
struct MergeTrace {
  std::vector<std::string>* conflicts = nullptr;
};

std::string ChildPath(std::string_view base, std::string_view key) {
  if (base.empty()) return std::string(key);
  std::string out;
  out.reserve(base.size() + 1 + key.size());
  out.append(base).append(".").append(key);
  return out;
}

void MergeNodesAt(ConfigNode& dst, const ConfigNode& src, const std::string& path,
                  const MergeTrace& trace);

void MergeEntryAt(ConfigNode& map, const std::string& key, ConfigNode value,
                  const std::string& path, const MergeTrace& trace) {
  if (ConfigNode* present = map.Find(key)) {
    MergeNodesAt(*present, value, path, trace);
  } else {
    map.map.emplace_back(key, std::move(value));
  }
}

void MergeNodesAt(ConfigNode& dst, const ConfigNode& src, const std::string& path,
                  const MergeTrace& trace) {
  if (dst.is_map() && src.is_map()) {
    for (const auto& [k, v] : src.map) MergeEntryAt(dst, k, v, ChildPath(path, k), trace);
    return;
  }
  if (dst.is_seq() && src.is_seq()) {
    for (size_t i = 0; i < src.seq.size(); ++i) {
      if (i < dst.seq.size()) {
        MergeNodesAt(dst.seq[i], src.seq[i], path + "[" + std::to_string(i) + "]", trace);
      } else {
        dst.seq.push_back(src.seq[i]);
      }
    }
    return;
  }
  if (IsNullValue(src)) return;
  if (trace.conflicts != nullptr && !IsNullValue(dst) && !(dst == src)) {
    trace.conflicts->push_back(path);
  }
  dst = src;
}

ConfigNode NormalizeAt(const ConfigNode& node, const std::string& path, const MergeTrace& trace);

std::vector<std::string_view> SplitDots(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Levels a key adds once dotted keys are split: "a.b.c" is three, a key with an empty part
// ("a..b") stays one literal key.
int KeyLevels(std::string_view key) {
  if (key.find('.') == std::string_view::npos) return 1;
  int parts = 1;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '.') continue;
    if (i == 0 || i + 1 == key.size() || key[i + 1] == '.') return 1;
    ++parts;
  }
  return parts;
}

// The depth a tree reaches once its dotted keys are split, walked with an explicit stack so that
// no input can make the walk itself recurse deeply. `base` is the depth of the tree's root.
Status CheckSplitDepth(const ConfigNode& root, int base) {
  std::vector<std::pair<const ConfigNode*, int>> stack{{&root, base}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxConfigDepth) {
      return MakeError("yaml document nested deeper than {} levels once dotted keys are split",
                       kMaxConfigDepth);
    }
    for (const auto& [k, v] : node->map) {
      // Checked before the addition so a key of millions of parts cannot overflow the sum.
      int levels = KeyLevels(k);
      if (levels > kMaxConfigDepth) depth = kMaxConfigDepth;
      stack.emplace_back(&v, depth + levels);
    }
    for (const auto& v : node->seq) stack.emplace_back(&v, depth + 1);
  }
  return OkStatus();
}

void ClearPositions(ConfigNode& node) {
  node.line = 0;
  node.column = 0;
  for (auto& [k, v] : node.map) ClearPositions(v);
  for (auto& v : node.seq) ClearPositions(v);
}

std::string JoinPath(std::string_view base, std::string_view part) {
  if (base.empty()) return std::string(part);
  return fmt::format("{}.{}", base, part);
}

Status ExpandText(ConfigNode& node, const std::string& path, const EnvLookup& getenv) {
  const std::string& in = node.text;
  if (in.find("${") == std::string::npos) return OkStatus();
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t open = in.find("${", i);
    if (open == std::string::npos) {
      out.append(in, i);
      break;
    }
    out.append(in, i, open - i);
    size_t close = in.find('}', open + 2);
    if (close == std::string::npos) {
      return MakeError("unterminated '${{' in '{}'{}", path, Position(node));
    }
    std::string_view ref(in.data() + open + 2, close - open - 2);
    std::optional<std::string_view> fallback;
    if (size_t colon = ref.find(':'); colon != std::string_view::npos) {
      fallback = ref.substr(colon + 1);
      ref = ref.substr(0, colon);
    }
    if (ref.empty()) {
      return MakeError("empty variable name in '${{}}' in '{}'{}", path, Position(node));
    }
    std::optional<std::string> value = getenv ? getenv(std::string(ref)) : std::nullopt;
    if (value) {
      out += *value;
    } else if (fallback) {
      out += *fallback;
    } else {
      return MakeError("environment variable '{}' is not set, used by '{}'{}", ref, path,
                       Position(node));
    }
    i = close + 1;
  }
  node.text = std::move(out);
  return OkStatus();
}

Status ExpandNode(ConfigNode& node, const std::string& path, const EnvLookup& getenv) {
  switch (node.kind) {
    case ConfigNode::Kind::kScalar:
      return ExpandText(node, path, getenv);
    case ConfigNode::Kind::kMap:
      for (auto& [k, v] : node.map) {
        if (Status s = ExpandNode(v, JoinPath(path, k), getenv); !s.ok()) return s;
      }
      return OkStatus();
    case ConfigNode::Kind::kSeq:
      for (size_t i = 0; i < node.seq.size(); ++i) {
        if (Status s = ExpandNode(node.seq[i], JoinPath(path, std::to_string(i)), getenv);
            !s.ok()) {
          return s;
        }
      }
      return OkStatus();
    case ConfigNode::Kind::kNull:
      return OkStatus();
  }
  return OkStatus();
}

// --- writer ---------------------------------------------------------------------------------

// Code points that YAML reads as line breaks or that a reader may drop (NEL, LS, PS, BOM): never
// written raw, since inside a quoted scalar a line break folds into a space. Returns the escape,
// or nullptr for any other sequence.
const char* SpecialEscape(std::string_view seq) {
  if (seq == "\xc2\x85") return "\\u0085";
  if (seq == "\xe2\x80\xa8") return "\\u2028";
  if (seq == "\xe2\x80\xa9") return "\\u2029";
  if (seq == "\xef\xbb\xbf") return "\\ufeff";
  return nullptr;
}

bool PlainSafe(std::string_view s) {
  // A line that starts with "---" or "..." may be a document marker.
  if (s.empty() || s.starts_with("---") || s.starts_with("...")) return false;
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SequenceLength(s.substr(i));
    if (n == 0 || SpecialEscape(s.substr(i, n)) != nullptr) return false;
    i += n;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  static constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  // "-", "?" and ":" start a plain scalar only when a non-blank follows ("-3", ":x").
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || s[1] == ' ')) {
    return false;
  }
  return s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A YAML stream is Unicode: well-formed sequences stay as they are, stray bytes become
      // \xNN escapes (which read back as U+00NN: the byte itself cannot be expressed).
      size_t n = UTF8SequenceLength(s.substr(i));
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
      } else if (const char* esc = SpecialEscape(s.substr(i, n))) {
        out += esc;
        i += n - 1;
      } else {
        out.append(s, i, n);
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string ScalarText(const ConfigNode& node) {
  if (IsNullValue(node)) return "null";
  if (!PlainSafe(node.text)) return DoubleQuoted(node.text);
  if (!node.quoted) return node.text;
  // A quoted text stays plain when it would read back as a string anyway.
  ConfigNode plain = node;
  plain.quoted = false;
  return ResolveScalar(plain) == ScalarType::kString ? node.text : DoubleQuoted(node.text);
}

// A key is written plain only when it reads back as the same text: "~" or "null" plain would
// read back as a null key.
std::string KeyText(const std::string& key) {
  if (!PlainSafe(key)) return DoubleQuoted(key);
  ConfigNode plain;
  plain.kind = ConfigNode::Kind::kScalar;
  plain.text = key;
  return ResolveScalar(plain) == ScalarType::kNull ? DoubleQuoted(key) : key;
}

// YAML limits an implicit key to 1024 characters; longer ones are written as explicit keys
// ("? key" then ": value").
constexpr size_t kMaxImplicitKey = 1000;

bool IsInline(const ConfigNode& node) {
  return (!node.is_map() && !node.is_seq()) || (node.is_map() && node.map.empty()) ||
         (node.is_seq() && node.seq.empty());
}

class Writer {
 public:
  explicit Writer(const std::function<bool(std::string_view)>& is_secret) : is_secret_(is_secret) {}

  std::string Inline(const ConfigNode& node, const std::string& path) const {
    if (node.is_map()) return "{}";
    if (node.is_seq()) return "[]";
    if (is_secret_ && !IsNullValue(node) && is_secret_(path)) return "xxxxx";
    if (is_secret_ && HasURLCredentials(node.text)) {
      // A password inside a URL is as secret as a password key.
      ConfigNode masked = node;
      masked.text = MaskURLCredentials(node.text);
      return ScalarText(masked);
    }
    return ScalarText(node);
  }

  // Writes a non-empty map or sequence, every line at `indent`.
  void Block(const ConfigNode& node, int indent, const std::string& path, std::string& out) const {
    const std::string pad(indent, ' ');
    if (node.is_map()) {
      for (const auto& [k, v] : node.map) {
        const std::string child = JoinPath(path, k);
        const std::string key = KeyText(k);
        out += pad;
        if (key.size() > kMaxImplicitKey) {
          out += "? ";
          out += key;
          out += '\n';
          out += pad;
        } else {
          out += key;
        }
        out += ':';
        if (IsInline(v)) {
          out += ' ';
          out += Inline(v, child);
          out += '\n';
        } else {
          out += '\n';
          Block(v, indent + 2, child, out);
        }
      }
      return;
    }
    for (size_t i = 0; i < node.seq.size(); ++i) {
      const ConfigNode& v = node.seq[i];
      const std::string child = JoinPath(path, std::to_string(i));
      if (IsInline(v)) {
        out += pad + "- " + Inline(v, child) + "\n";
        continue;
      }
      // The item's block, one level deeper, with its first indent replaced by the dash.
      std::string item;
      Block(v, indent + 2, child, item);
      out += pad + "- ";
      out.append(item, indent + 2);
    }
  }

 private:
  const std::function<bool(std::string_view)>& is_secret_;
};

}  // namespace

bool operator==(const ConfigNode& a, const ConfigNode& b) {
  const bool a_null = IsNullValue(a);
  const bool b_null = IsNullValue(b);
  if (a_null || b_null) return a_null && b_null;
  if (a.kind != b.kind) return false;
  if (a.is_scalar()) return a.text == b.text && ResolveScalar(a) == ResolveScalar(b);
  return a.map == b.map && a.seq == b.seq;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<ConfigNode> ParseYaml(std::string_view text) {
  YAML::Node doc;
  try {
    // Documents after the first would otherwise be dropped without a word. They are counted
    // with the event parser, at most two: yaml-cpp's LoadAll never ends on a stray "," (each
    // call yields another empty document), so it is not used.
    if (CountDocuments(text, 2) > 1) {
      return MakeError("yaml stream holds more than one document; a configuration is one document");
    }
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return MakeError("yaml syntax error: {}", e.msg);
    return MakeError("yaml syntax error at line {}, column {}: {}", e.mark.line + 1,
                     e.mark.column + 1, e.msg);
  }
  ConfigNode root;
  try {
    Converter converter;
    if (Status s = converter.Convert(doc, root, 0); !s.ok()) return s.error();
  } catch (const YAML::Exception& e) {
    return MakeError("yaml error: {}", e.msg);
  }
  if (Status s = CheckSplitDepth(root, 0); !s.ok()) return s.error();
  return root;
}

Result<ConfigNode> LoadYamlFile(const std::string& path) {
  Result<std::string> text = ReadRegularFile(path, kMaxConfigFileBytes);
  // The reader's errors begin with the quoted path: "config file "x" is a directory".
  if (!text.ok()) return MakeError("config file {}", text.message());
  Result<ConfigNode> node = ParseYaml(*text);
  if (!node.ok()) return MakeError("config file \"{}\": {}", path, node.message());
  return node;
}

namespace {

ConfigNode NormalizeAt(const ConfigNode& node, const std::string& path, const MergeTrace& trace) {
  if (node.is_seq()) {
    ConfigNode out = node;
    for (size_t i = 0; i < out.seq.size(); ++i) {
      out.seq[i] = NormalizeAt(out.seq[i], path + "[" + std::to_string(i) + "]", trace);
    }
    return out;
  }
  if (!node.is_map()) return node;

  ConfigNode out;
  out.kind = ConfigNode::Kind::kMap;
  out.line = node.line;
  out.column = node.column;
  std::vector<const std::pair<std::string, ConfigNode>*> dotted;
  for (const auto& entry : node.map) {
    if (entry.first.find('.') == std::string::npos) {
      const std::string child = ChildPath(path, entry.first);
      MergeEntryAt(out, entry.first, NormalizeAt(entry.second, child, trace), child, trace);
    } else {
      dotted.push_back(&entry);
    }
  }
  // More dots later, so the most specific spelling wins; byte order makes it deterministic.
  std::stable_sort(dotted.begin(), dotted.end(), [](const auto* a, const auto* b) {
    auto dots_a = std::count(a->first.begin(), a->first.end(), '.');
    auto dots_b = std::count(b->first.begin(), b->first.end(), '.');
    if (dots_a != dots_b) return dots_a < dots_b;
    return a->first < b->first;
  });
  for (const auto* entry : dotted) {
    std::vector<std::string_view> parts = SplitDots(entry->first);
    const std::string full = ChildPath(path, entry->first);
    ConfigNode value = NormalizeAt(entry->second, full, trace);
    if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
      MergeEntryAt(out, entry->first, std::move(value), full, trace);
      continue;
    }
    for (size_t i = parts.size() - 1; i > 0; --i) {
      ConfigNode wrap;
      wrap.kind = ConfigNode::Kind::kMap;
      wrap.line = value.line;
      wrap.column = value.column;
      wrap.map.emplace_back(std::string(parts[i]), std::move(value));
      value = std::move(wrap);
    }
    MergeEntryAt(out, std::string(parts[0]), std::move(value), ChildPath(path, parts[0]), trace);
  }
  return out;
}

}  // namespace

ConfigNode NormalizeDotted(const ConfigNode& node) { return NormalizeAt(node, "", MergeTrace{}); }

ConfigNode NormalizeDotted(const ConfigNode& node, std::vector<std::string>* conflicts) {
  return NormalizeAt(node, "", MergeTrace{conflicts});
}

void MergeNodes(ConfigNode& dst, const ConfigNode& src) {
  MergeNodesAt(dst, src, "", MergeTrace{});
}

Status ApplyOverride(ConfigNode& root, std::string_view assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return MakeError("invalid override '{}': expected key=value", assignment);
  }
  std::string_view key = assignment.substr(0, eq);
  Result<ConfigNode> parsed = ParseYaml(assignment.substr(eq + 1));
  if (!parsed.ok()) return MakeError("invalid override '{}': {}", assignment, parsed.message());
  if (Status d = CheckSplitDepth(*parsed, KeyLevels(key)); !d.ok()) {
    // The key itself may be the problem: do not echo tens of kilobytes of it.
    std::string shown(key.substr(0, 64));
    if (key.size() > shown.size()) shown += "...";
    return MakeError("invalid override '{}': {}", shown, d.message());
  }
  ConfigNode value = NormalizeDotted(*parsed);
  // Positions inside the override text would point into the wrong file.
  ClearPositions(value);

  ConfigNode* cur = &root;
  for (std::string_view part : SplitDots(key)) {
    if (part.empty()) return MakeError("invalid override '{}': empty key part", assignment);
    if (cur->is_seq() &&
        std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      size_t index = std::strtoull(std::string(part).c_str(), nullptr, 10);
      if (index < cur->seq.size()) {
        cur = &cur->seq[index];
        continue;
      }
    }
    if (!cur->is_map()) {
      *cur = ConfigNode{};
      cur->kind = ConfigNode::Kind::kMap;
    }
    ConfigNode* child = cur->Find(part);
    if (child == nullptr) child = &cur->map.emplace_back(std::string(part), ConfigNode{}).second;
    cur = child;
  }
  if (cur->is_map() && value.is_map()) {
    MergeNodes(*cur, value);
  } else {
    *cur = std::move(value);
  }
  return OkStatus();
}

Status ExpandEnv(ConfigNode& root, const EnvLookup& getenv) { return ExpandNode(root, "", getenv); }

Status CheckOutputs(const ConfigNode& root) {
  std::vector<std::string> enabled;
  auto consider = [&enabled](std::string name, const ConfigNode& section) {
    if (section.is_map()) {
      if (const ConfigNode* flag = section.Find("enabled")) {
        Result<bool> on = AsBool(*flag);
        if (on.ok() && !*on) return;
      }
    }
    enabled.push_back(std::move(name));
  };
  for (const auto& [k, v] : root.map) {
    if (k.rfind("output.", 0) == 0) consider(k, v);
  }
  if (const ConfigNode* outputs = root.Find("output"); outputs && outputs->is_map()) {
    for (const auto& [k, v] : outputs->map) consider("output." + k, v);
  }
  if (enabled.size() == 1) return OkStatus();
  if (enabled.empty()) {
    return MakeError(
        "no output is enabled: enable exactly one of output.console, output.file, "
        "output.elasticsearch");
  }
  std::sort(enabled.begin(), enabled.end());
  return MakeError("exactly one output must be enabled, found {}: {}", enabled.size(),
                   fmt::join(enabled, ", "));
}

Result<ConfigNode> LoadConfig(const LoadOptions& opts) {
  ConfigNode root;
  root.kind = ConfigNode::Kind::kMap;
  for (const std::string& file : opts.files) {
    Result<ConfigNode> node = LoadYamlFile(file);
    if (!node.ok()) return node.error();
    if (node->is_null()) continue;
    if (!node->is_map()) {
      return MakeError("config file \"{}\": the top level must be a mapping, not '{}'", file,
                       TypeName(*node));
    }
    MergeNodes(root, NormalizeDotted(*node));
  }
  for (const std::string& o : opts.overrides) {
    if (Status s = ApplyOverride(root, o); !s.ok()) return s.error();
  }
  if (Status s = ExpandEnv(root, opts.getenv); !s.ok()) return s.error();
  if (opts.check_outputs) {
    if (Status s = CheckOutputs(root); !s.ok()) return s.error();
  }
  return root;
}

std::string ToYaml(const ConfigNode& node,
                   const std::function<bool(std::string_view dotted_path)>& is_secret) {
  Writer writer(is_secret);
  if (IsInline(node)) return writer.Inline(node, "") + "\n";
  std::string out;
  writer.Block(node, 0, "", out);
  return out;
}

}  // namespace quorvane::zell
