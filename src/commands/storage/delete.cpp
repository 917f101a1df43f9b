/*
 * Deletes a bucket, a single object or the objects that match a pattern, depending on the shape of
 * one argument. Run sends a plain name or a URL without a key to DeleteBucket, and a URL with a
 * key to the object store functions. DeleteBucket talks to the Kubernetes API and, with purge set,
 * first has PurgeContent empty the bucket through the store. The purge and wildcard paths both end
 * in DeleteBatch, which splits the keys into requests and reports refusals apart from failed
 * requests. Emptying has to finish before the bucket's own delete call, so an error there leaves
 * the bucket resource in place.
 */
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/base/command.h"
#include "commands/storage/bucket.h"
#include "commands/storage/object_deletion.h"
#include "commands/storage/object_store.h"
#include "console/prompt.h"
#include "kube/kinds/storage_v1alpha3.h"
#include "kube/status.h"
#include "util/path_match.h"
#include "util/quote.h"

namespace orbika::commands::storage {

namespace bucket_kind = kube::kinds::storage_v1alpha3;

using nlohmann::json;
using util::Error;
using util::Quote;
using util::Result;

namespace {

// The store takes at most this many keys in one multi-object delete.
constexpr size_t kMaxKeysPerDelete = 1000;

// Outcome of DeleteBatch over all the requests it made. Refused keys set error but leave
// request_failed false, while a failed request sets both. In either case deleted still counts what
// went through, so a caller can report partial progress.
struct BatchResult {
  size_t deleted = 0;          // keys the store did not refuse
  std::optional<Error> error;  // a failed request, or the keys the store refused
  bool request_failed = false;
};

// Builds one error from the total number of refusals and the details of a single one. The count
// picks "object" or "objects", and the version part appears only if the store named a version.
Error RefusedKeys(size_t refused, const s3::DeleteError& first) {
  std::string reason = first.code;
  // The conditional is evaluated before the append, so the reason is "code: message" with both
  // present, or just the one that is not empty.
  if (!first.message.empty()) reason += reason.empty() ? first.message : ": " + first.message;
  std::string version;
  if (!first.version_id.empty()) version = fmt::format(" (version {})", Quote(first.version_id));
  return Error(fmt::format("{} {} could not be deleted, first {}{}: {}", refused, refused == 1 ? "object" : "objects",
                           Quote(first.key), version, reason));
}

// Deletes `objects` in requests of at most kMaxKeysPerDelete keys. A failed
// request stops it; refused keys do not stop the requests after them.
BatchResult DeleteBatch(const util::Context& ctx, s3::S3Client& client, const std::string& bucket,
                        const std::vector<s3::ObjectIdentifier>& objects) {
  BatchResult result;
  size_t refused = 0;
  std::optional<s3::DeleteError> first_refused;
  size_t start = 0;
  // An empty list still makes one request: the store (radosgw) answers an
  // empty <Delete> with an empty result.
  do {
    // With 2500 objects the ranges are 0 to 1000, 1000 to 2000 and 2000 to 2500, with the end
    // exclusive.
    const size_t end = std::min(objects.size(), start + kMaxKeysPerDelete);
    s3::DeleteObjectsInput input;
    input.bucket = bucket;
    input.objects.assign(objects.begin() + static_cast<std::ptrdiff_t>(start),
                         objects.begin() + static_cast<std::ptrdiff_t>(end));
    auto answer = client.DeleteObjects(ctx, input);
    // A failed request returns at once with the count from the earlier requests. Its error takes
    // precedence over refusals collected so far, because the summary below is never reached.
    if (!answer) {
      result.error = answer.error();
      result.request_failed = true;
      return result;
    }
    // The sizes are unsigned, so the cap keeps the subtraction below from wrapping if the answer
    // lists more errors than keys were sent. With 3 keys and 5 errors, failed is 3 and nothing is
    // added to deleted.
    const size_t failed = std::min(answer->errors.size(), end - start);
    result.deleted += (end - start) - failed;
    refused += answer->errors.size();
    // The first request with a refusal settles which key is named. Later requests cover later
    // positions in the list, so they could not supply an earlier key.
    if (!first_refused && !answer->errors.empty()) {
      // The store answers in no fixed order; the first refused key in the
      // order it was asked for makes the message the same every time.
      auto rank = [&](const s3::DeleteError& e) {
        // Both key and version must match, since a versioned purge can ask for the same key
        // several times. An error that matches no requested object gets the rank objects.size()
        // and so sorts behind those that do.
        return std::find_if(
                   objects.begin() + static_cast<std::ptrdiff_t>(start), objects.end(),
                   [&](const s3::ObjectIdentifier& o) { return o.key == e.key && o.version_id == e.version_id; }) -
               objects.begin();
      };
      first_refused =
          *std::min_element(answer->errors.begin(), answer->errors.end(),
                            [&](const s3::DeleteError& a, const s3::DeleteError& b) { return rank(a) < rank(b); });
    }
    // For an empty list end is 0, so the loop condition is false after the one request.
    start = end;
  } while (start < objects.size());
  // Set only after the last request has been answered, so the count covers refusals from all of
  // them. request_failed stays false here.
  if (first_refused) result.error = RefusedKeys(refused, *first_refused);
  return result;
}

}  // namespace

// Empties a versioned bucket page by page: list, delete that page, then list on from the markers
// it returned. The first failed request or refused key ends the purge, and pages already deleted
// stay deleted.
util::Status PurgeObjectVersions(const util::Context& ctx, s3::S3Client& client, const std::string& bucket) {
  s3::ListObjectVersionsInput input;
  input.bucket = bucket;
  for (;;) {
    auto page = client.ListObjectVersions(ctx, input);
    if (!page) return Error::Wrap("fetch object versions page", page.error());
    std::vector<s3::ObjectIdentifier> objects;
    objects.reserve(page->versions.size() + page->delete_markers.size());
    // Naming the version id removes that version for good. A delete without it would only put a
    // new delete marker on top in a versioned bucket.
    for (const s3::ObjectVersion& version : page->versions) objects.push_back({version.key, version.version_id});
    // Delete markers are entries of their own and keep a bucket from being empty, so they are
    // removed along with the versions.
    for (const s3::DeleteMarkerEntry& marker : page->delete_markers) objects.push_back({marker.key, marker.version_id});
    BatchResult batch = DeleteBatch(ctx, client, bucket, objects);
    if (batch.error) return Error::Wrap("delete object versions page", *batch.error);
    if (!page->is_truncated) return util::Ok();
    // Both markers are carried over because the versions of one key can spread over two pages. The
    // key alone would not say where within that key to resume.
    input.key_marker = page->next_key_marker;
    input.version_id_marker = page->next_version_id_marker;
  }
}

// Empties a bucket without versions. It follows continuation tokens instead of markers, and like
// PurgeObjectVersions it stops at the first page that reports an error.
util::Status PurgeObjects(const util::Context& ctx, s3::S3Client& client, const std::string& bucket) {
  s3::ListObjectsV2Input input;
  input.bucket = bucket;
  do {
    auto page = client.ListObjectsV2(ctx, input);
    if (!page) return Error::Wrap("fetch objects page", page.error());
    std::vector<s3::ObjectIdentifier> objects;
    objects.reserve(page->contents.size());
    // This listing carries no version ids, so the identifier leaves the version empty.
    for (const s3::ObjectSummary& object : page->contents) objects.push_back({object.key, ""});
    BatchResult batch = DeleteBatch(ctx, client, bucket, objects);
    if (batch.error) return Error::Wrap("delete objects page", *batch.error);
    // The token both selects the next page and ends the loop. It is also empty before the first
    // request, which is why the test comes at the bottom.
    input.continuation_token = page->next_continuation_token;
  } while (!input.continuation_token.empty());
  return util::Ok();
}

// Lists the bucket, picks the keys that match pattern and hands them to DeleteBatch. The pattern
// is checked before any key is deleted, and the number of deleted objects goes to err rather than
// into the result.
util::Status DeleteObjectsByWildcard(const util::Context& ctx, s3::S3Client& client, const std::string& bucket,
                                     const std::string& pattern, std::ostream& err) {
  s3::ListObjectsV2Input input;
  input.bucket = bucket;
  auto page = client.ListObjectsV2(ctx, input);
  if (!page) return Error::Wrap(fmt::format("failed to list objects in bucket {}", Quote(bucket)), page.error());
  // A bare star skips the matcher altogether, so listed keys are taken whatever characters they
  // contain.
  const bool everything = pattern == "*";
  const std::string pattern_error = fmt::format("error matching pattern {}", Quote(pattern));
  if (!everything) {
    // A malformed pattern fails even when the page has no key to match.
    if (auto checked = util::MatchPathPattern(pattern, ""); !checked) {
      return Error::Wrap(pattern_error, checked.error());
    }
  }
  std::vector<s3::ObjectIdentifier> selected;
  for (const s3::ObjectSummary& object : page->contents) {
    if (!everything) {
      auto matched = util::MatchPathPattern(pattern, object.key);
      if (!matched) return Error::Wrap(pattern_error, matched.error());
      if (!*matched) continue;
    }
    selected.push_back({object.key, ""});
  }
  BatchResult batch = DeleteBatch(ctx, client, bucket, selected);
  // Progress is reported even when an error follows. If 2500 keys are selected and the third
  // request fails, this prints 2000 and the error is returned afterwards. The line is left out
  // only when a request failed before anything was deleted; no match at all prints 0.
  if (!batch.request_failed || batch.deleted > 0) {
    err << fmt::format("Deleted {} objects from bucket {}\n", batch.deleted, Quote(bucket));
    err.flush();
  }
  if (batch.error) {
    return Error::Wrap(fmt::format("failed to delete objects from bucket {}", Quote(bucket)), *batch.error);
  }
  return util::Ok();
}

// Deletes one key without looking it up first. S3 also answers success for a key that does not
// exist, so the message confirms the request and not that an object was there.
util::Status DeleteObjectByPath(const util::Context& ctx, s3::S3Client& client, const std::string& bucket,
                                const std::string& key, std::ostream& err) {
  s3::DeleteObjectInput input;
  input.bucket = bucket;
  input.key = key;
  auto deleted = client.DeleteObject(ctx, input);
  if (!deleted) {
    return Error::Wrap(fmt::format("failed to delete object {} from bucket {}", Quote(key), Quote(bucket)),
                       deleted.error());
  }
  err << fmt::format("Deleted object {} from bucket {}\n", Quote(key), Quote(bucket));
  err.flush();
  return util::Ok();
}

namespace {

constexpr std::string_view kObjectUrlPrefix = "s3://";
constexpr std::string_view kKubeconfigError = "failed to load kubeconfig";

// True if spec.owners has an entry of kind User with exactly this name. A missing or oddly typed
// field counts as not owned instead of raising an error.
bool OwnedByUser(const json& bucket, const std::string& username) {
  // The bucket is const, and indexing a const json object with a missing key is undefined, so
  // contains has to come first.
  const json* spec = bucket.contains("spec") ? &bucket["spec"] : nullptr;
  if (spec == nullptr || !spec->is_object() || !spec->contains("owners") || !(*spec)["owners"].is_array()) {
    return false;
  }
  for (const json& owner : (*spec)["owners"]) {
    // value() throws on anything but an object, so other entries are skipped before it is called.
    if (!owner.is_object()) continue;
    // Both fields are read as json rather than as strings, because converting a value of another
    // type would throw. A missing field becomes null, which equals no kind and is no string.
    const json kind = owner.value("kind", json());
    const json name = owner.value("name", json());
    if (kind == "User" && name.is_string() && name.get<std::string>() == username) return true;
  }
  return false;
}

// spec[key], or null when the bucket has no such field.
json SpecField(const json& bucket, const char* key) {
  // Covers a bucket without a spec and one whose spec is not an object; the nullptr turns into a
  // json null.
  if (!bucket.contains("spec") || !bucket["spec"].is_object()) return nullptr;
  return bucket["spec"].value(key, json());
}

// Holds the flag values and the argument for one run of the command. Complete stores the argument,
// then Run picks the target and the private methods do the bucket work.
class DeleteCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  // Matters only when a whole bucket is deleted; the object paths in Run do not look at it.
  bool purge = false;
  std::string credentials_path;

