#pragma once
// JSON text in the exact form the rest of the platform's tools produce and
// expect: object keys in ascending byte order at every level (whatever order
// the value holds them in), `<` `>` `&` written as \u003c \u003e \u0026 (unless
// switched off), U+2028/U+2029 escaped, every invalid UTF-8 byte replaced by
// \ufffd, integers in decimal, floats in their shortest round-trip form (with
// an exponent only below 1e-6 or from 1e21 on), and NaN/Inf refused with
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
//
// Indented form: every element of a non-empty object or array starts a new
// line made of `prefix` and one `indent` per nesting level; empty containers
// stay `{}` and `[]`; `": "` separates key and value. The first line carries
// no prefix and the text ends without a line feed. Compact form: no blanks.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::util {

struct JsonFormat {
  bool indented = false;  // false: compact; prefix and indent are ignored
  std::string prefix;
  std::string indent;
  bool escape_html = true;  // write < > & as \u003c \u003e \u0026
  // false: object members in the order the value holds them, as typed records
  // are written (field declaration order); only an ordered_json keeps one.
  bool sort_keys = true;
};

Result<std::string> EncodeJson(const nlohmann::json& value, const JsonFormat& format);
Result<std::string> EncodeJson(const nlohmann::ordered_json& value, const JsonFormat& format);

// Compact form with HTML escaping.
Result<std::string> Marshal(const nlohmann::json& value);
Result<std::string> Marshal(const nlohmann::ordered_json& value);

// Indented form with HTML escaping.
Result<std::string> MarshalIndent(const nlohmann::json& value, std::string_view prefix, std::string_view indent);
Result<std::string> MarshalIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                                  std::string_view indent);

// Appends `text` as a quoted JSON string, escaped as described above.
void AppendJsonString(std::string& out, std::string_view text, bool escape_html = true);

// The number forms used above. FormatJsonFloat expects a finite value.
std::string FormatJsonFloat(double value);

// The default textual form of a float for people: shortest round-trip digits,
// in exponent form ("1e+06", "1.5e-05") when the decimal exponent is below -4
// or at least 6, plain otherwise ("0.0001", "123456.5"); NaN, +Inf, -Inf as such.
std::string FormatFloatShortest(double value);

}  // namespace orbika::util
