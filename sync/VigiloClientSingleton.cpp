/*
 * Signs and sends the requests of a channel-based notification service over two connections, one
 * for posts and one for polls. The poll thread waits, then PollOnce walks the subscribed channels
 * under the channel lock, and PollChannel fetches each one's answer, has ReadVigiloEventsAnswer
 * parse it and queues the messages on the notifier, whose worker calls the observers.
 * Subscriptions and sequence numbers are shared under that same lock; trafficUntil is atomic and
 * carries recent activity into the length of the next wait. Post runs on its caller's thread and
 * retries there. A service key must be set before a poll or post can succeed.
 */
#include "sync/VigiloClientSingleton.h"

#include <chrono>
#include <thread>

#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "net/HTTPResult.h"
#include "net/ServiceSetting.h"
#include "sync/SyncUtil.h"
#include "sync/VigiloEventsReader.h"

namespace {

constexpr const char* kProgramVersion = "3.16";
constexpr unsigned kPollStallSeconds = 20;
constexpr unsigned kPostStallSeconds = 30;
// Four attempts mean at most three pauses of 2000 ms, so a caller of Post can be held for 6 s on
// top of the requests themselves.
constexpr int kPostAttempts = 4;
constexpr int kPostRetryMilliseconds = 2000;

ServiceSetting& HostSetting() {
  static ServiceSetting host(VigiloClientSingleton::kDefaultServiceHost);
  return host;
}

// No built-in key: the key the service checks is configured with the other
// service settings, so that it is never one string in the program's image.
ServiceSetting& KeySetting() {
  static ServiceSetting key("");
  return key;
}

int64 SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Built before main runs, in every process that links the client, so that no
// caller ever has to create it on demand. The settings above are reached
// through functions, so their order against this object does not matter.
VigiloClientSingleton& g_instanceAtStart = VigiloClientSingleton::Instance();

}  // namespace

// ---- Notifier -----------------------------------------------------------------

VigiloClientSingleton::ObserverNotifier::ObserverNotifier() : TBackgroundWorker("VigiloObserverNotifier") {}

VigiloClientSingleton::ObserverNotifier::~ObserverNotifier() { StopAndWait(); }

void VigiloClientSingleton::ObserverNotifier::QueueNotification(IVigiloObserver* observer, const char* message,
                                                                const char* channel) {
  AddJob(new ObserverNotification(observer, message, channel));
}

