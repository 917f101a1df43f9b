// `orbika login` end to end: the real binary against the fake platform's
// issuer (and the npm OIDC provider as a real peer), with kubectl reading the
// configuration file it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "e2e/e2e.h"
#include "e2e/fake_platform.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One user for each size of membership: alice has one organization, bob two and carol none, which
// decides whether a login picks by itself, has to ask or must refuse. approve_user names bob as
// the one who signs in through the browser, where no username is passed.
json Users() {
  return json{{"users",
               {{{"username", "alice"}, {"password", "pw-alice"}, {"groups", {"acme"}}},
                {{"username", "bob"}, {"password", "pw-bob"}, {"groups", {"acme", "beta"}}},
                {{"username", "carol"}, {"password", "pw-carol"}, {"groups", json::array()}}}},
              {"approve_user", "bob"}};
}

// The configuration file as kubectl reads it.
json KubectlView(const std::string& path) {
  // Without --raw kubectl replaces tokens with a placeholder, and the checks on secrets would
  // compare against that. If kubectl fails, the expectation reports its error output before the
  // parse of empty text throws.
  auto r = RunProcess({"kubectl", "config", "view", "--raw", "--kubeconfig", path, "-o", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out);
}

// Kubeconfig keeps clusters, contexts and users as arrays of named entries, so they are searched
// rather than indexed. The result points into `list` and is valid only as long as that lives; it
// is null when no entry has the name.
const json* Named(const json& list, const std::string& name) {
  for (const auto& e : list) {
    if (e["name"] == name) return &e;
  }
  return nullptr;
}

class LoginTest : public ::testing::Test {
 protected:
  LoginTest() : fake_(Users()) { fake_.Configure(orbika_); }

  // Puts the command and the custom galaxy in front of the test's own flags. With no flags at all
  // this is the browser flow.
  ProcessResult Login(std::vector<std::string> args, ProcessOptions options = {}) {
    std::vector<std::string> argv = {"login", "--galaxy", "custom"};
    argv.insert(argv.end(), args.begin(), args.end());
    return orbika_.Run(argv, options);
  }

  // A PATH whose xdg-open plays the browser: it follows the authorization URL
  // and its redirect to the local callback. With `calls_back` false it claims
  // success and does nothing (the user never finishes in the browser).
  std::string BrowserPath(bool calls_back) {
    fs::create_directories(bin_.path());
    std::string script = calls_back
                             ? "#!/bin/sh\nexec curl -s -o /dev/null --cacert \"" + fake_.ca_file() + "\" -L \"$1\"\n"
                             : "#!/bin/sh\nexit 0\n";
    // curl needs the fake's CA to accept the issuer's certificate and -L to follow the redirect to
    // the local callback. "$1" is the authorization URL the program passes to its opener.
    WriteFile(bin_ / "xdg-open", script);
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    // The directory goes in front so that this xdg-open is found before an installed one; the rest
    // of PATH stays because the script needs curl.
    return bin_.path().string() + ":" + std::getenv("PATH");
  }

  FakePlatform fake_;
  OrbikaRunner orbika_;
  TempDir bin_;
};

TEST_F(LoginTest, NonInteractiveWritesConfigThatKubectlReads) {
  auto r = Login({"--non-interactive", "--username", "alice", "--password", "pw-alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole output is compared: with a single organization alice is logged in to it without a
  // question.
  EXPECT_EQ(r.out, "Logging in to Organization \"acme\".\nCreating or updating your orbika config file at " +
                       orbika_.config_path() + ".\nDone!\n");
  EXPECT_EQ(r.err, "");

  struct stat st;
  ASSERT_EQ(stat(orbika_.config_path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file holds tokens, so only its owner may
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  json view = KubectlView(orbika_.config_path());
  // Entry names are built from parts: organization|user|galaxy for the context,
  // organization|galaxy for the cluster and user|galaxy for the user. Two organizations of one
  // user therefore share the user entry but not the cluster.
  EXPECT_EQ(view["current-context"], "acme|alice|custom");
  const json* cluster = Named(view["clusters"], "acme|custom");
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ((*cluster)["cluster"]["server"], "https://kcp." + fake_.host() + "/clusters/root:acme");
  const json* context = Named(view["contexts"], "acme|alice|custom");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ((*context)["context"], (json{{"cluster", "acme|custom"}, {"user", "alice|custom"}, {"namespace", "acme"}}));
  const json* user = Named(view["users"], "alice|custom");
  ASSERT_NE(user, nullptr);
  const json& provider = (*user)["user"]["auth-provider"];
  EXPECT_EQ(provider["name"], "oidc");
  std::vector<std::string> keys;
  // Iterating a JSON object yields its keys in sorted order, so the collected list can be compared
  // with a sorted one. That comparison catches a surplus key as well as a missing one.
  for (const auto& [k, v] : provider["config"].items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_string() && !v.get<std::string>().empty()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"access-token", "client-id", "expiry", "id-token", "idp-issuer-url",
                                            "refresh-token"}));
  EXPECT_EQ(provider["config"]["idp-issuer-url"], fake_.issuer());
  EXPECT_EQ(provider["config"]["client-id"], "orbika-cluster-client");
  // The expiry is a string of decimal Unix seconds in the file.
  EXPECT_NE(ReadFile(orbika_.config_path()).find("expiry: \""), std::string::npos);
}

TEST_F(LoginTest, DebugLogsEveryExchangeWithSecretsMasked) {
  auto r = Login({"--debug", "--non-interactive", "--username", "alice", "--password", "pw-alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("/realms/orbika-customer/.well-known/openid-configuration"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/protocol/openid-connect/token"), std::string::npos);
  EXPECT_NE(r.err.find("<masked>"), std::string::npos);
  EXPECT_EQ(r.err.find("pw-alice"), std::string::npos) << "the password reached the log";
  // The view is a temporary that Named points into. Copying the entry into `provider` within the
  // same statement keeps it usable afterwards.
  json provider = (*Named(KubectlView(orbika_.config_path())["users"], "alice|custom"))["user"]["auth-provider"];
  for (const char* key : {"access-token", "refresh-token", "id-token"}) {
    // These are the tokens this very login received and stored, so a match in its debug output
    // means the masking missed one.
    const std::string secret = provider["config"][key];
    // JWTs share their header; look for the part that is unique to this token.
    const std::string tail = secret.substr(secret.size() - 20);
    EXPECT_EQ(r.err.find(tail), std::string::npos) << key << " reached the log";
  }
}

TEST_F(LoginTest, OrganizationChoiceWithoutDialog) {
  struct Case {
    std::vector<std::string> extra;
    int exit_code;
    std::string message;  // standard error, or the organization logged in to
  };
  const std::vector<std::string> bob = {"--non-interactive", "--username", "bob", "--password", "pw-bob"};
  const std::vector<std::string> carol = {"--non-interactive", "--username", "carol", "--password", "pw-carol"};
  // The organization "c" shows that the flag does not replace membership: a name outside bob's
  // acme and beta is refused. carol fails without any flag, as there is nothing to choose from.
  std::vector<std::pair<std::vector<std::string>, Case>> cases = {
      {bob,
       {{},
        255,
        "error: you are a member of multiple Organizations, --organization/-o flag is required to "
        "disambiguate\n"}},
      {bob, {{"-o", "beta"}, 0, "beta"}},
      {bob,
       {{"--organization", "c"},
        255,
        "error: you are not a member of the Organization that you passed via the --organization/-o flag\n"}},
      {carol, {{}, 255, "error: you are not a member of any Organization in orbika cloud\n"}},
  };
  for (auto& [who, c] : cases) {
    auto args = who;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Login(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.exit_code == 0) {
      // Only bob has a case that succeeds, so his name can stand in the expected context.
      EXPECT_EQ(KubectlView(orbika_.config_path())["current-context"], c.message + "|bob|custom");
    } else {
      EXPECT_EQ(r.err, c.message);
    }
  }
}

TEST_F(LoginTest, MissingCredentialsFailBeforeAnyRequest) {
  // Clears what was counted before, so the total of 0 below speaks for this run alone.
  fake_.ResetStats();
  auto r = Login({"--non-interactive"});
  EXPECT_EQ(r.exit_code, 255);
  // Both missing flags are reported at once, in alphabetical order.
  EXPECT_EQ(r.err, "required flag(s) \"password\", \"username\" not set\n");
  EXPECT_EQ(fake_.Stats()["total"], 0);
  EXPECT_FALSE(fs::exists(orbika_.config_path()));
}

TEST_F(LoginTest, InvalidCallbackPorts) {
  // A sign is taken once: "--5" is no port 5.
  for (const char* port : {"0", "65536", "abc", "--5", "+-5", "-5", " 80", "80 "}) {
    auto r = Login({"--oidc-port", port, "--non-interactive", "--username", "alice", "--password", "pw-alice"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, std::string("failed to determine callback URL for interactive login flow: invalid port \"") +
                         port + "\": must be an integer between 1 and 65535\n");
  }
  // With no --oidc-port flag the environment variable supplies the port and meets the same range
  // check.
  ProcessOptions env_port;
  env_port.env["ORBIKA_CLI_OIDC_PORT"] = "99999";
  auto r = Login({"--non-interactive", "--username", "alice", "--password", "pw-alice"}, env_port);
  EXPECT_NE(r.err.find("invalid port \"99999\""), std::string::npos) << r.err;
}

TEST_F(LoginTest, BrowserFlowWithOrganizationDialog) {
  ProcessOptions options;
  options.env["PATH"] = BrowserPath(true);
  options.env["ORBIKA_CLI_OIDC_PORT"] = std::to_string(FreePort());
  options.stdin_data = "2\n";
  auto r = Login({}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Which Organization do you want to log in to?\n  (1) acme\n  (2) beta\nEnter a number (1 or 2): "
            "Logging in to Organization \"beta\".\nCreating or updating your orbika config file at " +
                orbika_.config_path() + ".\nDone!\n");
  // bob appears in no argument: the name in the context comes from the sign-in itself.
  EXPECT_EQ(KubectlView(orbika_.config_path())["current-context"], "beta|bob|custom");
}

TEST_F(LoginTest, DialogRefusesAnythingButOneListedNumber) {
  // The answer is matched as text, not by value: "01" is refused although it equals 1. "1 2" is
  // more than one answer, 3 and 0 are not listed, and the last case is the end of input without a
  // line.
  for (const char* input : {"3\n", "0\n", "1 2\n", "\n", "01\n", ""}) {
    ProcessOptions options;
    options.env["PATH"] = BrowserPath(true);
    options.env["ORBIKA_CLI_OIDC_PORT"] = std::to_string(FreePort());
    options.stdin_data = input;
    auto r = Login({}, options);
    EXPECT_EQ(r.exit_code, 255) << input;
    EXPECT_EQ(r.err, "invalid input (valid values are 1 or 2)\n") << input;
  }
  ProcessOptions blanks;
  blanks.env["PATH"] = BrowserPath(true);
  blanks.env["ORBIKA_CLI_OIDC_PORT"] = std::to_string(FreePort());
  // Blanks around a single listed number are accepted, unlike blanks around a port.
  blanks.stdin_data = " \t1 \n";
  EXPECT_EQ(Login({}, blanks).exit_code, 0);
  // No temporary file may be left next to the configuration after a successful write.
  EXPECT_FALSE(fs::exists(orbika_.config_path() + ".tmp"));
}

TEST_F(LoginTest, InterruptWhileWaitingForBrowserExits130AndWritesNothing) {
  ProcessOptions options;
  // This opener reports success but never calls back, so the login is still waiting when the
  // signal arrives.
  options.env["PATH"] = BrowserPath(false);
  options.env["ORBIKA_CLI_OIDC_PORT"] = std::to_string(FreePort());
  options.signal_after = std::make_pair(std::chrono::milliseconds(1500), SIGINT);
  auto r = Login({}, options);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(orbika_.config_path()));
}

// The browser was opened and the login waits for its callback: SIGTERM and
// SIGHUP end the wait as Ctrl-C does, and the opener was started with the
// default action of SIGPIPE and no blocked signal (the program itself ignores
// the one and blocks the stop signals outside one thread; both would otherwise
// pass through exec).
TEST_F(LoginTest, StopSignalsWhileWaitingForBrowserWriteNothing) {
  // The opener creates this file, and its existence is the cue to send the signal. The script
  // writes to a ".new" name first and renames it, so once the file is there its content is
  // complete.
  const fs::path opened = bin_ / "opened";
  fs::create_directories(bin_.path());
  // grep reads its own masks, which it has from the shell as the opener got
  // them: the shell's own (/proc/$$) are all blocked for a moment while it
  // forks grep.
  WriteFile(bin_ / "xdg-open", "#!/bin/sh\ngrep -E '^Sig(Ign|Blk):' /proc/self/status > '" + opened.string() +
                                   ".new'\nmv '" + opened.string() + ".new' '" + opened.string() + "'\n");
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  // The statuses are 128 plus the signal number: 15 for SIGTERM gives 143, 1 for SIGHUP gives 129.
  for (auto [signal, status] : {std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
    SCOPED_TRACE(signal);
    // The marker of the previous round would trigger the signal before this round's opener has
    // run.
    fs::remove(opened);
    ProcessOptions options;
    // Built by hand because BrowserPath would overwrite the script above with its own.
    options.env["PATH"] = bin_.path().string() + ":" + std::getenv("PATH");
    options.env["ORBIKA_CLI_OIDC_PORT"] = std::to_string(FreePort());
    // The signal depends on the marker and not on a delay, so a slow start cannot make it arrive
    // before the browser was opened.
    options.signal_when = ProcessOptions::SignalWhen{
        [&](int, const std::string&, const std::string&) { return fs::exists(opened); }, signal};
    auto r = Login({}, options);
    EXPECT_TRUE(r.signal_when_sent) << "the browser was never opened: " << r.err;
    // No terminating signal together with the status below means that the program caught the
    // signal and exited by itself.
    EXPECT_EQ(r.signal, 0) << "killed by the signal itself";
    EXPECT_EQ(r.exit_code, status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(orbika_.config_path()));
    // Hexadecimal masks, bit N-1 for signal N: no ignored SIGPIPE, no
    // blocked stop signal passed on to the opener.
    const std::string masks = ReadFile(opened);
    const size_t blocked_at = masks.find("SigBlk:");
    const size_t ignored_at = masks.find("SigIgn:");
    ASSERT_NE(blocked_at, std::string::npos) << masks;
    ASSERT_NE(ignored_at, std::string::npos) << masks;
    // The label is 7 characters long. stoull skips the tab after it and stops at the line's end,
    // so the line that follows does no harm.
    const unsigned long long blocked = std::stoull(masks.substr(blocked_at + 7), nullptr, 16);
    const unsigned long long ignored = std::stoull(masks.substr(ignored_at + 7), nullptr, 16);
    // SIGPIPE is 13 on Linux, so its bit is 12: a mask of 0000000000001000 would fail here.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "the opener inherited an ignored SIGPIPE: " << masks;
    // All three are checked in both rounds, whichever of them was sent. SIGTERM, 15, is bit 14, or
    // 4000 in hexadecimal.
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) {
      EXPECT_EQ(blocked & (1ULL << (stop - 1)), 0u)
          << "the opener inherited a blocked signal " << stop << ": " << masks;
    }
  }
}

TEST_F(LoginTest, BadIdTokensAreRefusedAndTheFileIsKept) {
  // A good login comes first, so that there is a file a refused token could damage.
  ASSERT_EQ(Login({"--non-interactive", "--username", "alice", "--password", "pw-alice"}).exit_code, 0);
  const std::string before = ReadFile(orbika_.config_path());
  struct Case {
    const char* fault;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{{"expired", "oidc: token is expired"},
                                         {"wrong_audience", "oidc: expected audience"},
                                         {"wrong_issuer", "oidc: id token issued by a different provider"},
                                         {"alg_none", "none"},
                                         {"tampered", "failed to verify signature"},
                                         {"hs256", "HS256"}}) {
    // Each patch sets the same key, so a round runs with its own fault in place of the previous
    // one.
    fake_.PatchConfig({{"id_token_fault", c.fault}});
    auto r = Login({"--non-interactive", "--username", "alice", "--password", "pw-alice"});
    EXPECT_EQ(r.exit_code, 255) << c.fault;
    // rfind with position 0 can match only at the start, which makes this a test for a prefix. The
    // cause varies by fault and is looked for separately below.
    EXPECT_EQ(r.err.rfind("failed to complete non-interactive login flow: ID token verification failed: ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fault << ": " << r.err;
    EXPECT_EQ(ReadFile(orbika_.config_path()), before) << c.fault;
  }
}

TEST_F(LoginTest, UnreachableIssuerLeavesFileUnchanged) {
  ASSERT_EQ(Login({"--non-interactive", "--username", "alice", "--password", "pw-alice"}).exit_code, 0);
  const std::string before = ReadFile(orbika_.config_path());
  ProcessOptions options;
  // Overrides the host for this run only, with a port that was just found free, so nothing is
  // expected to answer there.
  options.env["ORBIKA_HOST"] = "localhost:" + std::to_string(FreePort());
  auto r = Login({"--non-interactive", "--username", "alice", "--password", "pw-alice"}, options);
  EXPECT_EQ(r.exit_code, 255);
  // The login already fails while setting up the provider, so the file of the first login has to
  // stay byte for byte the same.
  EXPECT_EQ(r.err.rfind("failed to complete non-interactive login flow: failed to create OIDC provider: ", 0), 0u)
      << r.err;
  EXPECT_EQ(ReadFile(orbika_.config_path()), before);
}

TEST_F(LoginTest, KeepsOtherEntriesAndResetsTheResourceGroup) {
  // No login has run yet in this test, so the directory may not exist.
  fs::create_directories(fs::path(orbika_.config_path()).parent_path());
  // "acme|custom" is the very name the login writes, but here it points at a resource group below
  // the organization. The login has to set it back to root:acme, while the entries named "other"
  // share no name with it and must survive.
  WriteFile(orbika_.config_path(),
            "apiVersion: v1\nkind: Config\ncurrent-context: other\n"
            "clusters:\n- name: other\n  cluster:\n    server: https://example.invalid\n"
            "- name: acme|custom\n  cluster:\n    server: https://kcp." +
                fake_.host() +
                "/clusters/root:acme:dev:web\n"
                "contexts:\n- name: other\n  context:\n    cluster: other\n    user: other\n    namespace: x\n"
                "users:\n- name: other\n  user:\n    token: keep-me\n");
  ASSERT_EQ(Login({"--non-interactive", "--username", "alice", "--password", "pw-alice"}).exit_code, 0);
  json view = KubectlView(orbika_.config_path());
  EXPECT_EQ(view["current-context"], "acme|alice|custom");
  EXPECT_EQ((*Named(view["clusters"], "acme|custom"))["cluster"]["server"],
            "https://kcp." + fake_.host() + "/clusters/root:acme");
  ASSERT_NE(Named(view["clusters"], "other"), nullptr);
  ASSERT_NE(Named(view["contexts"], "other"), nullptr);
  // A token kept under "other" shows that the contents of foreign entries survive, not just their
  // names.
  EXPECT_EQ((*Named(view["users"], "other"))["user"]["token"], "keep-me");
}

// A file that cannot be read holds the user's other entries: it is left as
// it is and the error says where it fails.
TEST_F(LoginTest, InvalidYamlIsLeftAsItIsAndNamed) {
  fs::create_directories(fs::path(orbika_.config_path()).parent_path());
  // The bracket is never closed, so the parser fails and the login cannot tell which entries the
  // file holds.
  const std::string text = "clusters: [unclosed\n  - : :\n";
  WriteFile(orbika_.config_path(), text);
  auto r = Login({"--non-interactive", "--username", "alice", "--password", "pw-alice"});
  EXPECT_EQ(r.exit_code, 255);
  // Only the start is compared: the path and the word "line" are fixed, the position and the
  // parser's reason are not.
  EXPECT_EQ(r.err.rfind("error creating kubeconfig: " + orbika_.config_path() + ": yaml: line ", 0), 0u) << r.err;
  EXPECT_EQ(ReadFile(orbika_.config_path()), text);
}

// The npm OIDC provider as the identity provider, in both modes.
TEST(LoginPeerTest, RealProviderInBothModes) {
  // Null when the provider is not installed, which skips the test instead of failing it.
  auto peer = OidcPeer::StartIfInstalled();
  if (!peer) GTEST_SKIP() << "oauth2-mock-server is not installed (run scripts/setup)";
  OrbikaRunner orbika;
  orbika.env()["ORBIKA_HOST"] = "peer.test";
  // The issuer is set by its own variable, apart from the host, and the certificate file is the
  // peer's because this test has no fake platform.
  orbika.env()["ORBIKA_ISSUER_URL"] = peer->issuer();
  orbika.env()["SSL_CERT_FILE"] = peer->ca_file();

  // The organization is named because this provider puts its users in more than one, and without a
  // dialog that would be an error.
  auto r = orbika.Run(
      {"login", "--galaxy", "custom", "--non-interactive", "--username", "dana", "--password", "x", "-o", "org-b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json view = KubectlView(orbika.config_path());
  EXPECT_EQ(view["current-context"], "org-b|dana|custom");
  EXPECT_EQ((*Named(view["users"], "dana|custom"))["user"]["auth-provider"]["config"]["idp-issuer-url"],
            peer->issuer());

  TempDir bin;
  WriteFile(bin / "xdg-open", "#!/bin/sh\nexec curl -s -o /dev/null --cacert \"" + peer->ca_file() + "\" -L \"$1\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ProcessOptions options;
  options.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
  options.env["ORBIKA_CLI_OIDC_PORT"] = std::to_string(FreePort());
  options.stdin_data = "1\n";
  auto browser = orbika.Run({"login", "--galaxy", "custom"}, options);
  ASSERT_EQ(browser.exit_code, 0) << browser.err;
  // The second login shares the HOME of the first, so the current context has to move from dana's
  // org-b. The answer "1" picks org-a, and johndoe is the user the provider signs in through the
  // browser.
  EXPECT_EQ(KubectlView(orbika.config_path())["current-context"], "org-a|johndoe|custom");
}

}  // namespace
}  // namespace orbika::testing
