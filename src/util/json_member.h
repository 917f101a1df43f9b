#pragma once
// Reading members of JSON documents that come from outside, where a member may
// be missing or of another type than expected.

#include <string>
#include <string_view>

namespace orbika::util {

// The text of `object[key]`; empty when `object` is not an object, or the
// member is missing or not a string. Works for nlohmann::json and
// nlohmann::ordered_json alike.
template <typename Json>
std::string StringMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->template get<std::string>();
}

}  // namespace orbika::util
