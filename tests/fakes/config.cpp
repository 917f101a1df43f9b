/*
 * Turns a JSON document into a FakeConfig and a FakeConfig back into JSON. LoadConfigFile reads a
 * file and hands the document to ParseConfig, which gives each user, fault, redirect and object
 * store entry to a parser of its own. These parsers reject unknown keys first, then read values
 * through getters that supply a default when a key is absent. The first problem reported ends the
 * parse and travels up as an Error, often gaining the entry's name or the file path on the way.
 * ConfigToJson writes the filled-in result under the same key names.
 */
#include "config.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "codec.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;
using util::Error;

// Read in both directions: ParseEnum turns a name into a value and NameOf turns it back. A new
// enum value needs a row here, or it cannot be configured and is written out as "?", which
// ParseEnum rejects.
constexpr std::pair<IdTokenFault, const char*> kFaultNames[] = {
    {IdTokenFault::kNone, "none"},
    {IdTokenFault::kExpired, "expired"},
    {IdTokenFault::kWrongAudience, "wrong_audience"},
    {IdTokenFault::kWrongIssuer, "wrong_issuer"},
    {IdTokenFault::kAlgNone, "alg_none"},
    {IdTokenFault::kTampered, "tampered"},
    {IdTokenFault::kHs256, "hs256"},
    {IdTokenFault::kNotBeforeFuture, "not_before_future"},
};

constexpr std::pair<ClientAuth, const char*> kClientAuthNames[] = {
    {ClientAuth::kAny, "any"},
    {ClientAuth::kBasic, "basic"},
    {ClientAuth::kForm, "form"},
};

// The array is taken by reference so that N is deduced and the loop covers the whole table,
// however many rows it has.
template <typename E, size_t N>
const char* NameOf(const std::pair<E, const char*> (&table)[N], E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return "?";
}

// A value that is not a string falls through to the same error as an unknown name. The message
// lists the accepted names straight from the table, so it stays right when rows are added, and
// dump() shows the offending value as JSON.
template <typename E, size_t N>
util::Result<E> ParseEnum(const std::pair<E, const char*> (&table)[N], const Json& value, std::string_view key) {
  if (value.is_string()) {
    for (const auto& [v, name] : table) {
      if (value.get<std::string>() == name) return v;
    }
  }
  std::string allowed;
  for (const auto& [v, name] : table) allowed += fmt::format("{}\"{}\"", allowed.empty() ? "" : ", ", name);
  return Error(fmt::format("\"{}\" must be one of {}, got {}", key, allowed, value.dump()));
}

// Checks that `obj` is an object with no keys but `allowed`.
util::Status CheckKeys(const Json& obj, std::string_view what, std::initializer_list<std::string_view> allowed) {
  // Getters called after this check can rely on having an object. A misspelt key is an error here,
  // since otherwise its default would be used without notice.
  if (!obj.is_object()) return Error(fmt::format("{} must be a JSON object", what));
  for (const auto& [key, value] : obj.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Error(fmt::format("unknown key \"{}\" in {}", key, what));
    }
  }
  return util::Ok();
}

// The fallback applies only when the key is absent. An explicit "" is returned as it is, and an
// explicit null is an error, not a missing key. Callers must test the result before dereferencing
// it.
util::Result<std::string> GetString(const Json& obj, std::string_view key, std::string fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) return Error(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

util::Result<bool> GetBool(const Json& obj, std::string_view key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_boolean()) return Error(fmt::format("\"{}\" must be true or false", key));
  return it->get<bool>();
}

// The default upper limit is ten years of 365 days, 315360000 seconds, which fits a 32-bit int.
// The fallback is returned without a range check.
util::Result<int64_t> GetLifetime(const Json& obj, std::string_view key, int64_t fallback,
                                  int64_t most = 10LL * 365 * 24 * 3600) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  // A number with a fraction part, even 60.0, is not an integer to the JSON library and is
  // refused. An unsigned value too large for int64_t turns negative in the conversion and so fails
  // the lower bound.
  if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > most) {
    return Error(fmt::format("\"{}\" must be a positive whole number of seconds", key));
  }
  return it->get<int64_t>();
}