  // The framework has checked that there is exactly one argument.
  util::Status Complete(const std::vector<std::string>& args) override {
    argument_ = args[0];
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the string.
    if (argument_.rfind(kObjectUrlPrefix, 0) != 0) return DeleteBucket(ctx, argument_);
    auto parsed = ParseObjectUrl(argument_);
    if (!parsed) {
      return Error::Wrap(fmt::format("failed to parse path {} as a URL", Quote(argument_)), parsed.error());
    }
    // The parse can succeed and still yield no path; the whole argument is then used as the bucket
    // name.
    if (!*parsed) return DeleteBucket(ctx, argument_);
    // The first star unwraps the Result and the second the optional. The reference points into
    // parsed, which lives until Run returns.
    const ObjectPath& path = **parsed;
    if (path.key.empty()) return DeleteBucket(ctx, path.bucket);

    auto store = ConnectObjectStore(ctx, session(), credentials_path, {kKubeconfigError, {}});
    if (!store) return store.error();
    // A star anywhere in the key selects pattern deletion, so a key that itself contains a star is
    // also treated as a pattern.
    if (path.key.find('*') != std::string::npos) {
      auto deleted = DeleteObjectsByWildcard(ctx, **store, path.bucket, path.key, Err());
      if (!deleted) {
        return Error::Wrap(fmt::format("failed to delete objects from bucket {}", Quote(path.bucket)), deleted.error());
      }
      return util::Ok();
    }
    auto deleted = DeleteObjectByPath(ctx, **store, path.bucket, path.key, Err());
    if (!deleted) {
      return Error::Wrap(fmt::format("failed to delete object {} from bucket {}", Quote(path.key), Quote(path.bucket)),
                         deleted.error());
    }
    return util::Ok();
  }

