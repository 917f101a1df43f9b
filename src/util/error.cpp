/*
 * Builds errors whose causes form a chain of shared, immutable copies. Wrap composes the text and
 * leaves the linking to WithCause, and Find walks the links from the outermost error inwards. A
 * wrapper does not take over its cause's reason or code, so those are read from the error Find
 * returns.
 */
#include "util/error.h"

namespace orbika::util {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text_.size());
  text.append(context).append(": ").append(cause.text_);
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause, ErrorKind kind) {
  Error e(std::move(text), kind);
  // The copy shares the rest of the chain and outlives the caller's `cause`.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::ApiStatus(std::string text, std::string reason, int code) {
  Error e(std::move(text), ErrorKind::kApiStatus);
  e.reason_ = std::move(reason);
  e.code_ = code;
  return e;
}

Error Error::ServiceError(std::string text, std::string code, int http_status) {
  Error e(std::move(text), ErrorKind::kServiceApi);
  e.reason_ = std::move(code);
  e.code_ = http_status;
  return e;
}

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

}  // namespace orbika::util
