/*
 * Converts a kubeconfig between YAML text and a Kubeconfig value, reads and replaces the file on
 * disk, and finds or sets entries by name. Reading goes from a short wait on the lock through a
 * size-limited read to ParseKubeconfig, which checks the bytes, bounds alias expansion and hands
 * the node tree to Decoder. Content without a field of its own is kept as YAML nodes and written
 * back by FromNode, so it survives a load and a write. Writing builds a YamlNode tree, sorts its
 * keys and replaces the file a link finally names. Lookups return pointers into the config's
 * lists, which last only until those lists change.
 */
#include "session/kubeconfig.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "util/atomic_file.h"
#include "util/errno_text.h"
#include "util/quote.h"
#include "util/utf8.h"
#include "util/yaml_alias_budget.h"
#include "util/yaml_block_writer.h"
#include "util/yaml_scalar.h"

namespace orbika::session {
namespace {

// 32 MiB, or 33,554,432 bytes. LoadKubeconfigFile applies it twice, to the size fstat reports and
// to the bytes really read.
constexpr size_t kMaxFileSize = 32u << 20;
// Aliases make a small document stand for a huge tree; a configuration file
// never needs anywhere near this many nodes once aliases are expanded.
constexpr uint64_t kMaxExpandedNodes = 100000;
// Bounds the recursion of CheckUnknown, and with it that of FromNode over the same nodes when they
// are written back.
constexpr int kMaxDepth = 500;

// ---------------------------------------------------------------------------
// Reading

// The text of a scalar. The parser reads the escapes \N and \_ of
// double-quoted scalars as the single bytes 0x85 and 0xA0 instead of the UTF-8
// of U+0085 and U+00A0; the input is valid UTF-8 (see FindUnreadable), so a
// byte of a scalar that is not part of valid UTF-8 stands for that code point.
std::string ScalarText(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  std::string out;
  // Start of the stretch not yet appended to out. Valid characters only move i on; they are copied
  // in one piece when a stray byte or the end is reached.
  size_t copied = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = util::DecodeRune(s, i, &cp);
    if (len > 0) {
      i += len;
      continue;
    }
    const auto byte = static_cast<unsigned char>(s[i]);
    out.append(s, copied, i - copied);
    // Two-byte UTF-8 for a code point from U+0080 to U+00FF. Byte 0x85 gives 0xC0 | 2 = 0xC2 and
    // 0x80 | 0x05 = 0x85, that is U+0085; 0xA0 gives 0xC2 0xA0.
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
    copied = ++i;
  }
  // Each replacement sets copied to at least 1, so 0 means nothing was replaced and the scalar can
  // be returned as it is.
  if (copied == 0) return s;
  out.append(s, copied, std::string::npos);
  return out;
}

// Thrown inside the decoder and turned into an Error at its boundary.
struct DecodeError {
  std::string message;
};

// Walks the node tree and fills a Kubeconfig, carrying a path such as
// "users[0].user.auth-provider" down through the callbacks for use in error messages. Errors leave
// through Fail as an exception, so a half-filled config never reaches the caller. Known keys
// become fields, and the others go through Keep into the extra list of the level where they stood.
class Decoder {
 public:
  explicit Decoder(std::string_view origin) : origin_(origin) {}

  Kubeconfig DecodeRoot(const YAML::Node& root) {
    Kubeconfig config;
    // An empty document gives a config with its initial values, unlike a mapping, whose apiVersion
    // and kind are cleared first.
    if (!root.IsDefined() || root.IsNull()) return config;
    if (!root.IsMap()) Fail(root, fmt::format("the configuration must be a mapping, got {}", Describe(root)));
    // A mapping that lacks apiVersion or kind ends up with empty strings here, and
    // SerializeKubeconfig then leaves the keys out instead of inventing values the file never had.
    config.api_version.clear();
    config.kind.clear();
    ForEachEntry(root, "", [&](const std::string& key, const YAML::Node& k, const YAML::Node& v) {
      if (key == "apiVersion") {
        config.api_version = String(v, key);
      } else if (key == "kind") {
        config.kind = String(v, key);
      } else if (key == "preferences") {
        // The node is stored undecoded, so it needs the same check as unknown content before the
        // writer may rely on it. The same goes for extensions below.
        CheckUnknown(v, key, 0);
        config.preferences = v;
      } else if (key == "current-context") {
        config.current_context = String(v, key);
      } else if (key == "clusters") {
        // Items are appended, in file order. The writer keeps that order, and FindNamed returns
        // the first of several entries with the same name.
        ForEachItem(v, key, [&](const YAML::Node& item, const std::string& where) {
          config.clusters.push_back(DecodeNamedCluster(item, where));
        });
      } else if (key == "contexts") {
        ForEachItem(v, key, [&](const YAML::Node& item, const std::string& where) {
          config.contexts.push_back(DecodeNamedContext(item, where));
        });
      } else if (key == "users") {
        ForEachItem(v, key, [&](const YAML::Node& item, const std::string& where) {
          config.users.push_back(DecodeNamedUser(item, where));
        });
      } else if (key == "extensions") {
        CheckUnknown(v, key, 0);
        config.extensions = v;
      } else {
        Keep(config.extra, k, v, key);
      }
    });
    return config;
  }

