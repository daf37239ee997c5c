#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/ServerSideSettings.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"

namespace {

const char* const kDocument =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<options>\n"
    "<signservercount>7</signservercount>\n"
    "<nxdisabled>1</nxdisabled>\n"
    "<amazonusdesc>Fees &amp; more</amazonusdesc>\n"
    "</options>";

// What one attempt of the fake HTTP client does.
struct Step {
  int status;          // the answer's status when code is 0
  int code = 0;        // throw an OVException of this code instead
  int64 sent = 0;      // bytes the attempt counts as sent
  int64 received = 0;  // bytes the attempt counts as received
  std::string body = kDocument;
};

// The script shared by the transports that one ServerSideSettings makes.
struct Script {
  std::vector<Step> steps;
  std::atomic<int> attempts{0};
  std::atomic<int> transports{0};
  std::string lastURL;
  int lastTimeout = 0;
  std::string lastProxy = "(none)";
  int delayMs = 0;
};

class FakeTransport : public IOptionsTransport {
 public:
  explicit FakeTransport(Script* script) : script_(script) {}

  int Get(const char* url, int timeoutSeconds, CStr& headers, CStr& body) override {
    int index = script_->attempts++;
    script_->lastURL = url;
    script_->lastTimeout = timeoutSeconds;
    if (script_->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script_->delayMs));
    const Step& step = index < static_cast<int>(script_->steps.size()) ? script_->steps[index]
                                                                       : script_->steps.back();
    sent_ += step.sent;
    received_ += step.received;
    if (step.code != 0) throw OVException(step.code, __FILE__, __LINE__, "FakeTransport::Get", "xTest",
                                          static_cast<const OVException*>(nullptr), "scripted failure");
    headers = "Content-Type: text/plain\r\n";
    body = step.body.c_str();
    return step.status;
  }
  int64 GetBytesSent() const override { return sent_; }
  int64 GetBytesReceived() const override { return received_; }

 private:
  Script* script_;
  int64 sent_ = 0;
  int64 received_ = 0;
};

// Receives the warnings of failed loads.
class ReportCatcher : public IDebugEventReceiver {
 public:
  ReportCatcher() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~ReportCatcher() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }

  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException* exception, const char* text) override {
    if (std::string(text) != "Failed to load backend settings file") return;
    ++reports;
    lastSeverity = severity;
    if (exception != nullptr) {
      lastCode = exception->GetCode();
      lastStatus = exception->GetResultCode();
      std::string functions = std::string(exception->GetFirstFrame().function);
      for (const OVStackFrame* f = exception->GetFirstFrame().next; f != nullptr; f = f->next)
        functions += std::string(" ") + static_cast<const char*>(f->function);
      lastFunctions = functions;
    }
  }
  void OnClearException(unsigned int) override {}

  int reports = 0;
  int lastSeverity = 0;
  int lastCode = 0;
  int lastStatus = 0;
  std::string lastFunctions;
};

class ServerSideSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = g_debugLevel.load();
    settings_.SetTransportFactory([this](const char* proxy) -> std::unique_ptr<IOptionsTransport> {
      ++script_.transports;
      script_.lastProxy = proxy != nullptr ? proxy : "(none)";
      return std::make_unique<FakeTransport>(&script_);
    });
  }
  void TearDown() override { g_debugLevel = savedLevel_; }

  std::string Setting(const char* name, const char* def, int maxAge = -1) {
    return std::string(settings_.GetSetting(name, def, nullptr, maxAge));
  }

  Script script_;
  ServerSideSettings settings_;
  int savedLevel_ = 3;
};

// Every option the program reads, with the default its reader passes.
struct OptionCase {
  const char* name;
  const char* defaultValue;
  const char* inDocument;  // null: absent from kDocument
};

const OptionCase kOptions[] = {
    {"amazonuscolor", "orange", nullptr},
    {"amazonusdesc", "Additional fees apply for bandwidth and requests", "Fees & more"},
    {"amazoneucolor", "orange", nullptr},
    {"amazoneudesc", "Additional fees apply for bandwidth and requests", nullptr},
    {"defaultstorage", "s3", nullptr},
    {"nxdisabled", "0", "1"},
    {"s3tamberservercount", "40", nullptr},
    {"gatewaycount", "-1", nullptr},
    {"signservercount", "20", "7"},
    {"backupsignservercount", "20", nullptr},
    {"serversidegc", "1", nullptr},
};

