/*
 * Both names come from macros that the build must define.
 */
#include "util/build_info.h"

namespace orbika::util {

const char* const kBuildOs = ORBIKA_TARGET_OS;
const char* const kBuildArch = ORBIKA_TARGET_ARCH;

}  // namespace orbika::util
