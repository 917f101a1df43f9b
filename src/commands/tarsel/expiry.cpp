#include "commands/tarsel/expiry.h"

#include <fmt/format.h>

#include <string>

#include "util/ascii.h"

namespace orbika::commands::tarsel {
util::Result<util::Timestamp> ParseExpiry(std::string_view text) {
  std::string_view value = util::TrimAsciiSpace(text);
  if (auto rfc3339 = util::ParseRfc3339(value); rfc3339) return rfc3339;
  // The date-time and date forms, read as the RFC 3339 text they stand for.
  if (value.size() >= 19 && value[10] == ' ') {
    std::string as_rfc3339 = std::string(value.substr(0, 10)) + "T" + std::string(value.substr(11)) + "Z";
    if (auto date_time = util::ParseRfc3339(as_rfc3339); date_time) return date_time;
  }
  if (value.size() == 10) {
    if (auto date = util::ParseRfc3339(std::string(value) + "T00:00:00Z"); date) return date;
  }
  return util::Error(fmt::format(
      "invalid time format `{}` must be one of: 2006-01-02T15:04:05Z07:00, 2006-01-02 15:04:05, 2006-01-02", value));
}

std::chrono::system_clock::time_point ExpiryTimePoint(const util::Timestamp& expiry) {
  using Clock = std::chrono::system_clock;
  using std::chrono::duration_cast;
  // The clock counts nanoseconds in 64 bits, from 1677 to 2262: an expiry
  // outside that range is kept as the clock's first or last point.
  constexpr int64_t kLimit = duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (expiry.unix_seconds >= kLimit) return Clock::time_point::max();
  if (expiry.unix_seconds < -kLimit) return Clock::time_point::min();
  return Clock::time_point(duration_cast<Clock::duration>(std::chrono::seconds(expiry.unix_seconds) +
                                                          std::chrono::nanoseconds(expiry.nanos)));
}

}  // namespace orbika::commands::tarsel
