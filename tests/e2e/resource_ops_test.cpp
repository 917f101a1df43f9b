// Every operation of the resource client against the fake control plane,
// through the session context after a real login: updates and their
// conflicts, the patch forms, server-side apply, deletes, selected lists,
// watches, resource groups as workspaces, and what the client repeats (or
// does not) when the control plane fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/base/cli_config.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/logged_in.h"
#include "kube/client.h"
#include "kube/kinds/compute.h"
#include "kube/kinds/iam_v1alpha3.h"
#include "kube/object.h"
#include "session/kubeconfig.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Drives the operations of a resource handle, mostly on disks, and checks both the client's answer
// and what the fake control plane holds afterwards. The base fixture logs in, SetUp makes a client
// from the context that login left, and Disks() gives the handle the tests work through.
// CreateDisk puts objects in place, DiskNames reads them back, and ApiStatusOf digs the server's
// status out of a wrapped error. Some tests also reset the fake's request counter or plant faults
// in it, which has to happen right before the call being measured.
const kube::CliResource kDisks{"compute", "Disk"};

// Option records with the one or two fields a test sets.
kube::ListOptions FieldSelector(std::string selector) {
  kube::ListOptions options;
  options.field_selector = std::move(selector);
  return options;
}
kube::ListOptions LabelSelector(std::string selector) {
  kube::ListOptions options;
  options.label_selector = std::move(selector);
  return options;
}
// Server-side apply records under the manager's name which fields it owns. Without force, changing
// a field another manager owns is a conflict; with force the ownership moves to this manager.
kube::ApplyOptions ApplyAs(std::string manager, bool force) {
  kube::ApplyOptions options;
  options.field_manager = std::move(manager);
  options.force = force;
  return options;
}
kube::DeleteOptions WithUid(std::string uid) {
  kube::DeleteOptions options;
  // Only the uid is a condition; the second member stays empty and is not compared.
  options.preconditions = kube::Preconditions{uid, std::nullopt};
  return options;
}

// Adds a ready client to the logged-in fixture. The parameters, helpers, context, runner and fake
// platform used here are inherited.
class ResourceOpsTest : public LoggedInTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base only leaves the base's SetUp, so without this wrapper the code
    // below would go on without a login.
    ASSERT_NO_FATAL_FAILURE(LoggedInTest::SetUp());
    cli_.emplace(params_, helpers_);
    auto client = cli_->K8sClient(ctx_);
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = *client;
  }

  kube::ResourceHandle Disks() const { return client_->CLI(kDisks); }

  static json DiskJson(const std::string& name, int amount, const json& labels = nullptr) {
    // The double braces matter: nlohmann::json reads a list of pairs that start with a string as
    // an object, while a lone pair such as {"name", name} would become an array of two strings.
    json disk = {
        {"apiVersion", "compute.orbikalabs.net/v1alpha1"},
        {"kind", "Disk"},
        {"metadata", {{"name", name}}},
        {"spec", {{"diskSize", {{"amount", amount}, {"unit", "GB"}}}, {"diskStorageClass", {{"name", "persistent"}}}}}};
    // A disk made without labels has no labels key at all, which the "!tier" selector and the JSON
    // patch that adds the whole map both build on.
    if (!labels.is_null()) disk["metadata"]["labels"] = labels;
    return disk;
  }

  // Returns the object as the server stored it, with its uid and resource version. A failed create
  // is recorded but does not stop the test, and the caller then gets a null value.
  json CreateDisk(const std::string& name, int amount, const json& labels = nullptr) {
    auto created = Disks().CreateUnstructured(ctx_, DiskJson(name, amount, labels));
    EXPECT_TRUE(created.ok()) << created.error().message();
    return created.ok() ? *created : json();
  }

  // The names of the disks a list with these options returns.
  std::vector<std::string> DiskNames(const kube::ListOptions& options = {}) {
    // Callers compare the names without regard to order.
    auto list = Disks().ListUnstructured(ctx_, options);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> names;
    if (list.ok()) {
      for (const auto& item : list->items) names.push_back(item["metadata"]["name"]);
    }
    return names;
  }

  // Control-plane requests counted by the fake since its last reset.
  int Requests() const { return fake_.Stats()["total"].get<int>(); }

  // A configuration whose current context is moved into the workspace
  // `:<name>` below the organization, with the namespace a resource group has.
  session::Kubeconfig WorkspaceConfig(const std::string& name) const {
    // Only the loaded copy is changed, so the file and client_ stay in the organization's
    // workspace. For "rg1" the server gains ":rg1" and the namespace becomes "rg1".
    auto config = session::LoadKubeconfig(orbika_.config_path());
    EXPECT_TRUE(config.ok());
    config->FindCluster("acme|custom")->server += ":" + name;
    config->FindContext("acme|alice|custom")->namespace_name = name;
    return *config;
  }

  std::optional<commands::CliConfig> cli_;
  // Works in the organization's workspace for the whole test, also while a test holds a second
  // client for a resource group.
  std::shared_ptr<kube::K8sClient> client_;
};

