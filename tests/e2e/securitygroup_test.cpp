// The security-group rule commands of the real binary against the fake
// control plane: what addrule stores, removerule's order keeping, showrules'
// text, and the failures that must not send an update.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/base/cli_config.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/logged_in.h"

namespace orbika::testing {
namespace {

using nlohmann::json;

// Runs the rule commands through the real command line and judges each one by its exit status, its
// output and the rule list stored afterwards. An add or a removal reads the group and then sends a
// PUT to the same object path, so the number of requests on that path tells whether an update was
// attempted. Those counts run from the last ResetStats, so a test resets them right before the
// command it wants to count. Server failures are set up through PatchConfig before the command
// that should meet them.
const std::string kGroupPath =
    "/clusters/root:acme/apis/networking.orbikalabs.net/v1alpha1/namespaces/acme/securitygroups/";

// Gives each test two groups without rules, "web" and "db". The second serves as a reference
// target for a rule and as proof that rule names are separate per group.
class SecurityGroupRulesTest : public LoggedInTest {
 protected:
  // The base set-up comes first because the create commands need its login. A fatal assertion only
  // leaves the function it stands in, so the wrapper is what stops this method when the base
  // fails.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LoggedInTest::SetUp());
    for (const char* name : {"web", "db"}) {
      auto created = orbika_.Run({"networking", "securitygroup", "create", name});
      ASSERT_EQ(created.exit_code, 0) << created.err;
    }
  }

  // Takes the arguments by value, so putting the two command words in front does not alter the
  // caller's list; the table of cases below passes its entries this way.
  ProcessResult Sg(std::vector<std::string> args) {
    args.insert(args.begin(), {"networking", "sg"});
    return orbika_.Run(args);
  }

  // The stored rule list of a group.
  json StoredRules(const std::string& name) {
    // A missing group is reported with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The early return is needed too: value() throws when called on something
    // that is not an object.
    json group = Stored("networking.orbikalabs.net", "v1alpha1", "SecurityGroup", name);
    EXPECT_FALSE(group.is_null()) << name;
    if (group.is_null()) return nullptr;
    // A group without a rule list gives null here instead of an exception, and null has size 0.
    return group.value("/spec/rules"_json_pointer, json());
  }

  // Returns the names in stored order, so comparing the vectors checks order as well as
  // membership. No stored list gives an empty vector, and a rule without a name still takes a
  // place as "".
  std::vector<std::string> StoredRuleNames(const std::string& group) {
    std::vector<std::string> names;
    json rules = StoredRules(group);
    if (rules.is_array()) {
      for (const auto& rule : rules) names.push_back(rule.value("name", ""));
    }
    return names;
  }

