#include "commands/storage/object_store.h"

#include "commands/base/completion_sources.h"
#include "kube/kinds/storage_v1alpha3.h"
#include "s3/credentials.h"

namespace orbika::commands::storage {

using util::Error;
using util::Result;

void AddCredentialsFlag(cli::Command& command, std::string* path) {
  command.Flags()
      .String(path, "s3-credentials", 0, s3::DefaultCredentialsPath(), "Path to the S3 credentials file")
      .SetCompleter(cli::FileNames())
      .SetReferenceDefault("~/.orbika/credentials.ini");
}

cli::ValueCompleter BucketUrlCompleter(const CliConfig& session, bool local_paths) {
  return [&session, local_paths](const cli::CompletionRequest& request) {
    constexpr std::string_view kScheme = "s3://";
    const std::string& word = request.current;
    bool bucket = local_paths ? word.starts_with("s3:") : (kScheme.starts_with(word) || word.starts_with(kScheme));
    // Past the bucket's name: a key, which would take a request to the store.
    if (word.starts_with(kScheme) && word.find('/', kScheme.size()) != std::string::npos) bucket = false;
    if (!bucket || !request.args.empty()) {
      return cli::Completion{{}, local_paths ? cli::kDirectiveDefault : cli::kDirectiveNoFileComp};
    }
    namespace bucket_kind = kube::kinds::storage_v1alpha3;
    cli::Completion result{{}, cli::kDirectiveNoSpace | cli::kDirectiveNoFileComp};
    for (const auto& name : ObjectNamesForCompletion(
             session, {std::string(bucket_kind::kGroup), std::string(bucket_kind::kVersion), "Bucket"})) {
      result.candidates.push_back(std::string(kScheme) + name + "/");
    }
    return result;
  };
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
