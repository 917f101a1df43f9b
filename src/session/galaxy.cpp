/*
 * Resolves a deployment's name or a URL's host to its full set of endpoints. Four entries sit in a
 * table built once per process from compile-time hosts, while a fifth is read from the environment
 * at each lookup, so a changed variable shows at the next call. Both kinds derive storage and
 * issuer addresses from the host through the same two helpers. Lookup by URL tries the
 * environment's entry before the table and validates the match; lookup by name hands its entry out
 * unchecked. Results are copies, so a caller's changes never reach the table.
 */
#include "session/galaxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "util/quote.h"
#include "util/url.h"

// The platform host names and service endpoints are build settings (see
// CMakeLists.txt); these fallbacks only serve builds that bypass it.
#ifndef ORBIKA_GALAXY_HOST_LOCAL
#define ORBIKA_GALAXY_HOST_LOCAL "orbika-local.dev"
#endif
#ifndef ORBIKA_GALAXY_HOST_TEST
#define ORBIKA_GALAXY_HOST_TEST "orbika-test.net"
#endif
#ifndef ORBIKA_GALAXY_HOST_STAGING
#define ORBIKA_GALAXY_HOST_STAGING "orbika-staging.net"
#endif
#ifndef ORBIKA_GALAXY_HOST_PROD
#define ORBIKA_GALAXY_HOST_PROD "orbika.cloud"
#endif
#ifndef ORBIKA_GALAXY_PROD_S3_URL
#define ORBIKA_GALAXY_PROD_S3_URL "https://s3.orbika-storage.com"
#endif
#ifndef ORBIKA_GALAXY_PROD_TARSEL_URL
#define ORBIKA_GALAXY_PROD_TARSEL_URL "https://tarsel.orbika.cloud/api/v1beta1"
#endif
#ifndef ORBIKA_GALAXY_STAGING_TARSEL_URL
#define ORBIKA_GALAXY_STAGING_TARSEL_URL "https://tarsel.orbika-staging.net/api/v1beta1"
#endif
#ifndef ORBIKA_GALAXY_STAGING_TARSELSHARED_URL
#define ORBIKA_GALAXY_STAGING_TARSELSHARED_URL "https://tarsel-shared.orbika-staging.net/v1beta1"
#endif

namespace orbika::session {
namespace {

constexpr std::string_view kDefaultClientId = "orbika-cluster-client";
constexpr std::string_view kCustom = "custom";
constexpr std::array<std::string_view, 5> kValidNames = {"prod", "staging", "local", "test", "custom"};

std::string StorageUrl(std::string_view host) { return fmt::format("https://storage.{}", host); }
std::string IssuerUrlFor(std::string_view host) { return fmt::format("https://authn.{}/realms/orbika-customer", host); }

Galaxy Known(std::string name, std::string host, std::string s3_url, std::string region,
             std::map<std::string, std::string> apis = {}) {
  Galaxy g;
  g.name = std::move(name);
  g.host = std::move(host);
  g.s3_url = s3_url.empty() ? StorageUrl(g.host) : std::move(s3_url);
  g.s3_region = std::move(region);
  g.client_id = std::string(kDefaultClientId);
  g.issuer_url = IssuerUrlFor(g.host);
  g.orbika_apis = std::move(apis);
  return g;
}

// The fixed part of the table, keyed by name; "custom" is built from the
// environment at each lookup instead of being stored. Built on first use.
const std::map<std::string, Galaxy, std::less<>>& KnownGalaxies() {
  // The lambda runs once, on the first call, even when several threads arrive together.
  // std::less<> lets find take a string_view without building a std::string.
  static const std::map<std::string, Galaxy, std::less<>> kTable = [] {
    std::map<std::string, Galaxy, std::less<>> t;
    t.emplace("local", Known("local", ORBIKA_GALAXY_HOST_LOCAL, "", "local"));
    t.emplace("test", Known("test", ORBIKA_GALAXY_HOST_TEST, "", "test"));
    t.emplace("prod", Known("prod", ORBIKA_GALAXY_HOST_PROD, ORBIKA_GALAXY_PROD_S3_URL, "sto-1",
                            {{"tarsel", ORBIKA_GALAXY_PROD_TARSEL_URL}}));
    t.emplace("staging", Known("staging", ORBIKA_GALAXY_HOST_STAGING, "", "staging",
                               {{"tarsel", ORBIKA_GALAXY_STAGING_TARSEL_URL},
                                {"tarselshared", ORBIKA_GALAXY_STAGING_TARSELSHARED_URL}}));
    return t;
  }();
  return kTable;
}

std::string Env(const char* name) {
  // The text is copied at once because a later change to the environment may invalidate getenv's
  // pointer.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool HostMatches(std::string_view url_host, std::string_view galaxy_host) {
  if (url_host == galaxy_host) return true;
  // A common suffix is not enough, the character before it must be a dot. For "orbika.cloud" (12
  // characters), "api.orbika.cloud" has a dot at index 16 - 12 - 1 = 3 and matches, while
  // "notorbika.cloud" has a 't' at index 2 and does not.
  return url_host.size() > galaxy_host.size() && url_host.ends_with(galaxy_host) &&
         url_host[url_host.size() - galaxy_host.size() - 1] == '.';
}

}  // namespace

void Galaxy::FillMissing() {
  if (s3_url.empty()) s3_url = StorageUrl(host);
  if (issuer_url.empty()) issuer_url = IssuerUrlFor(host);
  if (client_id.empty()) client_id = std::string(kDefaultClientId);
}

util::Status Galaxy::Valid() const {
  std::string lines;
  const auto fail = [&](std::string_view field, std::string_view tag) {
    // The separator goes in front of each line but the first, so the message has no trailing
    // newline.
    if (!lines.empty()) lines.push_back('\n');
    lines += fmt::format("Key: 'Galaxy.{0}' Error:Field validation for '{0}' failed on the '{1}' tag", field, tag);
  };
  // An empty name is reported as "required" only, not as "oneof" as well.
  if (name.empty()) {
    fail("Name", "required");
  } else if (std::find(kValidNames.begin(), kValidNames.end(), name) == kValidNames.end()) {
    fail("Name", "oneof");
  }
  // The array's order fixes the order of the error lines that follow the one for Name.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"Host", &host},          {"S3URL", &s3_url},         {"S3Region", &s3_region},
      {"ClientID", &client_id}, {"IssuerURL", &issuer_url},
  };
  for (const auto& [field, value] : required) {
    if (value->empty()) fail(field, "required");
  }
  if (lines.empty()) return util::Ok();
  return util::Error::Wrap("validation error", util::Error(std::move(lines)));
}

