/*
 * Checks UTF-8 decoding at a byte index, then counting over a whole text. A length of 0 marks an
 * invalid sequence, and DecodeRune and Utf8SequenceLength must agree on the length.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace orbika::util {
namespace {

TEST(DecodeRuneTest, LengthAndCodePoint) {
  struct Case {
    std::string_view text;
    size_t length;
    uint32_t code_point;  // when length > 0
  };
  // The valid rows include the first and last code points of each length. For C3 BC the low bits 3
  // and 3C combine to 3 * 64 + 60 = 0xFC. Literals are split before "a" and "b" because a hex
  // escape would take those letters in as further digits.
  const Case cases[] = {
      {"a", 1, 'a'},
      {std::string_view("\0", 1), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xC2\x80", 2, 0x80},
      {"\xC3\xBC", 2, 0xFC},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE2\x80\xA8", 3, 0x2028},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      // Invalid: continuation bytes alone, overlong forms, surrogates, above
      // U+10FFFF, sequences cut short or broken by another byte.
      {"\x80", 0, 0},
      {"\xBF", 0, 0},
      {"\xC0\x80", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},
      {"\xE2\x80", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3"
       "a",
       0, 0},
      {"\xE2\x80"
       "a",
       0, 0},
  };
  for (const Case& c : cases) {
    // This is no code point, so a decoder that reports a length without storing a value is caught.
    uint32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(DecodeRune(c.text, 0, &cp), c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length) << testing::PrintToString(c.text);
    if (c.length > 0) EXPECT_EQ(cp, c.code_point) << testing::PrintToString(c.text);
  }
}

TEST(DecodeRuneTest, LooksOnlyAtTheSequenceThatStartsAtTheIndex) {
  // The bytes are "a" at index 0, a two-byte sequence at 1 and the first two bytes of a three-byte
  // one at 3.
  const std::string_view text = "a\xC3\xBC\xE2\x80";
  uint32_t cp = 0;
  EXPECT_EQ(DecodeRune(text, 1, &cp), 2u);
  EXPECT_EQ(cp, 0xFCu);
  EXPECT_EQ(DecodeRune(text, 2, &cp), 0u);  // the middle of a sequence
  EXPECT_EQ(DecodeRune(text, 3, &cp), 0u);  // cut short by the end of the text
}

TEST(CodePointCountTest, InvalidBytesCountOneEach) {
  struct Case {
    std::string_view text;
    size_t count;
  };
  // A broken sequence is not counted as a unit: E2 80 gives 2, and counting resumes normally after
  // a stray C3.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xBC"
       "ber",
       4},
      {"\xF0\x9F\x98\x80!", 2},
      {"\xFF\xFE", 2},
      {"\xE2\x80", 2},
      {"a\xC3"
       "b",
       3},
  };
  for (const Case& c : cases) EXPECT_EQ(CodePointCount(c.text), c.count) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace orbika::util
