/*
 * Answers HTTP requests as a Kubernetes-style API server with one object tree per workspace. A
 * request passes from Handle, which applies injected faults, to Serve, which checks the token and
 * the right to the workspace, then to ServeWorkspace, which turns the path into a Target, and to
 * ServeResource, which picks the store operation by method. Each stage sends its own error and
 * returns, so a later stage can rely on what the earlier ones checked. Objects live in the store,
 * whose outcomes become either a Status error or a JSON or Table answer. A watch is the exception
 * to request and answer: its callback keeps reading events from the store after the handler has
 * returned.
 */
#include "kcp_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "http_util.h"
#include "kcp_discovery.h"
#include "kcp_http.h"
#include "kcp_openapi.h"
#include "kcp_tables.h"
#include "yaml_json.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Not plain "application/json", so the HTTP library never gzips the stream
// (which would hold events back in the compressor).
constexpr char kWatchType[] = "application/json;stream=watch";

// A path names a workspace when it is "root:" and an organization name;
// nested names that no workspace can have are left to the existence check,
// which refuses them like any other workspace that is not there.
bool ValidWorkspace(const std::string& ws) {
  // "root:acme:dev" passes on the strength of "acme", while "root" alone and "root:" fail. Serve
  // relies on the two-part minimum when it takes element 1 of the same split as the organization.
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
  // Without a slash, find gives npos and substr keeps the whole string; "kubectl/v1.2 (linux)"
  // becomes "kubectl".
  agent = agent.substr(0, agent.find('/'));
  return agent.empty() ? "unknown" : agent;
}

// Nesting deeper than any object of ours is refused before parsing: the
// JSON library and the field walks recurse, and a crafted body must not
// exhaust the stack.
constexpr int kMaxDepth = 64;

// Scans the bytes in a loop instead of recursing, so the check itself uses constant stack. It does
// not judge syntax; malformed text is left to the parser. The 64th open bracket is still accepted
// and the 65th is refused.
bool TooDeep(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // Otherwise brackets later in the same string would be counted as nesting.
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

// Too deep and malformed input both come back as a discarded value, since the false argument turns
// parse exceptions off. Callers must test is_discarded() before using the result; a literal null
// is valid JSON and is not discarded.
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
  // Valid JSON that is an array or a scalar is refused too, because callers look up members by key
  // in the options.
  return !options->is_discarded() && options->is_object();
}

// A dry run is asked for in the query or in the delete options.
bool IsDryRun(const httplib::Request& req, const Json& options) {
  // Either source is enough on its own. The body form is a list, as in {"dryRun": ["All"]}, while
  // the query form is the bare word.
  if (Param(req, "dryRun") == "All") return true;
  auto it = options.find("dryRun");
  return it != options.end() && it->is_array() && std::find(it->begin(), it->end(), "All") != it->end();
}

