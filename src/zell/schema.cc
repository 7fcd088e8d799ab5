/*
 * Reads YAML trees into records and renders records as trees, compact text, a masked dump or a
 * commented reference, all driven by the field list of a RecordSchema. Records are passed as
 * untyped pointers, so `rec` must point to the type its schema describes. UnpackRecord finds the
 * node for each field and leaves the conversion to it; the codecs below use the scalar readers and
 * add path and position through FieldError. Nested records and list elements are reached through
 * record_schema(). Output follows field order, and dotted paths are the common key that ties
 * fields, sections and messages together.
 */
#include "zell/schema.h"

#include <algorithm>
#include <cmath>

#include "common/gofmt.h"
#include "common/safe_text.h"

namespace quorvane::zell {
namespace {

std::string Join(std::string_view base, std::string_view part) {
  if (base.empty()) return std::string(part);
  std::string out;
  out.reserve(base.size() + 1 + part.size());
  out.append(base);
  out += '.';
  out.append(part);
  return out;
}

// The parts are views into `path`, so the text behind it must outlive them; callers here pass
// field->path(), which the schema holds. An empty path yields one empty part, so the result is
// never empty and back() is valid.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Writes the special values in the YAML spellings that AsFloat accepts, so a tree built from a
// record can be read back. The codecs' Text functions skip this step and use the Go-style
// formatter directly.
std::string FloatText(double v, bool is_float32) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return is_float32 ? FormatFloat32(static_cast<float>(v)) : FormatFloat(v);
}

// Collects the keys of `node` (a map at `rel` below the record) that the schema lacks.
void CollectUnknown(const RecordSchema& schema, const ConfigNode& node, const std::string& rel,
                    const std::string& path, std::vector<std::string>& out) {
  // Two paths grow side by side: `child_rel` is relative to the record and is what the schema
  // knows, while `path` is the full one for the message. A field that is found ends the descent,
  // so the keys inside its value are not examined here.
  for (const auto& [key, value] : node.map) {
    std::string child_rel = Join(rel, key);
    if (schema.FindField(child_rel) != nullptr) continue;
    if (schema.IsSection(child_rel)) {
      // A section holding something other than a map is not an unknown key; UnpackRecord has dealt
      // with it as a null or a type error.
      if (value.is_map()) CollectUnknown(schema, value, child_rel, Join(path, key), out);
      continue;
    }
    // An unknown map is named once by its own key, without listing what lies below it.
    out.push_back(Join(path, key));
  }
}

void AppendLine(std::string& out, int indent, std::string_view text) {
  out.append(indent, ' ');
  out.append(text);
  out += '\n';
}

void AppendKeyValue(std::string& out, int indent, std::string_view key, std::string_view value) {
  out.append(indent, ' ');
  out.append(key);
  out += ": ";
  out.append(value);
  out += '\n';
}

// A value as the dump shows it: a secret masked whole, a password inside a URL (a backend or
// host address with user information) masked in place.
std::string Masked(const Field& field, const void* rec, const DumpOptions& options) {
  std::string text = field.Text(rec);
  // An empty secret is shown as empty, which lets a reader of the dump tell an unset secret from a
  // set one.
  if (field.secret() && !text.empty()) return options.secret_mask;
  return HasURLCredentials(text) ? MaskURLCredentials(text) : text;
}

// The fields of one record, one "key: value" line each.
void DumpFields(const RecordSchema& schema, const void* rec, int indent, const DumpOptions& options,
                std::string& out) {
  for (const auto& field : schema.fields()) {
    AppendKeyValue(out, indent, field->path(), Masked(*field, rec, options));
  }
}

}  // namespace

Error FieldError(std::string_view message, std::string_view path, const ConfigNode& node) {
  // Nodes without a source position, for which the line is zero or less, get a message with the
  // path alone.
  if (node.line <= 0) return MakeError("{} accessing '{}'", message, path);
  return MakeError("{} accessing '{}' (line {}, column {})", message, path, node.line, node.column);
}

Error ListTypeError(const ConfigNode& node, std::string_view type_name, const std::string& path) {
  return FieldError(fmt::format("can not convert '{}' into '{}'", TypeName(node), type_name), path,
                    node);
}