Galaxy NewGalaxyFromEnv() {
  Galaxy g;
  g.name = std::string(kCustom);
  g.host = Env("ORBIKA_HOST");
  g.s3_url = Env("ORBIKA_S3_URL");
  g.s3_region = Env("ORBIKA_S3_REGION");
  g.client_id = Env("ORBIKA_CLIENT_ID");
  g.issuer_url = Env("ORBIKA_ISSUER_URL");
  // The model services of a private deployment (or the emulator); unset, the
  // custom galaxy has none.
  if (auto url = Env("ORBIKA_TARSEL_URL"); !url.empty()) g.orbika_apis["tarsel"] = url;
  if (auto url = Env("ORBIKA_TARSELSHARED_URL"); !url.empty()) g.orbika_apis["tarselshared"] = url;
  // Runs after the variables are read, so that only gaps are filled. With none set, the two URLs
  // and the client id still become non-empty, and Valid would report just Host and S3Region.
  g.FillMissing();
  return g;
}

util::Result<Galaxy> GetGalaxyByName(std::string_view name) {
  // This name has no row in the table, so it is answered first and never ends in kNotFound.
  if (name == kCustom) return NewGalaxyFromEnv();
  const auto& known = KnownGalaxies();
  if (auto it = known.find(name); it != known.end()) return it->second;
  return util::Error(fmt::format("no known galaxy with name {}", util::Quote(name)), util::ErrorKind::kNotFound);
}

util::Result<Galaxy> GetGalaxyByUrl(std::string_view url, Galaxy* matched) {
  // Kept in a local for the whole function because found may point at it.
  const Galaxy custom = NewGalaxyFromEnv();
  auto parsed = util::ParseUrl(url);
  if (!parsed.ok()) {
    return util::Error::Wrap(fmt::format("invalid url {}", util::Quote(url)), parsed.error());
  }
  const std::string& host = parsed->host;

  const Galaxy* found = nullptr;
  // The environment wins over the table: an ORBIKA_HOST equal to a built-in host yields the custom
  // galaxy.
  if (HostMatches(host, custom.host)) {
    found = &custom;
  } else {
    for (const auto& [name, galaxy] : KnownGalaxies()) {
      if (HostMatches(host, galaxy.host)) {
        found = &galaxy;
        break;
      }
    }
  }
  if (found == nullptr) {
    return util::Error(fmt::format("no known galaxy with url {}", util::Quote(parsed->String())),
                       util::ErrorKind::kNotFound);
  }
  // Stored before validation, so the caller can still tell which galaxy an invalid match was.
  if (matched != nullptr) *matched = *found;
  if (auto valid = found->Valid(); !valid.ok()) return util::Error::Wrap("galaxy found but invalid", valid.error());
  return *found;
}

std::vector<std::string> ListValidGalaxyNames() {
  std::vector<std::string> names;
  names.reserve(KnownGalaxies().size() + 1);
  names.emplace_back(kCustom);
  for (const auto& entry : KnownGalaxies()) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orbika::session
