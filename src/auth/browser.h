#pragma once
// Opening a URL with the desktop's default handler.

#include <chrono>
#include <string>

#include "util/result.h"

namespace orbika::auth {

// Runs the platform's URL opener ("xdg-open URL"; "open URL" on macOS), found
// through PATH, with the URL as its one argument (no shell) and its standard
// streams on /dev/null. Succeeds when the opener exits with status 0. An opener
// still running after `wait` is stopped, reaped and counted as a failure.
util::Status OpenInBrowser(const std::string& url, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace orbika::auth
