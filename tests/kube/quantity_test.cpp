/*
 * Pins down how Quantity turns text into an exact number with a format, prints it back in
 * canonical form, rounds it into 64-bit integers and orders it. Two tables drive the strict
 * parser: one sends accepted texts through a second parse to show that the value survives
 * printing, the other fixes the exact message for each rejected text. The later tests cover loose
 * reading, integer conversion, comparison and extreme lengths, mostly through a helper that parses
 * a literal and reports a failure itself. The tests share only constants, so they can run in any
 * order.
 */
#include "kube/quantity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orbika::kube {
namespace {

using F = Quantity::Format;

// The pattern in this message is looser and stricter than the parser in places: "1.2.3" matches it
// yet fails with this text, while a bare "m" does not match it and parses as zero. The tests
// compare the whole string, so any change of wording breaks them.
constexpr const char* kFormatError =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
// Expected when the number part can be read but what follows is no known suffix or usable
// exponent, as in "1ki" or "1e+".
constexpr const char* kSuffixError = "unable to parse quantity's suffix";

// Parses a literal that the caller expects to be valid. EXPECT is used because ASSERT needs a void
// function; after a failure the test goes on with a zero quantity, so later mismatches may only be
// consequences of the first one.
Quantity Q(const std::string& text) {
  auto q = Quantity::Parse(text);
  EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().message());
  return q.ok() ? *q : Quantity();
}

struct CanonicalCase {
  const char* input;
  const char* canonical;
  // The format Parse chose from the input, which the printed text need not show: "0.5Ki" prints as
  // "512" but stays kBinarySi.
  F format;
  const char* reprinted = nullptr;  // the canonical form read back and printed, when it differs
};