// The API status at the bottom of an error, or a failure naming the error.
const util::Error& ApiStatusOf(const util::Error& err) {
  // The returned reference points into err, so the result that owns the error must outlive it.
  // When there is no status, err itself comes back and the caller's checks can still run after the
  // recorded failure.
  const util::Error* status = err.Find(util::ErrorKind::kApiStatus);
  if (status == nullptr) {
    ADD_FAILURE() << "no API status in: " << err.message();
    return err;
  }
  return *status;
}

TEST_F(ResourceOpsTest, TypedUpdateWritesAndAStaleResourceVersionIsAConflict) {
  CreateDisk("d1", 10);
  kube::Object current(kube::kinds::compute::kDisk);
  ASSERT_TRUE(Disks().Get(ctx_, "d1", current).ok());
  ASSERT_FALSE(current.GetResourceVersion().empty());
  // Keeps the resource version of the first read. The update below moves the server past it, which
  // is what makes this copy stale.
  kube::Object stale = current;

  current.mutable_value()["spec"]["diskSize"]["amount"] = 20;
  auto updated = Disks().Update(ctx_, current);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->value()["spec"]["diskSize"]["amount"], 20);
  // The create gave generation 1 and the changed spec raises it to 2.
  EXPECT_EQ(updated->GetGeneration(), 2);
  EXPECT_NE(updated->GetResourceVersion(), stale.GetResourceVersion());
  EXPECT_EQ(current.GetResourceVersion(), stale.GetResourceVersion()) << "the caller's object is not changed";

  stale.mutable_value()["spec"]["diskSize"]["amount"] = 99;
  auto conflict = Disks().Update(ctx_, stale);
  ASSERT_FALSE(conflict.ok());
  const util::Error& status = ApiStatusOf(conflict.error());
  EXPECT_EQ(status.status_reason(), "Conflict");
  EXPECT_EQ(status.status_code(), 409);

  auto stored = Disks().GetUnstructured(ctx_, "d1");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["spec"]["diskSize"]["amount"], 20) << "the refused update changed nothing";

  // Without a resource version the write is unconditional; an absent object
  // is not created by it.
  stale.SetResourceVersion("");
  // The same object that was just refused now overwrites the stored 20 with its 99, since there is
  // no version left to compare.
  EXPECT_TRUE(Disks().Update(ctx_, stale).ok());
  stale.SetName("absent");
  auto absent = Disks().Update(ctx_, stale);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(ApiStatusOf(absent.error()).status_reason(), "NotFound");
}

