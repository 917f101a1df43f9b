/*
 * Keeps Kubernetes-style API objects in memory, grouped by workspace, with version checks, field
 * ownership and a bounded change history for watches. Create, Update, Patch and Apply validate the
 * object with CheckBody and end in Commit, which stamps the metadata, asks the write hook and
 * stores the result, while Delete and DeleteCollection end in DeleteStored. Both hand the change
 * to Record, which appends it to the workspace's history and wakes WaitEvents. One counter, rv_,
 * numbers changes across the whole store. The mutex mu_ is taken by the entry points, so helpers
 * such as Commit, Record and WorkspaceOrCreate rely on the caller holding it. After a restart
 * LoadRows restores what SaveRows wrote, and ReplayToHook then shows the stored objects to the
 * hook.
 */
#include "kcp_store.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>
#include <functional>
#include <regex>
#include <set>

#include "codec.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;
using Pointer = Json::json_pointer;

// Counted per workspace and over all kinds together. Record drops the oldest event once a
// workspace holds more than this.
constexpr size_t kHistoryLimit = 1000;

// Supplies the machine-readable reason that goes with the HTTP code in each ApiError. A caller
// that needs a finer reason overwrites it afterwards, as Create does for a duplicate name.
const char* ReasonFor(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      // Unlisted codes fall back by class: 502 gives InternalError and 418 gives BadRequest.
      return code >= 500 ? "InternalError" : "BadRequest";
  }
}

// UTC with whole seconds, so two calls within one second give the same text. The result is 20
// characters long and fits the buffer.
std::string NowRfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds a random version 4 UUID from 16 bytes, two of which are then partly overwritten with
// fixed bits.
std::string NewUid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  // The high half of this byte holds the UUID version: 0xff becomes 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits hold the UUID variant and must be 10: 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Five characters that CheckBody appends to generateName. They are lower-case letters and digits,
// so the suffix itself cannot break ValidName.
std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  unsigned char b[5];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  // sizeof counts the closing NUL, hence the minus one. Without it an index of 27 could put a NUL
  // into the name. A byte of 30 gives 30 % 27 = 3, which is 'f'.
  for (unsigned char c : b) out += kAlphabet[c % (sizeof kAlphabet - 1)];
  return out;
}

// The "kind" entry carries the plural resource name here, and Invalid replaces it with the real
// kind. The group is left out for the core group, whose name is empty.
Json Details(const KcpKind& kind, const std::string& name) {
  Json d{{"name", name}, {"kind", kind.resource}};
  if (!kind.group.empty()) d["group"] = kind.group;
  return d;
}

ApiError NotFound(const KcpKind& kind, const std::string& name) {
  return MakeApiError(404, fmt::format("{} \"{}\" not found", kind.GroupResource(), name), Details(kind, name));
}

ApiError Conflict(const KcpKind& kind, const std::string& name, const std::string& why) {
  return MakeApiError(409,
                      fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", kind.GroupResource(), name, why),
                      Details(kind, name));
}

// The message names the kind with its group as a suffix, for example
// "ResourceGroup.iam.orbikalabs.net", while a core kind stands alone, as in "Secret".
ApiError Invalid(const KcpKind& kind, const std::string& name, const std::string& field, const std::string& why) {
  Json details = Details(kind, name);
  details["kind"] = kind.kind;
  details["causes"] = Json::array({{{"reason", "FieldValueInvalid"}, {"message", why}, {"field", field}}});
  std::string group_kind = kind.group.empty() ? kind.kind : kind.kind + "." + kind.group;
  return MakeApiError(422, fmt::format("{} \"{}\" is invalid: {}: {}", group_kind, name, field, why), details);
}

// Reads obj[a][b] without throwing or inserting anything. A missing key, a wrong type and an empty
// string all give "", so callers treat these cases alike.
std::string StringAt(const Json& obj, const char* a, const char* b) {
  auto ia = obj.find(a);
  if (ia == obj.end() || !ia->is_object()) return "";
  auto ib = ia->find(b);
  return ib != ia->end() && ib->is_string() ? ib->get<std::string>() : "";
}

// Accepts dot-separated parts that start and end with a letter or digit: "a.b-1" passes, while
// "-a", "A" and "a..b" fail. The length test comes before the regex and so bounds the text it has
// to match.
bool ValidName(const std::string& name) {
  static const std::regex kName(R"([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)");
  return !name.empty() && name.size() <= 253 && std::regex_match(name, kName);
}