// YAML is chosen when the caller forces it or the content type mentions it; anything else,
// including a missing content type, is read as JSON. The depth and syntax checks are made
// separately here, not through ParseJson, so that each failure gets its own message.
Outcome<Json> ParseBody(const httplib::Request& req, bool yaml) {
  std::string type = ToLower(req.get_header_value("Content-Type"));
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

// What a resource path resolves to. ServeWorkspace fills it and passes it on only once kind is
// set. An empty name means the collection, and all_namespaces is true only for a namespaced kind
// addressed without a namespace.
struct KcpService::Target {
  const KcpKind* kind = nullptr;
  std::string ns;  // empty for cluster-scoped kinds and lists across namespaces
  bool all_namespaces = false;
  std::string name;
};

void KcpService::Handle(const httplib::Request& req, httplib::Response& res) {
  // The fault is taken before authentication, so a matching one also applies to requests with no
  // valid token. A fault with a status replaces the answer and Serve is not run, so the store
  // stays unchanged; a status of 0 lets the request be served and leaves only the truncation below
  // to act.
  auto fault = platform_.config.TakeKcpFault(req.method, req.path);
  if (fault && fault->status != 0) {
    SendStatus(res, fault->status, fmt::format("injected fault for {} {}", req.method, req.path));
    // A negative retry_after means no header, which leaves 0 usable as a real value.
    if (fault->retry_after >= 0) res.set_header("Retry-After", std::to_string(fault->retry_after));
  } else {
    try {
      // The catch covers work done before Serve returns. A watch callback runs later, outside this
      // try block.
      Serve(req, res);
    } catch (const std::exception& e) {
      SendStatus(res, 500, std::string("the fake control plane failed: ") + e.what());
    }
  }
  // A watch delivers its data through a content provider and leaves res.body empty, so truncation
  // does not touch it.
  if (fault && fault->truncate_body && !res.body.empty()) {
    // The full length is announced, half the body is sent, then the
    // connection is dropped.
    auto body = std::make_shared<std::string>(std::move(res.body));
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    // The callback runs after Handle has returned, so it shares ownership of the body. For 101
    // bytes it announces 101, writes 50, and returns false, which makes the library give up the
    // response instead of completing it.
    res.set_content_provider(body->size(), type, [body](size_t offset, size_t, httplib::DataSink& sink) {
      size_t half = body->size() / 2;
      if (offset < half) sink.write(body->data() + offset, half - offset);
      return false;
    });
  }
}

// The order of the checks decides which error a client sees: 401 for the token, 404 for a
// malformed path, then 403 for membership, configured denials and absent workspaces. An absent
// workspace therefore looks forbidden, not missing.
void KcpService::Serve(const httplib::Request& req, httplib::Response& res) {
  // Authentication comes first, for every path.
  std::optional<TokenSubject> subject = issuer_.Authenticate(BearerToken(req));
  if (!subject) return SendStatus(res, 401, "Unauthorized");

  const std::string& path = req.path;
  if (path.rfind("/openapi/v3", 0) == 0) {
    if (req.method != "GET") return SendStatus(res, 405, "only GET is served here");
    // 11 is the length of "/openapi/v3", so "/openapi/v3/api/v1" passes on "/api/v1". The empty
    // prefix makes the index URLs point outside any workspace.
    if (!ServeOpenApi("", path.substr(11), res))
      SendStatus(res, 404, "the server could not find the requested resource");
    return;
  }
  if (path.rfind("/clusters/", 0) != 0) return SendStatus(res, 404, "the server could not find the requested resource");
  // 10 is the length of "/clusters/". From "/clusters/root:acme/api/v1" this yields the workspace
  // "root:acme" and the rest "/api/v1"; with no further slash the rest is empty, which
  // ServeWorkspace answers with 404.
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
      // A denial covers the workspace and everything below it. The added colon keeps
      // "root:acme:dev" from also blocking "root:acme:devops".
      if (ws == f || ws.rfind(f + ":", 0) == 0) return denied("access is not granted");
    }
  }
  if (!store_.WorkspaceExists(ws)) return denied("the workspace does not exist");
  ServeWorkspace(req, res, ws, rest);
}

