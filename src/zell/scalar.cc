/*
 * Turns the text of YAML scalars into typed values. ResolveScalar settles the type first, from the
 * node kind, the quoted flag and the spelling. The As* readers accept or reject a node by that
 * type, then convert its text. Integers share ParseMagnitude, which yields a 64-bit magnitude and
 * a sign, so that each reader applies its own limits afterwards. Failures carry the found and
 * wanted type or the value, but no key path. Lookup stands apart and only finds a node by its
 * dotted path.
 */
#include "zell/scalar.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorvane::zell {
namespace {

// Plain ASCII comparisons keep the result independent of the locale and valid for negative char
// values, such as bytes of UTF-8 text.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctDigit(char c) { return c >= '0' && c <= '7'; }

// The false result for empty text matters to IsIntText: a lone "-" or "+" is empty once its sign
// is removed, and so stays a string.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Empty text counts as null, so a key written with no value is null rather than an empty string.
// The match is by exact spelling: "nULL" is a string.
bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

int BoolText(std::string_view s) {  // 1 true, 0 false, -1 not a bool
  if (s == "true" || s == "True" || s == "TRUE") return 1;
  if (s == "false" || s == "False" || s == "FALSE") return 0;
  return -1;
}

// YAML 1.2 core schema integers: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
bool IsIntText(std::string_view s) {
  // A prefix decides the outcome at once: "0x1F" is an integer, while "0xZZ" fails here without
  // being tried as decimal. The prefix is looked for before the sign is removed, so "-0x10" is not
  // an integer and ends up a string.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return AllOf(s.substr(2), IsHexDigit);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return AllOf(s.substr(2), IsOctDigit);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return AllOf(s, IsDigit);
}

// YAML 1.2 core schema floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
// [-+]?\.(inf|Inf|INF), \.(nan|NaN|NAN).
bool IsFloatText(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // The ".nan" forms are compared before the sign is removed and the ".inf" forms after it, so
  // "-.inf" is a float but "-.nan" is a string.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  } else if (int_digits == 0) {
    return false;
  }
  // A point needs a digit on at least one side: "1." and ".5" pass, "." does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // An exponent mark without digits, as in "1e" or "1e+", makes the text a string.
    if (exp_digits == 0) return false;
  }
  // Leftover characters reject the text, so "1.2.3" stops at the second point and resolves to a
  // string.
  return i == s.size();
}

Error ConvertError(const ConfigNode& node, std::string_view wanted) {
  return MakeError("can not convert '{}' into '{}'", TypeName(node), wanted);
}

Error RangeError(const ConfigNode& node, std::string_view wanted) {
  return MakeError("value {} out of range for '{}'", node.text, wanted);
}

// Parses an integer text already known to be well formed. Returns false on overflow of the
// 64-bit magnitude; `negative` reports the sign.
bool ParseMagnitude(std::string_view s, std::uint64_t* magnitude, bool* negative) {
  *negative = false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    *negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    // Setting bit 0x20 lowers an ASCII letter, so 'F' and 'f' both give 15. No other characters
    // are expected here, because ResolveScalar has already accepted the text.
    unsigned d = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // The test runs before the multiplication, which would otherwise wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and passes,
    // while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  *magnitude = v;
  return true;
}

}  // namespace

ScalarType ResolveScalar(const ConfigNode& node) {
  if (node.kind == ConfigNode::Kind::kNull) return ScalarType::kNull;
  // Maps and sequences carry no text; they must never read as an empty (null) scalar.
  if (!node.is_scalar() || node.quoted) return ScalarType::kString;
  const std::string& t = node.text;
  if (IsNullText(t)) return ScalarType::kNull;
  if (BoolText(t) >= 0) return ScalarType::kBool;
  // Integers must be tried before floats, because IsFloatText also accepts plain digits: "12"
  // would otherwise resolve to a float and fail every integer read.
  if (IsIntText(t)) return ScalarType::kInt;
  if (IsFloatText(t)) return ScalarType::kFloat;
  return ScalarType::kString;
}

std::string_view TypeName(const ConfigNode& node) {
  switch (node.kind) {
    case ConfigNode::Kind::kMap:
      return "object";
    case ConfigNode::Kind::kSeq:
      return "[]interface {}";
    default:
      break;
  }
  switch (ResolveScalar(node)) {
    case ScalarType::kNull:
      return "null";
    case ScalarType::kBool:
      return "bool";
    case ScalarType::kInt:
      return "int";
    case ScalarType::kFloat:
      return "float";
    case ScalarType::kString:
      break;
  }
  return "string";
}

