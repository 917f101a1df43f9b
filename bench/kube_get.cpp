// orbika-bench-get: the work of a command that reads one object, and nothing
// else, so its wall time and request count can be set against another client
// doing the same Get. It builds the resource client from the session context
// (reading the server's discovery), gets the Disk NAME and prints its name.
//
//   orbika-bench-get [--config PATH] NAME            one Get
//   orbika-bench-get [--config PATH] --create NAME   creates a small Disk NAME
//                                                    (prepares the object to read)
//
// Exit status 0 on success; otherwise 1 with the error text on standard error.

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/base/cli_config.h"
#include "commands/root.h"
#include "kube/kinds/compute.h"
#include "kube/object.h"
#include "util/context.h"

namespace {

using namespace orbika;

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int Usage() { return Fail("usage: orbika-bench-get [--config PATH] [--create] NAME"); }

}  // namespace

int main(int argc, char** argv) {
  commands::GlobalParams params;
  bool create = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      params.kubeconfig_path = argv[++i];
    } else if (std::strcmp(argv[i], "--create") == 0) {
      create = true;
    } else if (argv[i][0] == '-' || !name.empty()) {
      return Usage();
    } else {
      name = argv[i];
    }
  }
  if (name.empty()) return Usage();
  if (params.kubeconfig_path.empty()) {
    auto path = commands::ConfigPathFromEnvOrDefault();
    if (!path) return Fail(path.error().message());
    params.kubeconfig_path = *path;
  }

  commands::RealIoHelpers helpers;
  commands::CliConfig cli(params, helpers);
  util::Context ctx;
  auto client = cli.K8sClient(ctx);
  if (!client) return Fail(client.error().message());
  auto disks = (*client)->CLI({"compute", "Disk"});

  if (create) {
    kube::Object disk(kube::kinds::compute::kDisk);
    disk.mutable_value()["metadata"]["name"] = name;
    disk.mutable_value()["spec"]["diskSize"]["amount"] = 10;
    disk.mutable_value()["spec"]["diskSize"]["unit"] = "GB";
    disk.mutable_value()["spec"]["diskStorageClass"]["name"] = "persistent";
    auto created = disks.Create(ctx, disk);
    if (!created) return Fail(created.error().message());
    std::printf("%s\n", created->value()["metadata"]["name"].get<std::string>().c_str());
    return 0;
  }

  auto got = disks.GetUnstructured(ctx, name);
  if (!got) return Fail(got.error().message());
  const nlohmann::json& object = *got;
  const nlohmann::json::json_pointer name_at("/metadata/name");
  if (!object.contains(name_at) || !object.at(name_at).is_string()) return Fail("the answer names no object");
  std::printf("%s\n", object.at(name_at).get<std::string>().c_str());
  return 0;
}
