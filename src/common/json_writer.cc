/*
 * Turns a nlohmann value into text by walking it recursively and appending to one output string.
 * ToJSON and AppendJSON both drive the same Encoder and differ in how they treat numbers that are
 * not finite: ToJSON stops and reports the number, AppendJSON writes null and carries on. Strings
 * and object keys share one escaping routine, and floats are formatted first and then trimmed to
 * the expected exponent form. Float32ForJSON stands apart: callers apply it to a value before
 * putting it into the tree.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/base64.h"
#include "common/gofmt.h"

namespace quorvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out as they are (HTML-safe set): printable ASCII except " \ < > &.
constexpr bool IsSafeAscii(unsigned char c) {
  // 0x7F passes too, since JSON requires escapes only for control characters below 0x20.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Safe bytes are not copied one by one: they extend a run beginning at `start`, which is flushed
// when something needs an escape and once more at the end. Every branch that escapes must
// therefore flush first and then move `start` past the consumed input, or bytes would be lost or
// written twice.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // start of the pending run of bytes copied verbatim
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (IsSafeAscii(b)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other controls and <, >, & (so the output can sit inside HTML <script>).
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // ASCII was handled above, so a width of 1 here marks a byte that begins no valid sequence.
    // Just that byte is replaced, and decoding resumes at the next one.
    if (d.width == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON but line terminators in JavaScript source.
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void AppendFloatJSON(std::string& out, double f) {
  double abs = std::fabs(f);
  char fmt = 'f';
  // Zero is kept out of the exponent form, although it is below 1e-6.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) fmt = 'e';
  AppendFloat(out, f, fmt);
  if (fmt == 'e') {
    // e-07 -> e-7; positive exponents keep their two digits as strconv gives them.
    std::size_t n = out.size();
    // Only a negative exponent padded with a zero matches: 1e-07 becomes 1e-7, while 1e-10 has '1'
    // in that place and stays.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  out += Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

template <typename Json>
class Encoder {
 public:
  // Keeps references to `out` and `style`, so both must outlive the encoder. A prefix without an
  // indent also turns on line breaks.
  Encoder(std::string& out, const JsonStyle& style, bool non_finite_as_null)
      : out_(out),
        style_(style),
        indented_(!style.indent.empty() || !style.prefix.empty()),
        non_finite_as_null_(non_finite_as_null) {}

  // Returns false at the first NaN or infinity unless those are written as null.
  bool Encode(const Json& v, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null:
      case value_t::discarded:
        out_ += "null";
        return true;
      case value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return true;
      case value_t::number_integer:
        AppendInt(v.template get<int64_t>());
        return true;
      case value_t::number_unsigned:
        AppendInt(v.template get<uint64_t>());
        return true;
      case value_t::number_float: {
        double f = v.template get<double>();
        if (!std::isfinite(f)) {
          if (!non_finite_as_null_) {
            // Kept for the caller's error text; bad() means something only after Encode has
            // returned false. The output then ends in the middle of the value.
            bad_ = f;
            return false;
          }
          out_ += "null";
          return true;
        }
        AppendFloatJSON(out_, f);
        return true;
      }
      case value_t::string:
        AppendString(out_, v.template get_ref<const typename Json::string_t&>());
        return true;
      case value_t::binary:
        // Go writes []byte as standard base64 in a string.
        out_.push_back('"');
        AppendBase64(out_, v.get_binary());
        out_.push_back('"');
        return true;
      case value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          if (!Encode(e, depth + 1)) return false;
        }
        NewLine(depth);
        out_.push_back(']');
        return true;
      }
      case value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return true;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          AppendString(out_, it.key());
          out_ += indented_ ? ": " : ":";
          if (!Encode(it.value(), depth + 1)) return false;
        }
        NewLine(depth);
        out_.push_back('}');
        return true;
      }
    }
    return true;
  }

  double bad() const { return bad_; }

 private:
  template <typename Int>
  void AppendInt(Int i) {
    // The longest 64-bit values, signed minimum and unsigned maximum, take 20 characters, so the
    // conversion cannot run out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, res.ptr);
  }

  // Elements are placed at depth + 1 and the closing bracket at depth, so it lines up with the
  // line that opened it. The very first line gets no prefix, as no line break comes before it.
  void NewLine(int depth) {
    if (!indented_) return;
    out_.push_back('\n');
    out_ += style_.prefix;
    for (int i = 0; i < depth; ++i) out_ += style_.indent;
  }

  std::string& out_;
  const JsonStyle& style_;
  const bool indented_;
  const bool non_finite_as_null_;
  double bad_ = 0;
};

template <typename Json>
Result<std::string> ToJSONImpl(const Json& v, const JsonStyle& style) {
  std::string out;
  Encoder<Json> enc(out, style, false);
  // On failure the half-written `out` is dropped and only the error leaves.
  if (!enc.Encode(v, 0)) {
    std::string text;
    AppendFloat(text, enc.bad(), 'g');
    return MakeError("json: unsupported value: {}", text);
  }
  return out;
}

}  // namespace

Result<std::string> ToJSON(const nlohmann::json& v, const JsonStyle& style) {
  return ToJSONImpl(v, style);
}

Result<std::string> ToJSON(const nlohmann::ordered_json& v, const JsonStyle& style) {
  return ToJSONImpl(v, style);
}

void AppendJSON(std::string& out, const nlohmann::json& v) {
  // Static because the encoder holds a reference to the style; it is built once and shared by all
  // calls.
  static const JsonStyle kCompact;
  Encoder<nlohmann::json> enc(out, kCompact, true);
  (void)enc.Encode(v, 0);
}

// Prints the float with the fewest digits that identify it and reads those digits back as a
// double: 1.4f gives "1.4" and then the double nearest 1.4. A plain widening would keep the
// float's rounding error. NaN and infinities pass through for the encoder to deal with.
double Float32ForJSON(float v) {
  if (!std::isfinite(v)) return v;
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

}  // namespace quorvane
