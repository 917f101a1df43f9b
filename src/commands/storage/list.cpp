/*
 * Lists buckets when no argument is given, and otherwise the objects of one bucket. Buckets come
 * straight from the Kubernetes API, as reduced items or as a table. For objects, ListObjects reads
 * the bucket resource to choose between the versioned and the plain store listing, and either one
 * fills objects_ and deleted_ with json rows. Print then turns those rows into structured output
 * or a sorted table, so it must run after the listing has filled them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/base/command.h"
#include "commands/base/server_table.h"
#include "commands/storage/bucket.h"
#include "commands/storage/object_store.h"
#include "console/output.h"
#include "console/table.h"
#include "kube/kinds/storage_v1alpha3.h"
#include "kube/object.h"
#include "util/quote.h"
#include "util/time.h"

namespace orbika::commands::storage {
namespace {

using nlohmann::json;
using util::Error;
using util::Result;
namespace bucket_kind = kube::kinds::storage_v1alpha3;

// Optional in the argument; ListObjects strips it when present.
constexpr std::string_view kS3Scheme = "s3://";
constexpr const char* kDeletionMarkerHint =
    "\nBucket contains deletion markers, show them using the --include-deleted flag\n";

// Stores quote their entity tags; people compare them without the quotes.
std::string UnquotedEtag(const std::string& etag) {
  // A tag that is not a quoted string fails to unquote and is returned unchanged, so stores that
  // send bare tags work too.
  auto unquoted = util::Unquote(etag);
  return unquoted ? *unquoted : etag;
}

// Listings carry milliseconds in varying zones; rows show whole UTC seconds
// so the text sorts in time order.
Result<std::string> ListingTime(const std::string& text) {
  // A missing time stays empty; only text that is present but malformed is an error.
  if (text.empty()) return std::string();
  auto parsed = util::ParseRfc3339(text);
  if (!parsed) return parsed.error();
  // Formatting from whole seconds drops the fraction and the zone: 12:00:00.123 at +02:00 becomes
  // 10:00:00 in UTC.
  return util::FormatRfc3339Utc(parsed->unix_seconds);
}

// One line of the objects table with what the sort needs besides the cells.
struct TableRow {
  std::string key;
  std::string last_modified;
  // Stays false unless the listing row carries isLatest, which is written only with include_all.
  bool latest = false;
  std::vector<json> cells;
};

// One run of the command. The listing methods leave their rows in the private members, and the
// printing methods only read them.
class ListCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  std::string credentials_path;
  bool include_deleted = false;
  bool include_all = false;

  util::Status Complete(const std::vector<std::string>& args) override {
    argument_ = args.empty() ? std::nullopt : std::optional<std::string>(args[0]);
    // Asking for all versions includes the deletion markers. Setting this before Run lets the code
    // below test include_deleted alone.
    if (include_all) include_deleted = true;
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    if (!argument_) return ListBuckets(ctx);
    return ListObjects(ctx, *argument_);
  }

 private:
  // Hands PrintResult two closures that each make their own request, one for the bucket objects
  // and one for the server's table, so the output format can decide which is needed.
  util::Status ListBuckets(const util::Context& ctx) {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto resource = (*client)->Kind(std::string(bucket_kind::kGroup), std::string(bucket_kind::kVersion), "Bucket");
    auto items = [&]() -> Result<json> {
      auto list = resource.ListUnstructured(ctx);
      if (!list) return Error::Wrap("error while listing buckets", list.error());
      return console::ReducedItems(list->items);
    };
    auto table = [&](std::ostream& out) -> util::Status {
      auto rows = resource.Table(ctx);
      if (!rows) return Error::Wrap("error while listing buckets", rows.error());
      console::PrintTable(out, PrintableTable(*rows));
      return util::Ok();
    };
    return PrintResult(items, table);
  }

  util::Status ListObjects(const util::Context& ctx, std::string_view argument) {
    if (argument.substr(0, kS3Scheme.size()) == kS3Scheme) argument.remove_prefix(kS3Scheme.size());
    const size_t slash = argument.find('/');
    // Without a slash the length is npos, which takes the whole text.
    const std::string bucket_name(argument.substr(0, slash));
    const std::string prefix(slash == std::string_view::npos ? std::string_view() : argument.substr(slash + 1));

    auto store = ConnectObjectStore(ctx, session(), credentials_path);
    if (!store) return store.error();
    // Loaded afresh: getting the store's credentials may have renewed and
    // written the tokens.
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    kube::Object bucket(bucket_kind::kBucket);
    auto got = (*client)
                   ->Kind(std::string(bucket_kind::kGroup), std::string(bucket_kind::kVersion), "Bucket")
                   .Get(ctx, bucket_name, bucket);
    if (!got) return got.error();

    // The bucket's own setting decides which listing is used, since versions and deletion markers
    // come only from the versioned one.
    if (bucket_kind::HasObjectVersioning(bucket)) {
      auto status = ListVersions(ctx, **store, bucket_name, prefix);
      if (!status) return status;
    } else {
      auto status = ListCurrentObjects(ctx, **store, bucket_name, prefix);
      if (!status) return status;
    }
    return Print();
  }

  // Collects the object versions and, if asked for, the deletion markers that start with prefix.
  // Without include_all only the latest entries are kept.
  util::Status ListVersions(const util::Context& ctx, s3::S3Client& store, const std::string& bucket,
                            const std::string& prefix) {
    versioned_ = true;
    s3::ListObjectVersionsInput input;
    input.bucket = bucket;
    input.prefix = prefix;
    auto page = store.ListObjectVersions(ctx, input);
    if (!page) return ListingError(page.error());
    for (const s3::ObjectVersion& version : page->versions) {
      // A key whose newest entry is a deletion marker has no latest version, so by default it is
      // not among the objects.
      if (!include_all && !version.is_latest) continue;
      auto last_modified = ListingTime(version.last_modified);
      if (!last_modified) return ListingError(last_modified.error());
      json row = {{"key", version.key},
                  {"size", version.size},
                  {"lastModified", *last_modified},
                  {"storageClass", version.storage_class},
                  {"etag", UnquotedEtag(version.etag)}};
      // Left out rather than written empty; the table falls back to an empty cell.
      if (!version.version_id.empty()) row["version"] = version.version_id;
      if (include_all) row["isLatest"] = version.is_latest;
      objects_.push_back(std::move(row));
    }
    // Recorded before the early return below, because the hint in Print is meant for the case
    // where markers were not asked for.
    had_deletion_markers_ = !page->delete_markers.empty();
    if (!include_deleted) return util::Ok();
    // Starts as an empty array, so the output has a "deleted" list even if no marker qualifies.
    deleted_ = json::array();
    for (const s3::DeleteMarkerEntry& marker : page->delete_markers) {
      // A marker that is the latest entry means the object is deleted now; older markers are
      // history and need include_all.
      if (!include_all && !marker.is_latest) continue;
      auto last_modified = ListingTime(marker.last_modified);
      if (!last_modified) return ListingError(last_modified.error());
      json row = {{"key", marker.key}, {"lastModified", *last_modified}};
      if (!marker.version_id.empty()) row["version"] = marker.version_id;
      if (include_all) row["isLatest"] = marker.is_latest;
      deleted_->push_back(std::move(row));
    }
    return util::Ok();
  }

  // Collects the objects of a bucket without versioning, with the same fields as ListVersions
  // except version and isLatest, so ObjectsTable can treat both alike.
  util::Status ListCurrentObjects(const util::Context& ctx, s3::S3Client& store, const std::string& bucket,
                                  const std::string& prefix) {
    s3::ListObjectsV2Input input;
    input.bucket = bucket;
    input.prefix = prefix;
    auto page = store.ListObjectsV2(ctx, input);
    if (!page) return ListingError(page.error());
    for (const s3::ObjectSummary& object : page->contents) {
      auto last_modified = ListingTime(object.last_modified);
      if (!last_modified) return ListingError(last_modified.error());
      objects_.push_back({{"key", object.key},
                          {"size", object.size},
                          {"lastModified", *last_modified},
                          {"storageClass", object.storage_class},
                          {"etag", UnquotedEtag(object.etag)}});
    }
    // A bucket without versions has no markers to show, yet the answer still
    // names the list when markers were asked for.
    if (include_deleted) deleted_ = json(nullptr);
    return util::Ok();
  }

  // Turns two known store codes into plain messages and wraps the rest. An error that did not come
  // from the store, such as an unreadable time, has an empty code and takes the general message.
  static Error ListingError(const Error& error) {
    const Error* store_error = error.Find(util::ErrorKind::kServiceApi);
    const std::string code = store_error ? store_error->status_reason() : "";
    if (code == "AccessDenied")
      return Error::WithCause("you do not have permissions to list objects in this bucket", error);
    if (code == "NoSuchBucket") return Error::WithCause("could not find bucket", error);
    return Error::Wrap("error while listing objects", error);
  }

  // Prints what the listing left behind, as a json object or a table.
  util::Status Print() {
    auto result = [&]() -> Result<json> {
      json listing = {{"items", objects_}};
      // Three states show here: no "deleted" field if markers were not asked for, null for a
      // bucket without versioning, and an array for a versioned one.
      if (deleted_) listing["deleted"] = *deleted_;
      return listing;
    };
    auto table = [&](std::ostream& out) -> util::Status {
      console::PrintTable(out, ObjectsTable());
      // Without this an empty table would look like an empty bucket. The hint goes to the error
      // stream, apart from the table, and is not part of the structured output.
      if (!include_deleted && had_deletion_markers_ && objects_.empty()) {
        Err() << kDeletionMarkerHint;
        Err().flush();
      }
      return util::Ok();
    };
    return PrintResult(result, table);
  }

  // Copies the fields the sort needs. at() throws on a missing key, so rows added to objects_ or
  // deleted_ must have key and lastModified.
  static TableRow RowOf(const json& listing) {
    TableRow row;
    row.key = listing.at("key").get<std::string>();
    row.last_modified = listing.at("lastModified").get<std::string>();
    row.latest = listing.value("isLatest", false);
    return row;
  }

  // Builds the table from the stored rows. The optional columns depend on the same three
  // conditions, in the same order, as the cells added by optional_cells; changing one without the
  // other would shift cells under the wrong heading.
  console::Table ObjectsTable() const {
    console::Table table;
    auto add_column = [&](const char* name) {
      console::TableColumn column;
      column.name = name;
      table.columns.push_back(std::move(column));
    };
    for (const char* name : {"Name", "Size[bytes]", "Last Modified", "Storage Class"}) add_column(name);
    if (versioned_) add_column("Version");
    if (include_deleted) add_column("Deleted");
    if (include_all) add_column("Latest");

    auto optional_cells = [&](TableRow& row, const json& listing, const char* deleted) {
      if (versioned_) row.cells.emplace_back(listing.value("version", ""));
      if (include_deleted) row.cells.emplace_back(deleted);
      if (include_all) row.cells.emplace_back(row.latest ? "True" : "False");
    };
    std::vector<TableRow> rows;
    for (const json& object : objects_) {
      TableRow row = RowOf(object);
      row.cells = {row.key, std::to_string(object.at("size").get<int64_t>()), row.last_modified,
                   object.at("storageClass")};
      optional_cells(row, object, "False");
      rows.push_back(std::move(row));
    }
    // Skips the null that stands for a bucket without versioning.
    if (deleted_ && deleted_->is_array()) {
      for (const json& marker : *deleted_) {
        TableRow row = RowOf(marker);
        // A marker has no size or storage class, so dashes keep its cells in line with the
        // columns.
        row.cells = {row.key, "-", row.last_modified, "-"};
        optional_cells(row, marker, "True");
        rows.push_back(std::move(row));
      }
    }
    // Orders by key, then with include_all the latest entry first, then newest first. Comparing
    // times as text works because ListingTime brings them all to UTC in one format. The sort is
    // stable, so on a full tie objects stay ahead of markers.
    std::stable_sort(rows.begin(), rows.end(), [&](const TableRow& a, const TableRow& b) {
      if (a.key != b.key) return a.key < b.key;
      if (include_all && a.latest != b.latest) return a.latest;
      return a.last_modified > b.last_modified;
    });
    // The cells are moved out only now, since sorting has to carry them along with their keys.
    for (TableRow& row : rows) table.rows.push_back(std::move(row.cells));
    return table;
  }

  // Empty when no argument was given, which makes Run list the buckets.
  std::optional<std::string> argument_;
  // Set by ListVersions and read by ObjectsTable to add the Version column.
  bool versioned_ = false;
  json objects_ = json::array();
  // Present only when deletion markers were asked for.
  std::optional<json> deleted_;
  // Also true when the markers found are not the latest entries, as it is taken from the page
  // before any filtering.
  bool had_deletion_markers_ = false;
};

}  // namespace

// Builds the command with at most one argument, a bucket or a URL with a prefix. As the flags
// write into the bound record, Bind comes first.
std::unique_ptr<cli::Command> NewList(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("list");
  command->SetAliases({"ls"})
      .SetShort("List buckets or objects within them")
      .SetLong("List all buckets or objects contained within a specific bucket")
      .SetExample(
          "\n"
          "# List all available buckets\n"
          "orbika storage bucket list\n"
          "orbika storage bucket ls\n"
          "\n"
          "# List all objects in a bucket\n"
          "orbika storage bucket list my-bucket\n"
          "\n"
          "# List specific objects in a bucket\n"
          "orbika storage bucket list s3://my-bucket/my-filter-prefix/\n")
      .SetArgs(cli::MaxArgs(1))
      .SetArgsCompleter(BucketUrlCompleter(session, false));
  auto& record = Bind<ListCommand>(*command, session);
  AddCredentialsFlag(*command, &record.credentials_path);
  auto flags = command->Flags();
  flags.Bool(&record.include_deleted, "include-deleted", 'D', false, "Include deleted object versions");
  flags.Bool(&record.include_all, "include-all", 'A', false,
             "Include all (including old and deleted) versions for each object");
  return command;
}

}  // namespace orbika::commands::storage
