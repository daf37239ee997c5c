/*
 * Keeps a two-way link to a gateway server over HTTP: one thread holds long polls and feeds what
 * arrives into stream_, while callers post messages in frames through a second HTTP client and
 * wait in stream_ for the answer with their message ID. Connect starts the thread, waits for the
 * first good answer, joins the known channels again and tells the observers. Stop or a failed poll
 * ends the run, and only another Connect starts a new one. Waits for answers depend on the receive
 * thread, so they must not run on it. The transport at the end carries XML-RPC calls over this
 * link.
 */
#include "service/gateway/OVGatewayConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "config/ServerSideSettings.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberText.h"
#include "net/HTTPResult.h"
#include "rpc/TXRException.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/TXRHTTPTransport.h"

namespace {

// The long poll's stall limit: the gateway sends spaces well within it.
constexpr unsigned kReceiveStallSeconds = 70;
constexpr unsigned kSendStallSeconds = 10;
constexpr int kJoinTimeoutSeconds = 15;

[[noreturn]] void ThrowGateway(const char* function, const char* message) {
  throw OVException(xGatewayTransport, __FILE__, __LINE__, function, OVErrorCodeName(xGatewayTransport),
                    static_cast<const OVException*>(nullptr), message);
}

// Searches the whole chain of nested exceptions, so that an abort thrown inside a callback is
// still recognised when a layer in between has wrapped it in an exception of its own.
bool CarriesCode(const OVException& e, int code) {
  for (const OVException* x = &e; x != nullptr; x = x->GetNestedException()) {
    if (x->GetCode() == code) return true;
  }
  return false;
}

// The body of one frame's POST: its header, then its chunk of the contents.
struct FrameCursor {
  const OVGatewayFrames* frames;
  size_t frame;
  size_t produced;

  static bool Read(char* buffer, int* outCount, int maxCount, void* data) {
    auto* self = static_cast<FrameCursor*>(data);
    // A negative maxCount is raised to 0 first; converted to size_t as it is, -1 would become a
    // huge buffer size.
    const size_t n =
        self->frames->CopyFrame(self->frame, self->produced, buffer, static_cast<size_t>(std::max(maxCount, 0)));
    self->produced += n;
    *outCount = static_cast<int>(n);
    return true;
  }
  // Lets the HTTP client send the body again from its first byte. The frame number stays, so a
  // repeat sends the same frame.
  static bool Rewind(void* data) {
    static_cast<FrameCursor*>(data)->produced = 0;
    return true;
  }
};

// The lock and the pattern are built on first use, so a call made while other static objects are
// still being constructed finds them ready.
std::mutex& DefaultPatternLock() {
  static std::mutex lock;
  return lock;
}

CStr& DefaultPattern() {
  static CStr pattern;
  return pattern;
}

int64 Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void OVGatewayConnection::SetDefaultHostPattern(const char* pattern) {
  std::lock_guard<std::mutex> guard(DefaultPatternLock());
  DefaultPattern() = pattern != nullptr ? pattern : "";
}

CStr OVGatewayConnection::GetDefaultHostPattern() {
  std::lock_guard<std::mutex> guard(DefaultPatternLock());
  return DefaultPattern();
}

bool OVGatewayConnection::IsGatewayConfigured(const char* proxy) {
  if (GetDefaultHostPattern().IsEmpty()) return false;
  // A missing setting reads as -1 and means no gateway. A count of 0 passes this test; whether a
  // server can be named is settled later, in UpdateGatewayHost.
  return std::atoi(ServerSideSettings::Get().GetSetting("gatewaycount", "-1", proxy, 60)) >= 0;
}

OVGatewayConnection::OVGatewayConnection() : hostPattern_(GetDefaultHostPattern()) {
  // Two clients, because a long poll occupies its connection for as long as it lasts and a send
  // must not wait for it.
  receiveHttp_.SetReuseConnection(true);
  sendHttp_.SetReuseConnection(true);
  sendHttp_.expectContinue = false;
  // The receive query carries the ticket, and both queries carry the token, so neither client may
  // trace its requests.
  receiveHttp_.traceRequests = false;
  sendHttp_.traceRequests = false;
  // Takes settingsLock_ itself, and only to copy the proxy. Whoever calls this function must
  // therefore not hold that lock, which is not recursive.
  serverCount_ = [this] {
    CStr proxy;
    {
      std::lock_guard<std::mutex> guard(settingsLock_);
      proxy = proxy_;
    }
    return std::atoi(ServerSideSettings::Get().GetSetting("gatewaycount", "-1", proxy, 60));
  };
  // Runs on the receive thread while it feeds the stream. A notice for an address that is not in
  // the list changes nothing.
  stream_.onChannelNotice = [this](const OVGatewayAddress& address, int state) {
    std::lock_guard<std::recursive_mutex> guard(channelsLock_);
    for (OVGatewayChannel& channel : channels_) {
      if (channel.address == address) channel.state = state;
    }
  };
}

OVGatewayConnection::~OVGatewayConnection() { Stop(); }

void OVGatewayConnection::SetAccount(int accountID, const char* ticket) {
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    accountID_ = accountID;
    ticket_ = ticket != nullptr ? ticket : "";
  }
  // Called after the block above has released settingsLock_, since it takes the same lock itself.
  UpdateGatewayHost();
}

