/*
 * Finds temporary S3 credentials for a profile and builds clients that use them.
 * S3CredentialsForGalaxy locks the credentials file, loads it and returns the profile's section
 * while it is unexpired; otherwise it exchanges the access token through CallAssumeRole, edits
 * that one section in the loaded text and saves it. StoredS3Credentials applies the same validity
 * check without locking or exchanging. NameFromKubeconfig derives the profile name under which a
 * context's credentials can be stored.
 */
#include "s3/credentials.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "console/path.h"
#include "net/tracing.h"
#include "s3/credentials_file.h"
#include "s3/http_s3_client.h"
#include "s3/sts.h"
#include "util/text.h"
#include "util/url.h"

namespace orbika::s3 {

using util::Error;
using util::Result;

namespace {

constexpr std::string_view kClusterRootPrefix = "/clusters/root";

std::string Md5Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros: the byte 10 becomes "0a", and the 16 bytes of an MD5
  // give 32 digits.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Valid cached credentials of `profile`: all three keys present and an
// expiry (Unix seconds) still ahead of `now`. There is no safety margin.
std::optional<S3Credentials> CachedCredentials(const IniDocument& document, const std::string& profile, int64_t now) {
  const IniSection* section = document.FindSection(profile);
  if (section == nullptr) return std::nullopt;
  const std::string expiration = section->Get("expiration");
  const auto expires = util::ParseInt64(expiration);
  // An expiry that does not parse counts as expired. The bound is exclusive: with an expiry of
  // 1000 the credentials are valid at 999 and no longer at 1000.
  if (!expires || now >= *expires) return std::nullopt;
  S3Credentials credentials{profile, section->Get("aws_access_key_id"), section->Get("aws_secret_access_key"),
                            section->Get("aws_session_token")};
  // Get returns "" for a key that is absent, so a missing key and an empty one are refused alike.
  if (credentials.aws_access_key_id.empty() || credentials.aws_secret_access_key.empty() ||
      credentials.aws_session_token.empty()) {
    return std::nullopt;
  }
  return credentials;
}

}  // namespace

std::string DefaultCredentialsPath() {
  const char* env = std::getenv("ORBIKA_S3_CREDENTIALS");
  if (env != nullptr && *env != '\0') return env;
  return "~/.orbika/credentials.ini";
}

Result<std::string> NameFromKubeconfig(const session::Kubeconfig& config) {
  // The lookup works on a local copy, which leaves the caller's configuration alone; what `ref`
  // leads to is used before the copy goes out of scope.
  session::Kubeconfig copy = config;
  auto ref = session::GetRefToCurrentContextAndCluster(copy);
  if (!ref) return Error::Wrap("failed to retrieve current context and cluster info", ref.error());
  auto url = util::ParseUrl(ref->cluster->server);
  if (!url) return Error("failed to parse URL");
  // Decoding comes first so that an escaped colon (%3A) is treated like a plain one. For example,
  // "/clusters/root%3Aorg%3Adev" decodes to "/clusters/root:org:dev", loses the prefix to become
  // ":org:dev", and is hashed as "/org/dev".
  std::string path = util::PercentDecode(url->path);
  if (path.starts_with(kClusterRootPrefix)) path.erase(0, kClusterRootPrefix.size());
  for (char& c : path) {
    if (c == ':') c = '/';
  }
  // Only the cluster name and the path go into the name, so contexts that differ just in user or
  // namespace share one profile and its cached credentials.
  return fmt::format("{}|rg_{}", ref->context->cluster, Md5Hex(path));
}

std::optional<S3Credentials> StoredS3Credentials(const std::string& credentials_path, const std::string& profile) {
  auto path = console::ExpandPath(credentials_path);
  if (!path) return std::nullopt;
  // No lock is needed to read a consistent file: a save replaces it atomically, so this sees
  // either the old version or the new one.
  auto loaded = LoadCredentialsFile(*path);
  if (!loaded) return std::nullopt;
  return CachedCredentials(loaded->document, profile, static_cast<int64_t>(std::time(nullptr)));
}

// The cache is checked after the lock is taken, so a caller that had to wait while another one
// refreshed the same profile finds the new credentials and skips its own exchange. The lock stays
// held during the exchange's network requests and until the function returns.
Result<S3Credentials> S3CredentialsForGalaxy(const util::Context& ctx, const std::string& credentials_path,
                                             const std::string& profile, const session::Galaxy& galaxy,
                                             const std::string& username, const std::string& access_token) {
  auto path = console::ExpandPath(credentials_path);
  if (!path) return Error::Wrap("error expanding credentials path", path.error());

  // Held from reading to writing, so a concurrent refresh of another profile
  // cannot drop ours or lose its own. Without a lock (a folder we cannot
  // write) the file could not be saved either: that error is reported below.
  auto lock = CredentialsFileLock::Acquire(*path, ctx);
  // Cancellation is the one lock failure that ends the call here. After any other, valid cached
  // credentials can still be returned, since reading them does not need the lock.
  if (!lock && lock.error().Is(util::ErrorKind::kCanceled)) return lock.error();

  // Other tools keep their profiles in the same file: one we cannot read is
  // theirs to mend, not ours to replace.
  IniDocument document;
  // Stays empty when the file does not exist; EditIniSection then produces a text with just the
  // new section.
  std::string text;
  mode_t mode = 0600;
  if (auto loaded = LoadCredentialsFile(*path)) {
    document = std::move(loaded->document);
    text = std::move(loaded->text);
    // The save writes a new file in place of the old one, so the old permissions have to be
    // carried over explicitly.
    if (loaded->mode) mode = *loaded->mode;
  } else if (!loaded.error().Is(util::ErrorKind::kNotFound)) {
    return Error::Wrap("error reading credentials (the file is left as it is)", loaded.error());
  }

  // The clock is read here, after any wait for the lock, so credentials that expired during the
  // wait are not returned.
  if (auto cached = CachedCredentials(document, profile, static_cast<int64_t>(std::time(nullptr)))) return *cached;

  // The exchange's requests are traced into a buffer of our own: its records
  // go into the error message when the exchange fails.
  std::ostringstream log;
  net::ClientOptions http;
  // Must be set before the transport is built, because HttpTransport keeps its own copy of the
  // options.
  http.max_answer_bytes = kMaxAssumeRoleAnswerBytes;
  // The logger writes into `log`, which is declared earlier and therefore destroyed after the
  // transport.
  auto transport = net::NewTransport(
      std::make_shared<net::HttpTransport>(http),
      {net::UseCorrelationId(), net::WithLogger(std::make_shared<net::JsonLogger>(log, net::LogLevel::kDebug))});
  auto exchanged = CallAssumeRole(ctx, *transport, galaxy.s3_url, profile, username, access_token);
  if (!exchanged) {
    // Returns before anything is saved, so the file keeps its old contents. The original error
    // stays attached as the cause.
    return Error::WithCause(fmt::format("error assuming role with provided identity: {}\nclient logs: {}",
                                        exchanged.error().message(), log.str()),
                            exchanged.error());
  }

  // Only our section's lines change; every other line stays as it was.
  auto edited = EditIniSection(text, profile,
                               {{"aws_access_key_id", exchanged->access_key_id},
                                {"aws_secret_access_key", exchanged->secret_access_key},
                                {"aws_session_token", exchanged->session_token},
                                {"expiration", std::to_string(exchanged->expiration)}});
  // EditIniSection parses its own result again and fails if anything besides these keys would read
  // differently. The expiry goes in as decimal Unix seconds, the form CachedCredentials parses.
  if (!edited)
    return Error::Wrap("error saving credentials", Error::Wrap(fmt::format("write {}", *path), edited.error()));
  // A failed save fails the whole call, even though the exchange succeeded: the new credentials
  // are dropped and the next call has to exchange again.
  if (auto saved = SaveCredentialsText(*path, *edited, mode); !saved) {
    return Error::Wrap("error saving credentials", saved.error());
  }
  return S3Credentials{profile, exchanged->access_key_id, exchanged->secret_access_key, exchanged->session_token};
}

Result<S3ClientAndCredentials> S3ClientForGalaxy(const util::Context& ctx, const std::string& credentials_path,
                                                 const std::string& profile, const session::Galaxy& galaxy,
                                                 const std::string& username, const std::string& access_token) {
  auto credentials = S3CredentialsForGalaxy(ctx, credentials_path, profile, galaxy, username, access_token);
  if (!credentials) return credentials.error();
  // The client is built before the credentials are moved into the result, since the move may leave
  // these strings empty.
  auto client = S3ClientWithCredentials(credentials->profile, credentials->aws_access_key_id,
                                        credentials->aws_secret_access_key, credentials->aws_session_token, galaxy);
  return S3ClientAndCredentials{std::move(client), std::move(*credentials)};
}

std::shared_ptr<S3Client> S3ClientWithCredentials(const std::string& /*profile*/, const std::string& access_key_id,
                                                  const std::string& secret_access_key,
                                                  const std::string& session_token, const session::Galaxy& galaxy) {
  HttpS3ClientOptions options;
  options.endpoint = galaxy.s3_url;
  options.region = galaxy.s3_region;
  // The keys are fixed at this point and no expiry is passed along, so a caller that outlives them
  // has to resolve credentials again and build a new client.
  options.credentials = {access_key_id, secret_access_key, session_token};
  return NewHttpS3Client(std::move(options));
}

}  // namespace orbika::s3
