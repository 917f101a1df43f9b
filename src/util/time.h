#pragma once
// Points in time as text: the proleptic Gregorian calendar, RFC 3339 parsing
// with the error texts of Go's time.Parse, and the forms the tools write (RFC
// 3339 in UTC or local time, Go's Time.String and log forms, and ages like
// "5m0s").
//
// Contract: every function is pure except the two local-time forms, which read
// the local time zone (TZ). Unix seconds count from 1970-01-01T00:00:00Z
// without leap seconds; conversions to dates floor, so -1 is
// 1969-12-31T23:59:59Z. Years print with at least four digits.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::util {

// --- calendar ---------------------------------------------------------------

// A date and a time of day, in no particular zone.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
};

bool IsLeapYear(std::int64_t year);
// 28..31; `month` must be 1..12.
int DaysInMonth(std::int64_t year, int month);
// Days since 1970-01-01 of a date (negative before it); `month` 1..12, `day`
// 1..DaysInMonth.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
// The date and time of day `unix_seconds` after 1970-01-01T00:00:00.
CivilTime CivilFromUnix(std::int64_t unix_seconds);

// --- points of the system clock ---------------------------------------------

// The system clock counts nanoseconds in 64 bits, from 1677 to 2262. Unix
// seconds beyond about a year inside that range (kMaxClockSeconds) are held
// there, so that a time read from outside input ("exp": 9999999999) never
// overflows when converted, nor when hours are added to it or taken from it.
inline constexpr std::int64_t kMaxClockSeconds = 9223372036LL - 366LL * 24 * 3600;
std::chrono::system_clock::time_point TimeFromUnixSeconds(std::int64_t unix_seconds);
// The same for seconds with a fraction; NaN is the epoch.
std::chrono::system_clock::time_point TimeFromUnixSeconds(double unix_seconds);

// --- RFC 3339 ------------------------------------------------------------------

// A point in time read from RFC 3339 text, with the zone offset it was given in.
struct Timestamp {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;           // 0..999999999
  std::int32_t offset_seconds = 0;  // east of UTC
};

// What ParseRfc3339 takes beyond "2006-01-02T15:04:05[.fraction](Z|±07:00)".
struct Rfc3339Syntax {
  // "t" and "z" for "T" and "Z", as RFC 3339 (section 5.6) allows.
  bool lowercase_letters = false;
  // "," before the fraction as well as ".", as Go's time.Parse allows.
  bool comma_fraction = true;
};

// Parses "2024-05-01T10:00:00Z", "2024-05-01T12:00:00.5+02:00", ...: a
// four-digit year, any number of fraction digits (only the first nine count),
// an offset of at most 23:59. Errors are Go's time.Parse texts:
//   parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot parse "<rest>" as "<element>"
//   parsing time "<text>": extra text: "<rest>"
//   parsing time "<text>": <month|day|hour|minute|second|time zone offset> out of range
// The default syntax is Go's; kube's metav1.Time reading passes its own.
Result<Timestamp> ParseRfc3339(std::string_view text, const Rfc3339Syntax& syntax = {});

// "2023-11-14T22:13:20Z": RFC 3339 in UTC, whole seconds.
std::string FormatRfc3339Utc(std::int64_t unix_seconds);
// The same for a point in time, its fraction of a second dropped (floored).
std::string FormatRfc3339Utc(std::chrono::system_clock::time_point t);

// "2024-05-01T12:00:00.123+02:00" ("...Z" where the offset is zero): RFC 3339
// in the local time zone with milliseconds (truncated towards zero), for log
// lines.
std::string FormatRfc3339LocalMillis(std::chrono::system_clock::time_point t);

// "2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00Z": RFC 3339 in the
// timestamp's own zone ("Z" for offset zero), fractional seconds only when
// non-zero (trailing zeros dropped).
std::string FormatRfc3339Nano(const Timestamp& t);

// "2024-05-01 10:00:00 +0000 UTC", as Go's Time.String: date and time in the
// timestamp's own zone, fractional seconds only when non-zero (trailing zeros
// dropped), the offset, and the zone's name ("UTC" for offset zero, else the
// offset again).
std::string FormatTimestamp(const Timestamp& t);

// --- ages ------------------------------------------------------------------------

// `now - t` rounded to whole seconds (halves away from zero) as "50h3m2s",
// "5m0s", "45s", "0s", with a minus sign when `t` lies in the future.
std::string FormatAge(const Timestamp& t, std::chrono::system_clock::time_point now);

}  // namespace orbika::util
