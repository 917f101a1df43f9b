/*
 * Finds the gRPC module on disk, loads it and checks its version before its function table is
 * handed out. The outcome of the first attempt, table or error, is kept for the life of the
 * process.
 */
#include "logs/grpc_module_loader.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orbika::logs {
namespace {

constexpr const char* kModuleName = "orbika-logs.so";

// For an executable /usr/bin/tool this gives /usr/bin/orbika-logs.so, then
// /usr/lib/orbika/orbika-logs.so. When the link cannot be read the list is empty, and Open reports
// the module as not found.
std::vector<std::filesystem::path> Candidates() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = exe.parent_path();
  return {dir / kModuleName, dir.parent_path() / "lib" / "orbika" / kModuleName};
}

util::Result<const OrbikaLogsApi*> Open() {
  std::string reasons;
  for (const auto& path : Candidates()) {
    std::error_code ec;
    // Only a file that does not exist moves the search on; the first one present decides, even
    // when loading it fails.
    if (!std::filesystem::exists(path, ec)) continue;
    // RTLD_LOCAL keeps the gRPC stack's symbols (and the many libraries it
    // brings) from interposing on the program's own.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = dlerror();
      return util::Error(fmt::format("cannot load the gRPC module: {}", text != nullptr ? text : path.string()));
    }
    auto* entry = reinterpret_cast<const OrbikaLogsApi* (*)()>(dlsym(handle, ORBIKA_LOGS_API_SYMBOL));
    const OrbikaLogsApi* api = entry != nullptr ? entry() : nullptr;
    // The version is compared before any function pointer is used, because a different version may
    // lay out the table differently.
    if (api == nullptr || api->abi_version != ORBIKA_LOGS_ABI_VERSION) {
      dlclose(handle);
      return util::Error(
          fmt::format("cannot load the gRPC module: {}: not a module of this program version", path.string()));
    }
    // Never closed: the gRPC library keeps threads of its own running.
    return api;
  }
  return util::Error(fmt::format("cannot load the gRPC module: {} not found beside the executable", kModuleName));
}

}  // namespace

util::Result<const OrbikaLogsApi*> LoadGrpcModule() {
  static std::once_flag once;
  static std::optional<util::Result<const OrbikaLogsApi*>> result;
  // Concurrent first callers wait here for the one attempt, and a failure is not retried.
  std::call_once(once, [] { result.emplace(Open()); });
  return *result;
}

}  // namespace orbika::logs
