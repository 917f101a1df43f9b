#pragma once
// Request and answer helpers of the fake control plane: media ranges of the
// Accept header, query parameters, and answers as JSON objects or as
// Kubernetes Status objects (kind Status, status Failure).

#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "kcp_store.h"

namespace orbika::fakes {

// True when one media range of the Accept header is application/json with
// exactly these parameters among its own (names compared without case).
bool Accepts(const httplib::Request& req, const std::map<std::string, std::string>& params);

// The query parameter `name`; empty when absent.
std::string Param(const httplib::Request& req, const char* name);

// `body` as the answer, with status `code` and content type `type`.
void SendObject(httplib::Response& res, int code, const nlohmann::json& body, const char* type = "application/json");

// The Status object of a failure.
nlohmann::json StatusBody(const ApiError& e);
// The Status object of a failure as the answer, with the failure's code.
void SendStatus(httplib::Response& res, const ApiError& e);
void SendStatus(httplib::Response& res, int code, std::string message);

}  // namespace orbika::fakes
