#pragma once
// The system's text for an errno value as it reads inside a message chain:
// after a colon, so it starts in lower case ("no such file or directory");
// texts that open with an acronym keep it.

#include <string>

namespace orbika::util {

std::string ErrnoText(int err);

}  // namespace orbika::util
