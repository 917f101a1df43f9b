/*
 * Creates a bucket through the Kubernetes API client from command-line flags. The name is stored
 * by Complete, the owners are checked by Validate, and Run assembles the bucket's JSON, sends it
 * and prints the name that comes back. ParseOwner serves both Validate, which only looks for
 * errors, and Run, which keeps the result. The access token is consulted for a user name only when
 * no owner was given.
 */
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "commands/base/command.h"
#include "commands/storage/bucket.h"
#include "console/output.h"
#include "kube/kinds/storage_v1alpha3.h"
#include "util/ascii.h"

namespace orbika::commands::storage {

namespace bucket_kind = kube::kinds::storage_v1alpha3;
namespace {

using nlohmann::json;
using util::Error;
using util::Result;

// "User.alice" or "serviceaccount.bot.x": the kind before the first dot (any
// case), the name after it (may hold dots, may be empty).
Result<json> ParseOwner(const std::string& value) {
  const size_t dot = value.find('.');
  // The kind is written in its fixed spelling whatever case was typed. For "serviceaccount.bot.x"
  // the first dot is at 14, so the kind is the 14 characters before it and the name is "bot.x"; a
  // value without a dot, or with another kind, falls through to the error.
  if (dot != std::string::npos) {
    const std::string kind = util::AsciiLower(value.substr(0, dot));
    if (kind == "user") return json{{"kind", "User"}, {"name", value.substr(dot + 1)}};
    if (kind == "serviceaccount") return json{{"kind", "ServiceAccount"}, {"name", value.substr(dot + 1)}};
  }
  return Error(fmt::format("failed to parse owner '{}'", value));
}

class CreateCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  std::vector<std::string> owners;
  bool enable_object_lock = false;
  std::string versioning_mode;
  std::string retention_mode;
  std::string retention_unit;
  std::int64_t retention_count = 0;

  util::Status Complete(const std::vector<std::string>& args) override {
    // The command takes exactly one argument, so the empty name is only a fallback.
    name_ = args.empty() ? "" : args[0];
    return util::Ok();
  }

