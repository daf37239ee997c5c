// Who serves a TCP connection that this process made to a program of this
// machine: the accounts owning the server's listening socket and the
// server's end of the connection, from the kernel's socket table (the same
// lookup the service makes of its callers, PeerCredentials.h).
//
// A client that sends a secret to a loopback port asks this first: a port
// that its own server has left (stopped, crashed) may be bound by any
// account's program.
//
// Thread rule: any thread. Nothing here throws.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace port {

struct ServerSocketOwners {
  uid_t listener = 0;    // the listening socket the peer's address and port reach now
  uid_t connection = 0;  // the server's end of this connection
};

// For the connection from local to peer (either family). The listener is
// asked first, then the connection's end. True and *owners on success; false
// with *error: ENOENT when the table has no such socket (the peer is on
// another machine, or has gone), EAFNOSUPPORT for other than TCP over IP, or
// what the netlink exchange reported.
bool GetServerSocketOwners(const sockaddr_storage& local, const sockaddr_storage& peer, ServerSocketOwners* owners,
                           int* error);
// The same for the connected TCP socket fd.
bool GetServerSocketOwners(int fd, ServerSocketOwners* owners, int* error);

// Whether both sockets are the account's (or root's, when rootToo). The
// server's end of a connection that its program has not yet accepted has no
// file of its own, and older kernels name root as its owner: root passes
// there always. It can only be the checked listener's, which is asked first.
bool IsServedBy(const ServerSocketOwners& owners, uid_t account, bool rootToo);

// A numeric IPv4 or IPv6 address and a port as a socket address; false for
// any other text.
bool MakeSocketAddress(const char* address, int port, sockaddr_storage* out);

// Whether address is of the loopback network (127.0.0.0/8, ::1, or the
// IPv4 one mapped into IPv6).
bool IsLoopbackAddress(const sockaddr_storage& address);

}  // namespace port
