/*
 * Generates OpenAPI v3 documents from the table of kinds and answers requests for them.
 * ServeOpenApi either sends an index, whose URLs carry a hash of each document, or the one
 * document asked for. OpenApiDocument does the main work: for each kind of a group/version it adds
 * an object schema, a list schema and two paths, with Operation describing each method. Documents
 * are built anew on each request and depend only on the table, so the index and a later fetch
 * agree.
 */
#include "kcp_openapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "codec.h"
#include "http_util.h"
#include "kcp_http.h"
#include "kcp_kinds.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;

// Two upper-case digits per byte, so 0x0A gives "0A". The unsigned type keeps bytes from 0x80 up
// from being formatted as negative numbers.
std::string Sha256Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : Sha256(s)) out += fmt::format("{:02X}", c);
  return out;
}

// The kind is passed apart from `k` so that the list type can be named too: for Disk,
// "net.orbikalabs.compute.v1alpha1.Disk" and "net.orbikalabs.compute.v1alpha1.DiskList". Core
// kinds get a fixed v1 prefix, whatever k.version says.
std::string SchemaName(const KcpKind& k, const std::string& kind) {
  if (k.group.empty()) return "io.k8s.api.core.v1." + kind;
  // "compute.orbikalabs.net" -> "net.orbikalabs.compute"
  auto labels = Split(k.group, '.');
  std::reverse(labels.begin(), labels.end());
  std::string out;
  for (const auto& l : labels) out += l + ".";
  return out + k.version + "." + kind;
}

// The name goes into the reference unescaped, which holds as long as schema names contain neither
// '/' nor '~', the special characters of a JSON pointer. It must equal a key of the document's
// schemas.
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

// `response` is the schema of the 200 answer and, when `request_types` is given, also of the
// request body in each of those media types. Without `request_types` the operation has no body.
Json Operation(const KcpKind& k, const std::string& action, const std::string& kind_for_gvk, const Json& response,
               std::vector<Json> params, const Json& request_types = nullptr) {
  // Gives "listDisk" or "deletecollectionDisk". The ids are unique within a document because each
  // kind uses an action once and a group/version has no kind twice.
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
  // Made as objects from the start, so that a group/version without kinds gives an empty {} for
  // its paths and not null.
  Json paths = Json::object();
  Json schemas = Json::object();
  // Prefix of the shared metadata schemas. The references further down build their names from it
  // as well, so definition and use have to change together.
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
  // Accepts any fields: the table knows nothing of the inner structure of spec and status.
  Json free_object{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};

  for (const auto* kp : KindsOf(group, version)) {
    const KcpKind& k = *kp;
    Json properties{
        {"apiVersion", {{"type", "string"}}},
        {"kind", {{"type", "string"}}},
        {"metadata", {{"allOf", Json::array({Ref(std::string(meta) + "ObjectMeta")})}, {"default", Json::object()}}}};
    // The group is tested too, so a kind of the same name in a named group would get the free-form
    // spec and status. Namespace, though a core kind, takes that last branch as well.
    if (k.group.empty() && k.kind == "Secret") {
      // Format "byte" means base64 text; stringData below holds the same kind of values as plain
      // text.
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
    // Used for list and also for deletecollection, which picks its objects with the same
    // selectors.
    std::vector<Json> list_params = {QueryParam("fieldSelector", "string", "Selects by fields."),
                                     QueryParam("labelSelector", "string", "Selects by labels."),
                                     QueryParam("resourceVersion", "string", "Resource version to list or watch from."),
                                     QueryParam("timeoutSeconds", "integer", "Timeout of a watch."),
                                     QueryParam("watch", "boolean", "Watch for changes.")};
    std::vector<Json> writes(write_params.begin(), write_params.end());
    // A copy, so that "force" is offered for patch alone and not for post, put and delete.
    std::vector<Json> patch_params = writes;
    patch_params.push_back(QueryParam("force", "boolean", "Take over conflicting fields of an apply."));
    Json types_put = Json::array({"application/json", "application/yaml"});
    Json types_patch = Json::array({"application/json-patch+json", "application/merge-patch+json",
                                    "application/strategic-merge-patch+json", "application/apply-patch+yaml"});

    // For Disk this is "/apis/compute.orbikalabs.net/v1alpha1/namespaces/{namespace}/disks", for
    // the cluster-scoped Namespace "/api/v1/namespaces". The workspace prefix is not part of it,
    // so one document fits every workspace.
    std::string base = k.ApiPrefix() + (k.namespaced ? "/namespaces/{namespace}/" : "/") + k.resource;
    // Path parameters are declared once beside the operations and apply to each of them. The list
    // stays empty for a cluster-scoped kind.
    Json scope_params = Json::array();
    if (k.namespaced) scope_params.push_back(PathParam("namespace", "The namespace."));
    Json collection{
        {"get", Operation(k, "list", k.kind, Ref(list_name), list_params)},
        {"post", Operation(k, "post", k.kind, Ref(name), writes, types_put)},
        {"delete", Operation(k, "deletecollection", k.kind, Ref(std::string(meta) + "Status"), list_params)},
        {"parameters", scope_params}};
    // The object path contains the collection path, so it needs the same parameters plus the name.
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
  // The core group is added by hand because KcpGroupVersions lists only named groups.
  out.push_back({"api/v1", {"", "v1"}});
  for (const auto& gv : KcpGroupVersions())
    out.push_back({"apis/" + gv.group + "/" + gv.version, {gv.group, gv.version}});
  return out;
}

}  // namespace

bool ServeOpenApi(const std::string& prefix, const std::string& sub, httplib::Response& res) {
  if (sub.empty() || sub == "/") {
    Json paths = Json::object();
    for (const auto& [key, gv] : OpenApiGroupVersions()) {
      // The hash covers the document alone, not `prefix`, so a document has the same hash in every
      // workspace. It changes when the table changes the document, which lets a client keep a
      // cached copy for as long as the URL stays the same.
      std::string hash = Sha256Hex(JsonText(OpenApiDocument(gv.first, gv.second)));
      paths[key] = {{"serverRelativeURL", prefix + "/openapi/v3/" + key + "?hash=" + hash}};
    }
    SendObject(res, 200, {{"paths", paths}});
    return true;
  }
  for (const auto& [key, gv] : OpenApiGroupVersions()) {
    // The match is exact: "/api/v1" is found, "/api/v1/" is not. The hash of the index URL plays
    // no part in choosing the document.
    if (sub == "/" + key) {
      SendObject(res, 200, OpenApiDocument(gv.first, gv.second));
      return true;
    }
  }
  // `res` is still untouched here, so the caller can send its own answer.
  return false;
}

}  // namespace orbika::fakes