  // An owner that names no kind is refused before the client is made.
  util::Status Validate() const override {
    for (const std::string& value : owners) {
      if (auto owner = ParseOwner(value); !owner) return owner.error();
    }
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();

    json spec = {{"enableObjectLock", enable_object_lock}};
    // FlagChanged tells a flag that was given from one left at its default. With
    // --enable-object-lock alone the mode is Enabled and with neither flag Disabled, while a mode
    // given explicitly is sent as typed. The string must match the flag name registered in
    // NewCreate.
    if (command().FlagChanged("object-versioning-mode")) {
      spec["objectVersioningMode"] = versioning_mode;
    } else {
      spec["objectVersioningMode"] = enable_object_lock ? "Enabled" : "Disabled";
    }
    json owner_list = json::array();
    for (const std::string& value : owners) {
      auto owner = ParseOwner(value);
      if (!owner) return owner.error();
      owner_list.push_back(std::move(*owner));
    }
    // Without --owner the bucket goes to the current user, whose name comes from the token's
    // claims; an empty name is refused, as it would make an owner that identifies nobody.
    if (owner_list.empty()) {
      auto tokens = session().GetAndPersistFreshTokens(ctx);
      if (!tokens) return tokens.error();
      if (tokens->claims.username.empty()) return Error("username is empty for access token");
      // nlohmann::json reads a braced list of pairs that each begin with a string as an object, so
      // this appends one owner object, not nested arrays.
      owner_list.push_back({{"kind", "User"}, {"name", tokens->claims.username}});
    }
    spec["owners"] = std::move(owner_list);
    // One of the three flags is enough to send the whole retention block, with the others at their
    // empty or zero defaults; with none of them the field is left out.
    if (!retention_mode.empty() || !retention_unit.empty() || retention_count > 0) {
      spec["defaultObjectLockRetention"] = {
          {"mode", retention_mode},
          {"period", {{"count", static_cast<std::int32_t>(retention_count)}, {"unit", retention_unit}}}};
    }
    json bucket = {{"apiVersion", std::string(bucket_kind::kGroup) + "/" + std::string(bucket_kind::kVersion)},
                   {"kind", "Bucket"},
                   {"metadata", {{"name", name_}}},
                   {"spec", std::move(spec)}};

    auto created = (*client)
                       ->Kind(std::string(bucket_kind::kGroup), std::string(bucket_kind::kVersion), "Bucket")
                       .CreateUnstructured(ctx, bucket);
    if (!created) return Error::Wrap("error during create API call", created.error());
    // Points at the metadata object, not at the name inside it. The response is checked step by
    // step because the name is read from it below without a further test.
    const json* name = created->contains("metadata") ? &(*created)["metadata"] : nullptr;
    if (name == nullptr || !name->is_object() || !name->contains("name") || !(*name)["name"].is_string()) {
      return Error(fmt::format("{}/{}, Kind=Bucket is not named", bucket_kind::kGroup, bucket_kind::kVersion));
    }
    // The message uses the name in the response, not name_.
    const std::string message = fmt::format("{} creation requested", (*name)["name"].get<std::string>());
    auto reduced = [&]() -> util::Result<json> { return console::ReduceObject(*created); };
    // The text form needs the line break, the message option goes without it. A failure here comes
    // after the API has accepted the bucket, so the bucket may exist although the command reports
    // an error.
    if (auto printed = PrintResult(reduced, message + "\n", {.message = message}); !printed) {
      return Error(fmt::format("failed to print structured output: \"{}\"", printed.error().message()));
    }
    return util::Ok();
  }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<cli::Command> NewCreate(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("create");
  command->SetAliases({"new"})
      .SetShort("Create a new bucket")
      .SetLong("Create a new bucket")
      .SetExample(
          "\n"
          "\t# Create a bucket with current user as owner\n"
          "\torbika storage bucket create my-bucket\n"
          "\n"
          "\t# Create a bucket with several users\n"
          "\torbika storage bucket create my-bucket \\\n"
          "\t\t-o User.username1 -o User.username2\n"
          "\n"
          "\t# Create a bucket with a service account owner\n"
          "\torbika storage bucket create my-bucket -o ServiceAccount.saname\n")
      .SetArgs(cli::ExactArgs(1));
  auto& record = Bind<CreateCommand>(*command, session);
  auto flags = command->Flags();
  flags.StringSlice(&record.owners, "owner", 'o', {},
                    "Kind represents the kind of owner we are talking about, currently this may be either "
                    "\"User.[username]\" or \"ServiceAccount.[accountname]\"");
  flags.Bool(&record.enable_object_lock, "enable-object-lock", 0, false,
             "Specifies whether you want S3 Object Lock to be enabled for the  new bucket");
  flags
      .String(&record.retention_mode, "default-object-retention-mode", 0, "",
              "Configure default object lock retention mode, must be one of [S3Governance, S3Compliance]. Can only "
              "be used if bucket is created with object lock enabled. This value can be changed/updated after the "
              "bucket has been created. This mode is applied by default for new objects stored in the bucket, if "
              "no mode is explicitly specified")
      .SetCompleter(cli::FixedValues({"S3Governance", "S3Compliance"}));
  flags
      .String(&record.retention_unit, "default-object-retention-period-unit", 0, "",
              "Configure default object lock retention period unit, either \"Days\" or \"Years\".")
      .SetCompleter(cli::FixedValues({"Days", "Years"}));
  flags.Int(&record.retention_count, "default-object-retention-period-count", 0, 0,
            "Configure default object lock retention period. If specified, must be > 0.");
  flags
      .String(&record.versioning_mode, "object-versioning-mode", 0, "",
              "Configure versioning of objects. Automatically enabled if --enable-object-lock is set. One of "
              "[Disabled|Suspended|Enabled].")
      .SetCompleter(cli::FixedValues({"Disabled", "Suspended", "Enabled"}));
  return command;
}

}  // namespace orbika::commands::storage