TEST_F(ServerSideSettingsTest, ParsedOptionsAndDefaultsForMissingOnes) {
  script_.steps = {{200}};
  for (const OptionCase& c : kOptions) {
    std::string expected = c.inDocument != nullptr ? c.inDocument : c.defaultValue;
    EXPECT_EQ(Setting(c.name, c.defaultValue), expected) << c.name;
  }
  // Loaded once for the whole process life with maxAge -1, from the endpoint.
  EXPECT_EQ(script_.attempts, 1);
  EXPECT_EQ(script_.lastURL, "https://s3.amazonaws.com/onlinecheck/options.txt");
  EXPECT_EQ(script_.lastTimeout, 20);
  EXPECT_GT(settings_.GetLoadTime(), 0);
}

TEST_F(ServerSideSettingsTest, NamesCompareWithoutCase) {
  ASSERT_TRUE(settings_.LoadFromText("<OPTIONS><GatewayCount>3</GatewayCount></OPTIONS>", GetCurrentUnixTime()));
  EXPECT_EQ(Setting("gatewaycount", "-1"), "3");
  EXPECT_EQ(script_.attempts, 0);
}

TEST_F(ServerSideSettingsTest, OtherRootGivesDefaults) {
  ASSERT_TRUE(settings_.LoadFromText("<config><gatewaycount>3</gatewaycount></config>", GetCurrentUnixTime()));
  EXPECT_EQ(Setting("gatewaycount", "-1"), "-1");
}

TEST_F(ServerSideSettingsTest, AnswerThatIsNotXMLGivesDefaultsUntilReload) {
  script_.steps = {{200, 0, 0, 0, "<options><gatewaycount>5</gatewaycount>"}};
  EXPECT_EQ(Setting("gatewaycount", "-1"), "-1");
  EXPECT_EQ(Setting("gatewaycount", "-1"), "-1");
  // The broken answer counts as loaded: no new request without a maximum age.
  EXPECT_EQ(script_.attempts, 1);
  EXPECT_GT(settings_.GetLoadTime(), 0);
}

TEST_F(ServerSideSettingsTest, MaximumAgeReloads) {
  script_.steps = {{200}};
  int64 now = GetCurrentUnixTime();
  settings_.LoadFromText("<options><signservercount>1</signservercount></options>", now - 60);
  EXPECT_EQ(Setting("signservercount", "20", 3600), "1");
  EXPECT_EQ(script_.attempts, 0);

  settings_.LoadFromText("<options><signservercount>1</signservercount></options>", now - 7200);
  EXPECT_EQ(Setting("signservercount", "20", 3600), "7");
  EXPECT_EQ(script_.attempts, 1);
  // -1 never reloads, however old the document is.
  settings_.LoadFromText("<options><signservercount>1</signservercount></options>", now - 7200);
  EXPECT_EQ(Setting("signservercount", "20", -1), "1");
  EXPECT_EQ(script_.attempts, 1);
}

TEST_F(ServerSideSettingsTest, FailedReloadKeepsTheOldDocument) {
  script_.steps = {{404}};
  int64 old = GetCurrentUnixTime() - 7200;
  settings_.LoadFromText("<options><signservercount>1</signservercount></options>", old);
  EXPECT_EQ(Setting("signservercount", "20", 3600), "1");
  EXPECT_EQ(settings_.GetLoadTime(), old);
  EXPECT_EQ(script_.attempts, 1);
}

TEST_F(ServerSideSettingsTest, UnreachableEndpointGivesDefaultsAndTriesAgain) {
  script_.steps = {{0, xFailed}};
  EXPECT_EQ(Setting("serversidegc", "1"), "1");
  EXPECT_EQ(settings_.GetLoadTime(), 0);
  EXPECT_EQ(script_.attempts, 1);  // not a retryable failure
  EXPECT_EQ(Setting("serversidegc", "1"), "1");
  EXPECT_EQ(script_.attempts, 2);
  EXPECT_EQ(script_.transports, 2);
}

