#pragma once
// A typed API object: the descriptor of its kind plus its value in normal form
// (see schema.h). Copying an Object is a deep copy. Objects are built zero
// (every field at its zero value), from received JSON (normalised: unknown keys
// dropped, missing fields zero, wrong types an error) and written back to the
// wire form with the omit rules applied and keys in declaration order.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/schema.h"
#include "util/result.h"

namespace orbika::kube {

class Object {
 public:
  // An object without a type; only useful as a target to assign to.
  Object() = default;
  // The zero object of a record type, with an empty type header.
  explicit Object(const Type& type);
  // The zero object with the given type header.
  Object(const Type& type, const GroupVersionKind& gvk);

  // Reads received JSON (an object, or null for the zero object).
  static util::Result<Object> FromJson(const Type& type, const nlohmann::json& in);
  static util::Result<Object> FromJson(const Type& type, const nlohmann::ordered_json& in);
  // Parses a JSON text first.
  static util::Result<Object> Parse(const Type& type, std::string_view text);

  // Replaces every field from received JSON; fields missing from it become
  // zero. On error the object is left unchanged.
  util::Status Fill(const nlohmann::json& in);
  util::Status Fill(const nlohmann::ordered_json& in);

  const Type* type() const { return type_; }
  const nlohmann::ordered_json& value() const { return value_; }
  // Direct access to the normal form; writers keep it in normal form.
  nlohmann::ordered_json& mutable_value() { return value_; }

  // The wire form, and its compact JSON text.
  nlohmann::ordered_json ToJson() const;
  std::string ToJsonString() const;

  // Top-level record fields by record field name ("Spec", "Status"): a deep
  // copy of the normal-form value, or null for an unknown field.
  nlohmann::ordered_json Get(std::string_view field) const;
  // Sets a top-level field from a value in wire or normal form.
  util::Status Set(std::string_view field, const nlohmann::ordered_json& value);

  // Type header.
  std::string ApiVersion() const { return Str(value_, "apiVersion"); }
  std::string Kind() const { return Str(value_, "kind"); }
  void SetApiVersion(std::string_view v) { SetStr(value_, "apiVersion", v); }
  void SetKind(std::string_view v) { SetStr(value_, "kind", v); }
  GroupVersionKind GetGroupVersionKind() const;
  void SetGroupVersionKind(const GroupVersionKind& gvk);

  // Object metadata (records with `metadata` of ObjectMeta).
  std::string GetName() const { return Meta("name"); }
  void SetName(std::string_view v) { SetMeta("name", v); }
  void SetNamespace(std::string_view v) { SetMeta("namespace", v); }
  std::string GetUid() const { return Meta("uid"); }
  std::string GetResourceVersion() const { return Meta("resourceVersion"); }
  void SetResourceVersion(std::string_view v) { SetMeta("resourceVersion", v); }
  int64_t GetGeneration() const;
  void SetGeneration(int64_t v);
  // Timestamps in RFC 3339 UTC form; empty when unset.
  std::string GetCreationTimestamp() const { return Meta("creationTimestamp"); }
  util::Status SetCreationTimestamp(std::string_view rfc3339);
  util::Status SetDeletionTimestamp(std::string_view rfc3339);
  void SetLabels(const std::map<std::string, std::string>& v) { SetStrMap("labels", v); }
  void SetFinalizers(const std::vector<std::string>& v);

  // List metadata (records with `metadata` of ListMeta).
  void SetContinue(std::string_view v) { SetMeta("continue", v); }
  // Null when the server did not say.
  std::optional<int64_t> GetRemainingItemCount() const;
  void SetRemainingItemCount(std::optional<int64_t> v);

  bool operator==(const Object& other) const { return type_ == other.type_ && value_ == other.value_; }

 private:
  static std::string Str(const nlohmann::ordered_json& obj, std::string_view key);
  static void SetStr(nlohmann::ordered_json& obj, std::string_view key, std::string_view v);
  std::string Meta(std::string_view key) const;
  void SetMeta(std::string_view key, std::string_view v);
  void SetStrMap(std::string_view key, const std::map<std::string, std::string>& v);
  util::Status SetMetaField(std::string_view field, const nlohmann::ordered_json& v);

  const Type* type_ = nullptr;
  nlohmann::ordered_json value_;
};

}  // namespace orbika::kube
