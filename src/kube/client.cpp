/*
 * Builds a Kubernetes client from a kubeconfig and runs REST calls through it. A ResourceHandle
 * starts with one way of naming a resource; Resolve turns that into a group, version and resource
 * when the first path is built, using the mapper that discovery filled. The Unstructured methods
 * build path, query and body and send them, while the typed ones convert to JSON, call these and
 * fill the answer back into an object. Both forms of Watch share RunWatch, which cuts the stream
 * into events with JsonStreamSplitter; one calls back on the caller's thread, the other queues
 * events from a thread of its own.
 */
#include "kube/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "auth/encoding.h"
#include "kube/discovery.h"
#include "kube/status.h"
#include "kube/table.h"
#include "util/ascii.h"
#include "util/bounds.h"
#include "util/json_member.h"
#include "util/quote.h"
#include "util/url.h"

namespace orbika::kube {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

std::string WithQuery(std::string path, Query query) {
  if (query.empty()) return path;
  return path + "?" + auth::FormEncode(std::move(query));
}

void AddDryRun(Query& q, const std::vector<std::string>& dry_run) {
  // Several values become a repeated parameter, one dryRun per entry.
  for (const auto& d : dry_run) q.emplace_back("dryRun", d);
}

// An empty string stands for "not set", so a parameter cannot be sent with an empty value this
// way.
void AddIfSet(Query& q, const char* key, const std::string& value) {
  if (!value.empty()) q.emplace_back(key, value);
}

Query ListQuery(const ListOptions& o) {
  Query q;
  AddIfSet(q, "labelSelector", o.label_selector);
  AddIfSet(q, "fieldSelector", o.field_selector);
  AddIfSet(q, "resourceVersion", o.resource_version);
  AddIfSet(q, "resourceVersionMatch", o.resource_version_match);
  // An optional that is set is sent even when it holds zero or false, whereas limit counts as
  // unset at zero or below.
  if (o.timeout_seconds) q.emplace_back("timeoutSeconds", std::to_string(*o.timeout_seconds));
  if (o.limit > 0) q.emplace_back("limit", std::to_string(o.limit));
  AddIfSet(q, "continue", o.continue_token);
  if (o.allow_watch_bookmarks) q.emplace_back("allowWatchBookmarks", "true");
  if (o.send_initial_events) q.emplace_back("sendInitialEvents", *o.send_initial_events ? "true" : "false");
  return q;
}

// Only the options that are set are written, so the server's defaults hold for the rest. A grace
// period of zero is written as well: to Kubernetes it means deletion at once, which differs from
// leaving it out.
nlohmann::json DeleteBody(const DeleteOptions& o) {
  nlohmann::json body = {{"kind", "DeleteOptions"}, {"apiVersion", "meta.k8s.io/v1"}};
  if (o.grace_period_seconds) body["gracePeriodSeconds"] = *o.grace_period_seconds;
  if (o.preconditions) {
    nlohmann::json p = nlohmann::json::object();
    if (o.preconditions->uid) p["uid"] = *o.preconditions->uid;
    if (o.preconditions->resource_version) p["resourceVersion"] = *o.preconditions->resource_version;
    body["preconditions"] = std::move(p);
  }
  if (o.propagation_policy) body["propagationPolicy"] = *o.propagation_policy;
  if (!o.dry_run.empty()) body["dryRun"] = o.dry_run;
  return body;
}

// Gives an empty string when the name is missing or any level has the wrong type; ObjectPath then
// turns that into an error before a request is sent.
std::string MetadataName(const nlohmann::json& obj) {
  if (!obj.is_object()) return {};
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return {};
  auto name = meta->find("name");
  if (name == meta->end() || !name->is_string()) return {};
  return name->get<std::string>();
}

// Standard base64 as configuration files hold it (line breaks allowed).
std::optional<std::string> DecodeStdBase64(std::string_view text) {
  // Drops white space and maps the two characters in which the alphabets differ, so the URL-safe
  // decoder can be used: "a+b/" becomes "a-b_".
  std::string url;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    url.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return auth::Base64UrlDecode(url);
}

util::Error MappingError(const util::Error& cause) { return util::Error::Wrap("could not find rest mapping", cause); }

}  // namespace

std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::kJson:
      return "application/json-patch+json";
    case PatchType::kMerge:
      return "application/merge-patch+json";
    case PatchType::kStrategicMerge:
      return "application/strategic-merge-patch+json";
    case PatchType::kApply:
      return "application/apply-patch+yaml";
  }
  return "application/json";
}

