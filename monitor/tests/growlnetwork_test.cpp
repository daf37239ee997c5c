// GNTP bytes as a Python listener receives them, its answers, and a
// listener that never answers.
#include "monitor/app/GrowlNetwork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/app/MonitorNotifier.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using servicetest::ChildProcess;
using servicetest::WaitUntil;

class GrowlNetworkTest : public ::testing::Test {
 protected:
  // Starts the listener in mode; server_ is its "127.0.0.1:port". With
  // account, its listening socket is that account's.
  void Listen(const std::string& mode, const std::string& account = "") {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(ORVANE_MONITOR_GUI_DIR) + "/gntp_listener.py",
                                  dir_.file("port"), dir_.file("received"), mode};
    if (!account.empty()) argv.push_back(account);
    listener_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, dir_.path());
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
  // Ends the listener and forgets what it wrote, for the next Listen.
  void Restart() {
    TearDown();
    listener_.reset();
    unlink(dir_.file("port").c_str());
    unlink(dir_.file("received").c_str());
  }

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

// Nobody's account: the listener of another account when the test runs as
// root.
constexpr const char* kOtherAccount = "65534";

// A listener of another account on the port gets no byte of a notice,
// whatever it would answer; the exchange fails.
TEST_F(GrowlNetworkTest, AListenerOfAnotherAccountHearsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
  for (const char* mode : {"ok", "dribble"}) {
    Listen(mode, kOtherAccount);
    if (HasFatalFailure()) return;
    EXPECT_EQ(growl(server_.c_str(), "Orvane", "Online", "Orvane", "Orvane is online", "/run/icon.png", nullptr,
                    nullptr),
              -1)
        << mode;
    // The listener records each connection once the client has gone quiet.
    WaitUntil([&] { return !Received().empty(); }, 30);
    const std::string got = Received();
    EXPECT_EQ(got.find("GNTP"), std::string::npos) << mode << ": " << got;
    EXPECT_EQ(got.find("Orvane"), std::string::npos) << mode << ": " << got;
    Restart();
  }
}

// A listener of the monitor's own account that answers a header line every
// half second and never ends its answer holds an exchange no longer than
// its bound: the call comes back failed, well before the listener ends.
TEST_F(GrowlNetworkTest, AnAnswerWithoutEndEndsTheExchange) {
  Listen("dribble");
  if (HasFatalFailure()) return;
  std::future<int> result = std::async(std::launch::async, [&] {
    return growl_tcp_notify(server_.c_str(), "Orvane", "Online", "T", "M", nullptr, nullptr, nullptr);
  });
  const bool ended =
      WaitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 90);
  // A call still held is let go by ending the listener.
  if (!ended) TearDown();
  EXPECT_TRUE(ended) << "the exchange was still reading the dribbled answer";
  EXPECT_EQ(result.get(), -1);
}

// A title, text or name with line breaks stays one header line: the
// listener sees no header that the text would have added.
TEST_F(GrowlNetworkTest, LineBreaksInValuesAddNoHeaderLines) {
  struct Case {
    const char* name;
    const char* notify;
    const char* title;
    const char* text;
    const char* icon;
    const char* expectedLine;
  };
  const Case kCases[] = {
      {"CR LF in the text", "Online", "T", "done\r\nX-Injected: 1", nullptr, "Notification-Text: done X-Injected: 1"},
      {"LF in the title", "Online", "a\nX-Injected: 1", "M", nullptr, "Notification-Title: a X-Injected: 1"},
      {"CR alone in the name", "On\rX-Injected: 1", "T", "M", nullptr, "Notification-Name: On X-Injected: 1"},
      {"an empty line in the icon path", "Online", "T", "M", "/i.png\r\n\r\nX-Injected: 1",
       "Notification-Icon: /i.png X-Injected: 1"},
  };
  Listen("ok");
  if (HasFatalFailure()) return;
  for (const Case& c : kCases) {
    unlink(dir_.file("received").c_str());
    EXPECT_EQ(growl_tcp_notify(server_.c_str(), "Orvane", c.notify, c.title, c.text, nullptr, nullptr, c.icon), 0)
        << c.name;
    const std::string got = Received();
    EXPECT_NE(got.find(std::string("\r\n") + c.expectedLine + "\r\n"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("\nX-Injected"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("\rX-Injected"), std::string::npos) << c.name << ": " << got;
  }
}

// The notifier's worker: a notice that GNTP takes goes nowhere else; one
// that it does not take (nothing listens, another account listens, the
// answer never ends) goes to the desktop instead, and the worker is free
// for the next one.
TEST_F(GrowlNetworkTest, ANoticeGNTPDoesNotTakeGoesToTheDesktop) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: nothing listens
    bool otherAccount;
    bool growlTakesIt;
  };
  const Case kCases[] = {
      {"own listener that answers", "ok", false, true},
      {"own listener that refuses", "error", false, false},
      {"nothing listens", nullptr, false, false},
      {"own listener whose answer never ends", "dribble", false, false},
      {"another account's listener", "ok", true, false},
  };
  bool skipped = false;
  for (const Case& c : kCases) {
    if (c.otherAccount && geteuid() != 0) {
      skipped = true;
      continue;
    }
    std::string server;
    std::unique_ptr<testenv::RefusedPort> refused;
    if (c.mode != nullptr) {
      Listen(c.mode, c.otherAccount ? kOtherAccount : "");
      if (HasFatalFailure()) return;
      server = server_;
    } else {
      refused = std::make_unique<testenv::RefusedPort>();
      server = "127.0.0.1:" + std::to_string(refused->port());
    }
    std::mutex lock;
    std::vector<std::string> shown;
    {
      MonitorNotifier notifier([&](const MonitorNotifier::Notice& n) {
        std::lock_guard<std::mutex> hold(lock);
        shown.push_back(n.text);
      });
      notifier.SetGrowlServer(server);
      notifier.Notify("Orvane", "first", "Online", 0);
      notifier.Notify("Orvane", "second", "Online", 0);
      const auto count = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return shown.size();
      };
      if (c.growlTakesIt) {
        EXPECT_TRUE(WaitUntil([&] { return Received().find("Notification-Text: second") != std::string::npos; }, 90))
            << c.name << ": " << Received();
        EXPECT_EQ(count(), 0u) << c.name;
      } else {
        EXPECT_TRUE(WaitUntil([&] { return count() == 2; }, 90)) << c.name;
        EXPECT_EQ(Received().find("Notification-Text:"), std::string::npos) << c.name << ": " << Received();
      }
      // A worker still held is let go by ending the listener.
      TearDown();
    }
    std::lock_guard<std::mutex> hold(lock);
    if (!c.growlTakesIt) {
      EXPECT_EQ(shown, (std::vector<std::string>{"first", "second"})) << c.name;
    }
    Restart();
  }
  if (skipped) GTEST_SKIP() << "a listener of another account needs root to make; only the own-account cases ran";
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