TEST_F(ResourceOpsTest, PatchForms) {
  struct Case {
    const char* name;
    kube::PatchType type;
    const char* patch;
  };
  // Three ways to ask for the same result, so one set of checks serves them all. The JSON form
  // first tests that the amount is still 10, then adds the labels map as a whole because the new
  // disk has none.
  const Case cases[] = {
      {"merge", kube::PatchType::kMerge, R"({"spec":{"diskSize":{"amount":30}},"metadata":{"labels":{"p":"x"}}})"},
      {"json", kube::PatchType::kJson,
       R"([{"op":"test","path":"/spec/diskSize/amount","value":10},
           {"op":"replace","path":"/spec/diskSize/amount","value":30},
           {"op":"add","path":"/metadata/labels","value":{"p":"x"}}])"},
      {"strategic", kube::PatchType::kStrategicMerge,
       R"({"spec":{"diskSize":{"amount":30}},"metadata":{"labels":{"p":"x"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each form gets a disk of its own, so the starting amount is 10 every time. The steps after
    // the loop go on with p-merge and p-json.
    std::string name = std::string("p-") + c.name;
    CreateDisk(name, 10);
    auto patched = Disks().PatchUnstructured(ctx_, name, c.type, c.patch);
    ASSERT_TRUE(patched.ok()) << patched.error().message();
    EXPECT_EQ((*patched)["spec"]["diskSize"], (json{{"amount", 30}, {"unit", "GB"}}));
    EXPECT_EQ((*patched)["metadata"]["labels"], (json{{"p", "x"}}));
    EXPECT_EQ((*patched)["metadata"]["generation"], 2);
    EXPECT_EQ((*patched)["spec"]["diskStorageClass"]["name"], "persistent") << "untouched fields stay";
  }

  // The typed form fills its target from the answer, replacing what it held.
  kube::Object target(kube::kinds::compute::kDisk);
  target.mutable_value()["spec"]["diskSize"]["unit"] = "TB";
  // The server's disk has no such label, so it would survive if the answer were merged into the
  // target instead of replacing its content.
  target.mutable_value()["metadata"]["labels"]["stale"] = "yes";
  ASSERT_TRUE(
      Disks().Patch(ctx_, "p-merge", kube::PatchType::kMerge, R"({"spec":{"diskSize":{"amount":40}}})", target).ok());
  EXPECT_EQ(target.GetName(), "p-merge");
  EXPECT_EQ(target.value()["spec"]["diskSize"]["amount"], 40);
  EXPECT_EQ(target.value()["spec"]["diskSize"]["unit"], "GB");
  EXPECT_EQ(target.value()["metadata"]["labels"], (nlohmann::ordered_json{{"p", "x"}}));

  // A JSON patch whose test fails is refused as a whole; an absent object is
  // not found.
  auto failed = Disks().PatchUnstructured(ctx_, "p-json", kube::PatchType::kJson,
                                          R"([{"op":"replace","path":"/spec/diskSize/amount","value":50},
                                              {"op":"test","path":"/spec/diskSize/unit","value":"TB"}])");
  ASSERT_FALSE(failed.ok());
  // Any error code will do here; what counts is the unchanged amount checked next.
  EXPECT_GE(ApiStatusOf(failed.error()).status_code(), 400);
  auto stored = Disks().GetUnstructured(ctx_, "p-json");
  ASSERT_TRUE(stored.ok());
  // The replace to 50 comes first in the patch, and the unit is GB, so the test after it fails. An
  // amount still at 30 shows that the earlier step was not kept.
  EXPECT_EQ((*stored)["spec"]["diskSize"]["amount"], 30);
  auto absent = Disks().PatchUnstructured(ctx_, "absent", kube::PatchType::kMerge, "{}");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(ApiStatusOf(absent.error()).status_reason(), "NotFound");
}

