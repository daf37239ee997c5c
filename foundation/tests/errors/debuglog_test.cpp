// The debug log: the level gate, the log file (where it lives, its mode, its
// entry form, links and FIFOs planted at its place), the receivers of the
// upper layers, and reporting from many threads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

struct ExceptionEvent {
  int severity;
  const OVException* exception;
  std::string text;
};

// Every receiver call is made under the debug-log lock, so plain members are
// enough; the thread test relies on that (the sanitizer checks it).
class Receiver : public IDebugEventReceiver {
 public:
  void OnDebugPrint(const char* text) override { prints.push_back(text); }
  void OnException(int severity, const OVException* exception, const char* text) override {
    exceptions.push_back({severity, exception, text});
    order.push_back("exception");
  }
  void OnClearException(unsigned int activityId) override { cleared.push_back(activityId); }

  std::vector<std::string> prints;
  std::vector<ExceptionEvent> exceptions;
  std::vector<unsigned int> cleared;
  std::vector<std::string> order;
};

class Service : public IServiceErrorReporter {
 public:
  explicit Service(std::vector<std::string>* sharedOrder) : order(sharedOrder) {}
  void ReportServiceError(int severity, const OVException* exception, const char* text) override {
    reports.push_back({severity, exception, text});
    if (order) order->push_back("service");
  }
  std::vector<ExceptionEvent> reports;
  std::vector<std::string>* order;
};

class ThrowingReceiver : public IDebugEventReceiver {
 public:
  void OnDebugPrint(const char*) override { throw OVException(xFailed); }
  void OnException(int, const OVException*, const char*) override { throw 5; }
  void OnClearException(unsigned int) override { throw OVException(xFailed); }
};

std::string LogPath() { return GetDebugLogPath(); }
std::string LogDir() { return LogPath().substr(0, LogPath().rfind('/')); }

bool LogExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Each test starts with no log file, the default level and no receivers.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(LogPath().c_str());
    g_debugLevel = 3;
  }
  void TearDown() override {
    RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
    RegisterDebugEventReceiver(DebugEventSlot::Manager, nullptr);
    RegisterServiceErrorReporter(nullptr);
    g_debugLevel = 3;
    unlink(LogPath().c_str());
  }
};

// "<time of day>: " at the start of an entry: no date, just the clock.
const std::regex kEntryStart("^[^:\n]*[0-9]{1,2}:[0-9]{2}:[0-9]{2}[^:\n]*: ");

}  // namespace

TEST_F(DebugLogTest, LogLivesInTheStateFolder) {
  const char* state = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(LogPath(), std::string(state) + "/orvane/orvane.log");
  EXPECT_EQ(GetDebugLogPath(), GetDebugLogPath());  // computed once, kept
}

TEST_F(DebugLogTest, DefaultLevelWritesNoFileButReachesTheReceiver) {
  EXPECT_EQ(g_debugLevel.load(), 3);
  Receiver receiver;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &receiver);
  for (int level : {3, 4}) {
    g_debugLevel = level;
    TDebugLogLock lock;
    EXPECT_EQ(DebugPrint("level %d", level), 0);
    ReportError(2, nullptr, "report %d", level);
  }
  EXPECT_FALSE(LogExists(LogPath()));
  ASSERT_EQ(receiver.prints.size(), 2u);
  EXPECT_EQ(receiver.prints[0], "level 3\n");
  EXPECT_EQ(receiver.prints[1], "level 4\n");
  ASSERT_EQ(receiver.exceptions.size(), 2u);
  EXPECT_EQ(receiver.exceptions[1].text, "report 4");  // no line break added
}

