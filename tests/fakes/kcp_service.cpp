#include "kcp_service.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>

#include "http_util.h"
#include "yaml_json.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kAggregatedType[] = "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList";
// Not plain "application/json", so the HTTP library never gzips the stream
// (which would hold events back in the compressor).
constexpr char kWatchType[] = "application/json;stream=watch";
const std::vector<std::string> kVerbs = {"create", "delete", "deletecollection", "get",
                                         "list",   "patch",  "update",           "watch"};

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// True when one media range of the Accept header is application/json with
// exactly these parameters among its own.
bool Accepts(const httplib::Request& req, const std::map<std::string, std::string>& params) {
  for (const auto& range : Split(req.get_header_value("Accept"), ',')) {
    auto parts = Split(range, ';');
    if (Lower(Trim(parts[0])) != "application/json") continue;
    std::map<std::string, std::string> have;
    for (size_t i = 1; i < parts.size(); ++i) {
      auto eq = parts[i].find('=');
      if (eq != std::string::npos) have[Lower(Trim(parts[i].substr(0, eq)))] = Trim(parts[i].substr(eq + 1));
    }
    bool all = std::all_of(params.begin(), params.end(), [&](const auto& p) {
      auto it = have.find(p.first);
      return it != have.end() && it->second == p.second;
    });
    if (all) return true;
  }
  return false;
}

bool WantsAggregated(const httplib::Request& req) {
  return Accepts(req, {{"g", "apidiscovery.k8s.io"}, {"v", "v2"}, {"as", "APIGroupDiscoveryList"}});
}

bool WantsTable(const httplib::Request& req) {
  return Accepts(req, {{"g", "meta.k8s.io"}, {"v", "v1"}, {"as", "Table"}});
}

void SendObject(httplib::Response& res, int code, const Json& body, const char* type = "application/json") {
  res.status = code;
  res.set_content(Dump(body), type);
}

Json StatusBody(const ApiError& e) {
  Json body{{"kind", "Status"},    {"apiVersion", "v1"},   {"metadata", Json::object()},
            {"status", "Failure"}, {"message", e.message}, {"reason", e.reason},
            {"code", e.code}};
  if (!e.details.empty()) body["details"] = e.details;
  return body;
}

void SendStatus(httplib::Response& res, const ApiError& e) { SendObject(res, e.code, StatusBody(e)); }

void SendStatus(httplib::Response& res, int code, std::string message) {
  SendStatus(res, MakeApiError(code, std::move(message)));
}

std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02X}", c);
  return out;
}

// The short age text of server tables: "45s", "3m20s", "5h", "2d3h", "400d", "3y12d".
std::string HumanAge(long seconds) {
  if (seconds < 0) seconds = 0;
  long minutes = seconds / 60, hours = minutes / 60, days = hours / 24, years = days / 365;
  if (seconds < 120) return fmt::format("{}s", seconds);
  if (minutes < 10)
    return seconds % 60 == 0 ? fmt::format("{}m", minutes) : fmt::format("{}m{}s", minutes, seconds % 60);
  if (minutes < 180) return fmt::format("{}m", minutes);
  if (hours < 8) return minutes % 60 == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, minutes % 60);
  if (hours < 48) return fmt::format("{}h", hours);
  if (hours < 192) return hours % 24 == 0 ? fmt::format("{}d", days) : fmt::format("{}d{}h", days, hours % 24);
  if (days < 730) return fmt::format("{}d", days);
  if (years < 8) return days % 365 == 0 ? fmt::format("{}y", years) : fmt::format("{}y{}d", years, days % 365);
  return fmt::format("{}y", years);
}

