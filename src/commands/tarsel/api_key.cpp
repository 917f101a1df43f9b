/*
 * Builds the `apikey` command group, whose subcommands create, list and delete keys through the
 * shared model service. Each New... function describes one command and binds it to a record that
 * holds the session and the parsed input. Complete and the flag callback fill that record first,
 * and Run then reads it. Run looks up the galaxy and the caller, plus the resource group where
 * keys are made or listed, and stops at the first failure before a key request goes out. Listing
 * and shell completion share KeyId, which rests on CanonicalUuid, so both show ids in one form.
 */
#include "commands/tarsel/api_key.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "commands/base/command.h"
#include "commands/base/completion_sources.h"
#include "commands/tarsel/service.h"
#include "console/table.h"
#include "util/json_encoder.h"
#include "util/url.h"

namespace orbika::commands::tarsel {
namespace {

using nlohmann::json;

// The table's CREATED cell: the time in its own zone, as "2006-01-02
// 15:04:05.5 +0000 UTC"; a value that is not a time is shown as received.
std::string CreatedCell(const std::string& text) {
  auto time = util::ParseRfc3339(text);
  return time ? util::FormatTimestamp(*time) : text;
}

// Returns 0 to 15 for a hex digit of either case, so 'b' and 'B' both give 11, and -1 for other
// characters, which CanonicalUuid takes as a format error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key id of one listed key, decoded as a UUID: a missing or null id is
// the nil UUID, as a decoder leaves it.
util::Result<std::string> KeyId(const json& key) {
  const json& id = Member(key, "id");
  if (id.is_null()) return std::string("00000000-0000-0000-0000-000000000000");
  if (!id.is_string()) return util::Error(fmt::format("cannot decode the key id {}: not a string", id.dump()));
  // Only a missing or null id becomes the nil UUID. An empty string is still a string, has length
  // 0 and ends as an error here.
  auto uuid = CanonicalUuid(id.get<std::string>());
  if (!uuid) return util::Error::Wrap(fmt::format("cannot decode the key id {}", id.dump()), uuid.error());
  return uuid;
}

class CreateCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  // The parsed --expires-at with its zone; the flag's own variable keeps
  // only the point in time.
  std::optional<util::Timestamp> expires_at;
  // Target the Time flag writes to. Run reads expires_at instead, because the zone is needed when
  // the time is sent.
  std::optional<cli::TimePoint> expires_at_flag;

  util::Status Complete(const std::vector<std::string>& args) override {
    key_name_ = args.empty() ? std::string() : args.front();
    return util::Ok();
  }

  // Sends the key's name, the group's path and the optional expiry, then prints the token from the
  // answer. Everything that can fail locally comes before the POST, so such a failure leaves no
  // key created.
  util::Status Run(const util::Context& ctx) override {
    auto galaxy = session().CurrentGalaxy();
    if (!galaxy) return galaxy.error();
    auto group = session().CurrentResourceGroup();
    if (!group) return group.error();
    auto path = ResourceGroupPath(session());
    if (!path) return path.error();
    // Keys in the service's order, not sorted; absent values as null.
    nlohmann::ordered_json request = {
        {"key_name", key_name_}, {"rg_path", *path}, {"scopes", nullptr}, {"expires_at", nullptr}};
    // Without the flag the field stays in the request as null rather than being dropped.
    if (expires_at) request["expires_at"] = util::FormatRfc3339Nano(*expires_at);
    util::JsonFormat in_order;
    in_order.sort_keys = false;
    auto body = util::EncodeJson(request, in_order);
    if (!body) return body.error();
    auto caller = CurrentCaller(session(), ctx);
    if (!caller) return caller.error();
    auto client = ServiceClient(*galaxy, kSharedModelService, *caller);
    if (!client) return client.error();
    json answer;
    // The group is escaped because it becomes one segment of the URL path. The body is moved, so
    // it must not be used after this call.
    if (auto st = client->Send("POST", fmt::format("/keys/{}", util::PathEscape(*group)), std::move(*body),
                               DecodeInto(answer, {{"token", json::value_t::string}}));
        !st)
      return st;
    Out() << "--- The key below will only be shown once! ---\n" << TextField(answer, "token") << "\n";
    return util::Ok();
  }