TEST_F(ServerSideSettingsTest, NoTransportGivesDefaults) {
  ServerSideSettings bare;
  EXPECT_EQ(std::string(bare.GetSetting("defaultstorage", "s3", nullptr, -1)), "s3");
  EXPECT_EQ(bare.GetLoadTime(), 0);
}

struct AttemptCase {
  const char* what;
  std::vector<Step> steps;
  int attempts;
  bool loaded;
};

TEST_F(ServerSideSettingsTest, AttemptLoop) {
  const AttemptCase cases[] = {
      {"503 four times, then 200", {{503}, {503}, {503}, {503}, {200}}, 5, true},
      {"503 five times", {{503}}, 5, false},
      {"404 is not retried", {{404}}, 1, false},
      {"302 is not retried", {{302}}, 1, false},
      {"503 after bytes were sent", {{503, 0, 10, 0}}, 1, false},
      {"retryable failure, then 200", {{0, xConnectFailed}, {0, xConnectFailed}, {200}}, 3, true},
      {"retryable failure after bytes arrived", {{0, xConnectFailed, 0, 5}, {200}}, 1, false},
      {"204 is a success", {{204}}, 1, true},
  };
  for (const AttemptCase& c : cases) {
    Script script;
    script.steps = c.steps;
    ServerSideSettings settings;
    settings.SetTransportFactory([&script](const char*) -> std::unique_ptr<IOptionsTransport> {
      return std::make_unique<FakeTransport>(&script);
    });
    settings.LoadSettings(nullptr);
    EXPECT_EQ(script.attempts, c.attempts) << c.what;
    EXPECT_EQ(settings.GetLoadTime() != 0, c.loaded) << c.what;
  }
}

TEST_F(ServerSideSettingsTest, ProxyGoesToTheClient) {
  script_.steps = {{200}};
  settings_.GetSetting("nxdisabled", "0", "socks5://proxy:1080", -1);
  EXPECT_EQ(script_.lastProxy, "socks5://proxy:1080");
}

TEST_F(ServerSideSettingsTest, FailedLoadIsReportedByLevel) {
  ReportCatcher catcher;
  script_.steps = {{404}};
  g_debugLevel = 3;
  settings_.LoadSettings(nullptr);
  EXPECT_EQ(catcher.reports, 0);

  g_debugLevel = 4;
  settings_.LoadSettings(nullptr);
  ASSERT_EQ(catcher.reports, 1);
  EXPECT_EQ(catcher.lastSeverity, 1);
  EXPECT_EQ(catcher.lastCode, xHTTPBadResult);
  EXPECT_EQ(catcher.lastStatus, 404);
  EXPECT_NE(catcher.lastFunctions.find("ServerSideSettings::LoadSettings"), std::string::npos)
      << catcher.lastFunctions;

  // A retryable failure is only worth a report at the highest level.
  script_.attempts = 0;
  script_.steps = {{0, xConnectFailed, 1, 0}};
  settings_.LoadSettings(nullptr);
  EXPECT_EQ(catcher.reports, 1);
  g_debugLevel = 5;
  settings_.LoadSettings(nullptr);
  EXPECT_EQ(catcher.reports, 2);
  EXPECT_EQ(catcher.lastCode, xConnectFailed);
}

TEST_F(ServerSideSettingsTest, ConcurrentReadersShareOneLoad) {
  script_.steps = {{200}};
  script_.delayMs = 100;
  std::vector<std::thread> readers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([this, &right] {
      if (std::string(settings_.GetSetting("signservercount", "20", nullptr, -1)) == "7") ++right;
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(right, 8);
  EXPECT_EQ(script_.attempts, 1);
}

TEST(ServerSideSettingsInstanceTest, OneProcessWideInstance) {
  EXPECT_EQ(&ServerSideSettings::Get(), &ServerSideSettings::Get());
  EXPECT_STREQ(ServerSideSettings::Get().GetEndpoint(), "https://s3.amazonaws.com");
}

}  // namespace
