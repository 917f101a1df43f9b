#pragma once
// libcurl, loaded when the first request needs it.
//
// The program does not link libcurl: its dependency chain costs more at start-up
// than most commands spend in total, and only commands that talk to the network
// need it. LoadCurl() opens the shared library once per process (thread-safe),
// resolves the functions the HTTP client calls and runs curl_global_init; later
// calls return the same table, or the same error when loading failed.
//
// <curl/curl.h> is still the source of the types and constants; the table's
// members have the exact types of the functions they stand for (variadic ones
// stay variadic), so calls through it read like direct calls.

#include <curl/curl.h>

#include "util/result.h"

namespace orbika::net {

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  // The URL parser, which resolves a redirect's Location against the request.
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The process-wide table, loaded and initialised on first use. Fails with
// "cannot load libcurl: <reason>" when the library or one of its functions is
// missing, or when its global initialisation fails.
util::Result<const CurlApi*> LoadCurl();

// Opens `file` and resolves the table from it without caching or initialising
// anything; the handle stays open on success. LoadCurl() is built on it.
util::Result<CurlApi> OpenCurlLibrary(const char* file);

}  // namespace orbika::net
