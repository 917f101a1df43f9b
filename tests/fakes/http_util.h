#pragma once
// Answer helpers shared by the fake platform's services.

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace orbika::fakes {

void SendJson(httplib::Response& res, int status, const nlohmann::json& body);
// {"error": error} plus "error_description" when one is given.
void SendError(httplib::Response& res, int status, std::string_view error, std::string_view description = {});

}  // namespace orbika::fakes