TEST_F(ResourceOpsTest, ApplyCreatesThenKeepsOrRaisesTheGeneration) {
  const kube::ApplyOptions ours = ApplyAs("orbika-cli", true);
  // No disk a1 exists yet, so this apply creates it and makes orbika-cli the owner of its fields.
  auto created = Disks().ApplyUnstructured(ctx_, "a1", DiskJson("a1", 10), ours);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ((*created)["metadata"]["generation"], 1);
  EXPECT_FALSE((*created)["metadata"]["uid"].get<std::string>().empty());

  auto same = Disks().ApplyUnstructured(ctx_, "a1", DiskJson("a1", 10), ours);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ((*same)["metadata"]["generation"], 1);
  // An apply that changes nothing is not a write: even the resource version stays, not just the
  // generation.
  EXPECT_EQ((*same)["metadata"]["resourceVersion"], (*created)["metadata"]["resourceVersion"]);

  auto changed = Disks().ApplyUnstructured(ctx_, "a1", DiskJson("a1", 20), ours);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ((*changed)["metadata"]["generation"], 2);
  EXPECT_EQ((*changed)["spec"]["diskSize"]["amount"], 20);

  // The typed form: same wire request, a new typed object back.
  kube::Object disk(kube::kinds::compute::kDisk);
  ASSERT_TRUE(disk.Fill(DiskJson("a1", 30)).ok());
  auto typed = Disks().Apply(ctx_, "a1", disk, ours);
  ASSERT_TRUE(typed.ok()) << typed.error().message();
  // The third distinct amount, 10, 20, then 30, gives generation 3; the repeated apply in between
  // did not count.
  EXPECT_EQ(typed->GetGeneration(), 3);
  EXPECT_EQ(typed->value()["spec"]["diskSize"]["amount"], 30);
  EXPECT_TRUE(disk.GetUid().empty()) << "the caller's object is not changed";

  // Another manager changing a field we own conflicts unless it forces; our
  // forced apply takes the field back.
  const kube::ApplyOptions theirs = ApplyAs("someone-else", false);
  // Only the amount differs from what is stored, 40 against 30, and orbika-cli owns it. Applying
  // equal values would not be a conflict.
  auto conflict = Disks().ApplyUnstructured(ctx_, "a1", DiskJson("a1", 40), theirs);
  ASSERT_FALSE(conflict.ok());
  const util::Error& status = ApiStatusOf(conflict.error());
  EXPECT_EQ(status.status_reason(), "Conflict");
  EXPECT_EQ(status.status_code(), 409);
  EXPECT_THAT(status.message(), HasSubstr("conflict with \"orbika-cli\""));
  auto forced = Disks().ApplyUnstructured(ctx_, "a1", DiskJson("a1", 40), ApplyAs("someone-else", true));
  ASSERT_TRUE(forced.ok()) << forced.error().message();
  EXPECT_EQ((*forced)["spec"]["diskSize"]["amount"], 40);
  // The amount now belongs to someone-else, so this succeeds only because ours is set to force.
  auto back = Disks().ApplyUnstructured(ctx_, "a1", DiskJson("a1", 30), ours);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)["spec"]["diskSize"]["amount"], 30);

  // An object that lists managed fields never reaches the server.
  json managed = DiskJson("a1", 50);
  managed["metadata"]["managedFields"] = json::array({{{"manager", "orbika-cli"}}});
  // The count starts at zero right before the call, so zero afterwards proves the refusal came
  // from the client itself.
  fake_.ResetStats();
  EXPECT_FALSE(Disks().ApplyUnstructured(ctx_, "a1", managed, ours).ok());
  EXPECT_EQ(Requests(), 0);
}

TEST_F(ResourceOpsTest, DeletesAndSelectedLists) {
  CreateDisk("d1", 10, {{"tier", "a"}});
  CreateDisk("d2", 10, {{"tier", "a"}});
  CreateDisk("d3", 10, {{"tier", "b"}});
  // Kept for its uid, which the delete with a matching precondition needs.
  json d4 = CreateDisk("d4", 10);

  struct Case {
    kube::ListOptions options;
    std::vector<std::string> names;
  };
  // The negated forms differ: "metadata.name!=d2" keeps every other disk, while "!tier" picks
  // objects that lack the label, here only d4.
  const Case cases[] = {
      {FieldSelector("metadata.name=d2"), {"d2"}},
      {FieldSelector("metadata.name!=d2"), {"d1", "d3", "d4"}},
      {FieldSelector("metadata.name=none"), {}},
      {LabelSelector("tier=a"), {"d1", "d2"}},
      {LabelSelector("!tier"), {"d4"}},
  };
  for (const auto& c : cases) {
    // Each case sets one of the two selectors, so joining them gives just that one.
    SCOPED_TRACE(c.options.field_selector + c.options.label_selector);
    EXPECT_THAT(DiskNames(c.options), UnorderedElementsAreArray(c.names));
  }
  auto one = Disks().ListUnstructured(ctx_, FieldSelector("metadata.name=d2"));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->items.size(), 1u);
  // Kubernetes lists usually name the version and kind once for the whole list; here each item
  // must carry its own so that it can be used by itself.
  EXPECT_EQ(one->items[0]["apiVersion"], "compute.orbikalabs.net/v1alpha1");
  EXPECT_EQ(one->items[0]["kind"], "Disk");
  EXPECT_FALSE(one->metadata.value("resourceVersion", "").empty());

  // Preconditions that do not hold keep the object.
  auto wrong_uid = Disks().Delete(ctx_, "d4", WithUid("not-the-uid"));
  ASSERT_FALSE(wrong_uid.ok());
  EXPECT_EQ(ApiStatusOf(wrong_uid.error()).status_code(), 409);
  // The refused delete must have left d4 in place, otherwise the next one could not succeed.
  ASSERT_TRUE(Disks().GetUnstructured(ctx_, "d4").ok());

  auto deleted = Disks().Delete(ctx_, "d4", WithUid(d4["metadata"]["uid"].get<std::string>()));
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  auto gone = Disks().GetUnstructured(ctx_, "d4");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(ApiStatusOf(gone.error()).status_reason(), "NotFound");
  EXPECT_EQ(ApiStatusOf(gone.error()).status_code(), 404);
  // Deleting an absent object is reported as NotFound, not taken as success.
  auto again = Disks().Delete(ctx_, "d4");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ApiStatusOf(again.error()).status_reason(), "NotFound");

  // The collection delete removes only what the selector picks.
  auto collection = Disks().DeleteCollection(ctx_, {}, LabelSelector("tier=a"));
  ASSERT_TRUE(collection.ok()) << collection.error().message();
  // d1 and d2 match the selector and d4 went before, which leaves d3.
  EXPECT_THAT(DiskNames(), UnorderedElementsAreArray({"d3"}));
}

