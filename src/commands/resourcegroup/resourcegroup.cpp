/*
 * Lets the user move through and inspect nested resource groups, whose position is held in the
 * kubeconfig: the workspace path of the current cluster's URL plus the context's namespace. cd
 * computes a new path, tries it with a client and then stores it, while pwd reads the path back.
 * tree walks downwards by editing copies of the configuration in memory, so its walk does not move
 * the user. find asks the IAM service over HTTPS instead and filters the answer. New builds the
 * command group and binds one record class to each sub-command; arguments pass from Complete to
 * Run through a member of the record.
 */
#include "commands/resourcegroup/resourcegroup.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands/base/command.h"
#include "commands/base/completion_sources.h"
#include "kube/kinds/iam_v1alpha3.h"
#include "kube/object.h"
#include "net/http.h"
#include "util/bounds.h"
#include "util/quote.h"
#include "util/text.h"
#include "util/url.h"

namespace orbika::commands::resourcegroup {

using nlohmann::json;
using util::Error;
using util::Result;

namespace {

// Counted from just before the request goes out: the token and kubeconfig steps of find come
// earlier and run under the caller's context alone.
constexpr auto kFindTimeout = std::chrono::seconds(10);
// The most bytes of the IAM service's answer (a list of resource-group paths).
constexpr int64_t kMaxFindAnswerBytes = int64_t{16} << 20;

// cd and find end their JSON without a line feed.
const console::PrintOptions kWithoutLineFeed = {.line_feed = false};

// tree prints its nodes bare, a node's name before its children.
const console::PrintOptions kTreeForm = {.envelope = false, .sort_keys = false};

// --- cd -------------------------------------------------------------------------

class CdCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  // Run receives only the context, so the arguments are kept here for it.
  util::Status Complete(const std::vector<std::string>& args) override {
    args_ = args;
    return util::Ok();
  }

  // Works on the lists alone and changes nothing. With the current groups {"dev", "web"}, ".."
  // gives {"dev"}, "/ops/db" gives {"ops", "db"}, "api" gives {"dev", "web", "api"}, and no
  // argument or "/" gives the empty list, which stands for the organization's root.
  Result<std::vector<std::string>> TargetGroups(const std::vector<std::string>& current,
                                                const std::vector<std::string>& args) const {
    if (args.empty() || args[0] == "/") return std::vector<std::string>{};
    const std::string& arg = args[0];
    if (arg == "..") {
      // Also keeps the end() - 1 below valid, which needs at least one element.
      if (current.empty()) return Error("already at the root");
      return std::vector<std::string>(current.begin(), current.end() - 1);
    }
    // The leading '/' is cut off before the split, so it yields no empty first group; the current
    // groups play no part in an absolute path.
    if (arg.front() == '/') return util::Split(std::string_view(arg).substr(1), '/');
    std::vector<std::string> target = current;
    for (auto& part : util::Split(arg, '/')) target.push_back(std::move(part));
    return target;
  }

