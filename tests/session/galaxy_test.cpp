/*
 * Checks how a platform is found by its name or by the host of a URL, and how its fields are
 * filled in and validated. The named platforms are fixed, while "custom" is built from environment
 * variables on each lookup; GalaxyEnv therefore clears those variables before a test makes its
 * lookups, so that the caller's shell cannot change the outcome. A lookup by URL parses the text,
 * compares hosts and then validates what it found, and its errors contain the quoted URL. The
 * later tests cover that parsing and quoting on their own. Hosts of the fixed platforms are taken
 * from the registry instead of being repeated here.
 */
#include "session/galaxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "util/quote.h"
#include "util/url.h"

namespace orbika::session {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A variable that the custom galaxy reads must be listed here, or a value set in the caller's
// shell would reach the tests.
constexpr const char* kEnvVars[] = {
    "ORBIKA_HOST",       "ORBIKA_S3_URL",     "ORBIKA_S3_REGION",       "ORBIKA_CLIENT_ID",
    "ORBIKA_ISSUER_URL", "ORBIKA_TARSEL_URL", "ORBIKA_TARSELSHARED_URL"};

// The galaxy variables for one test: unset unless given, restored afterwards.
class GalaxyEnv : public testing::ScopedEnv {
 public:
  // Clearing comes first and setting second; the other way round would wipe the values just given.
  explicit GalaxyEnv(const std::map<std::string, std::string>& values = {}) {
    for (const char* name : kEnvVars) Unset(name);
    for (const auto& [name, value] : values) Set(name, value);
  }
};

// On failure the test is marked as failed and goes on with an empty Galaxy, since dereferencing a
// failed result is not an option.
Galaxy MustGetByName(const std::string& name) {
  auto g = GetGalaxyByName(name);
  EXPECT_TRUE(g.ok()) << name << ": " << g.error().message();
  return g.ok() ? *g : Galaxy{};
}

// One line of a validation message. RequiredLine("Name", "oneof") gives "Key: 'Galaxy.Name'
// Error:Field validation for 'Name' failed on the 'oneof' tag". The field is spelled as the
// message has it, S3Region and not s3_region.
std::string RequiredLine(const std::string& field, const std::string& tag = "required") {
  return "Key: 'Galaxy." + field + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

TEST(GalaxyRegistry, ListsNamesInByteOrder) {
  EXPECT_THAT(ListValidGalaxyNames(), ElementsAre("custom", "local", "prod", "staging", "test"));
}

TEST(GalaxyRegistry, KnownGalaxiesAreCompleteAndDistinct) {
  GalaxyEnv env;
  // For three of the four the region equals the name; prod is the exception.
  const std::map<std::string, std::string> regions = {
      {"local", "local"}, {"test", "test"}, {"staging", "staging"}, {"prod", "sto-1"}};
  std::vector<Galaxy> known;
  for (const auto& [name, region] : regions) {
    SCOPED_TRACE(name);
    const Galaxy g = MustGetByName(name);
    EXPECT_EQ(g.name, name);
    EXPECT_FALSE(g.host.empty());
    EXPECT_EQ(g.s3_region, region);
    EXPECT_EQ(g.client_id, "orbika-cluster-client");
    EXPECT_EQ(g.issuer_url, "https://authn." + g.host + "/realms/orbika-customer");
    // The storage address of prod does not follow the pattern of the others, so it cannot be
    // derived from the host and has to be stated in the registry.
    if (name == "prod") {
      EXPECT_NE(g.s3_url, "https://storage." + g.host);
      EXPECT_THAT(g.s3_url, ::testing::StartsWith("https://"));
    } else {
      EXPECT_EQ(g.s3_url, "https://storage." + g.host);
    }
    EXPECT_TRUE(g.Valid().ok());
    known.push_back(g);
  }

  // No platform host equals another or is another with labels in front.
  for (const Galaxy& a : known) {
    for (const Galaxy& b : known) {
      if (a.name == b.name) continue;
      EXPECT_NE(a.host, b.host);
      EXPECT_FALSE(a.host.ends_with("." + b.host)) << a.host << " vs " << b.host;
    }
  }

  const Galaxy prod = MustGetByName("prod");
  ASSERT_EQ(prod.orbika_apis.size(), 1u);
  // Only the paths are compared. They differ between the two services: "tarsel" has "/api" before
  // the version, "tarselshared" does not.
  EXPECT_EQ(util::ParseUrl(prod.orbika_apis.at("tarsel"))->path, "/api/v1beta1");
  const Galaxy staging = MustGetByName("staging");
  ASSERT_EQ(staging.orbika_apis.size(), 2u);
  EXPECT_EQ(util::ParseUrl(staging.orbika_apis.at("tarsel"))->path, "/api/v1beta1");
  EXPECT_EQ(util::ParseUrl(staging.orbika_apis.at("tarselshared"))->path, "/v1beta1");
  EXPECT_TRUE(MustGetByName("local").orbika_apis.empty());
  EXPECT_TRUE(MustGetByName("test").orbika_apis.empty());
}

TEST(GalaxyRegistry, UnknownNameIsQuoted) {
  GalaxyEnv env;
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"dev", R"(no known galaxy with name "dev")"},
           {"", R"(no known galaxy with name "")"},
           {"Prod", R"(no known galaxy with name "Prod")"},
           {"a\"b\n", R"(no known galaxy with name "a\"b\n")"},
       }) {
    // Names are matched exactly, case included, and quoted in the message so that an empty name or
    // a line break in one stays visible.
    auto g = GetGalaxyByName(name);
    ASSERT_FALSE(g.ok()) << name;
    EXPECT_EQ(g.error().message(), message);
  }
}

