/*
 * Builds a Unix datagram address from $NOTIFY_SOCKET and sends the caller's text through a socket
 * opened and closed within the same call, so no descriptor outlives it.
 */
#include "foundation/port/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace port {

bool NotifyServiceManager(const char* state) {
  const char* socketName = getenv("NOTIFY_SOCKET");
  if (!socketName || !*socketName || !state) return false;
  std::string name = socketName;
  if (name[0] != '/' && name[0] != '@') return false;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name that would fill sun_path is refused, which leaves a path room for its closing zero.
  if (name.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    // An abstract socket: a leading zero byte, and no terminator counted.
    address.sun_path[0] = '\0';
  } else {
    // Counts that zero: "/a/b" gives the offset plus 5, while "@ab" stays at the offset plus 3.
    ++length;
  }

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  size_t size = strlen(state);
  ssize_t sent;
  do {
    sent = sendto(fd, state, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  close(fd);
  return sent == static_cast<ssize_t>(size);
}

}  // namespace port
