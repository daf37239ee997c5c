/*
 * Turns a connection's two addresses into a socket query and runs it twice, for the listener and
 * then for the connection's end, handing back both owners together. IsServedBy judges such a pair
 * against an account. The address helpers work on the same sockaddr_storage form, for IPv4 and
 * IPv6 alike.
 */
#include "foundation/port/SocketOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "foundation/port/PeerCredentials.h"

namespace port {

bool GetServerSocketOwners(const sockaddr_storage& local, const sockaddr_storage& peer, ServerSocketOwners* owners,
                           int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  PeerSocketQuery query;
  if (!MakePeerSocketQuery(local, peer, &query)) {
    *error = EAFNOSUPPORT;
    return false;
  }
  // The listener first: an end not yet accepted belongs to the listener
  // that holds it now, so a listener that passes covers it.
  query.listening = true;
  // Filled locally, so *owners stays untouched when either lookup fails.
  ServerSocketOwners found;
  if (!FindSocketOwner(query, &found.listener, error)) return false;
  query.listening = false;
  if (!FindSocketOwner(query, &found.connection, error)) return false;
  *owners = found;
  return true;
}

bool GetServerSocketOwners(int fd, ServerSocketOwners* owners, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  sockaddr_storage local{};
  sockaddr_storage peer{};
  if (!GetConnectedAddresses(fd, &local, &peer, error)) return false;
  return GetServerSocketOwners(local, peer, owners, error);
}

bool IsServedBy(const ServerSocketOwners& owners, uid_t account, bool rootToo) {
  // With account 1000 and rootToo false, listener 1000 with connection 0 passes, but listener 0
  // with connection 0 does not.
  const bool listener = owners.listener == account || (rootToo && owners.listener == 0);
  return listener && (owners.connection == account || owners.connection == 0);
}

bool MakeSocketAddress(const char* address, int port, sockaddr_storage* out) {
  if (address == nullptr || port < 0 || port > 65535) return false;
  // Zeroing gives the fields not set below, such as the IPv6 scope, a defined value.
  std::memset(out, 0, sizeof(*out));
  auto& in = reinterpret_cast<sockaddr_in&>(*out);
  if (inet_pton(AF_INET, address, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(*out);
  if (inet_pton(AF_INET6, address, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  return false;
}

bool IsLoopbackAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace port
