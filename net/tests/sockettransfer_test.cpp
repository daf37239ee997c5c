/*
 * Runs recvwithtimeout and sendwithtimeout over real loopback connections, first plain TCP and
 * then TLS, and checks what they return or throw for data, an orderly close, silence, a reset and
 * a peer that stops reading. TcpPair builds both ends in one process: a test hands the
 * non-blocking server end to the functions through SocketInfo and plays the peer on the client
 * end. Setting ssl in SocketInfo takes the same calls through a TLS session, whose handshake has
 * to be finished beforehand by HandshakeNonBlocking. The test against the object store swaps the
 * roles and drives the client end.
 */
#include "net/SocketTransfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/MD5Digest.h"
#include "net/tests/support/ExpectFailure.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/TestData.h"

namespace {

using nettest::ExpectFailure;
using testdata::PatternBytes;
using testenv::ShellQuote;
using testenv::TempDir;

// A TLS session writes with write(2): a peer that has gone would raise
// SIGPIPE, which the service host ignores for the whole process.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
// Registered while globals are initialised, so SIGPIPE is already ignored when the first test
// starts. GoogleTest owns the environment and deletes it.
const auto* const g_sigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

std::string Md5(const std::string& s) {
  MD5Digest d;
  d.Update(s.data(), static_cast<int64>(s.size()));
  CStr hex;
  d.FinalHex(hex);
  return std::string(static_cast<const char*>(hex));
}

// Reads the current flags first, because F_SETFL replaces the whole set.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected loopback TCP pair: server is the accepted side (non-blocking,
// as the local servers keep it), client the connecting side (blocking).
struct TcpPair {
  int server = -1;
  int client = -1;
  TcpPair() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port; getsockname then writes it into
    // addr for the connect below.
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(l, 1);
    socklen_t len = sizeof(addr);
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes this connection from the listen backlog, so the blocking connect
    // returns before accept is called and one thread can do both.
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    server = accept(l, nullptr, nullptr);
    close(l);
    SetNonBlocking(server);
  }
  ~TcpPair() {
    if (server >= 0) close(server);
    if (client >= 0) close(client);
  }
  void CloseClient(bool reset = false) {
    if (reset) {
      linger l{1, 0};  // an abortive close: the peer sees a reset
      setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    close(client);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    client = -1;
  }
};

// ---- Plain sockets ------------------------------------------------------------------

TEST(SocketTransferPlain, ReceivesWhatIsThereAndZeroAtClose) {
  TcpPair pair;
  SocketInfo si;
  si.s = pair.server;
  ASSERT_EQ(send(pair.client, "hello", 5, 0), 5);
  char buffer[64];
  // The buffer has room for 64 bytes but 5 come back: a receive hands over what has arrived and
  // does not wait to fill the buffer.
  EXPECT_EQ(recvwithtimeout(si, buffer, sizeof(buffer), 5, true), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  pair.CloseClient();
  EXPECT_EQ(recvwithtimeout(si, buffer, sizeof(buffer), 5, true), 0);
}

TEST(SocketTransferPlain, QuietPeerTimesOut) {
  TcpPair pair;
  SocketInfo si;
  si.s = pair.server;
  char buffer[16];
  // The last argument decides how a timeout is told: false returns -1, true throws xSocketTimeout.
  EXPECT_EQ(recvwithtimeout(si, buffer, sizeof(buffer), 1, false), -1);
  OVException e = ExpectFailure([&] { recvwithtimeout(si, buffer, sizeof(buffer), 1, true); });
  EXPECT_EQ(e.GetCode(), xSocketTimeout);
  EXPECT_STREQ(e.GetErrorDetails(), "Connection timeout while waiting for data (1)");
}

TEST(SocketTransferPlain, ResetConnectionIsRecvDisconnected) {
  TcpPair pair;
  SocketInfo si;
  si.s = pair.server;
  pair.CloseClient(/*reset=*/true);
  char buffer[16];
  // Waits up to two seconds for the reset to reach this end. poll reports errors and hang-ups even
  // though POLLIN alone is asked for.
  pollfd p{pair.server, POLLIN, 0};
  poll(&p, 1, 2000);
  OVException e = ExpectFailure([&] { recvwithtimeout(si, buffer, sizeof(buffer), 2, true); });
  EXPECT_EQ(e.GetCode(), xRecvDisconnected);
  EXPECT_STREQ(e.GetErrorDetails(), "Disconnected while waiting for data (104)");  // ECONNRESET
}

TEST(SocketTransferPlain, SendsEverythingToASlowReader) {
  TcpPair pair;
  SocketInfo si;
  si.s = pair.server;
  const std::string data = PatternBytes(8 << 20, 1);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(pair.client, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      // Slow only for the first MiB: with full 65536-byte reads, 15 of them are followed by a 2 ms
      // pause, and the rest runs at full speed.
      if (received.size() < (1u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  sendwithtimeout(si, data.data(), static_cast<int>(data.size()), 10);
  sendwithtimeout(si, data.data(), 0, 10);  // nothing to send: returns at once
  // Ends the stream so that the reader's recv returns 0. Without it the join below would wait
  // forever, as the pair closes the socket only at the end of the test.
  shutdown(pair.server, SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_EQ(Md5(received), Md5(data));
}

TEST(SocketTransferPlain, PeerThatSendsButNeverReadsTimesOut) {
  // The peer has sent a request and reads nothing more: the socket stays
  // readable while it is not writable, and the send must still time out.
  TcpPair pair;
  SocketInfo si;
  si.s = pair.server;
  ASSERT_EQ(send(pair.client, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  // 64 MiB has to exceed what the socket buffers on both sides can take in; a smaller body could
  // be sent in full without any reader.
  const std::string data(64 << 20, 'x');
  OVException e = ExpectFailure([&] { sendwithtimeout(si, data.data(), static_cast<int>(data.size()), 1); });
  EXPECT_EQ(e.GetCode(), xSocketTimeout);
  EXPECT_STREQ(e.GetErrorDetails(), "Connection timeout while sending data");
}

TEST(SocketTransferPlain, SendToAGonePeerIsSendDisconnected) {
  TcpPair pair;
  SocketInfo si;
  si.s = pair.server;
  pair.CloseClient(/*reset=*/true);
  // Gives the reset time to arrive before the send starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string data(1 << 20, 'y');
  OVException e = ExpectFailure([&] { sendwithtimeout(si, data.data(), static_cast<int>(data.size()), 2); });
  EXPECT_EQ(e.GetCode(), xSendDisconnected);
  // Compares the start of the text only, since the error number after the bracket can differ, for
  // example between a reset and a broken pipe.
  EXPECT_EQ(std::string(e.GetErrorDetails()).rfind("Disconnected while sending (", 0), 0u) << e.GetErrorDetails();
}

// ---- TLS --------------------------------------------------------------------------------

// A TLS client on a non-blocking socket: the handshake runs to its end by
// waiting for what OpenSSL asks for.
bool HandshakeNonBlocking(SSL* ssl, int fd, bool client) {
  // The result of poll is not looked at: after a wait that ran out the handshake is simply tried
  // again, and the round limit ends a handshake that makes no progress.
  for (int i = 0; i < 1000; ++i) {
    const int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (r == 1) return true;
    const int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 5000);
  }
  return false;
}

TEST(SocketTransferTLS, RequestToTheStoresHTTPSPort) {
  REQUIRE_OBJECT_STORE(env);
  const std::string host = env.TLSHost();
  // Takes the digits after the colon, so "localhost:9000" gives 9000. The host part is not used to
  // connect; the address is always loopback.
  const int port = std::stoi(host.substr(host.find(':') + 1));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Switched only after connect: on a non-blocking socket connect would normally return -1 with
  // EINPROGRESS and fail the assertion above.
  SetNonBlocking(fd);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, env.CAFile().c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  // The connection is made by address, so the name must be given twice: above for the server to
  // choose its certificate, here for OpenSSL to match against it. SSL_VERIFY_PEER alone checks the
  // chain, not the name.
  SSL_set1_host(ssl, "localhost");
  ASSERT_TRUE(HandshakeNonBlocking(ssl, fd, true));

  SocketInfo si;
  si.s = fd;
  si.ssl = ssl;
  // HTTP/1.0 without keep-alive has the server close after its answer, which is what ends the read
  // loop below with 0.
  const std::string request = "GET /healthcheck HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  sendwithtimeout(si, request.data(), static_cast<int>(request.size()), 10);
  std::string answer;
  char buffer[4096];
  int n;
  while ((n = recvwithtimeout(si, buffer, sizeof(buffer), 10, true)) > 0) answer.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\nOK");

  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not pass ownership of the descriptor, so SSL_free leaves it open.
  close(fd);
}

// A TLS pair over loopback: the server side (the local servers' role) is
// non-blocking and driven through SocketInfo, the client side is a
// blocking OpenSSL client on its own thread.
class TLSPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testenv::RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-keyout " + ShellQuote(dir_.file("key.pem")) + " -out " + ShellQuote(dir_.file("cert.pem")) + " 2>/dev/null");
    ASSERT_EQ(r.exitCode, 0);
    serverCtx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(serverCtx_, dir_.file("cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx_, dir_.file("key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    // The certificate is self-signed, so the client trusts that same file as its authority.
    SSL_CTX_load_verify_locations(clientCtx_, dir_.file("cert.pem").c_str(), nullptr);
    SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_PEER, nullptr);

    serverSSL_ = SSL_new(serverCtx_);
    SSL_set_fd(serverSSL_, pair_.server);
    clientSSL_ = SSL_new(clientCtx_);
    SSL_set_fd(clientSSL_, pair_.client);
    bool clientOK = false;
    // Both ends must take turns in the handshake, so the blocking client needs its own thread.
    // clientOK is read only after the join.
    std::thread client([&] { clientOK = SSL_connect(clientSSL_) == 1; });
    const bool serverOK = HandshakeNonBlocking(serverSSL_, pair_.server, false);
    client.join();
    ASSERT_TRUE(serverOK && clientOK);
    si_.s = pair_.server;
    si_.ssl = serverSSL_;
  }
  // Also runs when SetUp stopped at an assertion; freeing a null pointer does nothing. The sockets
  // outlive the sessions, as pair_ is destroyed later.
  void TearDown() override {
    SSL_free(serverSSL_);
    SSL_free(clientSSL_);
    SSL_CTX_free(serverCtx_);
    SSL_CTX_free(clientCtx_);
  }

  TempDir dir_;
  TcpPair pair_;
  SSL_CTX* serverCtx_ = nullptr;
  SSL_CTX* clientCtx_ = nullptr;
  SSL* serverSSL_ = nullptr;
  SSL* clientSSL_ = nullptr;
  SocketInfo si_;
};

TEST_F(TLSPairTest, QuietPeerTimesOutAndCloseGivesZero) {
  char buffer[64];
  EXPECT_EQ(recvwithtimeout(si_, buffer, sizeof(buffer), 1, false), -1);
  OVException e = ExpectFailure([&] { recvwithtimeout(si_, buffer, sizeof(buffer), 1, true); });
  EXPECT_EQ(e.GetCode(), xSocketTimeout);

  // The session must still work after the two timeouts above.
  ASSERT_EQ(SSL_write(clientSSL_, "ping", 4), 4);
  EXPECT_EQ(recvwithtimeout(si_, buffer, sizeof(buffer), 5, true), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  SSL_shutdown(clientSSL_);  // close_notify: an orderly end
  // The client's TCP socket is still open, so the 0 comes from the TLS close message and not from
  // the end of the connection.
  EXPECT_EQ(recvwithtimeout(si_, buffer, sizeof(buffer), 5, true), 0);
}

TEST_F(TLSPairTest, SendsAndReceivesLargeBodies) {
  const std::string data = PatternBytes(4 << 20, 2);
  std::string received;
  std::thread reader([&] {
    char buffer[16384];
    // Counts bytes because nothing closes the session to mark the end of the body.
    while (received.size() < data.size()) {
      const int n = SSL_read(clientSSL_, buffer, sizeof(buffer));
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    // And an answer the other way, larger than one TLS record.
    const std::string back = data.substr(0, 100000);
    SSL_write(clientSSL_, back.data(), static_cast<int>(back.size()));
  });
  sendwithtimeout(si_, data.data(), static_cast<int>(data.size()), 10);
  std::string back;
  // Smaller than a full TLS record of 16384 bytes, so one record can take two receives or more.
  // The remainder waits inside OpenSSL, where polling the socket does not show it; a receive that
  // waited on the socket first could time out with data at hand.
  char buffer[8192];
  while (back.size() < 100000) {
    const int n = recvwithtimeout(si_, buffer, sizeof(buffer), 10, true);
    // A 0 would leave back unchanged and the loop would not end.
    ASSERT_GT(n, 0);
    back.append(buffer, static_cast<size_t>(n));
  }
  reader.join();
  EXPECT_EQ(Md5(received), Md5(data));
  EXPECT_EQ(back, data.substr(0, 100000));
}

TEST_F(TLSPairTest, PeerThatNeverReadsTimesOut) {
  const std::string data(64 << 20, 'z');
  // The client's thread ended with the handshake, so nothing drains the connection and the buffers
  // fill up.
  OVException e = ExpectFailure([&] { sendwithtimeout(si_, data.data(), static_cast<int>(data.size()), 1); });
  EXPECT_EQ(e.GetCode(), xSocketTimeout);
  EXPECT_STREQ(e.GetErrorDetails(), "Connection timeout while sending data");
}

}  // namespace
