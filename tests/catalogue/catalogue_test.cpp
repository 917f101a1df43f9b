#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

namespace orbika::catalogue {
namespace {

TEST(CatalogueTest, AddArgCreatesGroupAndKindWithAllVerbs) {
  Catalogue c;
  c.AddArg("quotas.orbikalabs.net", "v1alpha1", "OrgQuota", "cpu", Arg{.Description = "first"});
  const Grp* grp = c.Find("quotas.orbikalabs.net", "v1alpha1");
  ASSERT_NE(grp, nullptr);
  EXPECT_EQ(grp->Use, "quotas");
  const Cmd& cmd = grp->cmds.at("OrgQuota");
  EXPECT_EQ(cmd.Use, "orgquota");
  EXPECT_TRUE(cmd.GenCreate && cmd.GenUpdate && cmd.GenDelete && cmd.GenList && cmd.GenShow);
  EXPECT_FALSE(cmd.IsClusterWide);
}

TEST(CatalogueTest, GroupUseIsDerivedFromTheGroupAndKeptForAnEmptyTemplateUse) {
  Catalogue c;
  c.InitCfg("", "v1", "");
  EXPECT_EQ(c.Find("", "v1")->Use, "v1");
  c.AddGrp("compute.orbikalabs.net", "v1alpha1", Grp{.Use = "", .ShortDescription = "Compute"});
  EXPECT_EQ(c.Find("compute.orbikalabs.net", "v1alpha1")->Use, "compute");
  EXPECT_EQ(c.Find("compute.orbikalabs.net", "v1alpha1")->ShortDescription, "Compute");
  c.AddGrp("compute.orbikalabs.net", "v1alpha1", Grp{.Use = "cmp"});
  EXPECT_EQ(c.Find("compute.orbikalabs.net", "v1alpha1")->Use, "cmp");
  EXPECT_EQ(c.Find("compute.orbikalabs.net", "v1alpha1")->ShortDescription, "") << "descriptions are replaced always";
}

TEST(CatalogueTest, AddCmdCopiesVerbSwitchesButKeepsBindings) {
  Catalogue c;
  c.AddArg("storage.orbikalabs.net", "v1alpha3", "Bucket", "owner", Arg{});
  Cmd tmpl;
  tmpl.GenCreate = tmpl.GenDelete = tmpl.GenList = false;
  tmpl.IsClusterWide = true;
  c.AddCmd("storage.orbikalabs.net", "v1alpha3", "Bucket", tmpl);
  const Cmd& cmd = c.Find("storage.orbikalabs.net", "v1alpha3")->cmds.at("Bucket");
  EXPECT_FALSE(cmd.GenCreate);
  EXPECT_TRUE(cmd.GenUpdate);
  EXPECT_TRUE(cmd.GenShow);
  EXPECT_EQ(cmd.args.count("owner"), 1u);
  EXPECT_TRUE(c.IsClusterWide("storage.orbikalabs.net", "v1alpha3", "Bucket"));
  EXPECT_FALSE(c.IsClusterWide("storage.orbikalabs.net", "v1alpha3", "Other"));
  EXPECT_FALSE(c.IsClusterWide("nowhere", "v1", "Bucket"));
}

TEST(CatalogueTest, BindingsUnderOneFlagKeepCallOrder) {
  Catalogue c;
  c.AddArg("run.orbikalabs.net", "v1alpha2", "Service", "env", Arg{.Path = {"Spec", "A"}});
  c.AddArg("run.orbikalabs.net", "v1alpha2", "Service", "env", Arg{.Path = {"Spec", "B"}});
  const auto& env = c.Find("run.orbikalabs.net", "v1alpha2")->cmds.at("Service").args.at("env");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].Path.back(), "A");
  EXPECT_EQ(env[1].Path.back(), "B");
}

TEST(CatalogueTest, FieldSettingsByPathWithDefault) {
  Catalogue c;
  c.AddFieldCfg("run.orbikalabs.net", "v1alpha2", "Service", {"Spec", "Containers"}, FieldCfg{"singular"});
  const FieldCfgs& cfgs = c.Find("run.orbikalabs.net", "v1alpha2")->cmds.at("Service").fieldCfg;
  EXPECT_EQ(cfgs.Get({}, {"Spec", "Containers"}).SliceIndexMode, "singular");
  EXPECT_EQ(cfgs.Get({"Spec"}, {"Containers"}).SliceIndexMode, "singular");
  EXPECT_EQ(cfgs.Get({}, {"Spec", "Other"}).SliceIndexMode, "add");
}

}  // namespace
}  // namespace orbika::catalogue
