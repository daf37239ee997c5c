// The change-notification client against the service's stand-in over HTTPS
// on 127.0.0.1: two clients of one channel, as two computers sharing an
// online disk would be.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"
#include "net/HTTPResult.h"
#include "net/tests/support/StandIn.h"
#include "sync/SyncUtil.h"
#include "sync/VigiloClientSingleton.h"
#include "sync/VigiloEventsReader.h"

namespace {

constexpr const char* kKey = "5D0C4A1E-7B22-4F0D-9C3A-2E8B6A1F40D7";

class RecordingObserver : public IVigiloObserver {
 public:
  void OnChannelMessage(const char* message, const char* channel) override {
    std::lock_guard<std::mutex> hold(mutex);
    messages.push_back(message);
    channels.push_back(channel);
  }
  void OnChannelError(OVException exception) override {
    std::lock_guard<std::mutex> hold(mutex);
    errors.push_back(exception.GetCode());
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> hold(mutex);
    return messages;
  }
  std::vector<int> Errors() {
    std::lock_guard<std::mutex> hold(mutex);
    return errors;
  }

  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<std::string> channels;
  std::vector<int> errors;
};

// Deliveries run on the notifier thread: wait until it has handed on
// everything queued so far.
void Drain(VigiloClientSingleton& client) {
  ASSERT_TRUE(client.Notifier().WaitForIdle(30));
  client.Notifier().Unlock();
}

class VigiloClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<standin::StandIn>(
        "vigiloserver.py", std::vector<std::string>{"--channel-key", kKey, "--answer-file", answerFile()}, true);
    ASSERT_TRUE(server->ok()) << "change-notification stand-in: " << server->error();
    ASSERT_TRUE(standin::InstallStoreCA());
    VigiloClientSingleton::SetServiceHost(server->host().c_str());
    VigiloClientSingleton::SetServiceKey(kKey);
    a = std::make_unique<VigiloClientSingleton>(nullptr, false);
    b = std::make_unique<VigiloClientSingleton>([this] { return now.load(); }, false);
  }
  void TearDown() override {
    b.reset();
    a.reset();
    VigiloClientSingleton::SetServiceHost(nullptr);
    VigiloClientSingleton::SetServiceKey(nullptr);
  }

  std::string answerFile() const { return dir.file("answer"); }

  // The polls the stand-in has seen so far.
  std::vector<std::string> PollTargets() const {
    std::vector<std::string> out;
    for (const auto& r : server->Requests())
      if (r.method == "GET") out.push_back(r.target);
    return out;
  }

  testenv::TempDir dir;
  std::unique_ptr<standin::StandIn> server;
  std::atomic<int64> now{1000};
  std::unique_ptr<VigiloClientSingleton> a;
  std::unique_ptr<VigiloClientSingleton> b;
};

// Texts that would break the post's CDATA section if inserted as they are,
// and ordinary paths beside them.
const char* const kMessages[] = {
    "<Paths channel=\"fchg-7\"><path>/sync/a</path></Paths>",
    "<Paths><path>/sync/a]]>b/c</path></Paths>",
    "]]>",
    "a]]>]]>b",
    "]]]>>",
    "]]",
    "text with & and < and ]]&gt;",
    "",
};

TEST(VigiloPostBody, EveryMessageReadsBackFromItsSections) {
  for (const char* message : kMessages) {
    const CStr body = VigiloClientSingleton::BuildPostBody(message);
    TXMLDocument document;
    ASSERT_EQ(1, document.Parse(body, false)) << "message: " << message << " body: " << static_cast<const char*>(body);
    TXMLElement* text = document.FindElementByPath("Event\\Message");
    ASSERT_NE(nullptr, text) << message;
    EXPECT_STREQ(message, text->GetText()) << "message: " << message;
    EXPECT_EQ(nullptr, text->children.GetHead()) << "message leaked markup: " << message;
  }
}

// A posts, B (and A itself, as subscriber) receive every text unchanged and in
// order, and B's position moves to the last message.
TEST_F(VigiloClientTest, PostedMessagesReachEverySubscriberIntact) {
  RecordingObserver onA, onB;
  a->AddObserver(&onA, "fchg-7");
  b->AddObserver(&onB, "fchg-7");
  std::vector<std::string> expected;
  for (const char* message : kMessages) {
    a->Post(message, "fchg-7");
    expected.push_back(message);
  }
  b->PollOnce();
  a->PollOnce();
  Drain(*a);
  Drain(*b);
  EXPECT_EQ(expected, onB.Messages());
  EXPECT_EQ(expected, onA.Messages());
  EXPECT_EQ(static_cast<int64>(expected.size()), b->SequenceNumber("fchg-7"));
  for (const auto& channel : onB.channels) EXPECT_EQ("fchg-7", channel);

  // Nothing new: the next poll asks from the stored number and delivers
  // nothing again.
  b->PollOnce();
  Drain(*b);
  EXPECT_EQ(expected.size(), onB.Messages().size());
  EXPECT_EQ("/fchg-7?lastKnownSequenceNumber=" + std::to_string(expected.size()), PollTargets().back());
}

