#pragma once
// Field paths of catalogue bindings: resolving a path to the type of the flag
// that feeds it, classifying that type into a flag value kind, casting a
// binding's default to the flag, and writing a flag's value into a typed
// object along the path (fresh objects with `SetArg`, objects read from the
// server with `UpdateArg`), converting it into the field's type on the way.
//
// The walk follows the kind's schema (kube/schema.h): record steps select a
// field by its record field name (an embedded record by its type name), map
// steps take a key, lists and optionals consume no name. Lists are treated as
// the `KindCommands`'s field settings say: "add" (one element per flag value) or
// "singular" (always the first element).
//
// Faults of the compiled-in catalogue (unknown fields, unsupported leaves,
// defaults of the wrong kind) are reported by `TypeOf`, `ClassifyLeaf`,
// `CastDefault` and `CheckBinding` as errors for the command-tree builder,
// which stops the process with `CatalogueFault`. Errors of a user's value
// (pattern, conversion) are returned by `SetArg`/`UpdateArg`.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalogue/catalogue.h"
#include "kube/object.h"
#include "kube/schema.h"
#include "util/result.h"

namespace orbika::catalogue {

// A flag's current value as the command-line parser stores it: a scalar, or a
// list for flags that take several values.
using FlagValue = std::variant<bool, std::int64_t, std::uint64_t, std::string, std::vector<bool>,
                               std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<std::string>>;

// The scalar kind of a flag's value (a list flag holds a list of it).
enum class FlagKind { kBool, kInt, kUint, kString };

// "bool", "int64", "uint64", "string".
std::string_view FlagKindName(FlagKind kind);
// The Go-like type name of a value: "bool", "int64", ..., "[]string".
std::string_view FlagValueTypeName(const FlagValue& value);

// The result of resolving a path: the leaf type (optionals unwrapped) and
// whether the flag takes a list of values.
struct FieldType {
  const kube::Type* type = nullptr;
  bool multi = false;
};

// Resolves `path` from the kind's record type. Fails with
// "could not find field %q in type %s.%s" or "Unsupported kind %q". A 32-bit
// signed integer ends the walk; names after it are ignored.
util::Result<FieldType> TypeOf(const KindCommands& cmd, const kube::Type& kind, const std::vector<std::string>& path);

// The flag value kind for a leaf type: bool, int32 -> int, uint32 -> uint,
// text and named text -> string, quantity -> string. Others fail with
// "unsupported struct %s.%s for %v on %v" (records without a text form) or
// "Unsupported kind %q for %v on %v"; `path` and `gvk` are only used there.
util::Result<FlagKind> ClassifyLeaf(const kube::Type& leaf, const std::vector<std::string>& path,
                                    const kube::GroupVersionKind& gvk);

// A binding's default cast to a flag of the given kind (a list when `multi`).
// No default gives false, 0, "" or an empty list; a scalar default feeds a list
// flag as one item; a list default gives a scalar flag its first item.
util::Result<FlagValue> CastDefault(const DefaultValue& def, FlagKind kind, bool multi);

// Everything the command layer needs to register one flag from the first
// binding of its list.
struct FlagSpec {
  const kube::Type* leaf = nullptr;
  FlagKind kind = FlagKind::kString;
  bool multi = false;
  FlagValue default_value;
};

// Resolves, classifies and casts the default of one binding of the kind
// identified by `gvk` (whose record type is `kind`). Errors are catalogue
// faults; the messages of `TypeOf` and `ClassifyLeaf` are returned as they
// are, a bad default as "invalid default for flag %q: <why>".
util::Result<FlagSpec> ResolveBinding(const KindCommands& cmd, const kube::Type& kind,
                                      const kube::GroupVersionKind& gvk, const std::string& flag,
                                      const FlagBinding& arg);
// The same, for checks only: every binding of the built-in catalogue passes.
util::Status CheckBinding(const KindCommands& cmd, const kube::Type& kind, const kube::GroupVersionKind& gvk,
                          const std::string& flag, const FlagBinding& arg);

// Stops the process at once with the message on stderr and exit status 1: the
// catalogue compiled into the program is inconsistent.
[[noreturn]] void CatalogueFault(std::string_view message);

// A place inside a typed object's normal-form value: its type and its JSON.
struct Target {
  const kube::Type* type = nullptr;
  nlohmann::ordered_json* value = nullptr;
};

// Writes `value` into the target along `path` (a fresh object: lists in mode
// "add" are rebuilt to one element per item, maps entries are built from
// scratch, missing optionals and singular list elements are created). `prefix`
// is the path of the target inside the object (empty at the root) and is
// used for the field-settings lookup. A path the schema does not have stops
// the process (`CatalogueFault`); `TypeOf` accepted every path it is given.
util::Status SetArg(const KindCommands& cmd, Target target, const std::vector<std::string>& prefix,
                    const std::string& pattern, const std::vector<std::string>& path, const FlagValue& value);
util::Status SetArg(const KindCommands& cmd, kube::Object& target, const std::vector<std::string>& prefix,
                    const std::string& pattern, const std::vector<std::string>& path, const FlagValue& value);

// How `UpdateArg` treats lists in mode "add".
enum class ListUpdateMode { kReplace, kAppend };

// List paths (names joined with "/") already rebuilt by an earlier binding of
// the same flag; one set per flag name.
using TouchedLists = std::set<std::string>;

// Writes `value` into an object read from the server. As `SetArg`, except
// for lists in mode "add": the first binding of a flag that reaches such a
// list replaces it by (kReplace) or extends it with (kAppend) one zero element
// per item and records it in `touched`; later bindings fill the same elements.
util::Status UpdateArg(const KindCommands& cmd, Target target, const std::vector<std::string>& prefix,
                       const std::string& pattern, const std::vector<std::string>& path, const FlagValue& value,
                       TouchedLists& touched, ListUpdateMode mode);
util::Status UpdateArg(const KindCommands& cmd, kube::Object& target, const std::vector<std::string>& prefix,
                       const std::string& pattern, const std::vector<std::string>& path, const FlagValue& value,
                       TouchedLists& touched, ListUpdateMode mode);

// Converts a scalar flag value into the normal form of `target`. Quantities
// are parsed from text (quotes and blanks around accepted, null is zero).
// Otherwise a non-empty `pattern` is searched in the value's text and its one
// capture group replaces the value ("%q did not match pattern %q",
// "error parsing pattern %q[: %w]"). Optionals are filled with the converted
// value; int64 to int32 and uint64 to uint32 keep the low 32 bits.
util::Result<nlohmann::ordered_json> CreateAndConvertVal(const kube::Type& target, const FlagValue& value,
                                                         const std::string& pattern);

}  // namespace orbika::catalogue
