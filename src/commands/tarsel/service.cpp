/*
 * Supplies the steps around a request that the command records share: checking the resource group,
 * gathering tokens and organization, opening a client for a named service, and decoding the
 * answer. Decoding works in two layers. DecodeInto first rejects an answer of the wrong overall
 * shape, then the field readers turn missing or mistyped details into empty values, so printing
 * code needs no error handling of its own.
 */
#include "commands/tarsel/service.h"

#include <fmt/format.h>

#include <ostream>

namespace orbika::commands::tarsel {

std::unique_ptr<cli::Command> NewCommand(const CommandTexts& texts) {
  auto command = std::make_unique<cli::Command>(texts.use);
  command->SetAliases(texts.aliases)
      .SetShort(texts.short_help)
      .SetLong(texts.long_help)
      .SetExample(texts.example)
      .SetArgs(texts.args);
  return command;
}

util::Result<std::string> ResourceGroupPath(const CliConfig& session) {
  auto path = session.CurrentRgPath();
  if (!path) return path.error();
  // The root is a valid place to be in, so it is turned away here; the instance commands would
  // otherwise build "/instances//".
  if (*path == "/") {
    return util::Error("please set your resource group/project with `orbika iam rg cd <resource_group/project>`");
  }
  return path;
}

util::Result<Caller> CurrentCaller(const CliConfig& session, const util::Context& ctx) {
  // Renewed tokens are already written back when the organization lookup fails, so an error from
  // this function does not mean the session is unchanged.
  auto tokens = session.GetAndPersistFreshTokens(ctx);
  if (!tokens) return tokens.error();
  auto org = session.CurrentOrg();
  if (!org) return org.error();
  return Caller{tokens->access_token, std::move(*org), ctx};
}

util::Result<net::ApiClient> ServiceClient(const session::Galaxy& galaxy, const char* service, const Caller& caller) {
  auto it = galaxy.orbika_apis.find(service);
  // An empty base URL would only fail later as a transport error naming no
  // service at all.
  if (it == galaxy.orbika_apis.end() || it->second.empty()) {
    return util::Error("not available in this environment");
  }
  net::ApiClientOptions options;
  options.cancel = caller.cancel;
  options.require_answer = true;
  // The limit is 16 << 20, or 16,777,216 bytes.
  options.http.max_answer_bytes = kMaxServiceAnswerBytes;
  return net::NewApiClient(it->second, caller.access_token, caller.organization, std::move(options));
}

// Returns a reference into `object`, which must outlive its use; the static null serves the other
// cases. Since a non-object also gives null, lookups can be nested without checks in between.
const nlohmann::json& Member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string TextField(const nlohmann::json& object, std::string_view key) {
  const auto& value = Member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool BoolField(const nlohmann::json& object, std::string_view key) {
  const auto& value = Member(object, key);
  // The type test comes first because get<bool>() throws on other types. The string "true" reads
  // as false.
  return value.is_boolean() && value.get<bool>();
}

std::vector<std::string> TextListField(const nlohmann::json& object, std::string_view key) {
  std::vector<std::string> out;
  const auto& value = Member(object, key);
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    // Items that are not strings are dropped: ["chat", 3, "code"] gives "chat" and "code".
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

// "an object", "an array", ... for messages about an answer's shape.
std::string TypeName(nlohmann::json::value_t type) {
  using Type = nlohmann::json::value_t;
  switch (type) {
    case Type::null:
      return "null";
    case Type::object:
      return "an object";
    case Type::array:
      return "an array";
    case Type::string:
      return "a string";
    case Type::boolean:
      return "a boolean";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return "a number";
    default:
      return "not a JSON value";
  }
}

// Stops at the first mismatch, so the order of `expected` decides which problem is reported.
util::Status CheckShape(const nlohmann::json& answer, const std::vector<Expected>& expected) {
  if (!answer.is_object()) return util::Error(fmt::format("the answer is {}, not an object", TypeName(answer.type())));
  for (const Expected& e : expected) {
    const nlohmann::json& value = Member(answer, e.key);
    // Null counts as absent: an optional member passes, a required one is reported as missing.
    if (!answer.contains(e.key) || value.is_null()) {
      if (e.optional) continue;
      return util::Error(fmt::format("the answer has no \"{}\"", e.key));
    }
    // The comparison is exact, and nlohmann keeps separate types for numbers: 5 parses as
    // number_unsigned, -5 as number_integer.
    if (value.type() != e.type) {
      return util::Error(fmt::format("\"{}\" is {}, not {}", e.key, TypeName(value.type()), TypeName(e.type)));
    }
    if (!e.entries) continue;
    for (const auto& [name, entry] : value.items()) {
      if (entry.type() == *e.entries) continue;
      // For an array, items() gives the index as the name, so a bad third entry is reported as
      // "shared_models[2]"; in an object it reads like "instances.web".
      std::string where = value.is_array() ? fmt::format("{}[{}]", e.key, name) : fmt::format("{}.{}", e.key, name);
      return util::Error(fmt::format("\"{}\" is {}, not {}", where, TypeName(entry.type()), TypeName(*e.entries)));
    }
  }
  return util::Ok();
}

}  // namespace

// The decoder keeps a reference to `answer`, which must live until Send returns. Each
// Expected::key is a view, so its text must live as long; literals do.
net::ApiClient::Decoder DecodeInto(nlohmann::json& answer, std::vector<Expected> expected) {
  return [&answer, expected = std::move(expected)](std::string_view text) -> util::Status {
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      // The library's texts start with its own tag ("[json.exception...] ").
      std::string_view what = e.what();
      // "[json.exception.parse_error.101] parse error ..." is cut to "parse error ...": the 2
      // skips the bracket and the space.
      if (auto tag = what.find("] "); what.starts_with('[') && tag != std::string_view::npos) {
        what.remove_prefix(tag + 2);
      }
      return util::Error(fmt::format("not JSON: {}", what));
    }
    if (auto st = CheckShape(parsed, expected); !st) return st;
    // Assigned only after both checks, so a failed decode leaves the caller's value as it was.
    answer = std::move(parsed);
    return util::Ok();
  };
}

// `optional` stays false, so a successful answer without a message fails the command.
Expected MessageMember() { return {"message", nlohmann::json::value_t::string}; }

void PrintMessage(std::ostream& out, const nlohmann::json& answer) { out << TextField(answer, "message") << "\n"; }

}  // namespace orbika::commands::tarsel
