// GNTP bytes as a Python listener receives them, its answers, and a
// listener that never answers.
#include "monitor/app/GrowlNetwork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "foundation/tests/support/TestEnv.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

class GrowlNetworkTest : public ::testing::Test {
 protected:
  // Starts the listener in mode; server_ is its "127.0.0.1:port".
  void Listen(const std::string& mode) {
    listener_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(ORVANE_MONITOR_GUI_DIR) + "/gntp_listener.py",
                                 dir_.file("port"), dir_.file("received"), mode},
        std::vector<std::string>{}, dir_.path());
    ASSERT_TRUE(WaitUntil([&] { return access(dir_.file("port").c_str(), F_OK) == 0; }, 30)) << listener_->Stderr();
    server_ = "127.0.0.1:" + testenv::ReadWholeFile(dir_.file("port"));
  }
  void TearDown() override {
    if (listener_) {
      listener_->Signal(SIGKILL);
      listener_->Wait(30);
    }
  }
  std::string Received() { return testenv::ReadWholeFile(dir_.file("received")); }

  testenv::TempDir dir_;
  std::unique_ptr<ChildProcess> listener_;
  std::string server_;
};

TEST_F(GrowlNetworkTest, RegisterAndNotifySendTheirLines) {
  Listen("ok");
  if (HasFatalFailure()) return;
  EXPECT_EQ(growl(server_.c_str(), "Orvane", "Online", "Orvane", "Orvane is online", "/run/icon.png", nullptr,
                  nullptr),
            0);
  EXPECT_EQ(Received(),
            "GNTP/1.0 REGISTER NONE \r\n"
            "Application-Name: Orvane \r\n"
            "Application-Icon: /run/icon.png \r\n"
            "Notifications-Count: 1\r\n"
            "\r\n"
            "Notification-Name: Online\r\n"
            "Notification-Display-Name: Online\r\n"
            "Notification-Enabled: True\r\n"
            "Notification-Icon: /run/icon.png\r\n"
            "\r\n"
            "=====\n"
            "GNTP/1.0 NOTIFY NONE \r\n"
            "Application-Name: Orvane\r\n"
            "Notification-Name: Online\r\n"
            "Notification-Title: Orvane\r\n"
            "Notification-Text: Orvane is online\r\n"
            "Notification-Icon: /run/icon.png\r\n"
            "\r\n"
            "=====\n");
}

TEST_F(GrowlNetworkTest, APasswordAddsASaltedHashTheListenerCanCheck) {
  Listen("ok");
  if (HasFatalFailure()) return;
  EXPECT_EQ(growl_tcp_notify(server_.c_str(), "Orvane", "Error", "T", "M", "s3cret", "http://cb", nullptr), 0);
  const std::string got = Received();
  ASSERT_EQ(got.rfind("GNTP/1.0 NOTIFY NONE  MD5:", 0), 0u) << got;
  EXPECT_NE(got.find("Notification-Callback-Target: http://cb\r\n"), std::string::npos) << got;
  // The listener's side of the check: MD5(MD5(password + salt)).
  const std::string first = got.substr(0, got.find("\r\n"));
  const std::string check = testenv::RunCommand(
      "/usr/bin/python3 -c " +
      testenv::ShellQuote("import hashlib,sys\n"
                          "h, s = sys.argv[1].split('MD5:')[1].split('.')\n"
                          "salt = bytes.fromhex(s)\n"
                          "assert len(salt) == 8 and 0 not in salt, s\n"
                          "k = hashlib.md5(b's3cret' + salt).digest()\n"
                          "print(hashlib.md5(k).hexdigest().upper() == h)\n") +
      " " + testenv::ShellQuote(first) + " 2>&1").output;
  EXPECT_EQ(check, "True\n") << first;
  const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 255};
  EXPECT_EQ(GntpKeyHashPart(nullptr, salt), "");
  EXPECT_EQ(GntpKeyHashPart("pw", salt).substr(37), ".01020304050607FF");
}

