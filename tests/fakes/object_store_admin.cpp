/*
 * Provisions buckets on an S3-compatible store while the fake platform writes and deletes Bucket
 * objects. The hook checks a Bucket's spec, derives a tenant from the workspace, gets that
 * tenant's admin credentials, then creates or adjusts the bucket and brings its owners' roles in
 * line. The admin client underneath sends signed S3, IAM and admin-API requests and turns
 * unexpected answers into errors that name the step. Credentials are cached in the client and
 * provider registrations in the hook, and both caches are dropped when the store's configuration
 * changes. The hook must select the client before it syncs roles.
 */
#include "object_store_admin.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <pugixml.hpp>

#include "codec.h"
#include "http_util.h"
#include "util/context.h"
#include "util/time.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;
using Params = std::vector<std::pair<std::string, std::string>>;

// The one inline policy a role gets here. Because the name is fixed, a later PutRolePolicy
// replaces the earlier list of buckets instead of adding a second policy beside it.
constexpr char kRolePolicyName[] = "buckets";
// Capabilities given to a tenant's admin user when it is created: it must manage providers, roles
// and buckets, since the later IAM and bucket calls are signed with its keys and not with the root
// keys.
constexpr char kTenantAdminCaps[] = "oidc-provider=*;roles=*;buckets=*";
constexpr char kS3Namespace[] = "http://s3.amazonaws.com/doc/2006-03-01/";

// Two lowercase digits per byte with leading zeros kept, so the bytes 0x0a 0xff give "0aff" and
// the output is twice as long as the input.
std::string Hex(const unsigned char* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// Returns the raw digest bytes, not text. They may contain zero bytes, so the string is built with
// an explicit size. Content-MD5 needs this form; names and thumbprints use HexDigest.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr);
  return {reinterpret_cast<const char*>(digest), size};
}

std::string HexDigest(const EVP_MD* md, std::string_view data) {
  std::string digest = Digest(md, data);
  return Hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// `bytes` random bytes in hexadecimal: keys that need no escaping anywhere.
util::Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return util::Error("no random bytes");
  return Hex(b.data(), b.size());
}

std::string ToUpper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The texts of the elements `xpath` selects in an XML answer.
std::vector<std::string> XmlTexts(const std::string& body, const char* xpath) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  // A body that is not well-formed XML gives an empty list, not an error, so callers can try this
  // on JSON or empty bodies. A selected element without text still adds an empty string.
  if (!doc.load_buffer(body.data(), body.size())) return out;
  for (const auto& node : doc.select_nodes(xpath)) out.emplace_back(node.node().text().get());
  return out;
}

// The error code of an answer: <Error><Code> in XML, "Code" in the admin
// API's JSON.
std::string ErrorCode(const net::Response& res) {
  // Parsing with exceptions off yields a discarded value for an XML body. is_object() is then
  // false and the lookup falls through to XML. The result is empty when neither format holds a
  // code.
  Json doc = Json::parse(res.body, nullptr, false);
  if (doc.is_object() && doc.contains("Code") && doc["Code"].is_string()) return doc["Code"];
  auto codes = XmlTexts(res.body, "//Error/Code");
  return codes.empty() ? "" : codes.front();
}

// For an answer that arrived with an unwanted status. The text reads like "creating the bucket b:
// HTTP 403 AccessDenied: message"; without a code the status's reason phrase takes its place. The
// code is also passed on separately, and stays empty if the body had none.
util::Error StoreError(std::string_view what, const net::Response& res) {
  std::string code = ErrorCode(res);
  auto messages = XmlTexts(res.body, "//Error/Message");
  std::string message = messages.empty() ? "" : messages.front();
  std::string text =
      fmt::format("{}: HTTP {} {}", what, res.status, code.empty() ? net::ReasonPhrase(res.status) : code);
  if (!message.empty()) text += ": " + message;
  return util::Error::ServiceError(std::move(text), code, static_cast<int>(res.status));
}

// For a request that got no answer at all: it puts the name of the step in front of the cause.
util::Error StoreError(std::string_view what, const util::Error& cause) { return util::Error::Wrap(what, cause); }

// Encodes names and values, slashes included, and keeps the order of the parameters. The same form
// serves URL queries and the form body of IAM calls.
std::string Query(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += s3::UriEncode(name, false) + "=" + s3::UriEncode(value, false);
  }
  return out;
}

// "https://authn.localhost:1234/realms/x" -> "authn.localhost:1234/realms/x",
// the form IAM policies and provider ARNs name an issuer by.
std::string WithoutScheme(const std::string& url) {
  size_t at = url.find("://");
  return at == std::string::npos ? url : url.substr(at + 3);
}

std::string NowRfc3339() { return util::FormatRfc3339Utc(std::chrono::system_clock::now()); }

// The answer to a write the store could not carry out.
ApiError StoreFailure(const std::string& name, const util::Error& e) {
  return MakeApiError(500, fmt::format("the object store failed for bucket \"{}\": {}", name, e.message()),
                      {{"name", name}, {"group", "storage.orbikalabs.net"}, {"kind", "buckets"}});
}

