#pragma once
// Facts fixed when the program was built.

namespace orbika::util {

// Abbreviated source revision (10 hex digits), or "" when the build had none.
extern const char* const kBuildRevision;
// Lower-case short names of the build target, e.g. "linux" and "amd64".
extern const char* const kBuildOs;
extern const char* const kBuildArch;

}  // namespace orbika::util