  // Works in two stages: the move is first made in a configuration held in memory and tried out
  // there, then the same two values are carried into the stored kubeconfig. An error before
  // UpdateKubeconfig therefore leaves the stored position as it was.
  util::Status Run(const util::Context& ctx) override {
    auto config = session().LoadKubeconfig();
    if (!config) return config.error();
    // The reference points into *config, so the assignments through it below change the very
    // configuration the client is then built from.
    auto ref = session::GetRefToCurrentContextAndCluster(*config);
    if (!ref) return Error::Wrap("failed to retrieve current context and cluster info", ref.error());

    // Splitting the URL lets the group list be replaced while the prefix and the organization stay
    // the same. A cluster whose URL has no workspace path cannot be navigated and ends here.
    auto url = ParseAsWorkspaceUrl(ref->cluster->server);
    if (!url) {
      return Error::Wrap(
          fmt::format("current cluster's URL {} is not a valid workspace URL", util::Quote(ref->cluster->server)),
          url.error());
    }
    auto target = TargetGroups(url->resource_groups, args_);
    if (!target) return target.error();

    url->resource_groups = std::move(*target);
    ref->cluster->server = url->String();
    // The namespace has to follow the URL: after a move to root:acme:dev:web it is "web", and at
    // root:acme, with no group left, it is the organization's name "acme".
    ref->context->namespace_name = url->resource_groups.empty() ? url->organization : url->resource_groups.back();

    // The new workspace must be reachable before anything is written.
    auto client = session().K8sClientFromKubeconfig(ctx, *config);
    if (!client) {
      Error err = client.error();
      // A refusal gets a text that names the likely causes, since a missing group and a lack of
      // rights both lead here. The original error stays attached as the cause, and its message is
      // shown only when debug errors are on. Other kinds of error keep their own text.
      if (err.Is(util::ErrorKind::kForbidden)) {
        std::string text = "please make sure the target Resource Group exists and that you are authorized to access it";
        if (global_params().activate_debug_errors) text += ": " + client.error().message();
        err = Error::WithCause(std::move(text), client.error());
      }
      return Error::Wrap("error trying to access the new context", err);
    }

    // Only this context's group and its cluster's URL change, in the file as
    // it is now: tokens another process renewed meanwhile are kept.
    auto move_there = [&](session::Kubeconfig& now) -> util::Result<bool> {
      // Looked up by the name of the context the move was computed for, not by whichever context
      // the file names as current by now. The context or its cluster may have disappeared since
      // the first load, hence the two checks.
      session::KubeconfigContext* context = now.FindContext(config->current_context);
      if (context == nullptr) {
        return Error(
            fmt::format("'current-context' set to {} but no such context found", util::Quote(config->current_context)));
      }
      session::Cluster* cluster = now.FindCluster(context->cluster);
      if (cluster == nullptr) {
        return Error(fmt::format("current context's cluster set to {} but no such cluster found",
                                 util::Quote(context->cluster)));
      }
      // A move to where the file already points writes nothing.
      if (cluster->server == ref->cluster->server && context->namespace_name == ref->context->namespace_name) {
        return false;
      }
      // Copies two fields rather than the whole configuration, which was loaded earlier and could
      // bring back outdated values.
      cluster->server = ref->cluster->server;
      context->namespace_name = ref->context->namespace_name;
      return true;
    };
    if (auto written = session().UpdateKubeconfig(ctx, move_there, session::WhenUnreadable::kFail); !written) {
      return written.error();
    }
    // Asked of the session again rather than joined from the target list. An error at this point
    // comes after the update step, so the move itself may already be stored.
    auto path = session().CurrentRgPath();
    if (!path) return Error::Wrap("failed to retrieve new current RG path", path.error());

    return PrintResult(json{{"resourceGroup", *path}}, fmt::format("Successfully navigated to {}\n", *path),
                       kWithoutLineFeed);
  }

 private:
  std::vector<std::string> args_;
};

// --- pwd ------------------------------------------------------------------------

class PwdCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Run(const util::Context&) override {
    auto path = session().CurrentRgPath();
    if (!path) return Error::Wrap("failed to retrieve current RG path", path.error());
    // The text form carries its own line feed, and the default print options apply, unlike in cd
    // and find.
    return PrintResult(json{{"path", *path}}, *path + "\n");
  }
};

// --- tree -----------------------------------------------------------------------

class TreeCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  // Only the root's name comes from the session; the names below it come from the listings made by
  // PopulateChildren. The configuration is loaded once and serves as the starting point of the
  // walk.
  util::Status Run(const util::Context& ctx) override {
    auto root_name = session().CurrentResourceGroup();
    if (!root_name) return root_name.error();
    auto config = session().LoadKubeconfig();
    if (!config) return config.error();
    RgTreeNode root{std::move(*root_name), {}};
    if (auto filled = PopulateChildren(ctx, root, *config); !filled) {
      return Error::Wrap("error while populating tree", filled.error());
    }
    // SubTreeToString ends without a line feed, so the last line is closed here.
    return PrintResult(TreeToJson(root), SubTreeToString(root) + "\n", kTreeForm);
  }

 private:
  // Lists the direct children of the workspace that `config` points to, not of the session's
  // current one; this is what lets the walk descend. A single item that cannot be converted fails
  // the whole listing, so no group is left out silently.
  Result<std::vector<std::string>> ListGroups(const util::Context& ctx, const session::Kubeconfig& config) const {
    auto client = session().K8sClientFromKubeconfig(ctx, config);
    if (!client) return client.error();
    auto list = (*client)->CLI(kube::CliResource{"iam", "ResourceGroup"}).ListUnstructured(ctx, kube::ListOptions{});
    if (!list) return Error::Wrap("API call failed", list.error());
    std::vector<std::string> names;
    names.reserve(list->items.size());
    for (const auto& item : list->items) {
      auto group = kube::Object::FromJson(kube::kinds::iam_v1alpha3::kResourceGroup, item);
      if (!group) return Error::Wrap("failed to convert from Unstructured to ResourceGroup", group.error());
      names.push_back(group->GetName());
    }
    return names;
  }

  // Changes `config` in place, so callers pass a copy. The name is appended as text, which relies
  // on the server URL ending with its workspace path: "/clusters/root:acme:dev" and "web" give
  // "/clusters/root:acme:dev:web".
  static util::Status PointConfigToChildRg(session::Kubeconfig& config, const std::string& name) {
    auto ref = session::GetRefToCurrentContextAndCluster(config);
    if (!ref) return Error::Wrap("failed to retrieve current context and cluster info", ref.error());
    ref->cluster->server += ":" + name;
    ref->context->namespace_name = name;
    return util::Ok();
  }

  // Depth first, one workspace at a time, each with a client of its own.
  util::Status PopulateChildren(const util::Context& ctx, RgTreeNode& node, const session::Kubeconfig& config) const {
    // An empty listing ends the recursion: the loop does not run and the node stays a leaf.
    auto names = ListGroups(ctx, config);
    if (!names) return Error::Wrap("error while listing ResourceGroups", names.error());
    for (auto& name : *names) {
      RgTreeNode child{std::move(name), {}};
      // A fresh copy for each child, because the name is appended to the URL. With a shared one,
      // the second sibling "b" would be looked up below the first, as "root:acme:a:b" instead of
      // "root:acme:b".
      session::Kubeconfig child_config = config;
      if (auto pointed = PointConfigToChildRg(child_config, child.name); !pointed) {
        return Error::Wrap(fmt::format("failed to modify config to point to resource group {}", child.name),
                           pointed.error());
      }
      // The child is filled before it is moved into its parent, as it is empty of use afterwards.
      // The first error stops the entire walk, so a partial tree is never printed as a result; the
      // message shows what had been gathered below the failing child.
      if (auto filled = PopulateChildren(ctx, child, child_config); !filled) {
        return Error::Wrap(fmt::format("failed to populated Children of node {}", SubTreeToString(child)),
                           filled.error());
      }
      node.children.push_back(std::move(child));
    }
    return util::Ok();
  }
};

