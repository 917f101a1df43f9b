/*
 * Checks that cluster configuration files can be read, edited and written back without losing
 * anything. Text is parsed into a Kubeconfig, changed through its setters or lookups, serialized,
 * and then compared as exact text, as a YAML tree, or as an outside program reads it. One rich
 * sample document feeds many of the tests because it mixes modelled fields with others that must
 * survive untouched. The outside readers are python3 with PyYAML, whose absence fails the tests
 * that need it, and kubectl, whose absence skips them. Tests that touch the disk work in a
 * temporary directory of their own.
 */
#include "session/kubeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::session {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// A configuration as another tool might have left it: several entries, fields
// this program does not model at every level, anchors, comments, flow style.
constexpr const char* kRichConfig = R"(# written by hand
apiVersion: v1
kind: Config
current-context: other|bob|staging
preferences:
  colors: true
x-vendor-settings:
  retries: 3
  label: "3"
  enabled: yes
  list: [1, "two", null, {deep: ~}]
extensions:
- name: vendor.example/meta
  extension:
    owner: ops
clusters:
- name: other|staging
  cluster:
    server: https://kcp.orbika-staging.net/clusters/root:other:team
    certificate-authority-data: TFMwdExTMUNSVWRKVGlCRFJWSlVTVVpKUTBGVVJTMHRMUzB0Q2c9PQ==
    insecure-skip-tls-verify: true
    tls-server-name: kcp.localhost
    proxy-url: http://proxy.example:3128
    extensions:
    - name: a
      extension: {k: v}
  x-entry-note: keep me
- name: plain
  cluster:
    server: https://127.0.0.1:6443
    certificate-authority: /etc/ca.pem
contexts:
- name: other|bob|staging
  context:
    cluster: other|staging
    user: bob|staging
    namespace: team
    extensions: []
- name: plain
  context: {cluster: plain, user: token-user}
users:
- name: bob|staging
  user:
    auth-provider:
      name: oidc
      config:
        client-id: orbika-cluster-client
        expiry: "1699999999"
        id-token: eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJib2IifQ.c2ln
        idp-issuer-url: https://authn.orbika-staging.net/realms/orbika-customer
        refresh-token: r1
        access-token: a1
      x-provider-extra: 12
- name: token-user
  user:
    token: &tok secret-token-value
    username: *tok
    client-certificate-data: Y2VydA==
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: /usr/local/bin/helper
      args: ["--flag", "007", "on"]
      env:
      - name: MODE
        value: "true"
      interactiveMode: Never
      provideClusterInfo: false
)";

std::string Path(const TempDir& dir, const std::string& name) { return dir / name; }

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller then goes on with an empty configuration, so tests check list sizes with
// ASSERT before they index. The name "test.yaml" is only a label for error messages; no such file
// is opened.
Kubeconfig MustParse(const std::string& text) {
  auto config = ParseKubeconfig(text, "test.yaml");
  EXPECT_TRUE(config.ok()) << config.error().message();
  return config.ok() ? std::move(config).value() : Kubeconfig{};
}

// Works like MustParse but goes through the file system, so the path's own checks (regular file,
// size) apply as well. On failure the test is marked failed and continues with an empty
// configuration.
Kubeconfig MustLoad(const std::string& path) {
  auto config = LoadKubeconfig(path);
  EXPECT_TRUE(config.ok()) << config.error().message();
  return config.ok() ? std::move(config).value() : Kubeconfig{};
}

