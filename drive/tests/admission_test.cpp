// Who may reach a loopback server: the Host, Origin and Sec-Fetch-Site
// checks against real curl requests, and the kernel's word on the account
// behind the peer's socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "drive/tests/support/DriveTestServer.h"
#include "foundation/port/PeerCredentials.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using drivetest::RunningServer;
using testenv::RunCommand;
using testenv::ShellQuote;

// The server runs inside the test process, so a write to a connection that curl has already closed
// would raise SIGPIPE and kill the whole run. Ignored, the signal leaves the write failing with
// EPIPE instead.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
// The variable exists to run the registration during static initialization, before the tests
// start. GoogleTest owns the environment from then on, so nothing here deletes it.
const auto* const g_sigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

class AdmissionTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running. GoogleTest builds a new fixture for
  // each test, so running and temp are not shared between tests.
  void SetUp() override {
    if (!testenv::HaveTool("curl")) GTEST_SKIP() << "curl is not installed";
  }
  RunningServer running;
  testenv::TempDir temp;
};

// Sends one request per row and checks the body, the status and whether the handler ran. Each row
// changes one header and leaves the rest to curl, so a refusal can be put down to that header.
TEST_F(AdmissionTest, HostOriginAndFetchSiteTable) {
  const std::string port = std::to_string(running.port);
  // Any port but the server's own will do: 8080 gives 8081, while 65535 wraps to 1 because 65536
  // is no port.
  const std::string other = std::to_string(running.port == 65535 ? 1 : running.port + 1);
  struct Case {
    std::string headers;  // curl -H arguments
    int status;
    const char* body;
  };
  // The near misses matter most. Port 8080 with "0" appended gives 80800, and
  // "127.0.0.1.evil.example" begins with an allowed address, so a check by prefix would let both
  // through. A bare "Host:" makes curl leave the header out altogether, which must be refused as
  // well. The mixed-case rows show that the values are compared without regard to case.
  const Case cases[] = {
      {"", 200, "path=/guarded/x"},
      {"-H 'Host: localhost:" + port + "'", 200, "path=/guarded/x"},
      {"-H 'Host: LocalHost:" + port + "'", 200, "path=/guarded/x"},
      {"-H 'Host: [::1]:" + port + "'", 200, "path=/guarded/x"},
      {"-H 'Host: evil.example:" + port + "'", 403, "Host not allowed"},
      {"-H 'Host: 127.0.0.1'", 403, "Host not allowed"},
      {"-H 'Host: localhost'", 403, "Host not allowed"},
      {"-H 'Host: 127.0.0.1:" + other + "'", 403, "Host not allowed"},
      {"-H 'Host: 127.0.0.1:" + port + "0'", 403, "Host not allowed"},
      {"-H 'Host: 127.0.0.1.evil.example:" + port + "'", 403, "Host not allowed"},
      {"-H 'Host:'", 403, "Host not allowed"},
      {"-H 'Origin: http://127.0.0.1:" + port + "'", 200, "path=/guarded/x"},
      {"-H 'Origin: http://localhost:" + port + "'", 200, "path=/guarded/x"},
      {"-H 'Origin: http://evil.example'", 403, "Origin not allowed"},
      {"-H 'Origin: https://127.0.0.1:" + port + "'", 403, "Origin not allowed"},
      {"-H 'Origin: http://127.0.0.1:" + other + "'", 403, "Origin not allowed"},
      {"-H 'Origin: null'", 403, "Origin not allowed"},
      {"-H 'Sec-Fetch-Site: cross-site'", 403, "Cross-site request not allowed"},
      {"-H 'Sec-Fetch-Site: Cross-Site'", 403, "Cross-site request not allowed"},
      // A page on another port of this machine: same site, other origin.
      {"-H 'Sec-Fetch-Site: same-site'", 403, "Cross-site request not allowed"},
      {"-H 'Sec-Fetch-Site: something-new'", 403, "Cross-site request not allowed"},
      {"-H 'Sec-Fetch-Site: Same-Origin'", 200, "path=/guarded/x"},
      {"-H 'Sec-Fetch-Site: same-origin'", 200, "path=/guarded/x"},
      {"-H 'Sec-Fetch-Site: none'", 200, "path=/guarded/x"},
  };
  for (const Case& c : cases) {
    // The rows share one server, so the test compares the growth of the counter, not its total.
    const int before = running.server->handled.load();
    const std::string out =
        RunCommand("curl -s --max-time 60 -w '|%{http_code}' " + c.headers + " " + ShellQuote(running.Url("/guarded/x")))
            .output;
    // The -w option appends the status to the body, so one comparison covers both, as in
    // "path=/guarded/x|200". A request that got no answer shows up as status 000 and fails.
    EXPECT_EQ(out, std::string(c.body) + "|" + std::to_string(c.status)) << c.headers;
    // A refused request never reaches its handler.
    EXPECT_EQ(running.server->handled.load() - before, c.status == 200 ? 1 : 0) << c.headers;
  }
}

