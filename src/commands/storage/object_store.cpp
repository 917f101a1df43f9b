#include "commands/storage/object_store.h"

#include "s3/credentials.h"

namespace orbika::commands::storage {

using util::Error;
using util::Result;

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