// The canonical forms the control plane writes back for what it was sent.
const CanonicalCase kCanonical[] = {
    // zero, signs, leading zeros, bare points
    {"0", "0", F::kDecimalSi},
    {"-0", "0", F::kDecimalSi},
    {"0.000", "0", F::kDecimalSi},
    {"0Mi", "0", F::kBinarySi},
    {"00100", "100", F::kDecimalSi},
    {"+1", "1", F::kDecimalSi},
    {"-1", "-1", F::kDecimalSi},
    {"1.", "1", F::kDecimalSi},
    {".5", "500m", F::kDecimalSi},
    {"1.G", "1G", F::kDecimalSi},
    // a bare suffix, a lone sign: accepted as zero
    {"m", "0", F::kDecimalSi},
    {"+", "0", F::kDecimalSi},
    // decimal suffixes: largest suffix without fractional digits
    {"1000", "1k", F::kDecimalSi},
    {"1500", "1500", F::kDecimalSi},
    {"1024", "1024", F::kDecimalSi},
    {"1000000", "1M", F::kDecimalSi},
    {"0.5", "500m", F::kDecimalSi},
    {"1.5", "1500m", F::kDecimalSi},
    {"100m", "100m", F::kDecimalSi},
    {"1000m", "1", F::kDecimalSi},
    {"1500m", "1500m", F::kDecimalSi},
    {"-80m", "-80m", F::kDecimalSi},
    {"0.1m", "100u", F::kDecimalSi},
    {"1.5k", "1500", F::kDecimalSi},
    {"2.5M", "2500k", F::kDecimalSi},
    {"0.001G", "1M", F::kDecimalSi},
    {"1E", "1E", F::kDecimalSi},
    {"100000000000000000000", "100E", F::kDecimalSi},
    {"1000E", "1000E", F::kDecimalSi},
    {"9223372036854775807", "9223372036854775807", F::kDecimalSi},
    {"12345678901234567890", "12345678901234567890", F::kDecimalSi},
    // nano is the smallest unit: anything finer rounds away from zero
    {"1n", "1n", F::kDecimalSi},
    {"0.5n", "1n", F::kDecimalSi},
    {"0.0000000001", "1n", F::kDecimalSi},
    {"-0.0000000001", "-1n", F::kDecimalSi},
    {"1.0000000001", "1000000001n", F::kDecimalSi},
    {"0.9999999999", "1", F::kDecimalSi},
    // binary suffixes: stay binary for whole byte counts of at least 1Ki
    {"1Ki", "1Ki", F::kBinarySi},
    {"1023Ki", "1023Ki", F::kBinarySi},
    {"1024Ki", "1Mi", F::kBinarySi},
    {"1025Ki", "1025Ki", F::kBinarySi},
    {"2048Mi", "2Gi", F::kBinarySi},
    {"1.0Gi", "1Gi", F::kBinarySi},
    {"1.5Gi", "1536Mi", F::kBinarySi},
    {"-1.5Gi", "-1536Mi", F::kBinarySi},
    {"0.5Mi", "512Ki", F::kBinarySi},
    {"1.5Ti", "1536Gi", F::kBinarySi},
    {"3Pi", "3Pi", F::kBinarySi},
    {"7Ei", "7Ei", F::kBinarySi},
    // ... and fall back to decimal below 1Ki or with a fraction of a byte
    {"0.5Ki", "512", F::kBinarySi},
    {"1.1Ki", "1126400m", F::kBinarySi},
    {"0.001Ki", "1024m", F::kBinarySi},
    // a whole number of bytes with no factor of 1024 is printed without suffix
    {"1953.125Ki", "2000000", F::kBinarySi, "2M"},
    {"0.000000000001Ki", "2n", F::kDecimalSi},  // 1.024n
    // binary values are capped at the largest 64-bit integer
    {"8Ei", "9223372036854775807", F::kBinarySi},
    {"-8Ei", "-9223372036854775807", F::kBinarySi},
    {"16Ei", "9223372036854775807", F::kBinarySi},
    // decimal exponents keep the exponent form, in multiples of three
    {"1e3", "1e3", F::kDecimalExponent},
    {"1E3", "1e3", F::kDecimalExponent},
    {"1e+3", "1e3", F::kDecimalExponent},
    {"100e1", "1e3", F::kDecimalExponent},
    {"15e3", "15e3", F::kDecimalExponent},
    {"1.5e3", "1500", F::kDecimalExponent},
    {"12e1", "120", F::kDecimalExponent},
    {"1e0", "1", F::kDecimalExponent},
    {"1E-3", "1e-3", F::kDecimalExponent},
    {"-2.5e-3", "-2500e-6", F::kDecimalExponent},
    {"1e-12", "1e-9", F::kDecimalExponent},
    {"1e306", "1e306", F::kDecimalExponent},
    {"1e308", "100e306", F::kDecimalExponent},
};

// Holds no state; it only binds the table to the test. Each row runs as a test of its own, so a
// fatal assertion ends that row and not the rest.
class CanonicalTest : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalTest, ParsesToCanonicalForm) {
  const CanonicalCase& c = GetParam();
  auto q = Quantity::Parse(c.input);
  ASSERT_TRUE(q.ok()) << q.error().message();
  // For example, "1.1Ki" is 1.1 * 1024 = 1126.4, which is no whole number of bytes, so it prints
  // in thousandths as "1126400m".
  EXPECT_EQ(q->String(), c.canonical);
  EXPECT_EQ(q->format(), c.format);

  // The canonical form reads back as the same number and prints the same.
  auto again = Quantity::Parse(q->String());
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Only the number has to survive, not the format: "0Mi" is binary, but its canonical "0" reads
  // back as decimal.
  EXPECT_EQ(*again, *q);
  // "1953.125Ki" prints as "2000000" because its binary format finds no factor of 1024. Read back,
  // that text is decimal and shortens to "2M", hence the separate expectation.
  EXPECT_EQ(again->String(), c.reprinted ? c.reprinted : c.canonical);
}

