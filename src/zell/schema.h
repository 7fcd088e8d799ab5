// Schema-driven records: one table per record type lists its keys (dotted paths relative to the
// record) with their member, in record order. The table drives unpacking a YAML tree over the
// record's defaults, the YAML form of a record and the operator's text dump, so a key is
// declared exactly once.
//
// Unpack rules: an absent or null key keeps the default; a record merges field by field; a list
// replaces the default and its elements start from the zero record; integers must be integral
// and in range; bools are only true/false; strings take any scalar as written. Errors name the
// full dotted key and the position: "can not convert 'float' into 'int8' accessing
// 'quorvane.clock_sync.ptpvelmesh.active_sync_interval' (line 12, column 30)". Keys the table
// lacks are collected, not refused.
//
// A record type R joins by declaring `const RecordSchema& SchemaOf(const R*)` in its own
// namespace (found by argument-dependent lookup); other field types need a Codec
// specialisation.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "zell/config_node.h"
#include "zell/scalar.h"

namespace quorvane::zell {

class RecordSchema;

enum class FieldShape {
  kScalar,          // bool, numbers, text
  kList,            // std::vector of scalars or records
  kRecord,          // a nested record, merged field by field
  kOptionalRecord,  // std::optional of a record: absent unless the file has it
  kRaw,             // a ConfigNode kept as written
};

struct UnpackState {
  std::vector<std::string>* unknown_keys = nullptr;
  // When set, a key that cannot be read is recorded here and the walk goes on with the next key
  // (the field keeps its default), so one pass names every bad value; otherwise the first error
  // ends the walk.
  std::vector<std::string>* errors = nullptr;

  // Records `s` when collecting and reports the walk may go on; otherwise reports whether `s`
  // was fine.
  bool Continue(const Status& s) {
    if (s.ok()) return true;
    if (errors == nullptr) return false;
    errors->push_back(s.message());
    return true;
  }
};

// "<message> accessing '<path>' (line L, column C)"; the position is left out for nodes made by
// code.
Error FieldError(std::string_view message, std::string_view path, const ConfigNode& node);

// The text forms of values in the operator's dump: Go's %v ("{a b}", "[x y]", "<nil>", "&{...}").
std::string RawText(const ConfigNode& node);

template <typename T, typename Enable = void>
struct Codec;  // specialised per supported field type below

// ---- scalar codecs ---------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr FieldShape kShape = FieldShape::kScalar;
  static std::string TypeName() { return "bool"; }
  static Status Unpack(bool& v, const ConfigNode& node, const std::string& path, UnpackState&) {
    Result<bool> r = AsBool(node);
    if (!r.ok()) return FieldError(r.message(), path, node);
    v = *r;
    return OkStatus();
  }
  static ConfigNode ToNode(bool v);
  static void Text(bool v, std::string& out) { out += v ? "true" : "false"; }
};

template <typename T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
}

ConfigNode PlainScalar(std::string text);
ConfigNode QuotedScalar(std::string text);

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct Codec<T> {
  static constexpr FieldShape kShape = FieldShape::kScalar;
  static std::string TypeName() { return std::string(IntegerTypeName<T>()); }
  static Status Unpack(T& v, const ConfigNode& node, const std::string& path, UnpackState&) {
    if constexpr (std::is_signed_v<T>) {
      Result<std::int64_t> r = AsIntRange(node, std::numeric_limits<T>::min(),
                                          std::numeric_limits<T>::max(), IntegerTypeName<T>());
      if (!r.ok()) return FieldError(r.message(), path, node);
      v = static_cast<T>(*r);
    } else {
      Result<std::uint64_t> r =
          AsUintRange(node, std::numeric_limits<T>::max(), IntegerTypeName<T>());
      if (!r.ok()) return FieldError(r.message(), path, node);
      v = static_cast<T>(*r);
    }
    return OkStatus();
  }
  static ConfigNode ToNode(T v) { return PlainScalar(std::to_string(v)); }
  static void Text(T v, std::string& out) { out += std::to_string(v); }
};

template <>
struct Codec<float> {
  static constexpr FieldShape kShape = FieldShape::kScalar;
  static std::string TypeName() { return "float32"; }
  static Status Unpack(float& v, const ConfigNode& node, const std::string& path, UnpackState&);
  static ConfigNode ToNode(float v);
  static void Text(float v, std::string& out);
};