TEST_F(ResourceOpsTest, DryRunDeletesKeepEverything) {
  CreateDisk("d1", 10, {{"tier", "a"}});
  CreateDisk("d2", 10, {{"tier", "a"}});
  kube::DeleteOptions dry_run;
  dry_run.dry_run = {"All"};
  // The dry-run flag travels in the delete options body, as for every delete.
  EXPECT_TRUE(Disks().Delete(ctx_, "d1", dry_run).ok());
  EXPECT_THAT(DiskNames(), UnorderedElementsAreArray({"d1", "d2"})) << "after a dry-run delete";
  // The selector matches both disks, so a delete that ignored the flag would leave an empty list.
  EXPECT_TRUE(Disks().DeleteCollection(ctx_, dry_run, LabelSelector("tier=a")).ok());
  EXPECT_THAT(DiskNames(), UnorderedElementsAreArray({"d1", "d2"})) << "after a dry-run delete of the collection";
}

TEST_F(ResourceOpsTest, WatchDeliversChangesInOrderAndEndsOnCancel) {
  CreateDisk("w1", 10);
  // A derived context lets the test cancel the watch alone; ctx_ stays usable for the creates,
  // patches and deletes in between.
  util::Context watch_ctx = util::Context::WithCancel(ctx_);
  auto stream = Disks().Watch(watch_ctx, {});
  ASSERT_TRUE(stream.ok()) << stream.error().message();

  // Next has three outcomes: an error, an empty value at the end of the stream, or an event. The
  // first two become "<end>", so the checks on the type fail plainly and no missing event is read.
  auto next = [&]() -> std::pair<std::string, json> {
    auto event = (*stream)->Next();
    EXPECT_TRUE(event.ok()) << event.error().message();
    if (!event.ok() || !*event) return {"<end>", json()};
    return {(*event)->type, (*event)->object};
  };

  // The existing object first: once it arrives the watch is established and
  // every later change must be seen.
  std::string type;
  json object;
  std::tie(type, object) = next();
  EXPECT_EQ(type, "ADDED");
  EXPECT_EQ(object["metadata"]["name"], "w1");

  // All three changes are made before the stream is read again, so none may be lost while nobody
  // is reading. The expected order is w2 added, w1 modified, w2 deleted.
  CreateDisk("w2", 10);
  ASSERT_TRUE(
      Disks().PatchUnstructured(ctx_, "w1", kube::PatchType::kMerge, R"({"spec":{"diskSize":{"amount":11}}})").ok());
  ASSERT_TRUE(Disks().Delete(ctx_, "w2").ok());

  std::tie(type, object) = next();
  EXPECT_EQ(type, "ADDED");
  EXPECT_EQ(object["metadata"]["name"], "w2");
  std::tie(type, object) = next();
  EXPECT_EQ(type, "MODIFIED");
  EXPECT_EQ(object["metadata"]["name"], "w1");
  EXPECT_EQ(object["spec"]["diskSize"]["amount"], 11);
  std::tie(type, object) = next();
  EXPECT_EQ(type, "DELETED");
  EXPECT_EQ(object["metadata"]["name"], "w2");

  // Cancelling ends the open request; the stream reports the cancellation.
  watch_ctx.Cancel();
  // A cancelled stream must return an error of its own kind and not the empty value of a normal
  // end, so callers can tell the two apart.
  auto end = (*stream)->Next();
  ASSERT_FALSE(end.ok()) << "an event after the cancel: " << (end.ok() && *end ? (*end)->type : "end of stream");
  EXPECT_TRUE(end.error().Is(util::ErrorKind::kCanceled)) << end.error().message();
}