void OVGatewayConnection::SetProxy(const char* proxyURL) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  proxy_ = proxyURL != nullptr ? proxyURL : "";
  receiveHttp_.SetProxyServer(proxy_);
  sendHttp_.SetProxyServer(proxy_);
}

void OVGatewayConnection::SetHostPattern(const char* pattern) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  hostPattern_ = pattern != nullptr ? pattern : "";
}

void OVGatewayConnection::SetServerCountSource(std::function<int()> source) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  serverCount_ = std::move(source);
}

CStr OVGatewayConnection::GetTicket() {
  std::lock_guard<std::mutex> guard(settingsLock_);
  return ticket_;
}

CStr OVGatewayConnection::GetGatewayHost() {
  std::lock_guard<std::mutex> guard(settingsLock_);
  return gatewayHost_;
}

// Works in three steps: copy the inputs under settingsLock_, ask for the count without it, store
// the result under it again. Asking under the lock would deadlock, because the default source
// locks it too.
void OVGatewayConnection::UpdateGatewayHost() {
  std::function<int()> source;
  int accountID = 0;
  CStr pattern;
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    source = serverCount_;
    accountID = accountID_;
    pattern = hostPattern_;
  }
  const int count = source ? source() : -1;
  const int index = GatewayHostIndex(accountID, count);
  CStr host;
  // No count, or no pattern to name a server with: the gateway stays off.
  if (index >= 0 && !pattern.IsEmpty()) {
    // The pattern is a setting: only its one "%d" is filled in, so that no
    // other '%' in it is read as a format.
    host = pattern;
    // With index 3 the pattern "gw%d" becomes "gw3".
    host.Replace("%d", CStr::FromFormat("%d", index));
  }
  std::lock_guard<std::mutex> guard(settingsLock_);
  if (!host.Equals(gatewayHost_) && !host.IsEmpty() && g_debugLevel >= 1) {
    TDebugLogLock logLock;
    DebugPrint("%d gateways, set new gateway to %s.", count, static_cast<const char*>(host));
  }
  // An empty host is stored as well. That is how a gateway switched off in the settings ends the
  // receive loop at its next round.
  gatewayHost_ = host;
}