long SecondsSince(const std::string& rfc3339) {
  std::tm tm{};
  if (strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return 0;
  return static_cast<long>(std::time(nullptr) - timegm(&tm));
}

const Json* At(const Json& obj, const std::string& dotted) {
  const Json* cur = &obj;
  for (const auto& key : Split(dotted, '.')) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string CellText(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return Dump(*v);
}

Json TableOf(const KcpKind& kind, const std::vector<Json>& items, long rv, const std::string& include) {
  Json columns = Json::array();
  auto column = [&](const std::string& name, const std::string& format, const std::string& description) {
    columns.push_back(
        {{"name", name}, {"type", "string"}, {"format", format}, {"description", description}, {"priority", 0}});
  };
  column("NAME", "name", "Name must be unique within a namespace.");
  for (const auto& c : kind.columns) column(c.name, "", "The object's " + c.path + ".");
  if (kind.has_conditions) column("READY", "", "Status of the Ready condition.");
  column("AGE", "", "Time since the object was created.");
  Json rows = Json::array();
  for (const auto& obj : items) {
    Json cells = Json::array();
    cells.push_back(obj["metadata"].value("name", ""));
    for (const auto& c : kind.columns) {
      const Json* v = At(obj, c.path);
      if (c.format == "size") {
        cells.push_back(v != nullptr && v->is_object() ? CellText(At(*v, "amount")) + CellText(At(*v, "unit")) : "");
      } else {
        cells.push_back(CellText(v));
      }
    }
    if (kind.has_conditions) {
      std::string ready;
      if (const Json* conds = At(obj, "status.conditions"); conds != nullptr && conds->is_array()) {
        for (const auto& c : *conds) {
          if (c.is_object() && c.value("type", "") == "Ready") {
            ready = c.value("status", "");
            break;
          }
        }
      }
      cells.push_back(ready);
    }
    cells.push_back(HumanAge(SecondsSince(obj["metadata"].value("creationTimestamp", ""))));
    Json row{{"cells", cells}};
    if (include == "Object") {
      row["object"] = obj;
    } else if (include != "None") {
      row["object"] = {
          {"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", obj["metadata"]}};
    }
    rows.push_back(std::move(row));
  }
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", std::to_string(rv)}}},
          {"columnDefinitions", columns},
          {"rows", rows}};
}

// ---- discovery -------------------------------------------------------------

Json AggregatedResource(const KcpKind& k) {
  Json kind_ref{{"group", k.group}, {"version", k.version}, {"kind", k.kind}};
  Json r{
      {"resource", k.resource},
      {"responseKind", kind_ref},
      {"scope", k.namespaced ? "Namespaced" : "Cluster"},
      {"singularResource", k.singular},
      {"verbs", kVerbs},
      {"subresources",
       Json::array({{{"subresource", "status"}, {"responseKind", kind_ref}, {"verbs", {"get", "patch", "update"}}}})}};
  if (!k.short_names.empty()) r["shortNames"] = k.short_names;
  return r;
}

Json AggregatedList(bool core) {
  Json items = Json::array();
  if (core) {
    Json resources = Json::array();
    for (const auto* k : KindsOf("", "v1")) resources.push_back(AggregatedResource(*k));
    items.push_back(
        {{"metadata", {{"creationTimestamp", nullptr}}},
         {"versions", Json::array({{{"version", "v1"}, {"resources", resources}, {"freshness", "Current"}}})}});
  } else {
    for (const auto& gv : KcpGroupVersions()) {
      Json resources = Json::array();
      for (const auto* k : KindsOf(gv.group, gv.version)) resources.push_back(AggregatedResource(*k));
      items.push_back(
          {{"metadata", {{"name", gv.group}, {"creationTimestamp", nullptr}}},
           {"versions", Json::array({{{"version", gv.version}, {"resources", resources}, {"freshness", "Current"}}})}});
    }
  }
  return {{"kind", "APIGroupDiscoveryList"},
          {"apiVersion", "apidiscovery.k8s.io/v2"},
          {"metadata", Json::object()},
          {"items", items}};
}

Json ResourceList(const std::string& group, const std::string& version) {
  Json resources = Json::array();
  for (const auto* k : KindsOf(group, version)) {
    Json r{{"name", k->resource},
           {"singularName", k->singular},
           {"namespaced", k->namespaced},
           {"kind", k->kind},
           {"verbs", kVerbs}};
    if (!k->short_names.empty()) r["shortNames"] = k->short_names;
    resources.push_back(std::move(r));
    resources.push_back({{"name", k->resource + "/status"},
                         {"singularName", ""},
                         {"namespaced", k->namespaced},
                         {"kind", k->kind},
                         {"verbs", {"get", "patch", "update"}}});
  }
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", group.empty() ? version : group + "/" + version},
          {"resources", resources}};
}

Json ApiGroup(const std::string& group) {
  Json versions = Json::array();
  for (const auto& gv : KcpGroupVersions()) {
    if (gv.group == group) versions.push_back({{"groupVersion", gv.group + "/" + gv.version}, {"version", gv.version}});
  }
  if (versions.empty()) return nullptr;
  return {{"kind", "APIGroup"},
          {"apiVersion", "v1"},
          {"name", group},
          {"versions", versions},
          {"preferredVersion", versions[0]}};
}