 private:
  using EntryFn = std::function<void(const std::string&, const YAML::Node&, const YAML::Node&)>;
  using ItemFn = std::function<void(const YAML::Node&, const std::string&)>;

  [[noreturn]] void Fail(const YAML::Node& at, const std::string& what) const {
    const YAML::Mark mark = at.Mark();
    // A node without a position gets a message without one. Marks count from 0, hence the + 1 for
    // both numbers below.
    if (mark.is_null()) throw DecodeError{fmt::format("{}: {}", origin_, what)};
    throw DecodeError{fmt::format("{}: line {}, column {}: {}", origin_, mark.line + 1, mark.column + 1, what)};
  }

  static std::string Describe(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Map:
        return "a mapping";
      case YAML::NodeType::Sequence:
        return "a list";
      case YAML::NodeType::Scalar:
        return fmt::format("the scalar {}", util::Quote(n.Scalar()));
      default:
        return "null";
    }
  }

  static std::string Join(const std::string& where, const std::string& key) {
    // At the top level where is empty and the key stands alone; below it a dot joins them, as in
    // "clusters[0].cluster".
    return where.empty() ? key : where + "." + key;
  }

  // Visits the entries of a mapping (null counts as empty) with their keys as
  // text; unknown keys that are not scalars are refused since nothing reading
  // the file could use them.
  void ForEachEntry(const YAML::Node& map, const std::string& where, const EntryFn& fn) {
    if (!map.IsDefined() || map.IsNull()) return;
    if (!map.IsMap()) Fail(map, fmt::format("{}: expected a mapping, got {}", where, Describe(map)));
    // Copies: the iterator hands out a temporary pair.
    for (auto it = map.begin(); it != map.end(); ++it) {
      const YAML::Node k = it->first;
      const YAML::Node v = it->second;
      if (!k.IsScalar() && !k.IsNull()) Fail(k, fmt::format("{}: mapping keys must be scalars", where));
      // A null key is passed on as empty text. It matches none of the known names and so lands
      // among the unknown keys, where the node k still records that it was null.
      fn(k.IsScalar() ? ScalarText(k) : std::string(), k, v);
    }
  }

  void ForEachItem(const YAML::Node& seq, const std::string& where, const ItemFn& fn) {
    if (!seq.IsDefined() || seq.IsNull()) return;
    if (!seq.IsSequence()) Fail(seq, fmt::format("{}: expected a list, got {}", where, Describe(seq)));
    size_t i = 0;
    // The index counts from 0, so the third cluster is reported as "clusters[2]".
    for (auto it = seq.begin(); it != seq.end(); ++it, ++i) fn(*it, fmt::format("{}[{}]", where, i));
  }

  std::string String(const YAML::Node& n, const std::string& where) const {
    // A key with no value reads as an empty string. Other plain scalars are taken by their text,
    // so an unquoted 123 becomes "123".
    if (n.IsNull()) return "";
    if (!n.IsScalar()) Fail(n, fmt::format("{}: expected a string, got {}", where, Describe(n)));
    return ScalarText(n);
  }

  bool Bool(const YAML::Node& n, const std::string& where) const {
    if (n.IsNull()) return false;
    // The parser tags plain scalars "?" and quoted ones "!", so an unquoted Yes is accepted while
    // a quoted "true" is refused as a string.
    if (n.IsScalar() && n.Tag() == "?") {
      std::string v = n.Scalar();
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
      if (v == "true" || v == "yes" || v == "on" || v == "y") return true;
      if (v == "false" || v == "no" || v == "off" || v == "n") return false;
    }
    Fail(n, fmt::format("{}: expected a boolean, got {}", where, Describe(n)));
  }