// The index serves only to name the entry in errors, such as "users[2]", and every error from here
// carries that prefix.
util::Result<FakeUser> ParseUser(const Json& obj, size_t index) {
  std::string what = fmt::format("users[{}]", index);
  if (auto s = CheckKeys(
          obj, what,
          {"username", "password", "sub", "email", "groups", "id_token_fault", "omit_refresh_token", "omit_id_token"});
      !s) {
    return s.error();
  }
  FakeUser user;
  // The empty fallback lets one test below catch both an absent and an empty value. Type errors
  // are returned before that test, because a failed result must not be dereferenced.
  auto username = GetString(obj, "username", "");
  auto password = GetString(obj, "password", "");
  if (!username) return Error::Wrap(what, username.error());
  if (!password) return Error::Wrap(what, password.error());
  if (username->empty() || password->empty()) return Error(what + ": \"username\" and \"password\" are required");
  user.username = *username;
  user.password = *password;
  // A stable subject per user name, shaped like the identifiers real issuers use.
  std::string digest = Base64UrlEncode(Sha256("sub:" + user.username)).substr(0, 22);
  // The digest depends on the user name alone, so the default subject is the same on every run.
  // Its base64 form has 43 characters, of which 22 are kept, so the default is "user-" plus 22
  // characters. An explicit "sub" replaces it whole.
  auto sub = GetString(obj, "sub", "user-" + digest);
  auto email = GetString(obj, "email", user.username + "@example.com");
  if (!sub) return Error::Wrap(what, sub.error());
  if (!email) return Error::Wrap(what, email.error());
  user.sub = *sub;
  user.email = *email;
  if (auto it = obj.find("groups"); it != obj.end()) {
    if (!it->is_array()) return Error(what + ": \"groups\" must be a list of strings");
    for (const auto& g : *it) {
      if (!g.is_string()) return Error(what + ": \"groups\" must be a list of strings");
      user.groups.push_back(g.get<std::string>());
    }
  }
  // The field stays unset when the key is absent, which differs from an explicit "none".
  // ConfigToJson tests for that difference and writes the key only when a value was given.
  if (auto it = obj.find("id_token_fault"); it != obj.end()) {
    auto fault = ParseEnum(kFaultNames, *it, "id_token_fault");
    if (!fault) return Error::Wrap(what, fault.error());
    user.id_token_fault = *fault;
  }
  // Pairs each key with a pointer to its field so that both flags share one body. The contains
  // test keeps an absent flag unset instead of storing false, so the false passed to GetBool is
  // never used.
  for (auto [key, field] :
       {std::pair{"omit_refresh_token", &user.omit_refresh_token}, std::pair{"omit_id_token", &user.omit_id_token}}) {
    if (obj.contains(key)) {
      auto b = GetBool(obj, key, false);
      if (!b) return Error::Wrap(what, b.error());
      *field = *b;
    }
  }
  return user;
}

// The bounds are inclusive and apply only to a value that is present. A caller can therefore pass
// a fallback outside them as a mark for "not given", one that a configuration cannot spell out
// itself. Since both bounds are ints, the final cast cannot lose anything.
util::Result<int> GetInt(const Json& obj, std::string_view key, int fallback, int min, int max) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number_integer() || it->get<int64_t>() < min || it->get<int64_t>() > max) {
    return Error(fmt::format("\"{}\" must be a whole number from {} to {}", key, min, max));
  }
  return static_cast<int>(it->get<int64_t>());
}

util::Result<KcpFault> ParseKcpFault(const Json& obj, size_t index) {
  std::string what = fmt::format("kcp_faults[{}]", index);
  if (auto s = CheckKeys(obj, what, {"method", "path_suffix", "status", "retry_after", "truncate_body", "times"}); !s) {
    return s.error();
  }
  KcpFault fault;
  auto method = GetString(obj, "method", "");
  auto suffix = GetString(obj, "path_suffix", "");
  // The fallbacks 0 and -1 lie outside the accepted ranges, so after parsing they can only mean
  // that the key was absent.
  auto status = GetInt(obj, "status", 0, 100, 599);
  auto retry_after = GetInt(obj, "retry_after", -1, 0, 3600);
  auto truncate = GetBool(obj, "truncate_body", false);
  auto times = GetInt(obj, "times", 1, 1, 1000000);
  // Brings results of different types to a common Status so that one loop can check them. The
  // first failure in the order listed is reported, and the dereferences below are valid only
  // because this loop has let every result pass.
  for (const util::Status& s :
       {method ? util::Ok() : util::Status(method.error()), suffix ? util::Ok() : util::Status(suffix.error()),
        status ? util::Ok() : util::Status(status.error()),
        retry_after ? util::Ok() : util::Status(retry_after.error()),
        truncate ? util::Ok() : util::Status(truncate.error()), times ? util::Ok() : util::Status(times.error())}) {
    if (!s) return Error::Wrap(what, s.error());
  }
  fault.method = *method;
  fault.path_suffix = *suffix;
  fault.status = obj.contains("status") ? *status : 0;
  fault.retry_after = *retry_after;
  fault.truncate_body = *truncate;
  fault.times = *times;
  // Status 0 means no status was given, so an entry with only "retry_after" or a path filter is
  // refused. A status and "truncate_body" may be combined.
  if (fault.status == 0 && !fault.truncate_body) return Error(what + ": needs a \"status\" or \"truncate_body\"");
  return fault;
}