// Builds a readable text for messages, not YAML: quotes are dropped, so the string "1" and the
// number 1 look the same. Nested values recurse, giving for example {a: 1, b: [x, y]}.
std::string RawText(const ConfigNode& node) {
  switch (node.kind) {
    case ConfigNode::Kind::kNull:
      return "<nil>";
    case ConfigNode::Kind::kScalar:
      return node.text;
    case ConfigNode::Kind::kMap: {
      std::string out = "{";
      for (size_t i = 0; i < node.map.size(); ++i) {
        if (i > 0) out += ", ";
        out += node.map[i].first + ": " + RawText(node.map[i].second);
      }
      return out + "}";
    }
    case ConfigNode::Kind::kSeq: {
      std::string out = "[";
      for (size_t i = 0; i < node.seq.size(); ++i) {
        if (i > 0) out += ", ";
        out += RawText(node.seq[i]);
      }
      return out + "]";
    }
  }
  return "";
}

ConfigNode PlainScalar(std::string text) {
  ConfigNode n;
  n.kind = ConfigNode::Kind::kScalar;
  n.text = std::move(text);
  return n;
}

// The quoted flag keeps ResolveScalar from reading the text as another type: "true" or an empty
// text stays a string.
ConfigNode QuotedScalar(std::string text) {
  ConfigNode n = PlainScalar(std::move(text));
  n.quoted = true;
  return n;
}

ConfigNode Codec<bool>::ToNode(bool v) { return PlainScalar(v ? "true" : "false"); }

// The target is assigned only after a successful read, so a failed conversion leaves the default
// in place.
Status Codec<float>::Unpack(float& v, const ConfigNode& node, const std::string& path,
                            UnpackState&) {
  Result<double> r = AsFloat(node, "float32");
  if (!r.ok()) return FieldError(r.message(), path, node);
  v = static_cast<float>(*r);
  return OkStatus();
}
ConfigNode Codec<float>::ToNode(float v) { return PlainScalar(FloatText(v, true)); }
void Codec<float>::Text(float v, std::string& out) { out += FormatFloat32(v); }

Status Codec<double>::Unpack(double& v, const ConfigNode& node, const std::string& path,
                             UnpackState&) {
  Result<double> r = AsFloat(node, "float64");
  if (!r.ok()) return FieldError(r.message(), path, node);
  v = *r;
  return OkStatus();
}
ConfigNode Codec<double>::ToNode(double v) { return PlainScalar(FloatText(v, false)); }
void Codec<double>::Text(double v, std::string& out) { out += FormatFloat(v); }

// Registers each proper prefix of a field's path as a section: "output.file.path" adds "output"
// and "output.file". CollectUnknown relies on these to tell a known parent key from an unknown
// one.
void RecordSchema::AddPath(std::string_view path) {
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    sections_.emplace(path.substr(0, dot));
  }
}

const Field* RecordSchema::FindField(std::string_view path) const {
  for (const auto& field : fields_) {
    if (field->path() == path) return field.get();
  }
  return nullptr;
}

// Overlays the tree on a record that already holds its defaults: keys that are absent or null
// leave their fields alone. Fields are written one after another, so when an error ends the walk,
// the earlier ones have already changed. Whether an error ends it is decided by state.Continue.
Status UnpackRecord(const RecordSchema& schema, void* rec, const ConfigNode& node,
                    const std::string& path, UnpackState& state) {
  if (node.is_null()) return OkStatus();
  if (!node.is_map()) {
    return FieldError(fmt::format("can not convert '{}' into 'object'", TypeName(node)), path,
                      node);
  }
  for (const auto& field : schema.fields()) {
    // Walk the key's parts; an absent or null step keeps the default, a scalar where a section
    // should be is a type error at that section.
    const ConfigNode* cur = &node;
    std::string cur_path = path;
    bool present = true;
    // `cur_path` grows in step with `cur`, so an error names the exact level where the walk
    // stopped rather than the field's full key.
    for (std::string_view part : Split(field->path())) {
      if (!cur->is_map()) {
        Status bad = FieldError(fmt::format("can not convert '{}' into 'object'", TypeName(*cur)),
                                cur_path, *cur);
        // Every key below the same scalar would say so again: name it once.
        if (state.errors != nullptr && !state.errors->empty() &&
            state.errors->back() == bad.message()) {
          present = false;
          break;
        }
        if (!state.Continue(bad)) return bad;
        present = false;
        break;
      }
      cur = cur->Find(part);
      cur_path = Join(cur_path, part);
      // A plain empty value or "~" counts as null and keeps the default. A quoted empty string
      // resolves to a string, so it reaches the field and can replace a default with empty text.
      if (cur == nullptr || cur->is_null() ||
          (cur->is_scalar() && ResolveScalar(*cur) == ScalarType::kNull)) {
        present = false;
        break;
      }
    }
    if (!present) continue;
    if (Status s = field->Unpack(rec, *cur, cur_path, state); !state.Continue(s)) return s;
  }
  // Unknown keys are gathered after the fields, and only when the caller supplied a list for them.
  // An early return above skips this step.
  if (state.unknown_keys != nullptr) CollectUnknown(schema, node, "", path, *state.unknown_keys);
  return OkStatus();
}