// --- find -----------------------------------------------------------------------

class FindCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Complete(const std::vector<std::string>& args) override {
    // Without an argument the optional stays unset, which Run takes as "keep everything".
    if (!args.empty()) filter_ = args[0];
    return util::Ok();
  }

  // Reads the "resourcegroups" list from the answer. A missing or null list counts as no groups,
  // while a list of another type, or one entry that is not a string, is an error for the whole
  // answer.
  static Result<std::vector<std::string>> DecodeResponse(const std::string& body) {
    // Comes before the parse, so that a body nested too deeply is turned down before a document is
    // built from it.
    if (auto deep = util::CheckJsonDepth(body); !deep) return deep.error();
    // With exceptions switched off, the parser reports bad input as a discarded value, which has
    // to be tested before any other use of `doc`.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
      // Quotes an excerpt only, since the body may be as large as the 16 MiB the request allows.
      return Error(fmt::format("the body is not valid JSON ({} bytes: {})", body.size(),
                               util::Quote(body.substr(0, util::ExcerptLength(body, 200)))));
    }
    if (!doc.is_object())
      return Error(fmt::format("cannot read a JSON {} as GetResourceGroupsResponse", doc.type_name()));
    std::vector<std::string> groups;
    auto it = doc.find("resourcegroups");
    if (it == doc.end() || it->is_null()) return groups;
    if (!it->is_array()) {
      return Error(fmt::format("cannot read a JSON {} as the list \"resourcegroups\"", it->type_name()));
    }
    for (const auto& entry : *it) {
      if (!entry.is_string()) {
        return Error(fmt::format("cannot read a JSON {} as an entry of \"resourcegroups\"", entry.type_name()));
      }
      groups.push_back(entry.get<std::string>());
    }
    return groups;
  }

  // Collects the user name, token, organization and galaxy first, as the URL and the header are
  // made of them; a failure in any of these ends the command before the request to the IAM
  // service. The answer then passes through DecodeResponse, the filter and the sort.
  util::Status Run(const util::Context& ctx) override {
    auto user = session().GetAndPersistFreshTokens(ctx);
    if (!user) return Error::Wrap("failed to get current user info", user.error());
    const std::string username = user->claims.username;
    auto tokens = session().GetAndPersistFreshTokens(ctx);
    if (!tokens) return Error::Wrap("failed to retrieve access token", tokens.error());
    auto org = session().CurrentOrg();
    if (!org) return Error::Wrap("failed to retrieve current Org", org.error());
    auto galaxy = session().CurrentGalaxy();
    if (!galaxy) return Error::Wrap("failed to read current context from kubeconfig", galaxy.error());

    net::Request request;
    request.method = "GET";
    request.url =
        fmt::format("https://iam-service.{}/organizations/{}/users/{}/resource-groups", galaxy->host, *org, username);
    request.headers.emplace_back("Authorization", "Bearer " + tokens->access_token);
    // Parsed just to catch a malformed URL under an error of its own; the request still carries
    // the text.
    if (auto parsed = util::ParseUrl(request.url); !parsed) {
      return Error::Wrap("failed to create new request", parsed.error());
    }

    // The limit covers the whole exchange, connection and body included. It is
    // the one bound of the request: the HTTP client leaves a stall that would
    // end at the same time to it, so the error is always the context's.
    util::Context limited = util::Context::WithTimeout(ctx, kFindTimeout);
    net::ClientOptions options;
    options.max_answer_bytes = kMaxFindAnswerBytes;
    net::HttpTransport http(options);
    auto response = http.RoundTrip(net::RequestContext(limited), request);
    if (!response) return Error::Wrap("request failed", response.error());
    // Any status but 200 is an error, other 2xx codes included. The message is the code and its
    // phrase, such as "404 Not Found", or the bare number when the code has no known phrase.
    if (response->status != 200) {
      std::string reason = net::ReasonPhrase(response->status);
      return Error(reason.empty() ? std::to_string(response->status) : fmt::format("{} {}", response->status, reason));
    }
    auto groups = DecodeResponse(response->body);
    if (!groups) return Error::Wrap("failed to decode body", groups.error());

    std::vector<std::string> kept;
    for (auto& path : *groups) {
      // A plain, case-sensitive substring match on the full path: "engineering" keeps
      // "/engineering" and also "/engineering/storage", because the parent's name is part of the
      // child's path.
      if (!filter_ || path.find(*filter_) != std::string::npos) kept.push_back(std::move(path));
    }
    // Byte order puts a path before those that extend it, so "/engineering" comes ahead of
    // "/engineering/storage".
    std::sort(kept.begin(), kept.end());

    std::string lines;
    for (const auto& path : kept) lines += path + "\n";
    // With nothing kept, the JSON holds null rather than [], and the text form is empty.
    return PrintResult(json{{"resourcegroups", kept.empty() ? json(nullptr) : json(kept)}}, lines, kWithoutLineFeed);
  }

 private:
  std::optional<std::string> filter_;  // the argument, when given
};