TEST_F(GrowlNetworkTest, ErrorsSilenceAndAbsenceFail) {
  Listen("error");
  if (HasFatalFailure()) return;
  const char* names[] = {"Online"};
  EXPECT_EQ(growl_tcp_register(server_.c_str(), "Orvane", names, 1, nullptr, nullptr), -1);
  // The failed registration posts nothing.
  EXPECT_EQ(growl(server_.c_str(), "Orvane", "Online", "T", "M", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(Received().find("NOTIFY"), std::string::npos) << Received();
  TearDown();
  listener_.reset();
  unlink(dir_.file("port").c_str());

  // A listener that takes the request and never answers: the call gives up.
  Listen("silent");
  if (HasFatalFailure()) return;
  EXPECT_EQ(growl_tcp_notify(server_.c_str(), "Orvane", "Online", "T", "M", nullptr, nullptr, nullptr), -1);

  // GrowlNotify with five words still sends the icon and callback lines.
  TearDown();
  listener_.reset();
  unlink(dir_.file("port").c_str());
  unlink(dir_.file("received").c_str());
  Listen("ok");
  if (HasFatalFailure()) return;
  GrowlNotify(nullptr, nullptr, (server_ + " Orvane Online Orvane online").c_str(), 0);
  EXPECT_NE(Received().find("Notification-Text: online\r\nNotification-Icon: \r\nNotification-Callback-Target: \r\n"),
            std::string::npos)
      << Received();

  // Nobody listening at all.
  const testenv::RefusedPort refused;
  const std::string closed = "127.0.0.1:" + std::to_string(refused.port());
  EXPECT_EQ(growl_tcp_notify(closed.c_str(), "Orvane", "Online", "T", "M", nullptr, nullptr, nullptr), -1);
}

}  // namespace

namespace {

// A UDP socket on a free loopback port; Receive returns one datagram.
class UdpListener {
 public:
  UdpListener() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~UdpListener() { close(fd_); }
  std::string Receive() {
    char buffer[2048];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  std::string server;

 private:
  int fd_;
};

std::string Md5Of(const std::string& bytes) {
  unsigned char sum[16];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(sum), 16);
}

TEST(GrowlUdpTest, PacketsCarryTheirLengthsAndAChecksumWithThePassword) {
  UdpListener listener;
  const char* names[] = {"N"};
  ASSERT_EQ(growl_udp_register(listener.server.c_str(), "A", names, 1, nullptr), 0);
  const std::string reg = listener.Receive();
  ASSERT_EQ(reg.size(), 27u);
  EXPECT_EQ(reg.substr(0, 11), std::string("\x01\x00\x00\x01\x01\x01" "A" "\x00\x01" "N" "\x00", 11));
  EXPECT_EQ(reg.substr(11), Md5Of(reg.substr(0, 11)));

  ASSERT_EQ(growl_udp_notify(listener.server.c_str(), "Orvane", "Online", "Orvane", "Orvane is online", "pw"), 0);
  const std::string note = listener.Receive();
  const std::string head("\x01\x01\x00\x00\x00\x06\x00\x06\x00\x10\x00\x06", 12);
  const std::string body = head + "OnlineOrvaneOrvane is onlineOrvane";
  ASSERT_EQ(note.size(), body.size() + 16);
  EXPECT_EQ(note.substr(0, body.size()), body);
  EXPECT_EQ(note.substr(body.size()), Md5Of(body + "pw"));
}

TEST(GrowlExportsTest, TheSevenFunctionsAreExportedFromTheProgram) {
  const testenv::CommandResult r =
      testenv::RunCommand("nm -D --defined-only " + testenv::ShellQuote(servicetest::MonitorBinary()) + " 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const char* name : {"growl", "GrowlNotify", "growl_tcp_register", "growl_tcp_notify", "growl_udp",
                           "growl_udp_register", "growl_udp_notify"}) {
    EXPECT_NE(r.output.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
  }
}

// A program on the GNTP port that sends one line without end is not read
// for ever: past the bound the answer is a failure.
TEST(GntpAnswerTest, AnswerLinesAreBounded) {
  struct Case {
    std::string answer;
    int expected;
  };
  const Case kCases[] = {
      {"GNTP/1.0 -OK NONE\r\n\r\n", 0},
      {"GNTP/1.0 -ERROR NONE\r\n\r\n", -1},
      {"GNTP/1.0 -OK NONE\r\nX-Long: " + std::string(kMaxGntpLine - 8, 'x') + "\r\n\r\n", 0},
      {std::string(kMaxGntpLine + 1, 'x'), -1},
  };
  for (const Case& c : kCases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(send(pair[1], c.answer.data(), c.answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.answer.size()));
    shutdown(pair[1], SHUT_WR);
    EXPECT_EQ(GntpReadAnswer(pair[0], nullptr), c.expected) << c.answer.substr(0, 40);
    close(pair[0]);
    close(pair[1]);
  }
}

}  // namespace
