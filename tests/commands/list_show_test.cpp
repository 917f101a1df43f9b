// The verbose report of generated show commands and the YAML form it is
// written in (its time forms are tested in tests/util/time_test.cpp).
#include "commands/catalogued/list_show.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/time.h"

namespace orbika::commands::catalogued {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

// Adds whole seconds and nanoseconds separately, so a fraction in the text is kept. Callers use
// the result as the report's "now", which keeps the printed ages fixed.
system_clock::time_point At(std::string_view rfc3339, std::chrono::milliseconds plus = {}) {
  auto t = util::ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return system_clock::time_point(std::chrono::seconds(t->unix_seconds)) + std::chrono::nanoseconds(t->nanos) + plus;
}

TEST(ToYamlTest, BlockStyleWithSortedKeysAndQuotedAmbiguousTexts) {
  // In nlohmann's brace syntax a list made up only of pairs that start with a string becomes an
  // object, so "zone" and "nested" are objects while {80, 443} stays an array. Keys are given out
  // of order on purpose of the sorting check.
  json value = {
      {"zone", "eu-1"},
      {"labels", json::object()},
      {"ports", {80, 443}},
      {"disks", {{{"name", "d1"}, {"boot", true}}, {{"name", "d2"}, {"tags", json::array()}}}},
      {"nested", {{"b", {{"c", nullptr}}}, {"a", 1.5}}},
      {"texts", {"true", "007", "a: b", "", " padded", "line\nbreak", "-x", "- x", "plain text", "say \"hi\""}},
      {"numbers", {"9967f8ab-45a0", "1e3", "0x1F", "1_000", "12:30", "2024-05-01", "+1", ".5", "1.2.3", "v1"}},
  };
  // Quotes appear where a plain scalar would read back as something else: "007" and "1e3" as
  // numbers, "12:30" as a base-60 number in YAML 1.1, "- x" as a list item. Close neighbours such
  // as -x, 1.2.3 and 9967f8ab-45a0 fit none of those forms and stay plain.
  EXPECT_EQ(ToYaml(value),
            "disks:\n"
            "  - boot: true\n"
            "    name: d1\n"
            "  - name: d2\n"
            "    tags: []\n"
            "labels: {}\n"
            "nested:\n"
            "  a: 1.5\n"
            "  b:\n"
            "    c: null\n"
            "numbers:\n"
            "  - 9967f8ab-45a0\n"
            "  - \"1e3\"\n"
            "  - \"0x1F\"\n"
            "  - \"1_000\"\n"
            "  - \"12:30\"\n"
            "  - \"2024-05-01\"\n"
            "  - \"+1\"\n"
            "  - \".5\"\n"
            "  - 1.2.3\n"
            "  - v1\n"
            "ports:\n"
            "  - 80\n"
            "  - 443\n"
            "texts:\n"
            "  - \"true\"\n"
            "  - \"007\"\n"
            "  - \"a: b\"\n"
            "  - \"\"\n"
            "  - \" padded\"\n"
            "  - \"line\\nbreak\"\n"
            "  - -x\n"
            "  - \"- x\"\n"
            "  - plain text\n"
            "  - say \"hi\"\n"
            "zone: eu-1\n");
  EXPECT_EQ(ToYaml(json::object()), "{}\n");
  // A list inside a list starts on its parent's dash line, and its later items are indented by two
  // to line up with the first.
  EXPECT_EQ(ToYaml(json::array({json::array({1, 2})})), "- - 1\n  - 2\n");
}

// A virtual machine being deleted, with conditions, status and spec.
json FullObject() {
  // Several fields are here for what the report does with them: the padded name is printed
  // trimmed, managedFields is dropped, and the empty message of the Ready condition gives no
  // second line.
  return json::parse(R"({
    "apiVersion": "compute.orbikalabs.net/v1alpha1",
    "kind": "VirtualMachine",
    "metadata": {
      "name": "  web ",
      "namespace": "acme",
      "uid": "u-1",
      "resourceVersion": "12",
      "generation": 2,
      "creationTimestamp": "2024-05-01T10:00:00Z",
      "deletionTimestamp": "2024-05-03T12:03:02Z",
      "finalizers": ["compute.orbikalabs.net/cleanup"],
      "managedFields": [{"manager": "orbika"}]
    },
    "status": {
      "conditions": [
        {"type": "Ready", "status": "True", "reason": "Running", "message": "",
         "lastTransitionTime": "2024-05-03T14:02:15Z"},
        {"type": "Healthy", "status": "False", "reason": "Probe", "message": "probe <failed> & retrying",
         "lastTransitionTime": "2024-05-03T14:03:00Z"}
      ],
      "state": "Running"
    },
    "spec": {"cpuCores": 2, "running": true, "securityGroups": [{"name": "a"}]}
  })");
}