 private:
  // Confirms, fetches the bucket, purges it if asked, then deletes it. The fetch gives an early
  // not-found error and supplies the spec that PurgeContent bases its decisions on.
  util::Status DeleteBucket(const util::Context& ctx, const std::string& name) {
    // Asked before anything is fetched, so a refusal sends no request at all.
    if (purge && !global_params().force_yes) {
      auto confirmed = console::AskConfirm(ctx, Out(), Err(), In(),
                                           "This will delete all objects and data in the bucket. The operation "
                                           "cannot be undone. Do you want to proceed (y/n)?");
      if (!confirmed) return confirmed.error();
    }
    auto config = session().LoadKubeconfig();
    if (!config) return config.error();
    auto client = session().K8sClientFromKubeconfig(ctx, *config);
    if (!client) return client.error();
    auto buckets = (*client)->Kind(std::string(bucket_kind::kGroup), std::string(bucket_kind::kVersion), "Bucket");
    auto bucket = buckets.GetUnstructured(ctx, name);
    if (!bucket) {
      // Keeps the not-found kind on the new error so that callers can still tell it from other
      // failures.
      if (kube::IsNotFound(bucket.error())) return Error(fmt::format("{} not found", name), util::ErrorKind::kNotFound);
      return Error::Wrap("error when fetching the bucket", bucket.error());
    }
    // Emptying comes first because a bucket marked for deletion while it still has content stays
    // pending, as the help text explains.
    if (purge) {
      if (auto emptied = PurgeContent(ctx, name, *bucket); !emptied) return emptied;
    }
    if (auto deleted = buckets.Delete(ctx, name); !deleted) {
      return Error::Wrap("error during delete API call", deleted.error());
    }
    // The wording says requested because the API call can return before the bucket is gone.
    const std::string message = fmt::format("{} deletion requested", name);
    return PrintResult(console::NoResult{}, message + "\n", {.message = message});
  }