 private:
  std::string key_name_;
};

// Fetches the current resource group's keys and prints them as one table. It takes no arguments,
// so it needs no Complete.
class ListCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Run(const util::Context& ctx) override {
    auto group = session().CurrentResourceGroup();
    if (!group) return group.error();
    auto path = ResourceGroupPath(session());
    if (!path) return path.error();
    auto galaxy = session().CurrentGalaxy();
    if (!galaxy) return galaxy.error();
    auto caller = CurrentCaller(session(), ctx);
    if (!caller) return caller.error();
    auto client = ServiceClient(*galaxy, kSharedModelService, *caller);
    if (!client) return client.error();
    json answer;
    if (auto st = client->Send("GET", fmt::format("/keys/{}", util::PathEscape(*group)), std::nullopt,
                               DecodeInto(answer, {{"api_keys", json::value_t::array, true, json::value_t::object}}));
        !st)
      return st;
    const json& keys = Member(answer, "api_keys");
    // A null or missing list counts as an empty one, and the command still succeeds.
    if (!keys.is_array() || keys.empty()) {
      Out() << "No keys found\n";
      return util::Ok();
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& key : keys) {
      // One id that cannot be decoded fails the whole listing. The table is printed only after the
      // loop, so no partial output appears.
      auto id = KeyId(key);
      if (!id) return id.error();
      // The token cell is the stored prefix followed by a fixed mask, so a prefix of "abc" is
      // shown as "abc****".
      rows.push_back({*id, TextField(key, "key_name"), TextField(key, "token_prefix") + "****",
                      CreatedCell(TextField(key, "created_at"))});
    }
    console::PrintSimpleTableTo(Out(), {"ID", "NAME", "TOKEN", "CREATED"}, rows);
    return util::Ok();
  }
};

class DeleteCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  util::Status Complete(const std::vector<std::string>& args) override {
    id_ = args.empty() ? std::string() : args.front();
    return util::Ok();
  }

  // Works at the organization's root too: a key is named by its id alone.
  util::Status Run(const util::Context& ctx) override {
    auto galaxy = session().CurrentGalaxy();
    if (!galaxy) return galaxy.error();
    auto caller = CurrentCaller(session(), ctx);
    if (!caller) return caller.error();
    auto client = ServiceClient(*galaxy, kSharedModelService, *caller);
    if (!client) return client.error();
    // The id is sent as typed, escaped for the path, and the result of the call becomes the
    // command's own status. Nothing is printed here on success.
    return client->Delete(fmt::format("/keys/{}", util::PathEscape(id_)));
  }

 private:
  std::string id_;
};

}  // namespace

// Rewrites a UUID as lowercase hex in dashed 8-4-4-4-12 groups. The length alone selects the
// accepted form: 36 dashed, 38 dashed in braces, 45 dashed after "urn:uuid:", 32 bare digits.
// Other lengths are an error, so surrounding spaces are not tolerated.
util::Result<std::string> CanonicalUuid(std::string_view text) {
  std::string_view body = text;
  switch (text.size()) {
    case 36:
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return util::Error("invalid UUID format");
      body = text.substr(1, 36);
      break;
    case 45: {
      std::string prefix(text.substr(0, 9));
      // The prefix is compared without regard to case. The cast to unsigned char matters, since
      // std::tolower is undefined for negative values other than EOF.
      for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (prefix != "urn:uuid:") return util::Error(fmt::format("invalid urn prefix: {}", text.substr(0, 9)));
      body = text.substr(9);
      break;
    }
    case 32:
      break;
    default:
      return util::Error(fmt::format("invalid UUID length: {}", text.size()));
  }
  std::string digits;
  if (body.size() == 36) {
    // The dashes follow groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, then 18 and 23.
    for (size_t dash : {8, 13, 18, 23}) {
      if (body[dash] != '-') return util::Error("invalid UUID format");
    }
    // Dropping those four places leaves 32 characters. A dash anywhere else is kept and then
    // refused by HexValue below.
    for (size_t i = 0; i < body.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) digits += body[i];
    }
  } else {
    digits = std::string(body);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    const int value = HexValue(digits[i]);
    if (value < 0) return util::Error("invalid UUID format");
    // These positions count digits without dashes, so the dash at 13 in the text comes before
    // digit 12 here.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[value];
  }
  return out;
}