Result<bool> AsBool(const ConfigNode& node) {
  if (node.is_scalar() && ResolveScalar(node) == ScalarType::kBool) {
    return BoolText(node.text) == 1;
  }
  return ConvertError(node, "bool");
}

// Works in two steps: the magnitude is first fitted into int64, then compared with the caller's
// limits. For int8, "300" passes the first step and fails the second.
Result<std::int64_t> AsIntRange(const ConfigNode& node, std::int64_t min, std::int64_t max,
                                std::string_view type_name) {
  if (!node.is_scalar() || ResolveScalar(node) != ScalarType::kInt) {
    return ConvertError(node, type_name);
  }
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!ParseMagnitude(node.text, &magnitude, &negative)) return RangeError(node, type_name);
  std::int64_t v = 0;
  if (negative) {
    // The magnitude of INT64_MIN is one more than INT64_MAX.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return RangeError(node, type_name);
    }
    // The negation is done on the unsigned value, since negating INT64_MIN's magnitude as a signed
    // number would overflow. A magnitude of 2^63 maps to INT64_MIN itself.
    v = static_cast<std::int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return RangeError(node, type_name);
    }
    v = static_cast<std::int64_t>(magnitude);
  }
  if (v < min || v > max) return RangeError(node, type_name);
  return v;
}

Result<std::uint64_t> AsUintRange(const ConfigNode& node, std::uint64_t max,
                                  std::string_view type_name) {
  if (!node.is_scalar() || ResolveScalar(node) != ScalarType::kInt) {
    return ConvertError(node, type_name);
  }
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (!ParseMagnitude(node.text, &magnitude, &negative)) return RangeError(node, type_name);
  // "-0" is let through as zero; other negative values are out of range.
  if (negative && magnitude != 0) return RangeError(node, type_name);
  if (magnitude > max) return RangeError(node, type_name);
  return magnitude;
}

Result<std::int64_t> AsInt64(const ConfigNode& node) {
  return AsIntRange(node, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), "int64");
}

Result<std::uint64_t> AsUint64(const ConfigNode& node) {
  return AsUintRange(node, std::numeric_limits<std::uint64_t>::max(), "uint64");
}

Result<double> AsDouble(const ConfigNode& node) { return AsFloat(node, "float64"); }

// Integer texts take the ParseMagnitude path, so hexadecimal and octal forms work for float fields
// too: "0x10" reads as 16.0. An integer beyond 64 bits is a range error even though a double could
// approximate it.
Result<double> AsFloat(const ConfigNode& node, std::string_view type_name) {
  if (!node.is_scalar()) return ConvertError(node, type_name);
  ScalarType type = ResolveScalar(node);
  if (type == ScalarType::kInt) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (!ParseMagnitude(node.text, &magnitude, &negative)) return RangeError(node, type_name);
    double v = static_cast<double>(magnitude);
    return negative ? -v : v;
  }
  if (type != ScalarType::kFloat) return ConvertError(node, type_name);
  std::string_view t = node.text;
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // strtod reads every form the core schema allows ("1.", ".5", "1e3"); out-of-range values
  // come back as infinity, which is what a YAML reader of a float64 yields too.
  return std::strtod(node.text.c_str(), nullptr);
}

// The resolved type is ignored on purpose, so an unquoted 8080 or true can fill a string field
// with its text unchanged.
Result<std::string> AsString(const ConfigNode& node) {
  if (node.is_map() || node.is_seq()) return ConvertError(node, "string");
  return node.text;
}

Result<std::vector<std::string>> AsStringList(const ConfigNode& node) {
  if (node.is_null()) return std::vector<std::string>{};
  if (!node.is_seq()) return ConvertError(node, "[]string");
  std::vector<std::string> out;
  out.reserve(node.seq.size());
  for (const ConfigNode& item : node.seq) {
    // The error describes the offending item, not the list. Callers that add a position take it
    // from the node they passed in.
    if (!item.is_scalar() && !item.is_null()) return ConvertError(item, "string");
    out.push_back(item.text);
  }
  return out;
}

// Each round consumes one key, so "output.file" looks up "output" in the root and then "file" in
// the result. Dots always separate steps, which puts a key that itself contains a dot out of
// reach. The returned pointer refers into `root` and lives no longer than it.
const ConfigNode* Lookup(const ConfigNode& root, std::string_view dotted_path) {
  const ConfigNode* node = &root;
  while (node != nullptr) {
    size_t dot = dotted_path.find('.');
    node = node->Find(dotted_path.substr(0, dot));
    if (dot == std::string_view::npos) return node;
    dotted_path.remove_prefix(dot + 1);
  }
  return nullptr;
}

}  // namespace quorvane::zell
