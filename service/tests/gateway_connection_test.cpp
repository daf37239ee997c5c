// The relay gateway connection against a gateway stand-in over HTTPS on
// 127.0.0.1 (net/tests/standins/gatewayserver.py): it stays off unless
// "gatewaycount" names servers; a monitor and a service, each with a
// connection of its own, meet on their account's channel, and the monitor's
// manager proxy calls the service through the gateway transport, large
// calls compressed and large answers in chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/OrvaneManagerEvents.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "net/tests/support/StandIn.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/gateway/OVGatewayConnection.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using testenv::ExpectFailure;

constexpr char kChannel[] = "acct:0a1b2c3d";

// The service's side: answers a monitor's hello with a challenge, and
// every XML-RPC call with a response naming the method; a listing call
// gets a listing of 10,000 entries.
class RemoteService : public OVGatewayMessageHandler {
 public:
  explicit RemoteService(OVGatewayConnection& connection) : connection_(connection) {
    for (int i = 0; i < 10000; ++i) listing_.AddEntry(CStr::FromFormat("entry-%05d.txt", i), false, i, 1400000000, 0);
  }
  void OnGatewayMessage(const OVGatewayMessage& message) override {
    OVGatewayMessage answer;
    if (message.protocol == OVGatewayProtocolMatchmaker && message.messageType == kGatewayHello) {
      answer = OVGatewayStream::Compose(message.address, OVGatewayProtocolMatchmaker, kGatewayChallenge,
                                        "<struct></struct>");
    } else if (message.protocol == OVGatewayProtocolXmlRpc) {
      TXMLDocument document;
      std::string method = "(unreadable)";
      if (document.Parse(message.contents.c_str(), true) == 1) {
        TXMLElement* name = TXMLElement::FindChild(document.GetRoot(), "methodName");
        if (name != nullptr) method = name->GetText();
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        methods.push_back(method);
        sizes.push_back(message.contents.size());
      }
      TXRMethodResponse response;
      response.BeginParams();
      response.AddParamInt("objectHandle", 5);
      if (method == "mgr.GetDirectoryListing") {
        response.AddParamObject("return", listing_);
      } else {
        response.AddParamBool("return", true);
      }
      response.EndParams();
      answer = OVGatewayStream::Compose(message.address, OVGatewayProtocolXmlRpc, kGatewayResponse,
                                        response.GetOutput());
      answer.messageID = message.messageID;
    } else {
      return;
    }
    connection_.SendMessageW(answer);
  }

  std::mutex lock;
  std::vector<std::string> methods;
  std::vector<size_t> sizes;

 private:
  OVGatewayConnection& connection_;
  DirectoryList listing_;
};

// The monitor's side of the matchmaking: the party that answered.
class Matchmaker : public OVGatewayMessageHandler {
 public:
  void OnGatewayMessage(const OVGatewayMessage& message) override {
    if (message.messageType != kGatewayChallenge) return;
    std::lock_guard<std::mutex> guard(lock);
    service = message.address;
    found = true;
  }
  std::mutex lock;
  OVGatewayAddress service;
  std::atomic<bool> found{false};
};

class GatewayConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_unique<standin::StandIn>("gatewayserver.py", std::vector<std::string>{}, true);
    ASSERT_TRUE(gateway_->ok()) << gateway_->error();
    ASSERT_TRUE(standin::InstallStoreCA());
  }
  void TearDown() override { ResetTransport(); }

  void Prepare(OVGatewayConnection& connection, int count, const std::string& pattern, const char* ticket) {
    connection.SetServerCountSource([count] { return count; });
    connection.SetHostPattern(pattern.c_str());
    connection.SetAccount(7, ticket);
  }

  std::unique_ptr<standin::StandIn> gateway_;
};