INSTANTIATE_TEST_SUITE_P(Table, CanonicalTest, ::testing::ValuesIn(kCanonical));

struct ErrorCase {
  const char* input;
  const char* message;
};

// The message depends on how far reading gets. "1.5x" has a character no suffix can contain, so
// the format is blamed; "1K" has only permitted characters but names no unit. "--1" counts as a
// suffix error, although it does not match the quoted pattern.
const ErrorCase kErrors[] = {
    {"", kFormatError},     {"1.5x", kFormatError},  {" 1", kFormatError},
    {"1 ", kFormatError},   {"1.2.3", kFormatError}, {"abc", kFormatError},
    {"0x10", kFormatError}, {"1e1.5", kFormatError}, {"\"1\"", kFormatError},
    {"1K", kSuffixError},   {"1ki", kSuffixError},   {"1mi", kSuffixError},
    {"1e", kSuffixError},   {"1e+", kSuffixError},   {"1Ki1", kSuffixError},
    {"1Ee3", kSuffixError}, {"--1", kSuffixError},   {"1e99999999999", kSuffixError},
};

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, Fails) {
  auto q = Quantity::Parse(GetParam().input);
  // The streamed text is evaluated only when the assertion fails, that is when a value is present,
  // so dereferencing q here is fine.
  ASSERT_FALSE(q.ok()) << "parsed as " << q->String();
  EXPECT_EQ(q.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseErrorTest, ::testing::ValuesIn(kErrors));

// Blanks are dropped both outside and inside the quotes, so " \" 2 \" " reads as 2.
TEST(QuantityTest, LooseTextStripsBlanksQuotesAndReadsNull) {
  struct {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"\"500m\"", "500m"}, {"  1Gi \n", "1Gi"}, {" \" 2 \" ", "2"}, {"null", "0"}, {" null ", "0"}, {"0.5", "500m"},
  };
  for (const auto& c : cases) {
    auto q = Quantity::ParseLoose(c.input);
    ASSERT_TRUE(q.ok()) << c.input << ": " << q.error().message();
    EXPECT_EQ(q->String(), c.canonical) << c.input;
  }
  // Looseness ends here: empty quotes are still an error, null counts only without quotes, and an
  // unpaired quote is not stripped.
  for (const char* bad : {"\"\"", "nul", "\"null\"", "1.5x", "\"1"}) {
    auto q = Quantity::ParseLoose(bad);
    ASSERT_FALSE(q.ok()) << bad;
    EXPECT_EQ(q.error().message(), kFormatError) << bad;
  }
}

TEST(QuantityTest, ScaledValuesRoundAwayFromZero) {
  using std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    const char* input;
    // Expected results of Value(), MilliValue() and AsInt64(). nullopt means the result does not
    // fit in 64 bits or, for exact, that the number has a fraction. "9223372036854775.807" shows
    // all three: it rounds up to ...776, its thousandths are exactly kMax, and it has no exact
    // integer.
    std::optional<int64_t> value, milli, exact;
  } cases[] = {
      {"0", 0, 0, 0},
      {"100m", 1, 100, nullopt},
      {"1500m", 2, 1500, nullopt},
      {"-1500m", -2, -1500, nullopt},
      {"1n", 1, 1, nullopt},
      {"-1n", -1, -1, nullopt},
      {"1k", 1000, 1000000, 1000},
      {"1.5Gi", 1610612736, 1610612736000, 1610612736},
      {"9223372036854775807", kMax, nullopt, kMax},
      {"-9223372036854775808", kMin, nullopt, kMin},
      {"9223372036854775808", nullopt, nullopt, nullopt},
      {"8Ei", kMax, nullopt, kMax},
      {"9223372036854775.807", 9223372036854776, kMax, nullopt},
      {"1e30", nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    Quantity q = Q(c.input);
    EXPECT_EQ(q.Value(), c.value) << c.input;
    EXPECT_EQ(q.MilliValue(), c.milli) << c.input;
    EXPECT_EQ(q.AsInt64(), c.exact) << c.input;
  }
  EXPECT_EQ(Q("1.5Gi").ScaledValue(6), 1611);  // 1610.612736 M, rounded up
  // The argument is a power of ten to divide by, so a negative one multiplies: 1610612736 * 10^9
  // still fits in an int64_t.
  EXPECT_EQ(Q("1.5Gi").ScaledValue(-9), 1610612736000000000);
}