// Returns at once when a run is active. Throws when the run ends before a poll was answered; a
// channel that cannot be joined again is only logged, and Connect then returns with the run
// stopped and the observers not told.
void OVGatewayConnection::Connect() {
  std::unique_lock<std::mutex> threadGuard(threadLock_);
  if (running_.load()) return;
  // A run that ended by itself leaves a finished thread that is still joinable, and assigning a
  // new thread over it would terminate the process.
  if (receiver_.joinable()) receiver_.join();
  // The first request of a run gets ID 2, the next 3, as SendMessageW adds one to the value it
  // fetches.
  messageIdCounter_.store(1);
  stream_.ResetNumbering();
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    // Both queries are built together around one random token, by which the gateway can match
    // sends to the poll. They are kept over later runs until a Connect fails; the next attempt
    // then draws a new token and takes the ticket set by that time.
    if (receiveQuery_.IsEmpty()) {
      char token[33];
      RandomHexString(token, 32);
      receiveQuery_ = CStr::FromFormat("ticket=%s&token=%s",
                                       static_cast<const char*>(URLEncode(ticket_, true, true, kURLSafeCharacters)),
                                       static_cast<const char*>(URLEncode(token, true, true, kURLSafeCharacters)));
      sendQuery_ = CStr::FromFormat("token=%s", static_cast<const char*>(URLEncode(token, true, true, kURLSafeCharacters)));
    }
  }
  connected_.store(false);
  // The flags must be set before the thread starts: with a stop request left from the last run,
  // the loop would end without a single poll.
  stopRequested_.store(false);
  running_.store(true);
  receiver_ = std::thread([this] { ReceiveLoop(); });
  // Released before the wait, because Stop needs this lock, whether it comes from another thread
  // meanwhile or from the failed re-join below.
  threadGuard.unlock();
  while (!connected_.load() && running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!connected_.load()) {
    {
      std::lock_guard<std::mutex> guard(settingsLock_);
      receiveQuery_ = "";
    }
    OVException failure(xGatewayTransport, __FILE__, __LINE__, "OVGatewayConnection::Connect",
                        OVErrorCodeName(xGatewayTransport), static_cast<const OVException*>(nullptr),
                        "Connection to gateway failed.");
    failure.SetExceptionActivityID(GetActivityID());
    throw failure;
  }
  // The names are taken under the list's lock, but the joins run without
  // it: the receive thread takes that lock for a channel notice, and a
  // join waits for the receive thread to bring its answer.
  std::vector<CStr> names;
  {
    std::lock_guard<std::recursive_mutex> guard(channelsLock_);
    for (const OVGatewayChannel& channel : channels_) names.push_back(channel.name);
  }
  for (const CStr& name : names) {
    try {
      JoinChannel(name);
    } catch (OVException& e) {
      e.SetExceptionActivityID(GetActivityID());
      if (g_debugLevel >= 2) {
        TDebugLogLock logLock;
        ReportError(2, &e, "Error re-joining channel %s", static_cast<const char*>(name));
      }
      Stop();
      return;
    }
  }
  // The errors of the failed attempts go from the monitor with this one.
  const int failedRun = activityID_.exchange(0);
  if (failedRun != 0) SendClearExceptionEvent(static_cast<unsigned int>(failedRun));
  OnConnected();
}

// Gives one ID to all failures between two successful connects. 0 means none has been drawn;
// Connect sets it back to 0 once the link stands, so the next failing run gets a new number.
int OVGatewayConnection::GetActivityID() {
  int id = activityID_.load();
  if (id != 0) return id;
  const int fresh = NextExceptionSerial();
  // Another thread may have drawn one first: every failure of the run must
  // carry the same id.
  return activityID_.compare_exchange_strong(id, fresh) ? fresh : id;
}

void OVGatewayConnection::AddObserver(OVGatewayConnectionObserver* observer) {
  std::lock_guard<std::mutex> guard(observersLock_);
  observers_.push_back(observer);
}