// Checks the parts of a written object that the URL fixes, and fills the type
// header. `name` empty: the object names itself (create).
std::optional<ApiError> CheckBody(const KcpKind& kind, const std::string& ns, const std::string& name, Json& obj) {
  if (!obj.is_object()) return MakeApiError(400, "the object must be a JSON object");
  if (obj.contains("metadata") && !obj["metadata"].is_object()) {
    return MakeApiError(400, "metadata must be an object");
  }
  // A missing apiVersion is accepted and filled in below; only one that is present and different,
  // or not a string, is refused. The same goes for kind.
  if (auto it = obj.find("apiVersion"); it != obj.end() && !(it->is_string() && *it == kind.GroupVersion())) {
    return MakeApiError(400,
                        fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                    it->is_string() ? it->get<std::string>() : it->dump(), kind.GroupVersion()));
  }
  if (auto it = obj.find("kind"); it != obj.end() && !(it->is_string() && *it == kind.kind)) {
    return MakeApiError(400, fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                         it->is_string() ? it->get<std::string>() : it->dump(), kind.kind));
  }
  obj["apiVersion"] = kind.GroupVersion();
  obj["kind"] = kind.kind;
  // The index operator inserts null when metadata is absent. An explicit null was already refused
  // above, so null here means the key was missing.
  Json& meta = obj["metadata"];
  if (meta.is_null()) meta = Json::object();
  // An explicit null counts as a wrong type here and is refused, whereas null labels or
  // annotations are let through below. Later code can therefore read these keys as strings
  // whenever they exist.
  for (const char* key : {"name", "namespace", "resourceVersion", "uid", "generateName"}) {
    if (meta.contains(key) && !meta[key].is_string())
      return MakeApiError(400, fmt::format("metadata.{} must be a string", key));
  }
  for (const char* key : {"labels", "annotations"}) {
    if (!meta.contains(key) || meta[key].is_null()) continue;
    if (!meta[key].is_object()) return MakeApiError(400, fmt::format("metadata.{} must be a map of strings", key));
    for (const auto& [k, v] : meta[key].items()) {
      if (!v.is_string()) return MakeApiError(400, fmt::format("metadata.{} must be a map of strings", key));
    }
  }
  std::string body_ns = StringAt(obj, "metadata", "namespace");
  // A namespace in the body of a cluster-scoped object is not an error; Commit erases it.
  if (kind.namespaced && !body_ns.empty() && body_ns != ns) {
    return MakeApiError(400, "the namespace of the provided object does not match the namespace sent on the request");
  }
  std::string body_name = StringAt(obj, "metadata", "name");
  // With a name from the URL, the body may omit its own name but may not contradict it, so Update,
  // Patch and Apply cannot rename an object.
  if (!name.empty()) {
    if (!body_name.empty() && body_name != name) {
      return MakeApiError(
          400, "the name of the object (" + body_name + ") does not match the name on the URL (" + name + ")");
    }
    meta["name"] = name;
  } else if (body_name.empty()) {
    // An explicit name wins over generateName. The prefix "web-" gives a name such as "web-b4x7k".
    // Whether that name is taken is only found out in Create, which then answers AlreadyExists.
    std::string prefix = StringAt(obj, "metadata", "generateName");
    if (prefix.empty()) return Invalid(kind, "", "metadata.name", "Required value: name or generateName is required");
    meta["name"] = prefix + RandomSuffix();
  }
  // Checked after generation, so a bad prefix such as "Web-" is caught as well.
  std::string final_name = meta["name"];
  if (!ValidName(final_name)) {
    return Invalid(kind, final_name, "metadata.name",
                   fmt::format("Invalid value: \"{}\": a lowercase RFC 1123 subdomain must consist of lower case "
                               "alphanumeric characters, '-' or '.', and must start and end with an alphanumeric "
                               "character",
                               final_name));
  }
  return std::nullopt;
}

// The leaf fields of an object that writers own: everything but the type
// header and metadata, plus single labels and annotations. Lists are atomic.
void FlattenInto(const Json& value, const Pointer& at, std::map<std::string, Json>& out) {
  // An empty object is itself a leaf, otherwise nobody could own it. {"size": {"amount": 2},
  // "tags": ["x"]} under /spec gives /spec/size/amount = 2 and /spec/tags = ["x"].
  if (value.is_object() && !value.empty()) {
    for (const auto& [k, v] : value.items()) FlattenInto(v, at / k, out);
  } else {
    out[at.to_string()] = value;
  }
}

// Maps JSON pointer text to value, the form in which Commit and Apply compare objects and key the
// owners. A value that is not an object has no leaves.
std::map<std::string, Json> Leaves(const Json& obj) {
  std::map<std::string, Json> out;
  if (!obj.is_object()) return out;
  for (const auto& [k, v] : obj.items()) {
    if (k == "apiVersion" || k == "kind") continue;
    if (k == "metadata") {
      for (const char* m : {"labels", "annotations"}) {
        if (v.is_object() && v.contains(m) && v[m].is_object()) {
          // The pointer escapes a slash inside a key, so the label app.kubernetes.io/name becomes
          // /metadata/labels/app.kubernetes.io~1name and stays one path step.
          for (const auto& [lk, lv] : v[m].items()) out[(Pointer("/metadata") / m / lk).to_string()] = lv;
        }
      }
      continue;
    }
    FlattenInto(v, Pointer() / k, out);
  }
  return out;
}

// "/spec/diskSize/amount" -> ".spec.diskSize.amount"
std::string DottedPath(const std::string& pointer) {
  std::string out;
  Pointer p(pointer);
  std::vector<std::string> parts;
  // The pointer gives up its parts from the end, so each goes to the front of the list. Parsing
  // has undone the escapes, so the keys come out in readable form.
  while (!p.empty()) {
    parts.insert(parts.begin(), p.back());
    p.pop_back();
  }
  for (const auto& part : parts) out += "." + part;
  return out;
}

// Removes one object member and leaves its parent in place even when that becomes empty: erasing
// /spec/a from {"spec": {"a": 1}} leaves {"spec": {}}. The root pointer and list elements are left
// alone.
void EraseAt(Json& doc, const std::string& pointer) {
  Pointer p(pointer);
  if (p.empty()) return;
  std::string last = p.back();
  Pointer parent = p.parent_pointer();
  // Indexing a non-const document by pointer would create a missing parent, so its presence is
  // tested first.
  if (!doc.contains(parent)) return;
  Json& holder = doc[parent];
  if (holder.is_object()) holder.erase(last);
}

// Moves the plain-text entries of stringData into data as base64. An entry overwrites one of the
// same key in data, and values that are not strings are skipped.
void EncodeStringData(Json& secret) {
  auto it = secret.find("stringData");
  if (it == secret.end()) return;
  if (it->is_object()) {
    // This may insert a member while the iterator for stringData is still in use. That works
    // because nlohmann::json keeps members in a std::map, where insertion leaves iterators valid.
    Json& data = secret["data"];
    if (!data.is_object()) data = Json::object();
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) data[k] = Base64Encode(v.get<std::string>());
    }
  }
  secret.erase("stringData");
}

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// The terms are joined by AND, so an empty list matches. The lookup returns nullopt for a missing
// key, which the operators treat differently from an empty value.
bool MatchTerms(const std::vector<Selector::Term>& terms,
                const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  for (const auto& t : terms) {
    auto v = lookup(t.key);
    switch (t.op) {
      case Selector::Term::kEq:
        if (!v || *v != t.value) return false;
        break;
      // A missing key satisfies "not equal", as in Kubernetes: "tier!=web" also matches an object
      // that has no tier label.
      case Selector::Term::kNotEq:
        if (v && *v == t.value) return false;
        break;
      case Selector::Term::kExists:
        if (!v) return false;
        break;
      case Selector::Term::kNotExists:
        if (v) return false;
        break;
    }
  }
  return true;
}