TEST(GalaxyRegistry, CustomWithoutEnvironmentUsesTemplatesOverEmptyHost) {
  GalaxyEnv env;
  auto g = GetGalaxyByName("custom");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->name, "custom");
  EXPECT_EQ(g->host, "");
  EXPECT_EQ(g->s3_url, "https://storage.");
  EXPECT_EQ(g->issuer_url, "https://authn./realms/orbika-customer");
  EXPECT_EQ(g->client_id, "orbika-cluster-client");
  EXPECT_EQ(g->s3_region, "");
  EXPECT_TRUE(g->orbika_apis.empty());
}

TEST(GalaxyRegistry, CustomIsReadFromEnvironmentOnEveryLookup) {
  GalaxyEnv env({{"ORBIKA_HOST", "localhost:8443"},
                 {"ORBIKA_S3_REGION", "eu"},
                 {"ORBIKA_CLIENT_ID", ""},
                 {"ORBIKA_ISSUER_URL", "https://issuer.example/realms/x"}});
  Galaxy g = MustGetByName("custom");
  EXPECT_EQ(g.host, "localhost:8443");
  // Derived from the host, port included, because no storage address was given. The issuer address
  // was given and is taken as it stands.
  EXPECT_EQ(g.s3_url, "https://storage.localhost:8443");
  EXPECT_EQ(g.s3_region, "eu");
  EXPECT_EQ(g.client_id, "orbika-cluster-client");  // set but empty counts as unset
  EXPECT_EQ(g.issuer_url, "https://issuer.example/realms/x");
  EXPECT_TRUE(g.Valid().ok());

  // Changed while the test runs and seen by the next lookup, so the custom galaxy must not be
  // cached. The given storage address now wins over the one derived from the host.
  env.Set("ORBIKA_HOST", "other.example");
  env.Set("ORBIKA_S3_URL", "http://127.0.0.1:9000");
  g = MustGetByName("custom");
  EXPECT_EQ(g.host, "other.example");
  EXPECT_EQ(g.s3_url, "http://127.0.0.1:9000");
  EXPECT_EQ(NewGalaxyFromEnv(), g);
}

TEST(GalaxyRegistry, CustomModelServicesOnlyWhenSet) {
  GalaxyEnv env(std::map<std::string, std::string>{{"ORBIKA_HOST", "localhost:8443"}});
  EXPECT_TRUE(MustGetByName("custom").orbika_apis.empty());

  // A service appears in the map only if its variable has a value. An empty one leaves no entry at
  // all, as opposed to an entry with an empty address.
  env.Set("ORBIKA_TARSEL_URL", "https://tarsel.localhost:8443/api/v1beta1");
  env.Set("ORBIKA_TARSELSHARED_URL", "");  // empty counts as unset
  EXPECT_EQ(MustGetByName("custom").orbika_apis,
            (std::map<std::string, std::string>{{"tarsel", "https://tarsel.localhost:8443/api/v1beta1"}}));

  env.Set("ORBIKA_TARSELSHARED_URL", "https://tarselshared.localhost:8443/v1beta1");
  EXPECT_EQ(MustGetByName("custom").orbika_apis.at("tarselshared"), "https://tarselshared.localhost:8443/v1beta1");
  // The variables belong to the custom galaxy only.
  EXPECT_EQ(MustGetByName("prod").orbika_apis.count("tarselshared"), 0u);
}