// What an independent YAML 1.1 reader (PyYAML, the same resolution rules as
// the platform's own tooling) makes of a file, as JSON.
// With `key`, only that top-level entry.
std::string ReadByPython(const std::string& path, const std::string& key = "") {
  // Path and key travel as separate arguments, so neither needs quoting inside the script. An
  // empty key is false in Python and leaves the whole document selected. Sorted keys make two
  // outputs comparable as plain text whatever order the files use, and default=str turns values
  // JSON cannot hold, such as dates, into text.
  const auto result = testing::RunProcess({"python3", "-c",
                                           "import json, sys, yaml\n"
                                           "doc = yaml.safe_load(open(sys.argv[1]))\n"
                                           "if sys.argv[2]: doc = doc[sys.argv[2]]\n"
                                           "print(json.dumps(doc, sort_keys=True, default=str))",
                                           path, key});
  // A failing script marks the test as failed here but does not stop it; the caller still gets
  // whatever was printed.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// Importing yaml tests two things at once: that the interpreter starts and that PyYAML is
// installed for it.
bool HavePython() { return testing::RunProcess({"python3", "-c", "import yaml"}).exit_code == 0; }

TEST(Kubeconfig, ParsesModelledFields) {
  const Kubeconfig config = MustParse(kRichConfig);
  EXPECT_EQ(config.api_version, "v1");
  EXPECT_EQ(config.kind, "Config");
  EXPECT_EQ(config.current_context, "other|bob|staging");
  // ASSERT rather than EXPECT, because the lines below index into the list and would run past its
  // end if entries were missing.
  ASSERT_EQ(config.clusters.size(), 2u);
  const Cluster& c = config.clusters[0].cluster;
  EXPECT_EQ(config.clusters[0].name, "other|staging");
  EXPECT_EQ(c.server, "https://kcp.orbika-staging.net/clusters/root:other:team");
  EXPECT_EQ(c.certificate_authority_data, "TFMwdExTMUNSVWRKVGlCRFJWSlVTVVpKUTBGVVJTMHRMUzB0Q2c9PQ==");
  EXPECT_TRUE(c.insecure_skip_tls_verify);
  EXPECT_EQ(c.tls_server_name, "kcp.localhost");
  EXPECT_EQ(config.clusters[1].cluster.certificate_authority, "/etc/ca.pem");
  EXPECT_FALSE(config.clusters[1].cluster.insecure_skip_tls_verify);
  ASSERT_EQ(config.contexts.size(), 2u);
  EXPECT_EQ(config.contexts[0].context.cluster, "other|staging");
  EXPECT_EQ(config.contexts[0].context.user, "bob|staging");
  EXPECT_EQ(config.contexts[0].context.namespace_name, "team");
  // The second context has no namespace key, which reads as an empty string and not as an error.
  EXPECT_EQ(config.contexts[1].context.namespace_name, "");
  ASSERT_EQ(config.users.size(), 2u);
  const User* bob = config.FindUser("bob|staging");
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(bob->auth_provider.has_value());
  EXPECT_EQ(bob->auth_provider->name, "oidc");
  // The six are the entries under "config"; x-provider-extra sits beside that map and must not be
  // counted among them.
  EXPECT_EQ(bob->auth_provider->config.size(), 6u);
  EXPECT_EQ(bob->auth_provider->config.at("expiry"), "1699999999");
  const User* token_user = config.FindUser("token-user");
  ASSERT_NE(token_user, nullptr);
  EXPECT_FALSE(token_user->auth_provider.has_value());
  // A static token has no member of its own in the model, so it is looked up among the extra
  // fields, which hold what the model does not name. The anchor on it in the sample must not
  // become part of the value.
  ASSERT_TRUE(token_user->extra.Get("token").has_value());
  EXPECT_EQ(token_user->extra.Get("token")->Scalar(), "secret-token-value");
  // This user has no provider at all, so the key must be absent from the extra fields as well as
  // from the modelled member.
  EXPECT_FALSE(token_user->extra.Get("auth-provider").has_value());
  EXPECT_EQ(config.clusters[0].cluster.extra.Get("proxy-url")->Scalar(), "http://proxy.example:3128");
}

TEST(Kubeconfig, RoundTripKeepsUnknownContent) {
  TempDir dir;
  const std::string path = Path(dir, "config");
  WriteFile(path, kRichConfig);
  const Kubeconfig loaded = MustLoad(path);
  // Writes over the very file it was loaded from, which is why the untouched sample is stored
  // again under another name below.
  ASSERT_TRUE(WriteKubeconfig(loaded, path).ok());
  const std::string written = ReadFile(path);

  // Same content and types for an independent reader (aliases expanded).
  ASSERT_TRUE(HavePython());
  const std::string original = Path(dir, "original");
  WriteFile(original, kRichConfig);
  // Comparing JSON catches changes of type as well as of value: retries must stay the number 3,
  // label the string "3", and enabled the boolean that a YAML 1.1 reader makes of a plain yes.
  EXPECT_EQ(ReadByPython(path), ReadByPython(original)) << written;

  // Spot checks of what a careless writer loses: types of unknown scalars.
  const YAML::Node after = YAML::Load(written);
  // yaml-cpp gives the tag "?" to a plain scalar and "!" to a quoted one, so the tag shows whether
  // the quotes survived. Here 3 was plain and must stay plain, while label was quoted and must
  // stay quoted.
  EXPECT_EQ(after["x-vendor-settings"]["retries"].Tag(), "?");
  EXPECT_EQ(after["x-vendor-settings"]["label"].Tag(), "!");
  EXPECT_EQ(after["x-vendor-settings"]["label"].Scalar(), "3");
  // Without its quotes this argument, "007", would be read as the octal number 7 by a YAML 1.1
  // reader.
  EXPECT_EQ(after["users"][1]["user"]["exec"]["args"][1].Tag(), "!");
  EXPECT_EQ(after["users"][1]["user"]["exec"]["env"][0]["value"].Tag(), "!");
  // In the sample this is an alias to the token; after writing it carries the full value itself.
  EXPECT_EQ(after["users"][1]["user"]["username"].Scalar(), "secret-token-value");
  EXPECT_EQ(after["users"][0]["user"]["auth-provider"]["x-provider-extra"].Scalar(), "12");
  EXPECT_EQ(after["clusters"][0]["x-entry-note"].Scalar(), "keep me");

  // Writing is stable: a second round gives the same text.
  ASSERT_TRUE(WriteKubeconfig(MustLoad(path), path).ok());
  // Compares with the text of the first write, so any quoting or ordering that drifts from one
  // round to the next shows up.
  EXPECT_EQ(ReadFile(path), written);
}

// Pins the exact text, so a change in key order, indentation or quoting fails here even if the
// meaning is the same.
TEST(Kubeconfig, WritesTheUsualForm) {
  Kubeconfig config;
  Cluster cluster;
  cluster.server = "https://kcp.orbika.cloud/clusters/root:acme";
  config.SetCluster("acme|prod", cluster);
  KubeconfigContext context;
  context.cluster = "acme|prod";
  context.user = "alice|prod";
  context.namespace_name = "acme";
  config.SetContext("acme|alice|prod", context);
  User user;
  user.auth_provider =
      util::AuthProviderConfig{"oidc",
                               {{"client-id", "orbika-cluster-client"},
                                {"idp-issuer-url", "https://authn.orbika.cloud/realms/orbika-customer"},
                                {"refresh-token", "r"},
                                {"access-token", "a"},
                                {"id-token", "i.j.k"},
                                {"expiry", "1700000000"}}};
  config.SetUser("alice|prod", user);
  config.current_context = "acme|alice|prod";

  // Keys are in alphabetical order within each mapping, so "cluster" comes before "name" but
  // "name" comes before "user", and the provider entries are sorted too. Fields left unset, such
  // as the TLS server name, are omitted. The expiry is the one quoted value because plain
  // 1700000000 would read back as a number.
  EXPECT_EQ(SerializeKubeconfig(config), R"(apiVersion: v1
clusters:
- cluster:
    server: https://kcp.orbika.cloud/clusters/root:acme
  name: acme|prod
contexts:
- context:
    cluster: acme|prod
    namespace: acme
    user: alice|prod
  name: acme|alice|prod
current-context: acme|alice|prod
kind: Config
preferences: {}
users:
- name: alice|prod
  user:
    auth-provider:
      config:
        access-token: a
        client-id: orbika-cluster-client
        expiry: "1700000000"
        id-token: i.j.k
        idp-issuer-url: https://authn.orbika.cloud/realms/orbika-customer
        refresh-token: r
      name: oidc
)");

  // An empty configuration still names its lists.
  EXPECT_EQ(SerializeKubeconfig(Kubeconfig{}), R"(apiVersion: v1
clusters: []
contexts: []
current-context: ""
kind: Config
preferences: {}
users: []
)");
}

TEST(Kubeconfig, NestedListsAndEmptyCollectionsRoundTrip) {
  // Packs in pairs that a writer can easily blur: an empty list and an empty map, the string "1.0"
  // and the number 1.0, a list directly inside a list, and an empty string in both quote styles.
  const char* text = R"(apiVersion: v1
kind: Config
x: [[1, [2, 3]], [], {}, [{a: [], b: {c: [d]}}], "", '', -x, {"q": "1.0"}, 1.0, 0o17]
)";
  const std::string written = SerializeKubeconfig(MustParse(text));
  ASSERT_TRUE(HavePython());
  TempDir dir;
  WriteFile(Path(dir, "before"), text);
  WriteFile(Path(dir, "after"), written);
  // Only "x" is compared, because the serializer adds keys such as clusters and users that the
  // input never had.
  EXPECT_EQ(ReadByPython(Path(dir, "after"), "x"), ReadByPython(Path(dir, "before"), "x")) << written;
}