// Completes the path `cd` takes: the child groups of the group that the part
// of the word up to its last '/' names ("dev/w" offers "dev/web", "/" the
// organization's groups, "../" those beside the current one), each behind
// that part; a word without '/' gets the current group's children.
cli::ValueCompleter GroupPathCompleter(const CliConfig& session) {
  // The completer holds the session by reference, so the session must outlive the command it is
  // attached to.
  return [&session](const cli::CompletionRequest& request) {
    cli::Completion result{{}, cli::kDirectiveNoFileComp};
    // cd takes a single argument, so once one is present there is nothing more to offer.
    if (!request.args.empty()) return result;
    CompletedKind kind{std::string(kube::kinds::iam_v1alpha3::kGroup), std::string(kube::kinds::iam_v1alpha3::kVersion),
                       "ResourceGroup"};
    const std::string& word = request.current;
    const auto last = word.rfind('/');
    if (last == std::string::npos) {
      result.candidates = ObjectNamesForCompletion(session, kind);
      return result;
    }
    // Keeps the '/' at the end: "dev/w" gives "dev/", and "/" stays "/".
    const std::string typed = word.substr(0, last + 1);
    std::vector<std::string> groups;
    // A relative word starts from the current groups, an absolute one from the empty list, which
    // is the organization. When the current path cannot be read, the user gets no candidates
    // instead of an error in the middle of typing.
    if (!typed.starts_with('/')) {
      auto current = session.CurrentRgPath();
      if (!current) return result;
      for (auto& part : util::Split(*current, '/')) {
        // The path starts with '/', so splitting it yields an empty first part that must not
        // become a group.
        if (!part.empty()) groups.push_back(std::move(part));
      }
    }
    // Applies the typed steps in order. In /dev/web, the word "../a" has the typed part "../",
    // which takes {"dev", "web"} back to {"dev"}, so the children of dev are offered. Empty parts
    // and "." leave the list as it is.
    for (const auto& part : util::Split(typed, '/')) {
      if (part == "..") {
        if (groups.empty()) return result;  // above the organization
        groups.pop_back();
      } else if (!part.empty() && part != ".") {
        groups.push_back(part);
      }
    }
    for (auto& child : ObjectNamesForCompletion(session, kind, groups)) {
      // The typed part goes back in front because a candidate stands for the whole word: the child
      // "web" under "dev/" is offered as "dev/web".
      result.candidates.emplace_back(typed + child.value, std::move(child.description));
    }
    return result;
  };
}

}  // namespace

