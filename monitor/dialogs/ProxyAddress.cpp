/*
 * Converts between a proxy address and the dialog's fields by filling a short-lived
 * ConfigProxyServer and reading it back, so parsing and building follow that record's rules.
 */
#include "monitor/dialogs/ProxyAddress.h"

#include "config/ConfigProxyServer.h"

namespace {

std::string Text(const CStr& text) { return static_cast<const char*>(text); }

}  // namespace

ProxyFields ProxyFieldsFromURL(const std::string& proxyURL) {
  ConfigProxyServer record("proxyServer");
  record.SetFromProxyURL(proxyURL.c_str());
  return {Text(record.proxyServer.GetValue()), Text(record.userName.GetValue()), Text(record.password.GetValue())};
}

std::string ProxyURLFromFields(const ProxyFields& fields) {
  ConfigProxyServer record("proxyServer");
  // An empty server switches the record off, whatever the other two fields hold.
  record.enabled.SetValue(!fields.server.empty());
  record.proxyServer.SetValue(fields.server.c_str());
  record.userName.SetValue(fields.userName.c_str());
  record.password.SetValue(fields.password.c_str());
  return Text(record.GetProxyURL());
}
