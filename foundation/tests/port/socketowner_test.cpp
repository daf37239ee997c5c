// Who serves a loopback connection, as the kernel's socket table tells it:
// the owner of the listening socket that the address and port lead to, in
// every form a listener can take the connection (its own address, every
// IPv4 address, an IPv6 socket that takes IPv4 too), and of the server's
// end; a listener that has gone is no one's.
//
// A socket of another account is made as root by a thread that takes that
// account's effective uid for the one call (the kernel's credentials are
// per thread; the raw system call changes only the caller's).
#include "foundation/port/SocketOwner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

constexpr uid_t kNobody = 65534;

// A listening TCP socket on address (port chosen by the system) whose
// owner is account; -1 when it cannot be made.
int ListenOwnedBy(uid_t account, int family, const char* address, int* port) {
  int fd = -1;
  std::thread maker([&] {
    const uid_t self = geteuid();
    if (account != self && syscall(SYS_setresuid, -1, account, -1) != 0) return;
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (account != self) syscall(SYS_setresuid, -1, self, -1);
  });
  maker.join();
  if (fd < 0) return -1;
  sockaddr_storage bound{};
  if (!port::MakeSocketAddress(address, 0, &bound)) {
    close(fd);
    return -1;
  }
  if (family == AF_INET6) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  socklen_t got = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &got);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                  : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return fd;
}

int ConnectToLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SocketOwnerTest, TheListenerAndTheServersEndNameTheirAccount) {
  struct Case {
    const char* name;
    bool otherAccount;
    int family;
    const char* address;
    bool accept;  // the server takes the connection before the look-up
  };
  const Case kCases[] = {
      {"own listener on 127.0.0.1, not yet accepted", false, AF_INET, "127.0.0.1", false},
      {"own listener on 127.0.0.1, accepted", false, AF_INET, "127.0.0.1", true},
      {"another account's listener on 127.0.0.1", true, AF_INET, "127.0.0.1", false},
      {"another account's listener on every IPv4 address", true, AF_INET, "0.0.0.0", true},
      {"another account's IPv6 listener that takes IPv4", true, AF_INET6, "::", false},
  };
  bool skipped = false;
  for (const Case& c : kCases) {
    if (c.otherAccount && geteuid() != 0) {
      skipped = true;
      continue;
    }
    const uid_t owner = c.otherAccount ? kNobody : geteuid();
    int port = 0;
    const int listener = ListenOwnedBy(owner, c.family, c.address, &port);
    if (listener < 0 && c.family == AF_INET6) continue;  // no IPv6 on this machine
    ASSERT_GE(listener, 0) << c.name;
    const int client = ConnectToLoopback(port);
    ASSERT_GE(client, 0) << c.name;
    const int accepted = c.accept ? accept(listener, nullptr, nullptr) : -1;
    port::ServerSocketOwners owners;
    owners.listener = owners.connection = 4242;
    int error = 0;
    ASSERT_TRUE(port::GetServerSocketOwners(client, &owners, &error)) << c.name << ": " << strerror(error);
    EXPECT_EQ(owners.listener, owner) << c.name;
    // An accepted end is the accepting program's (here this one); one not
    // yet accepted is the listener's, or root's on older kernels.
    EXPECT_TRUE(c.accept ? owners.connection == geteuid() : owners.connection == owner || owners.connection == 0)
        << c.name << ": " << owners.connection;
    EXPECT_EQ(port::IsServedBy(owners, geteuid(), true), !c.otherAccount) << c.name;
    EXPECT_EQ(port::IsServedBy(owners, kNobody, false), c.otherAccount) << c.name;
    if (accepted >= 0) close(accepted);
    close(client);
    close(listener);
  }
  if (skipped) GTEST_SKIP() << "a socket of another account needs root; only the own-account cases ran";
}

TEST(SocketOwnerTest, AListenerThatHasGoneIsNoOnesAndOtherSocketsAreRefused) {
  int port = 0;
  const int listener = ListenOwnedBy(geteuid(), AF_INET, "127.0.0.1", &port);
  ASSERT_GE(listener, 0);
  const int client = ConnectToLoopback(port);
  ASSERT_GE(client, 0);
  close(listener);
  port::ServerSocketOwners owners;
  int error = 0;
  // The connection is reset with its listener; were it not yet, the
  // listener is missing from the table.
  EXPECT_FALSE(port::GetServerSocketOwners(client, &owners, &error));
  EXPECT_TRUE(error == ENOTCONN || error == ENOENT) << strerror(error);
  close(client);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(port::GetServerSocketOwners(pair[0], &owners, &error));
  close(pair[0]);
  close(pair[1]);
}

TEST(SocketOwnerTest, AddressTexts) {
  struct Case {
    const char* text;
    bool valid;
    bool loopback;
  };
  const Case kCases[] = {
      {"127.0.0.1", true, true},   {"127.5.6.7", true, true},         {"::1", true, true},
      {"::ffff:127.0.0.1", true, true}, {"10.0.0.1", true, false},    {"::", true, false},
      {"localhost", false, false}, {"", false, false},                {"127.0.0.1:80", false, false},
  };
  for (const Case& c : kCases) {
    sockaddr_storage address{};
    EXPECT_EQ(port::MakeSocketAddress(c.text, 80, &address), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(port::IsLoopbackAddress(address), c.loopback) << c.text;
    }
  }
}

}  // namespace
