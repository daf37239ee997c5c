#include "foundation/port/PeerCredentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace port {

namespace {

// TCP_LISTEN of the kernel's socket states.
constexpr unsigned char kTcpListen = 10;

// Copies the address and port of a socket address into a diag socket id
// side (addresses as the kernel keeps them, ports in network order).
void FillSide(const sockaddr_storage& address, __be16* port, __be32* words) {
  std::memset(words, 0, 4 * sizeof(__be32));
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    *port = in.sin_port;
    std::memcpy(words, &in.sin_addr, sizeof(in.sin_addr));
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    *port = in6.sin6_port;
    std::memcpy(words, &in6.sin6_addr, sizeof(in6.sin6_addr));
  }
}

// ::ffff:a.b.c.d, the form an IPv6 socket gives an IPv4 address.
bool IsMappedV4(const __be32* words) { return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff); }

// Whether one side of the socket found (of foundFamily) is the queried one:
// the same address, or for an IPv4 query the address an IPv6 socket holds
// mapped (the server's end of an IPv4 connection to a socket that takes
// both).
bool SameSide(const inet_diag_sockid& id, int foundFamily, bool source, __be16 port, const __be32* words, int family) {
  const __be16 foundPort = source ? id.idiag_sport : id.idiag_dport;
  const __be32* foundWords = source ? id.idiag_src : id.idiag_dst;
  if (foundPort != port) return false;
  if (foundFamily == family) return std::memcmp(foundWords, words, family == AF_INET ? 4 : 16) == 0;
  return foundFamily == AF_INET6 && family == AF_INET && IsMappedV4(foundWords) && foundWords[3] == words[0];
}

bool IsUnspecified(const __be32* words, size_t length) {
  for (size_t i = 0; i < length / 4; ++i) {
    if (words[i] != 0) return false;
  }
  return true;
}

// Whether found is a listening socket that takes connections to the query's
// peer address and port: bound to that address (in either form), or to the
// unspecified address.
bool IsListenerFor(const inet_diag_msg& found, const PeerSocketQuery& query) {
  if (found.idiag_state != kTcpListen || found.id.idiag_sport != query.peerPort || found.id.idiag_dport != 0) {
    return false;
  }
  const __be32* bound = found.id.idiag_src;
  const size_t length = found.idiag_family == AF_INET ? 4 : found.idiag_family == AF_INET6 ? 16 : 0;
  if (length == 0) return false;
  if (IsUnspecified(bound, length)) return true;
  if (found.idiag_family == query.family) return std::memcmp(bound, query.peerWords, length) == 0;
  // One side IPv4, the other an IPv6 socket that holds it mapped.
  if (found.idiag_family == AF_INET6 && IsMappedV4(bound)) {
    return bound[3] == 0 || bound[3] == query.peerWords[0];
  }
  if (found.idiag_family == AF_INET && IsMappedV4(query.peerWords)) return bound[0] == query.peerWords[3];
  return false;
}

// Closes the netlink socket on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool GetConnectedAddresses(int fd, sockaddr_storage* local, sockaddr_storage* peer, int* error) {
  *local = sockaddr_storage{};
  *peer = sockaddr_storage{};
  socklen_t length = sizeof(*local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(local), &length) != 0) {
    *error = errno;
    return false;
  }
  length = sizeof(*peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(peer), &length) != 0) {
    *error = errno;
    return false;
  }
  int type = 0;
  length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
      (local->ss_family != AF_INET && local->ss_family != AF_INET6) || peer->ss_family != local->ss_family) {
    *error = EAFNOSUPPORT;
    return false;
  }
  return true;
}

bool MakePeerSocketQuery(const sockaddr_storage& local, const sockaddr_storage& peer, PeerSocketQuery* query) {
  if ((local.ss_family != AF_INET && local.ss_family != AF_INET6) || peer.ss_family != local.ss_family) return false;
  // The peer's socket has our remote address as its source and our local
  // address as its destination.
  *query = PeerSocketQuery{};
  query->family = local.ss_family;
  __be16 peerPort = 0;
  __be16 localPort = 0;
  FillSide(peer, &peerPort, query->peerWords);
  FillSide(local, &localPort, query->localWords);
  query->peerPort = peerPort;
  query->localPort = localPort;
  return true;
}

bool GetLoopbackPeerUid(int fd, uid_t* uid, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  sockaddr_storage local{};
  sockaddr_storage peer{};
  PeerSocketQuery query;
  if (!GetConnectedAddresses(fd, &local, &peer, error)) return false;
  MakePeerSocketQuery(local, peer, &query);
  return FindSocketOwner(query, uid, error);
}

bool FindSocketOwner(const PeerSocketQuery& query, uid_t* uid, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  if (query.family != AF_INET && query.family != AF_INET6) {
    *error = EAFNOSUPPORT;
    return false;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(query.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_if = 0;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_sport = query.peerPort;
  std::memcpy(message.request.id.idiag_src, query.peerWords, sizeof(query.peerWords));
  // A listener is looked up as the kernel routes a new connection to the
  // address and port: no remote side.
  if (!query.listening) {
    message.request.id.idiag_dport = query.localPort;
    std::memcpy(message.request.id.idiag_dst, query.localWords, sizeof(query.localWords));
  }

  FdCloser netlink{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) {
    *error = errno;
    return false;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink.fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    *error = errno;
    return false;
  }

  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t n = recv(netlink.fd, reply, sizeof(reply), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    const int found = ReadPeerSocketAnswer(reply, static_cast<size_t>(n), query, uid, error);
    if (found != 0) return found > 0;
    // A single-socket request is answered in one datagram.
    *error = ENOENT;
    return false;
  }
}

int ReadPeerSocketAnswer(const void* data, size_t size, const PeerSocketQuery& query, uid_t* uid, int* error) {
  int remaining = size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
  // NLMSG_NEXT walks a non-const header; the walk itself only reads.
  for (auto* h = static_cast<nlmsghdr*>(const_cast<void*>(data)); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
    if (h->nlmsg_type == NLMSG_DONE) {
      *error = ENOENT;
      return -1;
    }
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // The kernel sends a negative errno; anything else (an acknowledgement,
      // a short message, a value no errno has) is not this socket's answer.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || failure->error == 0) {
        *error = ENOENT;
      } else {
        *error = failure->error < 0 && failure->error > -4096 ? -failure->error : EPROTO;
      }
      return -1;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel looked the socket up by this 4-tuple; check it anyway,
    // so that an answer about another socket can never name the caller.
    if (query.listening ? !IsListenerFor(*found, query)
                        : !SameSide(found->id, found->idiag_family, true, query.peerPort, query.peerWords,
                                    query.family) ||
                              !SameSide(found->id, found->idiag_family, false, query.localPort, query.localWords,
                                        query.family))
      continue;
    *uid = static_cast<uid_t>(found->idiag_uid);
    return 1;
  }
  return 0;
}

}  // namespace port