TEST_F(GatewayConnectionTest, GatewayStaysOffUnlessTheCountNamesServers) {
  struct Case {
    const char* name;
    int count;
    bool pattern;
  };
  const Case kCases[] = {{"no gatewaycount", -1, true}, {"no host pattern", 4, false}};
  for (const Case& c : kCases) {
    OVGatewayConnection connection;
    Prepare(connection, c.count, c.pattern ? gateway_->host() : "", "ticket");
    EXPECT_TRUE(connection.GetGatewayHost().IsEmpty()) << c.name;
    const OVException e = ExpectFailure([&] { connection.Connect(); });
    EXPECT_EQ(e.GetCode(), xGatewayTransport) << c.name;
    EXPECT_STREQ(e.GetErrorDetails(), "Connection to gateway failed.") << c.name;
  }
  EXPECT_EQ(testenv::ReadWholeFile(gateway_->dir().file("requests.log")), "") << "the gateway was contacted";
}

TEST_F(GatewayConnectionTest, MonitorCallsTheServiceThroughTheGateway) {
  OVGatewayConnection service;
  Prepare(service, 1, gateway_->host(), "service ticket");
  RemoteService remote(service);
  ASSERT_TRUE(service.Stream().AddMessageHandler(OVGatewayProtocolMatchmaker, &remote));
  ASSERT_TRUE(service.Stream().AddMessageHandler(OVGatewayProtocolXmlRpc, &remote));
  service.Connect();
  service.JoinChannel(kChannel);

  OVGatewayConnection monitor;
  Prepare(monitor, 1, gateway_->host(), "monitor ticket");
  Matchmaker matchmaker;
  ASSERT_TRUE(monitor.Stream().AddMessageHandler(OVGatewayProtocolMatchmaker, &matchmaker));
  monitor.Connect();
  const OVGatewayAddress channel = monitor.JoinChannel(kChannel);
  OVGatewayChannel joined;
  ASSERT_TRUE(monitor.FindChannelByName(kChannel, joined));
  EXPECT_EQ(joined.state, 2) << "the service is on the channel already";
  OVGatewayChannel byAddress;
  ASSERT_TRUE(monitor.FindChannelByAddress(channel, byAddress));
  EXPECT_STREQ(byAddress.name, kChannel);
  EXPECT_FALSE(monitor.FindChannelByAddress(OVGatewayAddress(), byAddress));
  OVGatewayMessage hello = OVGatewayStream::Compose(channel, OVGatewayProtocolMatchmaker, kGatewayHello, "hello");
  monitor.SendMessageW(hello);
  ASSERT_TRUE(servicetest::WaitUntil([&] { return matchmaker.found.load(); }, 60));

  OVGatewayAddress serviceAddress;
  {
    std::lock_guard<std::mutex> guard(matchmaker.lock);
    serviceAddress = matchmaker.service;
  }
  UseGatewayTransport(&monitor, serviceAddress);
  IgnoringEvents sink;
  {
    OVManagerProxy proxy(&sink);
    proxy.Retain();
    EXPECT_EQ(proxy.GetObjectHandle(), 5);
    EXPECT_TRUE(proxy.IsActive());
    proxy.SetConfig(std::make_unique<GlobalConfig>());
    std::unique_ptr<DirectoryList> listing = proxy.GetDirectoryListing(1, "/");
    EXPECT_EQ(listing->GetCount(), 10000);

    // The monitor's own run ends: its calls fail as a lost connection.
    monitor.Stop();
    const OVException lost = ExpectFailure([&] { proxy.IsActive(); });
    EXPECT_EQ(lost.GetCode(), xServiceTransport);
    EXPECT_STREQ(lost.GetErrorDetails(), "Transport error during mgr.IsActive");
    ASSERT_NE(lost.GetNestedException(), nullptr);
    EXPECT_EQ(lost.GetNestedException()->GetCode(), xGatewayTransport);
  }
  // The handlers die before the connections that call them: the service's
  // receiver, still delivering the proxy's last messages, must end first.
  service.Stop();
  std::lock_guard<std::mutex> guard(remote.lock);
  ASSERT_GE(remote.methods.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(remote.methods.begin(), remote.methods.begin() + 4),
            (std::vector<std::string>{"ManagerRetain", "mgr.IsActive", "mgr.SetConfig", "mgr.GetDirectoryListing"}));
  EXPECT_GT(remote.sizes[2], 512u) << "the settings text arrived whole after its inflation";
}