void OVGatewayConnection::RemoveObserver(OVGatewayConnectionObserver* observer) {
  std::lock_guard<std::mutex> guard(observersLock_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void OVGatewayConnection::OnConnected() { TellObservers(true); }

void OVGatewayConnection::OnConnectionLost() { TellObservers(false); }

// Calls the observers from a copy of the list, without the lock, so that one may add or remove
// observers from inside its call. An observer removed by another thread during a round can still
// get that round's call, and must live until it is over.
void OVGatewayConnection::TellObservers(bool connected) {
  std::vector<OVGatewayConnectionObserver*> observers;
  {
    std::lock_guard<std::mutex> guard(observersLock_);
    observers = observers_;
  }
  const char* function = connected ? "OVGatewayConnection::OnConnected" : "OVGatewayConnection::OnConnectionLost";
  for (OVGatewayConnectionObserver* observer : observers) {
    try {
      if (connected) {
        observer->OnConnected();
      } else {
        observer->OnConnectionLost();
      }
    } catch (OVException& e) {
      // One observer's failure must not keep the news from the others.
      e.AddContext(__FILE__, __LINE__, function);
      if (g_debugLevel >= 2) {
        TDebugLogLock logLock;
        ReportError(2, &e, "Error");
      }
    }
  }
}

// Waits for the receive thread to end, so it must not be called on that thread. The observers are
// not told of a loss that Stop itself causes.
void OVGatewayConnection::Stop() {
  std::lock_guard<std::mutex> threadGuard(threadLock_);
  // Set under threadLock_, as Connect clears it under the same lock; set outside, it could be
  // wiped out by a Connect under way.
  stopRequested_.store(true);
  if (receiver_.joinable()) receiver_.join();
  running_.store(false);
  connected_.store(false);
}

void OVGatewayConnection::EndRun() {
  // The flag falls before the wake-up, so that a sender woken in SendMessageW sees the loss and
  // gives up instead of waiting again.
  connected_.store(false);
  running_.store(false);
  stream_.Wake();
}

void OVGatewayConnection::OnReceiveBody(const char* data, int length, const HTTPWriteInfo* info) {
  auto* self = static_cast<OVGatewayConnection*>(info->writeData);
  self->connected_.store(true);
  self->stream_.OnReceiveData(data, static_cast<size_t>(length));
}

void OVGatewayConnection::OnReceiveHeaders(int status, int64, const CStr&, void* data) {
  // A refusal must not count as a connection: Connect would take it for success and start joining
  // channels.
  if (status < 200 || status > 299) return;
  auto* self = static_cast<OVGatewayConnection*>(data);
  if (!self->connected_.exchange(true) && g_debugLevel >= 1) {
    TDebugLogLock logLock;
    DebugPrint("Connection to gateway established.");
  }
}

void OVGatewayConnection::OnReceiveIdle(void* data) {
  auto* self = static_cast<OVGatewayConnection*>(data);
  self->requestStarting_.store(false);
  self->reportNextError_.store(false);
  // No "connected" from here: the HTTP client reports progress while it is
  // still connecting, before the gateway has the poll (or when nothing
  // listens at all). A join sent then is answered on whatever poll the
  // gateway still holds for the token, such as the one a Stop abandoned.
  if (self->stopRequested_.load()) {
    throw OVException(xOperationAborted, __FILE__, __LINE__, "OVGatewayConnection::OnReceiveIdle",
                      OVErrorCodeName(xOperationAborted), static_cast<const OVException*>(nullptr), "Shutdown.");
  }
}

// Runs one long poll after another. A poll that ends normally is followed by the next at once with
// connected_ still set, so callers see no gap between them.
void OVGatewayConnection::ReceiveLoop() {
  bool lost = false;
  while (!stopRequested_.load()) {
    UpdateGatewayHost();
    CStr host;
    CStr path("/gateway/receive?");
    {
      std::lock_guard<std::mutex> guard(settingsLock_);
      host = gatewayHost_;
      path += receiveQuery_;
    }
    // No gateway to ask is not a loss: the observers hear nothing, and a Connect that is waiting
    // sees running_ fall and throws.
    if (host.IsEmpty()) break;
    HTTPResult result;
    requestStarting_.store(true);
    try {
      receiveHttp_.MakeGetRequestWithCallbacks(result, true, host, path, nullptr, 0, OnReceiveBody, OnReceiveHeaders,
                                               this, OnReceiveIdle, this, kReceiveStallSeconds);
      // A refusal would otherwise be asked again at once, without end.
      if (result.status < 200 || result.status > 299) {
        lost = true;
        break;
      }
    } catch (OVException& e) {
      // The abort thrown by OnReceiveIdle comes out here, possibly nested. It is a wanted end and
      // not a lost connection.
      if (CarriesCode(e, xOperationAborted)) break;
      // The first failure of the connection's life, or a poll that had
      // been running: a retry that never got going again stays quiet.
      if ((reportNextError_.load() || !requestStarting_.load()) && g_debugLevel >= 3) {
        TDebugLogLock logLock;
        ReportError(2, &e, "Error connecting to gateway.");
      }
      if (!stopRequested_.load()) lost = true;
      break;
    }
  }
  // Runs on the receive thread with running_ still true: a Connect made here would start nothing,
  // and a Stop would wait for its own thread. A first poll that fails is reported here too, so an
  // observer can hear of a loss without a connect before it.
  if (lost) OnConnectionLost();
  requestStarting_.store(false);
  reportNextError_.store(false);
  EndRun();
}

// Asks the gateway itself, through the default address and the control protocol, and blocks until
// the answer comes or the time-out ends it. The list keeps one entry per name.
OVGatewayAddress OVGatewayConnection::JoinChannel(const char* name) {
  OVGatewayMessage request = OVGatewayStream::Compose(OVGatewayAddress(), OVGatewayProtocolControl, kGatewayRequest,
                                                      CStr::FromFormat("join\n%s", name));
  OVGatewayMessage response;
  SendMessageW(request, response, kJoinTimeoutSeconds);
  const size_t newline = response.contents.find('\n');
  // The answer is the address as 32 hex digits, a newline and the state. Without a newline, find
  // gives npos and the whole text is taken as the address.
  const std::string first = response.contents.substr(0, newline);
  OVGatewayChannel channel;
  if (first.size() != 32 || !OVGatewayAddress::FromHex(first.c_str(), channel.address)) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "OVGatewayConnection::JoinChannel",
                      OVErrorCodeName(xAssertFailed), static_cast<const OVException*>(nullptr),
                      "parts->GetAt(0)->Len() == 32");
  }
  const std::string second = newline == std::string::npos ? "" : response.contents.substr(newline + 1);
  // Only a second line that reads as 1 gives state 1; a missing or empty line reads as 0 and gives
  // 2.
  channel.state = std::atoi(second.c_str()) == 1 ? 1 : 2;
  channel.name = name;
  std::lock_guard<std::recursive_mutex> guard(channelsLock_);
  for (OVGatewayChannel& known : channels_) {
    if (known.name.Equals(name)) {
      // Joining again replaces the whole entry, since the address may differ from that of the last
      // run.
      known = channel;
      return channel.address;
    }
  }
  channels_.push_back(channel);
  return channel.address;
}