TEST(GalaxyRegistry, FillMissingOnlyFillsEmptyFields) {
  Galaxy g;
  g.host = "h.example";
  g.client_id = "mine";
  // The storage and issuer addresses come from the host, while name and region have no default and
  // stay empty.
  g.FillMissing();
  EXPECT_EQ(g.s3_url, "https://storage.h.example");
  EXPECT_EQ(g.issuer_url, "https://authn.h.example/realms/orbika-customer");
  EXPECT_EQ(g.client_id, "mine");
  EXPECT_EQ(g.name, "");
  EXPECT_EQ(g.s3_region, "");
  // Once filled, an address no longer counts as missing, so a second call does not follow the new
  // host. Code that changes the host must empty the derived addresses first if they are to change
  // with it.
  g.host = "changed";
  g.FillMissing();
  EXPECT_EQ(g.s3_url, "https://storage.h.example");
}

TEST(GalaxyValid, ReportsEachFailingFieldInOrder) {
  // Filled by position, so a change in the order of Galaxy's members would shift these values.
  // Validation asks only that the fields are present and the name is known: "s3" and "i" are no
  // URLs and still pass.
  const Galaxy good{"staging", "h", "s3", "r", "c", "i", {}};
  struct Case {
    std::string label;
    Galaxy galaxy;
    std::vector<std::string> lines;  // empty: valid
  };
  // Each case starts from a fresh copy of the valid galaxy, so one change cannot leak into the
  // next case.
  auto with = [&](auto change) {
    Galaxy g = good;
    change(g);
    return g;
  };
  // A field gives at most one line: an empty name fails as "required" and is not also reported as
  // "oneof".
  const std::vector<Case> cases = {
      {"valid", good, {}},
      {"every name", with([](Galaxy& g) { g.name = "custom"; }), {}},
      {"unknown name", with([](Galaxy& g) { g.name = "dev"; }), {RequiredLine("Name", "oneof")}},
      {"name is case sensitive", with([](Galaxy& g) { g.name = "Prod"; }), {RequiredLine("Name", "oneof")}},
      {"empty name", with([](Galaxy& g) { g.name = ""; }), {RequiredLine("Name")}},
      {"region", with([](Galaxy& g) { g.s3_region = ""; }), {RequiredLine("S3Region")}},
      {"several",
       with([](Galaxy& g) {
         // The fields are spoiled in a different order from the one expected in the message, which
         // shows that the order of the lines is that of the checks.
         g.issuer_url = "";
         g.host = "";
         g.name = "x";
         g.client_id = "";
         g.s3_url = "";
       }),
       {RequiredLine("Name", "oneof"), RequiredLine("Host"), RequiredLine("S3URL"), RequiredLine("ClientID"),
        RequiredLine("IssuerURL")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const util::Status s = c.galaxy.Valid();
    if (c.lines.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    std::string expected = "validation error: ";
    // Lines are joined by a line break with none after the last, so two failures read "validation
    // error: A\nB".
    for (size_t i = 0; i < c.lines.size(); ++i) expected += (i ? "\n" : "") + c.lines[i];
    EXPECT_EQ(s.error().message(), expected);
  }
}

TEST(GalaxyByUrl, MatchesHostOrDotSuffixOnly) {
  GalaxyEnv env;
  const std::string prod = MustGetByName("prod").host;
  const std::string staging = MustGetByName("staging").host;
  struct Case {
    std::string url;
    std::string galaxy;  // empty: no match
  };
  // A host matches if it equals the platform's or ends in a dot followed by it; scheme, path and
  // query play no part. With the port included, "kcp.H:443" ends in ":443" and so does not match
  // the host H.
  const std::vector<Case> cases = {
      {"https://kcp." + prod + "/clusters/root:acme", "prod"},
      {"https://kcp." + prod + "/clusters/root:acme:dev:web", "prod"},
      {"https://" + staging, "staging"},
      {"https://a.b.kcp." + staging + "/x?y=1#z", "staging"},
      {"https://kcp." + MustGetByName("local").host + "/", "local"},
      {"https://kcp." + MustGetByName("test").host + "/", "test"},
      {"//kcp." + prod + "/relative-reference", "prod"},
      // The port is part of the compared host.
      {"https://kcp." + prod + ":443/clusters/root:acme", ""},
      // A host that merely ends in the same characters is another host.
      {"https://evil" + prod + "/", ""},
      {"https://kcp." + prod + ".attacker.example/", ""},
      {"https://kcp.example.com/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto g = GetGalaxyByUrl(c.url);
    if (c.galaxy.empty()) {
      ASSERT_FALSE(g.ok());
      // These URLs print back just as they were written, so quoting the input gives the expected
      // text.
      EXPECT_EQ(g.error().message(), "no known galaxy with url " + util::Quote(c.url));
    } else {
      ASSERT_TRUE(g.ok()) << g.error().message();
      EXPECT_EQ(g->name, c.galaxy);
    }
  }
}

TEST(GalaxyByUrl, UnparsableUrl) {
  GalaxyEnv env;
  // Text that does not parse fails before any host is compared. The URL appears twice in the
  // message, once from the lookup and once from the parser's own error.
  auto g = GetGalaxyByUrl("https://kcp.example/%zz");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(),
            R"(invalid url "https://kcp.example/%zz": parse "https://kcp.example/%zz": invalid URL escape "%zz")");
  g = GetGalaxyByUrl("https://a b/");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(),
            R"(invalid url "https://a b/": parse "https://a b/": invalid character " " in host name)");
}

TEST(GalaxyByUrl, NoMatchQuotesThePrintedForm) {
  GalaxyEnv env;
  // The message shows the URL as printed after parsing: the scheme is put in lower case and the
  // blank becomes "%20", while the host keeps its capitals.
  auto g = GetGalaxyByUrl("HTTPS://Kcp.Example.com/a b");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), R"(no known galaxy with url "https://Kcp.Example.com/a%20b")");
}

TEST(GalaxyByUrl, CustomHostWithoutRegionIsFoundButInvalid) {
  GalaxyEnv env(std::map<std::string, std::string>{{"ORBIKA_HOST", "localhost:8443"}});
  Galaxy matched;
  // The second argument is filled in even though the result is an error, so a caller can still
  // tell which galaxy the URL belongs to. The port matches here because ORBIKA_HOST contains it.
  auto g = GetGalaxyByUrl("https://kcp.localhost:8443/clusters/root:acme", &matched);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "galaxy found but invalid: validation error: " + RequiredLine("S3Region"));
  EXPECT_EQ(matched.name, "custom");
  EXPECT_EQ(matched.host, "localhost:8443");

  env.Set("ORBIKA_S3_REGION", "local");
  g = GetGalaxyByUrl("https://kcp.localhost:8443/clusters/root:acme");
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->name, "custom");
  EXPECT_EQ(g->s3_region, "local");

  // Once the variable is gone the same file no longer names a galaxy.
  env.Unset("ORBIKA_HOST");
  // With the host empty again, the URL matches nothing, and the error changes from "found but
  // invalid" to "no known galaxy".
  g = GetGalaxyByUrl("https://kcp.localhost:8443/clusters/root:acme");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), R"(no known galaxy with url "https://kcp.localhost:8443/clusters/root:acme")");
}

