/*
 * Tests the Markdown and man pages generated from a command tree, both as strings and as files.
 * Each test builds its own tree, either the sample one in Harness or a small Command made on the
 * spot, so no state passes between tests. MarkdownPage and ManPage return the text of one command,
 * while GenMarkdownTree and GenManTree walk a tree and write one file per page into a temporary
 * folder. Some tests compare a whole page, others only the fragments that carry the rule under
 * test.
 */
#include "cli/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "harness.h"
#include "support/temp_dir.h"

namespace orbika::cli::testing {
namespace {

using ::orbika::testing::ReadFile;
using ::orbika::testing::TempDir;
using ::orbika::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// directory_iterator gives entries in no fixed order, so a sorted set makes the result comparable.
// It holds bare names rather than paths, which keeps the temporary folder out of the expected
// values, and it does not descend into subfolders.
std::set<std::string> Files(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(DocsTest, OnePagePerVisibleCommand) {
  Harness h;
  h.root->InitDefaultCommands();  // help and completion exist but get no page
  TempDir dir;
  // An existing page is truncated, not appended to.
  WriteFile(dir / "orbika_version.md", std::string(10000, 'x'));
  ASSERT_TRUE(GenMarkdownTree(*h.root, dir.path().string()).ok());
  // Comparing the complete set catches an extra page as well as a missing one. A name is the
  // command path with spaces turned into underscores, so "orbika compute disk list" becomes
  // orbika_compute_disk_list.md.
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"orbika.md", "orbika_compute.md", "orbika_compute_disk.md",
                                                      "orbika_compute_disk_create.md", "orbika_compute_disk_delete.md",
                                                      "orbika_compute_disk_list.md", "orbika_copy.md",
                                                      "orbika_login.md", "orbika_version.md"}));
  // Any of the 10000 old bytes left behind would make the file differ from the freshly rendered
  // page.
  EXPECT_EQ(ReadFile(dir / "orbika_version.md"), MarkdownPage(*h.root->FindChild("version")));
}

TEST(DocsTest, LeafPageLayout) {
  Harness h;
  const Command& list = *h.root->FindChild("compute")->FindChild("disk")->FindChild("list");
  // The full comparison pins section order, blank lines and the tab before the dash in the link.
  // Flags without a shorthand are indented by six spaces so that the long names line up, and
  // descriptions start three spaces after the widest name in their block.
  EXPECT_EQ(MarkdownPage(list),
            "## orbika compute disk list\n"
            "\n"
            "List disks\n"
            "\n"
            "### Synopsis\n"
            "\n"
            "List disks\n"
            "\n"
            "```\n"
            "orbika compute disk list [flags]\n"
            "```\n"
            "\n"
            "### Options\n"
            "\n"
            "```\n"
            "  -h, --help   help for list\n"
            "```\n"
            "\n"
            "### Options inherited from parent commands\n"
            "\n"
            "```\n"
            "      --config string   Path to the config file (default \"/tmp/orbika.yaml\")\n"
            "      --force-yes       Overrides confirmation prompts\n"
            "      --json            JSON output\n"
            "  -z, --zone string     zone of the disks (default \"eu-1\")\n"
            "```\n"
            "\n"
            "### SEE ALSO\n"
            "\n"
            "* [orbika compute disk](orbika_compute_disk.md)\t - Manage disks\n"
            "\n");
}