void KcpService::ServeWorkspace(const httplib::Request& req, httplib::Response& res, const std::string& ws,
                                const std::string& rest) {
  // substr(1) drops the leading slash and would throw on an empty string, hence the guard.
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
      // ServeOpenApi sends nothing when it returns false, so control can fall through to the 404
      // below without answering twice.
      if (ServeOpenApi("/clusters/" + ws, rest.substr(std::string("/openapi/v3").size()), res)) return;
    }
    return not_found();
  }

  std::string group, version;
  // Index of the first segment after the group version: 2 for "api/v1/...", 3 for
  // "apis/<g>/<v>/...". The group stays empty for the "api" form, and that empty string is also
  // what the kind lookups receive.
  size_t first;
  if (segs[0] == "api") {
    if (segs.size() == 1) {
      if (!get) return SendStatus(res, 405, "only GET");
      if (aggregated()) return SendObject(res, 200, AggregatedList(true), kAggregatedDiscoveryType);
      return SendObject(res, 200, ApiVersions(req.get_header_value("Host")));
    }
    if (segs[1] != "v1") return not_found();
    version = "v1";
    first = 2;
  } else if (segs[0] == "apis") {
    if (segs.size() == 1) {
      if (!get) return SendStatus(res, 405, "only GET");
      if (aggregated()) return SendObject(res, 200, AggregatedList(false), kAggregatedDiscoveryType);
      return SendObject(res, 200, ApiGroupList());
    }
    group = segs[1];
    if (segs.size() == 2) {
      // The group is looked up before the method is checked, so an unknown group is a 404 for any
      // method and a known one is a 405 for anything but GET.
      Json g = ApiGroup(group);
      if (g.is_null()) return not_found();
      return get ? SendObject(res, 200, g) : SendStatus(res, 405, "only GET");
    }
    version = segs[2];
    first = 3;
  } else {
    return not_found();
  }
  // A group version exists only if it has kinds. The next check returns when no segments remain,
  // so p below has at least one element.
  if (KindsOf(group, version).empty()) return not_found();
  if (segs.size() == first)
    return get ? SendObject(res, 200, ResourceList(group, version)) : SendStatus(res, 405, "only GET");

  // {prefix}/namespaces/<ns>/<resource>[/<name>[/status]], {prefix}/<resource>[/<name>[/status]]
  std::vector<std::string> p(segs.begin() + static_cast<long>(first), segs.end());
  Target t;
  size_t name_at;
  // Three segments are needed for a resource inside a namespace. Shorter paths such as
  // "namespaces/dev" take the other branch, where "namespaces" is looked up as a resource like any
  // other. For "namespaces/dev/configmaps/cm" the namespace is "dev" and the name, at index 3, is
  // "cm".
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
  // At most one segment may follow the name, and it must be "status". Target does not record it,
  // so "<name>/status" reaches the same handlers as "<name>".
  if (p.size() > name_at + 2 || (p.size() == name_at + 2 && p[name_at + 1] != "status")) return not_found();
  // A single object of a namespaced kind can be addressed only through its namespace.
  if (t.all_namespaces && !t.name.empty()) return not_found();
  ServeResource(req, res, ws, t);
}

void KcpService::ServeResource(const httplib::Request& req, httplib::Response& res, const std::string& ws,
                               const Target& t) {
  const std::string& m = req.method;
  // Checked ahead of the method, so a bad value is refused on reads as well as writes; an empty
  // value passes.
  if (std::string v = Param(req, "fieldValidation"); !v.empty() && v != "Ignore" && v != "Warn" && v != "Strict") {
    return SendStatus(res, 400, fmt::format("invalid fieldValidation \"{}\": must be Ignore, Warn or Strict", v));
  }
  if (t.name.empty()) {
    if (m == "GET") {
      std::string watch = Param(req, "watch");
      return watch == "true" || watch == "1" ? Watch(req, res, ws, t) : List(req, res, ws, t);
    }
    // GET has returned by now, so this stops creation and collection deletion from running without
    // a namespace on a namespaced kind.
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
      // A single object is shown as a one-row table, which carries the store's current version
      // instead of the object's own.
      return SendObject(res, 200, TableOf(*t.kind, {*obj.value}, store_.CurrentRv(), Param(req, "includeObject")));
    }
    return SendObject(res, 200, *obj.value);
  }
  if (m == "PUT" || m == "PATCH") return Write(req, res, ws, t);
  if (m == "DELETE") {
    Json options;
    if (!DeleteOptions(req, &options)) return SendStatus(res, 400, "the delete options are not a JSON object");
    bool dry_run = IsDryRun(req, options);
    bool kept = false;
    // Absent preconditions are passed as null. The store sets kept when the object has not gone
    // yet, which selects between the two success answers below.
    auto deleted = store_.Delete(ws, *t.kind, t.ns, t.name, options.value("preconditions", Json()), dry_run, &kept);
    if (!deleted.ok()) return SendStatus(res, *deleted.error);
    // Kept for now (a Bucket whose storage still holds objects): the object
    // itself, as servers answer a deletion that has not finished.
    if (kept) return SendObject(res, 200, *deleted.value);
    Json details{{"name", t.name}, {"kind", t.kind->resource}, {"uid", (*deleted.value)["metadata"].value("uid", "")}};
    // The core group has an empty name, and its kinds get no group entry in the details.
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
  // The version in the metadata comes from the same store call as the items, so a client can pass
  // it to a watch as resourceVersion and carry on from this list.
  SendObject(res, 200,
             {{"apiVersion", t.kind->GroupVersion()},
              {"kind", t.kind->kind + "List"},
              {"metadata", {{"resourceVersion", std::to_string(list.rv)}}},
              {"items", list.items}});
}

