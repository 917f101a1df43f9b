// What commands other than the bucket commands refuse before they send
// anything, run in process with the session in memory: argument counts,
// required flags, values that cannot be sent, and moves that lead nowhere.
// Each asks nothing of the session but the configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/refusal_table.h"
#include "support/in_process_orbika.h"

namespace orbika::testing {
namespace {

// Holds one in-process session per test, so a configuration set by one test does not carry over to
// the next. A test that depends on the workspace has to set it before it calls ExpectRefusals.
class CommandRefusalsTest : public ::testing::Test {
 protected:
  // Moves the in-memory session to `workspace` ("root:acme:team-a"), its
  // resource group being the last part.
  void At(const std::string& workspace) {
    // Replaces the whole configuration, so a later call overrides an earlier one. The text after
    // the last colon becomes the resource group: "root:acme:team-a" gives "team-a", and
    // "root:acme" gives "acme", the organization itself.
    orbika_.helpers().config = LoggedInKubeconfig("alice", "https://kcp.orbika.cloud/clusters/" + workspace,
                                                  workspace.substr(workspace.rfind(':') + 1));
  }

  InProcessOrbika orbika_;
};

// Rows are built to break one rule at a time. The create rows with a wrong count set both -m and
// -s, and those with missing flags give exactly one name, so the expected message does not depend
// on which check comes first. Several missing flags are reported together in one message. In the
// last row, -s and --token are given but empty, which counts as not given.
TEST_F(CommandRefusalsTest, TarselArgumentCountsAndUpdateWithoutValues) {
  // A workspace below the organization is needed here, because at "root:acme" the update rows
  // without values would be answered by the missing resource group instead.
  At("root:acme:team-a");
  ExpectRefusals(orbika_, {"tarsel"},
                 {
                     {{"models", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
                     {{"sizes", "list", "b"}, "accepts at most 1 arg(s), received 2\n"},
                     {{"shared", "list"}, "accepts at most 0 arg(s), received 1\n"},
                     {{"mi", "create", "a", "b", "-m", "m", "-s", "s"}, "accepts 1 arg(s), received 2\n"},
                     {{"mi", "create", "-m", "m", "-s", "s"}, "accepts 1 arg(s), received 0\n"},
                     {{"mi", "create", "a", "-m", "m"}, "required flag(s) \"size\" not set\n"},
                     {{"mi", "create", "a"}, "required flag(s) \"model\", \"size\" not set\n"},
                     {{"mi", "ls", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
                     {{"mi", "delete", "a", "b"}, "accepts 1 arg(s), received 2\n"},
                     {{"mi", "update", "a", "b", "-s", "cpu-small"}, "accepts 1 arg(s), received 2\n"},
                     {{"mi", "stop", "a", "b"}, "accepts 1 arg(s), received 2\n"},
                     {{"mi", "start", "a", "b"}, "accepts 1 arg(s), received 2\n"},
                     {{"mi", "logs", "a", "b"}, "accepts 1 arg(s), received 2\n"},
                     {{"mi", "logs"}, "accepts 1 arg(s), received 0\n"},
                     {{"apikey", "create", "a", "b"}, "accepts 1 arg(s), received 2\n"},
                     {{"apikey", "list", "a"}, "accepts at most 0 arg(s), received 1\n"},
                     {{"apikey", "delete", "a", "b"}, "accepts 1 arg(s), received 2\n"},
                     // Checked before the tokens are looked at.
                     {{"mi", "update", "my-llm"}, "at least one of --size, --token, or --hftoken must be provided\n"},
                     {{"mi", "up", "my-llm", "-s", "", "--token", ""},
                      "at least one of --size, --token, or --hftoken must be provided\n"},
                 });
}

// "mi update my-llm" without values is also in the previous test, where it is refused for lack of
// values. Here the same words must give the resource group message, which fixes the order: the
// group is checked first, then the values.
TEST_F(CommandRefusalsTest, TarselGroupCommandsNeedAResourceGroup) {
  // Just the organization with nothing below it, which these commands do not accept as a resource
  // group.
  At("root:acme");
  const std::string need = "please set your resource group/project with `orbika iam rg cd <resource_group/project>`\n";
  ExpectRefusals(orbika_, {"tarsel"},
                 {
                     {{"mi", "ls"}, need},
                     {{"mi", "update", "my-llm", "-s", "cpu-small"}, need},
                     {{"mi", "update", "my-llm"}, need},
                 });
}

// Moving up from "root:acme" fails because the organization is the top. The pwd and tree rows pin
// a different wording for a surplus argument than cd and find: they call it an unknown command
// instead of counting arguments.
TEST_F(CommandRefusalsTest, ResourceGroupMovesThatLeadNowhere) {
  At("root:acme");
  ExpectRefusals(orbika_, {"iam", "resourcegroup"},
                 {
                     {{"cd", ".."}, "already at the root\n"},
                     {{"cd", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
                     {{"pwd", "x"}, "unknown command \"x\" for \"orbika iam resourcegroup pwd\"\n"},
                     {{"tree", "x"}, "unknown command \"x\" for \"orbika iam resourcegroup tree\"\n"},
                     {{"find", "a", "b"}, "accepts at most 1 arg(s), received 2\n"},
                 });

  // The path begins with /apis/ where /clusters/ is expected. At cannot produce such a URL, since
  // it puts /clusters/ in front of the workspace, so the configuration is set directly. The URL is
  // kept in a variable because the error has to quote it unchanged.
  const std::string bad = "https://kcp.orbika.cloud/apis/root:acme";
  orbika_.helpers().config = LoggedInKubeconfig("alice", bad, "acme");
  ExpectRefusals(orbika_, {"iam", "resourcegroup"},
                 {
                     {{"cd", "dev"},
                      "current cluster's URL \"" + bad +
                          "\" is not a valid workspace URL: path section of the URL was expected to start with "
                          "\"/clusters/root:\"\n"},
                 });
}

// No workspace is chosen, as these refusals come from the arguments and flags alone. Both the long
// name and the alias sg are used. In the last row the name, direction and argument are all in
// order, so only the port can be at fault: "-1" is taken as the value of --port, not as another
// flag, and then fails to parse as a number.
TEST_F(CommandRefusalsTest, SecurityGroupRulesNeedTheirGroupAndFlags) {
  ExpectRefusals(
      orbika_, {"networking"},
      {
          {{"securitygroup", "addrule", "web"}, "required flag(s) \"direction\", \"name\" not set\n"},
          {{"securitygroup", "addrule", "web", "--name", "ssh"}, "required flag(s) \"direction\" not set\n"},
          {{"securitygroup", "addrule", "--name", "ssh", "--direction", "Ingress"}, "accepts 1 arg(s), received 0\n"},
          {{"sg", "removerule", "web"}, "required flag(s) \"name\" not set\n"},
          {{"sg", "removerule", "a", "b", "--name", "ssh"}, "accepts 1 arg(s), received 2\n"},
          {{"securitygroup", "showrules"}, "accepts 1 arg(s), received 0\n"},
          {{"securitygroup", "addrule", "web", "--name", "ssh", "--direction", "Ingress", "--port", "-1"},
           "invalid argument \"-1\" for \"--port\" flag: parsing \"-1\": invalid syntax\n"},
      });
}

TEST_F(CommandRefusalsTest, ApplyNeedsFilesAndNoArguments) {
  // The empty row runs apply with no further words. The second row supplies -f so that the missing
  // flag cannot be the reason, leaving the stray word as the only thing to refuse.
  ExpectRefusals(orbika_, {"apply"},
                 {
                     {{}, "required flag(s) \"file\" not set\n"},
                     {{"-f", "{home}/x.yaml", "stray"}, "unknown command \"stray\" for \"orbika apply\"\n"},
                 });
}

// Two names are the smallest count over the limit, and read and tail must refuse them with the
// same words.
TEST_F(CommandRefusalsTest, LogsTakeAtMostOneArgument) {
  ExpectRefusals(orbika_, {"logs"},
                 {
                     {{"read", "one", "two"}, "accepts at most 1 arg(s), received 2\n"},
                     {{"tail", "one", "two"}, "accepts at most 1 arg(s), received 2\n"},
                 });
}

}  // namespace
}  // namespace orbika::testing