// ---------------------------------------------------------------------------
// Construction

util::Result<ConnectionSettings> RestConfigFromKubeconfig(const session::Kubeconfig& config) {
  // Follows the current context to its cluster and its user. Each name that leads nowhere is an
  // error; a context with no user is fine and gives settings without credentials.
  if (config.current_context.empty()) return util::Error("no current context is set in the configuration");
  const session::KubeconfigContext* context = config.FindContext(config.current_context);
  if (context == nullptr) return util::Error(fmt::format("context {} not found", util::Quote(config.current_context)));
  const session::Cluster* cluster = config.FindCluster(context->cluster);
  if (cluster == nullptr) return util::Error(fmt::format("cluster {} not found", util::Quote(context->cluster)));
  if (cluster->server.empty()) {
    return util::Error(fmt::format("no server found for cluster {}", util::Quote(context->cluster)));
  }
  auto url = util::ParseUrl(cluster->server);
  if (!url.ok()) return url.error();
  // The parsed URL serves this check only; the settings keep the server text as configured.
  if ((url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return util::Error(fmt::format("server URL {} is not an absolute http(s) URL", util::Quote(cluster->server)));
  }

  ConnectionSettings settings;
  // Request paths begin with a slash, so the slashes at the end of the server are dropped.
  settings.server = cluster->server;
  while (!settings.server.empty() && settings.server.back() == '/') settings.server.pop_back();
  // Requests are bounded by the command's context, not by a fixed time: a
  // large list may take long.
  settings.tls.timeout = std::chrono::milliseconds(0);
  settings.tls.max_answer_bytes = kMaxAnswerBytes;

  bool has_ca = !cluster->certificate_authority.empty() || !cluster->certificate_authority_data.empty();
  // A root certificate has no use when verification is off, so the pair is refused instead of one
  // setting quietly overruling the other.
  if (cluster->insecure_skip_tls_verify && has_ca) {
    return util::Error("specifying a root certificates file with the insecure flag is not allowed");
  }
  settings.tls.insecure_skip_verify = cluster->insecure_skip_tls_verify;
  // Inline data wins over a file when both are given.
  if (!cluster->certificate_authority_data.empty()) {
    auto pem = DecodeStdBase64(cluster->certificate_authority_data);
    if (!pem) return util::Error("certificate-authority-data is not valid base64");
    settings.tls.ca_pem = std::move(*pem);
  } else if (!cluster->certificate_authority.empty()) {
    // Opened only to report an unreadable file here, under its name; the settings carry the path,
    // not the contents.
    std::ifstream in(cluster->certificate_authority);
    if (!in) {
      return util::Error(
          fmt::format("unable to read certificate-authority {}", util::Quote(cluster->certificate_authority)));
    }
    settings.tls.ca_file = cluster->certificate_authority;
  }

  if (!context->user.empty()) {
    const session::User* user = config.FindUser(context->user);
    if (user == nullptr) return util::Error(fmt::format("user {} not found", util::Quote(context->user)));
    // An auth provider takes precedence over a token given beside it. Its name is compared without
    // regard to case, and any but oidc is an error. With neither a provider nor a non-empty token
    // the credentials stay empty.
    if (user->auth_provider) {
      if (util::AsciiLower(user->auth_provider->name) != "oidc") {
        return util::Error(fmt::format("no auth provider found for name {}", util::Quote(user->auth_provider->name)));
      }
      settings.credentials = std::make_shared<OidcTokenSource>(*user->auth_provider);
    } else if (auto token = user->extra.Get("token"); token && token->IsScalar() && !token->Scalar().empty()) {
      settings.credentials = NewStaticTokenSource(token->Scalar());
    }
  }
  return settings;
}

// The client is returned only after discovery has succeeded, so this call needs a reachable
// server, and a caller never gets a client whose mapper is unfilled.
util::Result<std::shared_ptr<K8sClient>> NewK8sClientFromKubeconfig(const util::Context& ctx,
                                                                    const session::Kubeconfig& config,
                                                                    ClientHooks hooks) {
  auto settings = RestConfigFromKubeconfig(config);
  if (!settings.ok()) return util::Error::Wrap("error while reading k8s rest config", settings.error());
  settings->user_agent = "orbika-cli";

  // The context exists: reading the connection settings checked it.
  const session::KubeconfigContext* context = config.FindContext(config.current_context);
  // The cast gives null for a static token and for empty credentials, which skips the renewal.
  // This must happen before hooks and settings are moved into the client below.
  if (auto* oidc = dynamic_cast<OidcTokenSource*>(settings->credentials.get())) {
    if (hooks.renewal_for) oidc->RenewWith(hooks.renewal_for(context->user));
  }
  std::string ns = context->namespace_name.empty() ? "default" : context->namespace_name;
  if (ns.empty()) return util::Error("no namespace set in client cmd config");

  // Has to be owned by a shared_ptr from the start, because the handle factories call
  // shared_from_this.
  std::shared_ptr<K8sClient> client(new K8sClient());
  client->namespace_ = std::move(ns);
  client->hooks_ = std::move(hooks);
  client->transport_ = std::make_unique<Transport>(std::move(*settings));

  // Goes through the transport just built, so it comes last. Resolve later looks kinds up in the
  // mapper filled here.
  auto discovery = Discover(ctx, *client->transport_);
  if (!discovery.ok()) return util::Error::Wrap("error during API discovery", discovery.error());
  client->mapper_ = RestMapper(std::move(*discovery));
  return client;
}

util::Result<std::shared_ptr<K8sClient>> NewK8sClientFromKubeconfig(const session::Kubeconfig& config) {
  return NewK8sClientFromKubeconfig(util::Context(), config);
}

// ---------------------------------------------------------------------------
// Handles

ResourceHandle K8sClient::CLI(const CliResource& resource) const {
  // The handle shares ownership of the client, so it stays usable after the caller lets go of its
  // own pointer. Like the other factories, this one only records what it was given and cannot
  // fail; an unknown resource shows up at the first request.
  ResourceHandle r(shared_from_this());
  r.cli_ = resource;
  return r;
}

ResourceHandle K8sClient::Kind(const std::string& group, const std::string& version, const std::string& kind) const {
  ResourceHandle r(shared_from_this());
  r.gvk_ = kube::GroupVersionKind{group, version, kind};
  return r;
}

ResourceHandle K8sClient::Resource(const std::string& group, const std::string& version,
                                   const std::string& resource) const {
  ResourceHandle r(shared_from_this());
  // Sets the resource directly, so Resolve has no mapping to do and the kind stays empty.
  // CollectionPath then treats the resource as namespaced.
  r.gvr_ = GroupVersionResource{group, version, resource};
  return r;
}

ResourceHandle K8sClient::Object(const nlohmann::json& obj) const {
  ResourceHandle r(shared_from_this());
  // Keeps just the two members Resolve needs, not the whole object.
  r.object_ =
      nlohmann::json{{"apiVersion", util::StringMember(obj, "apiVersion")}, {"kind", util::StringMember(obj, "kind")}};
  r.object_type_ = "Unstructured";
  return r;
}

ResourceHandle K8sClient::Object(const kube::Object& obj) const {
  ResourceHandle r(shared_from_this());
  // An object without a type names nothing to resolve; Resolve then ends in its last error, which
  // shows "<nil>" for the object.
  r.typed_ = obj.type();
  r.object_type_ = obj.type() ? "*" + QualifiedName(*obj.type()) : "<nil>";
  return r;
}

const Scheme& ResourceHandle::scheme() const {
  return client_->hooks_.scheme ? *client_->hooks_.scheme : DefaultScheme();
}

// Works in two steps: first a kind from whichever source the handle has, then the resource for
// that kind from the mapper. Each step runs only while its result is still empty and stores it in
// the handle, so later calls return quickly. Kind Deployment in group apps, for instance, leads to
// the resource deployments.
util::Status ResourceHandle::Resolve() {
  if (!cli_.Empty() && gvk_.Empty()) {
    auto gvk = cli_.GroupVersionKind(scheme());
    if (!gvk.ok()) return util::Error::Wrap("could not map CLIResource to GVK", gvk.error());
    gvk_ = std::move(*gvk);
  }
  if (typed_ && gvk_.Empty()) {
    auto gvk = scheme().KindFor(*typed_);
    if (!gvk.ok()) return util::Error::Wrap("could not map object to GVK", gvk.error());
    gvk_ = std::move(*gvk);
  }
  if (object_ && gvk_.Empty()) {
    std::string api_version = util::StringMember(*object_, "apiVersion");
    std::string kind = util::StringMember(*object_, "kind");
    // Only the kind is required here; an empty apiVersion is passed on to the mapper as an empty
    // group and version.
    if (kind.empty()) {
      return util::Error::Wrap("could not map object to GVK", util::Error("the object has no kind"));
    }
    GroupVersion gv = GroupVersion::Parse(api_version);
    gvk_ = kube::GroupVersionKind{gv.group, gv.version, kind};
  }
  if (!gvk_.Empty() && gvr_.Empty()) {
    auto mapping = client_->mapper_.Mapping(gvk_.group, gvk_.kind, gvk_.version);
    if (!mapping.ok()) return mapping.error();
    // Takes over the version the mapper settled on, so that gvk_ and gvr_ agree. TypedRequestBody
    // writes its apiVersion from gvk_, and that has to match the version in the path.
    gvk_.version = mapping->gvk.version;
    gvr_ = mapping->gvr;
  }
  if (!gvr_.Empty()) return util::Ok();
  return util::Error(fmt::format("could not map resource. Available info: Obj: {}, CLI: {}, GVK: {}, GVR: {}",
                                 object_type_, util::Quote(cli_.String()), util::Quote(gvk_.String()),
                                 util::Quote(gvr_.String())));
}

util::Result<std::string> ResourceHandle::CollectionPath() {
  if (auto st = Resolve(); !st.ok()) return MappingError(st.error());
  // The core group has an empty name and lives under /api; named groups live under /apis.
  // Namespaced deployments of apps/v1 in namespace default give
  // /apis/apps/v1/namespaces/default/deployments.
  std::string path = gvr_.group.empty()
                         ? "/api/" + util::PathEscape(gvr_.version)
                         : "/apis/" + util::PathEscape(gvr_.group) + "/" + util::PathEscape(gvr_.version);
  const auto& cluster_wide = client_->hooks_.is_cluster_wide;
  // Namespaced is the default; only the hook can say otherwise, and it needs a kind to be asked.
  // The test for a missing hook must stay before the call.
  bool namespaced = gvk_.kind.empty() || !cluster_wide || !cluster_wide(gvr_.group, gvr_.version, gvk_.kind);
  if (namespaced) path += "/namespaces/" + util::PathEscape(client_->namespace_);
  return path + "/" + util::PathEscape(gvr_.resource);
}

util::Result<std::string> ResourceHandle::ObjectPath(const std::string& name, const Subresources& subresources) {
  auto path = CollectionPath();
  if (!path.ok()) return path;
  // Without this check the path would be the collection's with a slash added, and a Delete meant
  // for one object could address them all.
  if (name.empty()) return util::Error("resource name may not be empty");
  std::string out = *path + "/" + util::PathEscape(name);
  // Subresources follow the name in order: name "web" with "scale" ends in /web/scale.
  for (const auto& s : subresources) out += "/" + util::PathEscape(s);
  return out;
}

util::Result<nlohmann::json> ResourceHandle::Send(const util::Context& ctx, RestRequest request) {
  Transport& transport = *client_->transport_;
  auto response = transport.Do(ctx, request);
  if (!response.ok()) return response.error();
  return DecodeResponse(*response, transport.Describe(request));
}

util::Result<nlohmann::json> ResourceHandle::CreateUnstructured(const util::Context& ctx, const nlohmann::json& obj,
                                                                const CreateOptions& options,
                                                                const Subresources& subresources) {
  // A plain create posts to the collection and leaves the name to the body, so an object may rely
  // on generateName. A subresource belongs to an existing object, so there the name is required.
  auto path = subresources.empty() ? CollectionPath() : ObjectPath(MetadataName(obj), subresources);
  if (!path.ok()) return path.error();
  Query q;
  AddDryRun(q, options.dry_run);
  AddIfSet(q, "fieldManager", options.field_manager);
  AddIfSet(q, "fieldValidation", options.field_validation);
  return Send(ctx,
              RestRequest{"POST", WithQuery(*path, std::move(q)), "application/json", "application/json", obj.dump()});
}

util::Result<nlohmann::json> ResourceHandle::UpdateUnstructured(const util::Context& ctx, const nlohmann::json& obj,
                                                                const UpdateOptions& options,
                                                                const Subresources& subresources) {
  // The name comes from the object itself, so an object without metadata.name fails here and
  // nothing is sent.
  auto path = ObjectPath(MetadataName(obj), subresources);
  if (!path.ok()) return path.error();
  Query q;
  AddDryRun(q, options.dry_run);
  AddIfSet(q, "fieldManager", options.field_manager);
  AddIfSet(q, "fieldValidation", options.field_validation);
  return Send(ctx,
              RestRequest{"PUT", WithQuery(*path, std::move(q)), "application/json", "application/json", obj.dump()});
}

util::Result<nlohmann::json> ResourceHandle::GetUnstructured(const util::Context& ctx, const std::string& name,
                                                             const GetOptions& options,
                                                             const Subresources& subresources) {
  auto path = ObjectPath(name, subresources);
  if (!path.ok()) return path.error();
  Query q;
  AddIfSet(q, "resourceVersion", options.resource_version);
  return Send(ctx, RestRequest{"GET", WithQuery(*path, std::move(q))});
}

util::Result<nlohmann::json> ResourceHandle::PatchUnstructured(const util::Context& ctx, const std::string& name,
                                                               PatchType type, std::string_view patch,
                                                               const PatchOptions& options,
                                                               const Subresources& subresources) {
  auto path = ObjectPath(name, subresources);
  if (!path.ok()) return path.error();
  Query q;
  AddDryRun(q, options.dry_run);
  // Three states: unset leaves the parameter out, while true and false are both sent.
  if (options.force) q.emplace_back("force", *options.force ? "true" : "false");
  AddIfSet(q, "fieldManager", options.field_manager);
  AddIfSet(q, "fieldValidation", options.field_validation);
  return Send(ctx, RestRequest{"PATCH", WithQuery(*path, std::move(q)), "application/json",
                               std::string(PatchContentType(type)), std::string(patch)});
}

util::Result<nlohmann::json> ResourceHandle::ApplyUnstructured(const util::Context& ctx, const std::string& name,
                                                               const nlohmann::json& obj, const ApplyOptions& options,
                                                               const Subresources& subresources) {
  // The server keeps managedFields itself, so an object read back from it cannot be applied as it
  // is. A null or an empty list passes, since neither lists a manager.
  if (obj.is_object()) {
    auto meta = obj.find("metadata");
    if (meta != obj.end() && meta->is_object()) {
      auto managed = meta->find("managedFields");
      if (managed != meta->end() && !managed->is_null() && !(managed->is_array() && managed->empty())) {
        return util::Error("cannot apply an object that already lists metadata.managedFields");
      }
    }
  }
  if (options.field_manager.empty()) return util::Error("a field manager is required for apply requests");
  auto path = ObjectPath(name, subresources);
  if (!path.ok()) return path.error();
  Query q;
  AddDryRun(q, options.dry_run);
  // Added without AddIfSet because the check above has ruled out an empty manager. Unlike in a
  // patch, force is a plain bool here and goes out with every apply.
  q.emplace_back("fieldManager", options.field_manager);
  q.emplace_back("force", options.force ? "true" : "false");
  // The content type says YAML but the body is JSON, which works because JSON is valid YAML.
  return Send(ctx, RestRequest{"PATCH", WithQuery(*path, std::move(q)), "application/json",
                               std::string(PatchContentType(PatchType::kApply)), obj.dump()});
}

util::Status ResourceHandle::Delete(const util::Context& ctx, const std::string& name, const DeleteOptions& options,
                                    const Subresources& subresources) {
  auto path = ObjectPath(name, subresources);
  if (!path.ok()) return path.error();
  // The options, dry run included, travel in the body; the path carries no query.
  RestRequest request{"DELETE", *path, "application/json", "application/json", DeleteBody(options).dump()};
  auto response = client_->transport_->Do(ctx, request);
  if (!response.ok()) return response.error();
  // The body of a successful answer is ignored, so this does not go through Send, which would
  // decode it. Any status outside 200 to 299 becomes an error.
  if (response->status < 200 || response->status > 299) {
    return ErrorFromResponse(*response, client_->transport_->Describe(request));
  }
  return util::Ok();
}

util::Status ResourceHandle::DeleteCollection(const util::Context& ctx, const DeleteOptions& options,
                                              const ListOptions& list_options) {
  auto path = CollectionPath();
  if (!path.ok()) return path.error();
  // The list options in the query choose which objects go, and the delete options in the body say
  // how. With empty list options the request covers the whole collection in the namespace.
  RestRequest request{"DELETE", WithQuery(*path, ListQuery(list_options)), "application/json", "application/json",
                      DeleteBody(options).dump()};
  auto response = client_->transport_->Do(ctx, request);
  if (!response.ok()) return response.error();
  if (response->status < 200 || response->status > 299) {
    return ErrorFromResponse(*response, client_->transport_->Describe(request));
  }
  return util::Ok();
}

util::Result<UnstructuredList> ResourceHandle::ListUnstructured(const util::Context& ctx, const ListOptions& options) {
  auto path = CollectionPath();
  if (!path.ok()) return path.error();
  auto doc = Send(ctx, RestRequest{"GET", WithQuery(*path, ListQuery(options))});
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return util::Error("malformed list answer: not an object");
  UnstructuredList list;
  list.api_version = util::StringMember(*doc, "apiVersion");
  list.kind = util::StringMember(*doc, "kind");
  // Kept as it came, since it holds the resourceVersion to watch from and the continue token for
  // the next page.
  if (auto meta = doc->find("metadata"); meta != doc->end() && meta->is_object()) list.metadata = *meta;
  // Items of a list often leave out their own apiVersion and kind.
  std::string item_kind = list.kind;
  // "PodList" gives "Pod". The length check leaves a bare "List" as it is instead of cutting it to
  // an empty kind.
  if (item_kind.size() > 4 && item_kind.ends_with("List")) item_kind.resize(item_kind.size() - 4);
  auto items = doc->find("items");
  // Missing or null items mean an empty list, as Go servers write a nil slice as null; any other
  // non-array is an error.
  if (items != doc->end() && !items->is_null()) {
    if (!items->is_array()) return util::Error("malformed list answer: items is not a list");
    for (auto& item : *items) {
      if (!item.is_object()) return util::Error("malformed list answer: an item is not an object");
      // Fills gaps only: an item that states its own apiVersion or kind keeps it, which matters
      // for lists of mixed kinds.
      if (util::StringMember(item, "apiVersion").empty() && !list.api_version.empty())
        item["apiVersion"] = list.api_version;
      if (util::StringMember(item, "kind").empty() && !item_kind.empty()) item["kind"] = item_kind;
      list.items.push_back(std::move(item));
    }
  }
  return list;
}

// ---------------------------------------------------------------------------
// Typed objects

util::Result<nlohmann::json> ResourceHandle::TypedRequestBody(const kube::Object& obj) {
  // Must come first, because the apiVersion and kind written below are taken from the gvk_ it
  // fills in.
  if (auto st = Resolve(); !st.ok()) return util::Error::Wrap("could not find map type", st.error());
  if (obj.type() == nullptr) {
    return util::Error("error during conversion to unstructured object: \"the object has no type\"");
  }
  nlohmann::json body = obj.ToJson();
  if (!body.is_object()) {
    return util::Error("error during conversion to unstructured object: \"the object is not a record\"");
  }
  // Overwrites whatever ToJson produced, so the body names the same version and kind as the
  // request path.
  body["apiVersion"] = gvk_.GetGroupVersion().String();
  body["kind"] = gvk_.kind;
  return body;
}

namespace {

util::Result<kube::Object> FilledCopy(const kube::Object& obj, const nlohmann::json& answer) {
  // Starting from a copy gives the result the type of the object that was sent, and the caller's
  // object is left alone.
  kube::Object copy = obj;
  if (auto st = copy.Fill(answer); !st.ok()) {
    return util::Error::Wrap("error during unstructured conversion of return", st.error());
  }
  return copy;
}

util::Status FillTarget(kube::Object& target, const nlohmann::json& answer) {
  if (auto st = target.Fill(answer); !st.ok()) {
    return util::Error::Wrap("error during unstructured conversion of return", st.error());
  }
  return util::Ok();
}

}  // namespace

// Runs object to JSON, the untyped call, then the answer back into an object; Update and Apply
// follow the same route. Resolve is reached twice on the way, in TypedRequestBody and in
// CollectionPath, but the second time it finds its result stored.
util::Result<kube::Object> ResourceHandle::Create(const util::Context& ctx, const kube::Object& obj,
                                                  const CreateOptions& options, const Subresources& subresources) {
  auto body = TypedRequestBody(obj);
  if (!body.ok()) return body.error();
  auto answer = CreateUnstructured(ctx, *body, options, subresources);
  if (!answer.ok()) return answer.error();
  return FilledCopy(obj, *answer);
}

util::Result<kube::Object> ResourceHandle::Update(const util::Context& ctx, const kube::Object& obj,
                                                  const UpdateOptions& options, const Subresources& subresources) {
  auto body = TypedRequestBody(obj);
  if (!body.ok()) return body.error();
  auto answer = UpdateUnstructured(ctx, *body, options, subresources);
  if (!answer.ok()) return answer.error();
  return FilledCopy(obj, *answer);
}

util::Result<kube::Object> ResourceHandle::Apply(const util::Context& ctx, const std::string& name,
                                                 const kube::Object& obj, const ApplyOptions& options,
                                                 const Subresources& subresources) {
  auto body = TypedRequestBody(obj);
  if (!body.ok()) return body.error();
  auto answer = ApplyUnstructured(ctx, name, *body, options, subresources);
  if (!answer.ok()) return answer.error();
  return FilledCopy(obj, *answer);
}

// The target is touched only once the request has succeeded; on a request error it keeps its old
// content.
util::Status ResourceHandle::Get(const util::Context& ctx, const std::string& name, kube::Object& target,
                                 const GetOptions& options, const Subresources& subresources) {
  auto answer = GetUnstructured(ctx, name, options, subresources);
  if (!answer.ok()) return answer.error();
  return FillTarget(target, *answer);
}

util::Status ResourceHandle::Patch(const util::Context& ctx, const std::string& name, PatchType type,
                                   std::string_view patch, kube::Object& target, const PatchOptions& options,
                                   const Subresources& subresources) {
  auto answer = PatchUnstructured(ctx, name, type, patch, options, subresources);
  if (!answer.ok()) return answer.error();
  return FillTarget(target, *answer);
}

// ---------------------------------------------------------------------------
// Watch

namespace {

// One watch request: decodes the event stream and hands events on.
util::Status RunWatch(const util::Context& ctx, Transport& transport, const std::string& path,
                      const std::function<bool(WatchEvent&&)>& deliver) {
  RestRequest request{"GET", path};
  JsonStreamSplitter splitter;
  // The callback can end the stream only by returning an error. This flag tells a stop the
  // receiver asked for from a real failure.
  bool stopped = false;
  auto on_chunk = [&](std::string_view data) -> util::Status {
    auto docs = splitter.Feed(data);
    if (!docs.ok()) return docs.error();
    for (auto& doc : *docs) {
      if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string()) {
        return util::Error("malformed watch event: no type");
      }
      // An event without an object is passed on with a null one; only a missing or non-string type
      // is refused.
      WatchEvent event{doc["type"].get<std::string>(), doc.value("object", nlohmann::json())};
      if (!deliver(std::move(event))) {
        stopped = true;
        return util::Error("watch stopped by its receiver");
      }
    }
    return util::Ok();
  };
  auto response = transport.Stream(ctx, request, on_chunk);
  // Tested before the response, which would otherwise report the error made up in the callback.
  // The status comes next, and the check for a cut-off event makes sense only after a good one.
  if (stopped) return util::Ok();
  if (!response.ok()) return response.error();
  if (response->status < 200 || response->status > 299) {
    return ErrorFromResponse(*response, transport.Describe(request));
  }
  if (splitter.Pending()) return util::Error("the watch stream ended in the middle of an event");
  return util::Ok();
}

}  // namespace

