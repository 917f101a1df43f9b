/*
 * Implements a dynamically typed API object: a pointer to a type descriptor plus a JSON value kept
 * in the normal form of that type. Input from text, JSON or a setter passes through Normalise
 * before it is stored, and ToJson turns the stored value into its wire form. Fields are looked up
 * through the descriptor, then read or written under their JSON key. The metadata accessors either
 * edit existing members in place or go through SetMetaField, which works for object and list kinds
 * alike.
 */
#include "kube/object.h"

#include <fmt/format.h>

#include "util/bounds.h"
#include "util/json_member.h"

namespace orbika::kube {

using nlohmann::ordered_json;
using util::Error;
using util::Result;
using util::Status;

// Keeps the address of the type, so the descriptor must outlive the object. The value starts as
// the type's zero value, which gives the in-place setters members to write to.
Object::Object(const Type& type) : type_(&type), value_(ZeroValue(type)) {}

// Delegates first because SetGroupVersionKind writes only to string members that already exist in
// the value.
Object::Object(const Type& type, const GroupVersionKind& gvk) : Object(type) { SetGroupVersionKind(gvk); }

Result<Object> Object::FromJson(const Type& type, const nlohmann::json& in) {
  Object out(type);
  if (Status s = out.Fill(in); !s.ok()) return s.error();
  return out;
}

Result<Object> Object::FromJson(const Type& type, const ordered_json& in) {
  Object out(type);
  if (Status s = out.Fill(in); !s.ok()) return s.error();
  return out;
}

Result<Object> Object::Parse(const Type& type, std::string_view text) {
  // Nesting depth is checked on the raw text before a tree is built from it, and too deep a
  // document is reported with the reason from the check.
  if (auto deep = util::CheckJsonDepth(text); !deep) {
    return Error(fmt::format("invalid JSON for {}: {}", type.name, deep.error().message()));
  }
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an Error.
  ordered_json in = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (in.is_discarded()) return Error(fmt::format("invalid JSON for {}", type.name));
  return FromJson(type, in);
}

// Normalises into a temporary and replaces the value only on success, so a failed fill leaves the
// earlier contents untouched.
Status Object::Fill(const nlohmann::json& in) {
  if (type_ == nullptr) return Error("cannot fill an object without a type");
  auto v = Normalise(*type_, in);
  if (!v.ok()) return v.error();
  value_ = std::move(*v);
  return util::Ok();
}

Status Object::Fill(const ordered_json& in) {
  if (type_ == nullptr) return Error("cannot fill an object without a type");
  auto v = Normalise(*type_, in);
  if (!v.ok()) return v.error();
  value_ = std::move(*v);
  return util::Ok();
}

// Without a type the result is JSON null, so ToJsonString gives the text null.
ordered_json Object::ToJson() const {
  if (type_ == nullptr) return nullptr;
  return ToWire(*type_, value_);
}

std::string Object::ToJsonString() const { return ToJson().dump(); }

// Returns a copy. An unknown field gives JSON null, while a known but absent field gives its
// type's zero value, so a caller can't tell an absent field from one that was set to zero.
ordered_json Object::Get(std::string_view field) const {
  if (type_ == nullptr) return nullptr;
  const Field* f = FindField(*type_, field);
  if (f == nullptr) return nullptr;
  if (f->inline_fields) {
    // An embedded record's fields sit in this object: collect them.
    ordered_json out = ordered_json::object();
    // An inline record has no member of its own in the JSON. For TypeMeta this gathers apiVersion
    // and kind from the top level into a new object, leaving out those that are absent.
    for (const Field& inner : f->type->fields) {
      if (const ordered_json* v = FieldValue(inner, value_)) out[std::string(inner.json)] = *v;
    }
    return out;
  }
  const ordered_json* v = FieldValue(*f, value_);
  return v ? *v : ZeroValue(*f->type);
}

Status Object::Set(std::string_view field, const ordered_json& value) {
  if (type_ == nullptr) return Error("cannot set a field of an object without a type");
  const Field* f = FindField(*type_, field);
  if (f == nullptr) return Error(fmt::format("no field {} in {}", field, type_->name));
  // Checks the value against the field's type before anything is written, so an error leaves the
  // object as it was.
  auto v = Normalise(*f->type, value);
  if (!v.ok()) return Error::Wrap(fmt::format("setting {}", field), v.error());
  if (f->inline_fields) {
    // Merges member by member instead of replacing: members missing from the normalised value keep
    // what they had.
    for (auto it = v->begin(); it != v->end(); ++it) value_[it.key()] = std::move(it.value());
  } else {
    value_[std::string(f->json)] = std::move(*v);
  }
  return util::Ok();
}

GroupVersionKind Object::GetGroupVersionKind() const {
  // Splits apiVersion into its two parts, for example "networking.orbikalabs.net/v1alpha1" into
  // group "networking.orbikalabs.net" and version "v1alpha1".
  GroupVersion gv = GroupVersion::Parse(ApiVersion());
  return {gv.group, gv.version, Kind()};
}

void Object::SetGroupVersionKind(const GroupVersionKind& gvk) {
  SetApiVersion(gvk.GetGroupVersion().String());
  SetKind(gvk.kind);
}

std::string Object::Str(const ordered_json& obj, std::string_view key) { return util::StringMember(obj, key); }

void Object::SetStr(ordered_json& obj, std::string_view key, std::string_view v) {
  // Only members the type declares are written, so the value stays in normal form.
  if (!obj.is_object()) return;
  // A missing or non-string member is skipped without an error, so the caller gets no sign that
  // nothing was written.
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) *it = std::string(v);
}