bool OVGatewayConnection::FindChannelByName(const char* name, OVGatewayChannel& out) {
  std::lock_guard<std::recursive_mutex> guard(channelsLock_);
  for (const OVGatewayChannel& channel : channels_) {
    if (channel.name.Equals(name)) {
      out = channel;
      return true;
    }
  }
  return false;
}

bool OVGatewayConnection::FindChannelByAddress(const OVGatewayAddress& address, OVGatewayChannel& out) {
  std::lock_guard<std::recursive_mutex> guard(channelsLock_);
  for (const OVGatewayChannel& channel : channels_) {
    if (channel.address == address) {
      out = channel;
      return true;
    }
  }
  return false;
}

void OVGatewayConnection::SendMessageW(OVGatewayMessage& message) {
  // Held until the last frame is out, so that the frames of two messages do not mix and sendHttp_
  // carries one request at a time. settingsLock_ is taken inside it; taking the two in the other
  // order elsewhere could deadlock.
  std::lock_guard<std::mutex> guard(sendLock_);
  CStr host;
  CStr path("/gateway/send?");
  {
    std::lock_guard<std::mutex> settings(settingsLock_);
    host = gatewayHost_;
    path += sendQuery_;
  }
  const OVGatewayFrames frames = stream_.Frames(message);
  for (size_t i = 0; i < frames.Count(); ++i) {
    // The body is the header and then the chunk, read from the message
    // itself: a large message is never copied whole once more.
    FrameCursor cursor{&frames, i, 0};
    HTTPResult result;
    sendHttp_.MakePostRequestFromCallback(result, true, host, path, nullptr, static_cast<int64>(frames.Length(i)),
                                          FrameCursor::Read, &cursor, FrameCursor::Rewind, &cursor,
                                          kSendStallSeconds);
    // A refused frame ends the message: the frames after it are not sent, and those before it are
    // not taken back.
    if (result.status < 200 || result.status > 299) {
      throw OVException(xGatewayTransport, __FILE__, __LINE__, "OVGatewayConnection::SendMessageW",
                        OVErrorCodeName(xGatewayTransport), static_cast<const OVException*>(nullptr),
                        static_cast<const char*>(nullptr));
    }
  }
}