  // Unknown content is kept as it is, but must be something the writer can
  // reproduce: scalar keys only, bounded depth.
  void CheckUnknown(const YAML::Node& n, const std::string& where, int depth) {
    // The stored value itself is at depth 0, so nodes at depth 500 pass and one at 501 is refused.
    // Scalars and nulls end the recursion.
    if (depth > kMaxDepth) Fail(n, fmt::format("{}: nested too deeply", where));
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (!it->first.IsScalar() && !it->first.IsNull()) {
          Fail(it->first, fmt::format("{}: mapping keys must be scalars", where));
        }
        CheckUnknown(it->second, where, depth + 1);
      }
    } else if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it) CheckUnknown(*it, where, depth + 1);
    }
  }

  // Inserting into a new YAML map would copy the whole document's node set
  // into the map's memory on every insertion; a list of handles is cheap.
  void Keep(UnknownKeys& extra, const YAML::Node& k, const YAML::Node& v, const std::string& where) {
    CheckUnknown(v, where, 0);
    extra.entries.emplace_back(k, v);
  }

  NamedCluster DecodeNamedCluster(const YAML::Node& item, const std::string& where) {
    NamedCluster named;
    // ForEachEntry takes null for an empty mapping, so without this check a bare "-" in the list
    // would become a nameless entry.
    if (!item.IsMap()) Fail(item, fmt::format("{}: expected a mapping, got {}", where, Describe(item)));
    ForEachEntry(item, where, [&](const std::string& key, const YAML::Node& k, const YAML::Node& v) {
      const std::string at = Join(where, key);
      if (key == "name") {
        named.name = String(v, at);
      } else if (key == "cluster") {
        // Unknown keys are kept on two levels: those beside "name" in named.extra, those inside
        // "cluster" in c.extra. Mixing them up would move them to another level on the next write.
        // A null "cluster" leaves the default Cluster.
        ForEachEntry(v, at, [&](const std::string& ckey, const YAML::Node& ck, const YAML::Node& cv) {
          const std::string cat = Join(at, ckey);
          Cluster& c = named.cluster;
          if (ckey == "server") {
            c.server = String(cv, cat);
          } else if (ckey == "certificate-authority") {
            c.certificate_authority = String(cv, cat);
          } else if (ckey == "certificate-authority-data") {
            c.certificate_authority_data = String(cv, cat);
          } else if (ckey == "insecure-skip-tls-verify") {
            c.insecure_skip_tls_verify = Bool(cv, cat);
          } else if (ckey == "tls-server-name") {
            c.tls_server_name = String(cv, cat);
          } else {
            Keep(c.extra, ck, cv, cat);
          }
        });
      } else {
        Keep(named.extra, k, v, at);
      }
    });
    return named;
  }

  // Follows the two-level scheme of DecodeNamedCluster. The cluster and user it reads are only
  // names; whether such entries exist is not checked here but when somebody looks them up.
  NamedContext DecodeNamedContext(const YAML::Node& item, const std::string& where) {
    NamedContext named;
    if (!item.IsMap()) Fail(item, fmt::format("{}: expected a mapping, got {}", where, Describe(item)));
    ForEachEntry(item, where, [&](const std::string& key, const YAML::Node& k, const YAML::Node& v) {
      const std::string at = Join(where, key);
      if (key == "name") {
        named.name = String(v, at);
      } else if (key == "context") {
        ForEachEntry(v, at, [&](const std::string& ckey, const YAML::Node& ck, const YAML::Node& cv) {
          const std::string cat = Join(at, ckey);
          KubeconfigContext& c = named.context;
          if (ckey == "cluster") {
            c.cluster = String(cv, cat);
          } else if (ckey == "user") {
            c.user = String(cv, cat);
          } else if (ckey == "namespace") {
            c.namespace_name = String(cv, cat);
          } else {
            Keep(c.extra, ck, cv, cat);
          }
        });
      } else {
        Keep(named.extra, k, v, at);
      }
    });
    return named;
  }

  NamedUser DecodeNamedUser(const YAML::Node& item, const std::string& where) {
    NamedUser named;
    if (!item.IsMap()) Fail(item, fmt::format("{}: expected a mapping, got {}", where, Describe(item)));
    ForEachEntry(item, where, [&](const std::string& key, const YAML::Node& k, const YAML::Node& v) {
      const std::string at = Join(where, key);
      if (key == "name") {
        named.name = String(v, at);
      } else if (key == "user") {
        ForEachEntry(v, at, [&](const std::string& ukey, const YAML::Node& uk, const YAML::Node& uv) {
          const std::string uat = Join(at, ukey);
          User& u = named.user;
          if (ukey == "auth-provider") {
            // A null provider counts as none. auth_provider stays unset and UserOut writes no such
            // key.
            if (uv.IsNull()) return;
            // Created before its entries are visited, because the callbacks below dereference it
            // and because an empty mapping must still count as a provider.
            u.auth_provider.emplace();
            ForEachEntry(uv, uat, [&](const std::string& akey, const YAML::Node& ak, const YAML::Node& av) {
              const std::string aat = Join(uat, akey);
              if (akey == "name") {
                u.auth_provider->name = String(av, aat);
              } else if (akey == "config") {
                ForEachEntry(av, aat, [&](const std::string& ckey, const YAML::Node&, const YAML::Node& cv) {
                  // Each config value is flattened to a string, null to an empty one, so UserOut
                  // writes it back as a string whatever its plain form was. A repeated key keeps
                  // its last value.
                  u.auth_provider->config[ckey] = String(cv, Join(aat, ckey));
                });
              } else {
                // These keys are held on the User, next to auth_provider, and UserOut puts them
                // back inside the provider's mapping.
                Keep(u.auth_provider_extra, ak, av, aat);
              }
            });
          } else {
            Keep(u.extra, uk, uv, uat);
          }
        });
      } else {
        Keep(named.extra, k, v, at);
      }
    });
    return named;
  }

  std::string origin_;
};

