/*
 * Fetches S3 credentials and prints them as a structured record or as text with a profile section
 * and shell export lines. Run chooses the source: a service account's keys come from a Kubernetes
 * Secret, and the logged-in user's come through the session's S3 client. Both sources yield the
 * same credentials type, so Record and Text need not know which was used. An empty session token
 * marks long-lived keys, and both outputs then leave the token out.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands/base/command.h"
#include "commands/storage/bucket.h"
#include "kube/schema.h"
#include "s3/credentials.h"
#include "util/quote.h"

namespace orbika::commands::storage {
namespace {

using util::Error;
using util::Result;

constexpr const char* kIamGroup = "iam.orbikalabs.net";
constexpr const char* kIamVersion = "v1alpha3";

// A value for a single-quoted shell word: a quote inside it closes the word,
// adds an escaped quote and opens a new word, so pasting the line never runs
// anything. Keys the store hands out contain no quote and print unchanged.
std::string ShellSingleQuoted(std::string_view value) {
  // The caller supplies the surrounding quotes. The value a'b becomes a'\''b, which the shell
  // reads back as a'b once it stands between single quotes.
  std::string out;
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// The decoded value of `key` in a Secret's base64 `data`; "" when absent.
Result<std::string> SecretValue(const nlohmann::json& secret, const std::string& key) {
  // Indexing a const json object with a missing key is undefined, so each level is checked with
  // contains before it is read.
  const nlohmann::json* data = secret.contains("data") ? &secret["data"] : nullptr;
  // An absent or non-string entry is an empty value and not an error; only a failed decode is
  // reported as one.
  if (data == nullptr || !data->is_object() || !data->contains(key) || !(*data)[key].is_string()) return std::string();
  return kube::DecodeBase64((*data)[key].get<std::string>());
}

// One run of the command. The flags fill sa_name and path, and Run fetches the credentials and
// then prints them.
class GetS3CredentialsCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  // Empty means the credentials of the logged-in user.
  std::string sa_name;
  std::string path;

  util::Status Run(const util::Context& ctx) override {
    auto credentials = sa_name.empty() ? UserCredentials(ctx) : ServiceAccountCredentials(ctx);
    if (!credentials) return credentials.error();
    // The record's fields in their declaration order.
    return PrintResult(Record(*credentials), Text(*credentials), {.sort_keys = false});
  }

 private:
  // Takes two lookups: the account's spec names a Secret, and the Secret holds the key pair. The
  // account name doubles as the profile name in the result.
  Result<s3::S3Credentials> ServiceAccountCredentials(const util::Context& ctx) const {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto account = (*client)->Kind(kIamGroup, kIamVersion, "ServiceAccount").GetUnstructured(ctx, sa_name);
    if (!account) return Error::Wrap("error getting service account", account.error());
    std::string secret_name;
    // The account is not const here, so indexing a missing spec inserts a null instead of being
    // undefined, and is_object then rejects it.
    if (const auto& spec = (*account)["spec"];
        spec.is_object() && spec.contains("s3CredsSecretName") && spec["s3CredsSecretName"].is_string()) {
      secret_name = spec["s3CredsSecretName"].get<std::string>();
    }
    // The empty group is the Kubernetes core group, where Secrets live.
    auto secret = (*client)->Kind("", "v1", "Secret").GetUnstructured(ctx, secret_name);
    if (!secret) {
      return Error::Wrap(fmt::format("error getting s3 credentials secret {}", util::Quote(secret_name)),
                         secret.error());
    }
    auto access_key = SecretValue(*secret, "access-key");
    if (!access_key) return access_key.error();
    auto secret_key = SecretValue(*secret, "secret-key");
    if (!secret_key) return secret_key.error();
    // The last field is the session token. It stays empty because the Secret is read for an access
    // key and a secret key only.
    return s3::S3Credentials{sa_name, std::move(*access_key), std::move(*secret_key), ""};
  }

  // Gets the user's credentials under a profile name derived from the kubeconfig, using the
  // credentials file at path.
  Result<s3::S3Credentials> UserCredentials(const util::Context& ctx) const {
    // The steps sit in a lambda so that whichever one fails, its error gets the same outer message
    // below.
    auto fetch = [&]() -> Result<s3::S3Credentials> {
      auto config = session().LoadKubeconfig();
      if (!config) return config.error();
      auto profile = s3::NameFromKubeconfig(*config);
      if (!profile) return Error::Wrap("failed to construct s3 profile name from kubeconfig", profile.error());
      auto client = session().S3Client(ctx, path, *profile);
      if (!client) {
        return Error::Wrap(
            "failed to get credentials for logged in user, make sure you are the owner of a bucket first",
            client.error());
      }
      // A member of a local is not moved implicitly on return, so without std::move the
      // credentials would be copied.
      return std::move(client->credentials);
    };
    auto credentials = fetch();
    if (!credentials) return Error::Wrap("error fetching S3 credentials", credentials.error());
    return credentials;
  }

  // An ordered json keeps the fields as inserted. Together with sort_keys set to false in Run this
  // fixes the output order, so a new field belongs where it should be printed.
  static nlohmann::ordered_json Record(const s3::S3Credentials& credentials) {
    nlohmann::ordered_json record = {{"Profile", credentials.profile},
                                     {"AWSAccessKeyID", credentials.aws_access_key_id},
                                     {"AWSSecretAccessKey", credentials.aws_secret_access_key}};
    if (!credentials.aws_session_token.empty()) record["AWSSessionToken"] = credentials.aws_session_token;
    return record;
  }

  // Writes the profile section first and the export lines after it. Temporary credentials do not
  // work without their session token, so it is added to both parts when present.
  std::string Text(const s3::S3Credentials& credentials) const {
    const bool temporary = !credentials.aws_session_token.empty();
    std::string text = fmt::format("Credentials saved to {}\n\n", util::Quote(path));
    if (temporary) {
      text += fmt::format("[{}]\naws_access_key_id = {}\naws_secret_access_key = {}\naws_session_token = {}\n",
                          credentials.profile, credentials.aws_access_key_id, credentials.aws_secret_access_key,
                          credentials.aws_session_token);
    } else {
      text += fmt::format("[{}]\naws_access_key_id = {}\naws_secret_access_key = {}\n\n", credentials.profile,
                          credentials.aws_access_key_id, credentials.aws_secret_access_key);
    }
    // Only these values are escaped for the shell; the profile section above is INI text and takes
    // them as they are. The single quotes in the template are the ones ShellSingleQuoted relies
    // on.
    text += fmt::format(
        "\nTo set the credentials in your shell:\n\nexport AWS_ACCESS_KEY_ID='{}'\nexport AWS_SECRET_ACCESS_KEY='{}'\n",
        ShellSingleQuoted(credentials.aws_access_key_id), ShellSingleQuoted(credentials.aws_secret_access_key));
    if (temporary)
      text += fmt::format("export AWS_SESSION_TOKEN='{}'\n", ShellSingleQuoted(credentials.aws_session_token));
    return text;
  }
};

}  // namespace

// Builds the command, which takes no positional arguments. The flags point into the bound record,
// so Bind has to run before they are declared.
std::unique_ptr<cli::Command> NewGetS3Credentials(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("get-s3-credentials");
  command->SetAliases({"s3-creds"})
      .SetShort("Get S3 credentials")
      .SetLong("Get S3 credentials")
      .SetExample(
          "\n"
          "# Get S3 credentials for the currently logged in user valid for buckets in the\n"
          "# current resource group Writes the credentials to a file specified in the\n"
          "# output argument with the current context as the profile name\n"
          "\n"
          "orbika storage bucket get-s3-credentials\n"
          "\n"
          "# Gets and prints S3 credentials for the service account specified for buckets\n"
          "# in the current resource group\n"
          "orbika storage bucket get-s3-credentials -n accountName\n"
          "\t\t")
      .SetArgs(cli::NoArgs());
  auto& record = Bind<GetS3CredentialsCommand>(*command, session);
  auto flags = command->Flags();
  flags.String(&record.sa_name, "sa-name", 'n', "", "ServiceAccount name");
  // The real default is computed at run time, while a fixed text is set as the reference default.
  flags.String(&record.path, "path", 0, s3::DefaultCredentialsPath(), "Path to the S3 credentials file")
      .SetReferenceDefault("~/.orbika/credentials.ini")
      .SetCompleter(cli::FileNames());
  return command;
}

}  // namespace orbika::commands::storage
