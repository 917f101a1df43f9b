// The generated list and show commands of the real binary against the fake
// control plane: tables, the JSON forms, the verbose report, missing objects
// and a missing configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "commands/base/cli_config.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/logged_in.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Has no line feeds, unlike the printed text, because it is compared with a single element from
// Lines.
constexpr const char* kHint = "To show more information, re-run the command using the --verbose flag.";

// Splits at line feeds and drops them. A closing line feed adds no empty element, but blank lines
// inside the text are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first cell of each row of a printed server table (after header and divider).
std::vector<std::string> FirstColumn(const std::string& table) {
  std::vector<std::string> names;
  auto lines = Lines(table);
  // Starting at 2 skips the header and the divider, so a table without rows gives an empty list.
  for (size_t i = 2; i < lines.size(); ++i) {
    std::istringstream cells(lines[i]);
    std::string name;
    // Extraction skips the padding in front of the cell and stops at the next blank, so " d1  10GB
    // " gives "d1".
    cells >> name;
    names.push_back(name);
  }
  return names;
}

class GeneratedListShowTest : public LoggedInTest {
 protected:
  // Creates a disk through the resource client of this process.
  void CreateDisk(const std::string& name, int size_gb) {
    // Writing through the client keeps these tests independent of the create command. A failed
    // assertion leaves only this helper, and the calling test carries on.
    auto client = Client();
    ASSERT_NE(client, nullptr);
    json disk = {
        {"apiVersion", "compute.orbikalabs.net/v1alpha1"},
        {"kind", "Disk"},
        {"metadata", {{"name", name}}},
        {"spec",
         {{"diskSize", {{"amount", size_gb}, {"unit", "GB"}}}, {"diskStorageClass", {{"name", "persistent"}}}}}};
    auto created = client->Kind("compute.orbikalabs.net", "v1alpha1", "Disk").CreateUnstructured(ctx_, disk);
    ASSERT_TRUE(created.ok()) << created.error().message();
  }

  ProcessResult Run(const std::vector<std::string>& args) const { return orbika_.Run(args); }
};