// ---------------------------------------------------------------------------
// Writing

std::string RenderTag(const std::string& tag) {
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  // "?" and "!" only tell plain from quoted scalars and are not written out as tags.
  if (tag.empty() || tag == "?" || tag == "!") return "";
  // The core prefix shortens to "!!": "tag:yaml.org,2002:int" becomes "!!int". The size test sends
  // the bare prefix on to the verbatim form below, since "!!" with nothing behind it is no tag.
  if (tag.starts_with(kCore) && tag.size() > kCore.size()) return "!!" + tag.substr(kCore.size());
  if (tag[0] == '!') return tag;
  return "!<" + tag + ">";
}

using util::YamlNode;

// A key of unknown content, written as it was read.
void AddNodeKey(YamlNode& map, const YAML::Node& key, YamlNode value) {
  // The decoder refuses mappings and lists as keys, so for decoded content only a null key gets
  // here.
  if (!key.IsScalar()) {
    map.AddWritten("null", "", std::move(value));
    return;
  }
  const std::string text = ScalarText(key);
  // A key that was quoted in the source goes through YamlStringScalar even if it would do as plain
  // text. Otherwise a quoted "123" could come back as a number.
  map.AddWritten(key.Tag() == "?" && util::YamlSafePlain(text) ? text : util::YamlStringScalar(text), text,
                 std::move(value));
}

// Unknown content, written so that it reads back the same: plain scalars stay
// plain (their type is whatever the reader resolved), quoted ones stay strings.
YamlNode FromNode(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const std::string v = ScalarText(n);
      // An unquoted 8080 is written bare and stays a number to the reader, while a quoted "8080"
      // takes the next branch and stays a string. Double quotes are the fallback for text that is
      // not fit to stand plain.
      if (tag == "?") return YamlNode::Scalar(util::YamlSafePlain(v) ? v : util::YamlDoubleQuoted(v));
      if (tag == "!" || tag.empty()) return YamlNode::String(v);
      // An explicit tag fixes the type whatever the quoting, so it is written in front of the
      // value, as in "!!int 5".
      return YamlNode::Scalar(RenderTag(tag) + " " + (util::YamlSafePlain(v) ? v : util::YamlDoubleQuoted(v)));
    }
    case YAML::NodeType::Map: {
      YamlNode o = YamlNode::Mapping(RenderTag(n.Tag()));
      // The tree has no notion of aliases: a node reached through several of them is written out
      // in full at each place. The budget in ParseKubeconfig keeps that growth within bounds.
      for (auto it = n.begin(); it != n.end(); ++it) AddNodeKey(o, it->first, FromNode(it->second));
      return o;
    }
    case YAML::NodeType::Sequence: {
      YamlNode o = YamlNode::Sequence(RenderTag(n.Tag()));
      for (auto it = n.begin(); it != n.end(); ++it) o.Append(FromNode(*it));
      return o;
    }
    default:
      // Covers null and undefined nodes alike.
      return YamlNode::Scalar("null");
  }
}

