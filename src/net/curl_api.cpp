#include "net/curl_api.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

namespace orbika::net {
namespace {

// The runtime name of the library (the development symlink libcurl.so need not
// exist where the program runs).
constexpr const char* kCurlLibrary = "libcurl.so.4";

util::Error LoadError(std::string_view reason) { return util::Error(fmt::format("cannot load libcurl: {}", reason)); }

std::string LastDlError(std::string_view fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& slot, std::optional<util::Error>& error) {
  if (error) return false;
  dlerror();
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    error = LoadError(LastDlError(fmt::format("{}: symbol not found", name)));
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

util::Result<CurlApi> OpenCurlLibrary(const char* file) {
  // RTLD_LOCAL keeps libcurl's dependencies (TLS, compression, ...) out of the
  // global namespace, so they cannot interpose on the program's own symbols.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return LoadError(LastDlError(fmt::format("{}: cannot open", file)));

  CurlApi api;
  std::optional<util::Error> error;
  Resolve(handle, "curl_global_init", api.global_init, error);
  Resolve(handle, "curl_easy_init", api.easy_init, error);
  Resolve(handle, "curl_easy_cleanup", api.easy_cleanup, error);
  Resolve(handle, "curl_easy_reset", api.easy_reset, error);
  Resolve(handle, "curl_easy_setopt", api.easy_setopt, error);
  Resolve(handle, "curl_easy_getinfo", api.easy_getinfo, error);
  Resolve(handle, "curl_easy_strerror", api.easy_strerror, error);
  Resolve(handle, "curl_multi_init", api.multi_init, error);
  Resolve(handle, "curl_multi_cleanup", api.multi_cleanup, error);
  Resolve(handle, "curl_multi_add_handle", api.multi_add_handle, error);
  Resolve(handle, "curl_multi_remove_handle", api.multi_remove_handle, error);
  Resolve(handle, "curl_multi_perform", api.multi_perform, error);
  Resolve(handle, "curl_multi_poll", api.multi_poll, error);
  Resolve(handle, "curl_multi_info_read", api.multi_info_read, error);
  Resolve(handle, "curl_multi_strerror", api.multi_strerror, error);
  Resolve(handle, "curl_slist_append", api.slist_append, error);
  Resolve(handle, "curl_slist_free_all", api.slist_free_all, error);
  Resolve(handle, "curl_url", api.url, error);
  Resolve(handle, "curl_url_cleanup", api.url_cleanup, error);
  Resolve(handle, "curl_url_set", api.url_set, error);
  Resolve(handle, "curl_url_get", api.url_get, error);
  Resolve(handle, "curl_free", api.free, error);
  if (error) {
    dlclose(handle);
    return *error;
  }
  // On success the handle is deliberately never closed: the functions stay in
  // use until the process ends, and libcurl does not support being unloaded.
  return api;
}

util::Result<const CurlApi*> LoadCurl() {
  // Filled once, read-only afterwards: the outcome of the first attempt is the
  // outcome for the whole process.
  static std::once_flag once;
  static CurlApi api;
  static std::optional<util::Error> failure;
  std::call_once(once, [] {
    auto opened = OpenCurlLibrary(kCurlLibrary);
    if (!opened) {
      failure = opened.error();
      return;
    }
    CURLcode code = opened->global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      failure = LoadError(fmt::format("global initialisation failed: {}", opened->easy_strerror(code)));
      return;
    }
    api = *opened;
  });
  if (failure) return *failure;
  return &api;
}

}  // namespace orbika::net
