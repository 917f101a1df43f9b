/*
 * Pins the exact JSON that commands print. ReduceObject flattens a resource into one level, taking
 * the name and the namespace (as resourceGroup) from metadata and then laying the status and spec
 * fields over them; ReducedItems does the same for a list, under "items". PrintJson wraps either
 * result, or NoResult, in an envelope with a return code and an optional message. Most tests
 * compare whole strings, so indentation, key order and escaping are part of what they fix.
 */
#include "console/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "console/printer.h"

namespace orbika::console {
namespace {

using nlohmann::json;

// json::parse throws on bad text, so a typing mistake in a literal stops the test instead of
// yielding a null value.
json Resource(const char* text) { return json::parse(text); }

TEST(StructuredOutput, SingleObjectReducedAndPrinted) {
  // "phase" stands in both spec and status to show which one survives. apiVersion, kind, labels
  // and uid are there to be dropped.
  const json object = Resource(R"({
    "apiVersion": "compute.example/v1", "kind": "Instance",
    "metadata": {"name": "vm-1", "namespace": "team-a", "labels": {"x": "y"}, "uid": "123"},
    "spec": {"size": "small", "ports": [80, 443], "phase": "from-spec"},
    "status": {"phase": "Running", "ip": "10.0.0.1"}
  })");
  std::ostringstream out;
  // No return code is given here, so the expected SUCCESS is the default of the options.
  ASSERT_TRUE(PrintJson(out, ReduceObject(object), {.message = "created"}).ok());
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"message\": \"created\",\n"
            "    \"result\": {\n"
            "        \"ip\": \"10.0.0.1\",\n"
            "        \"name\": \"vm-1\",\n"
            "        \"phase\": \"from-spec\",\n"
            "        \"ports\": [\n"
            "            80,\n"
            "            443\n"
            "        ],\n"
            "        \"resourceGroup\": \"team-a\",\n"
            "        \"size\": \"small\"\n"
            "    },\n"
            "    \"returnCode\": \"SUCCESS\"\n"
            "}\n");
}

TEST(StructuredOutput, ListKeepsInputOrderAndOmitsEmptyMessage) {
  // "zeta" comes before "alpha" so that sorting the items by name would fail the test. Keys inside
  // each object do come out sorted: "k" precedes "name".
  const json a = Resource(R"({"metadata": {"name": "zeta", "namespace": "g"}, "spec": {}})");
  const json b = Resource(R"({"metadata": {"name": "alpha", "namespace": "g"}, "spec": {"k": 1}})");
  std::ostringstream out;
  ASSERT_TRUE(PrintJson(out, ReducedItems({a, b})).ok());
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"result\": {\n"
            "        \"items\": [\n"
            "            {\n"
            "                \"name\": \"zeta\",\n"
            "                \"resourceGroup\": \"g\"\n"
            "            },\n"
            "            {\n"
            "                \"k\": 1,\n"
            "                \"name\": \"alpha\",\n"
            "                \"resourceGroup\": \"g\"\n"
            "            }\n"
            "        ]\n"
            "    },\n"
            "    \"returnCode\": \"SUCCESS\"\n"
            "}\n");
}

TEST(StructuredOutput, EmptyListGivesEmptyItemsArray) {
  std::ostringstream out;
  // Scripts that loop over result.items need an array even when nothing was found, so neither null
  // nor a missing key will do.
  ASSERT_TRUE(PrintJson(out, ReducedItems({}), {.message = "nothing"}).ok());
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"message\": \"nothing\",\n"
            "    \"result\": {\n"
            "        \"items\": []\n"
            "    },\n"
            "    \"returnCode\": \"SUCCESS\"\n"
            "}\n");
}

