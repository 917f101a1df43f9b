/*
 * Imitates a model-hosting HTTP service in memory for tests. A served request enters through an
 * endpoint's Handle, is recorded, may be answered by a configured fault, and is otherwise checked
 * for a bearer token and organization before a path-and-method dispatch answers it. Instances and
 * API keys are kept per organization, while the catalogue, request record and fault list are
 * common to both endpoints; mu_ guards all of these. HandleControl lets a test read the record and
 * change the catalogue or faults without passing Admit. SaveRows and LoadRows carry the
 * organizations' state through text rows and leave the rest out.
 */
#include "tarsel_service.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "http_util.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;
// Answers keep the key order they are built (or were configured) in, as a
// service serialising its records would; a client must not depend on it, and
// a catalogue configured as {"b": ..., "a": ...} reaches it in that order.
using OrderedJson = nlohmann::ordered_json;

// Neither prefix ends in "/": Handle appends one for the comparison and strips just the prefix, so
// the remaining path keeps its leading slash.
constexpr const char* kModelPrefix = "/api/v1beta1";
constexpr const char* kSharedPrefix = "/v1beta1";

// The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
// turning an odd byte in stored text into a failed answer.
std::string OrderedText(const OrderedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SendOrdered(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(OrderedText(body), "application/json");
}

// The double braces matter: they build the object {"message": ...}, where single braces would
// build a two-element array.
void SendMessage(httplib::Response& res, int status, const std::string& message) {
  SendOrdered(res, status, OrderedJson{{"message", message}});
}

// Gives two lower-case digits per byte, so 16 bytes become 32 characters. Throws when the random
// source fails; for served requests Handle turns that into a 500.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    // Guessable key tokens would make the fake's checks meaningless.
    throw std::runtime_error("random source failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps c >> 4 within 0 to 15. A signed char such as 0xaf would
  // shift to a negative index; here it gives "a" and then "f".
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// A random (version 4) UUID in its 36-character lower-case form.
std::string NewUuid() {
  std::string hex = RandomHex(16);
  // Digit 12 opens the third group and holds the UUID version.
  hex[12] = '4';
  static constexpr char kVariant[] = "89ab";
  // Digit 16 opens the fourth group and holds the variant, which must be 8, 9, a or b. The low two
  // bits of the random digit choose among them: "e" is 14, 14 & 3 is 2, so it becomes "a".
  hex[16] = kVariant[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// Now in UTC as RFC 3339 with microseconds, trailing zeros of the fraction
// dropped (and the fraction with them when it is zero).
std::string NowRfc3339() {
  // The clock is read once, so the seconds and the fraction describe the same instant.
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros > 0) {
    // Padding to six digits keeps the place value: 500 microseconds become "000500" and then
    // ".0005", where an unpadded "500" would end up as ".5".
    std::string fraction = fmt::format("{:06d}", micros);
    // The micros > 0 test guarantees a non-zero digit, so the search finds a position; 120500 is
    // cut to "1205".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

// YYYY-MM-DDThh:mm:ss, an optional fraction, then "Z" or +hh:mm / -hh:mm.
bool IsRfc3339(std::string_view text) {
  // Both helpers check the length before reading, so a text that is too short fails the test
  // instead of being read past its end.
  auto digits = [&](size_t at, size_t count) {
    if (text.size() < at + count) return false;
    return std::all_of(text.begin() + at, text.begin() + at + count, [](char c) { return c >= '0' && c <= '9'; });
  };
  auto at = [&](size_t i, char c) { return i < text.size() && text[i] == c; };
  // Positions and digits are checked, not calendar ranges, and the "T" must be upper case.
  if (!(digits(0, 4) && at(4, '-') && digits(5, 2) && at(7, '-') && digits(8, 2) && at(10, 'T') && digits(11, 2) &&
        at(13, ':') && digits(14, 2) && at(16, ':') && digits(17, 2))) {
    return false;
  }
  // 19 is the length of "YYYY-MM-DDThh:mm:ss", so i now stands on the fraction, the "Z" or the
  // offset sign.
  size_t i = 19;
  if (at(i, '.')) {
    size_t start = ++i;
    while (digits(i, 1)) ++i;
    // A point must be followed by at least one digit; "12:00:00.Z" is refused.
    if (i == start) return false;
  }
  if (at(i, 'Z')) return i + 1 == text.size();
  // An offset takes exactly six characters and must end the text. For "+02:00" at i = 19 the
  // digits sit at 20-21 and 23-24, the colon at 22, and the size must be 25.
  return (at(i, '+') || at(i, '-')) && digits(i + 1, 2) && at(i + 3, ':') && digits(i + 4, 2) && i + 6 == text.size();
}

// The keys of `body` outside `allowed`, as an error text; empty when none.
std::string UnknownKey(const Json& body, std::initializer_list<std::string_view> allowed) {
  // Json keeps its keys sorted, so with several unknown fields the alphabetically first is
  // reported, whatever order the client sent.
  for (const auto& [key, value] : body.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fmt::format("unknown field \"{}\"", key);
    }
  }
  return "";
}

// On nullopt the 400 has already been written to `res`, so the caller must return without
// answering again.
std::optional<Json> ParseObject(const httplib::Request& req, httplib::Response& res) {
  // With exceptions switched off, a syntax error yields a discarded value, which lets bad JSON and
  // a non-object body share one answer.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    SendError(res, 400, "invalid_request", "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// The text of `body[key]` when it is a string; nullopt when absent; an
// answered 400 (and nullopt in `ok`) when it has another type.
std::optional<std::string> TextField(const Json& body, const char* key, httplib::Response& res, bool& ok) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // JSON null counts as another type: {"token": null} is answered with 400, while leaving the key
  // out is accepted.
  if (!it->is_string()) {
    SendError(res, 400, "invalid_request", fmt::format("\"{}\" must be a string", key));
    // `ok` is lowered here and not raised anywhere in this function, so the caller must start it
    // as true and test it, since nullopt alone also means the field was absent.
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Tells a missing header from an empty one, which get_header_value alone reports alike.
std::optional<std::string> HeaderOrNull(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

Json NullableText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// "/a/b" from the segments [first, last) of a split path.
std::string JoinPath(const std::vector<std::string>& segments, size_t first, size_t last) {
  // With segments "", "team-a", "web" and the range [1, 2) the result is "/team-a". Starting at 1
  // skips the empty segment in front of the leading slash.
  std::string out;
  for (size_t i = first; i < last; ++i) out += "/" + segments[i];
  return out;
}

Json FaultJson(const TarselFault& f) {
  Json j{{"service", f.service}, {"method", f.method},           {"path_suffix", f.path_suffix},
         {"status", f.status},   {"body", NullableText(f.body)}, {"content_type", f.content_type},
         {"times", f.times}};
  // A negative retry_after stands for no header. It is left out of the listing, in line with
  // ParseFault, which accepts zero or more.
  if (f.retry_after >= 0) j["retry_after"] = f.retry_after;
  return j;
}

// Turns one configured fault into its record, or returns an error text for the control answer.
// Only "status" is required; other absent fields keep the defaults of TarselFault.
util::Result<TarselFault> ParseFault(const Json& j) {
  if (!j.is_object()) return util::Error("a fault must be a JSON object");
  if (auto unknown =
          UnknownKey(j, {"service", "method", "path_suffix", "status", "body", "content_type", "retry_after", "times"});
      !unknown.empty()) {
    return util::Error(unknown + " in a fault");
  }
  TarselFault f;
  // Each key is paired with the member it fills, so the four text fields share one type check.
  for (auto [key, target] : {std::pair{"service", &f.service}, std::pair{"method", &f.method},
                             std::pair{"path_suffix", &f.path_suffix}, std::pair{"content_type", &f.content_type}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return util::Error(fmt::format("\"{}\" must be a string", key));
    *target = j[key].get<std::string>();
  }
  // The accepted names must equal the labels given to the endpoints in the constructor, because
  // TakeFault compares against those. An empty service matches either endpoint.
  if (!f.service.empty() && f.service != "tarsel" && f.service != "tarselshared") {
    return util::Error("\"service\" must be \"tarsel\" or \"tarselshared\"");
  }
  // The type is tested before get<int>, and the || chain stops at the first failure, so a missing
  // or non-integer status is never converted.
  if (!j.contains("status") || !j["status"].is_number_integer() || j["status"].get<int>() < 100 ||
      j["status"].get<int>() > 599) {
    return util::Error("\"status\" must be an HTTP status from 100 to 599");
  }
  f.status = j["status"].get<int>();
  if (j.contains("times")) {
    if (!j["times"].is_number_integer() || j["times"].get<int>() < 1) {
      return util::Error("\"times\" must be a positive integer");
    }
    f.times = j["times"].get<int>();
  }
  if (j.contains("retry_after")) {
    if (!j["retry_after"].is_number_integer() || j["retry_after"].get<int>() < 0) {
      return util::Error("\"retry_after\" must be a non-negative integer");
    }
    f.retry_after = j["retry_after"].get<int>();
  }
  // A text is sent as it is (a plain-text answer); any other value as its
  // JSON text.
  if (j.contains("body")) {
    const Json& body = j["body"];
    f.body = body.is_string() ? body.get<std::string>() : JsonText(body);
    // An explicit content_type wins over the derived one, even when empty, in which case Admit
    // sets no Content-Type. Without it, "busy" goes out as text/plain and {"a": 1} as
    // application/json.
    if (!j.contains("content_type")) f.content_type = body.is_string() ? "text/plain" : "application/json";
  }
  return f;
}

}  // namespace

// Both endpoints receive this object and call back into it. Their labels choose the dispatch in
// Handle, appear in the request record and are matched by faults, so they have to change together.
TarselService::TarselService(Platform& platform, const OidcIssuer& issuer)
    : platform_(platform),
      issuer_(issuer),
      model_service_(*this, "tarsel", kModelPrefix),
      shared_service_(*this, "tarselshared", kSharedPrefix),
      catalogue_(DefaultCatalogue()) {}

// Starting catalogue, parsed with key order kept. It includes a size marked unavailable, so the
// refusal of such an order can be exercised without configuring anything.
nlohmann::ordered_json TarselService::DefaultCatalogue() {
  return OrderedJson::parse(R"json({
  "models": {
    "llama-3.1-8b-instruct": {
      "handle": "meta-llama/Llama-3.1-8B-Instruct",
      "description": "General-purpose chat model with tool calling",
      "capabilities": ["chat", "tools"],
      "licenseUrl": "https://example.com/licenses/llama-3.1",
      "license": "llama3.1",
      "instance_type": "gpu",
      "default_args": ["--max-model-len", "8192"],
      "default_size": "gpu-small"
    },
    "mistral-7b-instruct": {
      "handle": "mistralai/Mistral-7B-Instruct-v0.3",
      "description": "Compact instruction-following model",
      "capabilities": ["chat"],
      "licenseUrl": "https://example.com/licenses/apache-2.0",
      "license": "apache-2.0",
      "instance_type": "gpu",
      "default_size": "gpu-small"
    },
    "bge-small-en": {
      "handle": "BAAI/bge-small-en-v1.5",
      "description": "Text embeddings",
      "capabilities": ["embeddings"],
      "licenseUrl": "https://example.com/licenses/mit",
      "license": "mit",
      "instance_type": "cpu",
      "default_env": {"MAX_BATCH": "32"},
      "default_size": "cpu-small"
    }
  },
  "sizes": {
    "cpu-small": {"name": "cpu-small", "description": "4 vCPU, 16 GiB", "cpu": "4", "memory": "16Gi",
                  "available": true},
    "gpu-small": {"name": "gpu-small", "description": "1 GPU, 8 vCPU, 32 GiB", "cpu": "8", "memory": "32Gi",
                  "gpu": "1", "available": true},
    "gpu-large": {"name": "gpu-large", "description": "4 GPUs, 32 vCPU, 128 GiB (sold out)", "cpu": "32",
                  "memory": "128Gi", "gpu": "4", "available": false
}
}
, "shared_models" : [
  {
    "alias" : "chat-small",
    "description" : "Shared chat model with tool calling",
    "capabilities" : [ "chat", "tools" ],
    "license" : "apache-2.0",
    "license_url" : "https://example.com/licenses/apache-2.0"
  },
  {"alias" : "embed", "description" : "Shared embedding model", "capabilities" : ["embeddings"], "license" : "mit"}
]
})json");
}

// Admit runs before routing, so even a request to an unknown path is recorded and may use up a
// fault. Whatever the handlers throw as std::exception becomes a 500 answer instead of leaving
// this method.
void TarselService::Endpoint::Handle(const httplib::Request& req, httplib::Response& res) {
  try {
    auto org = owner_.Admit(label_, req, res);
    if (!org) return;
    // Comparing with the "/" included keeps a longer first segment, such as "/v1beta1x", from
    // passing as this prefix.
    if (req.path.rfind(prefix_ + "/", 0) != 0) {
      return SendError(res, 404, "not_found", fmt::format("no route for {} {}", req.method, req.path));
    }
    // For "/api/v1beta1/models" the handlers see "/models".
    std::string path = req.path.substr(prefix_.size());
    if (label_ == "tarsel") return owner_.ServeModels(*org, req.method, path, req, res);
    owner_.ServeShared(*org, req.method, path, req, res);
  } catch (const std::exception& e) {
    SendError(res, 500, "internal_error", std::string("the fake model service failed: ") + e.what());
  }
}

// Finds and uses up the first fault that fits. Changes faults_, so the caller must hold mu_, as
// Admit does.
std::optional<TarselFault> TarselService::TakeFault(const std::string& label, const std::string& method,
                                                    const std::string& path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // An empty service, method or path suffix places no restriction, so a fault with none of them
    // set matches every request. List order decides between several matches, so narrow faults
    // belong before broad ones.
    if (!it->service.empty() && it->service != label) continue;
    if (!it->method.empty() && it->method != method) continue;
    if (!path.ends_with(it->path_suffix)) continue;
    // Copied before the count drops, because the entry may be erased on the next line. A fault
    // with times 2 answers two matching requests and is removed on the second.
    TarselFault taken = *it;
    if (--it->times <= 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Returns the organization to serve, or nullopt once an answer has been written. The order is
// fixed: record, fault, token, membership. A fault therefore answers callers without a token too,
// and refused requests still appear in the record.
std::optional<std::string> TarselService::Admit(const std::string& label, const httplib::Request& req,
                                                httplib::Response& res) {
  std::optional<TarselFault> fault;
  {
    // Recording and taking the fault share one lock, so concurrent requests use up faults in the
    // order in which they are recorded. The lock ends before the issuer is asked.
    std::lock_guard lock(mu_);
    requests_.push_back(Json{{"service", label},
                             {"method", req.method},
                             {"path", req.path},
                             {"organization", NullableText(HeaderOrNull(req, "Organization"))},
                             {"authorization", NullableText(HeaderOrNull(req, "Authorization"))},
                             {"content_type", NullableText(HeaderOrNull(req, "Content-Type"))},
                             {"accept", NullableText(HeaderOrNull(req, "Accept"))},
                             {"body", req.body.empty() ? Json(nullptr) : Json(req.body)}});
    fault = TakeFault(label, req.method, req.path);
  }
  if (fault) {
    res.status = fault->status;
    if (fault->body && !fault->body->empty()) {
      // The body is assigned directly instead of through set_content, so a Content-Type is added
      // below only if the fault names one.
      res.body = *fault->body;
    } else {
      res.set_header(kNoBodyHeader, "1");
    }
    if (!fault->content_type.empty()) res.set_header("Content-Type", fault->content_type);
    if (fault->retry_after >= 0) res.set_header("Retry-After", std::to_string(fault->retry_after));
    return std::nullopt;
  }

  std::optional<TokenSubject> subject = issuer_.Authenticate(BearerToken(req));
  if (!subject) {
    SendError(res, 401, "unauthorized", "a valid bearer token of the platform's issuer is required");
    return std::nullopt;
  }
  // A missing Organization header reads as empty text and goes through the same membership test as
  // a named organization.
  std::string org = req.get_header_value("Organization");
  if (std::find(subject->groups.begin(), subject->groups.end(), org) == subject->groups.end()) {
    SendError(res, 403, "forbidden",
              fmt::format("user \"{}\" is not a member of organization \"{}\"", subject->username, org));
    return std::nullopt;
  }
  return org;
}

// `path` comes without the prefix; `req` is still needed for the body and for the full path in
// error texts.
void TarselService::ServeModels(const std::string& org, const std::string& method, const std::string& path,
                                const httplib::Request& req, httplib::Response& res) {
  if (path == "/models" || path == "/sizes") {
    if (method != "GET") return SendError(res, 405, "method_not_allowed");
    // The path without its slash is both the catalogue section and the key of the answer: "/sizes"
    // gives {"sizes": ...}.
    std::string key = path.substr(1);
    std::lock_guard lock(mu_);
    return SendOrdered(res, 200, OrderedJson{{key, catalogue_[key]}});
  }
  constexpr std::string_view kInstances = "/instances/";
  // Since the group path brings its own leading slash, the request has two in a row:
  // "/instances//team-a" leaves "/team-a" as rest.
  if (path.rfind(kInstances, 0) == 0) return ServeInstances(org, method, path.substr(kInstances.size()), req, res);
  SendError(res, 404, "not_found", fmt::format("no route for {} {}", method, req.path));
}

// Serves the instance routes. A group path may have several segments, so the name and action are
// taken from the end, and the method decides how many trailing segments are not part of the group.
void TarselService::ServeInstances(const std::string& org, const std::string& method, const std::string& rest,
                                   const httplib::Request& req, httplib::Response& res) {
  // rest is "<rg path>[/<name>[/<action>]]", the rg path with its leading "/".
  auto segments = Split(rest, '/');
  const size_t n = segments.size();
  // A leading slash makes the first segment empty, and no later one may be. The n < 2 test comes
  // before any_of so that begin() + 1 is a valid start.
  bool malformed = !segments[0].empty() || n < 2 ||
                   std::any_of(segments.begin() + 1, segments.end(), [](const auto& s) { return s.empty(); });
  if (malformed) {
    return SendError(res, 404, "not_found",
                     fmt::format("no route for {} {}: instances are addressed by a resource-group path "
                                 "such as /instances//team-a",
                                 method, req.path));
  }
  // One timestamp serves the whole request, so the fields and log lines written by it agree
  // exactly.
  const std::string now = NowRfc3339();
  // Held to the end of the method: the lookups, the changes made through references into the maps,
  // and the catalogue checks must see one state.
  std::lock_guard lock(mu_);
  auto& by_rg = orgs_[org].instances;
  auto not_found = [&](const std::string& rg, const std::string& name) {
    SendError(res, 404, "not_found", fmt::format("model instance \"{}\" not found in {}", name, rg));
  };

  // Has to precede the listing, which accepts any path. "/team-a/web/logs" gives n = 4, group
  // "/team-a" and name "web"; with n = 3, "/team-a/logs" is listed as a group.
  if (method == "GET" && n >= 4 && segments[n - 1] == "logs") {
    std::string rg = JoinPath(segments, 1, n - 2), name = segments[n - 2];
    auto it = by_rg[rg].find(name);
    if (it == by_rg[rg].end()) return not_found(rg, name);
    std::string text;
    for (const auto& line : it->second.log) text += (text.empty() ? "" : "\n") + line;
    return SendMessage(res, 200, text);
  }
  // Here all of rest is the group, so "/team-a/web" lists a group of that path and not the
  // instance "web". A group not seen before is created empty by the lookup and answers 200 with
  // {}, not 404.
  if (method == "GET") {
    OrderedJson instances = OrderedJson::object();
    for (const auto& [name, instance] : by_rg[rest]) {
      instances[name] = InstanceJson(org, instance);
    }
    return SendOrdered(res, 200, OrderedJson{{"instances", std::move(instances)}});
  }

  // The catalogue decides what may be ordered.
  auto size_error = [&](const std::string& size) -> std::string {
    // Returns an error text, or an empty one when the size may be ordered. The type checks are
    // needed because a test can replace a catalogue section with any JSON value.
    const OrderedJson& sizes = catalogue_["sizes"];
    if (!sizes.is_object() || !sizes.contains(size)) return fmt::format("unknown size \"{}\"", size);
    const OrderedJson& spec = sizes[size];
    // `contains` must come first: operator[] on a const object requires the key to exist. Anything
    // other than the boolean true counts as unavailable.
    if (!spec.is_object() || !spec.contains("available") || spec["available"] != true) {
      return fmt::format("size \"{}\" is not available", size);
    }
    return "";
  };

  if (method == "POST") {
    auto body = ParseObject(req, res);
    if (!body) return;
    if (auto unknown = UnknownKey(*body, {"hf_token", "model", "name", "size", "token"}); !unknown.empty()) {
      return SendError(res, 400, "invalid_request", unknown);
    }
    // Once a field has the wrong type the later ones are not read, so the first error stays in the
    // answer.
    bool ok = true;
    auto name = TextField(*body, "name", res, ok);
    auto model = ok ? TextField(*body, "model", res, ok) : std::nullopt;
    auto size = ok ? TextField(*body, "size", res, ok) : std::nullopt;
    auto hf_token = ok ? TextField(*body, "hf_token", res, ok) : std::nullopt;
    auto token = ok ? TextField(*body, "token", res, ok) : std::nullopt;
    if (!ok) return;
    // Absent and empty are treated alike for these three; hf_token and token may be left out.
    for (auto [key, value] : {std::pair{"name", &name}, std::pair{"model", &model}, std::pair{"size", &size}}) {
      if (!*value || (*value)->empty()) {
        return SendError(res, 400, "invalid_request", fmt::format("\"{}\" is required", key));
      }
    }
    const OrderedJson& models = catalogue_["models"];
    bool known_model = false;
    if (models.is_object()) {
      for (const auto& [key, spec] : models.items()) {
        // A model may be named by its catalogue key or by its handle. The instance stores
        // whichever form the client sent, without mapping one to the other.
        if (key == *model || (spec.is_object() && spec.contains("handle") && spec["handle"] == *model)) {
          known_model = true;
        }
      }
    }
    if (!known_model) return SendError(res, 400, "invalid_request", fmt::format("unknown model \"{}\"", *model));
    if (auto error = size_error(*size); !error.empty()) return SendError(res, 400, "invalid_request", error);
    // On creation rest is the group alone, as the name comes from the body. Names need to be
    // unique within a group, not across groups.
    auto& instances = by_rg[rest];
    if (instances.contains(*name)) {
      return SendError(res, 409, "conflict", fmt::format("model instance \"{}\" already exists in {}", *name, rest));
    }
    Instance instance;
    instance.name = *name;
    instance.model = *model;
    instance.size = *size;
    instance.project = rest;
    // No slash stands between the organization and rest because rest begins with one: "acme",
    // "/team-a" and "web" give ".../endpoints/acme/team-a/web/v1".
    instance.endpoint = fmt::format("{}/endpoints/{}{}/{}/v1", platform_.ServiceOrigin("tarsel"), org, rest, *name);
    // An absent or empty token is replaced by a generated one of "mi-" and 32 hex digits.
    instance.token = token && !token->empty() ? *token : "mi-" + RandomHex(16);
    instance.hf_token = hf_token.value_or("");
    instance.created_at = instance.updated_at = instance.status_changed_at = now;
    instance.log = {fmt::format("{} pulling model {}", now, *model), fmt::format("{} starting on size {}", now, *size),
                    fmt::format("{} ready", now)};
    // The map key is copied from `name` while the record is moved, so `name` is still valid for
    // the message below.
    instances.emplace(*name, std::move(instance));
    return SendMessage(res, 201, fmt::format("model instance {} created in {}", *name, rest));
  }

  // At least three segments are needed: the empty first one, one group segment and the name.
  // "/team-a/web" gives group "/team-a" and name "web".
  if ((method == "DELETE" || method == "PATCH") && n >= 3) {
    std::string rg = JoinPath(segments, 1, n - 1), name = segments[n - 1];
    auto& instances = by_rg[rg];
    auto it = instances.find(name);
    if (it == instances.end()) return not_found(rg, name);
    if (method == "DELETE") {
      instances.erase(it);
      return SendMessage(res, 200, fmt::format("model instance {} deleted from {}", name, rg));
    }
    // The body is read after the lookup, so an unknown instance answers 404 even when the body is
    // invalid.
    auto body = ParseObject(req, res);
    if (!body) return;
    if (auto unknown = UnknownKey(*body, {"hf_token", "size", "token"}); !unknown.empty()) {
      return SendError(res, 400, "invalid_request", unknown);
    }
    if (body->empty()) return SendError(res, 400, "invalid_request", "nothing to update");
    bool ok = true;
    auto size = TextField(*body, "size", res, ok);
    auto token = ok ? TextField(*body, "token", res, ok) : std::nullopt;
    auto hf_token = ok ? TextField(*body, "hf_token", res, ok) : std::nullopt;
    if (!ok) return;
    if (size) {
      // Every check that can refuse the update comes before the first change, so a rejected PATCH
      // leaves the instance as it was.
      if (auto error = size_error(*size); !error.empty()) return SendError(res, 400, "invalid_request", error);
    }
    Instance& instance = it->second;
    if (size) {
      instance.size = *size;
      instance.log.push_back(fmt::format("{} resized to {}", now, *size));
    }
    if (token) {
      instance.token = *token;
      instance.log.push_back(fmt::format("{} endpoint token replaced", now));
    }
    // An absent field keeps the stored value, whereas an empty string replaces it.
    if (hf_token) instance.hf_token = *hf_token;
    // status_changed_at stays as it is, since an update neither starts nor stops the instance.
    instance.updated_at = now;
    return SendMessage(res, 200, fmt::format("model instance {} updated", name));
  }

  // Four segments are the minimum here: the empty first one, a group segment, the name and the
  // action.
  if (method == "PUT" && n >= 4 && (segments[n - 1] == "stop" || segments[n - 1] == "start")) {
    std::string rg = JoinPath(segments, 1, n - 2), name = segments[n - 2];
    auto it = by_rg[rg].find(name);
    if (it == by_rg[rg].end()) return not_found(rg, name);
    Instance& instance = it->second;
    const bool stop = segments[n - 1] == "stop";
    // Asking for the state the instance is already in is a conflict, so repeating a stop answers
    // 409 and adds no log line.
    if (instance.stopped == stop) {
      return SendError(res, 409, "conflict",
                       fmt::format("model instance \"{}\" is already {}", name, stop ? "stopped" : "running"));
    }
    instance.stopped = stop;
    instance.updated_at = instance.status_changed_at = now;
    instance.log.push_back(fmt::format("{} {}", now, stop ? "stopped" : "started; ready"));
    return SendMessage(res, 200, fmt::format("model instance {} {}", name, stop ? "stopped" : "started"));
  }
  // Also reached by a known method on too short a path, such as DELETE on "/team-a", and by PUT
  // with another action.
  SendError(res, 405, "method_not_allowed", fmt::format("no route for {} {}", method, req.path));
}

// Builds the client's view of an instance. The organization is passed in because the record does
// not hold it, and the caller must hold mu_, as this method takes no lock.
nlohmann::ordered_json TarselService::InstanceJson(const std::string& org, const Instance& instance) const {
  OrderedJson j{{"name", instance.name},   {"model", instance.model},      {"size", instance.size},
                {"organization", org},     {"project", instance.project},  {"endpoint", instance.endpoint},
                {"token", instance.token}, {"hf_token", instance.hf_token}};
  // "stopped" appears only when true; a running instance has no such key, and its state is read
  // from "status".
  if (instance.stopped) j["stopped"] = true;
  // last_updated follows starts and stops, so after a PATCH it can be older than the top-level
  // updated_at.
  j["status"] = OrderedJson{{"phase", instance.stopped ? "Stopped" : "Running"},
                            {"message", instance.stopped ? "stopped; start it to serve again" : "serving"},
                            {"ready", !instance.stopped},
                            {"last_updated", instance.status_changed_at}};
  j["created_at"] = instance.created_at;
  j["updated_at"] = instance.updated_at;
  return j;
}

// Serves the shared models and the organization's API keys. The segment after "/keys/" is a
// resource group for POST and GET but a key id for DELETE.
void TarselService::ServeShared(const std::string& org, const std::string& method, const std::string& path,
                                const httplib::Request& req, httplib::Response& res) {
  if (path == "/models/shared") {
    if (method != "GET") return SendError(res, 405, "method_not_allowed");
    std::lock_guard lock(mu_);
    return SendOrdered(res, 200, OrderedJson{{"shared_models", catalogue_["shared_models"]}});
  }
  constexpr std::string_view kKeys = "/keys/";
  // Exactly one non-empty segment may follow: "/keys/team-a" passes, while "/keys/" and
  // "/keys/a/b" answer 404.
  if (path.rfind(kKeys, 0) != 0 || path.size() == kKeys.size() || path.find('/', kKeys.size()) != std::string::npos) {
    return SendError(res, 404, "not_found", fmt::format("no route for {} {}", method, req.path));
  }
  const std::string segment = path.substr(kKeys.size());
  // CreateKey takes mu_ itself, so it must be called before the lock below; otherwise one thread
  // would take the mutex twice.
  if (method == "POST") return CreateKey(org, segment, req, res);
  std::lock_guard lock(mu_);
  auto& keys = orgs_[org].keys;
  if (method == "GET") {
    OrderedJson list = OrderedJson::array();
    for (const auto& key : keys) {
      if (key.resource_group != segment) continue;
      // Listings show the first eight characters of the token, "tsk-" and four hex digits; the
      // full token is given in the answer to the creation.
      list.push_back(OrderedJson{{"id", key.id},
                                 {"key_name", key.key_name},
                                 {"token_prefix", key.token.substr(0, 8)},
                                 {"created_at", key.created_at},
                                 {"expires_at", key.expires_at},
                                 {"scopes", key.scopes}});
    }
    return SendOrdered(res, 200, OrderedJson{{"api_keys", std::move(list)}});
  }
  if (method == "DELETE") {
    // The search covers all groups of the caller's organization and no other, so another
    // organization's key id answers 404.
    auto it = std::find_if(keys.begin(), keys.end(), [&](const ApiKey& k) { return k.id == segment; });
    if (it == keys.end()) return SendError(res, 404, "not_found", fmt::format("API key \"{}\" not found", segment));
    keys.erase(it);
    return SendMessage(res, 200, fmt::format("API key {} deleted", segment));
  }
  SendError(res, 405, "method_not_allowed", fmt::format("no route for {} {}", method, req.path));
}

void TarselService::CreateKey(const std::string& org, const std::string& resource_group, const httplib::Request& req,
                              httplib::Response& res) {
  auto body = ParseObject(req, res);
  if (!body) return;
  if (auto unknown = UnknownKey(*body, {"key_name", "rg_path", "scopes", "expires_at"}); !unknown.empty()) {
    return SendError(res, 400, "invalid_request", unknown);
  }
  // All four keys must be present, even though scopes and expires_at may be null. This also means
  // the lookups with [] below find existing values and insert nothing.
  for (const char* key : {"key_name", "rg_path", "scopes", "expires_at"}) {
    if (!body->contains(key)) return SendError(res, 400, "invalid_request", fmt::format("\"{}\" is required", key));
  }
  // Parsed again in order: the scopes are stored as sent.
  OrderedJson ordered = OrderedJson::parse(req.body);
  const Json& key_name = (*body)["key_name"];
  const Json& rg_path = (*body)["rg_path"];
  const Json& scopes = (*body)["scopes"];
  const Json& expires_at = (*body)["expires_at"];
  if (!key_name.is_string() || key_name.get<std::string>().empty()) {
    return SendError(res, 400, "invalid_request", "\"key_name\" must be a non-empty string");
  }
  if (!rg_path.is_string() || rg_path.get<std::string>().rfind('/', 0) != 0) {
    return SendError(res, 400, "invalid_request", "\"rg_path\" must be a path beginning with \"/\"");
  }
  if (!scopes.is_null() &&
      !(scopes.is_array() && std::all_of(scopes.begin(), scopes.end(), [](const Json& s) { return s.is_string(); }))) {
    return SendError(res, 400, "invalid_request", "\"scopes\" must be null or a list of strings");
  }
  if (!expires_at.is_null() && !(expires_at.is_string() && IsRfc3339(expires_at.get<std::string>()))) {
    return SendError(res, 400, "invalid_request", "\"expires_at\" must be null or an RFC 3339 time");
  }
  ApiKey key;
  key.id = NewUuid();
  // The group is taken from the URL, the same text a later GET compares with; rg_path from the
  // body is checked but not kept.
  key.resource_group = resource_group;
  key.key_name = key_name.get<std::string>();
  key.token = "tsk-" + RandomHex(16);
  key.created_at = NowRfc3339();
  key.expires_at = ordered["expires_at"];
  // Null scopes are stored as an empty list, so listings show [] where the client sent null; a
  // null expires_at stays null.
  key.scopes = scopes.is_null() ? OrderedJson::array() : ordered["scopes"];
  // Built before the key is moved into the store, since the key must not be read afterwards.
  OrderedJson answer{{"id", key.id},
                     {"key_name", key.key_name},
                     {"token_prefix", key.token.substr(0, 8)},
                     {"created_at", key.created_at},
                     {"expires_at", key.expires_at},
                     {"scopes", key.scopes},
                     {"token", key.token}};
  {
    // Just the insertion needs the lock; the random values and the time were produced without
    // holding up other requests.
    std::lock_guard lock(mu_);
    orgs_[org].keys.push_back(std::move(key));
  }
  SendOrdered(res, 201, answer);
}

void TarselService::HandleControl(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  const std::string& method = req.method;
  // Accepts any JSON value, unlike ParseObject, because the fault list is sent as an array.
  auto parse_body = [&]() -> std::optional<Json> {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      SendError(res, 400, "invalid_request", "the body must be JSON");
      return std::nullopt;
    }
    return body;
  };
  if (path == "/_fake/tarsel/requests") {
    std::lock_guard lock(mu_);
    // A DELETE falls through to the listing and answers with the now empty record.
    if (method == "DELETE") requests_ = Json::array();
    if (method != "GET" && method != "DELETE") return SendError(res, 405, "method_not_allowed");
    return SendJson(res, 200, Json{{"requests", requests_}});
  }
  if (path == "/_fake/tarsel/catalogue") {
    if (method == "PUT") {
      auto body = parse_body();
      if (!body) return;
      if (!body->is_object()) return SendError(res, 400, "invalid_request", "the body must be a JSON object");
      if (auto unknown = UnknownKey(*body, {"models", "sizes", "shared_models"}); !unknown.empty()) {
        return SendError(res, 400, "invalid_request", unknown);
      }
      // Kept as received, key order included, so a listing can be served
      // in an order the client has to sort.
      OrderedJson ordered = OrderedJson::parse(req.body);
      std::lock_guard lock(mu_);
      // Replaces whole sections and keeps those not sent: {"sizes": {}} removes every size but
      // leaves the models alone.
      for (const auto& [key, value] : ordered.items()) catalogue_[key] = value;
    } else if (method != "GET") {
      return SendError(res, 405, "method_not_allowed");
    }
    // The lock taken for PUT ended with its block, so this is a fresh lock, and another request
    // may have changed the catalogue in between.
    std::lock_guard lock(mu_);
    return SendOrdered(res, 200, catalogue_);
  }
  if (path == "/_fake/tarsel/faults") {
    if (method == "PUT") {
      auto body = parse_body();
      if (!body) return;
      if (!body->is_array()) return SendError(res, 400, "invalid_request", "the body must be a JSON array of faults");
      // Collected apart from faults_, so one invalid entry refuses the whole request and the
      // configured list stays in force.
      std::vector<TarselFault> faults;
      for (const Json& j : *body) {
        auto fault = ParseFault(j);
        if (!fault) return SendError(res, 400, "invalid_request", fault.error().message());
        faults.push_back(std::move(*fault));
      }
      std::lock_guard lock(mu_);
      // Replaces the list instead of adding to it; an empty array removes all faults.
      faults_ = std::move(faults);
    } else if (method != "GET") {
      return SendError(res, 405, "method_not_allowed");
    }
    std::lock_guard lock(mu_);
    Json list = Json::array();
    // "times" shows the uses left, and faults that are used up no longer appear.
    for (const auto& f : faults_) list.push_back(FaultJson(f));
    return SendJson(res, 200, list);
  }
  SendError(res, 404, "not_found", "no control endpoint " + path);
}

namespace {

// Starts each row's name: organization "acme" is saved as "organization/acme". SaveRows and
// LoadRows must agree on it.
constexpr std::string_view kOrganizationRow = "organization/";

}  // namespace

// Writes one row per organization under a single lock, so the rows describe one moment. Tokens are
// saved in full, because LoadRows needs them to restore the records.
StateRows TarselService::SaveRows() const {
  std::lock_guard lock(mu_);
  StateRows rows;
  for (const auto& [org, state] : orgs_) {
    if (state.instances.empty() && state.keys.empty()) continue;
    OrderedJson instances = OrderedJson::object();
    for (const auto& [rg, by_name] : state.instances) {
      OrderedJson group = OrderedJson::object();
      for (const auto& [name, i] : by_name) {
        // Unlike the client's view, this holds the raw fields, including the log and a "stopped"
        // that is present even when false. LoadRows requires each of these names, so a field added
        // here or there must be added in both.
        group[name] = {{"name", i.name},
                       {"model", i.model},
                       {"size", i.size},
                       {"project", i.project},
                       {"endpoint", i.endpoint},
                       {"token", i.token},
                       {"hf_token", i.hf_token},
                       {"stopped", i.stopped},
                       {"created_at", i.created_at},
                       {"updated_at", i.updated_at},
                       {"status_changed_at", i.status_changed_at},
                       {"log", i.log}};
      }
      instances[rg] = std::move(group);
    }
    OrderedJson keys = OrderedJson::array();
    for (const auto& k : state.keys) {
      keys.push_back({{"id", k.id},
                      {"resource_group", k.resource_group},
                      {"key_name", k.key_name},
                      {"token", k.token},
                      {"created_at", k.created_at},
                      {"expires_at", k.expires_at},
                      {"scopes", k.scopes}});
    }
    rows[std::string(kOrganizationRow) + org] = OrderedJson{{"instances", instances}, {"keys", keys}}.dump();
  }
  return rows;
}

// Replaces the state of all organizations with the given rows. The result is built in a local map,
// so an error in one row leaves the current state untouched.
util::Status TarselService::LoadRows(const StateRows& rows) {
  std::map<std::string, OrgState> orgs;
  for (const auto& [row, text] : rows) {
    // Text that is not JSON gives a discarded value, which is not an object and so ends in the
    // same error as a wrong row name.
    OrderedJson value = OrderedJson::parse(text, nullptr, false);
    if (row.rfind(kOrganizationRow, 0) != 0 || !value.is_object()) {
      return util::Error(fmt::format("row {} is not an organization's instances and keys", row));
    }
    OrgState& state = orgs[row.substr(kOrganizationRow.size())];
    try {
      for (const auto& [rg, by_name] : value.at("instances").items()) {
        for (const auto& [name, i] : by_name.items()) {
          // The values are positional, so their order must match the members of Instance. Several
          // neighbours are strings, and swapping two of them would still compile.
          state.instances[rg][name] = Instance{i.at("name").get<std::string>(),
                                               i.at("model").get<std::string>(),
                                               i.at("size").get<std::string>(),
                                               i.at("project").get<std::string>(),
                                               i.at("endpoint").get<std::string>(),
                                               i.at("token").get<std::string>(),
                                               i.at("hf_token").get<std::string>(),
                                               i.at("stopped").get<bool>(),
                                               i.at("created_at").get<std::string>(),
                                               i.at("updated_at").get<std::string>(),
                                               i.at("status_changed_at").get<std::string>(),
                                               i.at("log").get<std::vector<std::string>>()};
        }
      }
      for (const auto& k : value.at("keys")) {
        state.keys.push_back(ApiKey{k.at("id").get<std::string>(), k.at("resource_group").get<std::string>(),
                                    k.at("key_name").get<std::string>(), k.at("token").get<std::string>(),
                                    k.at("created_at").get<std::string>(), k.at("expires_at"), k.at("scopes")});
      }
    } catch (const OrderedJson::exception& e) {
      // Reached when at() misses a field or get() meets another type; the row name in the text
      // shows which organization is at fault.
      return util::Error(fmt::format("row {} is not an organization's instances and keys ({})", row, e.what()));
    }
  }
  // Parsing needs no lock because it works on local data; mu_ is held just for the exchange.
  std::lock_guard lock(mu_);
  orgs_ = std::move(orgs);
  return util::Ok();
}

}  // namespace orbika::fakes
