#pragma once
// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice for
// a socket bound to port 0), for servers the tests start in child processes.

namespace orbika::testing {

int FreePort();

}  // namespace orbika::testing