util::Result<ConnectionFault> ParseConnectionFault(const Json& obj, size_t index) {
  std::string what = fmt::format("connection_faults[{}]", index);
  if (auto s = CheckKeys(obj, what, {"host", "method", "path_suffix", "reused_only", "times"}); !s) return s.error();
  auto host = GetString(obj, "host", "");
  auto method = GetString(obj, "method", "");
  auto suffix = GetString(obj, "path_suffix", "");
  auto reused_only = GetBool(obj, "reused_only", false);
  auto times = GetInt(obj, "times", 1, 1, 1000000);
  for (const util::Status& s :
       {host ? util::Ok() : util::Status(host.error()), method ? util::Ok() : util::Status(method.error()),
        suffix ? util::Ok() : util::Status(suffix.error()),
        reused_only ? util::Ok() : util::Status(reused_only.error()),
        times ? util::Ok() : util::Status(times.error())}) {
    if (!s) return Error::Wrap(what, s.error());
  }
  // Values are matched to fields by position. Host, method and suffix are all strings, so swapping
  // two of them would still compile and go unnoticed.
  return ConnectionFault{*host, *method, *suffix, *reused_only, *times};
}

// Follows the same steps as ParseConnectionFault, with two differences: "status" defaults to 307
// and must lie from 300 to 399, and "location" has no usable default.
util::Result<RedirectFault> ParseRedirectFault(const Json& obj, size_t index) {
  std::string what = fmt::format("redirects[{}]", index);
  if (auto s = CheckKeys(obj, what, {"host", "method", "path_suffix", "status", "location", "times"}); !s) {
    return s.error();
  }
  auto host = GetString(obj, "host", "");
  auto method = GetString(obj, "method", "");
  auto suffix = GetString(obj, "path_suffix", "");
  auto location = GetString(obj, "location", "");
  auto status = GetInt(obj, "status", 307, 300, 399);
  auto times = GetInt(obj, "times", 1, 1, 1000000);
  for (const util::Status& s :
       {host ? util::Ok() : util::Status(host.error()), method ? util::Ok() : util::Status(method.error()),
        suffix ? util::Ok() : util::Status(suffix.error()), location ? util::Ok() : util::Status(location.error()),
        status ? util::Ok() : util::Status(status.error()), times ? util::Ok() : util::Status(times.error())}) {
    if (!s) return Error::Wrap(what, s.error());
  }
  // The fallback for "location" is empty, so this catches a missing key and an explicit "" alike.
  // The text is not checked for any URL form.
  if (location->empty()) return Error(what + ": needs a \"location\"");
  return RedirectFault{*host, *method, *suffix, *status, *location, *times};
}

// Returns whatever JSON value the file holds, so callers must still check that it is an object.
util::Result<Json> ReadJsonFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("cannot read {} {}", what, path));
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: a syntax error gives a discarded value, which becomes
  // an ordinary Error below. An empty file ends up there too.
  Json doc = Json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return Error(fmt::format("{} {} is not valid JSON", what, path));
  return doc;
}

}  // namespace