template <>
struct Codec<double> {
  static constexpr FieldShape kShape = FieldShape::kScalar;
  static std::string TypeName() { return "float64"; }
  static Status Unpack(double& v, const ConfigNode& node, const std::string& path, UnpackState&);
  static ConfigNode ToNode(double v);
  static void Text(double v, std::string& out);
};

template <>
struct Codec<std::string> {
  static constexpr FieldShape kShape = FieldShape::kScalar;
  static std::string TypeName() { return "string"; }
  static Status Unpack(std::string& v, const ConfigNode& node, const std::string& path,
                       UnpackState&) {
    Result<std::string> r = AsString(node);
    if (!r.ok()) return FieldError(r.message(), path, node);
    v = std::move(*r);
    return OkStatus();
  }
  static ConfigNode ToNode(const std::string& v) { return QuotedScalar(v); }
  static void Text(const std::string& v, std::string& out) { out += v; }
};

template <>
struct Codec<ConfigNode> {
  static constexpr FieldShape kShape = FieldShape::kRaw;
  static std::string TypeName() { return "raw"; }
  static Status Unpack(ConfigNode& v, const ConfigNode& node, const std::string&, UnpackState&) {
    v = node;
    return OkStatus();
  }
  static ConfigNode ToNode(const ConfigNode& v) { return v; }
  static void Text(const ConfigNode& v, std::string& out) { out += RawText(v); }
};

// ---- records ---------------------------------------------------------------------------------

template <typename T>
concept SchemaRecord = requires(const T* p) {
  { SchemaOf(p) } -> std::same_as<const RecordSchema&>;
};

Status UnpackRecord(const RecordSchema& schema, void* rec, const ConfigNode& node,
                    const std::string& path, UnpackState& state);
ConfigNode RecordToNode(const RecordSchema& schema, const void* rec);
void RecordText(const RecordSchema& schema, const void* rec, std::string& out);

template <SchemaRecord T>
struct Codec<T> {
  static constexpr FieldShape kShape = FieldShape::kRecord;
  static const RecordSchema* Schema() { return &SchemaOf(static_cast<const T*>(nullptr)); }
  // Through SchemaOf rather than Schema() so that the body depends on T: RecordSchema is only
  // declared at this point.
  static std::string TypeName() { return SchemaOf(static_cast<const T*>(nullptr)).name(); }
  static Status Unpack(T& v, const ConfigNode& node, const std::string& path, UnpackState& st) {
    return UnpackRecord(*Schema(), &v, node, path, st);
  }
  static ConfigNode ToNode(const T& v) { return RecordToNode(*Schema(), &v); }
  static void Text(const T& v, std::string& out) { RecordText(*Schema(), &v, out); }
};

template <SchemaRecord T>
struct Codec<std::optional<T>> {
  static constexpr FieldShape kShape = FieldShape::kOptionalRecord;
  static const RecordSchema* Schema() { return Codec<T>::Schema(); }
  static std::string TypeName() { return "*" + Codec<T>::TypeName(); }
  static Status Unpack(std::optional<T>& v, const ConfigNode& node, const std::string& path,
                       UnpackState& st) {
    if (!v) v.emplace();
    return Codec<T>::Unpack(*v, node, path, st);
  }
  static ConfigNode ToNode(const std::optional<T>& v) {
    return v ? Codec<T>::ToNode(*v) : ConfigNode{};
  }
  static void Text(const std::optional<T>& v, std::string& out) {
    if (!v) {
      out += "<nil>";
      return;
    }
    out += '&';
    Codec<T>::Text(*v, out);
  }
};

Error ListTypeError(const ConfigNode& node, std::string_view type_name, const std::string& path);

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr FieldShape kShape = FieldShape::kList;
  static const RecordSchema* Schema() {
    if constexpr (Codec<T>::kShape == FieldShape::kRecord) return Codec<T>::Schema();
    return nullptr;
  }
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  // A list replaces the default; each element starts from the zero value.
  static Status Unpack(std::vector<T>& v, const ConfigNode& node, const std::string& path,
                       UnpackState& st) {
    if (!node.is_seq()) return ListTypeError(node, TypeName(), path);
    std::vector<T> out(node.seq.size());
    for (size_t i = 0; i < node.seq.size(); ++i) {
      const ConfigNode& item = node.seq[i];
      if (ResolveScalar(item) == ScalarType::kNull) continue;
      if (Status s = Codec<T>::Unpack(out[i], item, path + "." + std::to_string(i), st);
          !st.Continue(s)) {
        return s;
      }
    }
    v = std::move(out);
    return OkStatus();
  }
  static ConfigNode ToNode(const std::vector<T>& v) {
    ConfigNode n;
    n.kind = ConfigNode::Kind::kSeq;
    for (const T& item : v) n.seq.push_back(Codec<T>::ToNode(item));
    return n;
  }
  static void Text(const std::vector<T>& v, std::string& out) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      Codec<T>::Text(v[i], out);
    }
    out += ']';
  }
};

