/*
 * Checks help output against complete literals, so a changed space, default or ordering fails a
 * test. The sample-tree tests go through Harness, which points the root's output at string
 * streams, runs a command line in process and reads back what was printed. The later tests build a
 * bare Command to isolate one rule of the layout. Output accumulates in a Harness, so a new one is
 * needed for each run whose text is compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace orbika::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// --zone is a persistent flag declared on disk, so it stands under Flags here but under Global
// Flags in the help of create. The hidden --debug must not show up. The usage column is set per
// section by its longest entry, which is why the two flag lists are indented differently.
TEST(HelpLayoutTest, GroupWithAliasesFlagsAndGlobalFlags) {
  Harness h;
  const std::string want =
      "Manage the disks of the current resource group.\n"
      "\n"
      "Usage:\n"
      "  orbika compute disk [command]\n"
      "\n"
      "Aliases:\n"
      "  disk, dk\n"
      "\n"
      "Available Commands:\n"
      "  create  Create a disk\n"
      "  delete  Delete a disk\n"
      "  list    List disks\n"
      "\n"
      "Flags:\n"
      "  -h, --help          help for disk\n"
      "  -z, --zone string   zone of the disks (default \"eu-1\")\n"
      "\n"
      "Global Flags:\n"
      "      --config string   Path to the config file (default \"/tmp/orbika.yaml\")\n"
      "      --force-yes       Overrides confirmation prompts\n"
      "      --json            JSON output\n"
      "\n"
      "Use \"orbika compute disk [command] --help\" for more information about a command.\n";
  // HelpOf runs in a Harness of its own, so h collects no output and can be asked repeatedly.
  EXPECT_EQ(h.HelpOf({"compute", "disk"}), want);
  // The same text through the alias, -h, the help command and an unknown word.
  EXPECT_EQ(h.HelpOf({"compute", "dk"}), want);
  // HelpOf would append --help, so the -h and unknown-word runs call Run directly, each on a fresh
  // Harness.
  Harness a;
  ASSERT_TRUE(a.Run({"compute", "disk", "-h"}).ok());
  EXPECT_EQ(a.out.str(), want);
  Harness b;
  // disk has no run function, so an unknown word ends in the help text and an ok status rather
  // than an error.
  ASSERT_TRUE(b.Run({"compute", "disk", "nope"}).ok());
  EXPECT_EQ(b.out.str(), want);
}

// Flags come out sorted by long name, not in order of registration. A word in back quotes replaces
// the type name, so "size in `bytes`" prints as "--size bytes". Zero, false and empty defaults are
// left out, while 8080, "prod" and [a,b] are shown.
TEST(HelpLayoutTest, RunnableLeaf) {
  Harness h;
  const std::string want =
      "Create a disk\n"
      "\n"
      "Usage:\n"
      "  orbika compute disk create NAME [flags]\n"
      "\n"
      "Examples:\n"
      "  orbika compute disk create d1 --count 2\n"
      "\n"
      "Flags:\n"
      "      --bits bools            bits\n"
      "  -c, --count int             number of disks\n"
      "  -e, --expires-at time       expiry day\n"
      "  -h, --help                  help for create\n"
      "      --note stringArray      notes\n"
      "      --nums ints             numbers\n"
      "  -o, --organization string   organization name (default \"prod\")\n"
      "      --port uint32           port number (default 8080)\n"
      "  -q, --quiet                 print less\n"
      "      --size bytes            size in bytes\n"
      "  -t, --tags strings          tags (default [a,b])\n"
      "  -w, --wait                  wait for completion\n"
      "\n"
      "Global Flags:\n"
      "      --config string   Path to the config file (default \"/tmp/orbika.yaml\")\n"
      "      --force-yes       Overrides confirmation prompts\n"
      "      --json            JSON output\n"
      "  -z, --zone string     zone of the disks (default \"eu-1\")\n";
  EXPECT_EQ(h.HelpOf({"compute", "disk", "create"}), want);
}

// The root's persistent flags count as its own, so there is no Global Flags section. The secret
// command and --debug are hidden and must stay absent, which comparing the full text also proves.
TEST(HelpLayoutTest, RootListsHelpButNotHiddenCommands) {
  Harness h;
  const std::string got = h.HelpOf({});
  const std::string want_head =
      "orbika - the command line interface to the orbika cloud\n"
      "\n"
      "Usage:\n"
      "  orbika [command]\n"
      "\n"
      "Available Commands:\n"
      "  compute  Compute resources\n"
      "  copy     Copy things\n"
      "  help     Help about any command\n"
      "  login    Log in\n"
      "  version  Get version info\n"
      "\n"
      "Flags:\n"
      "      --config string   Path to the config file (default \"/tmp/orbika.yaml\")\n"
      "      --force-yes       Overrides confirmation prompts\n"
      "  -h, --help            help for orbika\n"
      "      --json            JSON output\n"
      "\n"
      "Use \"orbika [command] --help\" for more information about a command.\n";
  EXPECT_EQ(got, want_head);
}

// Continuation lines are padded to the usage column. For --alpha that is 6 + 7 + 7 + 3 = 23
// characters: indent, name, type with its space, and gap.
TEST(HelpLayoutTest, MultiLineUsageStaysInColumn) {
  Command root("tool");
  std::string a, b;
  root.Flags().String(&a, "alpha", 0, "", "first line\nsecond line");
  root.Flags().String(&b, "be", 'b', "", "short");
  EXPECT_EQ(root.LocalFlagUsages(),
            "      --alpha string   first line\n"
            "                       second line\n"
            "  -b, --be string      short\n"
            "  -h, --help           help for tool\n");
}

TEST(HelpLayoutTest, HelpShorthandGivesWayToACommandsOwnH) {
  Command root("tool");
  std::string host;
  root.Flags().String(&host, "host", 'h', "", "host name");
  // Without a run function the root would print its help, and HelpShown could not tell whether -h
  // had caused it.
  root.SetRun([](const util::Context&, const std::vector<std::string>&) { return util::Ok(); });
  EXPECT_THAT(root.LocalFlagUsages(), HasSubstr("      --help          help for tool\n"));
  // Here -h takes the next word as the host value, so no positional argument is left and no help
  // is requested.
  ASSERT_TRUE(root.Execute(util::Context(), {"-h", "example.org"}).ok());
  EXPECT_EQ(host, "example.org");
  EXPECT_FALSE(root.HelpShown());
}

TEST(HelpLayoutTest, DescriptionOnlyForNonRunnableLeaf) {
  Command root("tool");
  // The trailing spaces and newline are there to be trimmed: the expected text has exactly one
  // blank line after the description.
  root.SetShort("Does nothing  \n");
  std::ostringstream out;
  root.SetOut(out);
  ASSERT_TRUE(root.Execute(util::Context(), {}).ok());
  // The root has the default commands, so it shows the listing.
  EXPECT_THAT(out.str(), HasSubstr("Does nothing\n\nUsage:\n  tool [command]\n"));
  // The leaf is never executed and has neither children nor a run function, so its help is the
  // description and a blank line, with no usage section.
  Command leaf("leaf");
  leaf.SetShort("Only words");
  EXPECT_EQ(leaf.HelpText(), "Only words\n\n");
}

}  // namespace
}  // namespace orbika::cli::testing