TEST(Kubeconfig, ExplicitTagsAreKept) {
  // Mixes an application tag on a map with standard tags on scalars, one of which contradicts the
  // look of its value: 5 is tagged as a string and "6" as an integer.
  const Kubeconfig config = MustParse("y: !custom-tag {k: !!str 5, l: !!int \"6\"}\nz: !!binary aGVsbG8=\n");
  const YAML::Node after = YAML::Load(SerializeKubeconfig(config));
  EXPECT_EQ(after["y"].Tag(), "!custom-tag");
  // The "!!" shorthand stands for the prefix "tag:yaml.org,2002:", and yaml-cpp reports the
  // expanded form.
  EXPECT_EQ(after["y"]["k"].Tag(), "tag:yaml.org,2002:str");
  EXPECT_EQ(after["y"]["k"].Scalar(), "5");
  EXPECT_EQ(after["y"]["l"].Tag(), "tag:yaml.org,2002:int");
  EXPECT_EQ(after["z"].Tag(), "tag:yaml.org,2002:binary");
  // The value is kept as the encoded text found in the input; the tag alone says that it is
  // binary.
  EXPECT_EQ(after["z"].Scalar(), "aGVsbG8=");

  // The escapes \N and \_ stand for U+0085 and U+00A0, kept as UTF-8.
  const Kubeconfig escapes = MustParse("current-context: \"a\\N\\_b\"\nx: \"\\_\"\n");
  // The expected literal is split before the "b" because a hex escape takes in every hex digit
  // that follows: written together, \xA0b would be a single escape.
  EXPECT_EQ(escapes.current_context,
            "a\xC2\x85\xC2\xA0"
            "b");
  auto escapes_again = ParseKubeconfig(SerializeKubeconfig(escapes), "written");
  ASSERT_TRUE(escapes_again.ok()) << escapes_again.error().message();
  EXPECT_EQ(escapes_again->current_context, escapes.current_context);
  // Comparing the whole text also covers "x", which holds a lone U+00A0 and is not a modelled
  // field.
  EXPECT_EQ(SerializeKubeconfig(*escapes_again), SerializeKubeconfig(escapes));

  // A core tag with nothing after its prefix has no "!!" form.
  const Kubeconfig bare = MustParse("w: !<tag:yaml.org,2002:> v\n");
  const std::string written = SerializeKubeconfig(bare);
  auto again = ParseKubeconfig(written, "written");
  ASSERT_TRUE(again.ok()) << again.error().message() << "\n" << written;
  EXPECT_EQ(SerializeKubeconfig(*again), written);
  // The tag must come back as the bare prefix, neither dropped nor turned into a shorthand with an
  // empty name.
  EXPECT_EQ(YAML::Load(written)["w"].Tag(), "tag:yaml.org,2002:");
}

// Strings that a YAML reader could take for something else must survive as
// strings, in values and in keys; the rest may be written plain.
const std::vector<std::string>& TrickyStrings() {
  // Under YAML 1.1 rules many of these change type when left plain: 007 is octal 7, 1:30 is
  // base-60 for 90, 1_000 is 1000, and y, No and off are booleans. Others clash with syntax, such
  // as a leading indicator, ": ", " #", outer spaces, or the document marks "---" and "...". The
  // static list is built once, so the returned reference stays valid for callers.
  static const std::vector<std::string> kStrings = {
      "1700000000", "007",   "1e3",         "0x1F",        "+1",
      "-2",         ".5",    ".inf",        "-.Inf",       ".NaN",
      "1_000",      "1:30",  "2024-01-01",  "12:30:00",    "true",
      "True",       "FALSE", "yes",         "No",          "ON",
      "off",        "y",     "N",           "null",        "Null",
      "~",          "",      " lead",       "trail ",      "a: b",
      "#x",         "x #y",  "-",           "- x",         "-x",
      "@x",         "`x",    "%x",          "!x",          "&x",
      "*x",         "[x",    "{x",          "? x",         "?x",
      ":x",         "x:",    "|x",          ">x",          "'x",
      "\"x",        "a\nb",  "tab\there",   "caf\xc3\xa9", "---",
      "...",        "<<",    "=",           "acme|prod",   "v1",
      "a,b",        "x?y",   "back\\slash", "a'b",         "https://kcp.orbika.cloud/clusters/root:acme:dev",
  };
  return kStrings;
}

