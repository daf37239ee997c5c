/*
 * Serves named options out of one XML document that is fetched over HTTP on demand and cached. A
 * lookup checks the cache's age, loads through the installed transport when needed, then searches
 * the parsed tree. A load that fails is reported and leaves the cache alone, so lookups fall back
 * on older values or the caller's default.
 */
#include "config/ServerSideSettings.h"

#include <utility>

#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "foundation/port/Threads.h"

namespace {

// Counts the first try too, so the pauses add up to at most 0 + 1 + 2 + 3 = 6 seconds, spent with
// the lock held.
constexpr int kMaxAttempts = 5;

}  // namespace

ServerSideSettings::ServerSideSettings()
    : document_(std::make_unique<TXMLDocument>()), endpoint_(kDefaultEndpoint) {}

ServerSideSettings::~ServerSideSettings() = default;

ServerSideSettings& ServerSideSettings::Get() {
  // Made on first use, so that static initialisers of other units may read
  // options too; destroyed at exit.
  static ServerSideSettings instance;
  return instance;
}

void ServerSideSettings::SetTransportFactory(TransportFactory factory) {
  TAutoLock hold(&lock_);
  factory_ = std::move(factory);
}

void ServerSideSettings::SetEndpoint(const char* endpoint) {
  TAutoLock hold(&lock_);
  endpoint_ = endpoint;
}

CStr ServerSideSettings::GetEndpoint() {
  TAutoLock hold(&lock_);
  return endpoint_;
}

int64 ServerSideSettings::GetLoadTime() {
  TAutoLock hold(&lock_);
  return loadTime_;
}

bool ServerSideSettings::LoadFromText(const char* text, int64 loadTime) {
  TAutoLock hold(&lock_);
  auto parsed = std::make_unique<TXMLDocument>();
  bool ok = parsed->Parse(text, true) == 1;
  // A half-built tree from a broken answer must not be read as options.
  document_ = ok ? std::move(parsed) : std::make_unique<TXMLDocument>();
  // Set even when parsing failed, so a broken text counts as loaded and is not fetched again at
  // each lookup.
  loadTime_ = loadTime;
  return ok;
}

// Runs with lock_ held by LoadSettings, and LoadFromText takes it again, so the lock must let its
// holder re-enter. The last attempt returns or throws, so the loop never runs out silently.
void ServerSideSettings::FetchDocument(const char* proxy) {
  if (!factory_) OV_THROW(xNotSupported, "No HTTP client for the options document");
  std::unique_ptr<IOptionsTransport> http = factory_(proxy);
  if (!http) OV_THROW(xNotSupported, "No HTTP client for the options document");

  CStr url = endpoint_;
  url += kOptionsPath;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    CStr headers, body;
    int status = 0;
    try {
      status = http->Get(url, kTimeoutSeconds, headers, body);
    } catch (OVException& e) {
      bool untouched = http->GetBytesSent() == 0 && http->GetBytesReceived() == 0;
      if (e.IsRetryable() && attempt < kMaxAttempts - 1 && untouched) {
        port::SleepMilliseconds(attempt * 1000);
        continue;
      }
      throw;
    }
    if (status >= 500 && status <= 599 && attempt < kMaxAttempts - 1 && http->GetBytesSent() == 0) continue;
    if (status >= 200 && status <= 299) {
      LoadFromText(body, GetCurrentUnixTime());
      return;
    }
    OV_THROW_HTTP(xHTTPBadResult, "Unable to load the options document", status, headers, body);
  }
}

void ServerSideSettings::LoadSettings(const char* proxy) {
  TAutoLock hold(&lock_);
  try {
    FetchDocument(proxy);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    int level = e.IsRetryable() ? 5 : 4;
    OV_REPORT_ERROR(level, 1, &e, "Failed to load backend settings file");
  }
}

CStr ServerSideSettings::GetSetting(const char* name, const char* defaultValue, const char* proxy,
                                    int maxAgeSeconds) {
  TAutoLock hold(&lock_);
  // With a limit of 3600 and a load at 1000, the document still serves at 4600 and is reloaded
  // from 4601.
  if (loadTime_ == 0 ||
      (maxAgeSeconds != -1 && GetCurrentUnixTime() - loadTime_ > static_cast<int64>(maxAgeSeconds))) {
    LoadSettings(proxy);
  }
  // Tests the load time, not the outcome of the refresh: after a failed one the expired document
  // still answers.
  if (loadTime_ == 0) return CStr(defaultValue);
  CStr path("options\\");
  path += name;
  TXMLElement* option = document_->FindElementByPath(path);
  if (option == nullptr) return CStr(defaultValue);
  return CStr(option->GetText());
}
