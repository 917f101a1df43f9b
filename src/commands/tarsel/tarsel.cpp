/*
 * Assembles the `tarsel` command group from the model instance and API key groups and a table of
 * catalogue listings. A table row joins the command's texts, a service, a request path, the
 * expected member and a print function, and ListingCommand runs any such row the same way. The
 * print functions get an answer whose outer shape has been checked and show missing details as
 * empty cells. Listings never ask for the resource group, so they are not refused at the
 * organization's root as the instance commands are.
 */
#include "commands/tarsel/tarsel.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "commands/base/command.h"
#include "commands/tarsel/api_key.h"
#include "commands/tarsel/model_instance.h"
#include "commands/tarsel/service.h"
#include "console/table.h"

namespace orbika::commands::tarsel {
namespace {

using nlohmann::json;

// The separator goes only between parts: "chat" and "code" with "," give "chat,code", and an empty
// list gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// One catalogue listing: the galaxy, the caller, the service's client, one
// GET, then the listing's own printing.
class ListingCommand : public CommandRecord {
 public:
  using Print = void (*)(std::ostream& out, const json& answer);

  // Takes the row's values one by one because the table in New is a local array, gone by the time
  // Run is called. The pointers and the view inside `expected` stay valid since they refer to
  // string literals.
  ListingCommand(CliConfig& session, cli::Command& command, const char* service, const char* path, Expected expected,
                 Print print)
      : CommandRecord(session, command), service_(service), path_(path), expected_(expected), print_(print) {}

  // The galaxy comes before the caller, so a galaxy error is reported without renewing tokens.
  util::Status Run(const util::Context& ctx) override {
    auto galaxy = session().CurrentGalaxy();
    if (!galaxy) return galaxy.error();
    auto caller = CurrentCaller(session(), ctx);
    if (!caller) return caller.error();
    auto client = ServiceClient(*galaxy, service_, *caller);
    if (!client) return client.error();
    json answer;
    // A shape mismatch comes back as Send's error, so print_ sees only an answer that passed the
    // check for `expected_`.
    if (auto st = client->Send("GET", path_, std::nullopt, DecodeInto(answer, {expected_})); !st) return st;
    print_(Out(), answer);
    return util::Ok();
  }

 private:
  const char* service_;
  const char* path_;
  Expected expected_;
  Print print_;
};

void PrintModels(std::ostream& out, const json& answer) {
  const json& models = Member(answer, "models");
  if (!models.is_object() || models.empty()) {
    out << "No models found";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  // The key sets the row order, as the JSON object is sorted by it, but only the `handle` field is
  // shown.
  for (const auto& [name, model] : models.items()) {
    rows.push_back({TextField(model, "handle"), TextField(model, "license"), TextField(model, "default_size")});
  }
  console::PrintSimpleTableTo(out, {"HANDLE", "LICENSE", "DEFAULT_SIZE"}, rows);
}

void PrintSizes(std::ostream& out, const json& answer) {
  const json& sizes = Member(answer, "sizes");
  if (!sizes.is_object() || sizes.empty()) {
    out << "No sizes available";
    return;
  }
  std::vector<std::string> keys;
  for (const auto& [key, size] : sizes.items()) keys.push_back(key);
  // Sorted as text, not by capacity: "large" comes before "medium" and "small".
  std::sort(keys.begin(), keys.end());
  std::vector<std::vector<std::string>> rows;
  for (const auto& key : keys) {
    // at() throws on an unknown key, but these keys were taken from the same object.
    const json& size = sizes.at(key);
    // A size the service lists without a description is still a size: it
    // shows under its key, not orderable.
    if (!size.is_object()) {
      // One cell for each of the five headers, so "xl": null becomes a row of "xl", three empty or
      // "No" cells and an empty description.
      rows.push_back({key, "", "", "No", ""});
      continue;
    }
    // TextField reads strings only, so a `cpu` sent as the number 4 would show as an empty cell.
    rows.push_back({TextField(size, "name"), TextField(size, "cpu"), TextField(size, "memory"),
                    BoolField(size, "available") ? "Yes" : "No", TextField(size, "description")});
  }
  console::PrintSimpleTableTo(out, {"NAME", "CPU", "MEMORY", "AVAILABLE", "DESCRIPTION"}, rows);
}

void PrintSharedModels(std::ostream& out, const json& answer) {
  const json& models = Member(answer, "shared_models");
  if (!models.is_array() || models.empty()) {
    out << "No models found";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  // This listing is an array, so the rows keep the order in which the service sent them.
  for (const auto& model : models) {
    rows.push_back({TextField(model, "alias"), TextField(model, "description"), TextField(model, "license"),
                    Join(TextListField(model, "capabilities"), ",")});
  }
  console::PrintSimpleTableTo(out, {"ALIAS", "DESCRIPTION", "LICENSE", "CAPABILITIES"}, rows);
}

// One row of the table in New. `expected.key` must name the member that `print` reads; if they
// differ, a good answer passes the check or fails it on the wrong member, and the printer may
// report an empty listing.
struct Listing {
  CommandTexts texts;
  const char* service;
  const char* path;
  Expected expected;
  ListingCommand::Print print;
};

// The arguments after the session become ListingCommand's own constructor arguments, in the same
// order.
std::unique_ptr<cli::Command> NewListing(CliConfig& session, const Listing& listing) {
  auto command = NewCommand(listing.texts);
  Bind<ListingCommand>(*command, session, listing.service, listing.path, listing.expected, listing.print);
  return command;
}

}  // namespace

std::unique_ptr<cli::Command> New(CliConfig& session) {
  auto group = std::make_unique<cli::Command>("tarsel");
  group->SetShort("Manage resources in Tarsel").SetLong("Manage resources in Tarsel");
  group->AddCommand(NewModelInstanceGroup(session));
  group->AddCommand(NewApiKeyGroup(session));
  // Each use text holds two words, such as "models list", and the command hangs directly under
  // `tarsel`; no separate `models`, `sizes` or `shared` group is created. To add a listing, add a
  // row here and a print function for its member.
  const Listing listings[] = {
      {{"models list",
        {"models ls"},
        "List all available models",
        "List all available models available in your organisation",
        "\n# List all all available models\norbika tarsel models list\norbika tarsel models ls\n",
        cli::MaxArgs(1)},
       kModelService,
       "/models",
       {"models", json::value_t::object, true, json::value_t::object},
       &PrintModels},
      {{"sizes list",
        {"sizes ls"},
        "List all available model sizes",
        "List all available model sizes available in your organisation",
        "\n# List all all available models\norbika tarsel sizes list\norbika tarsel sizes ls\n",
        cli::MaxArgs(1)},
       kModelService,
       "/sizes",
       // A size without a description still lists (see PrintSizes).
       {"sizes", json::value_t::object, true},
       &PrintSizes},
      {{"shared list",
        {"shared ls"},
        "List shared models",
        "List available shared models for your project",
        "\n# List all all available models\norbika tarsel shared list\n",
        cli::MaxArgs(0)},
       kSharedModelService,
       "/models/shared",
       {"shared_models", json::value_t::array, true, json::value_t::object},
       &PrintSharedModels},
  };
  for (const auto& listing : listings) group->AddCommand(NewListing(session, listing));
  return group;
}

}  // namespace orbika::commands::tarsel
