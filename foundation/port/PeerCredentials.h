// The account on the other end of a loopback TCP connection.
//
// A Unix socket would tell its peer's credentials directly (SO_PEERCRED);
// a TCP connection does not, but on loopback both ends are sockets of this
// machine, so the kernel's socket table knows who owns the peer's end. It
// is asked through the socket-diagnostics netlink interface, for the one
// socket whose local and remote addresses are our connection's, mirrored.
//
// Thread rule: any thread; every call opens and closes its own netlink
// socket. Nothing here throws.
#pragma once

#include <sys/types.h>

namespace port {

// Finds the uid owning the peer's socket of the connected TCP socket fd
// (IPv4 or IPv6; the peer must be on this machine and in this network
// namespace). True and *uid on success; false with *error set to an errno
// value otherwise: ENOTCONN (fd has no peer), ENOENT (no local socket
// matches: the peer is on another machine, or has gone), EAFNOSUPPORT (not
// TCP over IP), or what socket, send or receive reported.
bool GetLoopbackPeerUid(int fd, uid_t* uid, int* error);

}  // namespace port
