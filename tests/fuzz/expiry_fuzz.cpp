// Fuzzes the forms `tarsel apikey create --expires-at` takes. An expiry that
// parses is sent as RFC 3339 text in its own zone: that text reads back as
// the same point in time with the same zone. The flag keeps it as a point in
// time of the system clock, which must stand for the same instant (or the
// end of the clock's range beyond it).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/tarsel/expiry.h"
#include "fuzz_check.h"

using orbika::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto expiry = orbika::commands::tarsel::ParseExpiry(text);
  if (!expiry.ok()) {
    if (expiry.error().message().rfind("invalid time format `", 0) != 0) {
      Fail("an error in another form", text, expiry.error().message());
    }
    return 0;
  }
  if (expiry->nanos < 0 || expiry->nanos > 999999999) Fail("a fraction out of range", text);
  const std::string sent = orbika::util::FormatRfc3339Nano(*expiry);
  auto again = orbika::util::ParseRfc3339(sent);
  if (!again.ok()) Fail("the expiry as sent does not read back", text, sent + ": " + again.error().message());
  if (again->unix_seconds != expiry->unix_seconds || again->nanos != expiry->nanos ||
      again->offset_seconds != expiry->offset_seconds) {
    Fail("the expiry as sent reads back differently", text, sent);
  }

  // Within the clock's range the very instant, beyond it the range's end.
  const auto point = orbika::commands::tarsel::ExpiryTimePoint(*expiry);
  using Clock = std::chrono::system_clock;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  const __int128 nanos = static_cast<__int128>(expiry->unix_seconds) * 1000000000 + expiry->nanos;
  const __int128 want = std::clamp<__int128>(nanos, Clock::duration::min().count(), Clock::duration::max().count());
  if (point.time_since_epoch().count() != want) Fail("the flag's point in time is another instant", text, sent);
  return 0;
}