TEST_F(ResourceOpsTest, CallbackWatchEndsWhenTheReceiverStopsOrTheContextIsCancelled) {
  CreateDisk("w1", 10);
  CreateDisk("w2", 10);

  // The receiver stops after the first event: a clean end.
  int seen = 0;
  // The first event raises seen to 1, and 1 < 1 is false, which asks the watch to stop. The second
  // disk is there to show that nothing more is delivered after that.
  auto stopped = Disks().Watch(ctx_, {}, [&](const kube::WatchEvent&) { return ++seen < 1; });
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(seen, 1);

  // A cancel from another thread while the stream is idle.
  util::Context watch_ctx = util::Context::WithCancel(ctx_);
  std::vector<std::string> names;
  std::thread canceller;
  // The selector lets only w2 through, and the receiver always asks for more, so once that event
  // has arrived only the cancel can end the call.
  auto cancelled = Disks().Watch(watch_ctx, FieldSelector("metadata.name=w2"), [&](const kube::WatchEvent& e) {
    names.push_back(e.object["metadata"]["name"]);
    // The thread starts once, on the first event. It captures a copy of the context, so the test
    // depends on copies sharing one cancellation.
    if (!canceller.joinable()) canceller = std::thread([watch_ctx] { watch_ctx.Cancel(); });
    return true;
  });
  // Joined before the assertions: one of them may leave the test early, and destroying a thread
  // that is still joinable ends the whole process.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(util::ErrorKind::kCanceled)) << cancelled.error().message();
  EXPECT_EQ(names, std::vector<std::string>{"w2"});
}

TEST_F(ResourceOpsTest, AResourceGroupIsAWorkspaceOfItsOwn) {
  // A workspace that does not exist is reported as forbidden, not as missing, and making the
  // client already fails.
  auto before = cli_->K8sClientFromKubeconfig(ctx_, WorkspaceConfig("rg1"));
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().Is(util::ErrorKind::kForbidden)) << before.error().message();

  kube::Object group(kube::kinds::iam_v1alpha3::kResourceGroup);
  group.SetName("rg1");
  auto created = client_->CLI({"iam", "ResourceGroup"}).Create(ctx_, group);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->Kind(), "ResourceGroup");
  EXPECT_EQ(created->ApiVersion(), "iam.orbikalabs.net/v1alpha3");
  EXPECT_EQ(created->value()["status"]["fullPath"], "/rg1");
  EXPECT_EQ(created->value()["status"]["organization"], "acme");

  // The same configuration that was refused above works now, so creating the group is what made
  // the workspace.
  auto child = cli_->K8sClientFromKubeconfig(ctx_, WorkspaceConfig("rg1"));
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ((*child)->Namespace(), "rg1");
  auto in_child = (*child)->CLI(kDisks).CreateUnstructured(ctx_, DiskJson("inner", 10));
  ASSERT_TRUE(in_child.ok()) << in_child.error().message();
  EXPECT_EQ((*in_child)["metadata"]["namespace"], "rg1");
  // DiskNames goes through client_, which still works in the organization's workspace.
  EXPECT_TRUE(DiskNames().empty()) << "the organization's workspace does not hold the child's objects";

  ASSERT_TRUE(client_->CLI({"iam", "ResourceGroup"}).Delete(ctx_, "rg1").ok());
  auto after = cli_->K8sClientFromKubeconfig(ctx_, WorkspaceConfig("rg1"));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(util::ErrorKind::kForbidden)) << after.error().message();
}