TEST(QuantityTest, ComparesNumericallyAcrossFormats) {
  EXPECT_EQ(Q("1Ki"), Q("1024"));
  EXPECT_EQ(Q("1e3"), Q("1k"));
  EXPECT_EQ(Q("1000m"), Q("1"));
  EXPECT_EQ(Q("0.5"), Q("500m"));
  EXPECT_EQ(Q("-0"), Q("0"));
  EXPECT_NE(Q("1Ki"), Q("1k"));
  // Both numbers are far beyond 64 bits, where Value() yields nullopt, so ordering cannot go
  // through the integer conversions.
  EXPECT_LT(Q("1e307"), Q("1e308"));
  EXPECT_LT(Q("-1e308"), Q("-1e307"));

  std::vector<std::string> texts = {"1Ki", "-1", "1n", "0", "999m", "1k", "-2Gi", "12345678901234567890", "1e-3", "1"};
  std::vector<Quantity> qs;
  for (const auto& t : texts) qs.push_back(Q(t));
  // Sorting mixes formats, signs and a number too large for int64_t. Close neighbours check the
  // scale: 1e-3 comes before 999m, and 1k (1000) before 1Ki (1024).
  std::sort(qs.begin(), qs.end());
  std::vector<std::string> sorted;
  for (const auto& q : qs) sorted.push_back(q.String());
  EXPECT_EQ(sorted, (std::vector<std::string>{"-2Gi", "-1", "0", "1n", "1e-3", "999m", "1", "1k", "1Ki",
                                              "12345678901234567890"}));
}

TEST(QuantityTest, FromInt64) {
  EXPECT_EQ(Quantity::FromInt64(0).String(), "0");
  EXPECT_EQ(Quantity::FromInt64(2000).String(), "2k");
  // Integers get the decimal format, so 1024 is not shortened to 1Ki; 2000 above has a factor of
  // 1000 and becomes 2k.
  EXPECT_EQ(Quantity::FromInt64(-1024).String(), "-1024");
  // The minimum has no positive counterpart in int64_t, so printing must not negate it in that
  // type. It also differs from "-8Ei", which is capped one higher, at -9223372036854775807.
  Quantity min = Quantity::FromInt64(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(min.String(), "-9223372036854775808");
  EXPECT_EQ(min.AsInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Quantity().String(), "0");
  EXPECT_TRUE(Quantity().IsZero());
}

TEST(QuantityTest, LongInputsStayExact) {
  // A long run of digits is kept exactly; no floating point is involved.
  std::string big = "1" + std::string(60, '0') + "1";
  EXPECT_EQ(Q(big).String(), big);
  // Anything nonzero below one nano rounds away from zero to 1n, however many zeros come first.
  EXPECT_EQ(Q("0." + std::string(2000, '0') + "1").String(), "1n");
  // The exponent is brought down to a multiple of three: 2147483647 = 2147483646 + 1, which leaves
  // a factor of 10 in front. The exponent itself is at the 32-bit limit, so adjusting it upwards
  // in that width would overflow.
  EXPECT_EQ(Q("1e2147483647").String(), "10e2147483646");
  // The smallest 32-bit exponent is likewise rounded up to one nano, printed in exponent form
  // because the input used it.
  EXPECT_EQ(Q("1e-2147483648").String(), "1e-9");
}

}  // namespace
}  // namespace orbika::kube