TEST(Kubeconfig, QuotesStringsThatWouldReadAsOtherTypes) {
  Kubeconfig config;
  User user;
  user.auth_provider = util::AuthProviderConfig{"oidc", {}};
  int i = 0;
  for (const std::string& s : TrickyStrings()) {
    // Each string is tried as a value under a numbered key and, on the next line, as a key itself.
    // The empty string is given the key "empty-key-value" instead, so it is tested as a value
    // only.
    user.auth_provider->config["value-" + std::to_string(i++)] = s;
    user.auth_provider->config[s.empty() ? "empty-key-value" : s] = "key";
  }
  config.SetUser("u", user);
  Cluster cluster;
  // A server and a cluster name that look like a number and a boolean check that modelled fields
  // and entry names are quoted too, not just the entries of the provider map.
  cluster.server = "1700000000";
  config.SetCluster("true", cluster);

  const Kubeconfig back = MustParse(SerializeKubeconfig(config));
  ASSERT_EQ(back.users.size(), 1u);
  ASSERT_TRUE(back.users[0].user.auth_provider.has_value());
  EXPECT_EQ(back.users[0].user.auth_provider->config, user.auth_provider->config);
  ASSERT_EQ(back.clusters.size(), 1u);
  EXPECT_EQ(back.clusters[0].name, "true");
  EXPECT_EQ(back.clusters[0].cluster.server, "1700000000");

  // Every string a YAML 1.1 reader would resolve to another type is quoted.
  const YAML::Node doc = YAML::Load(SerializeKubeconfig(config));
  for (const char* s : {"1700000000", "007", "true", "y", "N", "null", "~", "", ".inf", "1:30"}) {
    // Without this flag the loop would pass silently if a string never turned up among the values.
    bool checked = false;
    for (auto it = doc["users"][0]["user"]["auth-provider"]["config"].begin();
         it != doc["users"][0]["user"]["auth-provider"]["config"].end(); ++it) {
      if (it->second.Scalar() == s) {
        EXPECT_EQ(it->second.Tag(), "!") << "value " << s << " written plain";
        checked = true;
      }
      // The flag is left alone here, because the empty string is in the list above but never
      // appears as a key.
      if (it->first.Scalar() == s) {
        EXPECT_EQ(it->first.Tag(), "!") << "key " << s << " written plain";
      }
    }
    EXPECT_TRUE(checked) << s;
  }
}

// ---------------------------------------------------------------------------
// Reading errors

TEST(Kubeconfig, EmptyAndNullDocumentsAreEmptyConfigurations) {
  for (const char* text : {"", "\n# only a comment\n", "~\n", "---\n"}) {
    SCOPED_TRACE(text);
    // MustParse also returns an empty configuration when parsing fails, so it is the failure
    // recorded inside it, not the checks below, that tells an accepted empty document from a
    // rejected one.
    const Kubeconfig config = MustParse(text);
    EXPECT_TRUE(config.clusters.empty());
    EXPECT_TRUE(config.contexts.empty());
    EXPECT_TRUE(config.users.empty());
    EXPECT_EQ(config.current_context, "");
  }
  // A key that is present but null counts as absent, whether it is written with nothing, "~" or
  // "null".
  const Kubeconfig nulls = MustParse("clusters:\ncontexts: ~\nusers: null\npreferences:\ncurrent-context:\n");
  EXPECT_TRUE(nulls.clusters.empty());
  EXPECT_TRUE(nulls.users.empty());
  const Kubeconfig entry_nulls =
      MustParse("users:\n- name: u\n  user:\n    auth-provider:\nclusters:\n- name: c\n  cluster:\n");
  // A null record does not drop its entry: the name stays, the fields take their defaults, and a
  // null auth-provider leaves the optional unset rather than holding a provider without a name.
  ASSERT_EQ(entry_nulls.users.size(), 1u);
  EXPECT_FALSE(entry_nulls.users[0].user.auth_provider.has_value());
  ASSERT_EQ(entry_nulls.clusters.size(), 1u);
  EXPECT_EQ(entry_nulls.clusters[0].cluster.server, "");
}

TEST(Kubeconfig, RejectsMalformedFiles) {
  struct Case {
    // A std::string with a given length, because the last case contains a zero byte that would cut
    // a C string short.
    std::string text;
    std::string message;  // after "test.yaml: "
  };
  // Messages that begin with "yaml:" concern the YAML itself; the others name the field by its
  // path, with list positions counted from 0. Lines and columns count from 1: in "clusters: {}"
  // the brace is the 11th character. Some of the YAML cases end right after the position, which
  // leaves the wording of the reason open. A quoted "true" is a string and so is refused as a
  // boolean.
  const std::vector<Case> cases = {
      {"clusters: [a\n", "yaml: line 2, column 1: "},
      {"a: b: c\n", "yaml: line 1, column 5: "},
      {"- a\n- b\n", "line 1, column 1: the configuration must be a mapping, got a list"},
      {"just text\n", "line 1, column 1: the configuration must be a mapping, got the scalar \"just text\""},
      {"clusters: {}\n", "line 1, column 11: clusters: expected a list, got a mapping"},
      {"users: nope\n", "line 1, column 8: users: expected a list, got the scalar \"nope\""},
      {"clusters:\n- just-a-name\n",
       "line 2, column 3: clusters[0]: expected a mapping, got the scalar \"just-a-name\""},
      {"clusters:\n- name: a\n  cluster:\n    server: [x]\n",
       "line 4, column 13: clusters[0].cluster.server: expected a string, got a list"},
      {"clusters:\n- name: a\n  cluster:\n    insecure-skip-tls-verify: maybe\n",
       "line 4, column 31: clusters[0].cluster.insecure-skip-tls-verify: expected a boolean, got the scalar \"maybe\""},
      {"clusters:\n- name: a\n  cluster:\n    insecure-skip-tls-verify: \"true\"\n",
       "line 4, column 31: clusters[0].cluster.insecure-skip-tls-verify: expected a boolean, got the scalar \"true\""},
      {"contexts:\n- name: {a: b}\n", "line 2, column 9: contexts[0].name: expected a string, got a mapping"},
      {"users:\n- name: u\n  user:\n    auth-provider:\n      config:\n        expiry: {x: 1}\n",
       "line 6, column 17: users[0].user.auth-provider.config.expiry: expected a string, got a mapping"},
      {"users:\n- name: u\n  user: [x]\n", "line 3, column 9: users[0].user: expected a mapping, got a list"},
      {"current-context: [a]\n", "line 1, column 18: current-context: expected a string, got a list"},
      {"x-other:\n  ? [a, b]\n  : c\n", "line 2, column 5: x-other: mapping keys must be scalars"},
      {"a: &x [1, *x]\n", "yaml: line 1, column 11: alias refers to a node that contains it"},
      // A byte that is not UTF-8 could not be written back as itself.
      {"clusters:\n- name: caf\xe9\n", "yaml: line 2, column 12: invalid UTF-8"},
      {"\xff\xff: x\n", "yaml: line 1, column 1: invalid UTF-8"},
      // The parser does not move on from a "," where a node should start.
      {",*a\n", "yaml: line 1, column 1: did not find expected node content"},
      {std::string("a: x\0_\n", 7), "yaml: line 1, column 5: a zero byte is not allowed"},
  };
  for (const Case& c : cases) {
    // Adds the input text to any failure report, as all the cases share the same few checks.
    SCOPED_TRACE(c.text);
    auto config = ParseKubeconfig(c.text, "test.yaml");
    // Stops at the first input that is accepted, since there is then no error to read a message
    // from.
    ASSERT_FALSE(config.ok());
    EXPECT_THAT(config.error().message(), StartsWith("test.yaml: " + c.message));
  }
}