// ---- the table -------------------------------------------------------------------------------

// One key of a record. `rec` arguments point at the record that holds the field.
class Field {
 public:
  Field(std::string path, bool secret, std::string meaning = {})
      : path_(std::move(path)), secret_(secret), meaning_(std::move(meaning)) {}
  virtual ~Field() = default;

  const std::string& path() const { return path_; }  // dotted, relative to the record
  bool secret() const { return secret_; }
  // One line for the operator: what the key does (the reference file prints it).
  const std::string& meaning() const { return meaning_; }

  virtual FieldShape shape() const = 0;
  virtual std::string type_name() const = 0;
  // The record of a kRecord or kOptionalRecord field, the element record of a list of records.
  virtual const RecordSchema* record_schema() const = 0;

  // `node` is the field's value; never null (an absent or null key keeps the default).
  virtual Status Unpack(void* rec, const ConfigNode& node, const std::string& path,
                        UnpackState& state) const = 0;
  virtual ConfigNode ToNode(const void* rec) const = 0;
  virtual std::string Text(const void* rec) const = 0;

  // kRecord: the nested record; kOptionalRecord: the record or nullptr when absent.
  virtual const void* Record(const void* rec) const = 0;
  // kList: the elements, as text or (lists of records) as records.
  virtual size_t Size(const void* rec) const = 0;
  virtual std::string ElementText(const void* rec, size_t i) const = 0;
  virtual const void* Element(const void* rec, size_t i) const = 0;

 private:
  std::string path_;
  bool secret_;
  std::string meaning_;
};

template <typename Rec, typename T, typename Get>
class TypedField final : public Field {
 public:
  TypedField(std::string path, bool secret, std::string meaning, Get get)
      : Field(std::move(path), secret, std::move(meaning)), get_(get) {}

  FieldShape shape() const override { return Codec<T>::kShape; }
  std::string type_name() const override { return Codec<T>::TypeName(); }
  const RecordSchema* record_schema() const override {
    if constexpr (Codec<T>::kShape == FieldShape::kScalar || Codec<T>::kShape == FieldShape::kRaw) {
      return nullptr;
    } else {
      return Codec<T>::Schema();
    }
  }
  Status Unpack(void* rec, const ConfigNode& node, const std::string& path,
                UnpackState& state) const override {
    return Codec<T>::Unpack(Ref(rec), node, path, state);
  }
  ConfigNode ToNode(const void* rec) const override { return Codec<T>::ToNode(Ref(rec)); }
  std::string Text(const void* rec) const override {
    std::string out;
    Codec<T>::Text(Ref(rec), out);
    return out;
  }
  const void* Record(const void* rec) const override {
    if constexpr (Codec<T>::kShape == FieldShape::kRecord) {
      return &Ref(rec);
    } else if constexpr (Codec<T>::kShape == FieldShape::kOptionalRecord) {
      const T& v = Ref(rec);
      return v ? &*v : nullptr;
    } else {
      return nullptr;
    }
  }
  size_t Size(const void* rec) const override {
    if constexpr (Codec<T>::kShape == FieldShape::kList) return Ref(rec).size();
    return 0;
  }
  std::string ElementText(const void* rec, size_t i) const override {
    std::string out;
    if constexpr (Codec<T>::kShape == FieldShape::kList) {
      Codec<typename T::value_type>::Text(Ref(rec)[i], out);
    }
    return out;
  }
  const void* Element(const void* rec, size_t i) const override {
    if constexpr (Codec<T>::kShape == FieldShape::kList) return &Ref(rec)[i];
    return nullptr;
  }

 private:
  T& Ref(void* rec) const { return get_(*static_cast<Rec*>(rec)); }
  const T& Ref(const void* rec) const { return get_(*static_cast<Rec*>(const_cast<void*>(rec))); }

  Get get_;
};

