// The outgoing proxy of the configuration, and its one-line proxy text: the
// form in which every HTTP client of the program is given the proxy
// ("scheme://user:password@host:port", parts optional).
//
// Thread rule: as every configuration record, used by one thread at a time.
// Nothing here throws except the XML pool's std::bad_alloc on saving.
#pragma once

#include "config/ConfigItem.h"
#include "foundation/strings/CStr.h"

// Kinds of proxy; the numbers are stored in the settings.
enum ProxyType {
  kProxyHTTP = 0,
  kProxyHTTP10 = 1,
  kProxySOCKS4 = 2,
  kProxySOCKS5 = 3,
  kProxySOCKS4A = 4,
  kProxySOCKS5Hostname = 5,
};

// The scheme name of a proxy type: "http", "http10", "socks4", "socks5",
// "socks4a", "socks5hn"; "" for any other value.
CStr ProxyTypeToName(int type);
// The proxy type of a scheme name, compared case-sensitively; any other
// word (or null) is plain HTTP. The HTTP client reads proxy texts with it.
int ProxyTypeFromScheme(const char* scheme);

// Element named by its key ("proxyServer" in GlobalConfig).
class ConfigProxyServer : public ConfigAggregate {
 public:
  explicit ConfigProxyServer(const char* name);
  ConfigProxyServer(const ConfigProxyServer& source, bool keepModified);

  // "" when disabled; "%s://%s" (scheme, proxyServer) without a user name;
  // "%s://%s:%s@%s" (scheme, userName, password, proxyServer) with one. The
  // parts go in unescaped.
  CStr GetProxyURL() const;

  // Fills the record from a proxy text through the items' SetValue (only
  // real changes set flags): enabled = the text is not empty; an empty text
  // also empties user, password and server and keeps the type. The scheme
  // before "://" gives the type (unknown or missing: 0). After the last '@'
  // comes the server; before it the user name up to the first ':' and the
  // password after that ':' (no ':' before the '@': all of it is the user
  // name and the password is empty). Every text that GetProxyURL makes comes
  // back unchanged, also with ':' or '@' in the password.
  void SetFromProxyURL(const CStr& text);

  ConfigBool enabled;
  ConfigString proxyServer;  // host, optionally ':' and the port
  ConfigString userName;
  ConfigEncryptedString password;
  ConfigEnum<ProxyType> proxyType;

 private:
  void SetMembers();
};
