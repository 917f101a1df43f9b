#pragma once
// Small UTF-8 helpers shared inside the console module.

#include <cstddef>
#include <string_view>

namespace orbika::util {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when s[i] starts none: overlong forms, surrogates, values above U+10FFFF and
// sequences cut short are invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Number of code points in `s`, each invalid byte counting as one.
size_t CodePointCount(std::string_view s);

}  // namespace orbika::util
