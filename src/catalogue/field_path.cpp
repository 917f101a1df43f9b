/*
 * Carries a flag's value to the field its catalogue path names, working on a JSON value guided by
 * a type description. ResolveBinding works on types alone: TypeOf walks the path, ClassifyLeaf
 * picks the flag's kind and CastDefault fits the default to it. SetArg and UpdateArg both run
 * Assign, which walks type and JSON together, creates what is absent and converts the value at the
 * leaf through CreateAndConvertVal. Update calls also share a TouchedLists set, so that several
 * bindings of one command fill the same list elements. Bad values come back as errors, whereas a
 * path that does not fit the type ends the process in Assign.
 */
#include "catalogue/field_path.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <utility>

#include "kube/quantity.h"
#include "util/quote.h"

namespace orbika::catalogue {

using kube::Type;
using kube::TypeKind;
using nlohmann::ordered_json;
using util::Error;
using util::Result;
using util::Status;

namespace {

constexpr std::string_view kAdd = "add";
constexpr std::string_view kSingular = "singular";

// The separator differs by use: "/" for the keys of touched lists, a space for paths in messages.
std::string Join(std::span<const std::string> names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

std::vector<std::string> Concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The record's "package.Name", as the not-found messages print it.
std::string RecordName(const Type& type) { return fmt::format("{}.{}", type.package, type.name); }

// The items of a list value, each as a scalar flag value.
Result<std::vector<FlagValue>> ListItems(const FlagValue& value) {
  // The visitor accepts the four list alternatives and rejects a scalar. The cast pins the item to
  // the list's own element type, since a vector<bool> may hand out a proxy object instead of a
  // bool.
  return std::visit(
      [&](const auto& v) -> Result<std::vector<FlagValue>> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<bool>> || std::is_same_v<V, std::vector<std::int64_t>> ||
                      std::is_same_v<V, std::vector<std::uint64_t>> || std::is_same_v<V, std::vector<std::string>>) {
          std::vector<FlagValue> items;
          items.reserve(v.size());
          for (const auto& item : v) items.emplace_back(static_cast<typename V::value_type>(item));
          return items;
        } else {
          return Error(
              fmt::format("a list field needs a list value, got a value of type {}", FlagValueTypeName(value)));
        }
      },
      value);
}

// The value's text, as a pattern sees it.
Result<std::string> ScalarText(const FlagValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return std::string(*b ? "true" : "false");
  if (const auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return fmt::format("{}", *u);
  return Error(fmt::format("a pattern cannot be applied to a value of type {}", FlagValueTypeName(value)));
}

Error CannotConvert(const FlagValue& value, const Type& target) {
  return Error(fmt::format("value of type {} cannot be converted to type {}", FlagValueTypeName(value),
                           kube::QualifiedName(target)));
}

// Only text is accepted, and what gets stored is the parsed quantity's own String() form, not the
// text as typed.
Result<ordered_json> ParseQuantity(const Type& target, const FlagValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return CannotConvert(value, target);
  auto q = kube::Quantity::ParseLoose(*text);
  if (!q.ok()) return q.error();
  return ordered_json(q->String());
}

// The value must already hold the alternative that belongs to the target: an int64 is not accepted
// for a string or an unsigned field. Whatever finds no match leaves the switch and ends in
// CannotConvert, including records, lists and maps.
Result<ordered_json> Convert(const Type& target, const FlagValue& value) {
  switch (target.kind) {
    case TypeKind::kOptional:
      // A present optional's normal form is its content's.
      return Convert(*target.elem, value);
    case TypeKind::kString:
      if (const auto* s = std::get_if<std::string>(&value)) return ordered_json(*s);
      break;
    case TypeKind::kBool:
      if (const auto* b = std::get_if<bool>(&value)) return ordered_json(*b);
      break;
    case TypeKind::kInt32:
      if (const auto* i = std::get_if<std::int64_t>(&value)) {
        // Truncation to the low 32 bits, as a narrowing conversion does.
        return ordered_json(static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*i))));
      }
      break;
    case TypeKind::kUint32:
      // Keeps the low 32 bits as well: 4294967297, which is 2^32 + 1, is stored as 1. The result
      // is widened again only to pick the JSON number type.
      if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        return ordered_json(static_cast<std::uint64_t>(static_cast<std::uint32_t>(*u)));
      }
      break;
    case TypeKind::kQuantity:
      return ParseQuantity(target, value);
    default:
      break;
  }
  return CannotConvert(value, target);
}