// Records what the connection tells its observers; the first one throws,
// which must not keep the news from the second.
class RecordingObserver : public OVGatewayConnectionObserver {
 public:
  explicit RecordingObserver(bool throws) : throws_(throws) {}
  void OnConnectionLost() override { Note("lost"); }
  void OnConnected() override { Note("connected"); }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }

 private:
  void Note(const char* what) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(what);
    }
    if (throws_) OV_THROW(xFailed, "observer failed");
  }
  bool throws_;
  std::mutex lock_;
  std::vector<std::string> events_;
};

TEST_F(GatewayConnectionTest, ObserversHearTheRunEstablishedAndLost) {
  OVGatewayConnection connection;
  Prepare(connection, 1, gateway_->host(), "ticket");
  RecordingObserver failing(true);
  RecordingObserver second(false);
  connection.AddObserver(&failing);
  connection.AddObserver(&second);
  connection.Connect();
  ASSERT_TRUE(connection.IsConnected());
  connection.Connect();  // running already: nothing new
  EXPECT_EQ(second.Events(), std::vector<std::string>{"connected"});

  // The gateway goes away under a running poll.
  gateway_->Stop();
  ASSERT_TRUE(servicetest::WaitUntil([&] { return second.Events().size() == 2; }, 60));
  EXPECT_EQ(second.Events(), (std::vector<std::string>{"connected", "lost"}));
  EXPECT_EQ(failing.Events(), second.Events());
  EXPECT_FALSE(connection.IsConnected());

  // A stop asked for is no lost connection.
  connection.RemoveObserver(&failing);
  connection.Stop();
  EXPECT_EQ(second.Events().size(), 2u);
}

// A connection that comes back joins its channels again. The joins wait for
// the receive thread, which needs the channel list for the gateway's notice:
// made under that list's lock, they gave up and the connection went down.
// The new run keeps its token, so the gateway still holds the poll the stop
// abandoned: a join sent before the gateway has the new poll is answered on
// the old one and waits out its time.
TEST_F(GatewayConnectionTest, ChannelsAreJoinedAgainWhenTheConnectionComesBack) {
  OVGatewayConnection service;
  Prepare(service, 1, gateway_->host(), "service ticket");
  service.Connect();
  service.JoinChannel(kChannel);
  service.Stop();
  service.Connect();
  ASSERT_TRUE(service.IsConnected()) << "joining the channel again failed";

  // The gateway has the service on the channel again.
  OVGatewayConnection monitor;
  Prepare(monitor, 1, gateway_->host(), "monitor ticket");
  monitor.Connect();
  monitor.JoinChannel(kChannel);
  OVGatewayChannel joined;
  ASSERT_TRUE(monitor.FindChannelByName(kChannel, joined));
  EXPECT_EQ(joined.state, 2) << "the service is on the channel already";
  // And the service's new run hears of the monitor.
  EXPECT_TRUE(servicetest::WaitUntil(
      [&] {
        OVGatewayChannel channel;
        return service.FindChannelByName(kChannel, channel) && channel.state == 2;
      },
      30))
      << "the gateway's notice went to the poll of the stopped run";
  monitor.Stop();
  service.Stop();
}

// Connect reports success only once the gateway has taken the long poll:
// the HTTP client reports progress while it is still connecting and while
// a refusal comes in, which is no connection.
TEST_F(GatewayConnectionTest, ConnectFailsUnlessTheGatewayTakesThePoll) {
  struct Case {
    const char* name;
    const char* ticket;
    bool gatewayDown;
  };
  const Case kCases[] = {{"the gateway refuses a poll without a ticket", "", false},
                         {"nothing listens at the gateway's port", "ticket", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.gatewayDown) gateway_->Stop();
    OVGatewayConnection connection;
    Prepare(connection, 1, gateway_->host(), c.ticket);
    RecordingObserver observer(false);
    connection.AddObserver(&observer);
    const OVException e = ExpectFailure([&] { connection.Connect(); });
    EXPECT_EQ(e.GetCode(), xGatewayTransport);
    EXPECT_STREQ(e.GetErrorDetails(), "Connection to gateway failed.");
    EXPECT_FALSE(connection.IsConnected());
    for (const std::string& event : observer.Events()) EXPECT_NE(event, "connected");
    connection.RemoveObserver(&observer);
  }
}