// Blocks until the stream ends. A false from on_event ends it early and counts as success.
util::Status ResourceHandle::Watch(const util::Context& ctx, const ListOptions& options,
                                   const std::function<bool(const WatchEvent&)>& on_event) {
  auto path = CollectionPath();
  if (!path.ok()) return path.error();
  Query q = ListQuery(options);
  // A watch is a list request on the same path with this one parameter added.
  q.emplace_back("watch", "true");
  return RunWatch(ctx, *client_->transport_, WithQuery(*path, std::move(q)),
                  [&](WatchEvent&& event) { return on_event(event); });
}

util::Result<std::unique_ptr<WatchStream>> ResourceHandle::Watch(const util::Context& ctx, const ListOptions& options) {
  auto path = CollectionPath();
  if (!path.ok()) return path.error();
  Query q = ListQuery(options);
  q.emplace_back("watch", "true");
  std::unique_ptr<WatchStream> stream(new WatchStream());
  // A context derived from the caller's: cancelling the caller's ends the watch, while Stop
  // cancels this one alone.
  stream->ctx_ = util::Context::WithCancel(ctx);
  // The thread may hold this raw pointer because the stream lives on the heap, so its address
  // stays the same when the unique_ptr moves, and its destructor joins the thread before the
  // members go away.
  WatchStream* s = stream.get();
  try {
    // The thread works on its own clone of the transport, and keep holds the client alive for as
    // long as it runs, even if the handle is gone by then.
    stream->thread_ = std::thread(
        [s, transport = client_->transport_->Clone(), path = WithQuery(*path, std::move(q)), keep = client_]() mutable {
          // The callback returns true for each event, so this watch ends through its context or
          // with the stream, not through the callback. Events are queued without waiting for the
          // reader.
          util::Status st = RunWatch(*s->ctx_, transport, path, [s](WatchEvent&& event) {
            std::lock_guard<std::mutex> lock(s->mu_);
            s->events_.push_back(std::move(event));
            s->cv_.notify_all();
            return true;
          });
          // The error and the end are set under one lock, so Next cannot see the end without the
          // error that caused it.
          std::lock_guard<std::mutex> lock(s->mu_);
          if (!st.ok()) s->error_ = st.error();
          s->finished_ = true;
          s->cv_.notify_all();
        });
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start one. The stream is then destroyed with no
    // thread to join, which Stop allows for.
    return util::Error(fmt::format("could not start the watch: {}", e.what()));
  }
  return stream;
}