TEST_F(VigiloClientTest, OversizedMessageIsDroppedAndTheChannelGoesOn) {
  RecordingObserver onB;
  b->AddObserver(&onB, "fchg-7");
  const std::string atLimit(kMaxVigiloMessageBytes, 'x');
  const std::string overLimit(kMaxVigiloMessageBytes + 1, 'y');
  a->Post(overLimit.c_str(), "fchg-7");
  a->Post(atLimit.c_str(), "fchg-7");
  a->Post("/sync/after", "fchg-7");
  b->PollOnce();
  Drain(*b);
  const std::vector<std::string> got = onB.Messages();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(atLimit, got[0]);
  EXPECT_EQ("/sync/after", got[1]);
  // The dropped message is not asked for again.
  EXPECT_EQ(3, b->SequenceNumber("fchg-7"));
}

TEST_F(VigiloClientTest, RequestsWithoutTheRightSignatureAreRefused) {
  RecordingObserver onB;
  b->AddObserver(&onB, "fchg-7");

  // A post under another key is refused by the service; the client only
  // logs the status.
  VigiloClientSingleton::SetServiceKey("00000000-0000-0000-0000-000000000000");
  a->Post("/sync/forged", "fchg-7");
  b->PollOnce();  // refused as well: an error page, not Events
  VigiloClientSingleton::SetServiceKey(kKey);
  b->PollOnce();
  Drain(*b);
  EXPECT_TRUE(onB.Messages().empty());
  EXPECT_TRUE(onB.Errors().empty());
  EXPECT_EQ(0, b->SequenceNumber("fchg-7"));

  // The channel is part of what is signed: headers made for one channel do
  // not open another.
  const CStr headers = a->BuildRequestHeaders("fchg-other");
  TamberHTTP http;
  HTTPResult result;
  http.MakeGetRequest(result, true, server->host().c_str(), "/fchg-7?lastKnownSequenceNumber=0", &headers, 20);
  EXPECT_EQ(403, result.status);
  const CStr right = a->BuildRequestHeaders("fchg-7");
  http.MakeGetRequest(result, true, server->host().c_str(), "/fchg-7?lastKnownSequenceNumber=0", &right, 20);
  EXPECT_EQ(200, result.status);

  // Without a key nothing is sent.
  VigiloClientSingleton::SetServiceKey(nullptr);
  const size_t before = server->Requests().size();
  try {
    a->Post("/sync/x", "fchg-7");
    ADD_FAILURE() << "a post without a key went out";
  } catch (const OVException& e) {
    EXPECT_EQ(xFailed, e.GetCode());
  }
  EXPECT_EQ(before, server->Requests().size());
}

TEST_F(VigiloClientTest, PollIntervalFollowsTraffic) {
  RecordingObserver onB;
  b->AddObserver(&onB, "fchg-7");
  EXPECT_EQ(VigiloClientSingleton::kIdlePollSeconds, b->PollIntervalSeconds());
  b->PollOnce();  // "<Events/>": no traffic
  EXPECT_EQ(VigiloClientSingleton::kIdlePollSeconds, b->PollIntervalSeconds());

  a->Post("/sync/a", "fchg-7");
  b->PollOnce();
  struct Case {
    int64 after;  // seconds since the poll that saw traffic
    int interval;
  };
  const Case kCases[] = {
      {0, VigiloClientSingleton::kBusyPollSeconds},
      {VigiloClientSingleton::kBusyPeriodSeconds - 1, VigiloClientSingleton::kBusyPollSeconds},
      {VigiloClientSingleton::kBusyPeriodSeconds, VigiloClientSingleton::kIdlePollSeconds},
      {VigiloClientSingleton::kBusyPeriodSeconds + 3600, VigiloClientSingleton::kIdlePollSeconds},
  };
  const int64 seen = now.load();
  for (const Case& c : kCases) {
    now.store(seen + c.after);
    EXPECT_EQ(c.interval, b->PollIntervalSeconds()) << c.after << " s after the traffic";
  }

  // A quiet poll neither starts nor extends a busy period.
  now.store(seen + 10);
  b->PollOnce();
  now.store(seen + VigiloClientSingleton::kBusyPeriodSeconds);
  EXPECT_EQ(VigiloClientSingleton::kIdlePollSeconds, b->PollIntervalSeconds());
  Drain(*b);
  EXPECT_EQ(1u, onB.Messages().size());

  // The host switch that caps the sync engine's waits caps this one too.
  SyncUtil::SetWaitCapSeconds("4");
  EXPECT_EQ(4, b->PollIntervalSeconds());
  SyncUtil::SetWaitCapSeconds(nullptr);
}