void AddExtra(YamlNode& map, const UnknownKeys& extra) {
  for (const auto& [key, value] : extra.entries) AddNodeKey(map, key, FromNode(value));
}

YamlNode ClusterOut(const NamedCluster& named) {
  const Cluster& c = named.cluster;
  YamlNode cluster = YamlNode::Mapping();
  // The server is written even when empty. The optional fields below are left out when empty or
  // false, which reads back the same because the decoder starts from those values.
  cluster.Add("server", YamlNode::String(c.server));
  if (!c.certificate_authority.empty()) cluster.Add("certificate-authority", YamlNode::String(c.certificate_authority));
  if (!c.certificate_authority_data.empty()) {
    cluster.Add("certificate-authority-data", YamlNode::String(c.certificate_authority_data));
  }
  // Written as a bare scalar, since Bool refuses a quoted "true".
  if (c.insecure_skip_tls_verify) cluster.Add("insecure-skip-tls-verify", YamlNode::Scalar("true"));
  if (!c.tls_server_name.empty()) cluster.Add("tls-server-name", YamlNode::String(c.tls_server_name));
  AddExtra(cluster, c.extra);
  YamlNode entry = YamlNode::Mapping();
  entry.Add("name", YamlNode::String(named.name));
  entry.Add("cluster", std::move(cluster));
  AddExtra(entry, named.extra);
  return entry;
}

// A context always gets its cluster and user, even when they are empty; the namespace appears only
// when it is set.
YamlNode ContextOut(const NamedContext& named) {
  const KubeconfigContext& c = named.context;
  YamlNode context = YamlNode::Mapping();
  context.Add("cluster", YamlNode::String(c.cluster));
  context.Add("user", YamlNode::String(c.user));
  if (!c.namespace_name.empty()) context.Add("namespace", YamlNode::String(c.namespace_name));
  AddExtra(context, c.extra);
  YamlNode entry = YamlNode::Mapping();
  entry.Add("name", YamlNode::String(named.name));
  entry.Add("context", std::move(context));
  AddExtra(entry, named.extra);
  return entry;
}

YamlNode UserOut(const NamedUser& named) {
  const User& u = named.user;
  YamlNode user = YamlNode::Mapping();
  if (u.auth_provider) {
    YamlNode provider = YamlNode::Mapping();
    provider.Add("name", YamlNode::String(u.auth_provider->name));
    // The config mapping is written even when it has no entries. A user without a provider skips
    // this block and gets a mapping of just its unknown keys.
    YamlNode config = YamlNode::Mapping();
    for (const auto& [key, value] : u.auth_provider->config) config.Add(key, YamlNode::String(value));
    provider.Add("config", std::move(config));
    AddExtra(provider, u.auth_provider_extra);
    user.Add("auth-provider", std::move(provider));
  }
  AddExtra(user, u.extra);
  YamlNode entry = YamlNode::Mapping();
  entry.Add("name", YamlNode::String(named.name));
  entry.Add("user", std::move(user));
  AddExtra(entry, named.extra);
  return entry;
}

// ---------------------------------------------------------------------------
// Files

// Follows symbolic links from `path` to the file they finally name (which may
// not exist yet).
util::Result<std::string> ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that cannot be examined ends the walk like an ordinary file does, which is how the
    // name of a file yet to be created comes back.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Some file systems report size 0 for a link, and the buffer is then 257 bytes.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return util::Error(fmt::format("readlink {}: {}", current, util::ErrnoText(errno)));
    // readlink adds no terminating zero, so the string is cut to the length it returned.
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the link's own folder: "/home/u/.kube/config" pointing to
    // "../kc" becomes "/home/u/.kube/../kc". If the link's path has no slash, the target is
    // already relative to the working directory.
    if (!target.empty() && target[0] != '/') {
      const size_t slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return util::Error(fmt::format("{}: too many levels of symbolic links", path));
}

// The error for a symbolic link at `path` whose target does not exist, if it
// is one.
std::optional<std::string> DanglingLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // stat follows the link. Only ENOENT means that the target is missing; for other failures, such
  // as a loop or a denied folder, the caller's own call reports the error.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  auto target = ResolveLinks(path);
  return fmt::format("{}: a symbolic link to {}, which does not exist", path,
                     target.ok() ? *target : std::string("a missing file"));
}