// Message ids start again at every connect: the id a sender gave up on in
// the last run is the id of a request in the next one, whose answer must
// not be dropped as the old one's.
TEST_F(GatewayConnectionTest, AnIdGivenUpInOneRunIsAnsweredInTheNext) {
  OVGatewayConnection connection;
  Prepare(connection, 1, gateway_->host(), "ticket");
  connection.Connect();
  OVGatewayAddress nobody;
  nobody.bytes.fill(0x5A);
  OVGatewayMessage unanswered = OVGatewayStream::Compose(nobody, OVGatewayProtocolXmlRpc, kGatewayRequest, "<call/>");
  OVGatewayMessage response;
  const OVException e = ExpectFailure([&] { connection.SendMessageW(unanswered, response, 1); });
  EXPECT_STREQ(e.GetErrorDetails(), "Message send timed out.");
  EXPECT_EQ(unanswered.messageID, 2u) << "the first request of a run";

  connection.Stop();
  connection.Connect();
  try {
    connection.JoinChannel(kChannel);  // the new run's request 2
  } catch (OVException& failure) {
    FAIL() << "the join's answer was dropped: " << failure.GetErrorDetails();
  }
  OVGatewayChannel joined;
  EXPECT_TRUE(connection.FindChannelByName(kChannel, joined));
  connection.Stop();
}

// Catches the monitor's withdrawals of error reports.
class ClearRecorder : public IDebugEventReceiver {
 public:
  void OnDebugPrint(const char*) override {}
  void OnException(int, const OVException*, const char*) override {}
  void OnClearException(unsigned int activityId) override {
    std::lock_guard<std::mutex> guard(lock);
    cleared.push_back(activityId);
  }
  std::mutex lock;
  std::vector<unsigned int> cleared;
};

TEST_F(GatewayConnectionTest, FailedAttemptsShareAnActivityThatAConnectWithdraws) {
  ClearRecorder recorder;
  RegisterDebugEventReceiver(DebugEventSlot::Application, &recorder);
  std::atomic<int> count{-1};
  OVGatewayConnection connection;
  connection.SetServerCountSource([&count] { return count.load(); });
  connection.SetHostPattern(gateway_->host().c_str());
  connection.SetAccount(7, "ticket");

  const OVException first = ExpectFailure([&] { connection.Connect(); });
  const OVException second = ExpectFailure([&] { connection.Connect(); });
  EXPECT_NE(first.GetExceptionActivityID(), 0);
  EXPECT_EQ(second.GetExceptionActivityID(), first.GetExceptionActivityID()) << "one run of attempts, one id";
  EXPECT_STREQ(first.GetFirstFrame().function, "OVGatewayConnection::Connect");

  count = 1;
  connection.Connect();
  ASSERT_TRUE(connection.IsConnected());
  UnregisterDebugEventReceiver(DebugEventSlot::Application, &recorder);
  {
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.cleared, std::vector<unsigned int>{static_cast<unsigned int>(first.GetExceptionActivityID())});
  }
  EXPECT_NE(connection.GetActivityID(), first.GetExceptionActivityID()) << "the next failures start a new activity";
}

TEST(ServiceGatewayConnection, SeedsTheRandomGenerator) {
  std::srand(1);
  const int unseeded = std::rand();
  std::srand(1);
  OVServiceGatewayConnection connection;
  EXPECT_NE(std::rand(), unseeded);
  EXPECT_FALSE(connection.IsConnected()) << "the service never connects it by itself";
}

TEST(GatewayTransport, RemoteAddressMustBeSet) {
  OVGatewayConnection connection;
  TXRGatewayTransport transport(&connection, OVGatewayAddress());
  TXRMethodCall call("mgr.IsActive");
  call.EndParams();
  TXRMethodResponse response;
  const OVException e = ExpectFailure([&] { transport.Perform(&call, &response, 60); });
  EXPECT_EQ(e.GetCode(), xServiceTransport);
  EXPECT_STREQ(e.GetErrorDetails(), "Remote service ID has not been set.");
}

}  // namespace