// With "Expect: 100-continue" curl holds the body back until the server invites it. A 403 without
// that invitation shows that the headers alone decided.
TEST_F(AdmissionTest, RefusedBeforeTheBodyIsInvited) {
  const std::string bodyFile = temp.file("body");
  testenv::WriteWholeFile(bodyFile, std::string(100000, 'b'));
  // With -v curl prints the response headers to stderr, each marked "< ", and 2>&1 brings them
  // into the captured output.
  const std::string out = RunCommand("curl -sv --max-time 60 -H 'Expect: 100-continue' -H 'Host: evil.example:" +
                                     std::to_string(running.port) + "' --data-binary " + ShellQuote("@" + bodyFile) +
                                     " " + ShellQuote(running.Url("/guarded/echo")) + " 2>&1")
                              .output;
  EXPECT_NE(out.find("< HTTP/1.1 403 Forbidden"), std::string::npos) << out;
  // The request's own "Expect: 100-continue" line, also printed by -v, does not match: it has a
  // hyphen and a small c.
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_EQ(running.server->handled.load(), 0);
}

// ---- The peer's account ---------------------------------------------------------

// A connected TCP pair over the loopback address of family (AF_INET or
// AF_INET6); accepted is the server side. False when the family has no
// loopback here.
bool LoopbackPair(int family, int* accepted, int* connecting) {
  const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one. The storage type has room
  // for either family's address.
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    length = sizeof(in6);
  }
  // Where the machine has no address of this family, socket or bind fails; the caller decides
  // whether that matters.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0) {
    if (listener >= 0) close(listener);
    return false;
  }
  // Reads back the port the kernel chose, which connect needs.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *connecting = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listener's backlog completes the connection, so connect returns before accept is called
  // and one thread can play both sides.
  if (connect(*connecting, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(*connecting);
    close(listener);
    return false;
  }
  *accepted = accept(listener, nullptr, nullptr);
  // Closing the listener does not affect the accepted connection. After true, both ends belong to
  // the caller, who closes them.
  close(listener);
  return *accepted >= 0;
}

TEST(PeerCredentialsTest, OwnConnectionsNameOurUid) {
  for (int family : {AF_INET, AF_INET6}) {
    int accepted = -1;
    int connecting = -1;
    if (!LoopbackPair(family, &accepted, &connecting)) {
      // IPv6 may be switched off, so its absence is passed over; without an IPv4 loopback the test
      // cannot say anything and fails.
      if (family == AF_INET6) continue;  // no ::1 on this machine
      FAIL() << "no loopback TCP pair";
    }
    // Starts from a number unlikely to be ours, so that a call which returns true without setting
    // uid is noticed. It is set again before the second call, where the first result would
    // otherwise hide the same mistake.
    uid_t uid = 12345;
    int error = 0;
    EXPECT_TRUE(port::GetLoopbackPeerUid(accepted, &uid, &error)) << "family " << family << " error " << error;
    EXPECT_EQ(uid, getuid());
    // Either end names the other's owner.
    uid = 12345;
    EXPECT_TRUE(port::GetLoopbackPeerUid(connecting, &uid, &error));
    EXPECT_EQ(uid, getuid());
    close(accepted);
    close(connecting);
  }
}

// Each kind of unsuitable descriptor has its own errno: another address family, a TCP socket
// without a peer, and no descriptor at all. As the three expected values differ, an error left
// over from the previous call would not pass.
TEST(PeerCredentialsTest, RefusesWhatIsNoConnectedTcpSocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  uid_t uid = 0;
  int error = 0;
  EXPECT_FALSE(port::GetLoopbackPeerUid(pair[0], &uid, &error));
  EXPECT_EQ(error, EAFNOSUPPORT);
  close(pair[0]);
  close(pair[1]);

  const int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(port::GetLoopbackPeerUid(unconnected, &uid, &error));
  EXPECT_EQ(error, ENOTCONN);
  close(unconnected);

  EXPECT_FALSE(port::GetLoopbackPeerUid(-1, &uid, &error));
  EXPECT_EQ(error, EBADF);
}

// The first request comes from the account that also runs the server, so a server reporting its
// own uid would pass it. Only the second one, sent as nobody, tells the two apart.
TEST_F(AdmissionTest, ServerSeesTheCallersUid) {
  const std::string url = ShellQuote(running.Url("/whoami"));
  EXPECT_EQ(RunCommand("curl -s --max-time 60 " + url).output, std::to_string(getuid()));

  // These skips come after the first check, which therefore runs for any account that has curl.
  if (getuid() != 0) GTEST_SKIP() << "running another account's client needs root";
  if (!testenv::HaveTool("runuser")) GTEST_SKIP() << "runuser is not installed";
  // getpwnam returns a pointer to static storage that a later call may overwrite; nothing here
  // frees it.
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  const std::string out = RunCommand("runuser -u nobody -- curl -s --max-time 60 " + url).output;
  EXPECT_EQ(out, std::to_string(nobody->pw_uid));
  EXPECT_EQ(out, "65534");
}

}  // namespace
