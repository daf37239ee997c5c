// The proxy address as the proxy dialog edits it: one text ("scheme://",
// optional "user:password@", host and port) split into the three fields
// the dialog shows, and built back from them. The dialog edits HTTP proxies
// only: whatever scheme came in, the address it gives back is "http"; a
// password without a user name is left out, and an empty server gives the
// empty address (no proxy).
//
// Thread rule: any thread. Never throws.
#pragma once

#include <string>

struct ProxyFields {
  std::string server;  // host, optionally ':' and the port
  std::string userName;
  std::string password;
};

ProxyFields ProxyFieldsFromURL(const std::string& proxyURL);
std::string ProxyURLFromFields(const ProxyFields& fields);
