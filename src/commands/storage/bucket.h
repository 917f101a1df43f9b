#pragma once
// `orbika storage bucket`: buckets and their objects, and the S3 credentials
// other tools need to reach them.

#include <memory>

#include "cli/command.h"
#include "commands/base/cli_config.h"

namespace orbika::commands::storage {

// The bucket group with its hand-written commands; the generated verbs of the
// Bucket kind join it later.
std::unique_ptr<cli::Command> NewBucketGroup(CliConfig& session);

// `get-s3-credentials` (alias `s3-creds`).
std::unique_ptr<cli::Command> NewGetS3Credentials(CliConfig& session);
// `create` (alias `new`): a Bucket of the current resource group.
std::unique_ptr<cli::Command> NewCreate(CliConfig& session);
// `copy` (alias `cp`): a local file to an object, an object to a local file,
// or an object to another object; with --recursive, whole folders.
std::unique_ptr<cli::Command> NewCopy(CliConfig& session);
// `delete` (aliases `rm`, `del`): a bucket (its content too with --purge), an
// object, or the objects matching a wildcard.
std::unique_ptr<cli::Command> NewDelete(CliConfig& session);
// `list` (alias `ls`): the buckets of the current resource group, or the
// objects of one bucket.
std::unique_ptr<cli::Command> NewList(CliConfig& session);
// `sync SRC DST`: a folder or bucket prefix made to hold what another holds.
std::unique_ptr<cli::Command> NewSync(CliConfig& session);

}  // namespace orbika::commands::storage
