#pragma once
// Request and answer helpers shared by the fake platform's services, with the
// small text helpers (splitting, lower-casing, trimming) they parse headers by.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orbika::fakes {

// Compact JSON text; invalid UTF-8 (echoed from a request) is replaced rather
// than thrown on.
std::string JsonText(const nlohmann::json& j);

void SendJson(httplib::Response& res, int status, const nlohmann::json& body);
// {"error": error} plus "error_description" when one is given.
void SendError(httplib::Response& res, int status, std::string_view error, std::string_view description = {});

// The token of an "Authorization: Bearer <token>" header (scheme matched
// without regard to case, blanks around the token dropped); empty otherwise.
std::string BearerToken(const httplib::Request& req);

// `s` cut at every `sep`; empty pieces are kept.
std::vector<std::string> Split(const std::string& s, char sep);
// `s` with its letters in lower case (header names, media types, schemes).
std::string ToLower(std::string_view s);
// `s` without the white space at either end.
std::string Trim(std::string_view s);

}  // namespace orbika::fakes