TEST_F(GeneratedListShowTest, ListPrintsTheServerTableAndTheListEnvelope) {
  // The rounds add up: the lists are checked with no disk, then with d1, then with d1, d2 and d3.
  // This covers the empty, single and multiple cases against one control plane.
  const std::vector<std::vector<std::string>> rounds = {{}, {"d1"}, {"d2", "d3"}};
  std::vector<std::string> expected;
  for (const auto& round : rounds) {
    for (const auto& name : round) {
      CreateDisk(name, 10);
      // The comparisons with this list depend on order, so the names are created in the order in
      // which the listing is expected to return them.
      expected.push_back(name);
    }
    SCOPED_TRACE(::testing::PrintToString(expected));

    auto table = Run({"compute", "disk", "list"});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    auto lines = Lines(table.out);
    // Header and divider are expected even when there are no objects, and the next checks index
    // both lines.
    ASSERT_GE(lines.size(), 2u) << table.out;
    // MatchesRegex has to match the whole line, so the blanks at both ends are part of the check.
    // The columns between ZONE and AGE are left open.
    EXPECT_THAT(lines[0], MatchesRegex(" NAME +SIZE +IMAGE +ZONE .* AGE +"));
    EXPECT_THAT(lines[1], MatchesRegex("[- ]+"));
    // Equal lengths show that the divider spans the full padded width of the header.
    EXPECT_EQ(lines[1].size(), lines[0].size());
    EXPECT_EQ(FirstColumn(table.out), expected);
    if (!expected.empty()) {
      EXPECT_THAT(lines[2], HasSubstr(" 10GB "));
    }

    // The alias and the global flag after the verb.
    auto listed = Run({"compute", "disk", "ls", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // This parse throws on malformed output, which fails the test at once.
    json envelope = json::parse(listed.out);
    EXPECT_EQ(envelope["returnCode"], "SUCCESS");
    EXPECT_FALSE(envelope.contains("message"));
    ASSERT_TRUE(envelope["result"]["items"].is_array()) << listed.out;
    std::vector<std::string> names;
    for (const auto& item : envelope["result"]["items"]) {
      names.push_back(item["name"]);
      EXPECT_EQ(item["resourceGroup"], "acme");
      // The extra parentheses keep the macro from splitting its arguments at the commas inside the
      // braces.
      EXPECT_EQ(item["diskSize"], (json{{"amount", 10}, {"unit", "GB"}}));
      EXPECT_FALSE(item.contains("metadata")) << "reduced objects are flat";
    }
    EXPECT_EQ(names, expected);
    // Sorted keys, four blanks per level, a closing line feed.
    EXPECT_EQ(listed.out, envelope.dump(4) + "\n");
    // Pins the empty case literally: items has to be an empty array, not null and not left out.
    if (expected.empty()) {
      EXPECT_EQ(listed.out,
                "{\n    \"result\": {\n        \"items\": []\n    },\n    \"returnCode\": \"SUCCESS\"\n}\n");
    }
  }
}

TEST_F(GeneratedListShowTest, ShowPrintsOneRowAndTheHint) {
  CreateDisk("d1", 10);
  // The second disk has another size, so a show that ignored the name or picked the first object
  // would be caught by the 20GB check below.
  CreateDisk("d2", 20);
  // All four spellings must reach the same command and print the same layout.
  for (const char* verb : {"show", "get", "describe", "view"}) {
    auto r = Run({"compute", "disk", verb, "d2"});
    ASSERT_EQ(r.exit_code, 0) << verb << ": " << r.err;
    auto lines = Lines(r.out);
    // The five lines are header, divider, one row, a blank line and the hint.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_THAT(lines[0], MatchesRegex(" NAME +SIZE +IMAGE +ZONE .* AGE +"));
    EXPECT_EQ(lines[1].size(), lines[0].size());
    // The last cell is the age. A disk made moments ago shows it in seconds, for example "0s".
    EXPECT_THAT(lines[2], MatchesRegex(" d2 +20GB +.* [0-9]+s +"));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], kHint);
  }
}