// Rebuilds nesting from flat paths. Fields "a.b" and "a.c" share one map "a", because Find picks
// up the section that the first field created. Each field starts again from the root, so no
// pointer to a child is kept while its parent map grows.
ConfigNode RecordToNode(const RecordSchema& schema, const void* rec) {
  ConfigNode root;
  root.kind = ConfigNode::Kind::kMap;
  for (const auto& field : schema.fields()) {
    std::vector<std::string_view> parts = Split(field->path());
    ConfigNode* cur = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      ConfigNode* child = cur->Find(parts[i]);
      if (child == nullptr) {
        child = &cur->map.emplace_back(std::string(parts[i]), ConfigNode{}).second;
        child->kind = ConfigNode::Kind::kMap;
      }
      cur = child;
    }
    cur->map.emplace_back(std::string(parts.back()), field->ToNode(rec));
  }
  return root;
}

// Values appear without names, separated by spaces and in schema order: a record holding 1 and x
// gives {1 x}. No masking happens here.
void RecordText(const RecordSchema& schema, const void* rec, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& field : schema.fields()) {
    if (!first) out += ' ';
    first = false;
    out += field->Text(rec);
  }
  out += '}';
}

// Prints section headings only where they differ from the previous field. After
// "output.file.path", the field "output.file.name" shares two parts, so only "name" is written, at
// indent 6. This depends on fields of one section standing next to each other in the schema;
// otherwise its heading appears again.
std::string DumpRecord(const RecordSchema& schema, const void* rec, const DumpOptions& options) {
  std::string out;
  if (!options.header.empty()) AppendLine(out, 0, options.header);
  std::vector<std::string_view> previous;
  for (const auto& field : schema.fields()) {
    std::vector<std::string_view> parts = Split(field->path());
    size_t same = 0;
    while (same < parts.size() && same < previous.size() && parts[same] == previous[same]) ++same;
    // A key never repeats, so at least its last part is written.
    if (same == parts.size()) same = parts.size() - 1;
    for (size_t depth = same; depth + 1 < parts.size(); ++depth) {
      AppendLine(out, 2 * (depth + 1), parts[depth]);
    }
    const int indent = 2 * static_cast<int>(parts.size());
    const std::string_view last = parts.back();
    switch (field->shape()) {
      case FieldShape::kList: {
        AppendLine(out, indent, last);
        const RecordSchema* element = field->record_schema();
        for (size_t i = 0; i < field->Size(rec); ++i) {
          AppendLine(out, indent + 2, fmt::format("[{}]", i));
          if (element != nullptr) {
            DumpFields(*element, field->Element(rec, i), indent + 4, options, out);
          } else {
            // Elements without a record schema have no Field of their own to pass to Masked, so
            // passwords inside URLs are masked directly.
            AppendLine(out, indent + 4, MaskURLCredentials(field->ElementText(rec, i)));
          }
        }
        break;
      }
      case FieldShape::kRecord:
        AppendLine(out, indent, last);
        // The extra four spaces put these keys at the depth that keys of a list element have,
        // although no index line comes between.
        DumpFields(*field->record_schema(), field->Record(rec), indent + 4, options, out);
        break;
      default:
        AppendKeyValue(out, indent, last, Masked(*field, rec, options));
    }
    previous = std::move(parts);
  }
  return out;
}

