/*
 * Set saves the old value before Apply overwrites it, and the destructor feeds the saved values
 * back through Apply, where nullopt means unset.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace orbika::testing {
namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change saves; a later one would record the test's own value as the original.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  Apply(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) Apply(name, value);
}

}  // namespace orbika::testing