// Keeps a map's members in key order, as the normal form has them.
void SortKeys(ordered_json& map) {
  // ordered_json keeps members in insertion order, so a new key would stay at the end. The members
  // are moved out, sorted by key and put into a fresh object.
  std::vector<std::pair<std::string, ordered_json>> members;
  members.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json sorted = ordered_json::object();
  for (auto& [k, v] : members) sorted[k] = std::move(v);
  map = std::move(sorted);
}

// For n = 0 this is an empty array, which is not the same as the null of an absent list.
ordered_json ZeroList(const Type& elem, size_t n) {
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < n; ++i) list.push_back(kube::ZeroValue(elem));
  return list;
}

// One assignment: shared by creation and update, which differ only in how a
// list in mode "add" is prepared.
struct Assignment {
  // Holds references, so it must not outlive the call that builds it. When `touched` is null the
  // mode is not read.
  const KindCommands& cmd;
  const std::string& pattern;
  TouchedLists* touched;  // null at creation
  ListUpdateMode mode;
};

Status Assign(const Assignment& a, Target target, const std::vector<std::string>& prefix,
              std::span<const std::string> names, const FlagValue& value);

// Prepares the list for n items and returns the index of item 0's element.
Result<size_t> PrepareAddList(const Assignment& a, const Type& list_type, ordered_json& list, size_t n,
                              const std::vector<std::string>& full_path) {
  // At creation, two values for an absent list give two zero elements. A second binding with two
  // values finds the length right and keeps them, so it adds its field beside the first one's. Any
  // other length rebuilds the list from zero elements.
  const Type& elem = *list_type.elem;
  if (a.touched == nullptr) {
    // An absent list has no elements: an empty value leaves it absent.
    const size_t have = list.is_array() ? list.size() : 0;
    if (have != n || (!list.is_array() && !list.is_null())) list = ZeroList(elem, n);
    return size_t{0};
  }
  // The key is the path without any index. The insertion succeeds only for the first binding that
  // reaches this list in an update, and that binding alone may reset or grow it; later ones must
  // find the elements it made.
  const std::string key = Join(full_path, "/");
  const bool first = a.touched->insert(key).second;
  size_t start = 0;
  switch (a.mode) {
    // The old elements are dropped once, on the first touch, and writing begins at index 0.
    case ListUpdateMode::kReplace:
      if (first) list = ZeroList(elem, n);
      break;
    // With three elements present and two values, the first binding grows the list to five and
    // starts at 5 - 2 = 3. The next binding does not grow it and computes 3 again, so both write
    // the same new elements. The comparison before the subtraction keeps the unsigned result from
    // wrapping.
    case ListUpdateMode::kAppend:
      if (!list.is_array()) list = ordered_json::array();
      if (first) {
        for (size_t i = 0; i < n; ++i) list.push_back(kube::ZeroValue(elem));
      }
      start = list.size() >= n ? list.size() - n : 0;
      break;
    default:
      return Error("error: missing list update strategy");
  }
  // A later binding of the same flag always has as many items as the first;
  // this only keeps a list changed in between from being indexed past its end.
  if (!list.is_array()) list = ordered_json::array();
  while (list.size() < start + n) list.push_back(kube::ZeroValue(elem));
  return start;
}

