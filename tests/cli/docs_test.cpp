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
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"orbika.md", "orbika_compute.md", "orbika_compute_disk.md",
                                                      "orbika_compute_disk_create.md", "orbika_compute_disk_delete.md",
                                                      "orbika_compute_disk_list.md", "orbika_copy.md",
                                                      "orbika_login.md", "orbika_version.md"}));
  EXPECT_EQ(ReadFile(dir / "orbika_version.md"), MarkdownPage(*h.root->FindChild("version")));
}

TEST(DocsTest, LeafPageLayout) {
  Harness h;
  const Command& list = *h.root->FindChild("compute")->FindChild("disk")->FindChild("list");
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
  h.root->InitDefaultCommands();
  const Command& disk = *h.root->FindChild("compute")->FindChild("disk");
  const std::string page = MarkdownPage(disk);
  EXPECT_THAT(page, HasSubstr("### Synopsis\n\nManage the disks of the current resource group.\n\n"));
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
  EXPECT_THAT(root, Not(HasSubstr("Options inherited")));
  EXPECT_THAT(root, HasSubstr("* [orbika version](orbika_version.md)\t - Get version info\n"));
  EXPECT_THAT(root, Not(HasSubstr("orbika_help")));
  EXPECT_THAT(root, Not(HasSubstr("completion")));
  EXPECT_THAT(root, Not(HasSubstr("secret")));
  EXPECT_THAT(root, Not(HasSubstr("###### ")));
}

TEST(DocsTest, MissingDirectoryIsAnError) {
  Harness h;
  TempDir dir;
  auto st = GenMarkdownTree(*h.root, dir / "absent");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + (dir / "absent") + "/orbika.md: no such file or directory");
}

}  // namespace
}  // namespace orbika::cli::testing