TEST(FormatVerboseShowOutputTest, FullReportWithAllSections) {
  // Every age is measured back from this instant: creation on May 1st at 10:00:00 gives 52h3m2s,
  // the deletion request 2h0m0s, and the two conditions 47s and 2s.
  auto report = FormatVerboseShowOutput(FullObject(), At("2024-05-03T14:03:02Z"));
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Values shown in the heading lines are not repeated under Metadata, and the conditions are
  // taken out of Status, which leaves only the state there.
  EXPECT_EQ(*report,
            "name: web\n"
            "resourceGroup: acme\n"
            "createdAt: 2024-05-01 10:00:00 +0000 UTC (52h3m2s)\n"
            "deletetionRequestedAt: 2024-05-03 12:03:02 +0000 UTC (2h0m0s)\n"
            "\n== Metadata ============================\n"
            "finalizers:\n"
            "  - compute.orbikalabs.net/cleanup\n"
            "generation: 2\n"
            "resourceVersion: \"12\"\n"
            "uid: u-1\n"
            "\n== Conditions ==========================\n"
            "  - Ready=True (Running) 47s\n"
            "  - Healthy=False (Probe) 2s\n"
            "    probe <failed> & retrying\n"
            "\n== Status ==============================\n"
            "state: Running\n"
            "\n== Spec ================================\n"
            "cpuCores: 2\n"
            "running: true\n"
            "securityGroups:\n"
            "  - name: a\n");
}

TEST(FormatVerboseShowOutputTest, EmptyStatusAndNoTimesLeaveOnlyMetadataAndSpec) {
  // The status holds nothing but an empty condition list, so neither a Conditions nor a Status
  // heading is printed, while empty metadata still prints as {}.
  json object = {{"metadata", {{"name", "d1"}}}, {"status", {{"conditions", json::array()}}}, {"spec", {{"x", 1}}}};
  auto report = FormatVerboseShowOutput(object, system_clock::now());
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Without a creation time the label stays without a line feed.
  EXPECT_EQ(*report,
            "name: d1\n"
            "resourceGroup: \n"
            "createdAt: \n== Metadata ============================\n"
            "{}\n"
            "\n== Spec ================================\n"
            "x: 1\n");

  json bare = {{"metadata", {{"name", "d1"}}}};
  // Missing status and spec are accepted like empty ones: the call succeeds and the headings are
  // left out.
  auto no_spec = FormatVerboseShowOutput(bare, system_clock::now());
  ASSERT_TRUE(no_spec.ok());
  EXPECT_EQ(no_spec->find("== Spec"), std::string::npos);
  EXPECT_EQ(no_spec->find("== Status"), std::string::npos);
}

TEST(FormatVerboseShowOutputTest, BadTimesAndShapesAreErrors) {
  json bad_created = FullObject();
  // Each case starts from a fresh FullObject and spoils one field, so the error can only come from
  // that field. A bad creation time is reported with the field's name in front.
  bad_created["metadata"]["creationTimestamp"] = "May 1st";
  auto created = FormatVerboseShowOutput(bad_created, system_clock::now());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(),
            R"(parse "creationTimestamp" as time: parsing time "May 1st" as "2006-01-02T15:04:05Z07:00": )"
            R"(cannot parse "May 1st" as "2006")");

  json bad_condition = FullObject();
  // The time is complete except for its zone. Everything before it parses, so the error shows an
  // empty rest against the zone part of the layout, here without a field name.
  bad_condition["status"]["conditions"][1]["lastTransitionTime"] = "2024-05-03T14:03:00";
  auto condition = FormatVerboseShowOutput(bad_condition, system_clock::now());
  ASSERT_FALSE(condition.ok());
  EXPECT_EQ(condition.error().message(),
            R"(parsing time "2024-05-03T14:03:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")");

  json not_list = FullObject();
  // A string where a list belongs, and below a list where an object belongs, must give an error
  // result and not an exception; the wording is left open.
  not_list["status"]["conditions"] = "Ready";
  EXPECT_FALSE(FormatVerboseShowOutput(not_list, system_clock::now()).ok());
  json not_object = FullObject();
  not_object["spec"] = json::array();
  EXPECT_FALSE(FormatVerboseShowOutput(not_object, system_clock::now()).ok());
}

}  // namespace
}  // namespace orbika::commands::catalogued
