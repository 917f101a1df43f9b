#pragma once
// Type descriptors for the typed API objects. Every kind is described once, as
// a tree of static, constant-initialised `Type` and `Field` records; from that
// one description the rest of the program derives the zero object, the
// normalised form of received JSON, the wire form and the walk of field paths
// by record field names (`Spec`, `DiskRefs`, `Name`).
//
// Normal form (what `Normalise` returns and `Object` holds) is a JSON value in
// which every record carries every field, in declaration order, with inline
// (embedded) records flattened into their parent:
//   string/named string -> string        bool -> bool
//   signed integers     -> integer       unsigned integers -> unsigned integer
//   float               -> float         quantity -> canonical text ("0" when zero)
//   time                -> RFC 3339 UTC text with second precision, or null when zero
//   bytes               -> base64 text, or null when nil
//   raw                 -> any JSON, kept as received
//   list / map          -> array / object, or null when nil (map keys sorted)
//   optional            -> null when absent, else the contained value's form
// The wire form (`ToWire`) is the normal form with omit-if-empty fields left out.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::kube {

enum class TypeKind : uint8_t {
  kString,
  kBool,
  kInt16,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kFloat64,
  kQuantity,  // a resource quantity, read from and written as text
  kTime,      // a timestamp: RFC 3339 text, null when zero
  kBytes,     // a byte string: base64 text
  kRaw,       // any JSON value, passed through
  kRecord,
  kList,
  kMap,
  kOptional,
};

struct Field;

struct Type {
  TypeKind kind = TypeKind::kString;
  // Type name and the package it belongs to, as messages print them
  // ("DiskSpec", "orbika/api/compute/v1alpha1"). Empty for unnamed lists,
  // maps and optionals; built-in scalars carry their kind name ("int32").
  std::string_view name = {};
  std::string_view package = {};
  const Type* elem = nullptr;  // list element, map value, optional content
  const Type* key = nullptr;   // map key (a string type)
  std::span<const Field> fields = {};

  bool IsRecord() const { return kind == TypeKind::kRecord; }
};

struct Field {
  std::string_view name = {};  // record field name (`Size`, `DiskStorageClass`)
  std::string_view json = {};  // JSON key; empty for an inline record
  const Type* type = nullptr;
  bool omit_empty = false;
  // An embedded record whose fields are written into the parent object. Its
  // record field name is its type name (`TypeMeta`, `LocalObjectReference`).
  bool inline_fields = false;
};

// Built-in scalar types.
inline constexpr Type kStringType{TypeKind::kString, "string"};
inline constexpr Type kBoolType{TypeKind::kBool, "bool"};
inline constexpr Type kInt16Type{TypeKind::kInt16, "int16"};
inline constexpr Type kInt32Type{TypeKind::kInt32, "int32"};
inline constexpr Type kInt64Type{TypeKind::kInt64, "int64"};
inline constexpr Type kUint32Type{TypeKind::kUint32, "uint32"};
inline constexpr Type kUint64Type{TypeKind::kUint64, "uint64"};
inline constexpr Type kFloat64Type{TypeKind::kFloat64, "float64"};
inline constexpr Type kRawType{TypeKind::kRaw, "RawExtension", "k8s.io/apimachinery/pkg/runtime"};
inline constexpr Type kQuantityType{TypeKind::kQuantity, "Quantity", "k8s.io/apimachinery/pkg/api/resource"};
inline constexpr Type kTimeType{TypeKind::kTime, "Time", "k8s.io/apimachinery/pkg/apis/meta/v1"};
inline constexpr Type kBytesType{TypeKind::kBytes, "[]byte"};

// Constructors for the static descriptor tables.
constexpr Type NamedString(std::string_view name, std::string_view package) {
  return Type{TypeKind::kString, name, package};
}
constexpr Type RecordType(std::string_view name, std::string_view package, std::span<const Field> fields) {
  return Type{TypeKind::kRecord, name, package, nullptr, nullptr, fields};
}
constexpr Type ListOf(const Type* elem) { return Type{TypeKind::kList, {}, {}, elem}; }
constexpr Type NamedList(std::string_view name, std::string_view package, const Type* elem) {
  return Type{TypeKind::kList, name, package, elem};
}
constexpr Type MapOf(const Type* key, const Type* value) { return Type{TypeKind::kMap, {}, {}, value, key}; }
constexpr Type OptionalOf(const Type* elem) { return Type{TypeKind::kOptional, {}, {}, elem}; }

// The kind name of a type as field-path messages print it: "string", "bool",
// "int32", "uint32", "int64", "float64", "struct" (records, quantities,
// timestamps, raw values), "slice", "map", "ptr".
std::string_view KindName(const Type& type);

// "package.Name" of a named type; the kind name for unnamed ones.
std::string QualifiedName(const Type& type);

// The field of `record` with the given record field name. Fields promoted
// from inline records are found too, after the record's own fields. Null when
// there is none (or `record` is not a record).
const Field* FindField(const Type& record, std::string_view name);

// The field's value inside its record's normal-form value: the member under
// its JSON key, or, for an inline record, the record value itself (its fields
// live in the same object). Null when the member is missing.
nlohmann::ordered_json* FieldValue(const Field& field, nlohmann::ordered_json& record);
const nlohmann::ordered_json* FieldValue(const Field& field, const nlohmann::ordered_json& record);

// The zero value of a type in normal form.
nlohmann::ordered_json ZeroValue(const Type& type);

// Reads received JSON into normal form: unknown keys are dropped, missing and
// null members become zero, values of the wrong JSON type, integers out of
// range, malformed timestamps, base64 or quantities give an error naming the
// field. Normal-form input comes back unchanged.
util::Result<nlohmann::ordered_json> Normalise(const Type& type, const nlohmann::ordered_json& in);
util::Result<nlohmann::ordered_json> Normalise(const Type& type, const nlohmann::json& in);

// The wire form of a normal-form value: omit-if-empty fields holding an empty
// value are left out; records are always written.
nlohmann::ordered_json ToWire(const Type& type, const nlohmann::ordered_json& normal);

// Whether a normal-form value counts as empty for omit-if-empty: "", 0, false,
// null, an empty list or map. Records, quantities, timestamps and raw values
// are never empty.
bool IsEmptyValue(const Type& type, const nlohmann::ordered_json& normal);

// Timestamps. ParseTime accepts RFC 3339 with any offset and fraction and
// returns the UTC form "2006-01-02T15:04:05Z" (fraction dropped).
util::Result<std::string> ParseTime(std::string_view text);
std::string FormatTime(int64_t unix_seconds);

// Standard base64 (with padding), as byte-string fields use on the wire.
util::Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

}  // namespace orbika::kube

namespace orbika::kube {

// An API group and version; the core group has the empty name.
struct GroupVersion {
  std::string group;
  std::string version;

  bool Empty() const { return group.empty() && version.empty(); }
  // "group/version", or just "version" for the core group.
  std::string String() const;
  // Splits an apiVersion text ("compute.orbikalabs.net/v1alpha1", "v1").
  static GroupVersion Parse(std::string_view api_version);
  bool operator==(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  GroupVersion GetGroupVersion() const { return {group, version}; }
  // "group/version, Kind=kind".
  std::string String() const;
  bool operator==(const GroupVersionKind&) const = default;
};

}  // namespace orbika::kube
