#pragma once
// Folder transfers: `copy --recursive` and `sync`. Both walk the source (a
// local folder or the objects below a bucket prefix) as a stream in key
// order; `sync` merges it with the destination's stream, so that memory does
// not grow with the number of files. Several files are in flight at once on
// the client's connection pool; large ones still go in parts.

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.h"
#include "s3/s3_client.h"
#include "util/context.h"
#include "util/result.h"

namespace orbika::commands::storage {

struct FolderJobOptions {
  // "cp" (everything below the source is sent) or "sync" (only what is
  // missing or differs, see the rule in the command's help).
  std::string operation = "cp";
  bool delete_extra = false;
  bool dry_run = false;
  bool checksum = false;
  bool follow_links = false;
  std::vector<std::string> excludes{};
  std::vector<std::string> includes{};
  bool json = false;
  bool progress = false;  // draw the progress line on `err`
  // Set: large files' transfers keep their state here when they stop, and a
  // later job continues them (s3::TransferOptions::journal_folder).
  std::string journal_folder{};
};

// Transfers between `from` and `to`, each a local folder or an s3:// URL
// (s3://BUCKET or s3://BUCKET/PREFIX, the prefix taken as a folder). Prints
// the summary line (or the JSON result); a job in which anything failed ends
// with an error naming the first failures.
util::Status RunFolderJob(const util::Context& ctx, s3::S3Client& client, const std::string& from,
                          const std::string& to, const FolderJobOptions& options, std::ostream& out, std::ostream& err);

// The flags `copy --recursive` and `sync` share, on `options`' fields.
void AddFolderJobFlags(cli::Command& command, FolderJobOptions& options);

}  // namespace orbika::commands::storage
