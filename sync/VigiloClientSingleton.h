// The process-wide client of the change-notification service: named
// channels to which any computer may post a short text and from which every
// subscriber receives it. One poll thread ("VigiloClient") asks the service
// for each channel that has a subscriber; received messages reach their
// observers on a worker thread of the client's own ("VigiloObserverNotifier"),
// in the order they were queued, so that a slow observer never holds up the
// polling of the channels. Every request is signed with HMAC-SHA1 under the
// service key.
//
// Lock order: the channel lock (held for a whole poll pass, HTTP requests
// included), then the notifier's queue. The proxy lock stands alone. Posts
// take neither the channel lock nor the poll connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/TBackgroundWorker.h"
#include "foundation/threads/TamberLock.h"
#include "net/TamberHTTP.h"

// A subscriber of a change-notification channel. The client does not own it.
class IVigiloObserver {
 public:
  virtual ~IVigiloObserver() = default;
  // One message received on channel. Called on the notifier thread.
  virtual void OnChannelMessage(const char* message, const char* channel) = 0;
  // A failure of the poll of a channel the observer is subscribed to. Called
  // on the poll thread with the channel lock held (an observer may change
  // subscriptions from here).
  virtual void OnChannelError(OVException exception) { (void)exception; }
};

// One pending delivery; the notifier's queue owns it until it is delivered.
struct ObserverNotification : public TamberListLinks<ObserverNotification> {
  ObserverNotification(IVigiloObserver* observer, const char* message, const char* channel)
      : observer(observer), message(message), channel(channel) {}
  IVigiloObserver* observer;
  CStr message;
  CStr channel;
};

class VigiloClientSingleton : public AsyncThread {
 public:
  class ObserverNotifier : public TBackgroundWorker<ObserverNotification> {
   public:
    ObserverNotifier();
    ~ObserverNotifier() override;

    // Copies message and channel into a new notification and queues it
    // behind every notification queued before. Any thread but the notifier's
    // own; never fails.
    void QueueNotification(IVigiloObserver* observer, const char* message, const char* channel);

   protected:
    // Delivers one notification; an observer's OVException is logged as an
    // error and the worker goes on.
    void DoWork(ObserverNotification* job) override;
  };

  // Seconds on a clock that only moves forward; only differences matter.
  using Clock = std::function<int64()>;

  // Seconds between polls: after a poll that brought anything the client
  // keeps polling often for a while, since changes come in bursts.
  static constexpr int kIdlePollSeconds = 90;
  static constexpr int kBusyPollSeconds = 15;
  static constexpr int kBusyPeriodSeconds = 600;
  static constexpr const char* kDefaultServiceHost = "vigilo.orvane.net";

  // The one client of the process: a static object built at static
  // initialisation and destroyed at process exit; never null.
  static VigiloClientSingleton& Instance();

  // A client of its own beside the process's one (tests and tools; the
  // program uses Instance). clock null: the steady clock. startPolling
  // false: no poll thread; the owner runs passes with PollOnce. The notifier
  // thread always starts. Owner-only destruction.
  VigiloClientSingleton(Clock clock, bool startPolling);
  ~VigiloClientSingleton() override;

  // ---- The program's entry points: each acts on Instance() -----------------
  static void Subscribe(IVigiloObserver* observer, const char* channel);
  static void Unsubscribe(IVigiloObserver* observer, const char* channel);
  static void PostToChannel(const char* message, const char* channel);
  static void ApplyProxy(const char* proxy);

  // ---- Settings shared by every client of the process ----------------------
  // Host of the service ("name[:port]", HTTPS); null or "" restores the
  // default. Any thread; the next request uses it.
  static void SetServiceHost(const char* host);
  static CStr GetServiceHost();
  // The key every request is signed under; null or "" leaves the client
  // without one, and then every poll and post fails with xFailed rather than
  // send requests the service can only refuse. Any thread.
  static void SetServiceKey(const char* key);

  // Appends observer to channel's list (an earlier entry of the same
  // observer is removed first). Polled from the next pass on. Any thread;
  // waits for a running pass. Throws xAssertFailed for a null observer.
  void AddObserver(IVigiloObserver* observer, const char* channel);
  // Removes observer from channel; a channel left without observers is no
  // longer polled (its sequence number is kept). Any thread; waits for a
  // running pass. Never throws.
  void RemoveObserver(IVigiloObserver* observer, const char* channel);
  // The observers of channel in order of subscription (copies of the
  // pointers). Any thread; waits for a running pass.
  std::vector<IVigiloObserver*> ObserversOf(const char* channel);
  // Proxy of both connections ("" or null: none). Any thread.
  void SetProxy(const char* proxy);
  // Sends message to channel: 4 attempts 2 s apart on transport failures,
  // then the last OVException is rethrown. An answer other than 200 is only
  // logged. Any thread, beside a poll pass. Throws xFailed without a key.
  void Post(const char* message, const char* channel);
  // Stops and joins the poll thread, then drops every subscription; the
  // sequence numbers stay and Post still works. Owner or teardown.
  void Shutdown();
  // The header block of one request on channel, signed now. Any thread.
  // Throws xFailed without a key.
  CStr BuildRequestHeaders(const char* channel);

  // One poll pass over every subscribed channel (what the poll thread runs
  // between its waits). Any thread; holds the channel lock throughout.
  void PollOnce();
  // The wait before the next pass as the clock stands now.
  int PollIntervalSeconds() const;
  // The last known sequence number of channel (0 when never polled).
  int64 SequenceNumber(const char* channel);

  // The body of a post (BuildVigiloEventBody).
  static CStr BuildPostBody(const char* message);

  ObserverNotifier& Notifier() { return notifier; }

 protected:
  int ExecuteAsyncThread() override;

 private:
  VigiloClientSingleton();
  VigiloClientSingleton(const VigiloClientSingleton&) = delete;
  VigiloClientSingleton& operator=(const VigiloClientSingleton&) = delete;

  void PollChannel(const std::string& channel, const std::vector<IVigiloObserver*>& observers);
  void ReportPassFailure(const OVException& e);
  const CStr& ClientIdentifier();

  ObserverNotifier notifier;
  // Both guarded by channelLock. Channels compare byte-wise.
  std::map<std::string, std::vector<IVigiloObserver*>> subscriptions;
  std::map<std::string, int64> sequenceNumbers;
  TFastMutex channelLock;
  TFastMutex proxyLock;
  TamberHTTP postConnection;
  TamberHTTP pollConnection;
  Clock clock;
  // Clock time until which polls come at the busy interval.
  std::atomic<int64> trafficUntil{0};
  TFastMutex identifierLock;
  CStr clientIdentifier;
  bool identifierTaken = false;
};