Status Assign(const Assignment& a, Target target, const std::vector<std::string>& prefix,
              std::span<const std::string> names, const FlagValue& value) {
  // `walked` holds the names consumed since `prefix`, so the two together give the key for field
  // settings. Only records, maps and 32-bit integers consume a name; lists and optionals just move
  // the target inward. The loop ends with the names, so a path must go at least one name past a
  // list: one that stops on the list itself fails in Convert.
  std::vector<std::string> walked;
  size_t i = 0;
  while (i < names.size()) {
    const Type& type = *target.type;
    ordered_json& json = *target.value;
    switch (type.kind) {
      case TypeKind::kInt32:
      case TypeKind::kUint32:
        // Names after a 32-bit integer are passed over.
        walked.push_back(names[i++]);
        break;
      case TypeKind::kList: {
        const FieldSettings cfg = a.cmd.field_settings.Get(prefix, walked);
        if (cfg.slice_index_mode == kAdd) {
          // Each item is assigned by its own recursive call with the remaining names. Items are
          // scalars, so a second "add" list further down the same path ends in the error from
          // ListItems. An empty value list still passes through PrepareAddList, which in replace
          // mode clears the field.
          auto items = ListItems(value);
          if (!items.ok()) return items.error();
          const std::vector<std::string> nested_prefix = Concat(prefix, walked);
          auto start = PrepareAddList(a, type, json, items->size(), nested_prefix);
          if (!start.ok()) return start.error();
          for (size_t j = 0; j < items->size(); ++j) {
            // The pointer into the list holds during the call because the recursion writes only
            // below this element and does not resize the list itself.
            Status st = Assign(a, Target{type.elem, &json[*start + j]}, nested_prefix, names.subspan(i), (*items)[j]);
            if (!st.ok()) return st;
          }
          return util::Ok();
        }
        // "singular": always the first element.
        if (!json.is_array() || json.empty()) json = ZeroList(*type.elem, 1);
        target = Target{type.elem, &json[0]};
        break;
      }
      case TypeKind::kMap: {
        // The next path name is the map key, converted without a pattern; it is read back as a
        // string below, so the key type has to convert to one.
        auto key = CreateAndConvertVal(*type.key, FlagValue(names[i]), "");
        if (!key.ok()) return key.error();
        // The entry is built apart from zero and stored only once its assignment has succeeded, so
        // a failed value leaves the existing members as they were. A successful one replaces the
        // old entry for that key as a whole.
        ordered_json entry = kube::ZeroValue(*type.elem);
        if (!json.is_object()) json = ordered_json::object();
        walked.push_back(names[i++]);
        Status st = Assign(a, Target{type.elem, &entry}, Concat(prefix, walked), names.subspan(i), value);
        if (!st.ok()) return st;
        json[key->get<std::string>()] = std::move(entry);
        SortKeys(json);
        return util::Ok();
      }
      case TypeKind::kOptional:
        // An optional adds no layer of its own in JSON: the same value is simply read as the
        // content type, after null has been replaced by that type's zero value.
        if (json.is_null()) json = kube::ZeroValue(*type.elem);
        target = Target{type.elem, &json};
        break;
      case TypeKind::kRecord: {
        // The path comes from the catalogue and not from the user, so an unknown name is a
        // programming error. CatalogueFault does not return, which is what makes the use of
        // `field` below valid.
        const kube::Field* field = kube::FindField(type, names[i]);
        if (field == nullptr) {
          CatalogueFault(fmt::format("could not find field {} in type {}", util::Quote(names[i]), RecordName(type)));
        }
        ordered_json* member = kube::FieldValue(*field, json);
        // A member may be missing because the record is null or because the member was left out.
        // The pointer is taken after the insertion, since ordered_json stores members in a vector
        // and adding one can move the others.
        if (member == nullptr) {
          if (!json.is_object()) json = kube::ZeroValue(type);
          member = kube::FieldValue(*field, json);
          if (member == nullptr) member = &(json[std::string(field->json)] = kube::ZeroValue(*field->type));
        }
        walked.push_back(names[i++]);
        target = Target{field->type, member};
        break;
      }
      // Reached when names are left over but the type has nothing below it, such as a string or a
      // bool.
      default:
        CatalogueFault(fmt::format("unsupported kind {}", util::Quote(kube::KindName(type))));
    }
  }
  // The pattern is applied here alone, once per leaf; with an "add" list that means once per item,
  // each in its own call.
  auto converted = CreateAndConvertVal(*target.type, value, a.pattern);
  if (!converted.ok()) return converted.error();
  *target.value = std::move(*converted);
  return util::Ok();
}