// Splits a selector at commas into equality and existence terms. Returns nullopt for text it
// cannot read, and an empty list, which matches everything, for empty text.
std::optional<std::vector<Selector::Term>> ParseTerms(const std::string& text) {
  std::vector<Selector::Term> terms;
  size_t start = 0;
  auto trim = [](std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  // The bound includes text.size() so that a trailing comma, as in "a=1,", gives one more, empty
  // part and is refused below.
  while (start <= text.size() && !text.empty()) {
    size_t comma = text.find(',', start);
    std::string part = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (part.empty()) return std::nullopt;
    Selector::Term t;
    size_t pos;
    // The order of these tests matters. Both "!=" and "==" contain "=", so looking for the single
    // sign first would cut "a!=b" into "a!" and "b". The two equality branches leave op at its
    // default.
    if ((pos = part.find("!=")) != std::string::npos) {
      t.op = Selector::Term::kNotEq;
      t.key = trim(part.substr(0, pos));
      t.value = trim(part.substr(pos + 2));
    } else if ((pos = part.find("==")) != std::string::npos) {
      t.key = trim(part.substr(0, pos));
      t.value = trim(part.substr(pos + 2));
    } else if ((pos = part.find('=')) != std::string::npos) {
      t.key = trim(part.substr(0, pos));
      t.value = trim(part.substr(pos + 1));
    } else if (part[0] == '!') {
      t.op = Selector::Term::kNotExists;
      t.key = trim(part.substr(1));
    } else {
      t.op = Selector::Term::kExists;
      t.key = part;
    }
    // Refuses what the simple split cannot express. "env in (a,b)" is cut at the comma, and the
    // blank in "env in (a" fails here. "a=b=c" fails on its value, while "a=" is a valid test for
    // an empty value.
    if (t.key.empty() || t.key.find_first_of(" ()!=<>") != std::string::npos ||
        t.value.find_first_of(" ()!=<>,") != std::string::npos) {
      return std::nullopt;
    }
    terms.push_back(std::move(t));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return terms;
}

}  // namespace

ApiError MakeApiError(int code, std::string message, Json details) {
  return ApiError{code, ReasonFor(code), std::move(message), std::move(details)};
}

bool Selector::Matches(const Json& object) const {
  // One arm is a temporary, so the expression yields a copy whose life the reference extends to
  // the end of the function. The lambdas below can therefore capture it by reference.
  const Json& meta = object.contains("metadata") ? object["metadata"] : Json::object();
  bool labels_ok = MatchTerms(labels, [&](const std::string& key) -> std::optional<std::string> {
    if (!meta.contains("labels") || !meta["labels"].is_object()) return std::nullopt;
    auto it = meta["labels"].find(key);
    if (it == meta["labels"].end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  });
  if (!labels_ok) return false;
  return MatchTerms(fields, [&](const std::string& key) -> std::optional<std::string> {
    // ParseSelector admits just these two keys, so anything other than metadata.name is the
    // namespace. A missing field reads as an empty string, not as absent, so "metadata.namespace="
    // matches cluster-scoped objects.
    std::string field = key == "metadata.name" ? "name" : "namespace";
    auto it = meta.find(field);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
  });
}

Outcome<Selector> ParseSelector(const std::string& label_selector, const std::string& field_selector) {
  Selector s;
  auto labels = ParseTerms(label_selector);
  if (!labels)
    return MakeApiError(400, fmt::format("unable to parse requirement: invalid label selector \"{}\"", label_selector));
  auto fields = ParseTerms(field_selector);
  if (!fields) return MakeApiError(400, fmt::format("invalid field selector \"{}\"", field_selector));
  for (const auto& t : *fields) {
    if (t.key != "metadata.name" && t.key != "metadata.namespace") {
      return MakeApiError(400, fmt::format("field label not supported: {}", t.key));
    }
    // A field term must compare with a value; a bare "metadata.name" or "!metadata.name" parses as
    // an existence test and is refused.
    if (t.op == Selector::Term::kExists || t.op == Selector::Term::kNotExists) {
      return MakeApiError(400, fmt::format("invalid field selector \"{}\"", field_selector));
    }
  }
  s.labels = std::move(*labels);
  s.fields = std::move(*fields);
  return s;
}

bool KcpStore::WorkspaceExists(const std::string& ws) const {
  std::lock_guard lock(mu_);
  if (ws.rfind("root:", 0) != 0) return false;
  std::string rest = ws.substr(5);
  // A workspace directly below root, such as "root:acme", counts as existing before anything
  // touched it. A deeper one, such as "root:acme:dev", must be in the map. The check itself
  // creates nothing.
  if (!rest.empty() && rest.find(':') == std::string::npos) return true;
  return workspaces_.count(ws) > 0;
}

long KcpStore::CurrentRv() const {
  std::lock_guard lock(mu_);
  return rv_;
}

// Returns null for an unknown workspace and creates nothing. The pointer stays valid while others
// are added or removed, but not once this workspace is erased.
KcpStore::Workspace* KcpStore::FindWorkspace(const std::string& ws) {
  auto it = workspaces_.find(ws);
  return it == workspaces_.end() ? nullptr : &it->second;
}

const KcpStore::Workspace* KcpStore::FindWorkspace(const std::string& ws) const {
  auto it = workspaces_.find(ws);
  return it == workspaces_.end() ? nullptr : &it->second;
}

// Creates the workspace on first use, for reads as well as writes. Seeding its namespaces advances
// rv_ and records events, so read rv_ after this call when the two must agree.
KcpStore::Workspace& KcpStore::WorkspaceOrCreate(const std::string& ws) {
  auto [it, fresh] = workspaces_.try_emplace(ws);
  if (fresh) {
    EnsureNamespace(it->second, ws, "default");
    // The second namespace is named after the last path segment: "root:acme:dev" gets "dev". If
    // that segment is "default", the call finds it present and does nothing.
    EnsureNamespace(it->second, ws, ws.substr(ws.rfind(':') + 1));
  }
  return it->second;
}

// Can be called again without effect, and an empty name is ignored. It stores the object directly
// instead of through Commit, so the write hook is not asked.
void KcpStore::EnsureNamespace(Workspace& w, const std::string& ws, const std::string& ns) {
  // Keys and events identify a kind by its address, so this must be the same instance that callers
  // pass in for namespaces.
  static const KcpKind* const kNamespace = FindKindByResource("", "v1", "namespaces");
  Key key{kNamespace, "", ns};
  if (ns.empty() || w.objects.count(key)) return;
  Json object{{"apiVersion", "v1"},
              {"kind", "Namespace"},
              {"metadata",
               {{"name", ns},
                {"uid", NewUid()},
                {"creationTimestamp", NowRfc3339()},
                {"resourceVersion", std::to_string(++rv_)},
                {"labels", {{"kubernetes.io/metadata.name", ns}}}}},
              {"spec", {{"finalizers", {"kubernetes"}}}},
              {"status", {{"phase", "Active"}}}};
  // The empty owner map means that an Apply to these fields meets no conflict until some manager
  // has claimed them.
  w.objects[key] = Stored{object, {}};
  Record(w, ws, "ADDED", *kNamespace, "", object);
}

// The event takes its version from the object, so the caller must have stamped
// metadata.resourceVersion first. Events must also arrive in rising version order within a
// workspace, since trimming relies on it.
void KcpStore::Record(Workspace& w, const std::string&, std::string type, const KcpKind& kind, const std::string& ns,
                      const Json& object, Json previous) {
  WatchEvent e;
  e.rv = std::stol(object["metadata"]["resourceVersion"].get<std::string>());
  e.type = std::move(type);
  e.kind = &kind;
  e.ns = ns;
  e.object = object;
  e.previous = std::move(previous);
  w.events.push_back(std::move(e));
  while (w.events.size() > kHistoryLimit) {
    // Remembers the version of the newest dropped event. If version 7 was dropped, a watch after 7
    // still gets everything that followed, while one after 6 has a gap and gets 410 from
    // WaitEvents.
    w.expired_before = w.events.front().rv;
    w.events.pop_front();
  }
  // Watchers of every workspace and kind share this condition variable, so all of them are woken
  // and check for themselves.
  changed_.notify_all();
}

// The common end of Create, Update, Patch and Apply. A null current means a create; otherwise it
// must point at the entry stored under key. A non-null owners map, as Apply passes, is taken as it
// stands; with null, ownership is worked out from what the write changed.
Outcome<Json> KcpStore::Commit(Workspace& w, const std::string& ws, const KcpKind& kind, const Key& key,
                               Stored* current, Json updated, const WriteOptions& options,
                               std::map<std::string, std::string>* owners) {
  const std::string& ns = std::get<1>(key);
  const std::string& name = std::get<2>(key);
  Json& meta = updated["metadata"];
  // Ownership is kept beside the object in Stored, so a copy sent by the client is dropped.
  meta.erase("managedFields");
  meta.erase("deletionTimestamp");
  meta.erase("selfLink");
  // Only a deletion sets the timestamp; a write keeps the one there is.
  if (current != nullptr && current->object["metadata"].contains("deletionTimestamp")) {
    meta["deletionTimestamp"] = current->object["metadata"]["deletionTimestamp"];
  }
  meta["name"] = name;
  if (kind.namespaced) {
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  updated["apiVersion"] = kind.GroupVersion();
  updated["kind"] = kind.kind;
  // Must come before the comparisons below, so that the stored form is compared with the stored
  // form.
  if (kind.group.empty() && kind.kind == "Secret") EncodeStringData(updated);

  std::map<std::string, std::string> new_owners;
  if (current != nullptr) {
    const Json& old_meta = current->object["metadata"];
    // Identity and creation time are taken from the stored object, whatever the client sent.
    meta["uid"] = old_meta["uid"];
    meta["creationTimestamp"] = old_meta["creationTimestamp"];
    long generation = old_meta.value("generation", 1L);
    // Only a change of spec raises the generation; new labels or a new status leave it alone. An
    // object without one, such as a seeded namespace, counts as generation 1.
    if (current->object.value("spec", Json()) != updated.value("spec", Json())) ++generation;
    meta["generation"] = generation;
    // Carries the old version over for now, since otherwise the test for an unchanged object could
    // not succeed.
    meta["resourceVersion"] = old_meta["resourceVersion"];
    if (owners != nullptr) {
      new_owners = *owners;
    } else {
      // Changed or new leaves go to this manager, unchanged ones keep their owner, and vanished
      // ones lose their entry. If "a" owns x = 1 and y = 2, and "b" sends only x = 5, what remains
      // is x owned by "b".
      new_owners = current->owners;
      auto before = Leaves(current->object);
      auto after = Leaves(updated);
      for (const auto& [path, value] : after) {
        auto it = before.find(path);
        if (it == before.end() || it->second != value) new_owners[path] = options.field_manager;
      }
      for (auto it = new_owners.begin(); it != new_owners.end();) {
        it = after.count(it->first) ? std::next(it) : new_owners.erase(it);
      }
    }
    // An update that changes nothing keeps its resource version and sends no event.
    if (updated == current->object) {
      // Ownership can move even when the values stay the same, for example when a second manager
      // applies an equal value, so it is saved here too.
      if (!options.dry_run) current->owners = std::move(new_owners);
      return updated;
    }
    // Ends a dry run before the hook is asked and before a version is used up.
    if (options.dry_run) return updated;
    if (hook_ != nullptr) {
      // The hook sees the old object, the new one and the others of this kind. A refusal leaves
      // store and counter as they were. The reference meta points into updated, so the hook may
      // edit that object but must not replace its metadata member.
      if (auto refused = hook_->BeforeWrite(ws, kind, &current->object, updated, Siblings(w, key))) return *refused;
      // The hook may have put back what the write left out (a status).
      if (updated == current->object) {
        current->owners = std::move(new_owners);
        return updated;
      }
    }
    meta["resourceVersion"] = std::to_string(++rv_);
    // Watch events carry the state before the change, so it is copied before being overwritten.
    Json previous = current->object;
    current->object = updated;
    current->owners = std::move(new_owners);
    Record(w, ws, "MODIFIED", kind, ns, updated, std::move(previous));
    return updated;
  }

  meta["uid"] = NewUid();
  meta["creationTimestamp"] = NowRfc3339();
  meta["generation"] = 1;
  if (owners != nullptr) {
    new_owners = *owners;
  } else {
    for (const auto& [path, value] : Leaves(updated)) new_owners[path] = options.field_manager;
  }
  if (options.dry_run) {
    // Nothing was stored, so the answer must not carry a version.
    meta.erase("resourceVersion");
    return updated;
  }
  if (hook_ != nullptr) {
    // The null pointer tells the hook that no object existed before.
    if (auto refused = hook_->BeforeWrite(ws, kind, nullptr, updated, Siblings(w, key))) return *refused;
  }
  // Comes after the hook, so that a refused create leaves no namespace behind, and before the
  // object takes its number. With rv_ at 9, a new namespace gets 10 and the object 11.
  if (kind.namespaced) EnsureNamespace(w, ws, ns);
  meta["resourceVersion"] = std::to_string(++rv_);
  // Runs before the object is stored because it may fill in the status. Namespaces seeded in a
  // child workspace get higher numbers than this object, but they go into the child's own history,
  // so each history stays in order.
  AfterCreate(ws, kind, updated);
  w.objects[key] = Stored{updated, std::move(new_owners)};
  Record(w, ws, "ADDED", kind, ns, updated);
  return updated;
}

// Creating a ResourceGroup opens a workspace below the current one and reports it in the status.
// Other kinds pass through untouched.
void KcpStore::AfterCreate(const std::string& ws, const KcpKind& kind, Json& object) {
  if (kind.group != "iam.orbikalabs.net" || kind.kind != "ResourceGroup") return;
  std::string child = ws + ":" + object["metadata"]["name"].get<std::string>();
  // May insert into workspaces_ while Commit still holds a reference to the parent workspace.
  // References into a std::map survive insertion.
  WorkspaceOrCreate(child);
  // "root:acme:dev:web" -> organization "acme", path "/dev/web".
  std::string rest = child.substr(5);
  std::string org = rest.substr(0, rest.find(':'));
  // What is left still begins with a colon, which becomes the leading slash.
  std::string path = rest.substr(org.size());
  for (char& c : path) {
    if (c == ':') c = '/';
  }
  // Other status fields the client sent are kept; a status that is missing or not an object is
  // replaced.
  Json& status = object["status"];
  if (!status.is_object()) status = Json::object();
  status["organization"] = org;
  status["fullPath"] = path;
  status["workspaceHash"] = Sha256Hex(child).substr(0, 16);
  status["conditions"] = Json::array({{{"type", "Ready"},
                                       {"status", "True"},
                                       {"reason", "Ready"},
                                       {"message", ""},
                                       {"lastTransitionTime", object["metadata"]["creationTimestamp"]}}});
}

// Removes the workspace of a deleted ResourceGroup together with everything nested below it.
// Objects in there go without events of their own and without asking the hook.
void KcpStore::AfterDelete(const std::string& ws, const KcpKind& kind, const Json& object) {
  if (kind.group != "iam.orbikalabs.net" || kind.kind != "ResourceGroup") return;
  std::string child = ws + ":" + object["metadata"]["name"].get<std::string>();
  for (auto it = workspaces_.begin(); it != workspaces_.end();) {
    // The colon keeps siblings apart: deleting "root:acme:dev" takes "root:acme:dev:web" along but
    // not "root:acme:devops".
    bool below = it->first == child || it->first.rfind(child + ":", 0) == 0;
    it = below ? workspaces_.erase(it) : std::next(it);
  }
  changed_.notify_all();
}

Outcome<Json> KcpStore::Create(const std::string& ws, const KcpKind& kind, const std::string& ns, Json object,
                               const WriteOptions& options) {
  if (auto err = CheckBody(kind, ns, "", object)) return *err;
  std::lock_guard lock(mu_);
  Workspace& w = WorkspaceOrCreate(ws);
  std::string name = object["metadata"]["name"];
  // Cluster-scoped kinds use an empty namespace in the key, whatever the caller passed, so lookups
  // must do the same.
  Key key{&kind, kind.namespaced ? ns : "", name};
  if (w.objects.count(key)) {
    ApiError exists =
        MakeApiError(409, fmt::format("{} \"{}\" already exists", kind.GroupResource(), name), Details(kind, name));
    // Code 409 was given the reason Conflict; a duplicate name has its own reason, which lets
    // clients tell it from a stale version.
    exists.reason = "AlreadyExists";
    return exists;
  }
  return Commit(w, ws, kind, key, nullptr, std::move(object), options);
}

Outcome<Json> KcpStore::Get(const std::string& ws, const KcpKind& kind, const std::string& ns,
                            const std::string& name) {
  std::lock_guard lock(mu_);
  // Because the workspace is created on access, a read of its "default" namespace succeeds even as
  // the very first request.
  const Workspace* w = &WorkspaceOrCreate(ws);
  auto it = w->objects.find(Key{&kind, kind.namespaced ? ns : "", name});
  if (it == w->objects.end()) return NotFound(kind, name);
  return it->second.object;
}

Outcome<Json> KcpStore::Update(const std::string& ws, const KcpKind& kind, const std::string& ns,
                               const std::string& name, Json object, const WriteOptions& options) {
  if (auto err = CheckBody(kind, ns, name, object)) return *err;
  std::lock_guard lock(mu_);
  Workspace& w = WorkspaceOrCreate(ws);
  Key key{&kind, kind.namespaced ? ns : "", name};
  auto it = w.objects.find(key);
  if (it == w.objects.end()) return NotFound(kind, name);
  std::string rv = StringAt(object, "metadata", "resourceVersion");
  // The version is an optional precondition. With 12 stored, sending 11 is refused, while sending
  // none overwrites unconditionally.
  if (!rv.empty() && rv != StringAt(it->second.object, "metadata", "resourceVersion")) {
    return Conflict(kind, name,
                    "the object has been modified; please apply your changes to the latest version and try again");
  }
  return Commit(w, ws, kind, key, &it->second, std::move(object), options);
}

Outcome<Json> KcpStore::Patch(const std::string& ws, const KcpKind& kind, const std::string& ns,
                              const std::string& name, PatchType type, const Json& patch, const WriteOptions& options) {
  std::lock_guard lock(mu_);
  Workspace& w = WorkspaceOrCreate(ws);
  Key key{&kind, kind.namespaced ? ns : "", name};
  auto it = w.objects.find(key);
  if (it == w.objects.end()) return NotFound(kind, name);
  const Json& current = it->second.object;
  Json result;
  if (type == PatchType::kJson) {
    if (!patch.is_array()) return MakeApiError(400, "a JSON patch must be a list of operations");
    try {
      // The patch is applied to a copy, so an operation failing halfway leaves the stored object
      // untouched.
      result = current.patch(patch);
    } catch (const std::exception& e) {
      return MakeApiError(422, fmt::format("the JSON patch could not be applied: {}", e.what()));
    }
  } else {
    if (!patch.is_object()) return MakeApiError(400, "a merge patch must be a JSON object");
    result = current;
    // In a merge patch null removes a key, and lists are replaced as a whole.
    result.merge_patch(patch);
  }
  if (!result.is_object()) return MakeApiError(422, "the patched object is not a JSON object");
  // Read from the patched result, not the patch. A patch that leaves the version alone carries the
  // current one and passes; one that sets it turns it into a precondition.
  std::string rv = StringAt(result, "metadata", "resourceVersion");
  if (!rv.empty() && rv != StringAt(current, "metadata", "resourceVersion")) {
    return Conflict(kind, name,
                    "the object has been modified; please apply your changes to the latest version and try again");
  }
  // Runs last because the patch alone need not be a complete object. It also refuses a patch that
  // changes the name or the namespace.
  if (auto err = CheckBody(kind, ns, name, result)) return *err;
  return Commit(w, ws, kind, key, &it->second, std::move(result), options);
}

// Server-side apply: the manager sends the full set of fields it wants. Fields it owned before and
// now omits are removed, fields of others stay, and changing a field that another manager owns
// needs force.
Outcome<Json> KcpStore::Apply(const std::string& ws, const KcpKind& kind, const std::string& ns,
                              const std::string& name, Json applied, bool force, const WriteOptions& options) {
  if (auto err = CheckBody(kind, ns, name, applied)) return *err;
  std::lock_guard lock(mu_);
  Workspace& w = WorkspaceOrCreate(ws);
  Key key{&kind, kind.namespaced ? ns : "", name};
  auto applied_leaves = Leaves(applied);
  auto it = w.objects.find(key);
  if (it == w.objects.end()) {
    std::map<std::string, std::string> owners;
    for (const auto& [path, v] : applied_leaves) owners[path] = options.field_manager;
    // The object does not exist yet, so apply acts as a create and the manager owns each leaf it
    // sent.
    return Commit(w, ws, kind, key, nullptr, std::move(applied), options, &owners);
  }
  Stored& stored = it->second;
  auto current_leaves = Leaves(stored.object);
  std::vector<std::pair<std::string, std::string>> conflicts;  // manager, field
  for (const auto& [path, value] : applied_leaves) {
    auto owner = stored.owners.find(path);
    auto cur = current_leaves.find(path);
    // A conflict needs both a foreign owner and a different value. If "a" owns size = 2, then "b"
    // may apply 2 and becomes the owner, but applying 3 gives 409 unless forced.
    if (owner != stored.owners.end() && owner->second != options.field_manager && cur != current_leaves.end() &&
        cur->second != value) {
      conflicts.emplace_back(owner->second, DottedPath(path));
    }
  }
  if (!conflicts.empty() && !force) {
    std::string message =
        fmt::format("Apply failed with {} conflict{}:", conflicts.size(), conflicts.size() == 1 ? "" : "s");
    Json causes = Json::array();
    for (size_t i = 0; i < conflicts.size(); ++i) {
      const auto& [manager, field] = conflicts[i];
      message += fmt::format("{} conflict with \"{}\": {}", i == 0 ? "" : ";", manager, field);
      causes.push_back({{"reason", "FieldManagerConflict"},
                        {"message", fmt::format("conflict with \"{}\"", manager)},
                        {"field", field}});
    }
    Json details = Details(kind, name);
    details["causes"] = causes;
    return MakeApiError(409, message, details);
  }
  // Object and owners are edited as copies, so an exception during the merge leaves the store
  // unchanged.
  Json result = stored.object;
  std::map<std::string, std::string> owners = stored.owners;
  try {
    // Dropped fields must go before the new ones are merged. If the manager replaces /spec/a by
    // /spec/a/b, erasing /spec/a afterwards would take the new field with it.
    for (auto o = owners.begin(); o != owners.end();) {
      if (o->second == options.field_manager && !applied_leaves.count(o->first)) {
        EraseAt(result, o->first);
        o = owners.erase(o);
      } else {
        ++o;
      }
    }
    for (const auto& [path, value] : applied_leaves) {
      Pointer p(path);
      // A scalar standing where the applied object nests fields is replaced.
      Pointer parent = p.parent_pointer();
      std::vector<Pointer> chain;
      // Lists the ancestors from the top down, for /spec/a/b first /spec and then /spec/a, so that
      // a parent is an object before its child is looked at.
      for (Pointer q = parent; !q.empty(); q = q.parent_pointer()) chain.insert(chain.begin(), q);
      for (const auto& q : chain) {
        if (result.contains(q) && !result[q].is_object()) result[q] = Json::object();
      }
      result[p] = value;
      owners[path] = options.field_manager;
    }
  } catch (const std::exception& e) {
    return MakeApiError(422, fmt::format("the applied configuration could not be merged: {}", e.what()));
  }
  // Replacing a value can remove fields nested below it that others owned. If /spec/a becomes a
  // number, the owner entry for /spec/a/b has to go.
  for (auto o = owners.begin(); o != owners.end();) {
    o = result.contains(Pointer(o->first)) ? std::next(o) : owners.erase(o);
  }
  return Commit(w, ws, kind, key, &stored, std::move(result), options, &owners);
}

// On success kept tells whether the object is still stored because the hook asked for that. It is
// left unwritten when the call ends early with an error or as a dry run.
Outcome<Json> KcpStore::Delete(const std::string& ws, const KcpKind& kind, const std::string& ns,
                               const std::string& name, const Json& preconditions, bool dry_run, bool* kept) {
  std::lock_guard lock(mu_);
  // Unlike the reads and writes above, this does not create the workspace; an unknown one simply
  // answers not found.
  Workspace* w = FindWorkspace(ws);
  if (w == nullptr) return NotFound(kind, name);
  Key key{&kind, kind.namespaced ? ns : "", name};
  auto it = w->objects.find(key);
  if (it == w->objects.end()) return NotFound(kind, name);
  Json object = it->second.object;
  // Anything but an object means no preconditions. They are tested before the dry run returns, so
  // a dry run reports their failure too.
  if (preconditions.is_object()) {
    std::string uid = preconditions.value("uid", "");
    std::string rv = preconditions.value("resourceVersion", "");
    std::string cur_uid = StringAt(object, "metadata", "uid");
    std::string cur_rv = StringAt(object, "metadata", "resourceVersion");
    if (!uid.empty() && uid != cur_uid) {
      return Conflict(
          kind, name,
          fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}", uid, cur_uid));
    }
    if (!rv.empty() && rv != cur_rv) {
      return Conflict(
          kind, name,
          fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion in object meta: {}",
                      rv, cur_rv));
    }
  }
  if (dry_run) return object;
  return DeleteStored(*w, ws, kind, it, kept);
}

// Collects the other objects of the same kind from every namespace of the workspace. The pointers
// lead into the store and hold only until one of those objects is erased.
std::vector<const Json*> KcpStore::Siblings(const Workspace& w, const Key& key) {
  std::vector<const Json*> out;
  for (const auto& [k, stored] : w.objects) {
    if (std::get<0>(k) == std::get<0>(key) && k != key) out.push_back(&stored.object);
  }
  return out;
}

// Expects a valid iterator into w.objects. It is no longer usable once the object has been erased.
Outcome<Json> KcpStore::DeleteStored(Workspace& w, const std::string& ws, const KcpKind& kind,
                                     std::map<Key, Stored>::iterator it, bool* kept) {
  if (kept != nullptr) *kept = false;
  // Copied, because erasing the entry destroys the original while the event still needs the
  // namespace.
  const Key key = it->first;
  Json object = it->second.object;
  if (hook_ != nullptr) {
    auto decision = hook_->BeforeDelete(ws, kind, object, Siblings(w, key));
    if (!decision.ok()) return *decision.error;
    if (*decision.value == DeleteDecision::kKeep) {
      if (kept != nullptr) *kept = true;
      Json& meta = object["metadata"];
      // A repeated delete keeps the first timestamp. The object is then unchanged, and the call
      // returns without a new version or event.
      if (!meta.contains("deletionTimestamp")) meta["deletionTimestamp"] = NowRfc3339();
      if (object == it->second.object) return object;
      meta["resourceVersion"] = std::to_string(++rv_);
      Json previous = std::move(it->second.object);
      it->second.object = object;
      Record(w, ws, "MODIFIED", kind, std::get<1>(key), object, std::move(previous));
      return object;
    }
  }
  w.objects.erase(it);
  // The deletion takes a version of its own, so a watcher that has already seen the last change
  // still receives it.
  object["metadata"]["resourceVersion"] = std::to_string(++rv_);
  Record(w, ws, "DELETED", kind, std::get<1>(key), object);
  AfterDelete(ws, kind, object);
  return object;
}

Outcome<ListResult> KcpStore::DeleteCollection(const std::string& ws, const KcpKind& kind, const std::string& ns,
                                               const Selector& selector, bool dry_run) {
  std::lock_guard lock(mu_);
  ListResult out;
  Workspace* w = FindWorkspace(ws);
  if (w != nullptr) {
    // Keys are collected first because deleting inside the loop would invalidate its iterator.
    std::vector<Key> keys;
    for (const auto& [key, stored] : w->objects) {
      // For a namespaced kind, an empty namespace means all of them.
      if (std::get<0>(key) != &kind || (kind.namespaced && !ns.empty() && std::get<1>(key) != ns)) continue;
      if (selector.Matches(stored.object)) keys.push_back(key);
    }
    for (const auto& key : keys) {
      auto it = w->objects.find(key);
      if (dry_run) {
        out.items.push_back(it->second.object);
        continue;
      }
      // AfterDelete may remove other workspaces, never this one. A refusal
      // of the write hook ends the deletion there.
      auto deleted = DeleteStored(*w, ws, kind, it);
      // Objects deleted earlier in the loop stay deleted; only the list of them is lost to the
      // caller.
      if (!deleted.ok()) return *deleted.error;
      out.items.push_back(std::move(*deleted.value));
    }
  }
  out.rv = rv_;
  return out;
}

ListResult KcpStore::List(const std::string& ws, const KcpKind& kind, const std::string& ns, const Selector& selector) {
  std::lock_guard lock(mu_);
  ListResult out;
  const Workspace* w = &WorkspaceOrCreate(ws);
  // Read after the workspace was created, since seeding moves the counter. Both happen under one
  // lock, so a watch from this version continues exactly where the list ends.
  out.rv = rv_;
  for (const auto& [key, stored] : w->objects) {
    if (std::get<0>(key) != &kind || (kind.namespaced && !ns.empty() && std::get<1>(key) != ns)) continue;
    if (selector.Matches(stored.object)) out.items.push_back(stored.object);
  }
  return out;
}

namespace {

constexpr const char* kRvRow = "resource-version";
constexpr const char* kWorkspaceRow = "workspace/";

}  // namespace

// Writes one row for the counter and one for each workspace, such as "workspace/root:acme". Kinds
// are saved by group, version and resource because their addresses mean nothing in another
// process. The event history is not saved.
StateRows KcpStore::SaveRows() const {
  std::lock_guard lock(mu_);
  StateRows rows;
  rows[kRvRow] = std::to_string(rv_);
  for (const auto& [ws, w] : workspaces_) {
    Json objects = Json::array();
    for (const auto& [key, stored] : w.objects) {
      const KcpKind* kind = std::get<0>(key);
      objects.push_back({{"group", kind->group},
                         {"version", kind->version},
                         {"resource", kind->resource},
                         {"namespace", std::get<1>(key)},
                         {"name", std::get<2>(key)},
                         {"object", stored.object},
                         {"owners", stored.owners}});
    }
    rows[kWorkspaceRow + ws] = Json{{"objects", std::move(objects)}}.dump();
  }
  return rows;
}

util::Status KcpStore::LoadRows(const StateRows& rows) {
  long rv = 0;
  // The new state is built aside and moved in only after every row was accepted, so a bad row
  // leaves the store as it was.
  std::map<std::string, Workspace> workspaces;
  for (const auto& [row, text] : rows) {
    // With exceptions off, broken JSON gives a discarded value, which then fails the type tests
    // below.
    Json value = Json::parse(text, nullptr, false);
    if (row == kRvRow) {
      if (!value.is_number_integer() || value.get<long>() < 0) {
        return util::Error(fmt::format("row {} is not a resource version", row));
      }
      rv = value.get<long>();
      continue;
    }
    if (row.rfind(kWorkspaceRow, 0) != 0) return util::Error(fmt::format("unknown row {}", row));
    const std::string ws = row.substr(std::string_view(kWorkspaceRow).size());
    if (ws.rfind("root:", 0) != 0 || !value.is_object() || !value.contains("objects") || !value["objects"].is_array()) {
      return util::Error(fmt::format("row {} is not a workspace", row));
    }
    Workspace& w = workspaces[ws];
    for (const auto& entry : value["objects"]) {
      // Missing or wrongly typed fields throw here and are reported with the name of their row.
      try {
        const KcpKind* kind =
            FindKindByResource(entry.at("group").get<std::string>(), entry.at("version").get<std::string>(),
                               entry.at("resource").get<std::string>());
        if (kind == nullptr) return util::Error(fmt::format("row {} holds an unknown kind", row));
        Stored stored{entry.at("object"), entry.at("owners").get<std::map<std::string, std::string>>()};
        if (!stored.object.is_object()) return util::Error(fmt::format("row {} holds an object that is not one", row));
        w.objects[Key{kind, entry.at("namespace").get<std::string>(), entry.at("name").get<std::string>()}] =
            std::move(stored);
      } catch (const Json::exception& e) {
        return util::Error(fmt::format("row {} is not a workspace ({})", row, e.what()));
      }
    }
  }
  std::lock_guard lock(mu_);
  rv_ = rv;
  workspaces_ = std::move(workspaces);
  // The history of changes before the restart is gone: a watch from an
  // older version gets 410 Expired and lists again.
  for (auto& [ws, w] : workspaces_) w.expired_before = rv_;
  return util::Ok();
}

// Shows each stored object to the hook as if newly created, so that it can rebuild its own state.
// Returns how many objects the hook altered and a message for each it refused; refused ones stay
// stored unchanged.
std::pair<int, std::vector<std::string>> KcpStore::ReplayToHook() {
  std::lock_guard lock(mu_);
  int changed = 0;
  std::vector<std::string> refused;
  if (hook_ == nullptr) return {changed, refused};
  for (auto& [ws, w] : workspaces_) {
    for (auto& [key, stored] : w.objects) {
      const KcpKind& kind = *std::get<0>(key);
      Json object = stored.object;
      if (auto error = hook_->BeforeWrite(ws, kind, nullptr, object, Siblings(w, key))) {
        refused.push_back(fmt::format("{} {} in {}: {}", kind.GroupResource(), std::get<2>(key), ws, error->message));
        continue;
      }
      // Objects the hook left alone get no new version and no event.
      if (object == stored.object) continue;
      ++changed;
      object["metadata"]["resourceVersion"] = std::to_string(++rv_);
      Json previous = std::move(stored.object);
      stored.object = object;
      Record(w, ws, "MODIFIED", kind, std::get<1>(key), object, std::move(previous));
    }
  }
  return {changed, refused};
}

// Returns the events of one kind newer than after_rv, waiting until some exist or the deadline
// passes. Running out of time gives an empty list, not an error.
Outcome<std::vector<WatchEvent>> KcpStore::WaitEvents(const std::string& ws, const KcpKind& kind, long after_rv,
                                                      std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  for (;;) {
    std::vector<WatchEvent> out;
    // Looked up again on each round, because waiting releases the lock and the workspace may have
    // appeared or been erased meanwhile. A workspace that does not exist is waited for.
    const Workspace* w = FindWorkspace(ws);
    if (w != nullptr) {
      if (after_rv < w->expired_before) {
        return MakeApiError(410, fmt::format("too old resource version: {} ({})", after_rv, w->expired_before + 1));
      }
      for (const auto& e : w->events) {
        if (e.rv > after_rv && e.kind == &kind) out.push_back(e);
      }
    }
    // The history is read before the clock, so a deadline already past turns the call into a plain
    // poll.
    if (!out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
    // A wake-up may concern another workspace or kind, or be spurious, so the loop checks
    // everything again.
    changed_.wait_until(lock, deadline);
  }
}

}  // namespace orbika::fakes
