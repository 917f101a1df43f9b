// libFuzzer target for the quantity parser. Besides not crashing, every text
// that parses must print a canonical form that reads back as the same number
// and, past the exception noted below, prints identically again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kube/quantity.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s: input %.*s -> %s\n", what, int(input.size()), input.data(), detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orbika::kube::Quantity;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loose = Quantity::ParseLoose(text);
  (void)loose;
  auto q = Quantity::Parse(text);
  if (!q.ok()) return 0;
  std::string canonical = q->String();
  auto again = Quantity::Parse(canonical);
  if (!again.ok()) Fail("canonical form does not parse", text, canonical + ": " + again.error().message());
  if (!(*again == *q)) Fail("canonical form changes the value", text, canonical);
  // A whole binary amount with no factor of 1024 prints without a suffix and
  // reads back as decimal ("1953.125Ki" -> "2000000" -> "2M"), so the printed
  // form is only settled from the second reading on.
  std::string second = again->String();
  auto third = Quantity::Parse(second);
  if (!third.ok() || third->String() != second) Fail("canonical form is not stable", text, canonical + " -> " + second);
  if (second != canonical &&
      !(q->format() == Quantity::Format::kBinarySi && canonical.back() >= '0' && canonical.back() <= '9')) {
    Fail("canonical form changes when read back", text, canonical + " -> " + second);
  }
  if ((q->Sign() < 0) != (canonical[0] == '-')) Fail("sign lost", text, canonical);
  if (q->IsZero() != (canonical == "0")) Fail("zero printed wrongly", text, canonical);
  if (auto v = q->AsInt64()) {
    if (!(Quantity::FromInt64(*v) == *q)) Fail("AsInt64 disagrees", text, std::to_string(*v));
  }
  return 0;
}