TEST(Kubeconfig, AliasBombFailsFast) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list holds ten aliases to the one before, so the size grows tenfold per line: a0 stands
  // for 10 scalars, a1 for 100, and a9 for ten billion, from a text of a few hundred bytes.
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    text += "]\n";
  }
  text += "users: [*a9]\n";
  auto config = ParseKubeconfig(text, "bomb.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().message(), StartsWith("bomb.yaml: yaml: line 5, column "));
  EXPECT_THAT(config.error().message(), HasSubstr("expands to more than"));

  // A modest, honest use of anchors is fine and is written out expanded.
  const Kubeconfig ok = MustParse("x: &e {a: 1}\ny: [*e, *e]\n");
  const YAML::Node written = YAML::Load(SerializeKubeconfig(ok));
  // Looks at the second use of the anchor, which must carry its own full copy of the map.
  EXPECT_EQ(written["y"][1]["a"].Scalar(), "1");
}

TEST(Kubeconfig, LoadErrorsNameThePath) {
  TempDir dir;
  const std::string missing = Path(dir, "missing");
  auto config = LoadKubeconfig(missing);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "open " + missing + ": no such file or directory");
  // The error kind lets a caller tell a missing file from one that exists but cannot be used,
  // without comparing message text.
  EXPECT_TRUE(config.error().Is(util::ErrorKind::kNotFound));

  // Refused before reading: a FIFO would block the read.
  config = LoadKubeconfig(dir.path().string());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), dir.path().string() + ": not a regular file");
  // A directory does exist, so it must not be reported as missing.
  EXPECT_FALSE(config.error().Is(util::ErrorKind::kNotFound));

  const std::string bad = Path(dir, "bad");
  WriteFile(bad, "apiVersion: v1\nclusters: [\n");
  config = LoadKubeconfig(bad);
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().message(), StartsWith(bad + ": yaml: line 3, column 1: "));

  // A huge file is refused before it is read.
  const std::string huge = Path(dir, "huge");
  WriteFile(huge, "");
  // Sets the length to 33 MiB (34,603,008 bytes) without writing that much data, so the size check
  // can be tested quickly.
  ASSERT_EQ(::truncate(huge.c_str(), 33 << 20), 0);
  config = LoadKubeconfig(huge);
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().message(), StartsWith(huge + ": file too large"));
}

// ---------------------------------------------------------------------------
// Lookups

TEST(Kubeconfig, CurrentContextAndClusterAreChangedInPlace) {
  TempDir dir;
  const std::string path = Path(dir, "config");
  WriteFile(path, kRichConfig);
  Kubeconfig config = MustLoad(path);
  // The result points into config rather than holding copies: the assignments made through it
  // below are what the write then saves. config must therefore outlive it.
  auto refs = GetRefToCurrentContextAndCluster(config);
  ASSERT_TRUE(refs.ok()) << refs.error().message();
  EXPECT_EQ(refs->context->namespace_name, "team");
  EXPECT_EQ(refs->cluster->server, "https://kcp.orbika-staging.net/clusters/root:other:team");
  refs->context->namespace_name = "web";
  refs->cluster->server = "https://kcp.orbika-staging.net/clusters/root:other:team:web";
  ASSERT_TRUE(WriteKubeconfig(config, path).ok());

  const Kubeconfig reloaded = MustLoad(path);
  EXPECT_EQ(reloaded.FindContext("other|bob|staging")->namespace_name, "web");
  EXPECT_EQ(reloaded.FindCluster("other|staging")->server,
            "https://kcp.orbika-staging.net/clusters/root:other:team:web");
  // Editing through the pointer leaves the entry's other fields as they were, unlike SetCluster,
  // which replaces the whole record.
  EXPECT_EQ(reloaded.FindCluster("other|staging")->tls_server_name, "kcp.localhost");
  EXPECT_EQ(reloaded.FindCluster("plain")->server, "https://127.0.0.1:6443");
}

