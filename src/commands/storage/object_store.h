#pragma once
// What the bucket commands share about objects: the "s3://bucket/key" paths
// they take, and the S3 client of the current context.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "commands/base/cli_config.h"
#include "s3/s3_client.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::commands::storage {

struct ObjectPath {
  std::string bucket;  // the URL's host
  std::string key;     // its decoded path without one leading "/"; "" for the bucket itself
};

// `text` parsed as a URL: the object path when its (lower-cased) scheme is
// "s3", nullopt for any other scheme; the URL parser's error when it does not
// parse ("parse \"s3://b/%zz\": invalid URL escape \"%zz\""). A query or
// fragment is not part of the key.
util::Result<std::optional<ObjectPath>> ParseObjectUrl(std::string_view text);

// "/" + bucket + "/" + key as a cleaned slash path: duplicate slashes and
// "." segments collapse, ".." removes the segment before it, and a trailing
// slash is dropped ("/b1/dir//x/" → "/b1/dir/x").
std::string CleanObjectPath(std::string_view bucket, std::string_view key);

// The flag every object command has, defaulting to the credentials file
// ORBIKA_S3_CREDENTIALS names or "~/.orbika/credentials.ini".
void AddCredentialsFlag(cli::Command& command, std::string* path);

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