// Group, version and kind must all match, so another version of the same kind passes through the
// hooks untouched.
bool IsBucket(const KcpKind& kind) {
  return kind.group == "storage.orbikalabs.net" && kind.version == "v1alpha3" && kind.kind == "Bucket";
}

// What the fake reads from a Bucket's spec.
struct BucketSpec {
  std::set<std::string> users;  // names of the User owners
  // settings.versioning is what has to be sent to the store and stays empty when nothing is to be
  // sent. versioning_mode keeps the written word, because CheckChange must tell an explicit
  // "Disabled" from an omitted field.
  BucketSettings settings;
  std::string versioning_mode;  // as written: "", "Disabled", "Enabled", "Suspended"
};

// Builds a 422 whose details carry one cause with the field's path, in the manner of a Kubernetes
// validation error.
ApiError InvalidBucket(const std::string& name, const std::string& field, const std::string& why) {
  Json details{{"name", name},
               {"group", "storage.orbikalabs.net"},
               {"kind", "Bucket"},
               {"causes", Json::array({{{"reason", "FieldValueInvalid"}, {"message", why}, {"field", field}}})}};
  return MakeApiError(422, fmt::format("Bucket.storage.orbikalabs.net \"{}\" is invalid: {}: {}", name, field, why),
                      details);
}

// A missing key and an explicit null count as the same thing, so either one leaves a setting at
// its default. `obj` has to be a JSON object.
bool IsNull(const Json& obj, const char* key) { return !obj.contains(key) || obj[key].is_null(); }

// Reads and checks the spec of a Bucket.
Outcome<BucketSpec> ReadSpec(const std::string& name, const Json& object) {
  BucketSpec out;
  // A Bucket without a spec is valid: no owners, no object lock and no versioning to set.
  if (IsNull(object, "spec")) return out;
  const Json& spec = object["spec"];
  if (!spec.is_object()) return InvalidBucket(name, "spec", "must be an object");
  if (!IsNull(spec, "owners")) {
    const Json& owners = spec["owners"];
    if (!owners.is_array()) return InvalidBucket(name, "spec.owners", "must be a list");
    for (size_t i = 0; i < owners.size(); ++i) {
      const Json& owner = owners[i];
      std::string at = fmt::format("spec.owners[{}]", i);
      if (!owner.is_object()) return InvalidBucket(name, at, "must be an object with kind and name");
      // value() with a null default makes a missing field fail the is_string() test, so it gives a
      // 422 that names the field instead of an exception.
      std::string kind = owner.value("kind", Json()).is_string() ? owner["kind"].get<std::string>() : "";
      if (kind != "User" && kind != "ServiceAccount") {
        return InvalidBucket(name, at + ".kind", "Unsupported value: must be \"User\" or \"ServiceAccount\"");
      }
      if (!owner.value("name", Json()).is_string() || owner["name"].get<std::string>().empty()) {
        return InvalidBucket(name, at + ".name", "Required value");
      }
      // Service accounts are checked but not recorded, so no role is made for them. The set folds
      // a user listed twice into one entry.
      if (kind == "User") out.users.insert(owner["name"].get<std::string>());
    }
  }
  if (!IsNull(spec, "enableObjectLock")) {
    if (!spec["enableObjectLock"].is_boolean())
      return InvalidBucket(name, "spec.enableObjectLock", "must be a boolean");
    out.settings.object_lock = spec["enableObjectLock"].get<bool>();
  }
  if (!IsNull(spec, "objectVersioningMode")) {
    const Json& mode = spec["objectVersioningMode"];
    if (!mode.is_string() || (mode != "Disabled" && mode != "Enabled" && mode != "Suspended")) {
      return InvalidBucket(name, "spec.objectVersioningMode",
                           "Unsupported value: must be \"Disabled\", \"Enabled\" or \"Suspended\"");
    }
    out.versioning_mode = mode.get<std::string>();
  }
  // Object lock is settled before retention is read, because retention is refused without it and
  // the versioning mode depends on it.
  if (out.settings.object_lock) {
    // Object lock needs versioning on, and keeps it on.
    if (out.versioning_mode == "Suspended") {
      return InvalidBucket(name, "spec.objectVersioningMode", "Forbidden: object lock keeps versioning Enabled");
    }
    out.settings.versioning = "Enabled";
  } else if (out.versioning_mode == "Enabled" || out.versioning_mode == "Suspended") {
    out.settings.versioning = out.versioning_mode;
  }
  if (!IsNull(spec, "defaultObjectLockRetention")) {
    const Json& retention = spec["defaultObjectLockRetention"];
    const char* at = "spec.defaultObjectLockRetention";
    if (!out.settings.object_lock) return InvalidBucket(name, at, "Forbidden: needs enableObjectLock");
    if (!retention.is_object()) return InvalidBucket(name, at, "must be an object with mode and period");
    // The platform's names are S3Governance and S3Compliance; the store's
    // GOVERNANCE and COMPLIANCE.
    std::string mode = ToUpper(retention.value("mode", Json()).is_string() ? retention["mode"].get<std::string>() : "");
    // The mode is already in upper case, so "S3Governance" became "S3GOVERNANCE" and is now
    // "GOVERNANCE". The store's own names have no prefix and pass as they are, in either case.
    if (mode.starts_with("S3")) mode.erase(0, 2);
    if (mode != "GOVERNANCE" && mode != "COMPLIANCE") {
      return InvalidBucket(name, std::string(at) + ".mode", "Unsupported value: must be S3Governance or S3Compliance");
    }
    // A missing period becomes an empty object, which then fails the check on count. Retention
    // without a period is therefore refused, not defaulted.
    const Json period = retention.value("period", Json::object());
    if (!period.is_object() || !period.value("count", Json()).is_number_integer() || period["count"].get<int>() < 1) {
      return InvalidBucket(name, std::string(at) + ".period.count", "must be a whole number from 1");
    }
    std::string unit = period.value("unit", Json()).is_string() ? period["unit"].get<std::string>() : "";
    if (unit != "Days" && unit != "Years") {
      return InvalidBucket(name, std::string(at) + ".period.unit", "Unsupported value: must be Days or Years");
    }
    // Set together and only after every check, so a non-empty retention_mode implies a count of at
    // least 1 and a unit of Days or Years. SetDefaultRetention writes these values into XML on
    // that basis.
    out.settings.retention_mode = mode;
    out.settings.retention_count = period["count"].get<int>();
    out.settings.retention_unit = unit;
  }
  return out;
}

