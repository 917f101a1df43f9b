#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

namespace orbika::catalogue {
namespace {

TEST(CatalogueTest, AddArgCreatesGroupAndKindWithAllVerbs) {
  Catalogue c;
  c.AddArg("quotas.orbikalabs.net", "v1alpha1", "OrgQuota", "cpu", FlagBinding{.description = "first"});
  const CommandGroup* grp = c.Find("quotas.orbikalabs.net", "v1alpha1");
  ASSERT_NE(grp, nullptr);
  EXPECT_EQ(grp->use, "quotas");
  const KindCommands& cmd = grp->cmds.at("OrgQuota");
  EXPECT_EQ(cmd.use, "orgquota");
  EXPECT_TRUE(cmd.gen_create && cmd.gen_update && cmd.gen_delete && cmd.gen_list && cmd.gen_show);
  EXPECT_FALSE(cmd.is_cluster_wide);
}

TEST(CatalogueTest, GroupUseIsDerivedFromTheGroupAndKeptForAnEmptyTemplateUse) {
  Catalogue c;
  c.InitEntry("", "v1", "");
  EXPECT_EQ(c.Find("", "v1")->use, "v1");
  c.AddGroup("compute.orbikalabs.net", "v1alpha1", CommandGroup{.use = "", .short_description = "Compute"});
  EXPECT_EQ(c.Find("compute.orbikalabs.net", "v1alpha1")->use, "compute");
  EXPECT_EQ(c.Find("compute.orbikalabs.net", "v1alpha1")->short_description, "Compute");
  c.AddGroup("compute.orbikalabs.net", "v1alpha1", CommandGroup{.use = "cmp"});
  EXPECT_EQ(c.Find("compute.orbikalabs.net", "v1alpha1")->use, "cmp");
  EXPECT_EQ(c.Find("compute.orbikalabs.net", "v1alpha1")->short_description, "") << "descriptions are replaced always";
}

TEST(CatalogueTest, AddCmdCopiesVerbSwitchesButKeepsBindings) {
  Catalogue c;
  c.AddArg("storage.orbikalabs.net", "v1alpha3", "Bucket", "owner", FlagBinding{});
  KindCommands tmpl;
  tmpl.gen_create = tmpl.gen_delete = tmpl.gen_list = false;
  tmpl.is_cluster_wide = true;
  c.AddKind("storage.orbikalabs.net", "v1alpha3", "Bucket", tmpl);
  const KindCommands& cmd = c.Find("storage.orbikalabs.net", "v1alpha3")->cmds.at("Bucket");
  EXPECT_FALSE(cmd.gen_create);
  EXPECT_TRUE(cmd.gen_update);
  EXPECT_TRUE(cmd.gen_show);
  EXPECT_EQ(cmd.args.count("owner"), 1u);
  EXPECT_TRUE(c.IsClusterWide("storage.orbikalabs.net", "v1alpha3", "Bucket"));
  EXPECT_FALSE(c.IsClusterWide("storage.orbikalabs.net", "v1alpha3", "Other"));
  EXPECT_FALSE(c.IsClusterWide("nowhere", "v1", "Bucket"));
}

TEST(CatalogueTest, BindingsUnderOneFlagKeepCallOrder) {
  Catalogue c;
  c.AddArg("run.orbikalabs.net", "v1alpha2", "Service", "env", FlagBinding{.path = {"Spec", "A"}});
  c.AddArg("run.orbikalabs.net", "v1alpha2", "Service", "env", FlagBinding{.path = {"Spec", "B"}});
  const auto& env = c.Find("run.orbikalabs.net", "v1alpha2")->cmds.at("Service").args.at("env");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].path.back(), "A");
  EXPECT_EQ(env[1].path.back(), "B");
}

TEST(CatalogueTest, FieldSettingsByPathWithDefault) {
  Catalogue c;
  c.AddFieldSettings("run.orbikalabs.net", "v1alpha2", "Service", {"Spec", "Containers"}, FieldSettings{"singular"});
  const FieldSettingsByPath& cfgs = c.Find("run.orbikalabs.net", "v1alpha2")->cmds.at("Service").field_settings;
  EXPECT_EQ(cfgs.Get({}, {"Spec", "Containers"}).slice_index_mode, "singular");
  EXPECT_EQ(cfgs.Get({"Spec"}, {"Containers"}).slice_index_mode, "singular");
  EXPECT_EQ(cfgs.Get({}, {"Spec", "Other"}).slice_index_mode, "add");
}

}  // namespace
}  // namespace orbika::catalogue
