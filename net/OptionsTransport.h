// OptionsTransport: the HTTP client through which ServerSideSettings fetches
// the options document, and InstallOptionsTransport, which the process entry
// calls once so that the configuration layer (which sits below the HTTP
// layer) can fetch at all.
//
// The options document picks the hosts the program trusts with the login
// ticket and the storage requests (helper and sign servers, gateways), so
// it is only taken over HTTPS with the server's certificate and host name
// checked. A plain "http://" endpoint is refused before anything is sent,
// unless its host is this machine's loopback interface (local test
// servers): the load then fails and every reader gets its default.
#pragma once

#include "config/ServerSideSettings.h"
#include "foundation/strings/CStr.h"
#include "foundation/TamberTypes.h"
#include "net/TamberHTTP.h"

class HTTPOptionsTransport : public IOptionsTransport {
 public:
  // A client with the given proxy text (null or "": none); host-name checks
  // on. One load uses one client on one thread.
  explicit HTTPOptionsTransport(const char* proxy);

  // One GET of url ("https://host[:port]/path"). Throws 87 "xNotSupported"
  // for a plain-HTTP url whose host is not loopback (or carries user
  // information, "name@", which hides the real host) and for a url that is
  // neither HTTP nor HTTPS, before anything is sent; otherwise what the HTTP
  // client throws. A non-2xx answer is returned, not thrown.
  int Get(const char* url, int timeoutSeconds, CStr& headers, CStr& body) override;
  int64 GetBytesSent() const override { return bytesSent_; }
  int64 GetBytesReceived() const override { return bytesReceived_; }

 private:
  TamberHTTP http_;
  int64 bytesSent_ = 0;
  int64 bytesReceived_ = 0;
};

// Installs HTTPOptionsTransport's factory into ServerSideSettings::Get().
// Called by the process entry after the HTTP library's set-up; any thread.
void InstallOptionsTransport();
