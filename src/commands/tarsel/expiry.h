#pragma once
// The forms `tarsel apikey create --expires-at` takes. Kept apart from the
// command so the parsing needs nothing but the time functions.

#include <chrono>
#include <string_view>

#include "util/result.h"
#include "util/time.h"

namespace orbika::commands::tarsel {

// An expiry as typed, white space around it ignored, in the first form that
// fits: RFC 3339 (its zone and fraction kept), "2006-01-02 15:04:05" (UTC),
// "2006-01-02" (midnight UTC). Otherwise
// "invalid time format `<text>` must be one of: <the three layouts>".
util::Result<util::Timestamp> ParseExpiry(std::string_view text);

// The point in time of a parsed expiry, as the flag's own variable keeps it;
// beyond the clock's range (1677 to 2262) its first or last point.
std::chrono::system_clock::time_point ExpiryTimePoint(const util::Timestamp& expiry);

}  // namespace orbika::commands::tarsel