// Used both for the "object_store" key of a configuration and for a file of its own, by way of
// LoadObjectStoreFile.
util::Result<ObjectStoreConfig> ParseObjectStoreConfig(const Json& obj) {
  if (auto s = CheckKeys(obj, "\"object_store\"", {"url", "region", "admin_access_key", "admin_secret_key", "ca_file"});
      !s) {
    return s.error();
  }
  ObjectStoreConfig store;
  // Each row holds a key, its target field and whether an empty value is refused. "region" and
  // "ca_file" are not marked as required, but "region" gets its own test after the loop.
  for (auto [key, field, required] :
       {std::tuple{"url", &store.url, true}, std::tuple{"region", &store.region, false},
        std::tuple{"admin_access_key", &store.admin_access_key, true},
        std::tuple{"admin_secret_key", &store.admin_secret_key, true}, std::tuple{"ca_file", &store.ca_file, false}}) {
    // The field's current value is the fallback, so an omitted key keeps the default set by
    // ObjectStoreConfig.
    auto value = GetString(obj, key, *field);
    if (!value) return Error::Wrap("\"object_store\"", value.error());
    if (required && value->empty()) return Error(fmt::format("\"object_store\": \"{}\" is required", key));
    *field = *value;
  }
  if (store.url.rfind("https://", 0) != 0 && store.url.rfind("http://", 0) != 0) {
    return Error(fmt::format("\"object_store\": \"url\" must be an http(s) URL, got \"{}\"", store.url));
  }
  while (store.url.ends_with('/')) store.url.pop_back();
  // Leaving "region" out keeps the default, so an explicit "" is what this is meant to stop.
  if (store.region.empty()) return Error("\"object_store\": \"region\" must not be empty");
  return store;
}

util::Result<ObjectStoreConfig> LoadObjectStoreFile(const std::string& path) {
  auto doc = ReadJsonFile(path, "object store file");
  if (!doc) return doc.error();
  // Without this test a list or a number would contain none of the keys, and the user would be
  // told that "url" is required instead of what is really wrong.
  if (!doc->is_object()) return Error(fmt::format("object store file {} must hold a JSON object", path));
  // Only the known keys are copied, so the file may hold others. Passing the document on directly
  // would make CheckKeys refuse them.
  Json picked = Json::object();
  for (const char* key : {"url", "region", "admin_access_key", "admin_secret_key", "ca_file"}) {
    if (doc->contains(key)) picked[key] = (*doc)[key];
  }
  auto store = ParseObjectStoreConfig(picked);
  if (!store) return Error::Wrap(fmt::format("object store file {}", path), store.error());
  return store;
}

// The match is exact and case-sensitive. The pointer refers into the users vector, so it must not
// be kept across a change to that vector or beyond the life of the config.
const FakeUser* FakeConfig::FindUser(std::string_view username) const {
  for (const auto& u : users) {
    if (u.username == username) return &u;
  }
  return nullptr;
}

// Parsing an empty object keeps the defaults in one place. The value is taken without a check, so
// each default in ParseConfig must pass that function's own validation.
FakeConfig DefaultConfig() {
  auto config = ParseConfig(Json::object());
  return std::move(config).value();
}