TEST_F(DebugLogTest, LevelFiveAppendsPrivateEntries) {
  g_debugLevel = 5;
  {
    TDebugLogLock lock;
    DebugPrint("first %s", "line");
    DebugPrint("second");
  }
  struct stat st;
  ASSERT_EQ(lstat(LogPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lstat(LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  std::string content = testenv::ReadWholeFile(LogPath());
  size_t newline = content.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string first = content.substr(0, newline + 1);
  std::string second = content.substr(newline + 1);
  EXPECT_TRUE(std::regex_search(first, kEntryStart)) << first;
  EXPECT_EQ(first.substr(first.find(": ") + 2), "first line\n");
  EXPECT_EQ(second.substr(second.find(": ") + 2), "second\n");

  // Appended to, never truncated.
  {
    TDebugLogLock lock;
    DebugPrint("third");
  }
  std::string more = testenv::ReadWholeFile(LogPath());
  EXPECT_EQ(more.substr(0, content.size()), content);
  EXPECT_EQ(more.substr(more.rfind(": ") + 2), "third\n");
}

TEST_F(DebugLogTest, ReportErrorWritesTheFullReport) {
  g_debugLevel = 5;
  setenv("LC_ALL", "C", 1);
  {
    TDebugLogLock lock;
    ReportError(2, nullptr, "Background operation %s", "failed");
  }
  std::string content = testenv::ReadWholeFile(LogPath());
  ASSERT_TRUE(std::regex_search(content, kEntryStart)) << content;
  EXPECT_EQ(content.substr(content.find(": ") + 2),
            "Error Details (Orvane 3.16 Linux64)\n------------------------\nBackground operation failed\n");

  unlink(LogPath().c_str());
  g_debugLevel = 3;  // no "Exception thrown" entry for this one
  OVException e(xFileNotFound, "f.cpp", 3, "F::G", "xFileNotFound", static_cast<const OVException*>(nullptr),
                "gone");
  g_debugLevel = 5;
  {
    TDebugLogLock lock;
    ReportError(1, &e, "Warning text");
  }
  content = testenv::ReadWholeFile(LogPath());
  EXPECT_EQ(content.substr(content.find(": ") + 2), std::string(OVException::GetReportText(1, &e, "Warning text")));
  unsetenv("LC_ALL");
}

TEST_F(DebugLogTest, LinkPlantedAtTheLogIsNotFollowed) {
  g_debugLevel = 5;
  port::EnsureDirectory(LogDir(), 0700);
  testenv::TempDir elsewhere;
  std::string target = elsewhere.file("victim");
  testenv::WriteWholeFile(target, "untouched");
  ASSERT_EQ(symlink(target.c_str(), LogPath().c_str()), 0);
  // A dangling link must not create its target either.
  std::string missing = elsewhere.file("missing");

  Receiver receiver;
  RegisterDebugEventReceiver(DebugEventSlot::Manager, &receiver);
  {
    TDebugLogLock lock;
    DebugPrint("secret");
    ReportError(2, nullptr, "secret report");
  }
  EXPECT_EQ(testenv::ReadWholeFile(target), "untouched");
  struct stat st;
  ASSERT_EQ(lstat(LogPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(receiver.prints.size(), 1u);  // the receiver still gets the message

  unlink(LogPath().c_str());
  ASSERT_EQ(symlink(missing.c_str(), LogPath().c_str()), 0);
  {
    TDebugLogLock lock;
    DebugPrint("secret");
  }
  EXPECT_FALSE(LogExists(missing));
}

TEST_F(DebugLogTest, FifoPlantedAtTheLogDoesNotBlock) {
  g_debugLevel = 5;
  port::EnsureDirectory(LogDir(), 0700);
  ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
  Receiver receiver;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &receiver);
  // No reader on the FIFO: a blocking open would hang here.
  {
    TDebugLogLock lock;
    DebugPrint("into the pipe");
  }
  EXPECT_EQ(receiver.prints.size(), 1u);

  // With a reader, nothing is written into it either: only plain files count.
  int reader = open(LogPath().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    TDebugLogLock lock;
    DebugPrint("into the pipe");
  }
  char buffer[64];
  EXPECT_LE(read(reader, buffer, sizeof buffer), 0);
  close(reader);
}

TEST_F(DebugLogTest, UnreachableFolderDropsEntriesQuietly) {
  g_debugLevel = 5;
  // A plain file where the log's folder should be.
  std::string dir = LogDir();
  std::string aside = dir + ".aside";
  ASSERT_EQ(rename(dir.c_str(), aside.c_str()) == 0 || errno == ENOENT, true);
  testenv::WriteWholeFile(dir, "not a folder");
  Receiver receiver;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &receiver);
  {
    TDebugLogLock lock;
    EXPECT_EQ(DebugPrint("dropped"), 0);
    ReportError(2, nullptr, "dropped");
  }
  EXPECT_EQ(receiver.prints.size(), 1u);
  EXPECT_EQ(receiver.exceptions.size(), 1u);
  EXPECT_EQ(testenv::ReadWholeFile(dir), "not a folder");
  unlink(dir.c_str());
  rename(aside.c_str(), dir.c_str());
}

TEST_F(DebugLogTest, ReceiversGetTheirEventsInOrder) {
  Receiver application;
  Receiver manager;
  std::vector<std::string> order;
  Service service(&order);

  // Nobody registered: nothing happens, nothing fails.
  {
    TDebugLogLock lock;
    DebugPrint("nobody");
    ReportError(2, nullptr, "nobody");
    SendClearExceptionEvent(7);
  }

  RegisterDebugEventReceiver(DebugEventSlot::Manager, &manager);
  RegisterServiceErrorReporter(&service);
  EXPECT_EQ(GetServiceErrorReporter(), &service);
  OVException e(xConnectFailed, "c.cpp", 1, "C::D", "xConnectFailed");
  {
    TDebugLogLock lock;
    DebugPrint("to the manager %d", 1);
    ReportError(1, &e, "Warning %s", "text");
    SendClearExceptionEvent(11);
  }
  ASSERT_EQ(manager.prints.size(), 1u);
  EXPECT_EQ(manager.prints[0], "to the manager 1\n");
  ASSERT_EQ(manager.exceptions.size(), 1u);
  EXPECT_EQ(manager.exceptions[0].severity, 1);
  EXPECT_EQ(manager.exceptions[0].exception, &e);
  EXPECT_EQ(manager.exceptions[0].text, "Warning text");
  ASSERT_EQ(service.reports.size(), 1u);
  EXPECT_EQ(service.reports[0].severity, 1);
  EXPECT_EQ(service.reports[0].exception, &e);
  EXPECT_EQ(service.reports[0].text, "Warning text");
  EXPECT_EQ(manager.cleared, std::vector<unsigned int>{11});

  // The application object wins over the manager; the service still reports.
  RegisterDebugEventReceiver(DebugEventSlot::Application, &application);
  application.order.clear();
  {
    TDebugLogLock lock;
    DebugPrint("to the application");
    ReportError(2, nullptr, "Error");
    SendClearExceptionEvent(12);
  }
  EXPECT_EQ(manager.prints.size(), 1u);
  EXPECT_EQ(application.prints, std::vector<std::string>{"to the application\n"});
  ASSERT_EQ(application.exceptions.size(), 1u);
  EXPECT_EQ(application.exceptions[0].exception, nullptr);
  EXPECT_EQ(application.cleared, std::vector<unsigned int>{12});
  ASSERT_EQ(service.reports.size(), 2u);
  EXPECT_EQ(service.reports[1].severity, 2);
  EXPECT_EQ(service.reports[1].exception, nullptr);

  // Exception event first, then the service's report.
  order.clear();
  Service ordered(&application.order);
  RegisterServiceErrorReporter(&ordered);
  application.order.clear();
  {
    TDebugLogLock lock;
    ReportError(2, nullptr, "Error");
  }
  EXPECT_EQ(application.order, (std::vector<std::string>{"exception", "service"}));

  // Unregistered: no more calls.
  RegisterServiceErrorReporter(nullptr);
  RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  EXPECT_EQ(GetServiceErrorReporter(), nullptr);
  {
    TDebugLogLock lock;
    ReportError(2, nullptr, "Error");
  }
  EXPECT_EQ(ordered.reports.size(), 1u);
  EXPECT_EQ(application.exceptions.size(), 2u);
  EXPECT_EQ(manager.exceptions.size(), 2u);
}

TEST_F(DebugLogTest, ReportPathsNeverThrow) {
  ThrowingReceiver receiver;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &receiver);
  g_debugLevel = 5;
  TDebugLogLock lock;
  EXPECT_NO_THROW(DebugPrint("x"));
  EXPECT_NO_THROW(ReportError(2, nullptr, "x"));
  EXPECT_NO_THROW(SendClearExceptionEvent(1));
  // A format the engine refuses is dropped, not thrown.
  EXPECT_NO_THROW(DebugPrint("bad %n"));
  // The receivers' own exceptions were reported to the log file (level 5),
  // without calling the receiver again from inside itself.
  EXPECT_NE(testenv::ReadWholeFile(LogPath()).find("Exception thrown"), std::string::npos);
}

namespace {

// A service whose error report reports again, as a careless one might.
class EchoingService : public IServiceErrorReporter {
 public:
  void ReportServiceError(int, const OVException*, const char*) override {
    ++calls;
    ReportError(2, nullptr, "echo");
  }
  int calls = 0;
};

}  // namespace

TEST_F(DebugLogTest, ServiceReportIsNotReentered) {
  EchoingService service;
  RegisterServiceErrorReporter(&service);
  TDebugLogLock lock;
  ReportError(2, nullptr, "Error");
  EXPECT_EQ(service.calls, 1);
  ReportError(2, nullptr, "Error");
  EXPECT_EQ(service.calls, 2);
}

TEST_F(DebugLogTest, MessageSiteMacrosTestTheLevel) {
  Receiver receiver;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &receiver);
  OV_DEBUG_PRINT(3, "shown %d", 3);
  OV_DEBUG_PRINT(4, "hidden %d", 4);
  OV_REPORT_ERROR(2, 2, nullptr, "Error");
  OV_REPORT_ERROR(5, 2, nullptr, "Error");
  EXPECT_EQ(receiver.prints, std::vector<std::string>{"shown 3\n"});
  EXPECT_EQ(receiver.exceptions.size(), 1u);
}

// Many threads print, report and throw at level 5 while the level is written
// and a receiver comes and goes; every entry must stay whole.
TEST_F(DebugLogTest, ConcurrentReportsDoNotInterleave) {
  g_debugLevel = 5;
  Receiver receiver;
  Service service(nullptr);
  RegisterDebugEventReceiver(DebugEventSlot::Manager, &receiver);
  RegisterServiceErrorReporter(&service);

  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        OV_DEBUG_PRINT(5, "thread %d message %d", t, i);
        try {
          OV_THROW_FORMAT(xSocketTimeout, "thread %d round %d", t, i);
        } catch (OVException& e) {
          OV_REPORT_ERROR(2, 2, &e, "Background operation failed");
        }
        // Unlocked: the functions take the lock themselves as well.
        DebugPrint("unlocked %d %d", t, i);
        g_debugLevel = 5;
      }
    });
  }
  Receiver application;
  std::thread churn([&application] {
    for (int i = 0; i < 200; ++i) {
      RegisterDebugEventReceiver(DebugEventSlot::Application, i % 2 ? nullptr : &application);
      int level = g_debugLevel;
      (void)level;
    }
    RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
  });
  for (auto& thread : threads) thread.join();
  churn.join();

  // Thread messages went either to the application or to the manager.
  const size_t prints = receiver.prints.size() + application.prints.size();
  // Per round: one message, one "Exception thrown" report, one unlocked line.
  EXPECT_EQ(prints, static_cast<size_t>(kThreads * kRounds * 3));
  EXPECT_EQ(service.reports.size(), static_cast<size_t>(kThreads * kRounds));

  std::string content = testenv::ReadWholeFile(LogPath());
  int messages = 0;
  int unlocked = 0;
  int banners = 0;
  size_t pos = 0;
  std::regex message("^[^\n]*: thread [0-9] message [0-9]+$");
  std::regex unlockedLine("^[^\n]*: unlocked [0-9] [0-9]+$");
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = content.substr(pos, end - pos);
    if (line.find("message") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, message)) << line;
      ++messages;
    } else if (line.find("unlocked") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, unlockedLine)) << line;
      ++unlocked;
    } else if (line.find("Details (Orvane") != std::string::npos) {
      ++banners;
      // A report is whole: its lines follow its banner without another entry between.
      size_t next = content.find("Error Location: ", end);
      ASSERT_NE(next, std::string::npos);
      std::string block = content.substr(end + 1, next - end - 1);
      EXPECT_EQ(block.find("message"), std::string::npos) << block;
      EXPECT_EQ(block.find("unlocked"), std::string::npos) << block;
      EXPECT_EQ(block.find("Details (Orvane"), std::string::npos) << block;
    }
    pos = end + 1;
  }
  EXPECT_EQ(messages, kThreads * kRounds);
  EXPECT_EQ(unlocked, kThreads * kRounds);
  // An "Exception thrown" report and an error report per round.
  EXPECT_EQ(banners, kThreads * kRounds * 2);
}

// A receiver that goes after its successor registered leaves the successor
// in place; only the slot's own receiver is removed.
TEST_F(DebugLogTest, UnregisteringAReplacedReceiverKeepsItsSuccessor) {
  Receiver first;
  Receiver second;
  RegisterDebugEventReceiver(DebugEventSlot::Manager, &first);
  RegisterDebugEventReceiver(DebugEventSlot::Manager, &second);
  UnregisterDebugEventReceiver(DebugEventSlot::Manager, &first);
  {
    TDebugLogLock lock;
    ReportError(1, nullptr, "after the first went");
  }
  EXPECT_TRUE(first.exceptions.empty());
  ASSERT_EQ(second.exceptions.size(), 1u);
  EXPECT_EQ(second.exceptions[0].text, "after the first went");

  UnregisterDebugEventReceiver(DebugEventSlot::Manager, &second);
  {
    TDebugLogLock lock;
    ReportError(1, nullptr, "after both went");
  }
  EXPECT_EQ(second.exceptions.size(), 1u);
}
