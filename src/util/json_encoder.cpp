/*
 * Writes a JSON value as text in one recursive walk that appends to a single string. The public
 * encode functions build or receive a format and give it to an encoder, which starts at depth 0
 * and goes one level deeper for each array element or object member. A value that cannot be
 * written stores an error and returns false; each level passes that up at once, so the caller gets
 * the error and no partial text. String escaping and the float forms are free functions, usable
 * without the encoder.
 */
#include "util/json_encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace orbika::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A short tail is padded with '=' to four characters: the single byte 0x4D becomes 0x4D0000, whose
// top two groups are 19 and 16, giving TQ==.
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return;
  unsigned v = data[i] << 16;
  if (rest == 2) v |= data[i + 1] << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

// A template because json and ordered_json are distinct types; they share one value_t enum, so the
// same case labels fit both.
template <typename Json>
class Encoder {
 public:
  explicit Encoder(const JsonFormat& format) : format_(format) {}

  Result<std::string> Run(const Json& value) {
    // Every path that returns false has set error_ first, so there is an error to dereference.
    if (!Encode(value, 0)) return *error_;
    return std::move(out_);
  }

 private:
  void NewLine(int depth) {
    out_ += '\n';
    out_ += format_.prefix;
    for (int i = 0; i < depth; ++i) out_ += format_.indent;
  }

  bool Encode(const Json& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out_ += "null";
        return true;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return true;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        return true;
      // Read apart from signed integers, since values above 2^63-1 do not fit an int64_t.
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        return true;
      case nlohmann::json::value_t::number_float: {
        const double d = v.template get<double>();
        // JSON has no spelling for NaN or infinity. The message uses the other float form because
        // FormatJsonFloat expects a finite value.
        if (!std::isfinite(d)) {
          error_ = Error("json: unsupported value: " + FormatFloatShortest(d));
          return false;
        }
        out_ += FormatJsonFloat(d);
        return true;
      }
      case nlohmann::json::value_t::string:
        AppendJsonString(out_, v.template get_ref<const std::string&>(), format_.escape_html);
        return true;
      case nlohmann::json::value_t::binary:
        // Raw bytes travel as base64 text.
        out_ += '"';
        AppendBase64(out_, v.get_binary());
        out_ += '"';
        return true;
      case nlohmann::json::value_t::array:
        return EncodeArray(v, depth);
      case nlohmann::json::value_t::object:
        return EncodeObject(v, depth);
      case nlohmann::json::value_t::discarded:
        break;
    }
    error_ = Error("json: unsupported value: discarded");
    return false;
  }

  bool EncodeArray(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return true;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out_ += ',';
      first = false;
      if (format_.indented) NewLine(depth + 1);
      if (!Encode(element, depth + 1)) return false;
    }
    // The closing bracket lines up with the line that opened the array, hence depth and not depth
    // + 1.
    if (format_.indented) NewLine(depth);
    out_ += ']';
    return true;
  }

  bool EncodeObject(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return true;
    }
    // Holds views and pointers into v, so sorting moves no keys or values; v must stay unchanged
    // until the loop below ends.
    std::vector<std::pair<std::string_view, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    // std::string_view compares bytes as unsigned char, which is the order wanted.
    if (format_.sort_keys) {
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_ += ',';
      first = false;
      if (format_.indented) NewLine(depth + 1);
      AppendJsonString(out_, key, format_.escape_html);
      out_ += format_.indented ? ": " : ":";
      if (!Encode(*value, depth + 1)) return false;
    }
    if (format_.indented) NewLine(depth);
    out_ += '}';
    return true;
  }

  // A reference, not a copy: the format must outlive the encoder. The temporaries made by Marshal
  // and MarshalIndent last until their return statement is done.
  const JsonFormat& format_;
  std::string out_;
  std::optional<Error> error_;
};

JsonFormat Indented(std::string_view prefix, std::string_view indent) {
  JsonFormat f;
  f.indented = true;
  f.prefix = prefix;
  f.indent = indent;
  return f;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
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
          // The remaining control bytes and, if asked for, < > & end here. All are below 0x80, so
          // two hex digits suffice: '<' is 0x3C and gives 3 and c.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      // Only one byte is skipped, so decoding restarts at the very next one: the bytes FF FF give
      // two replacements.
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in some script parsers.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s, start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::string FormatJsonFloat(double value) {
  char buf[64];
  const double a = std::fabs(value);
  // Zero is kept out of the exponent form, so it prints as 0 and not as 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" becomes "1e-7": negative exponents lose the padding zero.
    const size_t n = s.size();
    // 1e-10 has no '0' in that place and 1e-100 has no 'e' four from the end, so both stay as they
    // are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatFloatShortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  int exponent = 0;
  const size_t e = sci.find('e');
  const char* exp_begin = sci.data() + e + 1;
  // from_chars accepts a minus sign but no plus sign.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
  // 123456.5 reads 1.234565e+05, exponent 5, and goes on to the fixed form; 1000000 reads 1e+06
  // and is returned as it is.
  if (exponent < -4 || exponent >= 6) return std::string(sci);
  // Overwrites the buffer that sci looks into, so sci must not be used from here on.
  r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<std::string> EncodeJson(const nlohmann::json& value, const JsonFormat& format) {
  return Encoder<nlohmann::json>(format).Run(value);
}

Result<std::string> EncodeJson(const nlohmann::ordered_json& value, const JsonFormat& format) {
  return Encoder<nlohmann::ordered_json>(format).Run(value);
}

Result<std::string> Marshal(const nlohmann::json& value) { return EncodeJson(value, JsonFormat{}); }

Result<std::string> Marshal(const nlohmann::ordered_json& value) { return EncodeJson(value, JsonFormat{}); }

Result<std::string> MarshalIndent(const nlohmann::json& value, std::string_view prefix, std::string_view indent) {
  return EncodeJson(value, Indented(prefix, indent));
}

Result<std::string> MarshalIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                                  std::string_view indent) {
  return EncodeJson(value, Indented(prefix, indent));
}

}  // namespace orbika::util