// Fills the config step by step and returns at the first error, so a partly filled config never
// reaches the caller. A new key must be added to the CheckKeys list, read here and written by
// ConfigToJson.
util::Result<FakeConfig> ParseConfig(const Json& doc) {
  if (auto s = CheckKeys(
          doc, "the configuration",
          {"users", "approve_user", "client_id", "access_token_lifetime_seconds", "id_token_lifetime_seconds",
           "id_token_fault", "omit_refresh_token", "omit_id_token", "require_client_auth", "forbidden_workspaces",
           "kcp_faults", "connection_faults", "redirects", "aggregated_discovery", "iam_status", "object_store"});
      !s) {
    return s.error();
  }
  FakeConfig config;
  // One demo user stands in when "users" is absent. An explicit empty list is respected and gives
  // a config with no users.
  Json users =
      doc.contains("users")
          ? doc["users"]
          : Json::array({{{"username", "alice"}, {"password", "alice-demo-password"}, {"groups", {"acme", "beta"}}}});
  if (!users.is_array()) return Error("\"users\" must be a list");
  std::set<std::string> seen;
  for (size_t i = 0; i < users.size(); ++i) {
    auto user = ParseUser(users[i], i);
    if (!user) return user.error();
    // FindUser returns the first match, so a second entry with the same name could never be
    // reached.
    if (!seen.insert(user->username).second) return Error(fmt::format("user \"{}\" is listed twice", user->username));
    config.users.push_back(std::move(*user));
  }

  // Must come after the users are loaded, as both the default and the check depend on them. An
  // absent key picks the first user, while an explicit "" is kept and names nobody. With no users
  // the default is empty as well.
  auto approve = GetString(doc, "approve_user", config.users.empty() ? "" : config.users.front().username);
  if (!approve) return approve.error();
  if (!approve->empty() && config.FindUser(*approve) == nullptr) {
    return Error(fmt::format("\"approve_user\" names no user: \"{}\"", *approve));
  }
  config.approve_user = *approve;

  auto client_id = GetString(doc, "client_id", config.client_id);
  if (!client_id) return client_id.error();
  if (client_id->empty()) return Error("\"client_id\" must not be empty");
  config.client_id = *client_id;

  auto access = GetLifetime(doc, "access_token_lifetime_seconds", config.access_token_lifetime_seconds);
  if (!access) return access.error();
  // The narrowing is sound because GetLifetime's default limit of 315360000 is below the int
  // maximum of 2147483647. The ID token limit, 12648960000, is above it, so that lifetime stays
  // 64-bit.
  config.access_token_lifetime_seconds = static_cast<int>(*access);
  // ID tokens may outlive the 64-bit nanosecond clocks (an "exp" past 2262).
  auto id = GetLifetime(doc, "id_token_lifetime_seconds", config.id_token_lifetime_seconds, 400LL * 366 * 24 * 3600);
  if (!id) return id.error();
  config.id_token_lifetime_seconds = *id;

  if (auto it = doc.find("id_token_fault"); it != doc.end()) {
    auto fault = ParseEnum(kFaultNames, *it, "id_token_fault");
    if (!fault) return fault.error();
    config.id_token_fault = *fault;
  }
  if (auto it = doc.find("require_client_auth"); it != doc.end()) {
    auto auth = ParseEnum(kClientAuthNames, *it, "require_client_auth");
    if (!auth) return auth.error();
    config.require_client_auth = *auth;
  }
  auto omit_refresh = GetBool(doc, "omit_refresh_token", false);
  if (!omit_refresh) return omit_refresh.error();
  config.omit_refresh_token = *omit_refresh;
  auto omit_id = GetBool(doc, "omit_id_token", false);
  if (!omit_id) return omit_id.error();
  config.omit_id_token = *omit_id;
  auto aggregated = GetBool(doc, "aggregated_discovery", config.aggregated_discovery);
  if (!aggregated) return aggregated.error();
  config.aggregated_discovery = *aggregated;
  // Allows 0 as well as 100 to 599. GetInt takes a single unbroken range and could not refuse 1 to
  // 99.
  if (auto it = doc.find("iam_status"); it != doc.end()) {
    if (!it->is_number_integer() ||
        (it->get<int64_t>() != 0 && (it->get<int64_t>() < 100 || it->get<int64_t>() > 599))) {
      return Error("\"iam_status\" must be 0 or an HTTP status from 100 to 599");
    }
    config.iam_status = static_cast<int>(it->get<int64_t>());
  }

  if (auto it = doc.find("forbidden_workspaces"); it != doc.end()) {
    constexpr char kShape[] = "\"forbidden_workspaces\" must map user names to lists of workspace paths";
    if (!it->is_object()) return Error(kShape);
    for (const auto& [user, paths] : it->items()) {
      if (!paths.is_array()) return Error(kShape);
      for (const auto& p : paths) {
        // Only the prefix is tested: "root:org" passes and "root" does not. The type test has to
        // come first, because get<std::string>() throws on other types.
        if (!p.is_string() || p.get<std::string>().rfind("root:", 0) != 0) {
          return Error(fmt::format("\"forbidden_workspaces\": {} is not a workspace path like \"root:org\"", p.dump()));
        }
        // The map entry is created by the first path, so a user with an empty list gets no entry
        // and does not appear in ConfigToJson's output.
        config.forbidden_workspaces[user].push_back(p.get<std::string>());
      }
    }
  }
  // This list and the two after it are handled alike: order is kept, and the index goes along so
  // that an error can point at the entry.
  if (auto it = doc.find("kcp_faults"); it != doc.end()) {
    if (!it->is_array()) return Error("\"kcp_faults\" must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      auto fault = ParseKcpFault((*it)[i], i);
      if (!fault) return fault.error();
      config.kcp_faults.push_back(*fault);
    }
  }
  if (auto it = doc.find("connection_faults"); it != doc.end()) {
    if (!it->is_array()) return Error("\"connection_faults\" must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      auto fault = ParseConnectionFault((*it)[i], i);
      if (!fault) return fault.error();
      config.connection_faults.push_back(*fault);
    }
  }
  if (auto it = doc.find("redirects"); it != doc.end()) {
    if (!it->is_array()) return Error("\"redirects\" must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      auto fault = ParseRedirectFault((*it)[i], i);
      if (!fault) return fault.error();
      config.redirects.push_back(*fault);
    }
  }
  // Here null counts as absent, whereas the other keys treat it as a value of the wrong type.
  if (auto it = doc.find("object_store"); it != doc.end() && !it->is_null()) {
    auto store = ParseObjectStoreConfig(*it);
    if (!store) return store.error();
    config.object_store = *store;
  }
  return config;
}

