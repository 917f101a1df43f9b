/*
 * Loads text with yaml-cpp and rebuilds its node tree as JSON. YamlToJson passes the root to
 * Convert, which recurses through sequences and maps and leaves untagged plain scalars to
 * PlainScalar. The first failure below a node ends the whole conversion and comes back as an error
 * result.
 */
#include "yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;

Json PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  // Integers are tried first because kFloat matches them too. One outside long long sets errno and
  // falls through, so 9223372036854775808 becomes a double.
  if (std::regex_match(s, kInt)) {
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == 0) return v;
  }
  if (std::regex_match(s, kFloat)) {
    double v = std::strtod(s.c_str(), nullptr);
    // A literal such as 1e999 overflows to infinity, which JSON cannot hold, so it stays a string.
    if (std::isfinite(v)) return v;
  }
  return s;
}

util::Result<Json> Convert(const YAML::Node& node, int depth) {
  // The root has depth 0, so nodes down to depth 100 convert; the limit bounds the recursion.
  if (depth > 100) return util::Error("YAML nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Json(nullptr);
    case YAML::NodeType::Scalar:
      // yaml-cpp tags plain scalars "?" and quoted ones "!".
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return Json(node.Scalar());
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) {
        auto v = Convert(item, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return util::Error("YAML mapping keys must be scalars");
        auto v = Convert(entry.second, depth + 1);
        if (!v) return v;
        // Keys keep their text unresolved: a plain 1 becomes "1".
        out[entry.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return Json(nullptr);
}

}  // namespace

util::Result<Json> YamlToJson(std::string_view text) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    return Convert(node, 0);
  } catch (const std::exception& e) {
    return util::Error(std::string("invalid YAML: ") + e.what());
  }
}

}  // namespace orbika::fakes
