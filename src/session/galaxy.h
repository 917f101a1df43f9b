#pragma once
// The galaxy registry. A galaxy is one named deployment of the platform: its
// control-plane host, object storage, OpenID Connect issuer and client, and
// the base URLs of further service APIs. The registry knows the galaxies
// "local", "test", "staging" and "prod" (their hosts are build settings) and
// builds "custom" from the ORBIKA_* environment variables afresh on every
// lookup.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orbika::session {

struct Galaxy {
  std::string name;        // one of prod, staging, local, test, custom
  std::string host;        // base DNS name the service endpoints are formed from
  std::string s3_url;      // object-storage endpoint
  std::string s3_region;   // region requests are signed for
  std::string client_id;   // OpenID Connect client of the command-line client
  std::string issuer_url;  // OpenID Connect issuer
  // Service key ("tarsel", "tarselshared") to base URL; may be empty.
  std::map<std::string, std::string> orbika_apis;

  // Supplies defaults for an empty s3_url ("https://storage.<host>"),
  // issuer_url ("https://authn.<host>/realms/orbika-customer") and client_id
  // ("orbika-cluster-client"), even when host is empty.
  void FillMissing();

  // Checks that name is one of the five known names and that the six string
  // fields are not empty. The error reads "validation error: " followed by one
  // line per failing field, in field order:
  //   Key: 'Galaxy.S3Region' Error:Field validation for 'S3Region' failed on the 'required' tag
  util::Status Valid() const;

  bool operator==(const Galaxy&) const = default;
};

// The "custom" galaxy from ORBIKA_HOST, ORBIKA_S3_URL, ORBIKA_S3_REGION,
// ORBIKA_CLIENT_ID and ORBIKA_ISSUER_URL (unset and empty are the same), after
// FillMissing; its "tarsel" and "tarselshared" services from ORBIKA_TARSEL_URL
// and ORBIKA_TARSELSHARED_URL when they are set and not empty. Never fails,
// does not validate.
Galaxy NewGalaxyFromEnv();

// The galaxy stored under `name` (not validated), or
// "no known galaxy with name %q".
util::Result<Galaxy> GetGalaxyByName(std::string_view name);

// The galaxy whose host equals the URL's host (":port" included) or is a
// dot-suffix of it, validated. Errors: "invalid url %q: <parse error>",
// "no known galaxy with url %q" and, for a match that fails validation,
// "galaxy found but invalid: validation error: ...". In that last case the
// matched galaxy is still stored in `*matched` when it is given.
util::Result<Galaxy> GetGalaxyByUrl(std::string_view url, Galaxy* matched = nullptr);

// The names of all galaxies in ascending byte order: custom, local, prod,
// staging, test.
std::vector<std::string> ListValidGalaxyNames();

}  // namespace orbika::session
