// Every kind of the built-in catalogue through every verb it switches on, with
// the real binary against the fake control plane. The kinds are walked from
// the catalogue itself, so a kind added there is covered here too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/builtin.h"
#include "e2e/e2e.h"
#include "e2e/logged_in.h"
#include "util/ascii.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

// The leading line feed makes a blank line between the table and the hint. Callers test it with
// ends_with, so the table before it is not pinned.
constexpr const char* kHint = "\nTo show more information, re-run the command using the --verbose flag.\n";

// Cuts a usage string at its first blank, so "show NAME" gives "show". Without a blank, find
// returns npos and substr hands back the whole string.
std::string FirstWord(const std::string& use) { return use.substr(0, use.find(' ')); }

class GeneratedEveryKindTest : public LoggedInTest {};

TEST_F(GeneratedEveryKindTest, EveryVerbOfEveryKindAgainstTheControlPlane) {
  const catalogue::Catalogue& cat = catalogue::BuiltinCatalogue();
  int kinds = 0;
  for (const auto& [group, version] : cat.order()) {
    const catalogue::CommandGroup* grp = cat.Find(group, version);
    ASSERT_NE(grp, nullptr);
    // The storage switch picks one of the two storage entries.
    const bool v1_storage = !catalogue::UsesEntry(group, version, false);
    // An entry in use with the switch off has v1_storage false, so this repeats the call above. An
    // entry not in use that way must be in use with the switch on, and one used under neither
    // setting stops the test here.
    ASSERT_TRUE(catalogue::UsesEntry(group, version, v1_storage)) << group << "/" << version;
    ProcessOptions options;
    // The binary reads the switch from its own environment, so it has to travel in the process
    // options that every run for this entry shares.
    if (v1_storage) options.env["ORBIKA_ENABLE_V1_STORAGE"] = "true";

    for (const auto& [kind_name, kind_commands] : grp->cmds) {
      // Named references for the lambdas below: clang 14 cannot capture structured bindings.
      const std::string& kind = kind_name;
      const catalogue::KindCommands& cmd = kind_commands;
      SCOPED_TRACE(group + "/" + version + " " + kind);
      ++kinds;
      // Object names must be lower case in a Kubernetes style API, so VirtualMachine becomes
      // "virtualmachine-1".
      const std::string name = util::AsciiLower(kind) + "-1";
      // Puts the group and kind words in front of the verb, so {"list"} becomes something like
      // {"compute", "disk", "list"}. The arguments are taken by value because the insertion
      // changes them.
      auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {FirstWord(grp->use), FirstWord(cmd.use)});
        return orbika_.Run(args, options);
      };

      // The verbs run in a fixed order on one object: create, update, list, show, delete. Each
      // block relies on the state left by the ones before it.
      if (cmd.gen_create) {
        auto created = run({"create", name});
        // A kind whose create needs flags is created by the tests of its flags.
        if (created.exit_code != 0) {
          // Missing required flags are the one accepted reason for a failed create; any other
          // error text fails the test.
          EXPECT_NE(created.err.find("required flag(s)"), std::string::npos) << created.err;
        }
      }
      // The later verbs need an object, so one is written through the client when create is
      // switched off or was refused for its flags. When create did store the object this is
      // skipped, which keeps the count at one for the list check.
      if (Stored(group, version, kind, name).is_null()) {
        auto client = Client();
        ASSERT_NE(client, nullptr);
        json object = {{"apiVersion", group + "/" + version}, {"kind", kind}, {"metadata", {{"name", name}}}};
        auto made = client->Kind(group, version, kind).CreateUnstructured(ctx_, object);
        ASSERT_TRUE(made) << made.error().message();
      }

      if (cmd.gen_update) {
        // No flags are passed, so this also pins that an update without changes is accepted.
        auto updated = run({"update", name});
        EXPECT_EQ(updated.exit_code, 0) << updated.err;
        EXPECT_EQ(updated.out, name + " update requested\n");
      }
      if (cmd.gen_list) {
        auto table = run({"list"});
        EXPECT_EQ(table.exit_code, 0) << table.err;
        EXPECT_NE(table.out.find(" NAME "), std::string::npos) << table.out;
        EXPECT_NE(table.out.find(" " + name + " "), std::string::npos) << table.out;
        auto listed = run({"list", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        // With exceptions switched off, malformed output gives a discarded value. That is not an
        // object, so the next assertion fails and prints the raw output instead of throwing.
        json envelope = json::parse(listed.out, nullptr, false);
        ASSERT_TRUE(envelope.is_object()) << listed.out;
        EXPECT_EQ(envelope["returnCode"], "SUCCESS");
        // Exactly one object of the kind is expected, the one made in this round. The check is
        // fatal because the lines below index element 0.
        ASSERT_EQ(envelope["result"]["items"].size(), 1u) << listed.out;
        // Objects are reduced to their name, resource group, status and spec.
        EXPECT_EQ(envelope["result"]["items"][0]["name"], name);
        EXPECT_EQ(envelope["result"]["items"][0]["resourceGroup"], "acme");
      }
      if (cmd.gen_show) {
        auto table = run({"show", name});
        EXPECT_EQ(table.exit_code, 0) << table.err;
        EXPECT_NE(table.out.find(" " + name + " "), std::string::npos) << table.out;
        EXPECT_TRUE(table.out.ends_with(kHint)) << table.out;
        auto verbose = run({"show", name, "--verbose"});
        EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The creation time itself varies and is left out.
        EXPECT_EQ(verbose.out.rfind("name: " + name + "\nresourceGroup: acme\ncreatedAt: ", 0), 0u) << verbose.out;
        EXPECT_NE(verbose.out.find("\n== Metadata "), std::string::npos) << verbose.out;
        auto shown = run({"show", name, "--json"});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        json object = json::parse(shown.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << shown.out;
        EXPECT_EQ(object["result"]["kind"], kind);
        EXPECT_EQ(object["result"]["metadata"]["name"], name);
        EXPECT_FALSE(object["result"]["metadata"].contains("managedFields"));
        auto missing = run({"show", "no-such-" + name});
        EXPECT_EQ(missing.exit_code, 255);
        EXPECT_EQ(missing.err, kind + " with name \"no-such-" + name + "\" not found\n");
      }
      // Delete comes last because it removes the object that the other verbs need.
      if (cmd.gen_delete) {
        auto deleted = run({"delete", name});
        EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
        EXPECT_EQ(deleted.out, name + " deletion requested\n");
        EXPECT_TRUE(Stored(group, version, kind, name).is_null());
      }
    }
  }
  // Guards against an empty or shrunken catalogue, with which the loops would pass without
  // checking much. It is a lower bound, so new kinds don't break it.
  EXPECT_GE(kinds, 15);
}

}  // namespace
}  // namespace orbika::testing
