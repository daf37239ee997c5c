// TamberOnlineCheck: the program's one notion of being online.
//
// A check fetches a small known text ("/onlinecheck/check.txt", which must
// begin with "OK") over plain HTTP from the online-check host. The
// process-wide instance keeps the answer; every transport failure of any
// HTTP request marks the program offline (SetOffline), and while it is
// offline a background thread, "OV_ONLINE_CHECK_THREAD" at below-normal
// priority, checks again every 5 seconds until a check succeeds. Callers ask
// around network work: IsOnline for a live check, CheckOnline(true) for the
// cached state.
//
// Thread rule: any thread may call every operation. The check lock (the
// object itself) serialises whole checks, so concurrent callers wait for a
// running check and then check again. Nothing here throws: a failed check
// answers false and stores its failure.
//
// outFailure arguments, when given, point to an owned OVException pointer: a
// failed check deletes what it points to and stores a new copy of the
// failure there.
#pragma once

#include <atomic>
#include <mutex>

#include "foundation/threads/AsyncThread.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"
#include "net/TamberHTTP.h"

class OVException;

class TamberOnlineCheck : public TFastMutex, public AsyncThread {
 public:
  static constexpr const char* kCheckPath = "/onlinecheck/check.txt";
  // The public Amazon S3 endpoint, whose bucket "onlinecheck" holds the text.
  static constexpr const char* kDefaultCheckHost = "s3.amazonaws.com";
  static constexpr unsigned kStallTimeoutSeconds = 20;
  // Pause between the background thread's checks.
  static constexpr int kRecheckSeconds = 5;
  // While online, the cached state is checked again after this long.
  static constexpr int64 kOnlineStateMaxAgeSeconds = 1800;

  // A checker that is not the process-wide one: offline, nothing recorded,
  // no proxy. Its thread is started only by its own CheckOnline or SetOffline.
  TamberOnlineCheck();
  // Stops and joins the thread; deletes the stored failure.
  ~TamberOnlineCheck() override;

  // The process-wide instance, built on first use and destroyed at exit.
  static TamberOnlineCheck& Instance();

  // The online-check host ("name" or "name:port"), one setting for the
  // whole process. Default kDefaultCheckHost.
  static void SetCheckHost(const char* host);
  static CStr GetCheckHost();

  // The proxy text the instance's own checks use.
  void SetProxyServer(const char* proxy);
  CStr GetProxyServer();

  // A live check: CheckOnline(false, outFailure).
  bool IsOnline(OVException** outFailure);

  // The online state. With useCachedState false the network is checked (by
  // one check of its own, or, while offline with the thread running, by a
  // check that leaves the recorded time alone). With useCachedState true the
  // network is checked only when no check has ended yet, or while online
  // and when the last successful check is older than 30 minutes (or none
  // was recorded). Whenever the answer is
  // offline, the background thread is started if it is not running.
  bool CheckOnline(bool useCachedState, OVException** outFailure);

  // Marks the program offline (also forgets the last successful check) and
  // starts the background thread if it is not running. Called by the HTTP
  // client at every transport failure.
  void SetOffline();

  // A new copy of the failure of the background thread's last check, or
  // null; the caller owns it.
  OVException* GetLastError();

  // One check with proxy through a temporary checker; the instance's state
  // is left alone (a transport failure of the request still marks the
  // program offline through the HTTP client).
  static bool TestConnection(const char* proxy, OVException** outFailure);

  // One check of this checker with proxy (null: none): true, and online,
  // when the answer is 200 with a body beginning with "OK"; otherwise false
  // (offline) with 96 "xInvalidOnlineCheckResult" "Online check returned
  // [%d]: %s", or the HTTP client's failure, stored in outFailure.
  bool CheckOnlineStatus(const char* proxy, OVException** outFailure);

  // The background thread's pause after a check that took checkSeconds.
  static int RecheckDelaySeconds(int64 checkSeconds);

  // The recorded time of the last successful check (Unix seconds, 0: none)
  // and the clock it is read from; tests move the clock.
  int64 GetLastOnlineTime() const { return lastOnlineTime.load(); }
  using NowFunction = int64 (*)();
  void SetClock(NowFunction now);

 protected:
  int ExecuteAsyncThread() override;

 private:
  // Starts the background thread unless it runs.
  void StartRecheckThread();
  // A check whose failure goes into the stored failure.
  bool CheckAndStoreFailure(const char* proxy);
  static void AbortWhenStopping(void* checker);

  std::atomic<int64> lastOnlineTime;
  std::atomic<bool> online;
  OVException* storedFailure;
  // Set when the latest check received an HTTP answer.
  std::atomic<bool> answered;
  // Set once a check has ended, whatever its outcome: before that the
  // "offline" the checker starts with is no state to answer from.
  std::atomic<bool> checkedOnce{false};
  TFastMutex proxyLock;
  CStr proxyServer;
  TamberHTTP httpClient;
  // Guards storedFailure, so GetLastError never waits for a running check.
  std::mutex failureLock;
  // Serialises the starts of the thread from different callers and the
  // last stop; closing (under it) forbids starts once the checker goes.
  std::mutex threadStartLock;
  bool closing;
  std::atomic<NowFunction> now;
};