// Where (line and column from 1, in characters) and why `text` cannot be read
// back as written: a byte that is not part of valid UTF-8, or a zero byte
// (YAML does not allow it, and the parser takes one inside a plain scalar for
// the start of an escape). Text in UTF-16 or UTF-32 (a byte-order mark FE FF
// or FF FE, or a zero byte among the first two, as YAML detects them) is not
// checked.
struct Unreadable {
  size_t line;
  size_t column;
  std::string_view what;
};
std::optional<Unreadable> FindUnreadable(std::string_view text) {
  if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) return std::nullopt;
  if ((!text.empty() && text[0] == '\0') || (text.size() > 1 && text[1] == '\0')) return std::nullopt;
  size_t line = 1, column = 1;
  for (size_t i = 0; i < text.size(); ++column) {
    if (text[i] == '\n') line += 1, column = 0;
    if (text[i] == '\0') return Unreadable{line, column, "a zero byte is not allowed"};
    uint32_t cp = 0;
    const size_t n = util::DecodeRune(text, i, &cp);
    if (n == 0) return Unreadable{line, column, "invalid UTF-8"};
    // Moves on by the whole character while the column grows by one, so a three-byte character
    // counts as one column.
    i += n;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

util::Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view origin) {
  // The writer has no way to write back a byte that is not UTF-8 (YAML text is
  // Unicode; an escape would read back as another character), so such a file
  // is refused, as other tools' YAML readers refuse it.
  if (auto bad = FindUnreadable(text)) {
    return util::Error(fmt::format("{}: yaml: line {}, column {}: {}", origin, bad->line, bad->column, bad->what));
  }
  try {
    const std::string input(text);
    // Only a document with an alias can expand; an alias needs a '*'.
    if (input.find('*') != std::string::npos) {
      // A first pass over the parser's events, without building a tree, so that the limit applies
      // before YAML::Load runs. The loop goes through all documents in the text, although Load
      // returns only the first.
      std::istringstream stream(input);
      YAML::Parser parser(stream);
      util::YamlAliasBudget budget(kMaxExpandedNodes);
      while (parser.HandleNextDocument(budget)) {
      }
    }
    const YAML::Node root = YAML::Load(input);
    return Decoder(origin).DecodeRoot(root);
  } catch (const DecodeError& e) {
    // DecodeError does not derive from std::exception and needs this handler of its own. Its
    // message already holds the origin and position.
    return util::Error(e.message);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own guard: what it reads is walked by recursion.
    return util::Error(fmt::format("{}: yaml: line {}, column {}: the document nests deeper than {} levels", origin,
                                   e.mark.line + 1, e.mark.column + 1, e.depth() - 1));
  } catch (const YAML::Exception& e) {
    // DeepRecursion derives from YAML::Exception, so its handler must stay ahead of this one.
    // e.msg is used because what() would already include the position.
    if (e.mark.is_null()) return util::Error(fmt::format("{}: yaml: {}", origin, e.msg));
    return util::Error(
        fmt::format("{}: yaml: line {}, column {}: {}", origin, e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return util::Error(fmt::format("{}: {}", origin, e.what()));
  }
}

util::Result<Kubeconfig> LoadKubeconfig(const std::string& path) {
  // kubectl rewrites the file in place while its lock file "<path>.lock"
  // (mode 0; ours have 0600 and replace the file whole) exists: a read
  // meanwhile could see it half written. Waited for a moment at most; a lock
  // left by a kubectl that died does not stop the read.
  const std::string lock_path = path + ".lock";
  // At most 200 rounds of 10 ms, about two seconds. The wait ends early when there is no lock or
  // when its mode is exactly 0600; after the last round the file is read regardless.
  for (int i = 0; i < 200; ++i) {
    struct stat st;
    if (::lstat(lock_path.c_str(), &st) != 0 || (st.st_mode & 07777) == 0600) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return LoadKubeconfigFile(path);
}

util::Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the command;
  // it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved first, because the system calls in DanglingLink overwrite errno.
    const int err = errno;
    if (err == ENOENT) {
      // A dangling link is returned without the kNotFound kind, so callers can tell it from a file
      // that simply is not there yet.
      if (auto dangling = DanglingLink(path)) return util::Error(*dangling);
      return util::Error(fmt::format("open {}: {}", path, util::ErrnoText(err)), util::ErrorKind::kNotFound);
    }
    return util::Error(fmt::format("open {}: {}", path, util::ErrnoText(err)));
  }
  std::string text;
  struct stat st;
  // Asks about the open descriptor rather than the path, so the checks hold for the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return util::Error(fmt::format("stat {}: {}", path, util::ErrnoText(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::Error(fmt::format("{}: not a regular file", path));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    ::close(fd);
    return util::Error(fmt::format("{}: file too large ({} bytes, at most {})", path, st.st_size, kMaxFileSize));
  }
  // Comes after the size check, which keeps the reported size from driving a huge allocation.
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return util::Error(fmt::format("read {}: {}", path, util::ErrnoText(err)));
    }
    if (n == 0) break;
    // The file may have grown since fstat, so the total is checked again before each append and
    // text never exceeds the limit.
    if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return util::Error(fmt::format("{}: file too large (more than {} bytes)", path, kMaxFileSize));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseKubeconfig(text, path);
}

