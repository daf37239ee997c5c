// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking,
// for a program the benchmark starts and then reaches there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace benchsupport {

// The port the system hands out for 127.0.0.1:0, or 0 when none could be had.
// Another process may take it before the caller's program binds it.
inline int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  close(s);
  return bound ? ntohs(a.sin_port) : 0;
}

}  // namespace benchsupport