// Writes the node's name, then one line per child, each drawn by a recursive call. A root with the
// children a and b, where a has the child x, gives the lines "root", "├── a", "│   └── x" and "└──
// b".
std::string SubTreeToString(const RgTreeNode& node, const std::vector<bool>& last_flags) {
  std::string out = node.name;
  for (size_t i = 0; i < node.children.size(); ++i) {
    bool last = i + 1 == node.children.size();
    out += '\n';
    // One column of four characters per ancestor level: blank below a last child, whose branch has
    // ended, and a bar where more siblings follow further down.
    for (bool ancestor_was_last : last_flags) out += ancestor_was_last ? "    " : "│   ";
    out += last ? "└── " : "├── ";
    // Extended in a copy, so that the flag of this child does not reach its siblings.
    std::vector<bool> flags = last_flags;
    flags.push_back(last);
    out += SubTreeToString(node.children[i], flags);
  }
  return out;
}

nlohmann::ordered_json TreeToJson(const RgTreeNode& node) {
  // Made an array explicitly, as a default-constructed JSON value would print a leaf's children as
  // null.
  nlohmann::ordered_json children = nlohmann::ordered_json::array();
  for (const auto& child : node.children) children.push_back(TreeToJson(child));
  return {{"name", node.name}, {"children", std::move(children)}};
}

// Each sub-command is bound to its record before it is handed to the group, since the move leaves
// the local pointer null.
std::unique_ptr<cli::Command> New(CliConfig& session) {
  auto group = std::make_unique<cli::Command>("resourcegroup");
  group->SetShort("Resource group management commands").SetLong("Resource group management commands");

  // The limit of one argument set below is why TargetGroups looks at args[0] alone.
  auto cd = std::make_unique<cli::Command>("cd [<resourcegroup_name>|..|~]");
  cd->SetShort("Navigate resource groups")
      .SetLong(
          "Navigate the resource group hierarchy within your organization, effectively changing the context in which "
          "your subsequent commands will be applied.")
      .SetExample(
          "\n"
          "\t# Navigate to a child resource group\n"
          "\t$ orbika iam resourcegroup cd resourcegroup-1\n"
          "\n"
          "\t# Navigate to a resource group with absolute path\n"
          "\t$ orbika iam resourcegroup cd /resourcegroup-1\n"
          "\n"
          "\t# Navigate to parent resource group\n"
          "\t$ orbika iam resourcegroup cd ..\n"
          "\n"
          "\t# Navigate back to top-level organization\n"
          "\t$ orbika iam resourcegroup cd\n"
          "\t$ orbika iam resourcegroup cd /\n"
          "\n"
          "\t")
      .SetArgs(cli::MaxArgs(1))
      // The child groups are the ResourceGroups of a workspace, as `tree` finds them.
      .SetArgsCompleter(GroupPathCompleter(session));
  Bind<CdCommand>(*cd, session);
  group->AddCommand(std::move(cd));

  auto pwd = std::make_unique<cli::Command>("pwd");
  pwd->SetShort("Print the path to the current resource group")
      .SetLong("Print the full path from your organization's root to the resource group you are currently in.")
      .SetArgs(cli::NoArgs());
  Bind<PwdCommand>(*pwd, session);
  group->AddCommand(std::move(pwd));

  auto tree = std::make_unique<cli::Command>("tree");
  tree->SetShort("Print the resource group hierarchy")
      .SetLong("Print the resource group hierarchy under the resource group you are currently in.")
      .SetArgs(cli::NoArgs());
  Bind<TreeCommand>(*tree, session);
  group->AddCommand(std::move(tree));

  auto find = std::make_unique<cli::Command>("find [<filter>]");
  find->SetShort("Find and list accessible resource groups")
      .SetLong("Globally list all accessible resource groups with absolute paths, disregarding you current context.")
      .SetExample(
          "\n"
          "\t# List all accessible resource groups\n"
          "\t$ orbika iam resourcegroup find\n"
          "\t/\n"
          "\t/engineering\n"
          "\t/engineering/observability\n"
          "\t/engineering/storage\n"
          "\t/finance\n"
          "\n"
          "\t# List and filter all accessible resource groups\n"
          "\t$ orbika iam resourcegroup find engineering\n"
          "\t/engineering\n"
          "\t/engineering/observability\n"
          "\t/engineering/storage\n"
          "\n"
          "\t")
      .SetArgs(cli::MaxArgs(1))
      .SetHidden();
  Bind<FindCommand>(*find, session);
  group->AddCommand(std::move(find));
  return group;
}

}  // namespace orbika::commands::resourcegroup