std::string SerializeKubeconfig(const Kubeconfig& config) {
  YamlNode root = YamlNode::Mapping();
  if (!config.api_version.empty()) root.Add("apiVersion", YamlNode::String(config.api_version));
  if (!config.kind.empty()) root.Add("kind", YamlNode::String(config.kind));
  // Written even when empty, as are the three lists below; apiVersion, kind and extensions appear
  // only when they hold something.
  root.Add("current-context", YamlNode::String(config.current_context));
  if (config.preferences.IsDefined() && !config.preferences.IsNull()) {
    root.Add("preferences", FromNode(config.preferences));
  } else {
    // Missing or null preferences come out as an empty mapping, so the key is present in the
    // output either way.
    root.Add("preferences", YamlNode::Mapping());
  }
  YamlNode clusters = YamlNode::Sequence();
  for (const NamedCluster& c : config.clusters) clusters.Append(ClusterOut(c));
  root.Add("clusters", std::move(clusters));
  YamlNode contexts = YamlNode::Sequence();
  for (const NamedContext& c : config.contexts) contexts.Append(ContextOut(c));
  root.Add("contexts", std::move(contexts));
  YamlNode users = YamlNode::Sequence();
  for (const NamedUser& u : config.users) users.Append(UserOut(u));
  root.Add("users", std::move(users));
  if (config.extensions.IsDefined() && !config.extensions.IsNull()) {
    root.Add("extensions", FromNode(config.extensions));
  }
  AddExtra(root, config.extra);

  // As kubectl writes the file: keys sorted, lists at their key's indentation.
  util::SortYamlKeys(root);
  return util::WriteYamlBlock(root, util::YamlSequenceIndent::kAtKey);
}

util::Result<util::AtomicReplacement> PrepareKubeconfigWrite(const std::string& path, size_t reserve) {
  // The file is replaced whole, so the link has to be resolved first; otherwise the link itself
  // would give way to a regular file.
  auto resolved = ResolveLinks(path);
  if (!resolved.ok()) return resolved.error();
  const std::string& target = *resolved;
  if (target.empty() || target.back() == '/') return util::Error(fmt::format("{}: not a file name", path));
  // A link to a file that is not there is refused rather than followed: its
  // target may be anywhere, and creating its folders would put the user's
  // tokens there.
  if (auto dangling = DanglingLink(path)) return util::Error(*dangling);
  // Runs only after the link checks above, so a refused path leaves no new folders behind. Folders
  // it creates are open to their owner alone.
  if (auto made = util::MakeDirectories(util::ParentDir(target), 0700); !made.ok()) return made.error();

  // A new file is readable by its owner only, since it can hold tokens. An existing one passes on
  // its mode and owner.
  mode_t mode = 0600;
  std::optional<util::FileOwner> owner;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return util::Error(fmt::format("{}: not a regular file", target));
    // Drops the file-type bits and keeps the permissions: 0100640 becomes 0640.
    mode = st.st_mode & 07777;
    owner = util::FileOwner{st.st_uid, st.st_gid};
  }
  return util::AtomicReplacement::Begin(target, reserve, mode, owner);
}

util::Status WriteKubeconfig(const Kubeconfig& config, const std::string& path) {
  // The text is complete before the disk is touched. Problems with the path then surface from
  // PrepareKubeconfigWrite, before Commit is given the text.
  const std::string text = SerializeKubeconfig(config);
  auto prepared = PrepareKubeconfigWrite(path, 0);
  if (!prepared.ok()) return prepared.error();
  return prepared->Commit(text);
}

