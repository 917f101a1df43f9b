/*
 * Flattens resource objects for JSON output. ReducedItems passes each object to ReduceObject,
 * which reads two metadata texts through TextAt and then lays status and spec over them with
 * CopyMembers.
 */
#include "console/output.h"

#include <string>

namespace orbika::console {
namespace {

std::string TextAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void CopyMembers(nlohmann::json& into, const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return;
  // Assignment replaces the whole value, so nested objects under one key are not merged.
  for (auto member = it->begin(); member != it->end(); ++member) into[member.key()] = member.value();
}

}  // namespace

nlohmann::json ReduceObject(const nlohmann::json& object) {
  nlohmann::json reduced = nlohmann::json::object();
  // Stays null without metadata, which TextAt answers with "".
  nlohmann::json metadata;
  if (object.is_object()) {
    if (auto it = object.find("metadata"); it != object.end()) metadata = *it;
  }
  reduced["name"] = TextAt(metadata, "name");
  reduced["resourceGroup"] = TextAt(metadata, "namespace");
  if (object.is_object()) {
    CopyMembers(reduced, object, "status");
    // Copied last: a "name" in spec replaces both metadata.name and one from status.
    CopyMembers(reduced, object, "spec");
  }
  return reduced;
}

nlohmann::json ReducedItems(const std::vector<nlohmann::json>& objects) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& object : objects) items.push_back(ReduceObject(object));
  return {{"items", std::move(items)}};
}

}  // namespace orbika::console
