/*
 * Copies objects between local files, standard streams and buckets. Validate refuses flag
 * combinations that cannot work with a standard stream; Run connects to the store and chooses the
 * route: a folder job with --recursive, otherwise a copy between buckets, an upload or a download,
 * depending on which sides parse as object URLs. Uploads and downloads share one pattern: a
 * progress line and the resume notes hook callbacks into the transfer options, the transfer runs,
 * the line is finished, the notes are printed and the outcome is reported. Progress and notes go
 * to the error stream, which leaves standard output to the result or the object.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "commands/base/command.h"
#include "commands/storage/bucket.h"
#include "commands/storage/object_store.h"
#include "commands/storage/sync.h"
#include "console/progress.h"
#include "s3/transfer.h"
#include "s3/transfer_journal.h"
#include "util/errno_text.h"
#include "util/quote.h"
#include "util/unique_fd.h"

namespace orbika::commands::storage {
namespace {

using util::Error;

class CopyCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  std::string credentials_path;
  std::string from;
  std::string to;
  bool recursive = false;
  bool resume = false;
  // Filled by the folder flags and read only by CopyFolder, which works on a copy of it.
  FolderJobOptions folder_options;

  // "-" is standard input as --from, standard output as --to: one object
  // only, and standard output then carries nothing but the object.
  util::Status Validate() const override {
    if (recursive && (from == "-" || to == "-")) {
      return Error("--recursive copies folders: standard input or output (-) holds one object, copy it without -r");
    }
    if (resume && (from == "-" || to == "-")) {
      return Error(
          "--resume continues the transfer of a file: standard input or output (-) cannot be read or written again");
    }
    if (to == "-" && global_params().use_structured_output) {
      return Error("--json cannot be used with --to -: standard output carries the object's bytes");
    }
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    // Both paths default to empty instead of being marked required, so leaving one out is caught
    // here, before a connection is made.
    if (from.empty() || to.empty()) return Error("both from and to arguments must be specified either");
    auto client = ConnectObjectStore(ctx, session(), credentials_path, {"", "error creating S3 client"});
    if (!client) return client.error();
    // Folder jobs take the raw from and to strings, so this branch comes before the URL parsing,
    // which serves single objects.
    if (recursive) return CopyFolder(ctx, **client);
    // A parse has three outcomes: an error, a value without an object for a side that is not an
    // object URL, and an object path.
    auto source = ParseObjectUrl(from);
    auto destination = ParseObjectUrl(to);
    if (!source && !destination) {
      return Error(fmt::format("failed to parse from and to paths: {}, {}", source.error().message(),
                               destination.error().message()));
    }
    // The pointers look into source and destination, which live until Run returns. Which of them
    // are set picks the route: both mean a copy between buckets, only the destination an upload,
    // only the source a download, and neither is refused.
    const ObjectPath* source_object = source && source->has_value() ? &**source : nullptr;
    const ObjectPath* destination_object = destination && destination->has_value() ? &**destination : nullptr;
    if (source_object != nullptr && destination_object != nullptr) {
      return CopyBetweenBuckets(ctx, **client, *source_object, *destination_object);
    }
    if (destination_object != nullptr) return Upload(ctx, **client, *destination_object);
    if (source_object != nullptr) return Download(ctx, **client, *source_object);
    return Error("copying between two local files is not supported");
  }

 private:
  util::Status CopyFolder(const util::Context& ctx, s3::S3Client& client) {
    FolderJobOptions options = folder_options;
    options.operation = "cp";
    options.json = global_params().use_structured_output;
    options.progress = ShowProgress();
    // The journal folder is set only for --resume, and a home folder that cannot be determined
    // stops the job before it starts.
    if (resume) {
      auto folder = s3::DefaultJournalFolder();
      if (!folder) return Error::Wrap("could not determine user home dir", folder.error());
      options.journal_folder = *folder;
    }
    return RunFolderJob(ctx, client, from, to, options, Out(), Err());
  }

  util::Status CopyBetweenBuckets(const util::Context& ctx, s3::S3Client& client, const ObjectPath& source,
                                  const ObjectPath& destination) {
    if (source.key.empty() || destination.key.empty()) return Error("object name needs to be specified");
    // The copy source is the cleaned "/bucket/key"; its first segment names the bucket.
    const std::string source_path = CleanObjectPath(source.bucket, source.key);
    // The search starts at 1 to pass over the leading slash: for "/photos/a/b.jpg" split is 7,
    // giving bucket "photos" (6 characters from index 1) and key "a/b.jpg".
    const size_t split = source_path.find('/', 1);
    s3::CopyObjectInput input;
    input.bucket = destination.bucket;
    input.key = destination.key;
    // With no second slash the rest of the path is the bucket and the key is empty.
    input.source_bucket = source_path.substr(1, split == std::string::npos ? std::string::npos : split - 1);
    input.source_key = split == std::string::npos ? "" : source_path.substr(split + 1);
    // The copy is a single CopyObject call, so it has no progress line and no journal.
    auto copied = client.CopyObject(ctx, input);
    if (!copied) return Error::Wrap("failed to copy object", copied.error());
    return Report(fmt::format("s3://{}/{}", source.bucket, source.key),
                  fmt::format("s3://{}/{}", destination.bucket, destination.key), source_path,
                  CleanObjectPath(destination.bucket, destination.key));
  }

  util::Status Upload(const util::Context& ctx, s3::S3Client& client, const ObjectPath& destination) {
    // Standard input is read as it comes, in parts of unknown number.
    const bool standard_input = from == "-";
    // Standard input is duplicated to a descriptor of 3 or above, because UniqueFd closes what it
    // holds and descriptor 0 itself must stay open; close-on-exec keeps either descriptor out of
    // child programs.
    util::UniqueFd file(standard_input ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)
                                       : ::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      return Error(fmt::format("failed to open file {}, open {}: {}", util::Quote(from), from, util::ErrnoText(errno)));
    }
    if (destination.key.empty()) return Error("object name needs to be specified");
    // progress and notes are declared before options, whose callbacks refer to both, so they
    // outlive the transfer.
    console::ProgressLine progress(Err(), ShowProgress(), "Uploading");
    ResumeNotes notes(*this);
    s3::TransferOptions options = ProgressOptions(progress);
    if (auto resumable = notes.Apply(options); !resumable.ok()) return resumable;
    auto uploaded = s3::UploadFile(ctx, client, file.get(), standard_input ? "standard input" : from,
                                   destination.bucket, destination.key, options);
    // The progress line is finished before the held notes are printed, as both write to the same
    // stream; the notes come before the error check so that a stopped transfer still tells how to
    // continue.
    progress.Finish();
    notes.Print();
    if (!uploaded.ok()) return Error::Wrap("failed to copy object", uploaded.error());
    return Report(from, fmt::format("s3://{}/{}", destination.bucket, destination.key), from, destination.key);
  }

  util::Status Download(const util::Context& ctx, s3::S3Client& client, const ObjectPath& source) {
    // The object arrives beside the destination and replaces it only when
    // complete: a failure leaves the user's file as it was.
    const bool standard_output = to == "-";
    if (standard_output) Out().flush();  // the object follows whatever was printed before
    auto target = standard_output ? s3::DownloadTarget::StandardOutput() : s3::DownloadTarget::Open(to);
    if (!target) return Error::Wrap("error opening destination file", target.error());
    if (source.key.empty()) return Error("object name needs to be specified");
    console::ProgressLine progress(Err(), ShowProgress(), "Downloading");
    ResumeNotes notes(*this);
    s3::TransferOptions options = ProgressOptions(progress);
    if (auto resumable = notes.Apply(options); !resumable.ok()) return resumable;
    auto downloaded = s3::DownloadObject(ctx, client, source.bucket, source.key, *target, options);
    progress.Finish();
    notes.Print();
    // Commit runs only after a complete download, and its own failure goes through the same error
    // handling below.
    if (downloaded.ok()) downloaded = target->Commit();
    if (!downloaded.ok()) {
      // A reader that went away is said as for any command's output.
      if (standard_output && target->write_failed()) return target->write_failure();
      return Error::Wrap("failed to get object", downloaded.error());
    }
    // Standard output holds the object and nothing else.
    if (standard_output) return util::Ok();
    return Report(fmt::format("s3://{}/{}", source.bucket, source.key), to, source.key, to);
  }

  // With --resume: the transfer's journal folder, and its lines for the user
  // (printed at once, or once the progress line is gone when there is one).
  class ResumeNotes {
   public:
    explicit ResumeNotes(CopyCommand& command) : command_(command) {}
    util::Status Apply(s3::TransferOptions& options) {
      if (!command_.resume) return util::Ok();
      auto folder = s3::DefaultJournalFolder();
      if (!folder) return Error::Wrap("could not determine user home dir", folder.error());
      options.journal_folder = *folder;
      // Both callbacks hold this, so the object must stay in place and outlive the transfer.
      options.on_notice = [this](const std::string& line) { Add(line); };
      options.on_kept = [this] {
        Add("The transfer stopped with its state kept: run the same command again to continue");
      };
      return util::Ok();
    }
    // Clearing the list makes a second call print no line twice; when no progress line was shown
    // the list is already empty and only the flush remains.
    void Print() {
      for (const std::string& line : held_) command_.Err() << line << "\n";
      held_.clear();
      command_.Err().flush();
    }

   private:
    void Add(const std::string& line) {
      if (command_.ShowProgress()) {
        held_.push_back(line);
        return;
      }
      command_.Err() << line << "\n";
      command_.Err().flush();
    }
    CopyCommand& command_;
    std::vector<std::string> held_;
  };

  // The answer decides both whether a progress line is shown and whether notes are held, so the
  // two must keep using this one test.
  bool ShowProgress() const { return !global_params().use_structured_output && console::IsTerminalStderr(Err()); }

  static s3::TransferOptions ProgressOptions(console::ProgressLine& progress) {
    s3::TransferOptions options;
    // The callbacks capture progress by reference, so the returned options must not be used after
    // it is gone.
    options.on_start = [&progress](int64_t total) { progress.Start(total); };
    options.on_progress = [&progress](int64_t bytes) { progress.Add(bytes); };
    return options;
  }

  // The JSON result, or the text line with the paths as a person reads them.
  util::Status Report(const std::string& source, const std::string& destination, const std::string& source_text,
                      const std::string& destination_text) {
    return PrintResult(
        nlohmann::json{{"destination", destination}, {"operation", "cp"}, {"source", source}, {"success", true}},
        fmt::format("Successfully copied object {} to {}\n", source_text, destination_text));
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewCopy(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("copy");
  command->SetAliases({"cp"})
      .SetShort("Copy file/object to/from a bucket")
      .SetLong("Copy file/object to/from a bucket")
      .SetExample(
          "\n"
          "\t# Copy a local file to a bucket object\n"
          "\torbika storage bucket copy --from /path/to/local/file --to s3://bucket/object\n"
          "\n"
          "\t# Copy a bucket object to a local file\n"
          "\torbika storage bucket copy --from s3://bucket/object --to /path/to/local/file\n"
          "\n"
          "\t# Copy a bucket object to another bucket object\n"
          "\torbika storage bucket copy --from s3://bucket/object --to s3://bucket/object\n"
          "\t")
      .SetArgs(cli::NoArgs());
  // The flags below write into this record's fields, and Validate and Run read them from there.
  auto& record = Bind<CopyCommand>(*command, session);
  AddCredentialsFlag(*command, &record.credentials_path);
  auto flags = command->Flags();
  flags.String(&record.from, "from", 'f', "", "Path to the object to copy: either a local file or a bucket object")
      .SetCompleter(BucketUrlCompleter(session, true));
  flags.String(&record.to, "to", 't', "", "Path to the object to copy to: either a local file or a bucket object")
      .SetCompleter(BucketUrlCompleter(session, true));
  flags.Bool(&record.recursive, "recursive", 'r', false,
             "Copy every file below a folder, or every object below a bucket prefix (s3://BUCKET/PREFIX)");
  flags.Bool(&record.resume, "resume", 0, false,
             "Keep what a large transfer that stops has moved, and continue it when the same command runs again");
  AddFolderJobFlags(*command, record.folder_options);
  return command;
}

}  // namespace orbika::commands::storage