  // Empties the bucket, or refuses to. The checks run in order: ownership first, then object lock,
  // then whether versions have to be removed. Ok means DeleteBucket may go on to delete the bucket
  // itself.
  util::Status PurgeContent(const util::Context& ctx, const std::string& name, const json& bucket) {
    // The username to compare with the owners comes from the claims of these tokens.
    auto tokens = session().GetAndPersistFreshTokens(ctx);
    if (!tokens) return tokens.error();
    // Only a User owner gets the role whose credentials can reach the
    // objects; an owner through a service account cannot empty the bucket.
    if (!OwnedByUser(bucket, tokens->claims.username)) {
      return Error(
          "cannot purge a bucket not owned by you: deleting objects requires access to the bucket objects. Please "
          "assign the current user as a bucket owner and try again");
    }
    auto store = ConnectObjectStore(ctx, session(), credentials_path, {kKubeconfigError, {}});
    if (!store) return store.error();

    // Comparing the json value with true holds only for a boolean true. A missing field is null
    // and compares unequal.
    if (SpecField(bucket, "enableObjectLock") == true) {
      // Locked objects cannot be removed before their retention ends, so an
      // object-locked bucket is only deleted when it is already empty.
      s3::ListObjectVersionsInput input;
      input.bucket = name;
      // One entry is enough to show that the bucket is not empty.
      input.max_keys = 1;
      auto page = (*store)->ListObjectVersions(ctx, input);
      if (!page) return Error::Wrap("failed to check if bucket with object lock is empty", page.error());
      // Delete markers count as content too, so a bucket that has nothing but markers is refused
      // as well.
      if (!page->versions.empty() || !page->delete_markers.empty()) {
        return Error(
            "cannot purge a non-empty bucket with object lock: please ensure the bucket is empty and contains no "
            "locked objects");
      }
      return util::Ok();
    }
    const json versioning = SpecField(bucket, "objectVersioningMode");
    // Any string other than "Disabled" takes the versioned path, including a suspended mode, since
    // such a bucket can still hold older versions. A missing field falls through to the plain
    // purge.
    if (versioning.is_string() && versioning != "Disabled") {
      if (auto purged = PurgeObjectVersions(ctx, **store, name); !purged) {
        return Error::Wrap("failed to purge object versions", purged.error());
      }
      return util::Ok();
    }
    if (auto purged = PurgeObjects(ctx, **store, name); !purged) {
      return Error::Wrap("failed to purge objects", purged.error());
    }
    return util::Ok();
  }

