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

bool SameSide(const inet_diag_sockid& id, bool source, __be16 port, const __be32* words, int family) {
  const size_t length = family == AF_INET ? 4 : 16;
  if (source) return id.idiag_sport == port && std::memcmp(id.idiag_src, words, length) == 0;
  return id.idiag_dport == port && std::memcmp(id.idiag_dst, words, length) == 0;
}

// Closes the netlink socket on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool GetLoopbackPeerUid(int fd, uid_t* uid, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    *error = errno;
    return false;
  }
  length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    *error = errno;
    return false;
  }
  int type = 0;
  length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6) || peer.ss_family != local.ss_family) {
    *error = EAFNOSUPPORT;
    return false;
  }

  // The peer's socket has our remote address as its source and our local
  // address as its destination.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(local.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_if = 0;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  __be16 peerPort = 0;
  __be16 localPort = 0;
  __be32 peerWords[4];
  __be32 localWords[4];
  FillSide(peer, &peerPort, peerWords);
  FillSide(local, &localPort, localWords);
  message.request.id.idiag_sport = peerPort;
  std::memcpy(message.request.id.idiag_src, peerWords, sizeof(peerWords));
  message.request.id.idiag_dport = localPort;
  std::memcpy(message.request.id.idiag_dst, localWords, sizeof(localWords));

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

  PeerSocketQuery query;
  query.family = local.ss_family;
  query.peerPort = peerPort;
  query.localPort = localPort;
  std::memcpy(query.peerWords, peerWords, sizeof(peerWords));
  std::memcpy(query.localWords, localWords, sizeof(localWords));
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
    if (found->idiag_family != query.family ||
        !SameSide(found->id, true, query.peerPort, query.peerWords, query.family) ||
        !SameSide(found->id, false, query.localPort, query.localWords, query.family))
      continue;
    *uid = static_cast<uid_t>(found->idiag_uid);
    return 1;
  }
  return 0;
}

}  // namespace port