std::string Object::Meta(std::string_view key) const {
  // A value that isn't an object and one without metadata both end up at end(), so a single
  // comparison covers the two cases.
  auto it = value_.is_object() ? value_.find("metadata") : value_.end();
  return it == value_.end() ? std::string() : Str(*it, key);
}

void Object::SetMeta(std::string_view key, std::string_view v) {
  auto it = value_.is_object() ? value_.find("metadata") : value_.end();
  if (it != value_.end()) SetStr(*it, key, v);
}

Status Object::SetMetaField(std::string_view field, const ordered_json& v) {
  // Object kinds carry their metadata as ObjectMeta and list kinds as ListMeta. Whichever the type
  // has decides which field names are valid.
  const Field* meta = type_ ? FindField(*type_, "ObjectMeta") : nullptr;
  if (meta == nullptr) meta = type_ ? FindField(*type_, "ListMeta") : nullptr;
  const Field* f = meta ? FindField(*meta->type, field) : nullptr;
  if (f == nullptr) return Error(fmt::format("{} has no metadata field {}", type_ ? type_->name : "object", field));
  auto n = Normalise(*f->type, v);
  if (!n.ok()) return n.error();
  // Written under the JSON key, so "Generation" lands in metadata.generation. The index operator
  // creates missing members, which lets this path add a field where SetStr would skip it.
  value_["metadata"][std::string(f->json)] = std::move(*n);
  return util::Ok();
}

int64_t Object::GetGeneration() const {
  auto it = value_.is_object() ? value_.find("metadata") : value_.end();
  // The presence test must come first, because the index operator on a const value requires the
  // key to exist.
  if (it == value_.end() || !it->contains("generation")) return 0;
  const auto& g = (*it)["generation"];
  return g.is_number() ? g.get<int64_t>() : 0;
}

// Drops the status, so on a type whose metadata has no Generation field the call changes nothing.
void Object::SetGeneration(int64_t v) { (void)SetMetaField("Generation", v); }

Status Object::SetCreationTimestamp(std::string_view t) {
  // An empty string clears the timestamp by passing JSON null, rather than storing an empty text.
  return SetMetaField("CreationTimestamp", t.empty() ? ordered_json() : ordered_json(t));
}

Status Object::SetDeletionTimestamp(std::string_view t) {
  return SetMetaField("DeletionTimestamp", t.empty() ? ordered_json() : ordered_json(t));
}

// Replaces the whole map under a metadata key that is already present; otherwise it does nothing.
// An empty map is stored as null, not as an empty object.
void Object::SetStrMap(std::string_view key, const std::map<std::string, std::string>& v) {
  auto it = value_.is_object() ? value_.find("metadata") : value_.end();
  if (it == value_.end() || !it->contains(key)) return;
  // std::map iterates in key order, which is the normal form's order.
  ordered_json m = v.empty() ? ordered_json() : ordered_json::object();
  for (const auto& [k, s] : v) m[k] = s;
  (*it)[std::string(key)] = std::move(m);
}

void Object::SetFinalizers(const std::vector<std::string>& v) { (void)SetMetaField("Finalizers", v); }

// An absent or non-numeric count gives nullopt, which keeps "not reported" apart from a reported
// 0.
std::optional<int64_t> Object::GetRemainingItemCount() const {
  auto it = value_.is_object() ? value_.find("metadata") : value_.end();
  if (it == value_.end() || !it->contains("remainingItemCount")) return std::nullopt;
  const auto& v = (*it)["remainingItemCount"];
  if (!v.is_number()) return std::nullopt;
  return v.get<int64_t>();
}

// nullopt is passed on as JSON null, and 0 as a real number. A type whose metadata lacks the field
// is left unchanged without notice.
void Object::SetRemainingItemCount(std::optional<int64_t> v) {
  (void)SetMetaField("RemainingItemCount", v ? ordered_json(*v) : ordered_json());
}

}  // namespace orbika::kube
