#pragma once
// Errors are values. An Error carries the full user-facing text (each layer puts
// its context in front of the cause: "context: cause") and keeps the chain of
// causes, so later code can still recognise what went wrong underneath (an API
// status, a not-found answer, the cancellation of the command's context).

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orbika::util {

// What later code must be able to recognise anywhere in a chain.
enum class ErrorKind {
  kGeneric,
  kCanceled,      // the command's context was cancelled (interrupt)
  kDeadline,      // a deadline or timeout passed
  kApiStatus,     // a Kubernetes-style Status answer (see status_reason/status_code)
  kNotFound,      // something looked up does not exist
  kConflict,      // optimistic-concurrency conflict
  kUnauthorized,  // the user must log in again
  kForbidden,     // the user may not access the current resource group
  kServiceApi,    // an error answer of another service (S3): code and HTTP status
  kReported,      // the command printed it already (a JSON result with failures): only the exit status is left
};

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric);

  // "context: cause". The result has kind kGeneric and `cause` as its cause.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose whole text is given (for formats other than "context: cause")
  // but which keeps `cause` recognisable in its chain.
  static Error WithCause(std::string text, const Error& cause, ErrorKind kind = ErrorKind::kGeneric);

  // A Kubernetes-style status error: text, machine-readable reason, HTTP code.
  static Error ApiStatus(std::string text, std::string reason, int code);
  // An error answer of a service other than the control plane: text, the
  // service's error code ("NoSuchBucket"), HTTP status.
  static Error ServiceError(std::string text, std::string code, int http_status);

  const std::string& message() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // The first error in the chain (this one included) of the given kind, or null.
  const Error* Find(ErrorKind kind) const;
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }

  // Status details; meaningful for kApiStatus and kServiceApi errors.
  const std::string& status_reason() const { return reason_; }
  int status_code() const { return code_; }

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
  std::string reason_;
  int code_ = 0;
};

// The cancellation error every blocking operation returns when the command's
// context is cancelled.
Error Canceled();

}  // namespace orbika::util