// All parameters are checked before the content provider is set, because after that the answer is
// a 200 stream and a bad value could no longer get a 400.
void KcpService::Watch(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t) {
  auto selector = ParseSelector(Param(req, "labelSelector"), Param(req, "fieldSelector"));
  if (!selector.ok()) return SendStatus(res, *selector.error);
  // Progress of one stream, kept between calls of the provider callback. It is shared because the
  // callback outlives this method.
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
    // Builds one event as a line of JSON; the newline is what separates events in the stream. In
    // table form it must be called in sending order, since the first call marks the column
    // definitions as sent.
    std::string Line(const KcpKind& kind, const std::string& type, const Json& obj) {
      if (!table) return JsonText({{"type", type}, {"object", obj}}) + "\n";
      Json t = TableOf(kind, {obj}, 0, include);
      // TableOf is given version 0 as a filler, and the object's own version replaces it so that
      // clients can resume from the event.
      t["metadata"]["resourceVersion"] = obj["metadata"].value("resourceVersion", "");
      if (columns_sent) t["columnDefinitions"] = Json::array();
      columns_sent = true;
      return JsonText({{"type", type}, {"object", t}}) + "\n";
    }
  };
  auto state = std::make_shared<State>();
  state->selector = *selector.value;
  state->table = WantsTable(req);
  state->include = Param(req, "includeObject");
  long timeout = 1800;
  if (std::string ts = Param(req, "timeoutSeconds"); !ts.empty()) {
    char* end = nullptr;
    // The end pointer must reach the terminator, so "30s" is refused. The cap turns 7200 into 3600
    // and also bounds out-of-range numbers. With 0 the deadline is already past, yet events queued
    // from the initial list still go out, because the callback sends them before it looks at the
    // clock.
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
    // Events are then read from the version of this very list, so changes made after it are picked
    // up by the stream.
    state->rv = list.rv;
  } else {
    char* end = nullptr;
    state->rv = std::strtol(rv.c_str(), &end, 10);
    if (*end != '\0' || state->rv < 0) return SendStatus(res, 400, fmt::format("invalid resourceVersion \"{}\"", rv));
  }
  // The callback captures copies of the workspace and namespace and the kind pointer, since the
  // request and Target are gone when it runs. The kind it points to must therefore outlive the
  // stream.
  const KcpKind* kind = t.kind;
  std::string ns = t.ns;
  res.status = 200;
  res.set_chunked_content_provider(kWatchType, [this, state, ws, kind, ns](size_t, httplib::DataSink& sink) {
    if (state->done) return false;
    if (!state->pending.empty()) {
      std::string out = std::move(state->pending);
      // A moved-from string has an unspecified value, so it is cleared to keep the queued events
      // from being sent again.
      state->pending.clear();
      return sink.write(out.data(), out.size());
    }
    auto now = Clock::now();
    // An expired deadline or a removed workspace ends the stream normally: sink.done() closes the
    // chunked body, whereas returning false would cut it off.
    if (now >= state->deadline || !store_.WorkspaceExists(ws)) {
      state->done = true;
      sink.done();
      return true;
    }
    // Wake up now and then so a stopping server or a gone client ends the stream.
    auto events =
        store_.WaitEvents(ws, *kind, state->rv, std::min(state->deadline, now + std::chrono::milliseconds(250)));
    std::string out;
    // The 200 status has already been sent, so a store error travels as an ERROR event holding a
    // Status object, and the stream then ends.
    if (!events.ok()) {
      out = JsonText({{"type", "ERROR"}, {"object", StatusBody(*events.error)}}) + "\n";
      state->done = true;
      bool ok = sink.write(out.data(), out.size());
      sink.done();
      return ok;
    }
    for (const auto& e : *events.value) {
      // The version advances before the filters, so events skipped for their namespace or labels
      // are not read again on the next call.
      state->rv = e.rv;
      if (!ns.empty() && e.ns != ns) continue;
      // Clients see changes relative to their selector. With "app=a", an object relabelled from a
      // to b did match and no longer does, so its MODIFIED event is sent as DELETED; the reverse
      // change is sent as ADDED. Other event types are passed on only if the object matches.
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
    // With nothing to send, the connection state decides: true leads to another wait, and false
    // ends the stream once the client has gone.
    if (out.empty()) return sink.is_writable();
    return sink.write(out.data(), out.size());
  });
}

