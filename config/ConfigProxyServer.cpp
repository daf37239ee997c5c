#include "config/ConfigProxyServer.h"

#include <cstring>

namespace {

const char* const kProxySchemes[] = {"http", "http10", "socks4", "socks5", "socks4a", "socks5hn"};
constexpr int kProxySchemeCount = static_cast<int>(sizeof kProxySchemes / sizeof kProxySchemes[0]);

}  // namespace

int ProxyTypeFromScheme(const char* scheme) {
  if (scheme == nullptr) return kProxyHTTP;
  for (int i = 0; i < kProxySchemeCount; ++i) {
    if (std::strcmp(kProxySchemes[i], scheme) == 0) return i;
  }
  return kProxyHTTP;
}

CStr ProxyTypeToName(int type) {
  if (type < 0 || type >= kProxySchemeCount) return CStr();
  return CStr(kProxySchemes[type]);
}

ConfigProxyServer::ConfigProxyServer(const char* name)
    : ConfigAggregate(name),
      enabled("enabled", false),
      proxyServer("proxyServer", ""),
      userName("userName", ""),
      password("password", ""),
      proxyType("proxyType", kProxyHTTP) {
  SetMembers();
}

ConfigProxyServer::ConfigProxyServer(const ConfigProxyServer& source, bool keepModified)
    : ConfigAggregate(source),
      enabled(source.enabled, keepModified),
      proxyServer(source.proxyServer, keepModified),
      userName(source.userName, keepModified),
      password(source.password, keepModified),
      proxyType(source.proxyType, keepModified) {
  SetMembers();
}

void ConfigProxyServer::SetMembers() {
  SetChildren(&enabled, &proxyServer, &userName, &password, &proxyType, nullptr);
}

CStr ConfigProxyServer::GetProxyURL() const {
  CStr url;
  if (!enabled.GetValue()) return url;
  CStr scheme = ProxyTypeToName(proxyType.GetValue());
  if (userName.GetValue().IsEmpty()) {
    url.Format("%s://%s", static_cast<const char*>(scheme),
               static_cast<const char*>(proxyServer.GetValue()));
  } else {
    url.Format("%s://%s:%s@%s", static_cast<const char*>(scheme),
               static_cast<const char*>(userName.GetValue()),
               static_cast<const char*>(password.GetValue()),
               static_cast<const char*>(proxyServer.GetValue()));
  }
  return url;
}

void ConfigProxyServer::SetFromProxyURL(const CStr& text) {
  enabled.SetValue(text.NotEmpty());
  if (text.IsEmpty()) {
    userName.SetValue(CStr());
    password.SetValue(CStr());
    proxyServer.SetValue(CStr());
    return;
  }

  CStr rest = text;
  int schemeEnd = text.FindString("://");
  if (schemeEnd >= 0) {
    CStr scheme;
    text.Left(schemeEnd, scheme);
    proxyType.SetValue(ProxyTypeFromScheme(scheme));
    text.Mid(schemeEnd + 3, text.Len(), rest);
  } else {
    proxyType.SetValue(kProxyHTTP);
  }

  int at = rest.ReverseFind('@');
  if (at < 0) {
    proxyServer.SetValue(rest);
    userName.SetValue(CStr());
    password.SetValue(CStr());
    return;
  }

  CStr user, secret, server;
  rest.Mid(at + 1, rest.Len(), server);
  int colon = rest.Find(':');
  if (colon >= 0 && colon < at) {
    rest.Left(colon, user);
    rest.Mid(colon + 1, at - colon - 1, secret);
  } else {
    // "user@host:port": the first ':' is the port's, not a password's.
    rest.Left(at, user);
  }
  userName.SetValue(user);
  password.SetValue(secret);
  proxyServer.SetValue(server);
}
