// The options document that the service's operator publishes beside the
// online check ("/onlinecheck/options.txt"): a small XML file
//   <options><signservercount>20</signservercount>...</options>
// of named values. It is fetched when first needed and kept for the life of
// the process; every reader passes its own default, which it gets whenever
// the document cannot be had.
//
// The request itself belongs to the HTTP layer, which installs a transport
// factory at start-up (SetTransportFactory); this class owns the attempt
// loop, the parsing and the lookups.
//
// Thread rule: every public operation may be called from any thread; one lock
// serialises them (a load holds it for the whole fetch, so readers wait for a
// load in progress instead of starting their own). Nothing here throws.
#pragma once

#include <functional>
#include <memory>

#include "foundation/strings/CStr.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/TamberTypes.h"

// One HTTP client for one load of the options document.
class IOptionsTransport {
 public:
  virtual ~IOptionsTransport() = default;
  // One GET of url with a stall time-out in seconds. Returns the HTTP status
  // and fills the answer's headers and body. Transport failures throw
  // OVException (retryable ones by OVException::IsRetryable).
  virtual int Get(const char* url, int timeoutSeconds, CStr& headers, CStr& body) = 0;
  // Bytes sent and received so far by this client, over all attempts.
  virtual int64 GetBytesSent() const = 0;
  virtual int64 GetBytesReceived() const = 0;
};

class ServerSideSettings {
 public:
  // Makes a new client for one load; proxy is a proxy text or null.
  using TransportFactory = std::function<std::unique_ptr<IOptionsTransport>(const char* proxy)>;

  // The path of the document on its endpoint.
  static constexpr const char* kOptionsPath = "/onlinecheck/options.txt";
  // The endpoint: the public Amazon S3 endpoint, over TLS so that the
  // options cannot be changed on the way.
  static constexpr const char* kDefaultEndpoint = "https://s3.amazonaws.com";
  // Stall time-out of one attempt.
  static constexpr int kTimeoutSeconds = 20;

  // Empty: no document, load time 0, the default endpoint, no transport.
  ServerSideSettings();
  ~ServerSideSettings();
  ServerSideSettings(const ServerSideSettings&) = delete;
  ServerSideSettings& operator=(const ServerSideSettings&) = delete;

  // The process-wide instance (built on first use, destroyed at exit).
  static ServerSideSettings& Get();

  // Installs the HTTP client maker (null: loads fail, callers get defaults).
  void SetTransportFactory(TransportFactory factory);
  // The endpoint's scheme and host, e.g. "https://s3.amazonaws.com".
  void SetEndpoint(const char* endpoint);
  CStr GetEndpoint();

  // Fetches and parses the document: up to five attempts; a 5xx answer is
  // tried again at once, a retryable transport failure after 0, 1, 2, 3
  // seconds, both only while nothing was sent (or, for the failure,
  // received); a 2xx answer is taken; anything else fails. A failed load is
  // reported as a warning "Failed to load backend settings file" (debug
  // level 5 for retryable failures, 4 for the rest) and keeps the document
  // and load time it had.
  void LoadSettings(const char* proxy);

  // Takes text as the document loaded at loadTime (Unix seconds). A text
  // that is not XML leaves an empty document (every lookup then gives its
  // default until the next reload). Returns whether the text parsed.
  bool LoadFromText(const char* text, int64 loadTime);

  // The option's value: loads first when nothing was loaded yet, or when
  // maxAgeSeconds is not -1 and the last load is older than that; then the
  // text of "options\<name>", or defaultValue when there is no document or no
  // such option. A document that never loads is asked for at every call.
  CStr GetSetting(const char* name, const char* defaultValue, const char* proxy, int maxAgeSeconds);

  // Unix seconds of the last load; 0 while never loaded.
  int64 GetLoadTime();

 private:
  // The body of a load that throws on failure (under the lock).
  void FetchDocument(const char* proxy);

  TFastMutex lock_;
  std::unique_ptr<TXMLDocument> document_;
  int64 loadTime_ = 0;
  CStr endpoint_;
  TransportFactory factory_;
};