TEST(DocsTest, GroupAndRootPages) {
  Harness h;
  // Adds help and completion to the tree, so that their absence from the root page below is a real
  // result.
  h.root->InitDefaultCommands();
  const Command& disk = *h.root->FindChild("compute")->FindChild("disk");
  const std::string page = MarkdownPage(disk);
  EXPECT_THAT(page, HasSubstr("### Synopsis\n\nManage the disks of the current resource group.\n\n"));
  // The parent link comes first, then the children.
  EXPECT_THAT(page, HasSubstr("### SEE ALSO\n\n"
                              "* [orbika compute](orbika_compute.md)\t - Compute resources\n"
                              "* [orbika compute disk create](orbika_compute_disk_create.md)\t - Create a disk\n"
                              "* [orbika compute disk delete](orbika_compute_disk_delete.md)\t - Delete a disk\n"
                              "* [orbika compute disk list](orbika_compute_disk_list.md)\t - List disks\n\n"));
  const std::string create = MarkdownPage(*disk.FindChild("create"));
  EXPECT_THAT(create, HasSubstr("### Examples\n\n```\n  orbika compute disk create d1 --count 2\n```\n\n"));
  EXPECT_THAT(create, HasSubstr("```\norbika compute disk create NAME [flags]\n```\n"));

  const std::string root = MarkdownPage(*h.root);
  EXPECT_THAT(root, HasSubstr("## orbika\n\norbika CLI\n\n"));
  // The root has no parent to inherit from, so the section is left out rather than printed empty.
  EXPECT_THAT(root, Not(HasSubstr("Options inherited")));
  EXPECT_THAT(root, HasSubstr("* [orbika version](orbika_version.md)\t - Get version info\n"));
  // Looks for the page name, because the plain word help can appear in the line for the -h, --help
  // flag.
  EXPECT_THAT(root, Not(HasSubstr("orbika_help")));
  EXPECT_THAT(root, Not(HasSubstr("completion")));
  EXPECT_THAT(root, Not(HasSubstr("secret")));
  EXPECT_THAT(root, Not(HasSubstr("###### ")));
}

TEST(DocsTest, MissingFoldersAreMadeAndOtherFailuresAreErrors) {
  Harness h;
  TempDir dir;
  // Neither a nor a/b exists yet, so both levels have to be created.
  ASSERT_TRUE(GenMarkdownTree(*h.root, dir / "a/b").ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "a/b/orbika_login.md"));
  ASSERT_TRUE(GenManTree(*h.root, dir / "man/man1").ok());
  // Man page names join the command path with hyphens and end in the section number, unlike the
  // underscores of the Markdown names.
  EXPECT_TRUE(std::filesystem::exists(dir / "man/man1/orbika-compute-disk-create.1"));

  // A plain file used as a folder in a path fails for every user, whatever the permissions are.
  WriteFile(dir / "file", "");
  // The braced list needs one common element type, so both generators must keep the same
  // signature.
  for (auto gen : {GenMarkdownTree, GenManTree}) {
    auto st = gen(*h.root, dir / "file/sub");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "mkdir " + (dir / "file/sub") + ": not a directory");
  }
  // A folder in the place of a page.
  std::filesystem::create_directory(dir / "taken");
  std::filesystem::create_directory(dir / "taken/orbika.md");
  // The target folder exists, so this run gets past mkdir and fails on opening the page; the first
  // word of the message tells the two steps apart.
  auto st = GenMarkdownTree(*h.root, dir / "taken");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + (dir / "taken") + "/orbika.md: is a directory");
}

// A default that depends on where the program runs (a home folder) is shown
// in the pages as the reference default, and in help as it is.
TEST(DocsTest, PagesShowReferenceDefaults) {
  std::string config;
  std::string plain;
  Command root("tool");
  root.SetShort("A tool");
  root.SetRun([](const util::Context&, const std::vector<std::string>&) { return util::Ok(); });
  root.PersistentFlags()
      .String(&config, "config", 0, "/home/builder/.tool/config.yaml", "Path to the config file")
      .SetReferenceDefault("$HOME/.tool/config.yaml");
  root.Flags().String(&plain, "zone", 0, "eu-1", "zone");
  // Help text shows the real default; only the generated pages swap it.
  EXPECT_THAT(root.LocalFlagUsages(), HasSubstr("(default \"/home/builder/.tool/config.yaml\")"));
  for (const std::string& page : {MarkdownPage(root), ManPage(root)}) {
    EXPECT_THAT(page, Not(HasSubstr("builder")));
    // Searches for "eu" and not "eu-1" because the man page writes a hyphen as \-, so the longer
    // text would match only in Markdown.
    EXPECT_THAT(page, HasSubstr("eu")) << "a flag without a reference default keeps its own";
  }
  EXPECT_THAT(MarkdownPage(root), HasSubstr("(default \"$HOME/.tool/config.yaml\")"));
  EXPECT_THAT(ManPage(root), HasSubstr("(default \"$HOME/.tool/config.yaml\")"));
}

