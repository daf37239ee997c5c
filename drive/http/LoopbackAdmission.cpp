#include "drive/http/LoopbackAdmission.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "drive/http/DAVClient.h"

namespace {

// The names a local client may give the server.
const char* const kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

}  // namespace

bool IsLoopbackHostHeader(const char* host, uint16_t port) {
  if (host == nullptr) return false;
  char portText[8];
  std::snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(port));
  for (const char* name : kLoopbackNames) {
    const size_t length = std::strlen(name);
    if (strncasecmp(host, name, length) == 0 && host[length] == ':' && std::strcmp(host + length + 1, portText) == 0)
      return true;
  }
  return false;
}

bool IsLoopbackOrigin(const char* origin, uint16_t port) {
  if (origin == nullptr || strncasecmp(origin, "http://", 7) != 0) return false;
  return IsLoopbackHostHeader(origin + 7, port);
}

const char* FindLoopbackAdmissionFault(const DAVClient& client, uint16_t port) {
  if (port == 0) port = client.GetLocalPort();
  if (!IsLoopbackHostHeader(client.GetHeader("Host", nullptr), port)) return "Host not allowed";
  const char* origin = client.GetHeader("Origin", nullptr);
  if (origin != nullptr && !IsLoopbackOrigin(origin, port)) return "Origin not allowed";
  // A browser names where a request comes from. Only the server's own pages
  // ("same-origin") and the user's own navigation ("none") are served: a
  // page on another port of this machine is "same-site", and neither its
  // script, style or image loads nor their load and error events may tell
  // it what the server holds. Programs other than browsers send nothing.
  const char* site = client.GetHeader("Sec-Fetch-Site", nullptr);
  if (site != nullptr && strcasecmp(site, "same-origin") != 0 && strcasecmp(site, "none") != 0)
    return "Cross-site request not allowed";
  return nullptr;
}

bool AdmitLoopbackRequest(DAVClient& client, uint16_t port) {
  const char* fault = FindLoopbackAdmissionFault(client, port);
  if (fault == nullptr) return true;
  client.SendTextResponse(403, fault);
  return false;
}