TEST(Kubeconfig, CurrentContextErrors) {
  Kubeconfig config = MustParse(kRichConfig);
  // The name contains quotes to check that the message escapes them, so it is clear where the name
  // begins and ends.
  config.current_context = "gone|\"x\"";
  auto refs = GetRefToCurrentContextAndCluster(config);
  ASSERT_FALSE(refs.ok());
  EXPECT_EQ(refs.error().message(), R"('current-context' set to "gone|\"x\"" but no such context found)");

  // An empty name gets the same message as an unknown one, with nothing between the quotes.
  config.current_context = "";
  refs = GetRefToCurrentContextAndCluster(config);
  ASSERT_FALSE(refs.ok());
  EXPECT_EQ(refs.error().message(), R"('current-context' set to "" but no such context found)");

  config.current_context = "plain";
  // The context itself still exists, so the lookup passes its first step and fails on the second,
  // which has a message of its own. The error names the missing cluster, not the context.
  config.FindContext("plain")->cluster = "nowhere";
  refs = GetRefToCurrentContextAndCluster(config);
  ASSERT_FALSE(refs.ok());
  EXPECT_EQ(refs.error().message(), R"(current context's cluster set to "nowhere" but no such cluster found)");
}

TEST(Kubeconfig, SetReplacesWholeEntryInPlaceOrAppends) {
  Kubeconfig config = MustParse(kRichConfig);
  Cluster fresh;
  fresh.server = "https://kcp.orbika-staging.net/clusters/root:other";
  // An entry is matched by name and keeps its place in the list: the count stays at 2 and the
  // replaced entry is still at index 0.
  config.SetCluster("other|staging", fresh);
  ASSERT_EQ(config.clusters.size(), 2u);
  EXPECT_EQ(config.clusters[0].name, "other|staging");
  EXPECT_EQ(config.clusters[0].cluster.server, fresh.server);
  // The old record had values for both fields checked here. Fields left unset in the new record go
  // back to their defaults and are not merged with the old ones.
  EXPECT_EQ(config.clusters[0].cluster.tls_server_name, "");
  EXPECT_FALSE(config.clusters[0].cluster.insecure_skip_tls_verify);

  // A name that is not in the list yet adds an entry at the end.
  config.SetCluster("new", fresh);
  ASSERT_EQ(config.clusters.size(), 3u);
  EXPECT_EQ(config.clusters[2].name, "new");

  User user;
  user.auth_provider = util::AuthProviderConfig{"oidc", {{"expiry", "1"}}};
  config.SetUser("token-user", user);
  ASSERT_EQ(config.users.size(), 2u);
  // The remaining checks look at the written document, because left-over unknown keys at either
  // level would show up there.
  const YAML::Node written = YAML::Load(SerializeKubeconfig(config));
  // Neither the old entry's unknown keys nor those of its record survive.
  EXPECT_FALSE(written["clusters"][0]["x-entry-note"].IsDefined());
  EXPECT_FALSE(written["clusters"][0]["cluster"]["proxy-url"].IsDefined());
  EXPECT_FALSE(written["users"][1]["user"]["token"].IsDefined());
  EXPECT_EQ(written["users"][1]["user"]["auth-provider"]["config"]["expiry"].Scalar(), "1");
  // Other entries keep theirs.
  EXPECT_EQ(written["users"][0]["user"]["auth-provider"]["x-provider-extra"].Scalar(), "12");
}

// ---------------------------------------------------------------------------
// Writing files

// Files in `dir` other than `keep` (temporary files left behind).
std::vector<std::string> OtherFiles(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> others;
  // Looks at one level only and lists folders as well as files, so callers must name in `keep` any
  // subfolder they made themselves.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) others.push_back(name);
  }
  return others;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions along with the setuid, setgid and sticky
  // bits, so the result can be compared directly with a value such as 0600.
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so a test that changes it must put it back or it would
// affect the tests that run after it. The destructor does this even when an ASSERT leaves the test
// early.
class UmaskGuard {
 public:
  // The system call sets the new mask and returns the previous one, which is the only thing that
  // has to be stored.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteKubeconfig, NewFileAndDirectoryModes) {
  // A fixed mask makes the result independent of the shell that runs the test. Under 022, common
  // default modes would end up as 0755 for folders and 0644 for files, so 0700 and 0600 can only
  // come from the writer asking for less.
  UmaskGuard umask(022);
  TempDir dir;
  // Neither "a" nor "a/b" exists yet; the writer has to create both levels, and both are checked
  // for their mode.
  const std::string nested = Path(dir, "a/b");
  const std::string path = nested + "/config";
  ASSERT_TRUE(WriteKubeconfig(MustParse(kRichConfig), path).ok());
  // Private: the file holds the user's tokens.
  EXPECT_EQ(ModeOf(Path(dir, "a")), 0700u);
  EXPECT_EQ(ModeOf(nested), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(MustLoad(path).current_context, "other|bob|staging");
  EXPECT_TRUE(OtherFiles(nested, {"config"}).empty());
}

TEST(WriteKubeconfig, ExistingFileKeepsItsMode) {
  TempDir dir;
  const std::string path = Path(dir, "config");
  WriteFile(path, kRichConfig);
  // 0640 is chosen to differ from the 0600 that a new file gets, so finding it afterwards proves
  // that the mode was carried over from the old file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  Kubeconfig config = MustLoad(path);
  config.current_context = "plain";
  ASSERT_TRUE(WriteKubeconfig(config, path).ok());
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(MustLoad(path).current_context, "plain");
  EXPECT_TRUE(OtherFiles(dir.path().string(), {"config"}).empty());
}

TEST(WriteKubeconfig, WritesThroughSymlinks) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  const std::string target = Path(dir, "real/config");
  WriteFile(target, kRichConfig);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // A relative link to a relative link.
  ASSERT_EQ(::symlink("real/config", Path(dir, "hop").c_str()), 0);
  // The chain is now config, then hop, then real/config. Each relative target is resolved from the
  // folder that holds the link.
  ASSERT_EQ(::symlink("hop", Path(dir, "config").c_str()), 0);

  Kubeconfig config = MustLoad(Path(dir, "config"));
  config.current_context = "plain";
  ASSERT_TRUE(WriteKubeconfig(config, Path(dir, "config")).ok());