util::Result<CurrentContextRef> GetRefToCurrentContextAndCluster(Kubeconfig& config) {
  // An empty current-context gets no special treatment: it is looked up as an empty name and
  // normally ends in the error below.
  KubeconfigContext* context = config.FindContext(config.current_context);
  if (context == nullptr) {
    return util::Error(
        fmt::format("'current-context' set to {} but no such context found", util::Quote(config.current_context)),
        util::ErrorKind::kNotFound);
  }
  Cluster* cluster = config.FindCluster(context->cluster);
  if (cluster == nullptr) {
    return util::Error(
        fmt::format("current context's cluster set to {} but no such cluster found", util::Quote(context->cluster)),
        util::ErrorKind::kNotFound);
  }
  // Both pointers lead into config's own lists, so edits through them change config. Adding or
  // removing contexts or clusters may leave them dangling.
  return CurrentContextRef{context, cluster};
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

template <typename Named>
auto FindNamed(std::vector<Named>& list, std::string_view name) -> Named* {
  // The first entry with the name wins, so later duplicates stay in the list but cannot be reached
  // by name.
  auto it = std::find_if(list.begin(), list.end(), [&](const Named& n) { return n.name == name; });
  return it == list.end() ? nullptr : &*it;
}

template <typename Named>
auto FindNamed(const std::vector<Named>& list, std::string_view name) -> const Named* {
  auto it = std::find_if(list.begin(), list.end(), [&](const Named& n) { return n.name == name; });
  return it == list.end() ? nullptr : &*it;
}

template <typename Named>
Named& SetNamed(std::vector<Named>& list, std::string_view name) {
  // An existing entry is reset in place: it keeps its position, but its old value and unknown keys
  // are gone. The name must not be a view into this list, since both the reset and the growth
  // below can free the text it refers to.
  if (Named* found = FindNamed(list, name)) {
    *found = Named{};
    found->name = std::string(name);
    return *found;
  }
  Named& added = list.emplace_back();
  added.name = std::string(name);
  return added;
}

}  // namespace

std::optional<YAML::Node> UnknownKeys::Get(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    // Null keys are skipped, so asking for an empty key finds only a real empty string. The first
    // match wins.
    if (k.IsScalar() && k.Scalar() == key) return v;
  }
  return std::nullopt;
}

// Returns the inner cluster without its name and entry-level unknown keys. The other five lookups
// work the same way, and null means that there is no such entry.
Cluster* Kubeconfig::FindCluster(std::string_view name) {
  NamedCluster* n = FindNamed(clusters, name);
  return n == nullptr ? nullptr : &n->cluster;
}
const Cluster* Kubeconfig::FindCluster(std::string_view name) const {
  const NamedCluster* n = FindNamed(clusters, name);
  return n == nullptr ? nullptr : &n->cluster;
}
KubeconfigContext* Kubeconfig::FindContext(std::string_view name) {
  NamedContext* n = FindNamed(contexts, name);
  return n == nullptr ? nullptr : &n->context;
}
const KubeconfigContext* Kubeconfig::FindContext(std::string_view name) const {
  const NamedContext* n = FindNamed(contexts, name);
  return n == nullptr ? nullptr : &n->context;
}
User* Kubeconfig::FindUser(std::string_view name) {
  NamedUser* n = FindNamed(users, name);
  return n == nullptr ? nullptr : &n->user;
}
const User* Kubeconfig::FindUser(std::string_view name) const {
  const NamedUser* n = FindNamed(users, name);
  return n == nullptr ? nullptr : &n->user;
}

// The cluster arrives as a separate object, so passing a copy of the entry being replaced works
// although SetNamed clears that entry first. The returned reference holds until the list next
// grows or shrinks.
Cluster& Kubeconfig::SetCluster(std::string_view name, Cluster cluster) {
  NamedCluster& n = SetNamed(clusters, name);
  n.cluster = std::move(cluster);
  return n.cluster;
}
KubeconfigContext& Kubeconfig::SetContext(std::string_view name, KubeconfigContext context) {
  NamedContext& n = SetNamed(contexts, name);
  n.context = std::move(context);
  return n.context;
}
// Replaces the user as a whole, so a provider or unknown key missing from the argument is lost. To
// change one field, edit through FindUser instead.
User& Kubeconfig::SetUser(std::string_view name, User user) {
  NamedUser& n = SetNamed(users, name);
  n.user = std::move(user);
  return n.user;
}

}  // namespace orbika::session