// What may not change once a bucket exists.
std::optional<ApiError> CheckChange(const std::string& name, const BucketSpec& before, const BucketSpec& after) {
  if (before.settings.object_lock != after.settings.object_lock) {
    return InvalidBucket(name, "spec.enableObjectLock", "Forbidden: cannot change once the bucket exists");
  }
  // Once versioning was on or suspended, an explicit "Disabled" is refused, as S3 can only suspend
  // it from then on. Leaving the field out is allowed and changes nothing in the store.
  if (!before.settings.versioning.empty() && after.versioning_mode == "Disabled") {
    return InvalidBucket(name, "spec.objectVersioningMode", "Forbidden: cannot go back to Disabled");
  }
  return std::nullopt;
}

// The names of the buckets among `buckets` that `user` owns, sorted.
std::vector<std::string> BucketsOwnedBy(const std::string& user, const std::vector<const Json*>& buckets) {
  std::set<std::string> names;
  for (const Json* bucket : buckets) {
    std::string name = (*bucket)["metadata"].value("name", "");
    auto spec = ReadSpec(name, *bucket);
    // A bucket whose spec cannot be read counts as owned by nobody, so one bad object does not
    // stop the sync of the others.
    if (spec.ok() && spec.value->users.count(user)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

// Lets only a web identity token from this issuer with exactly this subject assume the role. The
// condition key is the issuer without its scheme followed by ":sub", such as
// "authn.localhost:1234/realms/x:sub".
std::string TrustPolicy(const std::string& issuer_url, const std::string& sub) {
  std::string issuer = WithoutScheme(issuer_url);
  Json statement{{"Effect", "Allow"},
                 {"Principal", {{"Federated", {"arn:aws:iam:::oidc-provider/" + issuer}}}},
                 {"Action", {"sts:AssumeRoleWithWebIdentity"}},
                 {"Condition", {{"StringEquals", {{issuer + ":sub", sub}}}}}};
  return Json{{"Version", "2012-10-17"}, {"Statement", {statement}}}.dump();
}

std::string BucketsPolicy(const std::vector<std::string>& buckets) {
  Json resources = Json::array();
  for (const auto& b : buckets) {
    resources.push_back("arn:aws:s3:::" + b);
    resources.push_back("arn:aws:s3:::" + b + "/*");
  }
  Json statement{{"Effect", "Allow"}, {"Action", {"s3:*"}}, {"Resource", resources}};
  return Json{{"Version", "2012-10-17"}, {"Statement", {statement}}}.dump();
}

// Sets the Ready condition of the object's status, keeping its transition
// time when the condition does not change.
void SetReady(Json& object, bool ready, const std::string& reason, const std::string& message) {
  // operator[] adds a null status if there is none, and the checks here turn null or a wrong type
  // into an empty object and an empty list.
  Json& status = object["status"];
  if (!status.is_object()) status = Json::object();
  Json& conditions = status["conditions"];
  if (!conditions.is_array()) conditions = Json::array();
  std::string value = ready ? "True" : "False";
  Json condition{{"type", "Ready"}, {"status", value}, {"reason", reason}, {"message", message}};
  for (Json& c : conditions) {
    if (!c.is_object() || c.value("type", "") != "Ready") continue;
    // The old time is read before `c` is overwritten. Going from True to True keeps it even if
    // reason or message differ; going from True to False, or having no earlier time, takes the
    // current time.
    condition["lastTransitionTime"] = c.value("status", "") == value && c.contains("lastTransitionTime")
                                          ? c["lastTransitionTime"]
                                          : Json(NowRfc3339());
    c = condition;
    return;
  }
  condition["lastTransitionTime"] = NowRfc3339();
  conditions.push_back(condition);
}

}  // namespace

// Maps a workspace path to a stable tenant name. "root:a:b" becomes "/a/b", and the result is
// "rg_" plus the 32 hex digits of that text's MD5. Changing this would make existing buckets and
// roles unreachable under their tenant.
std::string TenantOfWorkspace(const std::string& ws) {
  std::string path = ws.rfind("root", 0) == 0 ? ws.substr(4) : ws;
  std::replace(path.begin(), path.end(), ':', '/');
  return "rg_" + HexDigest(EVP_md5(), path);
}

// SHA-1 over the decoded bytes of the first x5c certificate, as 40 lowercase hex digits. The
// result is empty if x5c is missing, empty or not valid Base64.
std::string JwkThumbprint(const Json& jwk) {
  auto x5c = jwk.find("x5c");
  if (x5c == jwk.end() || !x5c->is_array() || x5c->empty() || !(*x5c)[0].is_string()) return "";
  auto der = Base64Decode((*x5c)[0].get<std::string>());
  if (!der) return "";
  return HexDigest(EVP_sha1(), *der);
}

// The client's options are computed from config_ in the initializer list, so config_ must stay
// declared before http_ in the class: members are initialized in declaration order.
ObjectStoreAdmin::ObjectStoreAdmin(ObjectStoreConfig config)
    : config_(std::move(config)), http_([this] {
        net::ClientOptions options;
        options.ca_file = config_.ca_file;
        options.timeout = std::chrono::seconds(30);
        return options;
      }()) {}

// Signs the request as it stands and sends it, so method, URL, headers and body must be final
// before the call. An HTTP error status is still a successful result here; callers judge the
// status themselves.
util::Result<net::Response> ObjectStoreAdmin::Send(net::Request request, const s3::SigningCredentials& credentials,
                                                   std::string_view service) {
  if (auto s = s3::SignV4(request, credentials, config_.region, service, std::chrono::system_clock::now()); !s) {
    return s.error();
  }
  return http_.RoundTrip(net::RequestContext(), request);
}

// Every IAM action is a form POST to the store's root path, told apart by its Action parameter.
// The API version is appended to a copy, so callers pass just the action and its arguments.
util::Result<net::Response> ObjectStoreAdmin::Iam(const s3::SigningCredentials& credentials, const Params& params) {
  Params all = params;
  all.emplace_back("Version", "2010-05-08");
  net::Request request;
  request.method = "POST";
  request.url = config_.url + "/";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = Query(all);
  return Send(std::move(request), credentials, "iam");
}

// The bucket name is encoded, but `query` is appended as it is. BucketUrl("b", "versioning") gives
// the store's URL followed by "/b?versioning".
std::string ObjectStoreAdmin::BucketUrl(const std::string& bucket, std::string_view query) const {
  std::string url = config_.url + "/" + s3::UriEncode(bucket, false);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

// Finds or creates the user "<tenant>$admin" with the root keys, then returns that user's S3 keys.
// The keys are cached per tenant, so later calls for a tenant do not ask the store again.
util::Result<s3::SigningCredentials> ObjectStoreAdmin::TenantAdmin(const std::string& tenant) {
  if (auto it = tenant_admins_.find(tenant); it != tenant_admins_.end()) return it->second;
  const std::string uid = tenant + "$admin";
  const s3::SigningCredentials root{config_.admin_access_key, config_.admin_secret_key, ""};
  std::string what = fmt::format("the store's user {}", uid);
  // Two tries: another platform may make the user between our look and our create.
  for (int attempt = 0; attempt < 2; ++attempt) {
    net::Request get;
    get.url = config_.url + "/admin/user?" + Query({{"format", "json"}, {"uid", uid}});
    auto found = Send(get, root, "s3");
    if (!found) return StoreError(what, found.error());
    if (found->status == 200) {
      Json doc = Json::parse(found->body, nullptr, false);
      if (doc.is_object() && doc.contains("keys") && doc["keys"].is_array()) {
        for (const Json& key : doc["keys"]) {
          // The first key that belongs to this user decides. If either half of it is empty the
          // search ends and the error below is returned; no new keys are made for an existing
          // user.
          if (key.value("user", "") != uid) continue;
          s3::SigningCredentials credentials{key.value("access_key", ""), key.value("secret_key", ""), ""};
          if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) break;
          tenant_admins_[tenant] = credentials;
          return credentials;
        }
      }
      return util::Error(what + ": the admin API's answer holds no S3 key for it");
    }
    if (found->status != 404) return StoreError(what, *found);
    // 10 and 20 random bytes give keys of 20 and 40 characters.
    auto access = RandomHex(10);
    auto secret = RandomHex(20);
    if (!access || !secret) return util::Error(what + ": no random bytes for its keys");
    net::Request put;
    put.method = "PUT";
    put.url = config_.url + "/admin/user?" +
              Query({{"format", "json"},
                     {"uid", uid},
                     {"display-name", "admin of " + tenant},
                     {"access-key", ToUpper(*access)},
                     {"secret-key", *secret},
                     {"user-caps", kTenantAdminCaps}});
    auto made = Send(put, root, "s3");
    if (!made) return StoreError(what, made.error());
    if (made->status == 200) {
      // The access key must be upper-cased exactly as it was sent, otherwise requests signed with
      // the cached copy would name a key the store does not know.
      s3::SigningCredentials credentials{ToUpper(*access), *secret, ""};
      tenant_admins_[tenant] = credentials;
      return credentials;
    }
    // A first refused create leads back to the lookup, which finds the user if someone else made
    // it. Only a second refusal is reported.
    if (attempt > 0) return StoreError(what, *made);
  }
  return util::Error(what + ": could not be made");
}

// Ends with a provider that accepts this platform's certificate thumbprint and client. It looks
// first, keeps a matching registration, and otherwise deletes and recreates it.
util::Status ObjectStoreAdmin::EnsureOidcProvider(const s3::SigningCredentials& admin, const std::string& tenant,
                                                  const std::string& issuer_url, const std::string& thumbprint,
                                                  const std::string& client_id) {
  // The tenant stands in the account field of the ARN, so the same issuer can be registered once
  // in each tenant.
  const std::string arn = fmt::format("arn:aws:iam::{}:oidc-provider/{}", tenant, WithoutScheme(issuer_url));
  const std::string what = "the OpenID Connect provider " + arn;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = Iam(admin, {{"Action", "GetOpenIDConnectProvider"}, {"OpenIDConnectProviderArn", arn}});
    if (!got) return StoreError(what, got.error());
    if (got->status == 200) {
      auto thumbprints = XmlTexts(got->body, "//ThumbprintList/member");
      auto client_ids = XmlTexts(got->body, "//ClientIDList/member");
      // Hex digits may differ in case between the two sides, so the comparison ignores case.
      // Further thumbprints or clients in the registration do no harm; it only has to contain
      // ours.
      bool same_thumbprint = std::any_of(thumbprints.begin(), thumbprints.end(),
                                         [&](const std::string& t) { return ToLower(t) == ToLower(thumbprint); });
      bool same_client = std::find(client_ids.begin(), client_ids.end(), client_id) != client_ids.end();
      if (same_thumbprint && same_client) return util::Ok();
      // An earlier platform on the same address registered another key or client.
      auto deleted = Iam(admin, {{"Action", "DeleteOpenIDConnectProvider"}, {"OpenIDConnectProviderArn", arn}});
      if (!deleted) return StoreError(what, deleted.error());
      // 404 means the provider has already gone, which is as good as having deleted it. Control
      // then falls through to the create below.
      if (deleted->status != 200 && deleted->status != 404) return StoreError(what, *deleted);
    } else if (got->status != 404) {
      return StoreError(what, *got);
    }
    auto created = Iam(admin, {{"Action", "CreateOpenIDConnectProvider"},
                               {"Url", issuer_url},
                               {"ThumbprintList.member.1", thumbprint},
                               {"ClientIDList.member.1", client_id}});
    if (!created) return StoreError(what, created.error());
    if (created->status == 200) return util::Ok();
    // Registered by another platform in between: look again.
    if (created->status != 409 || attempt > 0) return StoreError(what, *created);
  }
  return util::Ok();
}

// Creates the role or, on 409, replaces the trust policy of the existing one, so it can be
// repeated. Creating first avoids a separate lookup and the gap between looking and creating.
util::Status ObjectStoreAdmin::PutRole(const s3::SigningCredentials& admin, const std::string& role,
                                       const std::string& trust_policy) {
  const std::string what = "the role " + role;
  auto created = Iam(
      admin, {{"Action", "CreateRole"}, {"RoleName", role}, {"Path", "/"}, {"AssumeRolePolicyDocument", trust_policy}});
  if (!created) return StoreError(what, created.error());
  if (created->status == 200) return util::Ok();
  if (created->status != 409) return StoreError(what, *created);
  // The role is there (an earlier run, or another platform): it gets this
  // platform's trust policy.
  auto updated =
      Iam(admin, {{"Action", "UpdateAssumeRolePolicy"}, {"RoleName", role}, {"PolicyDocument", trust_policy}});
  if (!updated) return StoreError(what, updated.error());
  if (updated->status != 200) return StoreError(what, *updated);
  return util::Ok();
}

util::Status ObjectStoreAdmin::PutRolePolicy(const s3::SigningCredentials& admin, const std::string& role,
                                             const std::string& policy_name, const std::string& document) {
  const std::string what = fmt::format("the policy {} of the role {}", policy_name, role);
  auto put =
      Iam(admin,
          {{"Action", "PutRolePolicy"}, {"RoleName", role}, {"PolicyName", policy_name}, {"PolicyDocument", document}});
  if (!put) return StoreError(what, put.error());
  if (put->status != 200) return StoreError(what, *put);
  return util::Ok();
}

// Removes the inline policies first and the role last. A 404 counts as done at every step, so the
// call can be repeated after a partial failure and is harmless for a user who never had a role.
util::Status ObjectStoreAdmin::DeleteRole(const s3::SigningCredentials& admin, const std::string& role) {
  const std::string what = "deleting the role " + role;
  auto listed = Iam(admin, {{"Action", "ListRolePolicies"}, {"RoleName", role}});
  if (!listed) return StoreError(what, listed.error());
  if (listed->status == 404) return util::Ok();
  if (listed->status != 200) return StoreError(what, *listed);
  // A role with policies cannot be deleted.
  for (const auto& policy : XmlTexts(listed->body, "//PolicyNames/member")) {
    auto deleted = Iam(admin, {{"Action", "DeleteRolePolicy"}, {"RoleName", role}, {"PolicyName", policy}});
    if (!deleted) return StoreError(what, deleted.error());
    if (deleted->status != 200 && deleted->status != 404) return StoreError(what, *deleted);
  }
  auto deleted = Iam(admin, {{"Action", "DeleteRole"}, {"RoleName", role}});
  if (!deleted) return StoreError(what, deleted.error());
  if (deleted->status != 200 && deleted->status != 404) return StoreError(what, *deleted);
  return util::Ok();
}

// Returns true only if the bucket was absent before this call. The caller needs that to know
// whether it may delete the bucket when a later step fails.
util::Result<bool> ObjectStoreAdmin::CreateBucket(const s3::SigningCredentials& admin, const std::string& bucket,
                                                  const BucketSettings& settings) {
  const std::string what = "creating the bucket " + bucket;
  // The HEAD comes first because the PUT may also answer 200 for a bucket the caller already owns,
  // so the PUT alone cannot tell new from existing.
  net::Request head;
  head.method = "HEAD";
  head.url = BucketUrl(bucket);
  auto looked = Send(head, admin, "s3");
  if (!looked) return StoreError(what, looked.error());
  if (looked->status != 200 && looked->status != 404) return StoreError(what, *looked);
  bool existed = looked->status == 200;

  net::Request put;
  put.method = "PUT";
  put.url = BucketUrl(bucket);
  if (settings.object_lock) put.headers.emplace_back("x-amz-bucket-object-lock-enabled", "true");
  auto made = Send(put, admin, "s3");
  if (!made) return StoreError(what, made.error());
  if (made->status != 200) return StoreError(what, *made);

  util::Status configured = util::Ok();
  // Object lock turns versioning on by itself, so SetVersioning is not called in that case and
  // only a default retention may remain to be set.
  if (settings.object_lock) {
    if (!settings.retention_mode.empty()) configured = SetDefaultRetention(admin, bucket, settings);
  } else if (!settings.versioning.empty()) {
    configured = SetVersioning(admin, bucket, settings.versioning);
  }
  if (!configured) {
    // A half-configured new bucket is removed again, while one that was there before is left in
    // place. The result of the removal is dropped so that the original error is the one reported.
    if (!existed) (void)DeleteBucket(admin, bucket);
    return util::Error::Wrap(what, configured.error());
  }
  return !existed;
}

util::Status ObjectStoreAdmin::SetVersioning(const s3::SigningCredentials& admin, const std::string& bucket,
                                             const std::string& status) {
  net::Request put;
  put.method = "PUT";
  put.url = BucketUrl(bucket, "versioning");
  put.headers = {{"Content-Type", "application/xml"}};
  put.body = fmt::format("<VersioningConfiguration xmlns=\"{}\"><Status>{}</Status></VersioningConfiguration>",
                         kS3Namespace, status);
  const std::string what = fmt::format("setting versioning {} on the bucket {}", status, bucket);
  auto done = Send(put, admin, "s3");
  if (!done) return StoreError(what, done.error());
  if (done->status != 200) return StoreError(what, *done);
  return util::Ok();
}

util::Status ObjectStoreAdmin::SetDefaultRetention(const s3::SigningCredentials& admin, const std::string& bucket,
                                                   const BucketSettings& settings) {
  std::string rule;
  // Without a mode the configuration is sent with no Rule, which clears an earlier default
  // retention and leaves object lock on. With COMPLIANCE, 30 and Days the inner part is
  // "<Mode>COMPLIANCE</Mode><Days>30</Days>".
  if (!settings.retention_mode.empty()) {
    rule = fmt::format("<Rule><DefaultRetention><Mode>{0}</Mode><{1}>{2}</{1}></DefaultRetention></Rule>",
                       settings.retention_mode, settings.retention_unit, settings.retention_count);
  }
  net::Request put;
  put.method = "PUT";
  put.url = BucketUrl(bucket, "object-lock");
  put.body = fmt::format(
      "<ObjectLockConfiguration xmlns=\"{}\"><ObjectLockEnabled>Enabled</ObjectLockEnabled>{}"
      "</ObjectLockConfiguration>",
      kS3Namespace, rule);
  // Content-MD5 is the Base64 of the 16 raw digest bytes, not of their hex form, and must be
  // computed after the body is complete.
  put.headers = {{"Content-Type", "application/xml"}, {"Content-MD5", Base64Encode(Digest(EVP_md5(), put.body))}};
  const std::string what = "setting the default retention of the bucket " + bucket;
  auto done = Send(put, admin, "s3");
  if (!done) return StoreError(what, done.error());
  if (done->status != 200) return StoreError(what, *done);
  return util::Ok();
}

// True means the bucket is gone, including when it was never there; false means it still holds
// objects. Callers must check for an error first and for false second.
util::Result<bool> ObjectStoreAdmin::DeleteBucket(const s3::SigningCredentials& admin, const std::string& bucket) {
  net::Request del;
  del.method = "DELETE";
  del.url = BucketUrl(bucket);
  const std::string what = "deleting the bucket " + bucket;
  auto done = Send(del, admin, "s3");
  if (!done) return StoreError(what, done.error());
  if (done->status == 204 || done->status == 200 || done->status == 404) return true;
  // Other conflicts share status 409, so the error code decides. Only a non-empty bucket is an
  // ordinary outcome.
  if (done->status == 409 && ErrorCode(*done) == "BucketNotEmpty") return false;
  return StoreError(what, *done);
}

// The thumbprint is computed once here, so a platform that changes its signing key needs a new
// hook.
BucketStoreHook::BucketStoreHook(Platform& platform, std::string issuer_url, const Json& jwk)
    : platform_(platform), issuer_url_(std::move(issuer_url)), thumbprint_(JwkThumbprint(jwk)) {}

// Keeps one client as long as the configuration stays equal. Another store knows neither the
// cached credentials nor the registered providers, so the new client starts empty and registered_
// is cleared with it. The returned reference ends with the next change of configuration.
ObjectStoreAdmin& BucketStoreHook::Admin(const ObjectStoreConfig& store) {
  if (!admin_ || !(admin_->config() == store)) {
    admin_ = std::make_unique<ObjectStoreAdmin>(store);
    registered_.clear();
  }
  return *admin_;
}

// Makes the role of each user in `users` match the buckets that user owns in `buckets`, not just
// the bucket being written. It uses admin_ directly, so Admin() must have been called first. Users
// unknown to the configuration are passed over, and the first failure stops the loop.
util::Status BucketStoreHook::SyncRoles(const FakeConfig& config, const std::string& tenant,
                                        const s3::SigningCredentials& admin, const std::set<std::string>& users,
                                        const std::vector<const Json*>& buckets) {
  ObjectStoreAdmin& store = *admin_;
  for (const auto& username : users) {
    const FakeUser* user = config.FindUser(username);
    if (user == nullptr) continue;  // no subject to trust
    std::string role = username + "STS";
    std::vector<std::string> owned = BucketsOwnedBy(username, buckets);
    // Owning nothing removes the role altogether, so BucketsPolicy is not called with an empty
    // list.
    if (owned.empty()) {
      if (auto s = store.DeleteRole(admin, role); !s) return s;
      continue;
    }
    // The provider is checked once per tenant and client, and the pair is remembered only after
    // success, so a failed attempt is tried again on the next write. The provider has to be there
    // before a role's trust policy refers to it.
    std::string registration = tenant + "\n" + config.client_id;
    if (!registered_.count(registration)) {
      if (auto s = store.EnsureOidcProvider(admin, tenant, issuer_url_, thumbprint_, config.client_id); !s) return s;
      registered_.insert(registration);
    }
    if (auto s = store.PutRole(admin, role, TrustPolicy(issuer_url_, user->sub)); !s) return s;
    if (auto s = store.PutRolePolicy(admin, role, kRolePolicyName, BucketsPolicy(owned)); !s) return s;
  }
  return util::Ok();
}

// Runs before the object is stored and returns an error to refuse the write. The spec, the change
// rules and the name are checked before the store is contacted, so a rejected object leaves no
// trace there. On success it fills in the object's status.
std::optional<ApiError> BucketStoreHook::BeforeWrite(const std::string& ws, const KcpKind& kind, const Json* previous,
                                                     Json& object, const std::vector<const Json*>& siblings) {
  if (!IsBucket(kind)) return std::nullopt;
  FakeConfig config = platform_.config.Get();
  if (!config.object_store) return std::nullopt;
  const std::string name = object["metadata"]["name"];
  auto spec = ReadSpec(name, object);
  if (!spec.ok()) return *spec.error;
  // A bucket the store has (the object was written while a store was configured).
  bool provisioned = previous != nullptr && previous->contains("status") && (*previous)["status"].is_object() &&
                     (*previous)["status"].contains("bucketUrl");
  std::optional<BucketSpec> before;
  if (provisioned) {
    auto old = ReadSpec(name, *previous);
    // If the old spec cannot be read, `before` stays empty and the write is handled as a creation,
    // which also copes with a bucket that already exists.
    if (old.ok()) before = *old.value;
  }
  if (before) {
    if (auto refused = CheckChange(name, *before, *spec.value)) return refused;
  } else {
    // One tenant holds the buckets of every namespace of the workspace.
    for (const Json* other : siblings) {
      if ((*other)["metadata"].value("name", "") != name) continue;
      ApiError taken = MakeApiError(
          409,
          fmt::format("buckets.storage.orbikalabs.net \"{}\" already exists in namespace \"{}\" of this resource group",
                      name, (*other)["metadata"].value("namespace", "")),
          {{"name", name}, {"group", "storage.orbikalabs.net"}, {"kind", "buckets"}});
      taken.reason = "AlreadyExists";
      return taken;
    }
  }

  ObjectStoreAdmin& store = Admin(*config.object_store);
  const std::string tenant = TenantOfWorkspace(ws);
  auto failed = [&](const util::Error& e) { return StoreFailure(name, e); };
  auto admin = store.TenantAdmin(tenant);
  if (!admin) return failed(admin.error());
  // The object being written is not stored yet, so it is added by hand. Without it the new bucket
  // would be missing from its owners' policies.
  std::vector<const Json*> buckets = siblings;
  buckets.push_back(&object);
  std::set<std::string> users = spec.value->users;
  const BucketSettings& settings = spec.value->settings;

  if (!before) {
    auto created = store.CreateBucket(*admin, name, settings);
    if (!created) return failed(created.error());
    if (previous != nullptr) {
      auto old = ReadSpec(name, *previous);
      // The owners of the earlier, unprovisioned object are synced too, so a role that no longer
      // has a bucket behind it is removed.
      if (old.ok()) users.insert(old.value->users.begin(), old.value->users.end());
    }
    if (auto s = SyncRoles(config, tenant, *admin, users, buckets); !s) {
      // Only a bucket made by this very call is taken back; one that already existed may hold data
      // from before.
      if (*created) (void)store.DeleteBucket(*admin, name);
      return failed(s.error());
    }
  } else {
    // With object lock on, versioning is fixed and not sent. An omitted mode is empty and leaves
    // the store's setting as it was.
    if (!settings.object_lock && !settings.versioning.empty() && settings.versioning != before->settings.versioning) {
      if (auto s = store.SetVersioning(*admin, name, settings.versioning); !s) return failed(s.error());
    }
    // Any difference in the three values sends the whole rule again. Dropping the retention from
    // the spec makes the mode empty, which clears the default.
    if (settings.object_lock && (settings.retention_mode != before->settings.retention_mode ||
                                 settings.retention_count != before->settings.retention_count ||
                                 settings.retention_unit != before->settings.retention_unit)) {
      if (auto s = store.SetDefaultRetention(*admin, name, settings); !s) return failed(s.error());
    }
    if (users != before->users) {
      // Former owners must be synced as well. If the owners go from {u1} to {u2}, both are
      // visited: u2 gains the bucket, while u1's policy is rewritten without it, or u1's role is
      // deleted if no bucket is left.
      users.insert(before->users.begin(), before->users.end());
      if (auto s = SyncRoles(config, tenant, *admin, users, buckets); !s) return failed(s.error());
    }
  }

  if (previous != nullptr && previous->contains("status")) {
    // The status is the platform's: a write keeps what it says.
    object["status"] = (*previous)["status"];
  }
  if (!object.contains("status") || !object["status"].is_object()) object["status"] = Json::object();
  object["status"]["bucketUrl"] = store.config().url + "/" + name;
  // An object marked for deletion keeps its present condition, so an edit does not cover a
  // BucketNotEmpty reason with Ready.
  if (!object["metadata"].contains("deletionTimestamp")) SetReady(object, true, "Provisioned", "");
  return std::nullopt;
}

// Deletes the bucket first and adjusts the roles afterwards. kKeep tells the caller to retain the
// object, whose status now says why.
Outcome<DeleteDecision> BucketStoreHook::BeforeDelete(const std::string& ws, const KcpKind& kind, Json& object,
                                                      const std::vector<const Json*>& siblings) {
  if (!IsBucket(kind)) return DeleteDecision::kDelete;
  FakeConfig config = platform_.config.Get();
  if (!config.object_store) return DeleteDecision::kDelete;
  const std::string name = object["metadata"]["name"];
  ObjectStoreAdmin& store = Admin(*config.object_store);
  const std::string tenant = TenantOfWorkspace(ws);
  auto failed = [&](const util::Error& e) { return StoreFailure(name, e); };
  auto admin = store.TenantAdmin(tenant);
  if (!admin) return failed(admin.error());
  auto gone = store.DeleteBucket(*admin, name);
  if (!gone) return failed(gone.error());
  // The roles are left alone here, so the owners can still reach the bucket to empty it before the
  // deletion is tried again.
  if (!*gone) {
    SetReady(object, false, "BucketNotEmpty", "the bucket still holds objects; a deletion once it is empty removes it");
    return DeleteDecision::kKeep;
  }
  auto spec = ReadSpec(name, object);
  if (spec.ok()) {
    // `siblings` is passed without adding the object, so its owners' policies are rebuilt from
    // their other buckets. If this fails the bucket is already gone, but a repeated deletion gets
    // past that step because a 404 counts as gone.
    if (auto s = SyncRoles(config, tenant, *admin, spec.value->users, siblings); !s) return failed(s.error());
  }
  return DeleteDecision::kDelete;
}

}  // namespace orbika::fakes
