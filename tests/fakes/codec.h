#pragma once
// Small encodings the fake platform needs on the wire: base64 (standard and
// URL-safe without padding), percent-encoding of form and query values, and
// random opaque tokens. Written here rather than shared with the client so the
// fakes check the client's encoders independently.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orbika::fakes {

std::string Base64Encode(std::string_view data);     // standard alphabet, padded
std::string Base64UrlEncode(std::string_view data);  // URL alphabet, no padding
// Accepts either alphabet, with or without padding; nullopt on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

// application/x-www-form-urlencoded value encoding ("+" is not used for space).
std::string UrlEncode(std::string_view value);
// Decodes %XX escapes and "+" as space; nullopt on a malformed escape.
std::optional<std::string> UrlDecode(std::string_view value);

// Parses an application/x-www-form-urlencoded body. A name that appears twice
// or a malformed escape is an error (nullopt), as OAuth 2.0 asks of its
// endpoints.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body);

// `bytes` bytes from the operating system's random source, URL-safe base64.
std::string RandomToken(size_t bytes = 32);

std::string Sha256(std::string_view data);
// Equality of two secrets in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace orbika::fakes
