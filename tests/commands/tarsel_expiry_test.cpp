/*
 * Checks how expiry text becomes a request value and a clock instant. ParseExpiry accepts three
 * layouts; its result goes either to FormatRfc3339Nano, which must give back the offset the input
 * had, or to ExpiryTimePoint, which must give a system_clock value. Input without an offset counts
 * as UTC. The last test pins the text form of a timestamp parsed from RFC 3339.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "commands/tarsel/api_key.h"
#include "util/time.h"

namespace orbika::commands::tarsel {
namespace {

struct ExpiryCase {
  std::string input;
  std::string sent;  // as the request carries it
};

class ParseExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ParseExpiryTest, SendsTheTimeInTheZoneItWasGivenIn) {
  auto parsed = ParseExpiry(GetParam().input);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Text is compared, not the instant, because 10:20:30.5+02:00 and 08:20:30.5Z are equal instants
  // and a lost offset would go unnoticed.
  EXPECT_EQ(util::FormatRfc3339Nano(*parsed), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Forms, ParseExpiryTest,
                         ::testing::Values(ExpiryCase{"2030-01-31", "2030-01-31T00:00:00Z"},
                                           ExpiryCase{"2030-01-31 10:20:30", "2030-01-31T10:20:30Z"},
                                           ExpiryCase{"  2030-01-31 10:20:30 \t", "2030-01-31T10:20:30Z"},
                                           ExpiryCase{"2030-01-31T10:20:30Z", "2030-01-31T10:20:30Z"},
                                           ExpiryCase{"2030-01-31T10:20:30.500+02:00", "2030-01-31T10:20:30.5+02:00"},
                                           ExpiryCase{"2030-01-31T10:20:30.000000001-05:30",
                                                      "2030-01-31T10:20:30.000000001-05:30"},
                                           // A zero offset written out is still UTC.
                                           ExpiryCase{"2030-01-31T10:20:30+00:00", "2030-01-31T10:20:30Z"}));

TEST(ParseExpiryTest, RefusesOtherFormsNamingTheValueAndTheThreeLayouts) {
  // The near misses matter most: a T form without an offset, a space form with one, a time without
  // seconds, and February 30, which has the right shape but no such day.
  for (const char* bad : {"", "tomorrow", "2030-13-01", "2030-01-31T10:20:30", "31.01.2030", "2030-01-31 10:20",
                          "2030-01-31 10:20:30Z", "2030-02-30"}) {
    auto parsed = ParseExpiry(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().message(),
              std::string("invalid time format `") + bad +
                  "` must be one of: 2006-01-02T15:04:05Z07:00, 2006-01-02 15:04:05, 2006-01-02");
  }
}

TEST(ExpiryTimePointTest, TheInstantOrTheEndOfTheClocksRange) {
  using Clock = std::chrono::system_clock;
  struct Case {
    std::string input;
    Clock::time_point want;
  };
  // 10:20:30.5 at +02:00 is 08:20:30.5 UTC, hence 1896078030 s plus 500 ms. Dates beyond the
  // clock's range must clamp to its ends, since a plain conversion to nanoseconds would overflow.
  const Case cases[] = {
      {"2030-01-31T10:20:30.5+02:00",
       Clock::time_point(std::chrono::seconds(1896078030) + std::chrono::milliseconds(500))},
      {"1970-01-01", Clock::time_point()},
      // The clock's nanoseconds end in 2262 and begin in 1677.
      {"2262-04-12", Clock::time_point::max()},
      {"9999-12-31 23:59:59", Clock::time_point::max()},
      {"1677-01-01", Clock::time_point::min()},
  };
  for (const Case& c : cases) {
    auto parsed = ParseExpiry(c.input);
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error().message();
    EXPECT_EQ(ExpiryTimePoint(*parsed), c.want) << c.input;
  }
}

TEST(FormatTimestampTest, CreatedColumnForm) {
  auto t = util::ParseRfc3339("2026-12-15T10:20:30.120Z");
  ASSERT_TRUE(t.ok());
  // Trailing zeros of the fraction are dropped, so .120 prints as .12.
  EXPECT_EQ(util::FormatTimestamp(*t), "2026-12-15 10:20:30.12 +0000 UTC");
}

}  // namespace
}  // namespace orbika::commands::tarsel