TEST(DocsTest, ManPageLayout) {
  Harness h;
  const Command& create = *h.root->FindChild("compute")->FindChild("disk")->FindChild("create");
  const std::string page = ManPage(create);
  // The third .TH field, the date, is empty, so the page does not change from day to day.
  EXPECT_THAT(page,
              ::testing::StartsWith(".TH \"ORBIKA\\-COMPUTE\\-DISK\\-CREATE\" \"1\" \"\" \"orbika\" \"User Commands\"\n"
                                    ".nh\n.ad l\n.SH NAME\n"
                                    "orbika\\-compute\\-disk\\-create \\- Create a disk\n"
                                    ".SH SYNOPSIS\n"
                                    "\\fBorbika compute disk create\\fR NAME [flags]\n"
                                    ".SH DESCRIPTION\n"
                                    "Create a disk\n"
                                    ".SH OPTIONS\n"
                                    ".TP\n"
                                    "\\fB\\-\\-bits bools\\fR\n"
                                    "bits"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-c, \\-\\-count int\\fR\nnumber of disks\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-\\-size bytes\\fR\nsize in bytes\n"));
  EXPECT_THAT(page, HasSubstr(".SH OPTIONS INHERITED FROM PARENT COMMANDS\n.TP\n\\fB\\-\\-config string\\fR\n"
                              "Path to the config file (default \"/tmp/orbika.yaml\")\n"));
  EXPECT_THAT(page,
              HasSubstr(".SH EXAMPLES\n.PP\n.RS 4\n.nf\n  orbika compute disk create d1 \\-\\-count 2\n.fi\n.RE\n"));
  // Entries are separated by commas and the last has none; a leaf lists just its parent.
  EXPECT_THAT(page, ::testing::EndsWith(".SH SEE ALSO\n.BR orbika\\-compute\\-disk (1)\n"));
  EXPECT_THAT(page, Not(HasSubstr("debug"))) << "hidden flags stay out";

  const std::string group = ManPage(*h.root->FindChild("compute")->FindChild("disk"));
  EXPECT_THAT(group, HasSubstr(".SH SYNOPSIS\n\\fBorbika compute disk\\fR [command]\n"));
  EXPECT_THAT(group, HasSubstr(".SH SEE ALSO\n.BR orbika\\-compute (1),\n.BR orbika\\-compute\\-disk\\-create (1),\n"
                               ".BR orbika\\-compute\\-disk\\-delete (1),\n.BR orbika\\-compute\\-disk\\-list (1)\n"));
}

// Text that roff would take for requests or escapes stays text; paragraphs
// and list items of a long description keep their shape.
TEST(DocsTest, ManPageTextIsEscaped) {
  Command root("tool");
  // A dot or an apostrophe at the start of a line marks a roff request, and a backslash starts an
  // escape. The inputs place each where it would be misread.
  root.SetShort("Tool's \\ helper")
      .SetLong("First line\n.starts with a dot\n'and a quote\n\nSecond paragraph:\n- one item\n- another\n")
      .SetExample("\n\t.hidden request\n\t\\fB not bold\n\t");
  root.SetRun([](const util::Context&, const std::vector<std::string>&) { return util::Ok(); });
  const std::string page = ManPage(root);
  EXPECT_THAT(page, HasSubstr(".SH NAME\ntool \\- Tool's \\e helper\n"));
  // \& is a zero-width character that moves the dot or quote off the line start. A blank line
  // becomes .PP, and .br before each item stops roff from filling the list into one paragraph.
  EXPECT_THAT(page, HasSubstr(".SH DESCRIPTION\nFirst line\n\\&.starts with a dot\n\\&'and a quote\n.PP\n"
                              "Second paragraph:\n.br\n\\- one item\n.br\n\\- another\n"));
  // The blank first line, the closing tab and the tab before each line are dropped. This puts the
  // dot at the line start, so it needs \& here too.
  EXPECT_THAT(page, HasSubstr(".nf\n\\&.hidden request\n\\efB not bold\n.fi\n"));
}

}  // namespace
}  // namespace orbika::cli::testing