  // Replacing the file at the path as given would turn the link into a regular file and leave the
  // real one unchanged, so both links and the content of the target are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(Path(dir, "config")));
  EXPECT_TRUE(std::filesystem::is_symlink(Path(dir, "hop")));
  EXPECT_EQ(MustLoad(target).current_context, "plain");
  // The folder of the target is searched for left-over files here, not the folder that holds the
  // links.
  EXPECT_TRUE(OtherFiles(Path(dir, "real"), {"config"}).empty());

  // A dangling link is refused: its target's folders are not made.
  ASSERT_EQ(::symlink("later/config", Path(dir, "dangling").c_str()), 0);
  auto refused = WriteKubeconfig(config, Path(dir, "dangling"));
  ASSERT_FALSE(refused.ok());
  // The link's relative target is shown resolved against the link's own folder: "later/config" is
  // reported with the temporary directory in front.
  EXPECT_EQ(refused.error().message(),
            Path(dir, "dangling") + ": a symbolic link to " + Path(dir, "later/config") + ", which does not exist");
  EXPECT_TRUE(std::filesystem::is_symlink(Path(dir, "dangling")));
  EXPECT_FALSE(std::filesystem::exists(Path(dir, "later")));
}

TEST(WriteKubeconfig, FailuresLeaveNoTraces) {
  TempDir dir;
  const Kubeconfig config = MustParse(kRichConfig);

  // The path is a directory.
  std::filesystem::create_directories(dir.path() / "isdir");
  auto status = WriteKubeconfig(config, Path(dir, "isdir"));
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message(), HasSubstr("not a regular file"));
  // A failed write must not leave a temporary file inside the directory it was pointed at.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "isdir"));

  // The directory would have to be made under a regular file.
  WriteFile(Path(dir, "file"), "x");
  status = WriteKubeconfig(config, Path(dir, "file/sub/config"));
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message(), HasSubstr("not a directory"));
  EXPECT_EQ(ReadFile(Path(dir, "file")), "x");
  // Both names were created by the test itself; anything else in the folder would come from the
  // two failed writes.
  EXPECT_TRUE(OtherFiles(dir.path().string(), {"isdir", "file"}).empty());
}

TEST(WriteKubeconfig, FullDiskKeepsTheOldFile) {
  TempDir dir;
  const std::string path = Path(dir, "config");
  const std::string old_text = "apiVersion: v1\nkind: Config\ncurrent-context: before\n";
  WriteFile(path, old_text);
  Kubeconfig config = MustParse(kRichConfig);

  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write call returns an error that the writer can report.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 256 bytes is well below the size of the sample, so the limit is hit while writing. Only the
  // soft limit is lowered, as a process may raise that again up to its hard limit without special
  // rights.
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The status is stored and checked only after the limit and the handler are restored. An ASSERT
  // before that would return early and leave the small limit in force for the rest of the test
  // program.
  const util::Status status = WriteKubeconfig(config, path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message(), HasSubstr("file too large"));
  // The old text must be complete, which would fail if the new text were written straight over the
  // old file.
  EXPECT_EQ(ReadFile(path), old_text);
  // The partly written file must be gone as well, even though writing it was what failed.
  EXPECT_TRUE(OtherFiles(dir.path().string(), {"config"}).empty());
}

// ---------------------------------------------------------------------------
// The written file must be read the same way by the platform's own tooling.

TEST(Kubeconfig, WrittenFileLoadsInKubectl) {
  const std::string kubectl = "/usr/bin/kubectl";
  // Skips where the tool is not installed, since the other tests already cover the format with
  // other readers.
  if (::access(kubectl.c_str(), X_OK) != 0) GTEST_SKIP() << "kubectl not installed";
  TempDir dir;
  const std::string path = Path(dir, "config");
  WriteFile(path, kRichConfig);

  // What a login does: replace its three entries, point the current context
  // at them, leave everything else alone.
  Kubeconfig config = MustLoad(path);
  Cluster cluster;
  cluster.server = "https://kcp.orbika.cloud/clusters/root:acme";
  config.SetCluster("acme|prod", cluster);
  User user;
  // The tokens "007" and "true" would load as a number and a boolean if they were written without
  // quotes, so they test quoting through kubectl's own reader.
  user.auth_provider =
      util::AuthProviderConfig{"oidc",
                               {{"client-id", "orbika-cluster-client"},
                                {"idp-issuer-url", "https://authn.orbika.cloud/realms/orbika-customer"},
                                {"refresh-token", "007"},
                                {"access-token", "true"},
                                {"id-token", "eyJ.eyJ.sig"},
                                {"expiry", "1700000000"}}};
  config.SetUser("alice|prod", user);
  config.SetContext("acme|alice|prod", KubeconfigContext{"acme|prod", "alice|prod", "acme", {}});
  config.current_context = "acme|alice|prod";
  ASSERT_TRUE(WriteKubeconfig(config, path).ok());

  // With --raw, kubectl prints certificate data and tokens as they are; otherwise it masks them
  // and the comparisons below could not work.
  const auto result = testing::RunProcess({kubectl, "config", "view", "--kubeconfig", path, "--raw", "-o", "json"});
  ASSERT_EQ(result.exit_code, 0) << result.err << "\n" << ReadFile(path);
  const nlohmann::json view = nlohmann::json::parse(result.out);

  EXPECT_EQ(view["current-context"], "acme|alice|prod");
  // Indexing by name keeps the checks below independent of the order in which kubectl lists the
  // entries.
  std::map<std::string, nlohmann::json> clusters, contexts, users;
  for (const auto& c : view["clusters"]) clusters[c["name"].get<std::string>()] = c["cluster"];
  for (const auto& c : view["contexts"]) contexts[c["name"].get<std::string>()] = c["context"];
  for (const auto& u : view["users"]) users[u["name"].get<std::string>()] = u["user"];
  // Two entries of each kind come from the sample and one was added, so 3 shows that nothing was
  // lost or duplicated.
  ASSERT_EQ(clusters.size(), 3u);
  ASSERT_EQ(contexts.size(), 3u);
  ASSERT_EQ(users.size(), 3u);

  EXPECT_EQ(clusters["acme|prod"]["server"], "https://kcp.orbika.cloud/clusters/root:acme");
  EXPECT_EQ(clusters["other|staging"]["server"], "https://kcp.orbika-staging.net/clusters/root:other:team");
  EXPECT_EQ(clusters["other|staging"]["insecure-skip-tls-verify"], true);
  EXPECT_EQ(clusters["other|staging"]["tls-server-name"], "kcp.localhost");
  EXPECT_EQ(clusters["other|staging"]["proxy-url"], "http://proxy.example:3128");
  EXPECT_EQ(clusters["other|staging"]["certificate-authority-data"],
            "TFMwdExTMUNSVWRKVGlCRFJWSlVTVVpKUTBGVVJTMHRMUzB0Q2c9PQ==");
  EXPECT_EQ(clusters["plain"]["certificate-authority"], "/etc/ca.pem");

  // Compares the whole object, so an additional key in the context would fail the test too.
  EXPECT_EQ(contexts["acme|alice|prod"],
            nlohmann::json({{"cluster", "acme|prod"}, {"user", "alice|prod"}, {"namespace", "acme"}}));
  EXPECT_EQ(contexts["other|bob|staging"]["namespace"], "team");
  EXPECT_EQ(contexts["plain"]["user"], "token-user");

  const nlohmann::json& provider = users["alice|prod"]["auth-provider"];
  EXPECT_EQ(provider["name"], "oidc");
  for (const auto& [key, value] : user.auth_provider->config) {
    EXPECT_EQ(provider["config"][key], value) << key;  // strings, never numbers or booleans
  }
  EXPECT_EQ(users["bob|staging"]["auth-provider"]["config"]["expiry"], "1699999999");
  EXPECT_EQ(users["token-user"]["token"], "secret-token-value");
  // "007" and "on" must still be strings. They sit in a part of the file that the model does not
  // know, so this depends on the quotes being kept from the sample.
  EXPECT_EQ(users["token-user"]["exec"]["args"], nlohmann::json({"--flag", "007", "on"}));
  EXPECT_EQ(users["token-user"]["exec"]["env"][0]["value"], "true");
  // The opposite case: false was plain in the sample and must remain a real boolean, not become a
  // string.
  EXPECT_EQ(users["token-user"]["exec"]["provideClusterInfo"], false);
}

