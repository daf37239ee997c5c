#include "net/TamberOnlineCheck.h"

#include <exception>

#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberTime.h"
#include "net/HTTPResult.h"
#include "net/ServiceSetting.h"

namespace {

ServiceSetting& CheckHost() {
  static ServiceSetting host(TamberOnlineCheck::kDefaultCheckHost);
  return host;
}

int64 SystemNow() { return GetCurrentUnixTime(); }

// The process-wide instance once it exists, so that destructors can tell it
// from temporary checkers without creating it.
std::atomic<TamberOnlineCheck*> g_instance{nullptr};

// The HTTP client's transport-failure hook: the whole program is offline as
// soon as any request loses its connection.
void MarkProgramOffline() { TamberOnlineCheck::Instance().SetOffline(); }

void ReplaceFailure(OVException** outFailure, const OVException& failure) {
  if (outFailure == nullptr) return;
  delete *outFailure;
  *outFailure = failure.Clone();
}

}  // namespace

TamberOnlineCheck::TamberOnlineCheck()
    : AsyncThread("OV_ONLINE_CHECK_THREAD"),
      lastOnlineTime(0),
      online(false),
      storedFailure(nullptr),
      answered(true),
      closing(false),
      now(&SystemNow) {}

TamberOnlineCheck::~TamberOnlineCheck() {
  if (g_instance.load() == this) {
    SetHTTPTransportFailureHook(nullptr);
    g_instance.store(nullptr);
  }
  {
    // No start after this one: the join below must be the last.
    std::lock_guard<std::mutex> hold(threadStartLock);
    closing = true;
  }
  StopAndWait();
  std::lock_guard<std::mutex> hold(failureLock);
  delete storedFailure;
  storedFailure = nullptr;
}

TamberOnlineCheck& TamberOnlineCheck::Instance() {
  // The check thread fetches through OpenSSL until the destructor joins it,
  // so OpenSSL's clean-up at exit must be registered first.
  static const bool cryptoReady = (InitCryptoLibrary(), true);
  static TamberOnlineCheck instance;
  (void)cryptoReady;
  // Registered with the instance, so a program that never asks about being
  // online never starts checks behind its back.
  static const bool hooked = (g_instance.store(&instance), SetHTTPTransportFailureHook(&MarkProgramOffline), true);
  (void)hooked;
  return instance;
}

void TamberOnlineCheck::SetCheckHost(const char* host) { CheckHost().Set(host); }

CStr TamberOnlineCheck::GetCheckHost() { return CheckHost().Get(); }

void TamberOnlineCheck::SetProxyServer(const char* proxy) {
  TAutoLock hold(&proxyLock);
  proxyServer = proxy != nullptr ? proxy : "";
}

CStr TamberOnlineCheck::GetProxyServer() {
  TAutoLock hold(&proxyLock);
  return CStr(static_cast<const char*>(proxyServer));
}

void TamberOnlineCheck::SetClock(NowFunction function) { now.store(function != nullptr ? function : &SystemNow); }

bool TamberOnlineCheck::IsOnline(OVException** outFailure) { return CheckOnline(false, outFailure); }

bool TamberOnlineCheck::CheckOnline(bool useCachedState, OVException** outFailure) {
  // A check is under way or the last one got no answer: give it a moment.
  if (!answered.load()) port::SleepMilliseconds(3);

  if (!useCachedState && !online.load() && IsRunning()) {
    CStr proxy = GetProxyServer();
    return CheckOnlineStatus(proxy, outFailure);
  }

  // A cached question before any check has ended would answer the
  // "offline" the checker starts with (a window opened just after the
  // service started showed it offline): it checks instead.
  bool check = !useCachedState || !checkedOnce.load();
  if (useCachedState && online.load()) {
    int64 last = lastOnlineTime.load();
    check = last == 0 || now.load()() - last > kOnlineStateMaxAgeSeconds;
  }
  if (check) {
    CStr proxy = GetProxyServer();
    if (CheckOnlineStatus(proxy, outFailure)) lastOnlineTime.store(now.load()());
  }

  if (!online.load()) StartRecheckThread();
  return online.load();
}

void TamberOnlineCheck::SetOffline() {
  online.store(false);
  lastOnlineTime.store(0);
  StartRecheckThread();
}

OVException* TamberOnlineCheck::GetLastError() {
  std::lock_guard<std::mutex> hold(failureLock);
  return storedFailure != nullptr ? storedFailure->Clone() : nullptr;
}

bool TamberOnlineCheck::TestConnection(const char* proxy, OVException** outFailure) {
  TamberOnlineCheck checker;
  return checker.CheckOnlineStatus(proxy, outFailure);
}

void TamberOnlineCheck::AbortWhenStopping(void* data) {
  // Only the background thread's own checks are cut short, so that a stop at
  // exit does not wait for a hanging request's time-out.
  auto* checker = static_cast<TamberOnlineCheck*>(data);
  if (checker->IsStopRequested() && checker->IsRunning())
    OV_THROW(xOperationAborted, "Online check stopped");
}

bool TamberOnlineCheck::CheckOnlineStatus(const char* proxy, OVException** outFailure) {
  TAutoLock check(this);
  httpClient.SetProxyServer(proxy != nullptr ? proxy : "");
  answered.store(false);
  try {
    HTTPResult result;
    CStr host = GetCheckHost();
    httpClient.MakeRequest(result, false, TamberHTTP::kGet, host, kCheckPath, nullptr, kStallTimeoutSeconds,
                           nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false, nullptr, nullptr,
                           &TamberOnlineCheck::AbortWhenStopping, this, 0);
    answered.store(true);
    if (result.status == 200 && result.body.StartsWith("OK")) {
      online.store(true);
      checkedOnce.store(true);
      return true;
    }
    OV_THROW_FORMAT(xInvalidOnlineCheckResult, "Online check returned [%d]: %s", result.status,
                    static_cast<const char*>(result.body));
  } catch (const OVException& e) {
    online.store(false);
    ReplaceFailure(outFailure, e);
  } catch (const std::exception& e) {
    online.store(false);
    ReplaceFailure(outFailure, OVException(xFailed, __FILE__, __LINE__, OV_FUNCTION, "xFailed",
                                           static_cast<const OVException*>(nullptr), e.what()));
  }
  checkedOnce.store(true);
  return false;
}

bool TamberOnlineCheck::CheckAndStoreFailure(const char* proxy) {
  OVException* failure = nullptr;
  bool ok = CheckOnlineStatus(proxy, &failure);
  if (failure != nullptr) {
    std::lock_guard<std::mutex> hold(failureLock);
    delete storedFailure;
    storedFailure = failure;
  }
  return ok;
}

int TamberOnlineCheck::RecheckDelaySeconds(int64 checkSeconds) {
  int64 delay = kRecheckSeconds - checkSeconds;
  return delay > 0 ? static_cast<int>(delay) : 0;
}

int TamberOnlineCheck::ExecuteAsyncThread() {
  while (!IsStopRequested() && !online.load()) {
    int64 start = now.load()();
    CStr proxy = GetProxyServer();
    CheckAndStoreFailure(proxy);
    if (!online.load()) SleepUnlessStopping(RecheckDelaySeconds(now.load()() - start) * 1000);
  }
  return 0;
}

void TamberOnlineCheck::StartRecheckThread() {
  std::lock_guard<std::mutex> hold(threadStartLock);
  // A failure reported from the thread's own check finds it running.
  if (closing || IsRunning()) return;
  StartAsyncThread(true);
}