Json VersionInfo() {
  return {{"major", "1"},
          {"minor", "31"},
          {"gitVersion", "v1.31.0+orbika-fake"},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2025-01-01T00:00:00Z"},
          {"goVersion", "go1.22.0"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

// ---- OpenAPI v3 ------------------------------------------------------------

std::string SchemaName(const KcpKind& k, const std::string& kind) {
  if (k.group.empty()) return "io.k8s.api.core.v1." + kind;
  // "compute.orbikalabs.net" -> "net.orbikalabs.compute"
  auto labels = Split(k.group, '.');
  std::reverse(labels.begin(), labels.end());
  std::string out;
  for (const auto& l : labels) out += l + ".";
  return out + k.version + "." + kind;
}

Json Ref(const std::string& name) { return {{"$ref", "#/components/schemas/" + name}}; }

Json GvkExtension(const KcpKind& k, const std::string& kind) {
  return {{"group", k.group}, {"version", k.version}, {"kind", kind}};
}

Json QueryParam(const char* name, const char* type, const char* description) {
  return {{"name", name},
          {"in", "query"},
          {"description", description},
          {"schema", {{"type", type}}},
          {"uniqueItems", true}};
}

Json PathParam(const char* name, const char* description) {
  return {{"name", name},
          {"in", "path"},
          {"required", true},
          {"description", description},
          {"schema", {{"type", "string"}}},
          {"uniqueItems", true}};
}

Json Operation(const KcpKind& k, const std::string& action, const std::string& kind_for_gvk, const Json& response,
               std::vector<Json> params, const Json& request_types = nullptr) {
  std::string id = action + k.kind;
  Json op{{"operationId", id},
          {"x-kubernetes-action", action},
          {"x-kubernetes-group-version-kind", GvkExtension(k, kind_for_gvk)},
          {"parameters", params},
          {"responses",
           {{"200", {{"description", "OK"}, {"content", {{"application/json", {{"schema", response}}}}}}},
            {"401", {{"description", "Unauthorized"}}}}}};
  if (!request_types.is_null()) {
    Json content = Json::object();
    for (const auto& t : request_types) content[t.get<std::string>()] = {{"schema", response}};
    op["requestBody"] = {{"content", content}, {"required", true}};
  }
  return op;
}

Json OpenApiDocument(const std::string& group, const std::string& version) {
  Json paths = Json::object();
  Json schemas = Json::object();
  const char* meta = "io.k8s.apimachinery.pkg.apis.meta.v1.";
  Json string_map{{"type", "object"}, {"additionalProperties", {{"type", "string"}, {"default", ""}}}};
  schemas[std::string(meta) + "ObjectMeta"] = {
      {"type", "object"},
      {"properties",
       {{"name", {{"type", "string"}}},
        {"generateName", {{"type", "string"}}},
        {"namespace", {{"type", "string"}}},
        {"uid", {{"type", "string"}}},
        {"resourceVersion", {{"type", "string"}}},
        {"generation", {{"type", "integer"}, {"format", "int64"}}},
        {"creationTimestamp", {{"type", "string"}, {"format", "date-time"}}},
        {"deletionTimestamp", {{"type", "string"}, {"format", "date-time"}}},
        {"labels", string_map},
        {"annotations", string_map},
        {"finalizers", {{"type", "array"}, {"items", {{"type", "string"}, {"default", ""}}}}},
        {"ownerReferences",
         {{"type", "array"}, {"items", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}},
        {"managedFields",
         {{"type", "array"}, {"items", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}};
  schemas[std::string(meta) + "ListMeta"] = {{"type", "object"},
                                             {"properties",
                                              {{"resourceVersion", {{"type", "string"}}},
                                               {"continue", {{"type", "string"}}},
                                               {"remainingItemCount", {{"type", "integer"}, {"format", "int64"}}}}}};
  schemas[std::string(meta) + "Status"] = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  schemas[std::string(meta) + "Patch"] = {{"type", "object"}};
  Json free_object{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};

  for (const auto* kp : KindsOf(group, version)) {
    const KcpKind& k = *kp;
    Json properties{
        {"apiVersion", {{"type", "string"}}},
        {"kind", {{"type", "string"}}},
        {"metadata", {{"allOf", Json::array({Ref(std::string(meta) + "ObjectMeta")})}, {"default", Json::object()}}}};
    if (k.group.empty() && k.kind == "Secret") {
      properties["data"] = {{"type", "object"}, {"additionalProperties", {{"type", "string"}, {"format", "byte"}}}};
      properties["stringData"] = string_map;
      properties["type"] = {{"type", "string"}};
      properties["immutable"] = {{"type", "boolean"}};
    } else if (k.group.empty() && k.kind == "ConfigMap") {
      properties["data"] = string_map;
      properties["binaryData"] = {{"type", "object"},
                                  {"additionalProperties", {{"type", "string"}, {"format", "byte"}}}};
      properties["immutable"] = {{"type", "boolean"}};
    } else {
      properties["spec"] = free_object;
      properties["status"] = free_object;
    }
    std::string name = SchemaName(k, k.kind);
    std::string list_name = SchemaName(k, k.kind + "List");
    schemas[name] = {{"type", "object"},
                     {"description", k.kind + " of " + k.GroupVersion()},
                     {"properties", properties},
                     {"x-kubernetes-group-version-kind", Json::array({GvkExtension(k, k.kind)})}};
    schemas[list_name] = {
        {"type", "object"},
        {"required", {"items"}},
        {"properties",
         {{"apiVersion", {{"type", "string"}}},
          {"kind", {{"type", "string"}}},
          {"metadata", {{"allOf", Json::array({Ref(std::string(meta) + "ListMeta")})}, {"default", Json::object()}}},
          {"items", {{"type", "array"}, {"items", Ref(name)}}}}},
        {"x-kubernetes-group-version-kind", Json::array({GvkExtension(k, k.kind + "List")})}};

    Json write_params = Json::array({QueryParam("dryRun", "string", "When present, do not persist the change."),
                                     QueryParam("fieldManager", "string", "Name of the actor making the change."),
                                     QueryParam("fieldValidation", "string", "Ignore, Warn or Strict.")});
    std::vector<Json> list_params = {QueryParam("fieldSelector", "string", "Selects by fields."),
                                     QueryParam("labelSelector", "string", "Selects by labels."),
                                     QueryParam("resourceVersion", "string", "Resource version to list or watch from."),
                                     QueryParam("timeoutSeconds", "integer", "Timeout of a watch."),
                                     QueryParam("watch", "boolean", "Watch for changes.")};
    std::vector<Json> writes(write_params.begin(), write_params.end());
    std::vector<Json> patch_params = writes;
    patch_params.push_back(QueryParam("force", "boolean", "Take over conflicting fields of an apply."));
    Json types_put = Json::array({"application/json", "application/yaml"});
    Json types_patch = Json::array({"application/json-patch+json", "application/merge-patch+json",
                                    "application/strategic-merge-patch+json", "application/apply-patch+yaml"});

    std::string base = k.ApiPrefix() + (k.namespaced ? "/namespaces/{namespace}/" : "/") + k.resource;
    Json scope_params = Json::array();
    if (k.namespaced) scope_params.push_back(PathParam("namespace", "The namespace."));
    Json collection{
        {"get", Operation(k, "list", k.kind, Ref(list_name), list_params)},
        {"post", Operation(k, "post", k.kind, Ref(name), writes, types_put)},
        {"delete", Operation(k, "deletecollection", k.kind, Ref(std::string(meta) + "Status"), list_params)},
        {"parameters", scope_params}};
    Json item_params = scope_params;
    item_params.push_back(PathParam("name", "The object's name."));
    Json item{{"get", Operation(k, "get", k.kind, Ref(name), {})},
              {"put", Operation(k, "put", k.kind, Ref(name), writes, types_put)},
              {"patch", Operation(k, "patch", k.kind, Ref(name), patch_params, types_patch)},
              {"delete", Operation(k, "delete", k.kind, Ref(std::string(meta) + "Status"), writes)},
              {"parameters", item_params}};
    paths[base] = collection;
    paths[base + "/{name}"] = item;
  }
  return {{"openapi", "3.0.0"},
          {"info", {{"title", "orbika control plane"}, {"version", "v1.31.0"}}},
          {"paths", paths},
          {"components", {{"schemas", schemas}}}};
}

// Group versions of the OpenAPI index: "api/v1", "apis/<g>/<v>".
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> OpenApiGroupVersions() {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> out;
  out.push_back({"api/v1", {"", "v1"}});
  for (const auto& gv : KcpGroupVersions())
    out.push_back({"apis/" + gv.group + "/" + gv.version, {gv.group, gv.version}});
  return out;
}

// Answers /openapi/v3[/...] (`sub` is what follows "/openapi/v3"); false when
// the path is not one of them.
bool ServeOpenApi(const std::string& prefix, const std::string& sub, httplib::Response& res) {
  if (sub.empty() || sub == "/") {
    Json paths = Json::object();
    for (const auto& [key, gv] : OpenApiGroupVersions()) {
      std::string hash = Sha256Hex(Dump(OpenApiDocument(gv.first, gv.second)));
      paths[key] = {{"serverRelativeURL", prefix + "/openapi/v3/" + key + "?hash=" + hash}};
    }
    SendObject(res, 200, {{"paths", paths}});
    return true;
  }
  for (const auto& [key, gv] : OpenApiGroupVersions()) {
    if (sub == "/" + key) {
      SendObject(res, 200, OpenApiDocument(gv.first, gv.second));
      return true;
    }
  }
  return false;
}

// A path names a workspace when it is "root:" and an organization name;
// nested names that no workspace can have are left to the existence check,
// which refuses them like any other workspace that is not there.
bool ValidWorkspace(const std::string& ws) {
  auto parts = Split(ws, ':');
  if (parts.size() < 2 || parts[0] != "root") return false;
  const std::string& org = parts[1];
  return !org.empty() && org.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos;
}

// The field manager of a write: the fieldManager parameter, else the user
// agent's product name, as Kubernetes servers default it.
std::string FieldManager(const httplib::Request& req) {
  std::string manager = Param(req, "fieldManager");
  if (!manager.empty()) return manager;
  std::string agent = req.get_header_value("User-Agent");
  agent = agent.substr(0, agent.find('/'));
  return agent.empty() ? "unknown" : agent;
}

// Nesting deeper than any object of ours is refused before parsing: the
// JSON library and the field walks recurse, and a crafted body must not
// exhaust the stack.
constexpr int kMaxDepth = 64;

bool TooDeep(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

Json ParseJson(const std::string& text) {
  if (TooDeep(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

// Delete options come in the body (an empty body is no options); false when
// the body is not a JSON object.
bool DeleteOptions(const httplib::Request& req, Json* options) {
  *options = Json::object();
  if (req.body.empty()) return true;
  *options = ParseJson(req.body);
  return !options->is_discarded() && options->is_object();
}

// A dry run is asked for in the query or in the delete options.
bool IsDryRun(const httplib::Request& req, const Json& options) {
  if (Param(req, "dryRun") == "All") return true;
  auto it = options.find("dryRun");
  return it != options.end() && it->is_array() && std::find(it->begin(), it->end(), "All") != it->end();
}

Outcome<Json> ParseBody(const httplib::Request& req, bool yaml) {
  std::string type = Lower(req.get_header_value("Content-Type"));
  if (yaml || type.find("yaml") != std::string::npos) {
    auto doc = YamlToJson(req.body);
    if (!doc) return MakeApiError(400, doc.error().message());
    return *doc;
  }
  if (TooDeep(req.body))
    return MakeApiError(400, fmt::format("the request body nests deeper than {} levels", kMaxDepth));
  Json doc = Json::parse(req.body, nullptr, false);
  if (doc.is_discarded()) return MakeApiError(400, "the request body is not valid JSON");
  return doc;
}

}  // namespace

struct KcpService::Target {
  const KcpKind* kind = nullptr;
  std::string ns;  // empty for cluster-scoped kinds and lists across namespaces
  bool all_namespaces = false;
  std::string name;
};

void KcpService::Handle(const httplib::Request& req, httplib::Response& res) {
  auto fault = platform_.config.TakeKcpFault(req.method, req.path);
  if (fault && fault->status != 0) {
    SendStatus(res, fault->status, fmt::format("injected fault for {} {}", req.method, req.path));
    if (fault->retry_after >= 0) res.set_header("Retry-After", std::to_string(fault->retry_after));
  } else {
    try {
      Serve(req, res);
    } catch (const std::exception& e) {
      SendStatus(res, 500, std::string("the fake control plane failed: ") + e.what());
    }
  }
  if (fault && fault->truncate_body && !res.body.empty()) {
    // The full length is announced, half the body is sent, then the
    // connection is dropped.
    auto body = std::make_shared<std::string>(std::move(res.body));
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    res.set_content_provider(body->size(), type, [body](size_t offset, size_t, httplib::DataSink& sink) {
      size_t half = body->size() / 2;
      if (offset < half) sink.write(body->data() + offset, half - offset);
      return false;
    });
  }
}

void KcpService::Serve(const httplib::Request& req, httplib::Response& res) {
  // Authentication comes first, for every path.
  std::optional<TokenSubject> subject = issuer_.Authenticate(BearerToken(req));
  if (!subject) return SendStatus(res, 401, "Unauthorized");

  const std::string& path = req.path;
  if (path.rfind("/openapi/v3", 0) == 0) {
    if (req.method != "GET") return SendStatus(res, 405, "only GET is served here");
    if (!ServeOpenApi("", path.substr(11), res))
      SendStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  if (path.rfind("/clusters/", 0) != 0) return SendStatus(res, 404, "the server could not find the requested resource");
  std::string rest = path.substr(10);
  size_t slash = rest.find('/');
  std::string ws = rest.substr(0, slash);
  rest = slash == std::string::npos ? "" : rest.substr(slash);
  if (!ValidWorkspace(ws)) return SendStatus(res, 404, fmt::format("\"{}\" is not a workspace path", ws));

  std::string org = Split(ws, ':')[1];
  auto denied = [&](const std::string& why) {
    SendStatus(res, 403,
               fmt::format("access to workspace \"{}\" is forbidden for user \"{}\": {}", ws, subject->username, why));
  };
  if (std::find(subject->groups.begin(), subject->groups.end(), org) == subject->groups.end()) {
    return denied(fmt::format("not a member of organization \"{}\"", org));
  }
  FakeConfig config = platform_.config.Get();
  if (auto it = config.forbidden_workspaces.find(subject->username); it != config.forbidden_workspaces.end()) {
    for (const auto& f : it->second) {
      if (ws == f || ws.rfind(f + ":", 0) == 0) return denied("access is not granted");
    }
  }
  if (!store_.WorkspaceExists(ws)) return denied("the workspace does not exist");
  ServeWorkspace(req, res, ws, rest);
}

void KcpService::ServeWorkspace(const httplib::Request& req, httplib::Response& res, const std::string& ws,
                                const std::string& rest) {
  auto segs = Split(rest.empty() ? "" : rest.substr(1), '/');
  if (!segs.empty() && segs.back().empty()) segs.pop_back();  // a trailing "/"
  auto not_found = [&] { SendStatus(res, 404, "the server could not find the requested resource"); };
  if (segs.empty()) return not_found();
  bool get = req.method == "GET";
  // Read per request, so a PATCH of /_fake/config switches discovery forms
  // between two runs of a client against the same server.
  auto aggregated = [&] { return WantsAggregated(req) && platform_.config.Get().aggregated_discovery; };

  if (segs[0] == "version" && segs.size() == 1)
    return get ? SendObject(res, 200, VersionInfo()) : SendStatus(res, 405, "only GET");
  if (segs[0] == "openapi") {
    if (segs.size() >= 2 && segs[1] == "v3" && get) {
      if (ServeOpenApi("/clusters/" + ws, rest.substr(std::string("/openapi/v3").size()), res)) return;
    }
    return not_found();
  }

  std::string group, version;
  size_t first;
  if (segs[0] == "api") {
    if (segs.size() == 1) {
      if (!get) return SendStatus(res, 405, "only GET");
      if (aggregated()) return SendObject(res, 200, AggregatedList(true), kAggregatedType);
      return SendObject(
          res, 200,
          {{"kind", "APIVersions"},
           {"versions", {"v1"}},
           {"serverAddressByClientCIDRs",
            Json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", req.get_header_value("Host")}}})}});
    }
    if (segs[1] != "v1") return not_found();
    version = "v1";
    first = 2;
  } else if (segs[0] == "apis") {
    if (segs.size() == 1) {
      if (!get) return SendStatus(res, 405, "only GET");
      if (aggregated()) return SendObject(res, 200, AggregatedList(false), kAggregatedType);
      Json groups = Json::array();
      for (const auto& gv : KcpGroupVersions()) {
        if (groups.empty() || groups.back()["name"] != gv.group) groups.push_back(ApiGroup(gv.group));
      }
      for (auto& g : groups) {
        g.erase("kind");
        g.erase("apiVersion");
      }
      return SendObject(res, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
    }
    group = segs[1];
    if (segs.size() == 2) {
      Json g = ApiGroup(group);
      if (g.is_null()) return not_found();
      return get ? SendObject(res, 200, g) : SendStatus(res, 405, "only GET");
    }
    version = segs[2];
    first = 3;
  } else {
    return not_found();
  }
  if (KindsOf(group, version).empty()) return not_found();
  if (segs.size() == first)
    return get ? SendObject(res, 200, ResourceList(group, version)) : SendStatus(res, 405, "only GET");

  // {prefix}/namespaces/<ns>/<resource>[/<name>[/status]], {prefix}/<resource>[/<name>[/status]]
  std::vector<std::string> p(segs.begin() + static_cast<long>(first), segs.end());
  Target t;
  size_t name_at;
  if (p[0] == "namespaces" && p.size() >= 3) {
    t.kind = FindKindByResource(group, version, p[2]);
    if (t.kind == nullptr || !t.kind->namespaced) return not_found();
    t.ns = p[1];
    name_at = 3;
  } else {
    t.kind = FindKindByResource(group, version, p[0]);
    if (t.kind == nullptr) return not_found();
    t.all_namespaces = t.kind->namespaced;
    name_at = 1;
  }
  if (p.size() > name_at) t.name = p[name_at];
  if (p.size() > name_at + 2 || (p.size() == name_at + 2 && p[name_at + 1] != "status")) return not_found();
  if (t.all_namespaces && !t.name.empty()) return not_found();
  ServeResource(req, res, ws, t);
}

void KcpService::ServeResource(const httplib::Request& req, httplib::Response& res, const std::string& ws,
                               const Target& t) {
  const std::string& m = req.method;
  if (std::string v = Param(req, "fieldValidation"); !v.empty() && v != "Ignore" && v != "Warn" && v != "Strict") {
    return SendStatus(res, 400, fmt::format("invalid fieldValidation \"{}\": must be Ignore, Warn or Strict", v));
  }
  if (t.name.empty()) {
    if (m == "GET") {
      std::string watch = Param(req, "watch");
      return watch == "true" || watch == "1" ? Watch(req, res, ws, t) : List(req, res, ws, t);
    }
    if (t.all_namespaces) return SendStatus(res, 405, "only list and watch are served across namespaces");
    if (m == "POST") return Write(req, res, ws, t);
    if (m == "DELETE") {
      auto selector = ParseSelector(Param(req, "labelSelector"), Param(req, "fieldSelector"));
      if (!selector.ok()) return SendStatus(res, *selector.error);
      Json options;
      if (!DeleteOptions(req, &options)) return SendStatus(res, 400, "the delete options are not a JSON object");
      auto deleted = store_.DeleteCollection(ws, *t.kind, t.ns, *selector.value, IsDryRun(req, options));
      if (!deleted.ok()) return SendStatus(res, *deleted.error);
      return SendObject(res, 200,
                        {{"apiVersion", t.kind->GroupVersion()},
                         {"kind", t.kind->kind + "List"},
                         {"metadata", {{"resourceVersion", std::to_string(deleted.value->rv)}}},
                         {"items", deleted.value->items}});
    }
    return SendStatus(res, 405, fmt::format("{} is not served on a collection", m));
  }
  if (m == "GET") {
    auto obj = store_.Get(ws, *t.kind, t.ns, t.name);
    if (!obj.ok()) return SendStatus(res, *obj.error);
    if (WantsTable(req)) {
      return SendObject(res, 200, TableOf(*t.kind, {*obj.value}, store_.CurrentRv(), Param(req, "includeObject")));
    }
    return SendObject(res, 200, *obj.value);
  }
  if (m == "PUT" || m == "PATCH") return Write(req, res, ws, t);
  if (m == "DELETE") {
    Json options;
    if (!DeleteOptions(req, &options)) return SendStatus(res, 400, "the delete options are not a JSON object");
    bool dry_run = IsDryRun(req, options);
    auto deleted = store_.Delete(ws, *t.kind, t.ns, t.name, options.value("preconditions", Json()), dry_run);
    if (!deleted.ok()) return SendStatus(res, *deleted.error);
    Json details{{"name", t.name}, {"kind", t.kind->resource}, {"uid", (*deleted.value)["metadata"].value("uid", "")}};
    if (!t.kind->group.empty()) details["group"] = t.kind->group;
    return SendObject(res, 200,
                      {{"kind", "Status"},
                       {"apiVersion", "v1"},
                       {"metadata", Json::object()},
                       {"status", "Success"},
                       {"details", details}});
  }
  SendStatus(res, 405, fmt::format("{} is not served on an object", m));
}

void KcpService::List(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t) {
  auto selector = ParseSelector(Param(req, "labelSelector"), Param(req, "fieldSelector"));
  if (!selector.ok()) return SendStatus(res, *selector.error);
  auto list = store_.List(ws, *t.kind, t.ns, *selector.value);
  if (WantsTable(req)) return SendObject(res, 200, TableOf(*t.kind, list.items, list.rv, Param(req, "includeObject")));
  SendObject(res, 200,
             {{"apiVersion", t.kind->GroupVersion()},
              {"kind", t.kind->kind + "List"},
              {"metadata", {{"resourceVersion", std::to_string(list.rv)}}},
              {"items", list.items}});
}

void KcpService::Watch(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t) {
  auto selector = ParseSelector(Param(req, "labelSelector"), Param(req, "fieldSelector"));
  if (!selector.ok()) return SendStatus(res, *selector.error);
  struct State {
    std::string pending;  // lines not yet sent
    long rv = 0;
    Clock::time_point deadline;
    Selector selector;
    bool done = false;
    // Asked for tables: each event carries a one-row Table, the first one
    // with the column definitions.
    bool table = false;
    bool columns_sent = false;
    std::string include;
    std::string Line(const KcpKind& kind, const std::string& type, const Json& obj) {
      if (!table) return Dump({{"type", type}, {"object", obj}}) + "\n";
      Json t = TableOf(kind, {obj}, 0, include);
      t["metadata"]["resourceVersion"] = obj["metadata"].value("resourceVersion", "");
      if (columns_sent) t["columnDefinitions"] = Json::array();
      columns_sent = true;
      return Dump({{"type", type}, {"object", t}}) + "\n";
    }
  };
  auto state = std::make_shared<State>();
  state->selector = *selector.value;
  state->table = WantsTable(req);
  state->include = Param(req, "includeObject");
  long timeout = 1800;
  if (std::string ts = Param(req, "timeoutSeconds"); !ts.empty()) {
    char* end = nullptr;
    timeout = std::strtol(ts.c_str(), &end, 10);
    if (*end != '\0' || timeout < 0) return SendStatus(res, 400, fmt::format("invalid timeoutSeconds \"{}\"", ts));
    timeout = std::min(timeout, 3600L);
  }
  state->deadline = Clock::now() + std::chrono::seconds(timeout);
  std::string rv = Param(req, "resourceVersion");
  if (rv.empty() || rv == "0") {
    // Start with the current state, as ADDED events.
    auto list = store_.List(ws, *t.kind, t.ns, state->selector);
    for (const auto& obj : list.items) state->pending += state->Line(*t.kind, "ADDED", obj);
    state->rv = list.rv;
  } else {
    char* end = nullptr;
    state->rv = std::strtol(rv.c_str(), &end, 10);
    if (*end != '\0' || state->rv < 0) return SendStatus(res, 400, fmt::format("invalid resourceVersion \"{}\"", rv));
  }
  const KcpKind* kind = t.kind;
  std::string ns = t.ns;
  res.status = 200;
  res.set_chunked_content_provider(kWatchType, [this, state, ws, kind, ns](size_t, httplib::DataSink& sink) {
    if (state->done) return false;
    if (!state->pending.empty()) {
      std::string out = std::move(state->pending);
      state->pending.clear();
      return sink.write(out.data(), out.size());
    }
    auto now = Clock::now();
    if (now >= state->deadline || !store_.WorkspaceExists(ws)) {
      state->done = true;
      sink.done();
      return true;
    }
    // Wake up now and then so a stopping server or a gone client ends the stream.
    auto events =
        store_.WaitEvents(ws, *kind, state->rv, std::min(state->deadline, now + std::chrono::milliseconds(250)));
    std::string out;
    if (!events.ok()) {
      out = Dump({{"type", "ERROR"}, {"object", StatusBody(*events.error)}}) + "\n";
      state->done = true;
      bool ok = sink.write(out.data(), out.size());
      sink.done();
      return ok;
    }
    for (const auto& e : *events.value) {
      state->rv = e.rv;
      if (!ns.empty() && e.ns != ns) continue;
      bool now_matches = state->selector.Matches(e.object);
      bool was = !e.previous.is_null() && state->selector.Matches(e.previous);
      std::string type;
      if (e.type == "MODIFIED") {
        type = now_matches ? (was ? "MODIFIED" : "ADDED") : (was ? "DELETED" : "");
      } else if (now_matches) {
        type = e.type;
      }
      if (!type.empty()) out += state->Line(*kind, type, e.object);
    }
    if (out.empty()) return sink.is_writable();
    return sink.write(out.data(), out.size());
  });
}

void KcpService::Write(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t) {
  WriteOptions options;
  options.field_manager = FieldManager(req);
  options.dry_run = Param(req, "dryRun") == "All";
  if (std::string d = Param(req, "dryRun"); !d.empty() && d != "All") {
    return SendStatus(res, 400, fmt::format("invalid dryRun \"{}\": only All is supported", d));
  }
  if (req.method == "POST" || req.method == "PUT") {
    auto body = ParseBody(req, false);
    if (!body.ok()) return SendStatus(res, *body.error);
    auto out = req.method == "POST" ? store_.Create(ws, *t.kind, t.ns, std::move(*body.value), options)
                                    : store_.Update(ws, *t.kind, t.ns, t.name, std::move(*body.value), options);
    if (!out.ok()) return SendStatus(res, *out.error);
    return SendObject(res, req.method == "POST" ? 201 : 200, *out.value);
  }
  std::string type = Lower(Trim(Split(req.get_header_value("Content-Type"), ';')[0]));
  if (type == "application/apply-patch+yaml") {
    if (Param(req, "fieldManager").empty()) {
      return SendStatus(res, 400, "PATCH /apply requires the fieldManager parameter");
    }
    std::string force = Param(req, "force");
    if (!force.empty() && force != "true" && force != "false") {
      return SendStatus(res, 400, fmt::format("invalid force \"{}\"", force));
    }
    auto body = ParseBody(req, true);
    if (!body.ok()) return SendStatus(res, *body.error);
    bool existed = store_.Get(ws, *t.kind, t.ns, t.name).ok();
    auto out = store_.Apply(ws, *t.kind, t.ns, t.name, std::move(*body.value), force == "true", options);
    if (!out.ok()) return SendStatus(res, *out.error);
    return SendObject(res, existed ? 200 : 201, *out.value);
  }
  PatchType patch_type;
  if (type == "application/merge-patch+json") {
    patch_type = PatchType::kMerge;
  } else if (type == "application/strategic-merge-patch+json") {
    patch_type = PatchType::kStrategicMerge;
  } else if (type == "application/json-patch+json") {
    patch_type = PatchType::kJson;
  } else {
    return SendStatus(res, 415,
                      fmt::format("the body of the request was in an unknown format - accepted media types "
                                  "include: application/json-patch+json, application/merge-patch+json, "
                                  "application/apply-patch+yaml (got \"{}\")",
                                  type));
  }
  Json patch = ParseJson(req.body);
  if (patch.is_discarded()) return SendStatus(res, 400, "the patch is not valid JSON or nests too deeply");
  auto out = store_.Patch(ws, *t.kind, t.ns, t.name, patch_type, patch, options);
  if (!out.ok()) return SendStatus(res, *out.error);
  SendObject(res, 200, *out.value);
}

}  // namespace orbika::fakes
