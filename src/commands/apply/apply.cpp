/*
 * Applies the objects of manifest files to a cluster. New binds the file flag to an ApplyCommand,
 * whose Run fetches the client and takes the paths in the order given. ApplyFile pulls one object
 * at a time from a ManifestReader and passes it to ApplyObject, which looks the object up and then
 * creates or applies it. The first error ends the run, and objects handled before it stay applied
 * because nothing is rolled back.
 */
#include "commands/apply/apply.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/apply/manifest_reader.h"
#include "commands/base/command.h"
#include "kube/client.h"
#include "kube/schema.h"
#include "kube/status.h"
#include "util/json_member.h"
#include "util/quote.h"

namespace orbika::commands::apply {
namespace {

using nlohmann::json;
using util::Error;

constexpr const char* kFieldManager = "orbika-cli";

// Gives "" when the section or the key is missing or has another type, so callers cannot tell an
// absent value from an empty one.
std::string StringAt(const json& obj, const char* section, const char* key) {
  if (!obj.is_object()) return "";
  auto s = obj.find(section);
  if (s == obj.end() || !s->is_object()) return "";
  auto v = s->find(key);
  return v != s->end() && v->is_string() ? v->get<std::string>() : "";
}

// Null stands for a missing generation, which lets ApplyObject compare two results without
// checking for presence first.
json Generation(const json& obj) {
  if (!obj.is_object()) return nullptr;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return nullptr;
  auto gen = meta->find("generation");
  return gen != meta->end() ? *gen : json();
}

class ApplyCommand : public CommandRecord {
 public:
  using CommandRecord::CommandRecord;

  // Filled by flag parsing through the pointer that New hands to StringArray.
  std::vector<std::string> files;

  util::Status Run(const util::Context& ctx) override {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    for (const std::string& path : files) {
      if (auto st = ApplyFile(ctx, **client, path); !st) return st;
    }
    return util::Ok();
  }

  util::Status ApplyFile(const util::Context& ctx, const kube::K8sClient& client, const std::string& path) {
    // "-" is the command's standard input, read as a file would be.
    auto reader = path == "-" ? util::Result<std::unique_ptr<ManifestReader>>(ManifestReaderFromInput(In(), ctx))
                              : OpenManifestFile(path);
    if (!reader) {
      return Error::WithCause(
          fmt::format("error while opening file to apply at {}: {}", util::Quote(path), reader.error().message()),
          reader.error());
    }
    // Reading and applying alternate, so a fault late in a file shows up after the objects before
    // it have been sent. The context is checked before each read, which stops a long file between
    // two objects.
    for (;;) {
      if (ctx.Err()) return *ctx.Err();
      auto obj = (*reader)->Next();
      if (!obj) {
        return Error::WithCause(
            fmt::format("error while reading file at {}: {}", util::Quote(path), obj.error().message()), obj.error());
      }
      // An empty optional marks the end of the manifest and is no error.
      if (!*obj) return util::Ok();
      if (auto st = ApplyObject(ctx, client, path, **obj); !st) return st;
    }
  }

  util::Status ApplyObject(const util::Context& ctx, const kube::K8sClient& client, const std::string& path,
                           const json& obj) {
    const std::string kind = util::StringMember(obj, "kind");
    const kube::GroupVersion gv = kube::GroupVersion::Parse(util::StringMember(obj, "apiVersion"));
    const std::string name = StringAt(obj, "metadata", "name");
    const std::string object_namespace = StringAt(obj, "metadata", "namespace");
    auto fail = [&](const char* what, const Error& cause) {
      return Error::WithCause(fmt::format("error while {} \"{}/{}\" of type {} in {}: {}", what, object_namespace, name,
                                          util::Quote(kind), util::Quote(path), cause.message()),
                              cause);
    };

    auto handle = client.Kind(gv.group, gv.version, kind);
    auto existing = handle.GetUnstructured(ctx, name);
    std::string word;
    json result;
    if (!existing) {
      // Only a "not found" answer leads to creation. Another lookup error, such as a refused
      // permission, says nothing about whether the object exists and is returned.
      if (!kube::IsNotFound(existing.error())) return fail("trying to lookup", existing.error());
      auto created = handle.CreateUnstructured(ctx, obj);
      if (!created) return fail("creating", created.error());
      result = std::move(*created);
      word = "created";
    } else {
      kube::ApplyOptions options;
      // In a server-side apply, force takes over fields that another field manager owns instead of
      // failing with a conflict.
      options.force = true;
      options.field_manager = kFieldManager;
      auto applied = handle.ApplyUnstructured(ctx, name, obj, options);
      if (!applied) return fail("applying", applied.error());
      // Judged by the generation before and after the call: 4 and 4 print "unchanged", 4 and 5
      // print "configured".
      word = Generation(*applied) == Generation(*existing) ? "unchanged" : "configured";
      result = std::move(*applied);
    }
    // The name comes from the server's answer, not from the manifest.
    return Print(fmt::format("{} {}", StringAt(result, "metadata", "name"), word));
  }

  util::Status Print(const std::string& line) {
    return PrintResult(console::NoResult{}, line + "\n", {.message = line});
  }
};

}  // namespace

std::unique_ptr<cli::Command> New(CliConfig& session) {
  auto command = std::make_unique<cli::Command>("apply");
  command->SetShort("Apply a YAML configuration file").SetLong("Apply a YAML configuration file");
  command->SetArgs(cli::NoArgs());
  // The flag below keeps a pointer into this record, so the record must still exist when the
  // command line is parsed.
  auto& record = Bind<ApplyCommand>(*command, session);
  // Each value is one path, commas included.
  command->Flags()
      .StringArray(&record.files, "file", 'f', {}, "Path to the YAML configuration file(s)")
      .SetRequired()
      .SetCompleter(cli::FileNames());
  return command;
}

}  // namespace orbika::commands::apply
