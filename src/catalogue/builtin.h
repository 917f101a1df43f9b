#pragma once
// The catalogue compiled into the program: seven group-version entries
// (storage in two API versions), fifteen kinds with their verbs and help
// texts, the flag-to-field bindings of the generated create and update
// commands, and the field settings of their paths. Filled once, on first use,
// and read-only afterwards.

#include <string>

#include "catalogue/catalogue.h"

namespace orbika::catalogue {

// The process-wide built-in catalogue.
const Catalogue& BuiltinCatalogue();

// Fills `c` with the built-in content, group by group and kind by kind, each
// kind's descriptions first, then its field settings and bindings.
void FillBuiltin(Catalogue& c);

// Whether a built-in kind is cluster-wide (no built-in kind is; kinds absent
// from the catalogue are not). Fits the resource client's scope hook.
bool IsClusterWide(const std::string& group, const std::string& version, const std::string& kind);

// The storage switch: true when the value of ORBIKA_ENABLE_V1_STORAGE is
// exactly "true" (case-sensitive); null (unset) and anything else are false.
bool ParseV1StorageSwitch(const char* value);

// The storage switch of this process, read from the environment once.
bool V1StorageEnabled();

// Whether the generated commands use a group-version entry: an API group
// starting with "storage." only in version v1 when `v1_storage` is on and
// only in other versions when it is off; every other group always.
bool UsesEntry(const std::string& group, const std::string& version, bool v1_storage);

}  // namespace orbika::catalogue
