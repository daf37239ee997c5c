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

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace port {

// Finds the uid owning the peer's socket of the connected TCP socket fd
// (IPv4 or IPv6; the peer must be on this machine and in this network
// namespace). True and *uid on success; false with *error set to an errno
// value otherwise: ENOTCONN (fd has no peer), ENOENT (no local socket
// matches: the peer is on another machine, or has gone), EAFNOSUPPORT (not
// TCP over IP), or what socket, send or receive reported.
bool GetLoopbackPeerUid(int fd, uid_t* uid, int* error);

// The socket a socket-diagnostics answer must describe: the peer's end of
// the connection (addresses and ports as the kernel keeps them, ports in
// network order; an IPv4 address fills the first word).
//
// With listening set, it is instead the listening socket that a connection
// to the peer address and port reaches now: one bound to that address, or
// to the unspecified address of either family (an IPv6 socket that also
// takes IPv4), on that port; the local side is unused.
struct PeerSocketQuery {
  int family = 0;  // AF_INET or AF_INET6
  unsigned short peerPort = 0;
  unsigned short localPort = 0;
  unsigned int peerWords[4] = {};
  unsigned int localWords[4] = {};
  bool listening = false;
};

// The two ends of the connected TCP socket fd. False with *error: errno of
// getsockname or getpeername, or EAFNOSUPPORT when fd is no stream socket
// of IPv4 or IPv6 with both ends of one family.
bool GetConnectedAddresses(int fd, sockaddr_storage* local, sockaddr_storage* peer, int* error);

// The query for the peer's end of a connection whose ends are local and
// peer (listening unset). False when they are not both IPv4 or both IPv6.
bool MakePeerSocketQuery(const sockaddr_storage& local, const sockaddr_storage& peer, PeerSocketQuery* query);

// Asks the kernel's socket table for the owner of the one socket query
// describes. True and *uid when the answer names it; false with *error as
// GetLoopbackPeerUid has it (ENOENT: no such socket).
bool FindSocketOwner(const PeerSocketQuery& query, uid_t* uid, int* error);

// Reads one datagram of a socket-diagnostics answer (size bytes at data,
// aligned as a netlink header). 1 and *uid when a message describes the
// queried socket; 0 when the datagram holds no such message and more may
// follow; -1 with *error when the answer ends without it (the kernel's
// error, or ENOENT). A message about another socket never gives a uid.
int ReadPeerSocketAnswer(const void* data, size_t size, const PeerSocketQuery& query, uid_t* uid, int* error);

}  // namespace port
