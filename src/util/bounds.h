#pragma once
// Bounds on what comes from outside: how much of a body an error message may
// echo, how deep a JSON document may nest before it is read into a tree, and
// how a byte limit is written in a message.
//
// Trees of nlohmann::json are copied, compared, printed and converted by
// recursion, so a document nested a hundred thousand levels deep overflows the
// stack in any of them. Every JSON text from outside (answers, tokens,
// manifests) is checked with CheckJsonDepth before it is parsed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orbika::util {

// The deepest nesting of arrays and objects a JSON document from outside may
// have; far beyond any object of the platform (a few dozen levels).
inline constexpr int kMaxJsonDepth = 1000;

// How much of a body an error echoes.
inline constexpr size_t kMaxEchoedBytes = 512;

// `body` as it is when it has at most `limit` bytes; otherwise its first
// `limit` bytes (cut before an incomplete UTF-8 sequence) and
// "... (N bytes)" with the whole size.
std::string Excerpt(std::string_view body, size_t limit = kMaxEchoedBytes);
// How many of the first bytes of `body` Excerpt keeps.
size_t ExcerptLength(std::string_view body, size_t limit = kMaxEchoedBytes);

// The deepest nesting of arrays and objects in `text`, read as JSON (brackets
// inside strings are not counted); it stops counting once `limit` is passed,
// so a long text is scanned once at most.
int JsonDepth(std::string_view text, int limit = kMaxJsonDepth);

// Fails with "JSON document nests deeper than N levels" when `text` nests
// deeper than `limit`.
Status CheckJsonDepth(std::string_view text, int limit = kMaxJsonDepth);

// A byte count for messages: "64 MiB", "1 MiB", "512 KiB", "100 bytes".
std::string ByteSize(int64_t bytes);

}  // namespace orbika::util