class RecordSchema {
 public:
  explicit RecordSchema(std::string name) : name_(std::move(name)) {}
  RecordSchema(RecordSchema&&) = default;
  RecordSchema& operator=(RecordSchema&&) = default;

  // Adds a key; `get` maps the record to the member, e.g.
  // [](Config& c) -> auto& { return c.clock_sync.adjust_clock; }. `meaning` is the key's one line
  // of documentation.
  template <typename Rec, typename Get>
  RecordSchema& Add(std::string path, Get get, bool secret = false, std::string meaning = {}) {
    using T = std::remove_reference_t<std::invoke_result_t<Get, Rec&>>;
    AddPath(path);
    fields_.push_back(std::make_unique<TypedField<Rec, T, Get>>(std::move(path), secret,
                                                                std::move(meaning), get));
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::vector<std::unique_ptr<Field>>& fields() const { return fields_; }
  // The field at exactly this path, or nullptr.
  const Field* FindField(std::string_view path) const;
  // True when `path` is a proper prefix (whole parts) of some key, i.e. a section.
  bool IsSection(std::string_view path) const { return sections_.count(path) > 0; }
  const std::set<std::string, std::less<>>& sections() const { return sections_; }

 private:
  void AddPath(std::string_view path);

  std::string name_;
  std::vector<std::unique_ptr<Field>> fields_;
  std::set<std::string, std::less<>> sections_;
};

// A record's YAML form: every key, nested by its dotted path (optional records that are absent
// are null). Reloads to an equal record.
template <SchemaRecord T>
ConfigNode ToNode(const T& rec) {
  return RecordToNode(SchemaOf(&rec), &rec);
}

// Unpacks `node` (a map or null) over `rec`; `path` names the record in error texts and
// unknown keys ("quorvane").
template <SchemaRecord T>
Status Unpack(T& rec, const ConfigNode& node, const std::string& path,
              std::vector<std::string>* unknown_keys = nullptr) {
  UnpackState state{unknown_keys};
  return UnpackRecord(SchemaOf(&rec), &rec, node, path, state);
}

// The same, reading every key it can: each value that cannot be read is appended to `errors` and
// leaves its field at the default. Returns whether there was none.
template <SchemaRecord T>
bool UnpackAll(T& rec, const ConfigNode& node, const std::string& path,
               std::vector<std::string>* unknown_keys, std::vector<std::string>& errors) {
  const size_t before = errors.size();
  UnpackState state{unknown_keys, &errors};
  (void)state.Continue(UnpackRecord(SchemaOf(&rec), &rec, node, path, state));
  return errors.size() == before;
}

struct DumpOptions {
  std::string header;                    // first line, e.g. "quorvane"
  std::string secret_mask = "********";  // a set secret is written as this, an empty one as ""
};

// The operator's text dump: every key in record order; path parts on lines of their own
// indented two blanks per depth, a part written again only where it differs from the previous
// key's (so a section interleaved with others repeats its header); list elements as "[i]" with
// a record's fields four blanks deeper; nested records as their %v text.
std::string DumpRecord(const RecordSchema& schema, const void* rec, const DumpOptions& options);

// The known key closest to an unknown `dotted_path` (relative to the record, list indexes as
// numbers), by edit distance within the record that holds it: a key or a section whose path is
// at most two edits away (one for short names). Empty when none is that near.
std::string ClosestKey(const RecordSchema& schema, std::string_view dotted_path);

struct ReferenceOptions {
  std::string section;   // the record's key in the file, e.g. "quorvane"
  std::string preamble;  // comment lines written first, each already starting with "#"
};

// The operator's reference of a record: a YAML file that sets every key to its value in `rec`
// (the defaults), one dotted key per line below `section`, each preceded by a comment with its
// type and meaning. The keys of list elements and of optional records are listed in comments
// below the list or record. Loading the file gives `rec` back.
std::string ReferenceYaml(const RecordSchema& schema, const void* rec,
                          const ReferenceOptions& options);

// True when `dotted_path` (list indexes as numbers) names a secret key of the record.
bool IsSecretPath(const RecordSchema& schema, std::string_view dotted_path);

// Calls `fn` for every key in record order, descending into nested records (kRecord); lists,
// optional records and raw blocks count as one key. `path` is the full dotted path.
void ForEachKey(
    const RecordSchema& schema, const void* rec,
    const std::function<void(const std::string& path, const Field& field, const void* rec)>& fn);

}  // namespace quorvane::zell