void KcpService::Write(const httplib::Request& req, httplib::Response& res, const std::string& ws, const Target& t) {
  WriteOptions options;
  options.field_manager = FieldManager(req);
  options.dry_run = Param(req, "dryRun") == "All";
  // Any value except "All" is refused before the store is called, so a mistyped dry run cannot
  // turn into a real write.
  if (std::string d = Param(req, "dryRun"); !d.empty() && d != "All") {
    return SendStatus(res, 400, fmt::format("invalid dryRun \"{}\": only All is supported", d));
  }
  if (req.method == "POST" || req.method == "PUT") {
    auto body = ParseBody(req, false);
    if (!body.ok()) return SendStatus(res, *body.error);
    // Create gets no name from the path, so the name has to come from the body, while Update
    // passes the one in the path.
    auto out = req.method == "POST" ? store_.Create(ws, *t.kind, t.ns, std::move(*body.value), options)
                                    : store_.Update(ws, *t.kind, t.ns, t.name, std::move(*body.value), options);
    if (!out.ok()) return SendStatus(res, *out.error);
    return SendObject(res, req.method == "POST" ? 201 : 200, *out.value);
  }
  // Parameters are dropped and case is ignored, so "Application/Merge-Patch+JSON; charset=utf-8"
  // is compared as "application/merge-patch+json".
  std::string type = ToLower(Trim(Split(req.get_header_value("Content-Type"), ';')[0]));
  if (type == "application/apply-patch+yaml") {
    // The parameter itself is tested, not options.field_manager, which FieldManager has already
    // filled from the user agent or with "unknown" and so is never empty.
    if (Param(req, "fieldManager").empty()) {
      return SendStatus(res, 400, "PATCH /apply requires the fieldManager parameter");
    }
    std::string force = Param(req, "force");
    if (!force.empty() && force != "true" && force != "false") {
      return SendStatus(res, 400, fmt::format("invalid force \"{}\"", force));
    }
    auto body = ParseBody(req, true);
    if (!body.ok()) return SendStatus(res, *body.error);
    // Must be read before Apply, which can create the object; afterwards a new object could not be
    // told from an existing one. It decides only between 201 and 200.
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
  // Only depth and syntax are checked here. Whether the patch has the right shape for its type is
  // left to the store, whose error is sent below.
  if (patch.is_discarded()) return SendStatus(res, 400, "the patch is not valid JSON or nests too deeply");
  auto out = store_.Patch(ws, *t.kind, t.ns, t.name, patch_type, patch, options);
  if (!out.ok()) return SendStatus(res, *out.error);
  SendObject(res, 200, *out.value);
}

}  // namespace orbika::fakes
