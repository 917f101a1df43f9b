#include "commands/storage/object_store.h"

#include "console/path.h"
#include "s3/credentials.h"
#include "util/url.h"

namespace orbika::commands::storage {

using util::Error;
using util::Result;

Result<std::optional<ObjectPath>> ParseObjectUrl(std::string_view text) {
  auto url = util::ParseUrl(text);
  if (!url) return url.error();
  if (url->scheme != "s3") return std::optional<ObjectPath>();
  std::string key = util::PercentDecode(url->path);
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  return std::optional<ObjectPath>(ObjectPath{url->host, std::move(key)});
}

std::string CleanObjectPath(std::string_view bucket, std::string_view key) {
  return console::CleanPath("/" + std::string(bucket) + "/" + std::string(key));
}

void AddCredentialsFlag(cli::Command& command, std::string* path) {
  command.Flags().String(path, "s3-credentials", 0, s3::DefaultCredentialsPath(), "Path to the S3 credentials file");
}

Result<std::shared_ptr<s3::S3Client>> ConnectObjectStore(const util::Context& ctx, const CliConfig& session,
                                                         const std::string& credentials_path,
                                                         ConnectErrorPrefixes prefixes) {
  auto wrap = [](std::string_view prefix, const Error& error) {
    return prefix.empty() ? error : Error::Wrap(std::string(prefix), error);
  };
  auto config = session.LoadKubeconfig();
  if (!config) return wrap(prefixes.kubeconfig, config.error());
  auto profile = s3::NameFromKubeconfig(*config);
  if (!profile) return Error::Wrap("failed to construct s3 profile name from kubeconfig", profile.error());
  auto client = session.S3Client(ctx, credentials_path, *profile);
  if (!client) return wrap(prefixes.client, client.error());
  return std::move(client->client);
}

}  // namespace orbika::commands::storage