TEST(StructuredOutput, SpecWinsOverStatusAndBothOverMetadata) {
  // Each key shows one step of the layering: "name" goes from "real" to "from-status" to
  // "from-spec", resourceGroup stops at the status value because spec has none, and "shared" takes
  // the spec value over the status one.
  const json object = Resource(R"({
    "metadata": {"name": "real", "namespace": "ns"},
    "status": {"name": "from-status", "resourceGroup": "rg-status", "shared": "status"},
    "spec": {"name": "from-spec", "shared": "spec"}
  })");
  const json reduced = ReduceObject(object);
  EXPECT_EQ(reduced, Resource(R"({"name": "from-spec", "resourceGroup": "rg-status", "shared": "spec"})"));
}

TEST(StructuredOutput, MalformedObjectsAreReducedWithoutFailing) {
  struct Case {
    const char* object;
    const char* want;
  };
  // A section that is not an object adds nothing, and a name or namespace that is not a string
  // becomes "". Both keys are present in every result, even for a bare string. Nested values such
  // as {"deep": [true]} are copied whole, not flattened.
  const Case cases[] = {
      {R"({})", R"({"name": "", "resourceGroup": ""})"},
      {R"({"metadata": "oops", "spec": [1, 2], "status": 7})", R"({"name": "", "resourceGroup": ""})"},
      {R"({"metadata": {"name": 5, "namespace": null}, "spec": {"a": 1}})",
       R"({"name": "", "resourceGroup": "", "a": 1})"},
      {R"({"metadata": {"name": "n"}, "status": {"s": {"deep": [true]}}})",
       R"({"name": "n", "resourceGroup": "", "s": {"deep": [true]}})"},
      {R"("not an object")", R"({"name": "", "resourceGroup": ""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReduceObject(Resource(c.object)), Resource(c.want)) << c.object;
  }
  // An empty object is still printed as the result.
  std::ostringstream out;
  // An empty object differs from NoResult, which leaves the "result" key out altogether.
  ASSERT_TRUE(PrintJson(out, json::object()).ok());
  EXPECT_EQ(json::parse(out.str()), Resource(R"({"result": {}, "returnCode": "SUCCESS"})"));
}

TEST(StructuredOutput, EncodingFailureIsWrappedAndPrintsNothing) {
  json object = Resource(R"({"metadata": {"name": "n"}, "spec": {}})");
  // JSON text has no way to write NaN, so it is put in after parsing. nlohmann's own dump would
  // turn it into null, yet an error is expected here.
  object["spec"]["ratio"] = std::nan("");
  std::ostringstream out;
  auto status = PrintJson(out, ReduceObject(object));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "error when marshalling object to json: json: unsupported value: NaN");
  // The stream must stay empty, so a reader never gets half an envelope.
  EXPECT_EQ(out.str(), "");
}

TEST(StructuredOutput, SuccessKeepsEmptyMessage) {
  // A message set to "" is still printed, unlike one that was never set.
  for (const char* message : {"", "done & dusted"}) {
    std::ostringstream out;
    ASSERT_TRUE(PrintJson(out, NoResult{}, {.message = message}).ok());
    const std::string text = std::string(message) == "" ? "" : "done \\u0026 dusted";
    EXPECT_EQ(out.str(), "{\n    \"message\": \"" + text + "\",\n    \"returnCode\": \"SUCCESS\"\n}\n");
  }
}

TEST(StructuredOutput, ErrorEnvelope) {
  std::ostringstream out;
  const util::Error error = util::Error::Wrap("apply failed", util::Error("value must be < 10 for \"replicas\""));
  ASSERT_TRUE(PrintJson(out, NoResult{}, {.return_code = "ERROR", .message = error.message()}).ok());
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"message\": \"apply failed: value must be \\u003c 10 for \\\"replicas\\\"\",\n"
            "    \"returnCode\": \"ERROR\"\n"
            "}\n");

  // With neither message nor result, the return code stands alone.
  std::ostringstream without;
  ASSERT_TRUE(PrintJson(without, NoResult{}, {.return_code = "ERROR"}).ok());
  EXPECT_EQ(without.str(), "{\n    \"returnCode\": \"ERROR\"\n}\n");
}

}  // namespace
}  // namespace orbika::console