TEST_F(GeneratedListShowTest, ShowJsonIsTheWholeObjectIndentedByTwo) {
  CreateDisk("d1", 10);
  // --verbose has no effect next to --json.
  for (std::vector<std::string> args : {std::vector<std::string>{"compute", "disk", "show", "d1", "--json"},
                                        std::vector<std::string>{"compute", "disk", "show", "-v", "d1", "--json"}}) {
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With sorted keys, result comes before returnCode and apiVersion opens the object, so the
    // start of the output is fixed.
    EXPECT_EQ(r.out.rfind("{\n  \"result\": {\n    \"apiVersion\": \"compute.orbikalabs.net/v1alpha1\",\n", 0), 0u)
        << r.out;
    // Closes the object's last member at four blanks, the result at two and then the envelope. The
    // size check below keeps the substr offset from wrapping around.
    const std::string tail = "\n    }\n  },\n  \"returnCode\": \"SUCCESS\"\n}\n";
    ASSERT_GT(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    json parsed = json::parse(r.out);
    // Sorted keys at every level, two blanks per level, a closing line feed.
    EXPECT_EQ(r.out, parsed.dump(2) + "\n");
    // The two members are result and returnCode, so a successful answer carries no message.
    EXPECT_EQ(parsed.size(), 2u);
    const json& object = parsed["result"];
    EXPECT_EQ(object["kind"], "Disk");
    EXPECT_EQ(object["metadata"]["name"], "d1");
    EXPECT_EQ(object["metadata"]["namespace"], "acme");
    EXPECT_FALSE(object["metadata"].contains("managedFields"));
    EXPECT_EQ(object["spec"]["diskSize"], (json{{"amount", 10}, {"unit", "GB"}}));
    // Indented by two, not the envelope's four.
    EXPECT_THAT(r.out, HasSubstr("\n      \"name\": \"d1\",\n"));
  }
}

TEST_F(GeneratedListShowTest, ShowVerboseReport) {
  CreateDisk("d1", 10);
  auto r = Run({"compute", "disk", "show", "d1", "--verbose"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The fake control plane answers with uid, resource version, generation and
  // the creation time; ages are a few seconds at most.
  const std::regex report(
      "name: d1\n"
      "resourceGroup: acme\n"
      "createdAt: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000 UTC \\([0-9]+s\\)\n"
      "\n== Metadata ============================\n"
      "generation: 1\n"
      "resourceVersion: \"[0-9]+\"\n"
      "uid: [-0-9a-f]+\n"
      "\n== Spec ================================\n"
      "diskSize:\n"
      "  amount: 10\n"
      "  unit: GB\n"
      "diskStorageClass:\n"
      "  name: persistent\n");
  // regex_match must cover the whole output, so an extra section, a field in another order or text
  // after the last line fails the test. The raw output is printed because the regex can't tell
  // where it stopped matching.
  EXPECT_TRUE(std::regex_match(r.out, report)) << r.out;
}

TEST_F(GeneratedListShowTest, MissingObjectInEveryForm) {
  const std::string message = R"(VirtualMachine with name "nope" not found)";
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--verbose"}}) {
    // The lambda is called on the spot to build the argument list, with the extra flag, if there
    // is one, after the name.
    auto r = Run([&] {
      std::vector<std::string> args = {"compute", "virtualmachine", "show", "nope"};
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    }());
    EXPECT_EQ(r.exit_code, 255);
    // In the plain and verbose forms the error goes to the error stream alone, which keeps
    // standard output empty for scripts.
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // With --json the error moves to standard output as an envelope. The whole value is compared, so
  // a result member next to the message would fail.
  auto as_json = Run({"compute", "virtualmachine", "show", "nope", "--json"});
  EXPECT_EQ(as_json.exit_code, 255);
  EXPECT_EQ(json::parse(as_json.out), (json{{"message", message}, {"returnCode", "ERROR"}}));
}

TEST_F(GeneratedListShowTest, ArgumentCountsAreChecked) {
  auto none = Run({"compute", "disk", "show"});
  EXPECT_EQ(none.exit_code, 255);
  EXPECT_EQ(none.err, "accepts 1 arg(s), received 0\n");
  // The list verb takes no arguments, and a surplus one is reported as an unknown command and not
  // as a wrong argument count.
  auto extra = Run({"compute", "disk", "list", "d1"});
  EXPECT_EQ(extra.exit_code, 255);
  EXPECT_EQ(extra.err, "unknown command \"d1\" for \"orbika compute disk list\"\n");
}

// A plain test without the login fixture, so no login has written a configuration file. List, show
// and the verbose show all have to stop with the same message before printing anything.
TEST(GeneratedListShowNoConfigTest, ConfigurationFileIsCheckedFirst) {
  OrbikaRunner orbika;
  const std::string message =
      "could not find orbika config file. Please run 'orbika login' or provide a custom path with '--config' to "
      "continue\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"compute", "disk", "list"}, std::vector<std::string>{"compute", "disk", "show", "d1"},
        std::vector<std::string>{"compute", "disk", "show", "d1", "--verbose"}}) {
    auto r = orbika.Run(args);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
}

// Help has to work without a login, so this runs without the fixture as well. The texts are
// expected to carry the kind's name in lower case.
TEST(GeneratedListShowHelpTest, HelpTextsNameTheKind) {
  OrbikaRunner orbika;
  auto r = orbika.Run({"compute", "virtualmachine", "show", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Show a specific virtualmachine.\n\nBy default, a short summary of the virtualmachine "
                               "is shown."));
  EXPECT_THAT(r.out, HasSubstr("-v, --verbose"));
  EXPECT_THAT(r.out, HasSubstr("Show all details of the virtualmachine, not just a summary. Has no effect together "
                               "with the --json flag."));
  // Lists the same four spellings that the one-row show test runs, so a change of the aliases has
  // to be made in both places.
  EXPECT_THAT(r.out, HasSubstr("Aliases:\n  show, describe, view, get"));
}

}  // namespace
}  // namespace orbika::testing
