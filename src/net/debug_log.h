#pragma once
// Debug logging of HTTP traffic to standard error.
//
// The verbosity is process-wide and set once at start (the root command's
// --debug raises it to 10). Levels:
//   >= 6   one line per exchange: method, URL, status (or error), elapsed ms
//   >= 8   plus request and response headers
//   >= 10  plus request and response bodies (cut after 10 KiB)
// Secrets never reach the log: credentials in headers, secret fields in JSON
// and form-encoded bodies, the data of Kubernetes Secrets, and secret query
// parameters and user info in URLs are replaced by "<masked>".

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"
#include "util/error.h"

namespace orbika::net {

void SetVerbosity(int level);
int Verbosity();

// The value of header `name` as it may be logged: "Authorization" and
// "Proxy-Authorization" keep their scheme ("Bearer <masked>"); cookies and
// other credential headers become "<masked>"; everything else is unchanged.
std::string MaskHeaderValue(std::string_view name, std::string_view value);

// A JSON, XML or form-encoded body with the values of secret fields (password,
// client_secret, refresh_token, access_token, id_token, code_verifier, code,
// token, the kubeconfig-style refresh-token, access-token, id-token,
// client-secret, and the object store's WebIdentityToken, SecretAccessKey,
// SessionToken, aws_secret_access_key, aws_session_token, X-Amz-Signature,
// X-Amz-Security-Token, and the model service's hf_token) replaced by
// "<masked>". In a JSON body that holds a Kubernetes Secret (kind Secret or
// SecretList), every value of the data and stringData maps is masked too.
// XML elements of those names have their text masked. Other text is returned
// unchanged.
std::string MaskSecrets(std::string_view body);

// A URL with the password of its user info and the values of secret query
// parameters replaced by "<masked>".
std::string MaskUrl(std::string_view url);

// True when `name` (compared case-insensitively) is a secret field name.
bool IsSecretField(std::string_view name);

// Writes the request record (level >= 8: headers; >= 10: body). Does nothing
// below level 8.
void LogRequest(const Request& request);
// Writes the outcome of an exchange. `response` is null when the request
// failed with `error`. `body_streamed` means the body went to a callback and
// is not available for the log.
void LogResponse(const Request& request, const Response* response, const util::Error* error,
                 std::chrono::milliseconds elapsed, bool body_streamed);

}  // namespace orbika::net
