#pragma once
// Turning control-plane answers into values or errors.
//
// An answer with a 2xx status must carry JSON ("application/json", with or
// without parameters) and is parsed. Any other answer becomes an API status
// error (util::Error::ApiStatus): when the body is a Kubernetes `Status`
// object its message, reason and code are kept as the server gave them;
// otherwise the reason is derived from the HTTP status and the message names
// the status and quotes the start of the body.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/http.h"
#include "util/result.h"

namespace orbika::kube {

// The machine-readable reason the conventions give an HTTP status
// ("NotFound" for 404, "Conflict" for 409, ...); "Unknown" otherwise.
std::string ReasonForStatus(long status);

// The error for a non-2xx answer (see above). `what` names the request for
// messages that have nothing better ("GET https://...").
util::Error ErrorFromResponse(const net::Response& response, std::string_view what);

// The JSON document of an answer: ErrorFromResponse for a non-2xx status, an
// error for a content type other than JSON or a body that is not JSON.
util::Result<nlohmann::json> DecodeResponse(const net::Response& response, std::string_view what);

// Whether the control plane's answer somewhere in the error's chain says the
// object does not exist (reason NotFound or status 404).
bool IsNotFound(const util::Error& err);
// Whether it says a write lost an optimistic-concurrency race (reason
// Conflict or status 409).
bool IsConflict(const util::Error& err);

// True when the content type is JSON ("application/json" with any parameters).
bool IsJsonContentType(std::string_view content_type);

}  // namespace orbika::kube