namespace {

// Levenshtein distance in a single row. On entry to round i, row[j] holds the cost for the first
// i-1 characters of `a`; `diagonal` saves the upper-left value before it is overwritten. "pot" to
// "port" costs 1, while swapping two letters costs 2.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// Suggests a known key for a mistyped one, or returns empty text when none is near enough. With a
// list "hosts" whose elements have a key "port", "hosts.0.pot" is reduced to "pot", matched within
// the element's schema and returned as "hosts.0.port".
std::string ClosestKey(const RecordSchema& schema, std::string_view dotted_path) {
  // An unknown key inside a nested record or a list element is compared within that record.
  for (const auto& field : schema.fields()) {
    const std::string& fp = field->path();
    const RecordSchema* sub = field->record_schema();
    if (sub == nullptr || dotted_path.size() <= fp.size() + 1 ||
        dotted_path.substr(0, fp.size()) != fp || dotted_path[fp.size()] != '.') {
      continue;
    }
    std::string_view rest = dotted_path.substr(fp.size() + 1);
    std::string prefix = fp + ".";
    if (field->shape() == FieldShape::kList) {
      size_t dot = rest.find('.');
      // The path ends at the element index, so there is no key to compare.
      if (dot == std::string_view::npos) return "";
      prefix.append(rest.substr(0, dot + 1));
      rest.remove_prefix(dot + 1);
    }
    std::string inner = ClosestKey(*sub, rest);
    return inner.empty() ? "" : prefix + inner;
  }
  std::string_view last = dotted_path.substr(dotted_path.rfind('.') + 1);
  // Short keys allow one edit and longer ones two, because two edits can turn a short word into an
  // unrelated one. The length is that of the last part, though the distance covers the whole path
  // within this record.
  const size_t limit = last.size() <= 4 ? 1 : 2;
  std::string best;
  size_t best_distance = limit + 1;
  auto consider = [&](std::string_view candidate) {
    size_t d = EditDistance(dotted_path, candidate);
    // Starting at limit + 1 admits only candidates within the limit. The strict comparison keeps
    // the first of equals, so fields win over sections.
    if (d < best_distance) {
      best_distance = d;
      best = std::string(candidate);
    }
  };
  for (const auto& field : schema.fields()) consider(field->path());
  for (const auto& section : schema.sections()) consider(section);
  return best;
}

namespace {

std::string QuoteYaml(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A value on one line, as YAML flow: quoted texts, plain numbers and bools, [a, b], {}.
std::string FlowYaml(const ConfigNode& node) {
  switch (node.kind) {
    case ConfigNode::Kind::kNull:
      return "null";
    case ConfigNode::Kind::kScalar:
      // Quoting follows the node's flag, so a string such as "8080" stays a string when the
      // reference is read back, while numbers and bools remain bare.
      return node.quoted ? QuoteYaml(node.text) : node.text;
    case ConfigNode::Kind::kSeq: {
      std::string out = "[";
      for (size_t i = 0; i < node.seq.size(); ++i) {
        if (i > 0) out += ", ";
        out += FlowYaml(node.seq[i]);
      }
      return out + "]";
    }
    case ConfigNode::Kind::kMap: {
      std::string out = "{";
      for (size_t i = 0; i < node.map.size(); ++i) {
        if (i > 0) out += ", ";
        out += node.map[i].first + ": " + FlowYaml(node.map[i].second);
      }
      return out + "}";
    }
  }
  return "null";
}

std::string ReferenceType(const Field& field) {
  return field.shape() == FieldShape::kRaw ? "yaml" : field.type_name();
}

// The keys of a record that a list element or an optional record holds, as comment lines; a
// record described before is named, not repeated.
void DescribeRecord(const RecordSchema& schema, const std::string& prefix, int depth,
                    std::set<const RecordSchema*>& described, std::string& out) {
  // Marked before its fields are visited, so a record that contains a list of its own type is
  // named by reference instead of recursing without end.
  described.insert(&schema);
  const std::string indent = "  #" + std::string(2 * depth, ' ');
  for (const auto& field : schema.fields()) {
    const std::string path = prefix + field->path();
    const RecordSchema* sub = field->record_schema();
    // A nested record met for the first time is folded into its parent: its keys are listed at the
    // same depth with the longer prefix, and it gets no line of its own.
    if (field->shape() == FieldShape::kRecord && described.count(sub) == 0) {
      DescribeRecord(*sub, path + ".", depth, described, out);
      continue;
    }
    out += fmt::format("{}{} ({}): {}\n", indent, path, ReferenceType(*field), field->meaning());
    if (sub == nullptr) continue;
    if (described.count(sub) > 0) {
      out += fmt::format("{}  keys of {} as listed above\n", indent, sub->name());
    } else {
      DescribeRecord(*sub, "", depth + 1, described, out);
    }
  }
}

// Writes live YAML with the values of `rec`, each preceded by its type and meaning. Nested records
// become dotted keys, such as "output.path: ...", rather than indented maps. The keys of list
// elements appear only as comments, since the list itself is printed on one line.
void ReferenceFields(const RecordSchema& schema, const void* rec, const std::string& prefix,
                     std::set<const RecordSchema*>& described, std::string& out) {
  for (const auto& field : schema.fields()) {
    const std::string path = prefix + field->path();
    const RecordSchema* sub = field->record_schema();
    if (field->shape() == FieldShape::kRecord) {
      // The record's own line of meaning heads its keys.
      out += fmt::format("\n  # {} ({}): {}\n", path, ReferenceType(*field), field->meaning());
      ReferenceFields(*sub, field->Record(rec), path + ".", described, out);
      continue;
    }
    out += fmt::format("\n  # {}: {}\n", ReferenceType(*field), field->meaning());
    if (sub != nullptr) {
      if (described.count(sub) > 0) {
        out += fmt::format("  #   keys of {} as listed above\n", sub->name());
      } else {
        out += fmt::format("  #   keys of {}:\n", sub->name());
        DescribeRecord(*sub, "", 2, described, out);
      }
    }
    out += fmt::format("  {}: {}\n", path, FlowYaml(field->ToNode(rec)));
  }
}

}  // namespace

std::string ReferenceYaml(const RecordSchema& schema, const void* rec,
                          const ReferenceOptions& options) {
  std::string out = options.preamble;
  out += options.section + ":\n";
  // One set serves the whole document, so a record type used by several lists is spelled out at
  // its first use and referred to afterwards.
  std::set<const RecordSchema*> described;
  ReferenceFields(schema, rec, "", described, out);
  return out;
}

// Resolves the path field by field: an exact match answers with that field's flag, and a longer
// path continues in the nested schema. For a list, "hosts.0.password" drops the index and asks the
// element's schema about "password". Unknown keys give false.
bool IsSecretPath(const RecordSchema& schema, std::string_view dotted_path) {
  for (const auto& field : schema.fields()) {
    const std::string& fp = field->path();
    if (dotted_path == fp) return field->secret();
    // The dot after the prefix is required, so a field "host" does not claim the path "hostname".
    if (dotted_path.size() <= fp.size() || dotted_path.substr(0, fp.size()) != fp ||
        dotted_path[fp.size()] != '.') {
      continue;
    }
    const RecordSchema* sub = field->record_schema();
    if (sub == nullptr) return false;
    std::string_view rest = dotted_path.substr(fp.size() + 1);
    if (field->shape() == FieldShape::kList) {
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) return false;
      rest.remove_prefix(dot + 1);
    }
    return IsSecretPath(*sub, rest);
  }
  return false;
}

// Visits leaf fields in schema order, entering nested records but passing a list as one field. The
// `rec` given to `fn` is the innermost record that holds the field, not the outer one, so it can
// be handed straight to the field's own methods.
void ForEachKey(
    const RecordSchema& schema, const void* rec,
    const std::function<void(const std::string& path, const Field& field, const void* rec)>& fn) {
  // Recursion carries the prefix through a small helper so the public signature stays simple.
  struct Walker {
    const std::function<void(const std::string&, const Field&, const void*)>& fn;
    void Walk(const RecordSchema& s, const void* r, const std::string& prefix) const {
      for (const auto& field : s.fields()) {
        std::string path = Join(prefix, field->path());
        if (field->shape() == FieldShape::kRecord) {
          Walk(*field->record_schema(), field->Record(r), path);
        } else {
          fn(path, *field, r);
        }
      }
    }
  };
  Walker{fn}.Walk(schema, rec, "");
}

}  // namespace quorvane::zell