TEST_F(ResourceOpsTest, WhatTheClientRepeatsWhenTheControlPlaneFails) {
  struct Case {
    const char* name;
    json fault;
    bool put;    // an update of d1, else a get of it
    int status;  // the failure's API status code; 0: succeeds, -1: fails without an answer
    int requests;
  };
  // The request count includes the first try. Without "times" a fault strikes once, so a repeated
  // call takes 2 requests. Ten 429 answers are followed by a success on request 11; with eleven
  // the client gives up after the same 11 requests and returns the last 429. A 503 is repeated
  // only when it carries Retry-After, and a broken answer only for the GET.
  const Case cases[] = {
      {"503 with Retry-After", {{"method", "GET"}, {"status", 503}, {"retry_after", 1}}, false, 0, 2},
      {"503 without Retry-After", {{"method", "GET"}, {"status", 503}}, false, 503, 1},
      {"500 with Retry-After, PUT", {{"method", "PUT"}, {"status", 500}, {"retry_after", 0}}, true, 0, 2},
      {"429 with Retry-After 10 times", {{"status", 429}, {"retry_after", 0}, {"times", 10}}, false, 0, 11},
      {"429 with Retry-After 11 times", {{"status", 429}, {"retry_after", 0}, {"times", 11}}, false, 429, 11},
      {"409 is not repeated", {{"method", "PUT"}, {"status", 409}, {"retry_after", 0}}, true, 409, 1},
      {"truncated GET", {{"method", "GET"}, {"truncate_body", true}}, false, 0, 2},
      {"truncated PUT", {{"method", "PUT"}, {"truncate_body", true}}, true, -1, 1},
  };
  json disk = CreateDisk("d1", 10);
  // Makes each update unconditional. With the version from the create, the updates after the first
  // successful one would be refused as stale, whatever fault was planted.
  disk["metadata"].erase("resourceVersion");
  int amount = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    // Limits the fault to requests for this one disk, so discovery or other calls cannot use it
    // up.
    fault["path_suffix"] = "/disks/d1";
    fake_.PatchConfig({{"kcp_faults", json::array({fault})}});
    // Reset after the fault is in place, so the count covers just the one call below and its
    // repeats.
    fake_.ResetStats();
    util::Status result = util::Ok();
    if (c.put) {
      // Each PUT case writes a new amount: 11 for the 500, 12 for the 409 and 13 for the truncated
      // answer. The stored value then tells which write went through.
      disk["spec"]["diskSize"]["amount"] = ++amount;
      auto updated = Disks().UpdateUnstructured(ctx_, disk);
      if (!updated.ok()) result = updated.error();
    } else {
      auto got = Disks().GetUnstructured(ctx_, "d1");
      if (!got.ok()) result = got.error();
    }
    EXPECT_EQ(Requests(), c.requests);
    if (c.status == 0) {
      EXPECT_TRUE(result.ok()) << result.error().message();
    } else if (c.status > 0) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(ApiStatusOf(result.error()).status_code(), c.status) << result.error().message();
    } else {
      ASSERT_FALSE(result.ok());
      // The connection broke before a full answer arrived, so there is no API status to report.
      EXPECT_FALSE(result.error().Is(util::ErrorKind::kApiStatus)) << result.error().message();
    }
    // Removes whatever is left of the fault, so the next case and the final read start without
    // one.
    fake_.PatchConfig({{"kcp_faults", json::array()}});
  }

  // The truncated PUT was carried out although the client saw no answer:
  // the reason a write is not repeated after a broken connection.
  auto stored = Disks().GetUnstructured(ctx_, "d1");
  ASSERT_TRUE(stored.ok());
  // Expects 13, the amount sent by the last case. The refused 12 was never stored, and a lost
  // write would have left 11.
  EXPECT_EQ((*stored)["spec"]["diskSize"]["amount"], amount);
}

}  // namespace
}  // namespace orbika::testing