Target RootOf(kube::Object& object) {
  // Without a type there is nothing to guide the walk, so this ends the process before the null
  // pointer could be followed.
  if (object.type() == nullptr) CatalogueFault("cannot assign a field of an object without a type");
  return Target{object.type(), &object.mutable_value()};
}

}  // namespace

std::string_view FlagKindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool:
      return "bool";
    case FlagKind::kInt:
      return "int64";
    case FlagKind::kUint:
      return "uint64";
    case FlagKind::kString:
      return "string";
  }
  return "invalid";
}

std::string_view FlagValueTypeName(const FlagValue& value) {
  // The names are indexed by the variant's alternative and must stand in the order FlagValue
  // declares them. The assertion checks their number, not their order.
  static constexpr std::string_view kNames[] = {"bool",   "int64",   "uint64",   "string",
                                                "[]bool", "[]int64", "[]uint64", "[]string"};
  static_assert(std::size(kNames) == std::variant_size_v<FlagValue>);
  return kNames[value.index()];
}

// Takes the same steps as Assign over types alone and returns an error where Assign would end the
// process. One list in mode "add" on the way is enough to make the flag repeatable. The second
// half of the loop condition strips optionals after the last name, so the result is never an
// optional.
Result<FieldType> TypeOf(const KindCommands& cmd, const Type& kind, const std::vector<std::string>& path) {
  const Type* current = &kind;
  bool multi = false;
  std::vector<std::string> walked;
  size_t i = 0;
  while (i < path.size() || current->kind == TypeKind::kOptional) {
    switch (current->kind) {
      case TypeKind::kOptional:
        current = current->elem;
        continue;
      case TypeKind::kRecord: {
        const kube::Field* field = kube::FindField(*current, path[i]);
        if (field == nullptr) {
          return Error(fmt::format("could not find field {} in type {}", util::Quote(path[i]), RecordName(*current)));
        }
        walked.push_back(path[i++]);
        current = field->type;
        continue;
      }
      case TypeKind::kMap:
        walked.push_back(path[i++]);
        current = current->elem;
        continue;
      case TypeKind::kList:
        // The prefix is empty because this walk does not recurse: `walked` already holds the full
        // path from the root.
        multi = multi || cmd.field_settings.Get({}, walked).slice_index_mode == kAdd;
        current = current->elem;
        continue;
      case TypeKind::kInt32:
        // The integer is the leaf; the catalogue names a record field below it.
        return FieldType{current, multi};
      default:
        return Error(fmt::format("Unsupported kind {}", util::Quote(kube::KindName(*current))));
    }
  }
  return FieldType{current, multi};
}

// A quantity is offered as a text flag and parsed only on assignment. A path that stops on a list
// or a map falls to the last case and is refused.
Result<FlagKind> ClassifyLeaf(const Type& leaf, const std::vector<std::string>& path,
                              const kube::GroupVersionKind& gvk) {
  switch (leaf.kind) {
    case TypeKind::kBool:
      return FlagKind::kBool;
    case TypeKind::kInt32:
      return FlagKind::kInt;
    case TypeKind::kUint32:
      return FlagKind::kUint;
    case TypeKind::kString:
    case TypeKind::kQuantity:
      return FlagKind::kString;
    case TypeKind::kRecord:
    case TypeKind::kTime:
    case TypeKind::kRaw:
      return Error(fmt::format("unsupported struct {}.{} for [{}] on {}", leaf.package, leaf.name, Join(path, " "),
                               gvk.String()));
    default:
      return Error(fmt::format("Unsupported kind {} for [{}] on {}", util::Quote(kube::KindName(leaf)), Join(path, " "),
                               gvk.String()));
  }
}

