/*
 * Connects the bucket commands to the object store: the credentials flag, shell completion of s3
 * paths, and the client for the current context. Completion offers buckets until the slash after
 * the bucket's name is typed, and keys below it from then on. ConnectObjectStore goes from
 * kubeconfig to profile name to client and stops at the first step that fails.
 */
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
  // Holds session by reference, so the session must outlive the completer.
  return [&session, local_paths](const cli::CompletionRequest& request) {
    constexpr std::string_view kScheme = "s3://";
    const std::string& word = request.current;
    // Where local paths may stand, "s" is still a file name and "s3:" is needed; elsewhere the
    // empty word and "s" already count as the start of a URL.
    const bool remote =
        local_paths ? word.starts_with("s3:") : (kScheme.starts_with(word) || word.starts_with(kScheme));
    // Where a local path may stand, each argument may be either; elsewhere only the first is an object path.
    if (!remote || (!local_paths && !request.args.empty())) {
      return cli::Completion{{}, local_paths ? cli::kDirectiveDefault : cli::kDirectiveNoFileComp};
    }
    cli::Completion result{{}, cli::kDirectiveNoFileComp};
    // The search starts after the whole scheme; the slash of a half-typed "s3:/" must not pass for
    // the end of a bucket's name.
    const auto slash = word.starts_with(kScheme) ? word.find('/', kScheme.size()) : std::string::npos;
    if (slash != std::string::npos) {
      // Past the bucket's name: the keys and folders one level below what is typed.
      const std::string bucket = word.substr(kScheme.size(), slash - kScheme.size());
      const std::string base = word.substr(0, slash + 1);
      if (bucket.empty()) return result;
      for (auto& key : ObjectKeysForCompletion(session, s3::DefaultCredentialsPath(), bucket, word.substr(slash + 1))) {
        // A folder is the start of a longer path: no space after it.
        if (key.value.ends_with('/')) result.directive |= cli::kDirectiveNoSpace;
        result.candidates.emplace_back(base + key.value, std::move(key.description));
      }
      return result;
    }
    namespace bucket_kind = kube::kinds::storage_v1alpha3;
    result.directive |= cli::kDirectiveNoSpace;
    for (auto& name : ObjectNamesForCompletion(
             session, {std::string(bucket_kind::kGroup), std::string(bucket_kind::kVersion), "Bucket"})) {
      result.candidates.emplace_back(std::string(kScheme) + name.value + "/", std::move(name.description));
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
