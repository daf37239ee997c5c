#include "net/OptionsTransport.h"

#include <memory>

#include "foundation/errors/OVException.h"
#include "net/HTTPResult.h"

HTTPOptionsTransport::HTTPOptionsTransport(const char* proxy) {
  http_.verifyHost = true;
  http_.SetProxyServer(proxy);
}

int HTTPOptionsTransport::Get(const char* url, int timeoutSeconds, CStr& headers, CStr& body) {
  CStr host, path;
  bool useSSL = false;
  if (!ParseHTTPURL(url, host, path, useSSL)) {
    OV_THROW_FORMAT(xNotSupported, "The options document needs an HTTPS address: %s", url != nullptr ? url : "");
  }
  // Whoever can change the options on the way chooses where the login
  // ticket goes: plain HTTP is only good for this machine.
  if (!useSSL && !IsLoopbackHost(host)) {
    OV_THROW_FORMAT(xNotSupported, "Refusing to fetch the options document over plain HTTP from %s",
                    static_cast<const char*>(host));
  }
  HTTPResult result;
  try {
    http_.MakeGetRequest(result, useSSL, host, path, nullptr, static_cast<unsigned>(timeoutSeconds));
  } catch (OVException& e) {
    bytesSent_ += result.bytesSent;
    bytesReceived_ += result.bytesReceived;
    OV_RETHROW(e);
  }
  bytesSent_ += result.bytesSent;
  // A body kept in the result was not counted by the client's write path.
  bytesReceived_ += result.bytesReceived > 0 ? result.bytesReceived : result.body.Len();
  headers = result.headers;
  body = result.body;
  return result.status;
}

void InstallOptionsTransport() {
  ServerSideSettings::Get().SetTransportFactory(
      [](const char* proxy) -> std::unique_ptr<IOptionsTransport> { return std::make_unique<HTTPOptionsTransport>(proxy); });
}