namespace {

template <typename T, typename Variant>
struct IsAlternative;
// The fold is true if one alternative equals T: std::int64_t is found in DefaultValue,
// std::uint64_t is not.
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

std::string_view DefaultTypeName(const DefaultValue& def) {
  static constexpr std::string_view kNames[] = {"none", "bool", "int64", "string", "[]bool", "[]int64", "[]string"};
  static_assert(std::size(kNames) == std::variant_size_v<DefaultValue>);
  return kNames[def.index()];
}

template <typename T>
Result<FlagValue> CastDefaultAs(const DefaultValue& def, bool multi, std::string_view kind_name) {
  // A repeatable flag without a default starts with an empty list, not with a list holding one
  // zero.
  if (std::holds_alternative<std::monostate>(def)) {
    if (multi) return FlagValue(std::vector<T>{});
    return FlagValue(T{});
  }
  // Only kinds a default can hold can match; an unsigned flag takes none.
  if constexpr (IsAlternative<T, DefaultValue>::value) {
    // The surrounding `if constexpr` is required, as std::get_if does not compile for a type the
    // variant lacks. A scalar default for a repeatable flag becomes a list of one, so 8080 turns
    // into [8080].
    if (const T* v = std::get_if<T>(&def)) {
      if (multi) return FlagValue(std::vector<T>{*v});
      return FlagValue(*v);
    }
    // The other way round, a list default for a single flag gives its first element, which is why
    // an empty list has to be refused.
    if (const auto* list = std::get_if<std::vector<T>>(&def)) {
      if (multi) return FlagValue(*list);
      if (list->empty()) return Error(fmt::format("an empty list gives no default for a flag of type {}", kind_name));
      return FlagValue(static_cast<T>(list->front()));
    }
  }
  return Error(fmt::format("a default of type {} does not fit a flag of type {}{}", DefaultTypeName(def),
                           multi ? "[]" : "", kind_name));
}

}  // namespace

// Maps the run-time kind to the C++ type that the flag's value holds.
Result<FlagValue> CastDefault(const DefaultValue& def, FlagKind kind, bool multi) {
  switch (kind) {
    case FlagKind::kBool:
      return CastDefaultAs<bool>(def, multi, FlagKindName(kind));
    case FlagKind::kInt:
      return CastDefaultAs<std::int64_t>(def, multi, FlagKindName(kind));
    case FlagKind::kUint:
      return CastDefaultAs<std::uint64_t>(def, multi, FlagKindName(kind));
    case FlagKind::kString:
      return CastDefaultAs<std::string>(def, multi, FlagKindName(kind));
  }
  return Error("unknown flag kind");
}

Result<FlagSpec> ResolveBinding(const KindCommands& cmd, const Type& kind, const kube::GroupVersionKind& gvk,
                                const std::string& flag, const FlagBinding& arg) {
  // Each step needs the previous one: the path gives the type, the type the flag kind, and kind
  // and repeatability the form of the default. The returned spec keeps a pointer to the type
  // description, which must outlive it.
  auto resolved = TypeOf(cmd, kind, arg.path);
  if (!resolved.ok()) return resolved.error();
  auto flag_kind = ClassifyLeaf(*resolved->type, arg.path, gvk);
  if (!flag_kind.ok()) return flag_kind.error();
  auto def = CastDefault(arg.default_value, *flag_kind, resolved->multi);
  if (!def.ok()) return Error::Wrap(fmt::format("invalid default for flag {}", util::Quote(flag)), def.error());
  return FlagSpec{resolved->type, *flag_kind, resolved->multi, std::move(*def)};
}

