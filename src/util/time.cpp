/*
 * Converts between text and Unix seconds by way of a calendar date, and prints ages. Parsing reads
 * the fields left to right with one cursor, checks their ranges, turns the date into days since
 * 1970 with DaysFromCivil and subtracts the zone offset. The formatters that take a Timestamp add
 * the offset back and let CivilFromUnix undo the day count, after which DateAndTime writes the
 * part they share. Local time goes through localtime_r instead, so the offset is the one in force
 * at that moment.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "util/quote.h"

namespace orbika::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Serves the error texts alone. ParseRfc3339 spells out the same layout in its sequence of digits
// and literal calls, so an edit here changes messages and not what is accepted.
constexpr std::string_view kRfc3339Layout = "2006-01-02T15:04:05Z07:00";

Error TimeSyntaxError(std::string_view text, std::string_view rest, std::string_view element) {
  return Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(text), Quote(kRfc3339Layout),
                           Quote(rest), Quote(element)));
}

Error TimeRangeError(std::string_view text, std::string_view what) {
  return Error(fmt::format("parsing time {}: {} out of range", Quote(text), what));
}

// "2006-01-02<separator>15:04:05".
std::string DateAndTime(const CivilTime& c, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, separator, c.hour, c.minute,
                     c.second);
}

// A point in time in the local time zone, to the millisecond (truncated
// towards zero).
struct LocalTime {
  CivilTime civil;
  int millis = 0;
  long offset_seconds = 0;  // east of UTC
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // Fills the caller's own tm, where plain localtime would hand out a static one shared between
  // threads.
  localtime_r(&secs, &tm);
  LocalTime local;
  // tm counts years from 1900 and months from 0, while CivilTime holds the full year and months
  // from 1.
  local.civil = CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  local.millis = static_cast<int>(ms % 1000);
  local.offset_seconds = tm.tm_gmtoff;
  return local;
}

}  // namespace

// --- calendar ---------------------------------------------------------------

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table unchecked, so callers must have its range verified first, as
// ParseRfc3339 does.
int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kMonthDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// The algorithms of http://howardhinnant.github.io/date_algorithms.html: eras
// of 400 years, each year starting on 1 March.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of a year and out of the way of the month formula.
  year -= month <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down: year -1
  // gives era -1 and yoe 399, keeping yoe within 0..399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // March becomes month 0 and February month 11; (153 * m + 2) / 5 is then the number of days
  // before month m, for example 31 for April (m = 1).
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 is 719468, and the result is day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime CivilFromUnix(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t rem = unix_seconds % kSecondsPerDay;
  // Turns truncation into flooring so that the time of day is never negative: -1 starts as day 0
  // with remainder -1 and becomes day -1 with 86399, or 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out of doe before dividing by 365. On the last day of an era, 146096 - 100
  // + 4 - 1 is 145999, which still gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil: doy 306 gives mp 10, hence day 1 and month 1.
  // January and February then get back the year that was taken from them, by the (c.month <= 2)
  // term.
  const unsigned mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// --- RFC 3339 ------------------------------------------------------------------

Result<Timestamp> ParseRfc3339(std::string_view text, const Rfc3339Syntax& syntax) {
  // Both lambdas below read at pos and move it only on success, so after a failure
  // text.substr(pos) still starts with the whole element that did not match: "2024-5-01" reports
  // "5-01".
  size_t pos = 0;
  auto digits = [&](size_t n, std::string_view element, int* value) -> Status {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos + i >= text.size() || text[pos + i] < '0' || text[pos + i] > '9') {
        return TimeSyntaxError(text, text.substr(pos), element);
      }
      v = v * 10 + (text[pos + i] - '0');
    }
    pos += n;
    *value = v;
    return Ok();
  };
  // `c` itself, or (for a letter, when the syntax allows) its lower case.
  auto literal = [&](char c) -> Status {
    const bool lower_ok = syntax.lowercase_letters && c >= 'A' && c <= 'Z';
    if (pos >= text.size() || (text[pos] != c && !(lower_ok && text[pos] == c - 'A' + 'a'))) {
      return TimeSyntaxError(text, text.substr(pos), std::string(1, c));
    }
    ++pos;
    return Ok();
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (auto st = digits(4, "2006", &year); !st) return st.error();
  if (auto st = literal('-'); !st) return st.error();
  if (auto st = digits(2, "01", &month); !st) return st.error();
  if (auto st = literal('-'); !st) return st.error();
  if (auto st = digits(2, "02", &day); !st) return st.error();
  if (auto st = literal('T'); !st) return st.error();
  if (auto st = digits(2, "15", &hour); !st) return st.error();
  if (auto st = literal(':'); !st) return st.error();
  if (auto st = digits(2, "04", &minute); !st) return st.error();
  if (auto st = literal(':'); !st) return st.error();
  if (auto st = digits(2, "05", &second); !st) return st.error();

  std::int32_t nanos = 0;
  const auto is_fraction_mark = [&](char c) { return c == '.' || (syntax.comma_fraction && c == ','); };
  // A mark with no digit after it is left unread, so "10:00:00.Z" fails in the zone step with ".Z"
  // as the rest.
  if (pos + 1 < text.size() && is_fraction_mark(text[pos]) && text[pos + 1] >= '0' && text[pos + 1] <= '9') {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, not rounded, which also keeps nanos within 32
      // bits.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    // Scales a short fraction up to nanoseconds: ".5" has count 1 and is multiplied by ten eight
    // times, giving 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int32_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || (syntax.lowercase_letters && text[pos] == 'z'))) {
    ++pos;
  } else {
    // digits and literal may advance pos before the zone turns out to be malformed. Keeping its
    // start, and replacing their errors by zone_error, makes "+02:6" appear whole in the message.
    const size_t zone_start = pos;
    auto zone_error = [&] { return TimeSyntaxError(text, text.substr(zone_start), "Z07:00"); };
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return zone_error();
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, "Z07:00", &oh) || !literal(':') || !digits(2, "Z07:00", &om)) return zone_error();
    if (oh > 23 || om > 59) return TimeRangeError(text, "time zone offset");
    offset = sign * (oh * 3600 + om * 60);
  }
  if (pos != text.size()) {
    return Error(fmt::format("parsing time {}: extra text: {}", Quote(text), Quote(text.substr(pos))));
  }

  // These checks wait until the whole text has been read, so "2024-13-01T00:00:00Zx" reports the
  // extra text and not the month. The month must come before the day, since DaysInMonth uses it as
  // an index.
  if (month < 1 || month > 12) return TimeRangeError(text, "month");
  if (day < 1 || day > DaysInMonth(year, month)) return TimeRangeError(text, "day");
  if (hour > 23) return TimeRangeError(text, "hour");
  if (minute > 59) return TimeRangeError(text, "minute");
  if (second > 59) return TimeRangeError(text, "second");

  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  Timestamp t;
  // The fields are local to the given zone, so an offset east of UTC is subtracted: 12:00:00+02:00
  // is 10:00:00Z.
  t.unix_seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

std::string FormatRfc3339Utc(std::int64_t unix_seconds) { return DateAndTime(CivilFromUnix(unix_seconds), 'T') + 'Z'; }

std::string FormatRfc3339Utc(std::chrono::system_clock::time_point t) {
  // Floors instead of truncating, so half a second before the epoch falls in second -1 and prints
  // as 1969-12-31T23:59:59Z, not as the epoch itself.
  return FormatRfc3339Utc(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string FormatRfc3339LocalMillis(std::chrono::system_clock::time_point t) {
  const LocalTime local = ToLocalTime(t);
  std::string out = fmt::format("{}.{:03}", DateAndTime(local.civil, 'T'), local.millis);
  long offset = local.offset_seconds;
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before splitting, otherwise both quotients would carry it: -12600
  // becomes 3 and 30 and prints as "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

namespace {

// ".5", ".123456789": the fraction of a second without trailing zeros, or
// nothing when there is none.
std::string FractionSuffix(std::int32_t nanos) {
  if (nanos == 0) return "";
  // The padding to nine digits keeps the leading zeros that give the fraction its value: 5000000
  // becomes "005000000" and then ".005". Since nanos is not zero here, a non-zero digit is always
  // found.
  std::string frac = fmt::format("{:09}", nanos);
  frac.erase(frac.find_last_not_of('0') + 1);
  return '.' + frac;
}

}  // namespace

std::string FormatRfc3339Nano(const Timestamp& t) {
  // CivilFromUnix knows no zones; adding the offset to the seconds first makes it return the wall
  // clock of the timestamp's own zone.
  std::string out = DateAndTime(CivilFromUnix(t.unix_seconds + t.offset_seconds), 'T') + FractionSuffix(t.nanos);
  if (t.offset_seconds == 0) return out + 'Z';
  const int abs_offset = std::abs(t.offset_seconds);
  return out +
         fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', abs_offset / 3600, abs_offset % 3600 / 60);
}

std::string FormatTimestamp(const Timestamp& t) {
  std::string out = DateAndTime(CivilFromUnix(t.unix_seconds + t.offset_seconds), ' ') + FractionSuffix(t.nanos);
  const int abs_offset = std::abs(t.offset_seconds);
  std::string offset =
      fmt::format("{}{:02}{:02}", t.offset_seconds < 0 ? '-' : '+', abs_offset / 3600, abs_offset % 3600 / 60);
  out += ' ' + offset + ' ' + (t.offset_seconds == 0 ? std::string("UTC") : offset);
  return out;
}

// --- ages ------------------------------------------------------------------------

std::string FormatAge(const Timestamp& t, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Wide enough for any pair of four-digit years.
  __int128 diff =
      static_cast<__int128>(since_epoch) - (static_cast<__int128>(t.unix_seconds) * 1'000'000'000 + t.nanos);
  const bool negative = diff < 0;
  if (negative) diff = -diff;
  // Adding half a second to the magnitude rounds halves away from zero on both sides of now; 299.6
  // seconds becomes 300 and prints as "5m0s".
  const auto total = static_cast<std::int64_t>((diff + 500'000'000) / 1'000'000'000);
  const std::int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  // A future time less than half a second away rounds to 0 and prints as "0s", without a minus
  // sign.
  std::string out = negative && total != 0 ? "-" : "";
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

std::chrono::system_clock::time_point TimeFromUnixSeconds(std::int64_t unix_seconds) {
  // The clamp has to come before the conversion, because scaling the seconds to the clock's finer
  // unit is where an overflow would happen.
  const std::int64_t held = std::clamp(unix_seconds, -kMaxClockSeconds, kMaxClockSeconds);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(held)));
}

std::chrono::system_clock::time_point TimeFromUnixSeconds(double unix_seconds) {
  // Must precede the clamp: NaN compares false with both limits, so clamp would return it
  // unchanged and it would reach a conversion to an integer count.
  if (std::isnan(unix_seconds)) return std::chrono::system_clock::time_point();
  const auto limit = static_cast<double>(kMaxClockSeconds);
  const double held = std::clamp(unix_seconds, -limit, limit);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(held)));
}

}  // namespace orbika::util
