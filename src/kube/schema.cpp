/*
 * Converts JSON to and from a typed normal form, driven by Type descriptors. Normalise walks a
 * value beside its Type and builds an ordered tree in which declared fields are present, integers
 * are in range and times, bytes and quantities have one canonical text. ToWire walks such a tree
 * again and leaves out empty fields marked omit_empty. ZeroValue supplies absent fields in both
 * directions. Inline records have no key of their own, so both walks flatten them into the parent
 * object. Path and error state lives in a Normaliser made afresh for each call.
 */
#include "kube/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kube/quantity.h"
#include "util/time.h"

namespace orbika::kube {

using nlohmann::ordered_json;
using util::Error;
using util::Result;

std::string_view KindName(const Type& type) {
  switch (type.kind) {
    case TypeKind::kString:
      return "string";
    case TypeKind::kBool:
      return "bool";
    case TypeKind::kInt16:
      return "int16";
    case TypeKind::kInt32:
      return "int32";
    case TypeKind::kInt64:
      return "int64";
    case TypeKind::kUint32:
      return "uint32";
    case TypeKind::kUint64:
      return "uint64";
    case TypeKind::kFloat64:
      return "float64";
    // Quantities, times and raw values count as structs here although their normal form is not a
    // JSON object, and bytes count as a slice although they are held as text.
    case TypeKind::kQuantity:
    case TypeKind::kTime:
    case TypeKind::kRaw:
    case TypeKind::kRecord:
      return "struct";
    case TypeKind::kBytes:
    case TypeKind::kList:
      return "slice";
    case TypeKind::kMap:
      return "map";
    case TypeKind::kOptional:
      return "ptr";
  }
  return "invalid";
}

std::string QualifiedName(const Type& type) {
  if (type.name.empty()) return std::string(KindName(type));
  if (type.package.empty()) return std::string(type.name);
  return fmt::format("{}.{}", type.package, type.name);
}

// Direct fields are tried before promoted ones, so an outer field hides one of the same name
// inside an inline record. Among inline records the search goes depth first in declaration order,
// and the first hit wins.
const Field* FindField(const Type& record, std::string_view name) {
  if (!record.IsRecord()) return nullptr;
  for (const Field& f : record.fields) {
    if (f.name == name) return &f;
  }
  for (const Field& f : record.fields) {
    if (!f.inline_fields) continue;
    if (const Field* promoted = FindField(*f.type, name)) return promoted;
  }
  return nullptr;
}

ordered_json* FieldValue(const Field& field, ordered_json& record) {
  // An inline field has no key; its members sit directly in the parent, so the parent itself is
  // its value.
  if (field.inline_fields) return &record;
  if (!record.is_object()) return nullptr;
  auto it = record.find(field.json);
  return it == record.end() ? nullptr : &*it;
}

const ordered_json* FieldValue(const Field& field, const ordered_json& record) {
  // Casting const away is sound because the other overload only looks up and does not modify the
  // record.
  return FieldValue(field, const_cast<ordered_json&>(record));
}

namespace {

void ZeroFields(const Type& record, ordered_json& out) {
  for (const Field& f : record.fields) {
    if (f.inline_fields) {
      // Writes into the same object, which is what puts inline members at the parent's level, in
      // the position where the inline field was declared.
      ZeroFields(*f.type, out);
    } else {
      out[std::string(f.json)] = ZeroValue(*f.type);
    }
  }
}

}  // namespace

ordered_json ZeroValue(const Type& type) {
  switch (type.kind) {
    case TypeKind::kString:
      return "";
    case TypeKind::kBool:
      return false;
    case TypeKind::kInt16:
    case TypeKind::kInt32:
    case TypeKind::kInt64:
      return int64_t{0};
    case TypeKind::kUint32:
    case TypeKind::kUint64:
      return uint64_t{0};
    case TypeKind::kFloat64:
      return 0.0;
    // The same text that Quantity::String gives for zero, so zero and parsed values compare equal.
    case TypeKind::kQuantity:
      return "0";
    // Nested records are expanded in full. A record type may therefore contain itself only through
    // an optional, list or map, whose zero is null and ends the recursion; direct containment
    // would never finish.
    case TypeKind::kRecord: {
      ordered_json out = ordered_json::object();
      ZeroFields(type, out);
      return out;
    }
    case TypeKind::kTime:
    case TypeKind::kBytes:
    case TypeKind::kRaw:
    case TypeKind::kList:
    case TypeKind::kMap:
    case TypeKind::kOptional:
      return nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Timestamps and base64.

Result<std::string> ParseTime(std::string_view s) {
  // Time fields of objects read "t" and "z" too, and only "." before a fraction.
  static constexpr util::Rfc3339Syntax kSyntax{.lowercase_letters = true, .comma_fraction = false};
  auto t = util::ParseRfc3339(s, kSyntax);
  if (!t) return Error(fmt::format("parsing time \"{}\" as an RFC 3339 timestamp", s));
  // Only whole seconds are passed on, so a fraction in the input is not kept. Reformatting also
  // means that two spellings of the same second end up as the same text.
  return FormatTime(t->unix_seconds);
}

std::string FormatTime(int64_t t) { return util::FormatRfc3339Utc(t); }

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of a character, or -1 for anything outside the alphabet. That includes
// '=', so padding in a wrong place is reported as a bad byte.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

Result<std::string> DecodeBase64(std::string_view in) {
  // Line breaks are skipped, as the standard decoder on the other side does.
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  // Offsets count bytes after line breaks were removed, not positions in the original input.
  auto bad = [&](size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); };
  // Only whole groups of four are accepted, so padding is mandatory. For 6 characters the error
  // names byte 4, the start of the incomplete group.
  if (s.size() % 4 != 0) return bad(s.size() - s.size() % 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      // Padding may stand only in the last two places of the last group. It contributes zero bits
      // and is counted to decide how many bytes to emit.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Nothing may follow padding within the group: "QQ=A" fails at byte 3.
      if (pad > 0) return bad(i + j);
      v[j] = B64Value(c);
      if (v[j] < 0) return bad(i + j);
    }
    // Four 6-bit values make 24 bits, the first one highest. For "QQ==" the values are 16, 16, 0,
    // 0, so n >> 16 is 65 and the one byte produced is 'A'.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours
    // where char is signed.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], kB64[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], '='};
  }
  return out;
}

// ---------------------------------------------------------------------------
// Normalisation.

namespace {

template <typename J>
std::string_view JsonTypeName(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Spells a type for error messages by recursion, for example "map[string][]int32". Lists, maps and
// optionals are spelled by structure even when they carry a name; other types use their name first
// and their kind otherwise.
std::string TypeLabel(const Type& type) {
  switch (type.kind) {
    case TypeKind::kList:
      return "[]" + TypeLabel(*type.elem);
    case TypeKind::kMap:
      return fmt::format("map[{}]{}", TypeLabel(*type.key), TypeLabel(*type.elem));
    case TypeKind::kOptional:
      return "*" + TypeLabel(*type.elem);
    default:
      return type.name.empty() ? std::string(KindName(type)) : std::string(type.name);
  }
}

// Walks a value and its Type together, keeping the path to the current field for error messages. A
// failing walk returns at once without unwinding path_, so an instance serves a single Run. It is
// a template because nlohmann::json and ordered_json are distinct types.
template <typename J>
class Normaliser {
 public:
  explicit Normaliser(const Type& root) : root_(root) {}

  Result<ordered_json> Run(const J& in) {
    ordered_json out;
    if (!Value(root_, in, out)) return Error(std::move(error_));
    return out;
  }

 private:
  // Builds the message straight away, while path_ still points at the offending field, and returns
  // false so that callers can return its result directly.
  bool Fail(const Type& type, std::string_view what) {
    error_ = fmt::format("cannot unmarshal {} into field {} of type {}", what, PathText(), TypeLabel(type));
    return false;
  }
  bool Mismatch(const Type& type, const J& in) { return Fail(type, JsonTypeName(in)); }

  std::string PathText() const {
    std::string out(root_.name.empty() ? "value" : root_.name);
    for (const std::string& p : path_) {
      // Index and key steps already carry brackets and take no dot: root Disk with steps spec,
      // items and [2] reads "Disk.spec.items[2]".
      if (!p.empty() && p[0] == '[') {
        out += p;
      } else {
        out += '.';
        out += p;
      }
    }
    return out;
  }

  // Reads an integral JSON number; floats count when they hold a whole value.
  bool Integer(const Type& type, const J& in, int64_t lo, int64_t hi, ordered_json& out) {
    // This test has to come first: is_number_integer is also true for unsigned numbers, and
    // reading a value above the int64_t maximum as int64_t would wrap to a negative. The lower
    // bound needs no check here, since each lo passed in is negative.
    if (in.is_number_unsigned()) {
      uint64_t v = in.template get<uint64_t>();
      if (v > static_cast<uint64_t>(hi)) return Fail(type, fmt::format("number {}", v));
      out = static_cast<int64_t>(v);
      return true;
    }
    if (in.is_number_integer()) {
      int64_t v = in.template get<int64_t>();
      if (v < lo || v > hi) return Fail(type, fmt::format("number {}", v));
      out = v;
      return true;
    }
    if (in.is_number_float()) {
      double d = in.template get<double>();
      // The upper bound test is strict: hi + 1 is exactly representable for
      // every hi used here, hi itself may not be.
      if (std::trunc(d) != d || d < static_cast<double>(lo) || d >= static_cast<double>(hi) + 1.0) {
        return Fail(type, fmt::format("number {}", d));
      }
      // The cast is defined because the test above rejects NaN, infinities and values out of
      // range. Thus 3.0 is stored as the integer 3, while 1.5 is an error.
      out = static_cast<int64_t>(d);
      return true;
    }
    return Mismatch(type, in);
  }

  bool Unsigned(const Type& type, const J& in, uint64_t hi, ordered_json& out) {
    if (in.is_number_unsigned()) {
      uint64_t v = in.template get<uint64_t>();
      if (v > hi) return Fail(type, fmt::format("number {}", v));
      out = v;
      return true;
    }
    if (in.is_number_integer()) {
      int64_t v = in.template get<int64_t>();
      if (v < 0 || static_cast<uint64_t>(v) > hi) return Fail(type, fmt::format("number {}", v));
      out = static_cast<uint64_t>(v);
      return true;
    }
    if (in.is_number_float()) {
      double d = in.template get<double>();
      // For the uint64_t maximum, hi converts to 2^64 and adding 1.0 leaves it there, so the
      // largest double let through is still below 2^64 and fits the cast.
      if (std::trunc(d) != d || d < 0 || d >= static_cast<double>(hi) + 1.0) {
        return Fail(type, fmt::format("number {}", d));
      }
      out = static_cast<uint64_t>(d);
      return true;
    }
    return Mismatch(type, in);
  }

  // Loops over the declared fields, not the input's keys: unknown keys are dropped, missing ones
  // become zero and the output follows declaration order.
  bool Fields(const Type& record, const J& in, ordered_json& out) {
    for (const Field& f : record.fields) {
      if (f.inline_fields) {
        // Inline members are read from the same input object and add no step to the path.
        if (!Fields(*f.type, in, out)) return false;
        continue;
      }
      const std::string key(f.json);
      path_.push_back(key);
      ordered_json v;
      bool ok;
      if (in.is_object()) {
        auto it = in.find(key);
        ok = it == in.end() ? (v = ZeroValue(*f.type), true) : Value(*f.type, *it, v);
      } else {
        v = ZeroValue(*f.type);
        ok = true;
      }
      if (!ok) return false;
      path_.pop_back();
      out[key] = std::move(v);
    }
    return true;
  }

  // Returns false with error_ set on failure; out may then be partly filled, and Run discards it.
  bool Value(const Type& type, const J& in, ordered_json& out) {
    // null leaves any field at its zero value, as the decoders on the other
    // side of the wire do.
    if (in.is_null()) {
      out = ZeroValue(type);
      return true;
    }
    switch (type.kind) {
      case TypeKind::kString:
        if (!in.is_string()) return Mismatch(type, in);
        out = in.template get<std::string>();
        return true;
      case TypeKind::kBool:
        if (!in.is_boolean()) return Mismatch(type, in);
        out = in.template get<bool>();
        return true;
      case TypeKind::kInt16:
        return Integer(type, in, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max(), out);
      case TypeKind::kInt32:
        return Integer(type, in, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), out);
      case TypeKind::kInt64:
        return Integer(type, in, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
      case TypeKind::kUint32:
        return Unsigned(type, in, std::numeric_limits<uint32_t>::max(), out);
      case TypeKind::kUint64:
        return Unsigned(type, in, std::numeric_limits<uint64_t>::max(), out);
      case TypeKind::kFloat64:
        if (!in.is_number()) return Mismatch(type, in);
        out = in.template get<double>();
        return true;
      case TypeKind::kQuantity:
        return Quantity(type, in, out);
      case TypeKind::kTime: {
        if (!in.is_string()) return Mismatch(type, in);
        auto t = ParseTime(in.template get_ref<const std::string&>());
        if (!t.ok()) return Fail(type, fmt::format("string \"{}\"", in.template get_ref<const std::string&>()));
        out = std::move(*t);
        return true;
      }
      case TypeKind::kBytes: {
        if (!in.is_string()) return Mismatch(type, in);
        const auto& s = in.template get_ref<const std::string&>();
        auto decoded = DecodeBase64(s);
        if (!decoded.ok()) return Fail(type, fmt::format("string ({})", decoded.error().message()));
        // Encoding the decoded bytes again removes line breaks and gives equal bytes equal text.
        out = EncodeBase64(*decoded);
        return true;
      }
      case TypeKind::kRaw:
        out = ordered_json(in);
        return true;
      case TypeKind::kRecord:
        if (!in.is_object()) return Mismatch(type, in);
        out = ordered_json::object();
        return Fields(type, in, out);
      case TypeKind::kList: {
        if (!in.is_array()) return Mismatch(type, in);
        out = ordered_json::array();
        for (size_t i = 0; i < in.size(); ++i) {
          path_.push_back(fmt::format("[{}]", i));
          ordered_json v;
          if (!Value(*type.elem, in[i], v)) return false;
          path_.pop_back();
          out.push_back(std::move(v));
        }
        return true;
      }
      case TypeKind::kMap: {
        if (!in.is_object()) return Mismatch(type, in);
        std::vector<std::string> keys;
        keys.reserve(in.size());
        for (auto it = in.begin(); it != in.end(); ++it) keys.push_back(it.key());
        // ordered_json compares objects in member order, so without sorting, two maps with the
        // same entries received in different order would be unequal.
        std::sort(keys.begin(), keys.end());
        out = ordered_json::object();
        for (const std::string& k : keys) {
          path_.push_back(fmt::format("[{}]", k));
          ordered_json v;
          if (!Value(*type.elem, in.at(k), v)) return false;
          path_.pop_back();
          out[k] = std::move(v);
        }
        return true;
      }
      case TypeKind::kOptional:
        // Null was handled at the top, so a value is present here. It is stored without a wrapper;
        // null alone marks an unset optional.
        return Value(*type.elem, in, out);
    }
    return Mismatch(type, in);
  }

  // Quantities arrive as text (or, from hand-written manifests, as bare
  // numbers) and are kept in their canonical text.
  bool Quantity(const Type& type, const J& in, ordered_json& out) {
    std::string text;
    if (in.is_string()) {
      text = in.template get<std::string>();
    } else if (in.is_number()) {
      // A bare number goes through its JSON text into the same parser: 0.5 becomes "0.5" and is
      // kept as "500m".
      text = in.dump();
    } else {
      return Mismatch(type, in);
    }
    // The qualification is needed because this method's own name hides the class.
    auto q = kube::Quantity::ParseLoose(text);
    if (!q.ok()) {
      error_ = fmt::format("{}: {}", PathText(), q.error().message());
      return false;
    }
    // Canonical text makes equal amounts in the same suffix family identical, so "1024Mi" and
    // "1Gi" are both kept as "1Gi".
    out = q->String();
    return true;
  }

  const Type& root_;
  std::vector<std::string> path_;
  std::string error_;
};

}  // namespace

Result<ordered_json> Normalise(const Type& type, const ordered_json& in) {
  return Normaliser<ordered_json>(type).Run(in);
}

Result<ordered_json> Normalise(const Type& type, const nlohmann::json& in) {
  return Normaliser<nlohmann::json>(type).Run(in);
}

// ---------------------------------------------------------------------------
// Wire form.

bool IsEmptyValue(const Type& type, const ordered_json& v) {
  switch (type.kind) {
    // These kinds are never empty, so omit_empty has no effect on them: an unset time is written
    // as null and a zero quantity as "0". Wrap the type in an optional to have it left out.
    case TypeKind::kRecord:
    case TypeKind::kQuantity:
    case TypeKind::kTime:
    case TypeKind::kRaw:
      return false;
    case TypeKind::kOptional:
      // A present optional is never empty, whatever it holds.
      return v.is_null();
    default:
      break;
  }
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  // An unsigned value above the int64_t maximum converts to a negative number, never to zero, so
  // the comparison still holds.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

namespace {

// Only declared fields are written, in declaration order; other members of a hand-built value do
// not reach the wire.
void WireFields(const Type& record, const ordered_json& in, ordered_json& out) {
  for (const Field& f : record.fields) {
    if (f.inline_fields) {
      WireFields(*f.type, in, out);
      continue;
    }
    auto it = in.find(f.json);
    if (it == in.end()) {
      // A member missing from a hand-built value is written as its zero.
      ordered_json zero = ZeroValue(*f.type);
      if (f.omit_empty && IsEmptyValue(*f.type, zero)) continue;
      out[std::string(f.json)] = ToWire(*f.type, zero);
      continue;
    }
    // A plain int32 holding 0 is left out here, while an optional int32 holding 0 is written,
    // because only null makes an optional empty.
    if (f.omit_empty && IsEmptyValue(*f.type, *it)) continue;
    out[std::string(f.json)] = ToWire(*f.type, *it);
  }
}

}  // namespace

ordered_json ToWire(const Type& type, const ordered_json& v) {
  switch (type.kind) {
    case TypeKind::kRecord: {
      ordered_json out = ordered_json::object();
      if (v.is_object()) {
        WireFields(type, v, out);
      } else {
        // A record that is null or otherwise not an object is written as its zero record, so
        // readers still get an object.
        WireFields(type, ZeroValue(type), out);
      }
      return out;
    }
    case TypeKind::kList: {
      // A null list stays null on the wire and does not become an empty array; maps behave the
      // same way below.
      if (!v.is_array()) return v;
      ordered_json out = ordered_json::array();
      for (const auto& e : v) out.push_back(ToWire(*type.elem, e));
      return out;
    }
    case TypeKind::kMap: {
      if (!v.is_object()) return v;
      ordered_json out = ordered_json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToWire(*type.elem, it.value());
      return out;
    }
    case TypeKind::kOptional:
      return v.is_null() ? v : ToWire(*type.elem, v);
    default:
      return v;
  }
}

}  // namespace orbika::kube

namespace orbika::kube {

// An empty group drops the slash as well, so the result is "v1" and not "/v1".
std::string GroupVersion::String() const { return group.empty() ? version : group + "/" + version; }

GroupVersion GroupVersion::Parse(std::string_view api_version) {
  size_t slash = api_version.find('/');
  // Without a slash the whole text is the version and the group is empty. Otherwise the split is
  // at the first slash, so "a/b/c" gives group "a" and version "b/c"; no input is rejected.
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

// Unlike GroupVersion::String this keeps the slash for an empty group, as in "/v1, Kind=Pod".
std::string GroupVersionKind::String() const { return fmt::format("{}/{}, Kind={}", group, version, kind); }

}  // namespace orbika::kube
