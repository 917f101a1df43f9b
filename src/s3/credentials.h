#pragma once
// S3 credentials of the current resource group: the profile name a
// configuration's current context maps to, the cached-or-exchanged temporary
// credentials, and the S3 clients built with them.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "s3/s3_client.h"
#include "session/galaxy.h"
#include "session/kubeconfig.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::s3 {

// The default credentials-file path: $ORBIKA_S3_CREDENTIALS when set and not
// empty, else "~/.orbika/credentials.ini" (not yet expanded).
std::string DefaultCredentialsPath();

// "<cluster name>|rg_<md5>" for the current context: the MD5 (32 lower-case
// hex digits) of the cluster URL's decoded path with a leading
// "/clusters/root" removed and every ":" turned into "/".
util::Result<std::string> NameFromKubeconfig(const session::Kubeconfig& config);

// The credentials of `profile`: taken from the credentials file at
// `credentials_path` (expanded first) while they are valid, else exchanged
// for `access_token` at the galaxy's S3 endpoint and written to the file.
//
// The file is read and rewritten under an advisory lock (a ".lock" file beside
// it), so concurrent refreshes of different profiles keep each other's
// sections; every new version replaces the file atomically and is never
// readable by others (mode 0600, or the old file's mode when it could be
// read). Only this profile's lines change; every other line of the file is
// kept byte for byte. A missing file is created; a file that cannot be read or
// parsed is left as it is and is the error (naming the file and the line). A
// failed exchange leaves the file as it was.
util::Result<S3Credentials> S3CredentialsForGalaxy(const util::Context& ctx, const std::string& credentials_path,
                                                   const std::string& profile, const session::Galaxy& galaxy,
                                                   const std::string& username, const std::string& access_token);

// The credentials of `profile` as the file at `credentials_path` holds them,
// while they are valid; nothing when the file is missing or unreadable, or the
// profile has none or expired ones. Reads only: no lock, no exchange, no write
// (for lookups that must not change anything, such as shell completion).
std::optional<S3Credentials> StoredS3Credentials(const std::string& credentials_path, const std::string& profile);

struct S3ClientAndCredentials {
  std::shared_ptr<S3Client> client;
  S3Credentials credentials;
};

// Resolves the credentials as above, then builds a client with them.
util::Result<S3ClientAndCredentials> S3ClientForGalaxy(const util::Context& ctx, const std::string& credentials_path,
                                                       const std::string& profile, const session::Galaxy& galaxy,
                                                       const std::string& username, const std::string& access_token);

// A client for the galaxy's S3 endpoint and region signing with the given
// keys (the profile is not used by the client).
std::shared_ptr<S3Client> S3ClientWithCredentials(const std::string& profile, const std::string& access_key_id,
                                                  const std::string& secret_access_key,
                                                  const std::string& session_token, const session::Galaxy& galaxy);

}  // namespace orbika::s3