TEST(Kubeconfig, TrickyStringsLoadInKubectl) {
  const std::string kubectl = "/usr/bin/kubectl";
  if (::access(kubectl.c_str(), X_OK) != 0) GTEST_SKIP() << "kubectl not installed";
  TempDir dir;
  const std::string path = Path(dir, "config");
  Kubeconfig config;
  User user;
  user.auth_provider = util::AuthProviderConfig{"oidc", {}};
  int i = 0;
  for (const std::string& s : TrickyStrings()) {
    user.auth_provider->config["value-" + std::to_string(i++)] = s;
    // The empty string is left out as a key, while the line above still tests it as a value.
    if (!s.empty()) user.auth_provider->config[s] = "key";
  }
  config.SetUser("u", user);
  ASSERT_TRUE(WriteKubeconfig(config, path).ok());

  const auto result = testing::RunProcess({kubectl, "config", "view", "--kubeconfig", path, "--raw", "-o", "json"});
  ASSERT_EQ(result.exit_code, 0) << result.err << "\n" << ReadFile(path);
  const nlohmann::json view = nlohmann::json::parse(result.out);
  const nlohmann::json& got = view["users"][0]["user"]["auth-provider"]["config"];
  // Equal sizes, together with the check below that every expected key is present, mean that no
  // two keys were merged and none was added.
  ASSERT_EQ(got.size(), user.auth_provider->config.size()) << got.dump();
  for (const auto& [key, value] : user.auth_provider->config) {
    // The key must be confirmed first, because `got` is const and the JSON library does not allow
    // [] on a const object for a key it lacks.
    ASSERT_TRUE(got.contains(key)) << "key " << key;
    EXPECT_EQ(got[key], value) << "key " << key;
  }
}

}  // namespace
}  // namespace orbika::session

namespace orbika::session {
namespace {

// A configuration file nested far deeper than any real one, in flow and in
// block style and below a field the model keeps as it is: refused with the
// place and the reason, never a crash.
TEST(Kubeconfig, DeepNestingIsRefusedWithItsPlace) {
  const std::string head = "apiVersion: v1\nkind: Config\n";
  std::string block = head + "preferences:\n";
  // Each line is indented one space more than the last, so every dash opens a list inside the
  // previous one. The text grows with the square of the depth: 3000 levels already take about 4.5
  // million characters.
  for (int i = 1; i <= 3000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "- \n";
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"flow sequences", head + "preferences: " + std::string(100000, '[') + std::string(100000, ']') + "\n"},
      {"flow maps", head + "extensions: " +
                        [] {
                          // Builds 50,000 opening maps around a single value and closes every one
                          // of them, so the text is valid YAML and depth is the only reason to
                          // refuse it.
                          std::string s;
                          for (int i = 0; i < 50000; ++i) s += "{a: ";
                          return s + "1" + std::string(50000, '}');
                        }() +
                        "\n"},
      {"block sequences", block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is just a label for the message; the text is parsed from memory.
    auto parsed = ParseKubeconfig(c.text, "/tmp/deep.yaml");
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error().message(), StartsWith("/tmp/deep.yaml: yaml: line "));
    // The pattern has to match the entire message, and it accepts any number for the limit, so the
    // limit can be changed without editing this test.
    EXPECT_THAT(parsed.error().message(), MatchesRegex(".*: the document nests deeper than [0-9]+ levels"));
  }
}

}  // namespace
}  // namespace orbika::session
