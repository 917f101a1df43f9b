#pragma once
// UTF-8 decoding for the encoders, the quoting and the width of text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orbika::util {

// The length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII),
// storing its code point in *cp; 0 when s[i] starts none: overlong forms,
// surrogates, values above U+10FFFF and sequences cut short are invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp);

// DecodeRune's length alone.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Number of code points in `s`, each invalid byte counting as one.
size_t CodePointCount(std::string_view s);

}  // namespace orbika::util