TEST(GalaxyByUrl, EmptyCustomHostMatchesEmptyHostOrTrailingDot) {
  GalaxyEnv env;
  const std::string prod = MustGetByName("prod").host;
  // With an empty custom host the rule becomes: the host is empty, or it ends in a dot. "kcp.H."
  // ends in a dot but not in ".H", so it goes to custom and not to prod.
  for (const std::string& url :
       std::vector<std::string>{"/clusters/root:acme", "https://kcp." + prod + "./clusters/root:acme", "file:///x"}) {
    SCOPED_TRACE(url);
    Galaxy matched;
    auto g = GetGalaxyByUrl(url, &matched);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(),
              "galaxy found but invalid: validation error: " + RequiredLine("Host") + "\n" + RequiredLine("S3Region"));
    EXPECT_EQ(matched.name, "custom");
  }
}

// ---------------------------------------------------------------------------

TEST(Quote, EscapesLikeMessagesExpect) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"acme|prod", R"("acme|prod")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::Quote(in), out) << out;
}

// What one text should be split into, and how it prints again. `printed` is separate from `in`
// because printing normalises: "HTTP" comes back as "http".
struct UrlCase {
  std::string in;
  std::string scheme, host, path, query, fragment;
  std::string printed;
};

TEST(ParseUrl, SplitsReferences) {
  const std::vector<UrlCase> cases = {
      {"https://kcp.example.com/clusters/root:acme", "https", "kcp.example.com", "/clusters/root:acme", "", "",
       "https://kcp.example.com/clusters/root:acme"},
      {"HTTP://Example.com:8080/a/b?x=1&y=%20#frag", "http", "Example.com:8080", "/a/b", "x=1&y=%20", "frag",
       "http://Example.com:8080/a/b?x=1&y=%20#frag"},
      {"//host.example/p", "", "host.example", "/p", "", "", "//host.example/p"},
      {"/just/a/path", "", "", "/just/a/path", "", "", "/just/a/path"},
      {"relative/path", "", "", "relative/path", "", "", "relative/path"},
      {"", "", "", "", "", "", ""},
      {"https://user:pw@h.example/p", "https", "h.example", "/p", "", "", "https://user:pw@h.example/p"},
      {"https://[::1]:443/p", "https", "[::1]:443", "/p", "", "", "https://[::1]:443/p"},
      {"http:///x", "http", "", "/x", "", "", "http:///x"},
      {"http:/x", "http", "", "/x", "", "", "http:/x"},
      {"a b/c%41", "", "", "a b/c%41", "", "", "a%20b/c%41"},
      {"x?", "", "", "x", "", "", "x?"},
      {"https://h/?a?b", "https", "h", "/", "a?b", "", "https://h/?a?b"},
      {"https://h:/p", "https", "h:", "/p", "", "", "https://h:/p"},
      {"./a:b", "", "", "./a:b", "", "", "./a:b"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = util::ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.printed);
  }

  // What follows the scheme does not start with a slash, so it is kept whole as the opaque part
  // and not split into host and path.
  auto opaque = util::ParseUrl("mailto:someone@example.com");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->scheme, "mailto");
  EXPECT_EQ(opaque->opaque, "someone@example.com");
  EXPECT_EQ(opaque->host, "");
  EXPECT_EQ(opaque->String(), "mailto:someone@example.com");

  // Hostname drops the brackets and turns "%25" into "%", while Port gives the digits without the
  // colon.
  auto v6 = util::ParseUrl("https://[fe80::1%25eth0]:8443/");
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_EQ(v6->Hostname(), "fe80::1%eth0");
  EXPECT_EQ(v6->Port(), "8443");
  auto plain = util::ParseUrl("https://kcp.localhost:8443/x");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Hostname(), "kcp.localhost");
  EXPECT_EQ(plain->Port(), "8443");
  // No "@" in the URL means no userinfo at all, not an empty one.
  ASSERT_TRUE(plain->userinfo == std::nullopt);
}

TEST(ParseUrl, RejectsMalformedInput) {
  // Escapes are checked in path and fragment alike, but "%41", fine in a path, is refused in a
  // host name. "1a:b" fails because a scheme cannot start with a digit, which leaves a colon in
  // the first path segment; "./a:b" above avoids that. After a closing bracket only a port may
  // follow, and 7F counts as a control character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://x/%zz", R"(parse "https://x/%zz": invalid URL escape "%zz")"},
      {"https://x/a%4", R"(parse "https://x/a%4": invalid URL escape "%4")"},
      {"https://x/a%", R"(parse "https://x/a%": invalid URL escape "%")"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a{b/", R"(parse "http://a{b/": invalid character "{" in host name)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": invalid control character in URL)"},
      {"http://x/\n", R"(parse "http://x/\n": invalid control character in URL)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://us er@h/", R"(parse "http://us er@h/": invalid userinfo)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"x#%zz", R"(parse "x#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, message] : cases) {
    auto u = util::ParseUrl(in);
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.error().message(), message);
  }
}

}  // namespace
}  // namespace orbika::session