util::Result<FakeConfig> LoadConfigFile(const std::string& path) {
  auto doc = ReadJsonFile(path, "config file");
  if (!doc) return doc.error();
  auto config = ParseConfig(*doc);
  // Adds the path that ParseConfig does not know. Errors from ReadJsonFile already name the file
  // and are returned unchanged.
  if (!config) return Error::Wrap(fmt::format("config file {}", path), config.error());
  return config;
}

// Writes the effective values, with defaults and derived subjects spelled out. Passwords and
// object store keys are included in plain form, since ParseConfig requires them when it reads the
// result again.
Json ConfigToJson(const FakeConfig& config) {
  Json users = Json::array();
  for (const auto& u : config.users) {
    Json j{
        {"username", u.username}, {"password", u.password}, {"sub", u.sub}, {"email", u.email}, {"groups", u.groups}};
    // Unset per-user settings are left out, so that reading the output again leaves them unset
    // too.
    if (u.id_token_fault) j["id_token_fault"] = NameOf(kFaultNames, *u.id_token_fault);
    if (u.omit_refresh_token) j["omit_refresh_token"] = *u.omit_refresh_token;
    if (u.omit_id_token) j["omit_id_token"] = *u.omit_id_token;
    users.push_back(std::move(j));
  }
  Json faults = Json::array();
  for (const auto& f : config.kcp_faults) {
    Json j{
        {"method", f.method}, {"path_suffix", f.path_suffix}, {"truncate_body", f.truncate_body}, {"times", f.times}};
    // The "not given" marks are skipped because GetInt would refuse them: 0 is below the lowest
    // status, 100, and -1 is below the lowest delay, 0.
    if (f.status != 0) j["status"] = f.status;
    if (f.retry_after >= 0) j["retry_after"] = f.retry_after;
    faults.push_back(std::move(j));
  }
  Json connection_faults = Json::array();
  for (const auto& f : config.connection_faults) {
    connection_faults.push_back({{"host", f.host},
                                 {"method", f.method},
                                 {"path_suffix", f.path_suffix},
                                 {"reused_only", f.reused_only},
                                 {"times", f.times}});
  }
  Json redirects = Json::array();
  for (const auto& f : config.redirects) {
    redirects.push_back({{"host", f.host},
                         {"method", f.method},
                         {"path_suffix", f.path_suffix},
                         {"status", f.status},
                         {"location", f.location},
                         {"times", f.times}});
  }
  // These keys are written even when they hold defaults. An "iam_status" of 0 and an empty
  // "approve_user" can stay in, because ParseConfig accepts both.
  Json out{{"users", users},
           {"approve_user", config.approve_user},
           {"client_id", config.client_id},
           {"access_token_lifetime_seconds", config.access_token_lifetime_seconds},
           {"id_token_lifetime_seconds", config.id_token_lifetime_seconds},
           {"id_token_fault", NameOf(kFaultNames, config.id_token_fault)},
           {"omit_refresh_token", config.omit_refresh_token},
           {"omit_id_token", config.omit_id_token},
           {"require_client_auth", NameOf(kClientAuthNames, config.require_client_auth)},
           {"forbidden_workspaces", config.forbidden_workspaces},
           {"kcp_faults", faults},
           {"connection_faults", connection_faults},
           {"redirects", redirects},
           {"aggregated_discovery", config.aggregated_discovery},
           {"iam_status", config.iam_status}};
  // The key appears only when a store is configured, and ParseConfig reads its absence as no
  // store.
  if (config.object_store) {
    const ObjectStoreConfig& store = *config.object_store;
    out["object_store"] = {{"url", store.url},
                           {"region", store.region},
                           {"admin_access_key", store.admin_access_key},
                           {"admin_secret_key", store.admin_secret_key},
                           {"ca_file", store.ca_file}};
  }
  return out;
}

}  // namespace orbika::fakes
