// Calendar arithmetic, RFC 3339 parsing and the time forms the tools write.
#include "util/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace orbika::util {
namespace {

using std::chrono::system_clock;

// Builds a clock time from RFC 3339 text, with `plus` added on top. The fraction is carried
// separately from the seconds: "2024-05-01T10:00:00.0429Z" becomes 1714557600 s plus 42900000 ns.
system_clock::time_point At(std::string_view rfc3339, std::chrono::milliseconds plus = {}) {
  auto t = ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  // The sum has nanosecond resolution or finer, so it converts to the return type where
  // system_clock itself ticks in nanoseconds, as in libstdc++.
  return system_clock::time_point(std::chrono::seconds(t->unix_seconds)) + std::chrono::nanoseconds(t->nanos) + plus;
}

TEST(CalendarTest, DaysAndDatesConvertBothWays) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // 2000-01-01 is day 10957; 31 days of January and 29 of February bring the count to 11017, so
  // this value depends on 2000 being a leap year.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(0, 1, 1), -719528);
  // Every day of four centuries, leap days included, and back.
  std::int64_t expected = DaysFromCivil(1900, 1, 1);
  // `expected` grows by one per day and is never recomputed. A wrong month length would therefore
  // put it out of step with DaysFromCivil at the start of the next month. 400 years is a full
  // cycle of the Gregorian leap rule, with 1900 a common year and 2000 a leap year.
  for (std::int64_t year = 1900; year < 2300; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= DaysInMonth(year, month); ++day) {
        ASSERT_EQ(DaysFromCivil(year, month, day), expected) << year << "-" << month << "-" << day;
        // 3723 seconds are 1 h 2 min 3 s, so the time of day must come out the same on each date,
        // also for the negative day numbers before 1970.
        const CivilTime c = CivilFromUnix(expected * 86400 + 3723);
        ASSERT_EQ(c.year, year);
        ASSERT_EQ(c.month, month);
        ASSERT_EQ(c.day, day);
        ASSERT_EQ(c.hour, 1);
        ASSERT_EQ(c.minute, 2);
        ASSERT_EQ(c.second, 3);
        ++expected;
      }
    }
  }
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
}

// One second before the epoch belongs to day -1 with 86399 seconds of it gone, which is 23:59:59.
// Division that truncates toward zero would give day 0 and a negative second instead.
TEST(CalendarTest, SecondsBeforeTheEpochFloor) {
  const CivilTime c = CivilFromUnix(-1);
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 59);
}

TEST(ParseRfc3339Test, TimestampsPrintInTheZoneTheyWereGivenIn) {
  struct Case {
    std::string_view text;
    std::string printed;
    std::int64_t unix_seconds;
  };
  // The first three texts name the same instant: 12:00 at +02:00 and 04:30 at -05:30 are both
  // 10:00 UTC. The printed form keeps the given offset and drops trailing zeros of the fraction,
  // so ".250" prints as ".25" and ".000" vanishes. A zero offset is named "UTC"; for the others
  // the offset stands in the name's place too.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00 +0000 UTC", 1714557600},
      {"2024-05-01T12:00:00.250+02:00", "2024-05-01 12:00:00.25 +0200 +0200", 1714557600},
      {"2024-05-01T04:30:00.000000001-05:30", "2024-05-01 04:30:00.000000001 -0530 -0530", 1714557600},
      {"2024-02-29T23:59:59.000Z", "2024-02-29 23:59:59 +0000 UTC", 1709251199},
      {"1969-12-31T23:59:59Z", "1969-12-31 23:59:59 +0000 UTC", -1},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    // The fraction is not part of unix_seconds, which is why the rows with .250 and .000000001
    // expect the same number as the first.
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(FormatTimestamp(*t), c.printed) << c.text;
  }
}

