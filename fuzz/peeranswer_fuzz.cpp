// The socket-diagnostics answer the service reads to learn who is on the
// other end of a loopback connection.
//
// Input: the first 40 bytes are the queried socket (family selector, the
// listener selector, two ports, two addresses); the rest is the datagram as
// the kernel would send it. Checked beyond the sanitizers: a uid is only
// ever taken from a message that describes exactly the queried socket (for
// a listener: a listening socket on the queried port), and an answer that
// ends without one always says why.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/port/PeerCredentials.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kQueryBytes = 40;
  if (size < kQueryBytes) return 0;
  port::PeerSocketQuery query;
  query.family = (data[0] & 1) != 0 ? AF_INET6 : AF_INET;
  query.listening = (data[1] & 1) != 0;
  std::memcpy(&query.peerPort, data + 2, 2);
  std::memcpy(&query.localPort, data + 4, 2);
  std::memcpy(query.peerWords, data + 6, 16);
  std::memcpy(query.localWords, data + 22, 16);
  if (query.family == AF_INET) {
    for (int i = 1; i < 4; ++i) query.peerWords[i] = query.localWords[i] = 0;
  }

  // The datagram, aligned as the receiver's buffer is.
  std::vector<nlmsghdr> storage((size - kQueryBytes) / sizeof(nlmsghdr) + 1);
  std::memcpy(storage.data(), data + kQueryBytes, size - kQueryBytes);
  uid_t uid = 0;
  int error = 0;
  const int found = port::ReadPeerSocketAnswer(storage.data(), size - kQueryBytes, query, &uid, &error);
  if (found < 0 && error == 0) __builtin_trap();
  if (found > 0) {
    // Some message of the datagram must describe the queried socket and
    // carry this uid.
    bool described = false;
    const char* at = reinterpret_cast<const char*>(storage.data());
    size_t left = size - kQueryBytes;
    while (left >= sizeof(nlmsghdr) && !described) {
      nlmsghdr h;
      std::memcpy(&h, at, sizeof h);
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) break;
      if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && h.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg m;
        std::memcpy(&m, at + NLMSG_HDRLEN, sizeof m);
        const size_t words = query.family == AF_INET ? 4 : 16;
        if (query.listening) {
          described = m.idiag_uid == uid && m.idiag_state == 10 && m.id.idiag_sport == query.peerPort &&
                      m.id.idiag_dport == 0 && (m.idiag_family == AF_INET || m.idiag_family == AF_INET6);
        } else {
          // The same addresses, or an IPv4 query's held mapped by an IPv6 socket.
          const unsigned int mapped = htonl(0xffff);
          const bool sameFamily = m.idiag_family == query.family &&
                                  std::memcmp(m.id.idiag_src, query.peerWords, words) == 0 &&
                                  std::memcmp(m.id.idiag_dst, query.localWords, words) == 0;
          const bool mappedForm = m.idiag_family == AF_INET6 && query.family == AF_INET && m.id.idiag_src[0] == 0 &&
                                  m.id.idiag_src[1] == 0 && m.id.idiag_src[2] == mapped &&
                                  m.id.idiag_src[3] == query.peerWords[0] && m.id.idiag_dst[0] == 0 &&
                                  m.id.idiag_dst[1] == 0 && m.id.idiag_dst[2] == mapped &&
                                  m.id.idiag_dst[3] == query.localWords[0];
          described = m.idiag_uid == uid && m.id.idiag_sport == query.peerPort &&
                      m.id.idiag_dport == query.localPort && (sameFamily || mappedForm);
        }
      }
      const size_t step = NLMSG_ALIGN(h.nlmsg_len);
      if (step >= left) break;
      at += step;
      left -= step;
    }
    if (!described) __builtin_trap();
  }
  return 0;
}