// The job carries the observer's pointer and is not checked against the subscriptions again, so a
// message queued before Unsubscribe is still delivered after it. An observer must therefore
// outlive the notifications queued for it.
void VigiloClientSingleton::ObserverNotifier::DoWork(ObserverNotification* job) {
  if (job->observer == nullptr) return;
  try {
    job->observer->OnChannelMessage(job->message, job->channel);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

// ---- Construction -------------------------------------------------------------

VigiloClientSingleton& VigiloClientSingleton::Instance() {
  // The poll thread signs and fetches through OpenSSL until the destructor
  // joins it, so OpenSSL's clean-up at exit must be registered first.
  static const bool cryptoReady = (InitCryptoLibrary(), true);
  static VigiloClientSingleton instance;
  (void)cryptoReady;
  return instance;
}

VigiloClientSingleton::VigiloClientSingleton() : VigiloClientSingleton(nullptr, true) {}

VigiloClientSingleton::VigiloClientSingleton(Clock clockSource, bool startPolling)
    : AsyncThread("VigiloClient"), clock(clockSource ? std::move(clockSource) : Clock(&SteadySeconds)) {
  // Bodies go out at once: the service answers no interim 100.
  postConnection.expectContinue = false;
  pollConnection.expectContinue = false;
  notifier.StartAsyncThread();
  if (startPolling) StartAsyncThread(true);
}

VigiloClientSingleton::~VigiloClientSingleton() {
  Shutdown();
  notifier.StopAndWait();
}

// ---- Settings -----------------------------------------------------------------

void VigiloClientSingleton::SetServiceHost(const char* host) { HostSetting().Set(host); }

CStr VigiloClientSingleton::GetServiceHost() { return HostSetting().Get(); }

void VigiloClientSingleton::SetServiceKey(const char* key) { KeySetting().Set(key); }

// ---- Static entry points ------------------------------------------------------

void VigiloClientSingleton::Subscribe(IVigiloObserver* observer, const char* channel) {
  Instance().AddObserver(observer, channel);
}

void VigiloClientSingleton::Unsubscribe(IVigiloObserver* observer, const char* channel) {
  Instance().RemoveObserver(observer, channel);
}

void VigiloClientSingleton::PostToChannel(const char* message, const char* channel) {
  Instance().Post(message, channel);
}

void VigiloClientSingleton::ApplyProxy(const char* proxy) { Instance().SetProxy(proxy); }

// ---- Subscriptions ------------------------------------------------------------

void VigiloClientSingleton::AddObserver(IVigiloObserver* observer, const char* channel) {
  if (observer == nullptr) OV_THROW(xAssertFailed, "observer != NULL");
  TAutoLock hold(&channelLock);
  std::vector<IVigiloObserver*>& list = subscriptions[channel != nullptr ? channel : ""];
  // Removing first keeps the observer in the list once, so it gets each message once; subscribing
  // again moves it to the end of the order.
  std::erase(list, observer);
  list.push_back(observer);
}

void VigiloClientSingleton::RemoveObserver(IVigiloObserver* observer, const char* channel) {
  TAutoLock hold(&channelLock);
  auto found = subscriptions.find(channel != nullptr ? channel : "");
  if (found == subscriptions.end()) return;
  std::vector<IVigiloObserver*>& list = found->second;
  auto at = std::find(list.begin(), list.end(), observer);
  if (at == list.end()) return;
  // The one entry left is the observer just found, so the whole channel goes; an empty list left
  // in the map would still be polled.
  if (list.size() == 1) {
    subscriptions.erase(found);
  } else {
    list.erase(at);
  }
}

std::vector<IVigiloObserver*> VigiloClientSingleton::ObserversOf(const char* channel) {
  TAutoLock hold(&channelLock);
  auto found = subscriptions.find(channel != nullptr ? channel : "");
  return found == subscriptions.end() ? std::vector<IVigiloObserver*>() : found->second;
}

void VigiloClientSingleton::SetProxy(const char* proxy) {
  TAutoLock hold(&proxyLock);
  postConnection.SetProxyServer(proxy);
  pollConnection.SetProxyServer(proxy);
}

void VigiloClientSingleton::Shutdown() {
  // The poll thread is joined before the channel lock is taken. It holds that lock during a pass,
  // so waiting for it with the lock held would deadlock.
  if (IsRunning()) StopAndWait();
  TAutoLock hold(&channelLock);
  subscriptions.clear();
}

int64 VigiloClientSingleton::SequenceNumber(const char* channel) {
  TAutoLock hold(&channelLock);
  auto found = sequenceNumbers.find(channel != nullptr ? channel : "");
  return found == sequenceNumbers.end() ? 0 : found->second;
}

// ---- Requests -----------------------------------------------------------------

const CStr& VigiloClientSingleton::ClientIdentifier() {
  // Taken on first use rather than at construction: the process's client is
  // built during static initialisation, before the folders the machine key
  // lives in are known.
  TAutoLock hold(&identifierLock);
  // A flag rather than a test for an empty string, so an empty key also counts as taken. If
  // GetMachineKey throws, the flag stays false and the next call tries again.
  if (!identifierTaken) {
    clientIdentifier = GetMachineKey();
    identifierTaken = true;
  }
  return clientIdentifier;
}

CStr VigiloClientSingleton::BuildRequestHeaders(const char* channel) {
  const CStr key = KeySetting().Get();
  if (key.IsEmpty()) OV_THROW(xFailed, "No key is set for the change-notification service.");
  char date[kRFC1123DateSize];
  FormatRFC1123Date(GetCurrentUnixTime(), date);
  const CStr agent = CStr::FromFormat("Native Desktop/%s (%s)", kProgramVersion,
                                      static_cast<const char*>(ClientIdentifier()));
  // The text signed is channel, date and agent, one per line. The date and agent strings are the
  // same ones sent in the headers below; formatting either a second time could make the signature
  // disagree with what is sent.
  const CStr toSign = CStr::FromFormat("%s\n%s\n%s", channel != nullptr ? channel : "", date,
                                       static_cast<const char*>(agent));
  unsigned char digest[20];
  ComputeHMACSHA1(toSign, key, digest);
  const CStr signature = Base64EncodeToCStr(digest, sizeof digest, '=', '+', '/');
  return CStr::FromFormat(
      "Date: %s\r\nUser-Agent: %s\r\nAuthorization: HMAC-SHA1 %s\r\nX-API-Version: 2010-08-02\r\n"
      "Content-Type: text/xml\r\n",
      date, static_cast<const char*>(agent), static_cast<const char*>(signature));
}

CStr VigiloClientSingleton::BuildPostBody(const char* message) { return BuildVigiloEventBody(message); }

void VigiloClientSingleton::Post(const char* message, const char* channel) {
  const char* name = channel != nullptr ? channel : "";
  const CStr path = CStr::FromFormat("/%s", name);
  const CStr body = BuildPostBody(message);
  const CStr host = HostSetting().Get();
  OV_DEBUG_PRINT(5, "EventServer: Broadcasting event: %s", message != nullptr ? message : "");
  for (int attempt = 1;; ++attempt) {
    try {
      // Built inside the loop because the date is part of the signature: a retry goes out with a
      // current date, not that of the first attempt.
      const CStr headers = BuildRequestHeaders(name);
      HTTPResult result;
      postConnection.MakePostRequest(result, true, host, path, &headers, body, kPostStallSeconds);
      if (result.status != 200) {
        OV_REPORT_ERROR(4, 1, nullptr, "EventServer: Could not broadcast event: %s (%d)",
                        static_cast<const char*>(result.body), static_cast<int>(result.status));
      }
      return;
    } catch (OVException& e) {
      // A missing key does not mend itself between attempts.
      if (attempt >= kPostAttempts || KeySetting().Get().IsEmpty()) {
        OV_ADD_CONTEXT(e);
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPostRetryMilliseconds));
  }
}

// ---- Polling ------------------------------------------------------------------

int VigiloClientSingleton::PollIntervalSeconds() const {
  // Traffic seen at clock 1000 sets trafficUntil to 1600: at 1599 the interval is 15 s, at 1600 it
  // is 90 s again, each before the cap is applied.
  const int seconds = clock() < trafficUntil.load() ? kBusyPollSeconds : kIdlePollSeconds;
  return SyncUtil::CappedWaitMilliseconds(seconds * 1000) / 1000;
}

// The wait comes before the pass, so the first poll happens one full interval after the thread
// starts.
int VigiloClientSingleton::ExecuteAsyncThread() {
  while (!IsStopRequested()) {
    // The interval is looked at every second, so a burst seen by a pass
    // shortens a wait already under way only from the next wait on.
    for (int waited = 0; waited < PollIntervalSeconds(); ++waited) {
      for (int half = 0; half < 2; ++half) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (IsStopRequested()) return 0;
      }
    }
    PollOnce();
  }
  return 0;
}

void VigiloClientSingleton::PollOnce() {
  TAutoLock hold(&channelLock);
  try {
    // The observers of a channel may change subscriptions from OnChannelError
    // (same thread, recursive lock), so the names are walked from a copy.
    std::vector<std::string> channels;
    for (const auto& entry : subscriptions) channels.push_back(entry.first);
    for (const std::string& channel : channels) {
      if (IsStopRequested()) break;
      // Looked up again because an observer told of an error earlier in this pass may have removed
      // the channel.
      auto found = subscriptions.find(channel);
      if (found == subscriptions.end()) continue;
      const std::vector<IVigiloObserver*> observers = found->second;
      PollChannel(channel, observers);
    }
  } catch (OVException& e) {
    // An exception from one channel ends the pass: channels after it wait for the next one, and
    // the observers of all channels are told, not just those of the failing one.
    ReportPassFailure(e);
  }
}

void VigiloClientSingleton::PollChannel(const std::string& channel, const std::vector<IVigiloObserver*>& observers) {
  // A first poll creates the entry with 0, which is then sent as the last known number. The
  // reference stays valid when other channels are added, since std::map does not move its
  // elements.
  int64& known = sequenceNumbers[channel];
  const CStr path = CStr::FromFormat("/%s?lastKnownSequenceNumber=%I64d", channel.c_str(), known);
  const CStr headers = BuildRequestHeaders(channel.c_str());
  const CStr host = HostSetting().Get();
  HTTPResult result;
  pollConnection.MakeGetRequest(result, true, host, path, &headers, kPollStallSeconds);
  if (IsStopRequested()) return;

  const VigiloEventsAnswer answer = ReadVigiloEventsAnswer(result.body);
  if (answer.shape == VigiloEventsAnswer::kMalformed) {
    OV_DEBUG_PRINT(3, "EventServer: Received an incorrectly-formatted event.");
    for (IVigiloObserver* observer : observers) {
      try {
        // Told to this channel's observers alone, and without throwing out of PollChannel, so the
        // pass goes on with the next channel. The position stays where it was and the next pass
        // asks from there again.
        observer->OnChannelError(
            OVException(xXMLParseFailed, __FILE__, __LINE__, OV_FUNCTION, OVErrorCodeName(xXMLParseFailed),
                        static_cast<const OVException*>(nullptr), "Received an incorrectly-formatted event."));
      } catch (OVException& e) {
        OV_REPORT_ERROR(2, 2, &e, "Error");
        break;
      }
    }
    return;
  }
  // Well-formed XML with another root is passed over without telling the observers; it neither
  // moves the position nor counts as traffic.
  if (answer.shape != VigiloEventsAnswer::kEvents) return;
  if (answer.droppedMessages > 0) {
    OV_DEBUG_PRINT(3, "EventServer: Dropped %d oversized message(s) on channel %s.", answer.droppedMessages,
                   channel.c_str());
  }
  for (const VigiloEvent& event : answer.events) {
    if (IsStopRequested()) break;
    if (event.kind == VigiloEvent::kSequenceNumber) {
      // The position moves only upward. With 41 known, the numbers 40, 43 and 0 leave it at 43,
      // and 0 is also what the reader gives for an unreadable number.
      if (event.sequenceNumber > known) known = event.sequenceNumber;
      continue;
    }
    for (IVigiloObserver* observer : observers) notifier.QueueNotification(observer, event.message, channel.c_str());
  }
  // childCount covers every child of the root, also unknown elements and dropped messages, so an
  // answer with nothing to deliver can still bring on the busy interval.
  if (answer.childCount > 0) trafficUntil.store(clock() + kBusyPeriodSeconds);
}

void VigiloClientSingleton::ReportPassFailure(const OVException& e) {
  OV_REPORT_ERROR(4, 1, &e, "EventServer: Invalid event or connection error");
  // Copy of the names: an observer may unsubscribe while it is told.
  std::vector<std::vector<IVigiloObserver*>> lists;
  for (const auto& entry : subscriptions) lists.push_back(entry.second);
  for (const auto& observers : lists) {
    for (IVigiloObserver* observer : observers) {
      try {
        observer->OnChannelError(e);
      } catch (OVException& inner) {
        OV_REPORT_ERROR(2, 2, &inner, "Error");
        // Ends this channel's list only; the lists of the other channels are still told.
        break;
      }
    }
  }
}