  std::string argument_;
};

}  // namespace

// Builds the command with its help, argument rule and flags. The flags write straight into the
// bound record through pointers, so Bind has to come before them and the record must still exist
// when the flags are parsed.
std::unique_ptr<cli::Command> NewDelete(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("delete");
  command->SetAliases({"rm", "del"})
      .SetShort("Deletes storage bucket or object")
      .SetLong(
          "Deletes a storage bucket or objects within it.\n"
          "\n"
          "If object versioning is enabled on the bucket, then deleted objects still remain,\n"
          "but with a deletion marker on them.\n"
          "\n"
          "To delete a bucket, the bucket needs to be completely empty. If the bucket is not empty\n"
          "the \"--purge\" flag can be used to force the deletion of the bucket together with its content.\n"
          "However, the \"--purge\" flag is ignored if object locking is enabled on the bucket. Additionally,\n"
          "if the bucket has object versioning enabled (either explicitly, or implicitly by having object\n"
          "locking enabled), then all deletion markers and object versions must be deleted prior\n"
          "to deleting the bucket itself.\n"
          "\n"
          "If the bucket is marked for deletion without being empty, it will get into a \"pending deletion\"\n"
          "state where it can no longer be updated. The bucket will then stay in that state until it has\n"
          "been completely emptied, after which the bucket will disappear.")
      .SetExample(
          "\n"
          "# Explicitly delete an empty bucket by the bucket name\n"
          "orbika storage bucket delete my-bucket\n"
          "\n"
          "# Explicitly delete a non-empty bucket by the bucket name and purge all contents\n"
          "orbika storage bucket delete my-bucket --purge\n"
          "\n"
          "# Explicitly delete a bucket by path\n"
          "orbika storage bucket delete s3://my-bucket\n"
          "\n"
          "# Explicitly delete an object by path\n"
          "orbika storage bucket delete s3://my-bucket/example.txt\n"
          "\n"
          "# Delete all objects from a bucket but don't delete the bucket itself\n"
          "orbika storage bucket delete s3://my-bucket/*\n")
      .SetArgs(cli::ExactArgs(1))
      .SetArgsCompleter(BucketUrlCompleter(session, false));
  auto& record = Bind<DeleteCommand>(*command, session);
  AddCredentialsFlag(*command, &record.credentials_path);
  command->Flags().Bool(&record.purge, "purge", 0, false, "Purge all objects in the bucket before deleting the bucket");
  return command;
}

}  // namespace orbika::commands::storage