  // Requests for one group's object path since the last reset.
  int Requests(const std::string& group) { return PathCount(kGroupPath + group); }
};

TEST_F(SecurityGroupRulesTest, AddRuleStoresTheFlagsAndAlwaysWritesTheRemoteObjects) {
  // Only the two flags needed for a plain rule. The unset protocol and port must be left out of
  // the stored rule, while "remote" is still written with three empty objects.
  auto minimal = Sg({"addrule", "web", "--name", "ssh", "--direction", "Ingress"});
  ASSERT_EQ(minimal.exit_code, 0) << minimal.err;
  EXPECT_EQ(minimal.out, "ssh creation requested\n");

  auto full =
      Sg({"addrule", "web", "--name", "range", "--direction", "Egress", "--protocol", "TCP", "--port", "22",
          "--end-port", "25", "--ip-address-or-cidr", "10.0.0.0/8", "--security-group", "db", "--subnet", "s1"});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  // The port flags take 64-bit values; the rule keeps the low 32 bits.
  auto wrapped = Sg({"addrule", "web", "--name", "wrap", "--direction", "Ingress", "--port", "4294967297"});
  ASSERT_EQ(wrapped.exit_code, 0) << wrapped.err;

  json rules = StoredRules("web");
  // Stops here on a wrong count, because indexing a non-const json array past its end would fill
  // it with nulls instead of failing.
  ASSERT_EQ(rules.size(), 3u) << rules.dump();
  // Compares json values, so key order and spacing in the literal do not matter, but an extra or
  // missing key fails.
  EXPECT_EQ(rules[0], json::parse(R"({"name":"ssh","direction":"Ingress",
      "remote":{"securityGroupRef":{},"subnetRef":{},"address":{}}})"));
  EXPECT_EQ(rules[1], json::parse(R"({"name":"range","direction":"Egress","protocol":"TCP","port":22,"endPort":25,
      "remote":{"securityGroupRef":{"name":"db"},"subnetRef":{"name":"s1"},
                "address":{"IPAddressOrCIDR":"10.0.0.0/8"}}})"));
  // 4294967297 is 2^32 + 1, so the low 32 bits leave 1.
  EXPECT_EQ(rules[2]["port"], 1);

  // The same rule name is refused in the same group, before any update...
  fake_.ResetStats();
  // A different direction does not make it a different rule: the name alone decides.
  auto duplicate = Sg({"addrule", "web", "--name", "ssh", "--direction", "Egress"});
  EXPECT_EQ(duplicate.exit_code, 255);
  EXPECT_EQ(duplicate.err, "security group \"web\" already has rule named \"ssh\"\n");
  // The adds above used the same path, so this number only means something after the reset. A
  // second request would be the update.
  EXPECT_EQ(Requests("web"), 1) << "only the read";
  EXPECT_EQ(StoredRules("web").size(), 3u);
  // ...and accepted in another group.
  auto other = Sg({"addrule", "db", "--name", "ssh", "--direction", "Ingress"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
}

TEST_F(SecurityGroupRulesTest, RemoveRuleKeepsTheOrderOfTheOthers) {
  // Three rules with the middle one removed, so there is a neighbour on each side whose place can
  // be checked.
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(Sg({"addrule", "web", "--name", name, "--direction", "Ingress"}).exit_code, 0);
  }
  auto removed = Sg({"removerule", "web", "--name", "b"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "b deletion requested\n");
  EXPECT_EQ(StoredRuleNames("web"), (std::vector<std::string>{"a", "c"}));

  fake_.ResetStats();
  // Names are compared exactly.
  auto unknown = Sg({"removerule", "web", "--name", "A"});
  EXPECT_EQ(unknown.exit_code, 255);
  EXPECT_EQ(unknown.err, "rule \"A\" not found in security group \"web\"\n");
  // An unknown name is noticed after the read and ends the command there, without writing back an
  // unchanged list.
  EXPECT_EQ(Requests("web"), 1) << "only the read";
  EXPECT_EQ(StoredRuleNames("web"), (std::vector<std::string>{"a", "c"}));
}

TEST_F(SecurityGroupRulesTest, ShowRulesPrintsTheListWithFourSpaceIndentation) {
  auto empty = Sg({"showrules", "web"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // A group without rules prints an empty array, not "null" or nothing.
  EXPECT_EQ(empty.out, "[]\n");

  ASSERT_EQ(Sg({"addrule", "web", "--name", "https", "--direction", "Ingress", "--protocol", "TCP", "--port", "443",
                "--ip-address-or-cidr", "0.0.0.0/0"})
                .exit_code,
            0);
  // --json does not change the output.
  auto shown = Sg({"showrules", "web", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // Compared as text because json equality would miss indentation and key order. The keys come as
  // name, direction, protocol, port, remote, not alphabetically, and the unset end port does not
  // appear.
  EXPECT_EQ(shown.out,
            "[\n"
            "    {\n"
            "        \"name\": \"https\",\n"
            "        \"direction\": \"Ingress\",\n"
            "        \"protocol\": \"TCP\",\n"
            "        \"port\": 443,\n"
            "        \"remote\": {\n"
            "            \"securityGroupRef\": {},\n"
            "            \"subnetRef\": {},\n"
            "            \"address\": {\n"
            "                \"IPAddressOrCIDR\": \"0.0.0.0/0\"\n"
            "            }\n"
            "        }\n"
            "    }\n"
            "]\n");
}

TEST_F(SecurityGroupRulesTest, FailuresNameTheGroupOrTheUpdateAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> missing = {
      {{"addrule", "nope", "--name", "x", "--direction", "Ingress"}, "security group \"nope\" not found\n"},
      {{"removerule", "nope", "--name", "x"}, "security group \"nope\" not found\n"},
      {{"showrules", "nope"}, "security group \"nope\" not found\n"},
  };
  // The subcommand name, args[0], labels a failure, as the three cases share one message. Standard
  // output must stay empty so that a script never takes an error for a rule list.
  for (const auto& c : missing) {
    auto r = Sg(c.args);
    EXPECT_EQ(r.exit_code, 255) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }

  // Whatever stops the read means the same to the user: the server's error is not shown.
  fake_.PatchConfig({{"kcp_faults", {{{"method", "GET"}, {"path_suffix", "/securitygroups/web"}, {"status", 403}}}}});
  // This read uses up the 403: the addrule that follows reads the same group with no change of
  // configuration in between, and must succeed.
  auto forbidden = Sg({"showrules", "web"});
  EXPECT_EQ(forbidden.exit_code, 255);
  EXPECT_EQ(forbidden.err, "security group \"web\" not found\n");

  // A concurrent change between read and update: the server refuses, nothing changes.
  ASSERT_EQ(Sg({"addrule", "web", "--name", "keep", "--direction", "Ingress"}).exit_code, 0);
  // Limited to PUT so that the read succeeds and the failure falls on the update, which has its
  // own message.
  fake_.PatchConfig({{"kcp_faults", {{{"method", "PUT"}, {"path_suffix", "/securitygroups/web"}, {"status", 409}}}}});
  auto add = Sg({"addrule", "web", "--name", "late", "--direction", "Ingress"});
  EXPECT_EQ(add.exit_code, 255);
  // rfind with position 0 tests for a prefix. Only the command's own words are fixed; the reason
  // after them is left open.
  EXPECT_EQ(add.err.rfind("failed to add rule: ", 0), 0u) << add.err;
  // Set again because the failed add has already consumed the previous fault; without it the
  // removal would succeed.
  fake_.PatchConfig({{"kcp_faults", {{{"method", "PUT"}, {"path_suffix", "/securitygroups/web"}, {"status", 409}}}}});
  auto remove = Sg({"removerule", "web", "--name", "keep"});
  EXPECT_EQ(remove.exit_code, 255);
  EXPECT_EQ(remove.err.rfind("failed to remove rule: ", 0), 0u) << remove.err;
  // Covers both refusals at once: "late" was not added and "keep" was not removed.
  EXPECT_EQ(StoredRuleNames("web"), (std::vector<std::string>{"keep"}));

  auto no_direction = Sg({"addrule", "web", "--name", "x"});
  EXPECT_EQ(no_direction.exit_code, 255);
  EXPECT_EQ(no_direction.err, "required flag(s) \"direction\" not set\n");
  auto two_groups = Sg({"showrules", "web", "db"});
  EXPECT_EQ(two_groups.exit_code, 255);
  EXPECT_EQ(two_groups.err, "accepts 1 arg(s), received 2\n");
}

}  // namespace
}  // namespace orbika::testing