TEST_F(VigiloClientTest, UnsubscribedChannelIsNotPolledAndResumesWhereItStopped) {
  RecordingObserver first, second;
  b->AddObserver(&first, "fchg-7");
  b->AddObserver(&second, "fchg-7");
  b->AddObserver(&first, "fchg-7");  // once only, now after second
  a->Post("one", "fchg-7");
  b->PollOnce();

  // One of two observers leaves: the other still gets messages.
  b->RemoveObserver(&first, "fchg-7");
  a->Post("two", "fchg-7");
  b->PollOnce();

  // The last one leaves: no poll at all.
  b->RemoveObserver(&second, "fchg-7");
  b->RemoveObserver(&second, "fchg-7");  // not subscribed: nothing happens
  a->Post("three", "fchg-7");
  const size_t polls = PollTargets().size();
  b->PollOnce();
  EXPECT_EQ(polls, PollTargets().size());
  Drain(*b);
  EXPECT_EQ((std::vector<std::string>{"one"}), first.Messages());
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), second.Messages());

  // Subscribing again resumes at the stored number, so the message posted
  // meanwhile is not lost.
  b->AddObserver(&second, "fchg-7");
  b->PollOnce();
  Drain(*b);
  EXPECT_EQ("/fchg-7?lastKnownSequenceNumber=2", PollTargets().back());
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), second.Messages());

  try {
    b->AddObserver(nullptr, "fchg-7");
    ADD_FAILURE() << "a null observer was taken";
  } catch (const OVException& e) {
    EXPECT_EQ(xAssertFailed, e.GetCode());
  }
}

// Answers that are not Events: malformed ones are told to the observers as
// code 10 (the status is not looked at), other roots are ignored; neither
// moves the position.
TEST_F(VigiloClientTest, AnswersOtherThanEvents) {
  struct Case {
    const char* answer;
    bool reportsError;
  };
  const Case kCases[] = {
      {"<html><body>500 Internal Server Error</body>", true},
      {"", true},
      {"<Error><Code>Busy</Code></Error>", false},
      {"<Events><SequenceNumber>-5</SequenceNumber><SequenceNumber>x</SequenceNumber></Events>", false},
  };
  for (const Case& c : kCases) {
    RecordingObserver onB;
    b->AddObserver(&onB, "fchg-7");
    testenv::WriteWholeFile(answerFile(), c.answer);
    b->PollOnce();
    Drain(*b);
    EXPECT_EQ(c.reportsError ? std::vector<int>{xXMLParseFailed} : std::vector<int>{}, onB.Errors()) << c.answer;
    EXPECT_TRUE(onB.Messages().empty()) << c.answer;
    EXPECT_EQ(0, b->SequenceNumber("fchg-7")) << c.answer;
    b->RemoveObserver(&onB, "fchg-7");
  }
}

// A transport failure ends the pass and is told to every observer of every
// channel.
TEST_F(VigiloClientTest, TransportFailureIsToldToEveryObserver) {
  RecordingObserver onOne, onTwo;
  b->AddObserver(&onOne, "fchg-1");
  b->AddObserver(&onTwo, "fchg-2");
  server->Stop();
  b->PollOnce();
  EXPECT_EQ(1u, onOne.Errors().size());
  EXPECT_EQ(1u, onTwo.Errors().size());
}

TEST_F(VigiloClientTest, ShutdownStopsThePollThreadAndKeepsPositions) {
  RecordingObserver onB;
  b->AddObserver(&onB, "fchg-7");
  a->Post("one", "fchg-7");
  b->PollOnce();
  VigiloClientSingleton polling(nullptr, true);
  EXPECT_TRUE(polling.IsRunning());
  polling.AddObserver(&onB, "fchg-7");
  polling.Shutdown();
  EXPECT_FALSE(polling.IsRunning());
  b->Shutdown();
  EXPECT_EQ(1, b->SequenceNumber("fchg-7"));
  const size_t polls = PollTargets().size();
  b->PollOnce();  // nothing subscribed any more
  EXPECT_EQ(polls, PollTargets().size());
  a->Post("after shutdown", "fchg-7");  // posts still work
}

}  // namespace