util::Result<std::optional<WatchEvent>> WatchStream::Next() {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits on a condition rather than a bare wake-up, so an event queued before the call is not
  // missed.
  cv_.wait(lock, [this] { return !events_.empty() || finished_; });
  // Queued events come before the end or an error, so nothing received before a failure is lost.
  if (!events_.empty()) {
    WatchEvent event = std::move(events_.front());
    events_.pop_front();
    return std::optional<WatchEvent>(std::move(event));
  }
  // The error stays in place, so further calls return it again. An empty optional means the stream
  // ended normally.
  if (error_) return *error_;
  return std::optional<WatchEvent>();
}

void WatchStream::Stop() {
  // The order matters: without the cancel, the join would wait until the server ends the stream.
  // The lock is taken only after the join, because the thread needs mu_ to finish and would
  // otherwise deadlock with us.
  if (ctx_) ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  // A stop asked for by the receiver is not an error of the stream.
  error_.reset();
  // Drops unread events, so a Next after Stop reports the end at once. The destructor calls Stop
  // again, and by then the thread is no longer joinable.
  events_.clear();
  finished_ = true;
}

WatchStream::~WatchStream() { Stop(); }

// Finds where each event ends by counting brackets outside strings, and keeps an unfinished one
// for the next call. Feeding {"a":1}{"b returns one document and leaves three bytes, with depth_
// at 1 and in_string_ set; feeding ":2} then completes the second.
util::Result<std::vector<nlohmann::json>> JsonStreamSplitter::Feed(std::string_view data) {
  buffer_.append(data);
  std::vector<nlohmann::json> out;
  size_t start = 0;
  // Resumes after the bytes already scanned. The string, escape and depth state belongs to exactly
  // this position, so scanning a byte twice would corrupt it.
  for (size_t i = scan_; i < buffer_.size(); ++i) {
    char c = buffer_[i];
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        // Moves past white space between events, so a trailing line feed is not left in the buffer
        // and taken for an unfinished event by Pending.
        start = i + 1;
        continue;
      }
      // Also catches a closing bracket with nothing open, so depth_ cannot drop below zero. After
      // an error return the buffer and scan_ are not brought up to date, so the splitter must not
      // be fed again.
      if (c != '{' && c != '[') return util::Error("malformed watch stream: expected a JSON object");
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      // Checked while scanning, so an event nested too deeply is refused before any of it is
      // parsed.
      if (++depth_ > util::kMaxJsonDepth) {
        return util::Error(
            fmt::format("malformed watch stream: an event nests deeper than {} levels", util::kMaxJsonDepth));
      }
    } else if (c == '}' || c == ']') {
      // The kinds of brackets are not matched here; {] counts as closed and is then rejected by
      // the parser.
      if (--depth_ == 0) {
        // Parsing with exceptions turned off marks a bad document as discarded instead of
        // throwing.
        auto doc = nlohmann::json::parse(buffer_.begin() + start, buffer_.begin() + i + 1, nullptr, false);
        if (doc.is_discarded()) return util::Error("malformed watch stream: an event is not valid JSON");
        out.push_back(std::move(doc));
        start = i + 1;
      }
    }
  }
  // What remains is either nothing or begins with the first byte of an unfinished event, which is
  // why start may be 0 on the next call.
  buffer_.erase(0, start);
  scan_ = buffer_.size();
  return out;
}

bool JsonStreamSplitter::Pending() const { return !buffer_.empty(); }

// ---------------------------------------------------------------------------
// Table

util::Result<ServerTable> ResourceHandle::Table(const util::Context& ctx, const ListOptions& options) {
  auto path = CollectionPath();
  if (!path.ok()) return path.error();
  // The same path and query as a list; only the Accept header differs, asking the server for its
  // table form instead of the objects.
  auto doc = Send(ctx, RestRequest{"GET", WithQuery(*path, ListQuery(options)), kTableAccept});
  if (!doc.ok()) return doc.error();
  return TableFromJson(*doc);
}

}  // namespace orbika::kube