namespace {

std::unique_ptr<cli::Command> NewCreate(CliConfig& session) {
  auto command = NewCommand({"create",
                             {"new"},
                             "Create new Tarsel Models API key",
                             "Create new Tarsel Models API key",
                             "\n\t\t# Create API key\n\t\torbika tarsel apikey create <my_key_name>\n\t\t",
                             cli::ExactArgs(1)});
  auto& record = Bind<CreateCommand>(*command, session);
  // The flag's callback writes through this pointer, so the record must stay in place until the
  // flags are parsed.
  auto* expires_at = &record.expires_at;
  command->Flags().Time(
      &record.expires_at_flag, "expires-at", 'e',
      [expires_at](std::string_view text) -> util::Result<cli::TimePoint> {
        // A text that does not parse is returned as the flag's error and leaves expires_at unset.
        // Otherwise one parse feeds both values, which therefore agree.
        auto parsed = ParseExpiry(text);
        if (!parsed) return parsed.error();
        *expires_at = *parsed;
        return ExpiryTimePoint(*parsed);
      },
      "When this token should expire (in RFC3339 or ISO8601 date format)");
  return command;
}

std::unique_ptr<cli::Command> NewList(CliConfig& session) {
  auto command = NewCommand({"list",
                             {"ls"},
                             "List API keys",
                             "List API keys in your current project",
                             "\n# List API keys\norbika tarsel apikey list\n",
                             cli::MaxArgs(0)});
  Bind<ListCommand>(*command, session);
  return command;
}

// Completes a key's id with those of the current resource group's keys, each
// described by the key's name.
cli::ValueCompleter KeyIdCompleter(const CliConfig& session) {
  // The session is captured by reference and must outlive the completer. Every failure inside
  // returns the candidates gathered so far, usually none, instead of an error.
  return [&session](const cli::CompletionRequest& request) {
    cli::Completion result{{}, cli::kDirectiveNoFileComp};
    // The command takes a single id, so nothing is offered once one is given.
    if (!request.args.empty()) return result;
    auto group = session.CurrentResourceGroup();
    if (!group) return result;
    auto answer =
        ServiceAnswerForCompletion(session, kSharedModelService, fmt::format("/keys/{}", util::PathEscape(*group)));
    if (!answer) return result;
    const json& keys = Member(*answer, "api_keys");
    if (!keys.is_array()) return result;
    for (const auto& key : keys) {
      if (!key.is_object()) continue;
      // A key whose id cannot be decoded is skipped here, while the listing fails on it.
      if (auto id = KeyId(key)) result.candidates.emplace_back(std::move(*id), TextField(key, "key_name"));
    }
    return result;
  };
}

std::unique_ptr<cli::Command> NewDelete(CliConfig& session) {
  auto command = NewCommand({"delete",
                             {"rm"},
                             "Delete a tarsel API key",
                             "Delete a tarsel API key",
                             "\n# Delete an API key\norbika tarsel apikey delete <my_key_id>\n",
                             cli::ExactArgs(1)});
  command->SetArgsCompleter(KeyIdCompleter(session));
  Bind<DeleteCommand>(*command, session);
  return command;
}

}  // namespace

// The session is handed on by reference to all three subcommands, and the delete completer keeps
// that reference, so it must live as long as the returned group.
std::unique_ptr<cli::Command> NewApiKeyGroup(CliConfig& session) {
  auto group = std::make_unique<cli::Command>("apikey");
  group->SetAliases({"ak", "key"}).SetShort("API key management commands").SetLong("API key management commands");
  group->AddCommand(NewCreate(session));
  group->AddCommand(NewList(session));
  group->AddCommand(NewDelete(session));
  return group;
}

}  // namespace orbika::commands::tarsel