TEST(ParseRfc3339Test, BadTextNamesWhereItFailed) {
  // Text that does not fit the layout is reported with the unread rest and the layout piece
  // expected there: after "2024-05-01" the rest is " 10:00:00Z" and the piece is "T". An empty
  // rest means the text ended too soon. Values that fit the layout but not the calendar or clock,
  // and text left over after the zone, get a shorter message without the layout.
  const std::pair<std::string_view, std::string> cases[] = {
      {"yesterday", R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"2024-05-01 10:00:00Z",
       R"(parsing time "2024-05-01 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")"},
      {"2024-05-01T10:00:00",
       R"(parsing time "2024-05-01T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T10:00:00+0200",
       R"(parsing time "2024-05-01T10:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-05-01T10:00:00Zjunk", R"(parsing time "2024-05-01T10:00:00Zjunk": extra text: "junk")"},
      {"2024-13-01T10:00:00Z", R"(parsing time "2024-13-01T10:00:00Z": month out of range)"},
      {"2023-02-29T10:00:00Z", R"(parsing time "2023-02-29T10:00:00Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
  };
  for (const auto& [text, message] : cases) {
    auto t = ParseRfc3339(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().message(), message);
  }
}

TEST(FormatAgeTest, RoundsToSecondsAndLeavesOutLeadingZeroUnits) {
  using std::chrono::milliseconds;
  auto t = ParseRfc3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE(t.ok());
  // The same instant as `t`, in the clock's type, because FormatAge takes a parsed timestamp and a
  // clock time.
  const system_clock::time_point base = At("2024-05-01T10:00:00Z");
  // Each offset is the current time minus the timestamp, so a negative one is a timestamp in the
  // future. Hours are not folded into days: 180182 seconds are "50h3m2s". Zero units after the
  // first non-zero one stay, as in "1h0m0s", and -400 ms rounds to "0s" without a sign.
  const std::pair<milliseconds, std::string> cases[] = {
      {milliseconds(0), "0s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},  // halves away from zero
      {milliseconds(45'000), "45s"},
      {milliseconds(300'000), "5m0s"},
      {milliseconds(((50 * 60 + 3) * 60 + 2) * 1000), "50h3m2s"},
      {milliseconds(3'600'000), "1h0m0s"},
      {milliseconds(-10'000), "-10s"},
      {milliseconds(-2'500), "-3s"},
      {milliseconds(-400), "0s"},
  };
  for (const auto& [offset, age] : cases) {
    EXPECT_EQ(FormatAge(*t, base + offset), age) << offset.count() << "ms";
  }
}

// The error of parsing `text`, or "" when it parses.
std::string ParseError(std::string_view text, const Rfc3339Syntax& syntax = {}) {
  auto t = ParseRfc3339(text, syntax);
  // Since success gives "", a test that expects a message also fails when the text is unexpectedly
  // accepted.
  return t.ok() ? "" : t.error().message();
}

TEST(ParseRfc3339Test, SyntaxOptions) {
  // Go's syntax: upper-case letters only, "," or "." before the fraction.
  auto comma = ParseRfc3339("2024-05-01T10:00:00,5Z");
  ASSERT_TRUE(comma.ok());
  // The digits are a decimal fraction, not a count of nanoseconds: ",5" is half a second.
  EXPECT_EQ(comma->nanos, 500000000);
  EXPECT_EQ(ParseError("2024-05-01t10:00:00Z"),
            R"(parsing time "2024-05-01t10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t10:00:00Z" as "T")");
  EXPECT_EQ(ParseError("2024-05-01T10:00:00z"),
            R"(parsing time "2024-05-01T10:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")");

  // The other way round.
  const Rfc3339Syntax lenient{.lowercase_letters = true, .comma_fraction = false};
  auto both_lower = ParseRfc3339("2024-05-01t10:00:00.25z", lenient);
  ASSERT_TRUE(both_lower.ok());
  EXPECT_EQ(both_lower->unix_seconds, 1714557600);
  EXPECT_EQ(both_lower->nanos, 250000000);
  // With the comma switched off the seconds end the time of day, so the parser looks for a zone at
  // ",5Z" and the message names the zone, not a fraction.
  EXPECT_EQ(ParseError("2024-05-01T10:00:00,5Z", lenient),
            R"(parsing time "2024-05-01T10:00:00,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse ",5Z" as "Z07:00")");
}

TEST(ParseRfc3339Test, FractionAndOffsetLimits) {
  // Ten digits are accepted although nanoseconds hold nine; the tenth adds nothing to the result.
  auto long_fraction = ParseRfc3339("2024-05-01T10:00:00.1234567891Z");
  ASSERT_TRUE(long_fraction.ok());
  EXPECT_EQ(long_fraction->nanos, 123456789);
  // A point with no digit after it does not start a fraction, so it is left over where the zone is
  // expected.
  EXPECT_EQ(ParseError("2024-05-01T10:00:00.Z"),
            R"(parsing time "2024-05-01T10:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")");
  // Both texts below fit the layout and fail on range: an offset of 24 hours is too large, and
  // second 60, a leap second, is refused.
  EXPECT_EQ(ParseError("2024-05-01T10:00:00+24:00"),
            R"(parsing time "2024-05-01T10:00:00+24:00": time zone offset out of range)");
  EXPECT_EQ(ParseError("2024-05-01T10:00:60Z"), R"(parsing time "2024-05-01T10:00:60Z": second out of range)");
}

TEST(FormatRfc3339Test, UtcWholeSeconds) {
  EXPECT_EQ(FormatRfc3339Utc(std::int64_t{1700000000}), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRfc3339Utc(std::int64_t{-1}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRfc3339Utc(std::int64_t{0}), "1970-01-01T00:00:00Z");
  // A point in time drops its fraction of a second, also before the epoch.
  EXPECT_EQ(FormatRfc3339Utc(At("2023-11-14T22:13:20.999Z")), "2023-11-14T22:13:20Z");
  // One millisecond before the epoch lies within second -1. Rounding toward zero would print
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRfc3339Utc(system_clock::time_point(std::chrono::milliseconds(-1))), "1969-12-31T23:59:59Z");
}

// Runs `body` with TZ set to `zone`, then puts the old value back.
template <typename Body>
void WithTimeZone(const char* zone, Body body) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. An unset TZ is
  // kept apart from an empty one, as the two can select different zones.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", zone, 1);
  // localtime_r need not look at TZ again by itself, so tzset is called after each change. The
  // zone belongs to the whole process: `body` must not run beside other threads that use the
  // environment or local time.
  tzset();
  body();
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(FormatRfc3339Test, LocalTimeWithMilliseconds) {
  // 42.9 ms must print as .042, which shows that the fraction is cut and not rounded.
  const system_clock::time_point t = At("2024-05-01T10:00:00.0429Z");
  WithTimeZone("UTC0", [&] { EXPECT_EQ(FormatRfc3339LocalMillis(t), "2024-05-01T10:00:00.042Z"); });
  // POSIX zone strings count west of UTC: "<+0530>-05:30" is 5:30 east.
  WithTimeZone("<+0530>-05:30", [&] { EXPECT_EQ(FormatRfc3339LocalMillis(t), "2024-05-01T15:30:00.042+05:30"); });
  // A plain 3 is three hours west, so 10:00 UTC prints as 07:00 with the offset -03:00.
  WithTimeZone("<-03>3", [&] { EXPECT_EQ(FormatRfc3339LocalMillis(t), "2024-05-01T07:00:00.042-03:00"); });
}

}  // namespace
}  // namespace orbika::util

namespace orbika::util {
namespace {

// Unix seconds past the clock's range (2262) are held a year inside it, so
// that a margin added or taken away cannot overflow either.
TEST(TimeFromUnixSecondsTest, TimesBeyondTheClocksRangeAreHeldInsideIt) {
  using std::chrono::system_clock;
  // Floors like the tested function should; a duration_cast would turn -86400.5 s into -86400 and
  // hide the difference checked below.
  const auto seconds = [](system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(seconds(TimeFromUnixSeconds(std::int64_t{1700000000})), 1700000000);
  EXPECT_EQ(seconds(TimeFromUnixSeconds(-86400.5)), -86401);
  // 9999999999 lies in the year 2286, just past the clock's end, while the int64_t maximum would
  // overflow on conversion to nanoseconds. As a double that maximum rounds up to 2^63, which no
  // longer fits int64_t, so the limit has to be applied before any cast back to an integer.
  for (const std::int64_t far : {std::int64_t{9999999999}, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(seconds(TimeFromUnixSeconds(far)), kMaxClockSeconds) << far;
    EXPECT_EQ(seconds(TimeFromUnixSeconds(-far)), -kMaxClockSeconds) << far;
    EXPECT_EQ(seconds(TimeFromUnixSeconds(static_cast<double>(far))), kMaxClockSeconds) << far;
  }
  EXPECT_EQ(seconds(TimeFromUnixSeconds(std::numeric_limits<double>::infinity())), kMaxClockSeconds);
  // NaN compares false with every bound, so range checks alone would not catch it; the expected
  // result is the epoch.
  EXPECT_EQ(seconds(TimeFromUnixSeconds(std::nan(""))), 0);
  const auto held = TimeFromUnixSeconds(std::int64_t{9999999999});
  // Adding 300 days is the margin in practice: the sum must still be later than the held time.
  EXPECT_GT(held + std::chrono::hours(24 * 300), held);
  EXPECT_EQ(FormatRfc3339Utc(held).substr(0, 4), "2261");
}

}  // namespace
}  // namespace orbika::util
