#pragma once
// Environment variables changed for one test and put back when it ends: each
// variable's value from before its first change is restored (or it is unset
// again when it was unset).

#include <map>
#include <optional>
#include <string>

namespace orbika::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets one variable at once (unsets it for nullopt).
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { Set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void Set(const std::string& name, const std::optional<std::string>& value);
  void Unset(const std::string& name) { Set(name, std::nullopt); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace orbika::testing
