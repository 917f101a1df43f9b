/*
 * Finds the socket of a connection among this process's own descriptors and aborts it.
 * FindServerSocket walks /proc/self/fd, so it finds nothing where that directory cannot be opened,
 * and picks a connected socket by its two ports. ResetConnection then works on the descriptor
 * found.
 */
#include "support/connection_reset.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace orbika::testing {
namespace {

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // Other families, such as AF_UNIX, give -1, which equals no real port.
  return -1;
}

}  // namespace

std::optional<ServerSocket> FindServerSocket(int local_port, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<ServerSocket> found;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which do not start with a digit.
    if (end == entry->d_name || *end != '\0') continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    // Listening sockets drop out here, as they have no peer.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    // With server port 8080 and client port 50000, a client socket in this same process has 50000
    // as local and 8080 as peer, so only the accepted end matches.
    if (PortOf(local) == local_port && PortOf(peer) == peer_port) {
      found = ServerSocket{static_cast<int>(fd), st.st_ino};
      break;
    }
  }
  closedir(dir);
  return found;
}

bool ResetConnection(const ServerSocket& socket) {
  // Disconnecting an established TCP socket (connect with AF_UNSPEC) sends a
  // reset at once and keeps the descriptor valid for its owner.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  return connect(socket.fd, &unspecified, sizeof unspecified) == 0;
}

}  // namespace orbika::testing