// Resolves the binding only for its errors, so a path can be tested without running into Assign's
// process exit.
Status CheckBinding(const KindCommands& cmd, const Type& kind, const kube::GroupVersionKind& gvk,
                    const std::string& flag, const FlagBinding& arg) {
  auto spec = ResolveBinding(cmd, kind, gvk, flag, arg);
  if (!spec.ok()) return spec.error();
  return util::Ok();
}

// std::_Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
// flush. The precision in the format is needed because a string_view may lack a terminating zero.
void CatalogueFault(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

Status SetArg(const KindCommands& cmd, Target target, const std::vector<std::string>& prefix,
              const std::string& pattern, const std::vector<std::string>& path, const FlagValue& value) {
  // The null set marks a creation; the mode is only a filler, as PrepareAddList returns before
  // reading it.
  const Assignment a{cmd, pattern, nullptr, ListUpdateMode::kReplace};
  return Assign(a, target, prefix, path, value);
}

Status SetArg(const KindCommands& cmd, kube::Object& target, const std::vector<std::string>& prefix,
              const std::string& pattern, const std::vector<std::string>& path, const FlagValue& value) {
  return SetArg(cmd, RootOf(target), prefix, pattern, path, value);
}

// The caller must pass the same `touched` set for all bindings of one update and a fresh one for
// the next. A new set per binding would let the second binding of a flag reset the elements the
// first has just filled.
Status UpdateArg(const KindCommands& cmd, Target target, const std::vector<std::string>& prefix,
                 const std::string& pattern, const std::vector<std::string>& path, const FlagValue& value,
                 TouchedLists& touched, ListUpdateMode mode) {
  const Assignment a{cmd, pattern, &touched, mode};
  return Assign(a, target, prefix, path, value);
}

Status UpdateArg(const KindCommands& cmd, kube::Object& target, const std::vector<std::string>& prefix,
                 const std::string& pattern, const std::vector<std::string>& path, const FlagValue& value,
                 TouchedLists& touched, ListUpdateMode mode) {
  return UpdateArg(cmd, RootOf(target), prefix, pattern, path, value, touched, mode);
}

Result<ordered_json> CreateAndConvertVal(const Type& target, const FlagValue& value, const std::string& pattern) {
  // Quantities read their own textual form; the pattern is not theirs.
  if (target.kind == TypeKind::kQuantity) return ParseQuantity(target, value);
  // Without a pattern the value keeps its own type, so numbers and bools reach Convert unchanged.
  if (pattern.empty()) return Convert(target, value);

  // With a pattern the value is turned into text and the captured part goes on as text, so a
  // pattern suits string targets; an integer or bool target answers with the conversion error. The
  // match results point into `text`, which must therefore live until the end.
  auto text = ScalarText(value);
  if (!text.ok()) return text.error();
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) return Error(fmt::format("error parsing pattern {}: {}", util::Quote(pattern), re.error()));
  const int groups = re.NumberOfCapturingGroups();
  // Slot 0 receives the whole match and slot 1 the capture, so one more slot than there are groups
  // is needed.
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);
  // The search is unanchored, so a pattern that has to cover the whole value must say so with "^"
  // and "$".
  if (!re.Match(*text, 0, text->size(), RE2::UNANCHORED, match.data(), groups + 1)) {
    return Error(fmt::format("{} did not match pattern {}", util::Quote(*text), util::Quote(pattern)));
  }
  // match[1] exists only if there is a group, so this check has to precede its use.
  if (groups != 1) return Error(fmt::format("error parsing pattern {}", util::Quote(pattern)));
  // A group that took no part in the match captures the empty text.
  const re2::StringPiece captured = match[1];
  return Convert(target, FlagValue(std::string(captured.data() == nullptr ? "" : captured.as_string())));
}

}  // namespace orbika::catalogue