// Sends the message and waits for the answer with its ID. It depends on the receive thread to
// bring that answer, so a call made on that thread would wait in vain.
void OVGatewayConnection::SendMessageW(OVGatewayMessage& message, OVGatewayMessage& response, int timeoutSeconds) {
  // Sets the ID in the caller's message before it is sent, as the answer is found by this number.
  message.messageID = messageIdCounter_.fetch_add(1) + 1;
  SendMessageW(message);
  int64 start = Now();
  size_t lastPartial = 0;
  for (;;) {
    if (stream_.PopResponse(message.messageID, response)) return;
    if (!connected_.load()) break;
    stream_.WaitForResponses(1000);
    if (Now() - start >= timeoutSeconds) {
      // A response still arriving in chunks earns a whole time-out more.
      const size_t partial = stream_.PartialReplyLength(message.messageID);
      // With a time-out of 15 seconds and 4000 bytes there at second 15, the clock starts again.
      // If it is still 4000 at second 30, the wait ends; any other length above 0 earns 15 more.
      if (partial > 0 && partial != lastPartial) {
        lastPartial = partial;
        start = Now();
      } else {
        break;
      }
    }
  }
  // A last look, because the answer may have come between the failed look in the loop and the end
  // of the run or of the time.
  if (stream_.PopResponse(message.messageID, response)) return;
  // Nobody will ask for this ID again, so the stream is told not to expect a taker.
  stream_.AbandonResponse(message.messageID);
  ThrowGateway("OVGatewayConnection::SendMessageW",
               connected_.load() ? "Message send timed out." : "Connection to gateway lost.");
}

OVServiceGatewayConnection::OVServiceGatewayConnection() {
  // Whatever in the service draws from rand() must not start from the same
  // sequence in every process.
  std::srand(RandomUInt32());
}

void TXRGatewayTransport::Perform(TXRMethodCall* call, TXRMethodResponse* response, int timeoutSeconds) {
  // Checked before the try block, so that this message reaches the caller as it is and not nested
  // in a "Transport error during" failure.
  if (remote_.IsZero()) {
    OVException failure(xServiceTransport, __FILE__, __LINE__, "TXRGatewayTransport::Perform",
                        OVErrorCodeName(xServiceTransport), static_cast<const OVException*>(nullptr),
                        "Remote service ID has not been set.");
    throw failure;
  }
  try {
    OVGatewayMessage request =
        OVGatewayStream::Compose(remote_, OVGatewayProtocolXmlRpc, kGatewayRequest, call->GetOutput());
    OVGatewayMessage answer;
    connection_->SendMessageW(request, answer, timeoutSeconds > 0 ? timeoutSeconds : 60);
    // Parsed inside the try block: an answer that is no method response counts as a transport
    // failure here, whereas TXRHTTPTransport lets the parse error through unwrapped.
    response->Deserialize(answer.contents.c_str());
  } catch (OVException& e) {
    OVException failure(xServiceTransport, __FILE__, __LINE__, "TXRGatewayTransport::Perform",
                        OVErrorCodeName(xServiceTransport), &e,
                        static_cast<const char*>(CStr::FromFormat("Transport error during %s",
                                                                  static_cast<const char*>(call->GetMethodName()))));
    failure.SetExceptionActivityID(GetServiceTransportErrorId());
    throw failure;
  }
  // Raised outside the try block, so that an error reported by the remote service arrives as
  // itself and not as a failure of the transport.
  if (response->IsFault()) {
    if (response->GetFaultString().IsEmpty()) throw OVException(0);
    throw TXRException::FromXML(response->GetFaultString());
  }
}

// Replaces the process-wide transport, so later GetTransport calls lead to the remote service.
// Calls in flight finish on the transport they hold, and ResetTransport clears the way for the
// loopback one.
void UseGatewayTransport(OVGatewayConnection* connection, const OVGatewayAddress& remote) {
  SetTransport(std::make_shared<TXRGatewayTransport>(connection, remote));
}
