#pragma once
// Answer helpers shared by the fake platform's services.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orbika::fakes {

void SendJson(httplib::Response& res, int status, const nlohmann::json& body);
// {"error": error} plus "error_description" when one is given.
void SendError(httplib::Response& res, int status, std::string_view error, std::string_view description = {});

// The token of an "Authorization: Bearer <token>" header (scheme matched
// without regard to case, blanks around the token dropped); empty otherwise.
std::string BearerToken(const httplib::Request& req);

// `s` cut at every `sep`; empty pieces are kept.
std::vector<std::string> Split(const std::string& s, char sep);

}  // namespace orbika::fakes
