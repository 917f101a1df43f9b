#pragma once
// What the bucket commands share about objects: the "s3://bucket/key" paths
// they take (object_path.h), and the S3 client of the current context.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "commands/storage/object_path.h"
#include "s3/s3_client.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::commands::storage {

// The flag every object command has, defaulting to the credentials file
// ORBIKA_S3_CREDENTIALS names or "~/.orbika/credentials.ini".
void AddCredentialsFlag(cli::Command& command, std::string* path);

// Completes a word on its way to naming a bucket ("", "s3:", "s3://my") with
// the buckets of the current resource group as "s3://NAME/", no space after
// it (the key follows), and a word past the bucket ("s3://b/logs/") with the
// keys and folders one level below it ("s3://b/logs/a.txt",
// "s3://b/logs/2024/", no space after a folder), listed with the credentials
// the default credentials file holds. Where a local path may stand instead
// (`copy`, `sync`), only a word that begins with "s3:" is taken for an object
// path and any other gets the shell's file names.
cli::ValueCompleter BucketUrlCompleter(const CliConfig& session, bool local_paths);

// Error prefixes of the steps of ConnectObjectStore, each "" to pass the
// step's error on unchanged.
struct ConnectErrorPrefixes {
  std::string_view kubeconfig{};
  std::string_view client{};
};

// The S3 client of the current context: loads the configuration, maps its
// current context to a credentials profile ("failed to construct s3 profile
// name from kubeconfig: ..."), and builds the client with the credentials of
// that profile from `credentials_path` (exchanged when missing or expired).
util::Result<std::shared_ptr<s3::S3Client>> ConnectObjectStore(const util::Context& ctx, const CliConfig& session,
                                                               const std::string& credentials_path,
                                                               ConnectErrorPrefixes prefixes = {});

}  // namespace orbika::commands::storage
