#pragma once
// Lets a test server break the connection a request arrived on, from inside
// its handler: the HTTP library serving it does not expose the socket, so it
// is found among the process's descriptors by its two ports.

#include <sys/types.h>

#include <optional>

namespace orbika::testing {

// The accepted socket whose local port is `local_port` and whose peer's port
// is `peer_port`: its descriptor and its inode (which names the connection
// for as long as it is open, unlike the descriptor number).
struct ServerSocket {
  int fd = -1;
  ino_t inode = 0;
};
std::optional<ServerSocket> FindServerSocket(int local_port, int peer_port);

// Aborts the connection of `socket` with a TCP reset. The descriptor stays
// open (its owner closes it); whatever the owner writes afterwards fails.
bool ResetConnection(const ServerSocket& socket);

}  // namespace orbika::testing
