// The proxy dialog edits HTTP proxies only: an address comes apart into the
// three fields and is built back from them.
#include "monitor/dialogs/ProxyAddress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyAddressTest, FieldsFromAnAddressAndTheAddressBackFromThem) {
  struct Case {
    const char* what;
    const char* in;
    ProxyFields shown;
    ProxyFields typed;  // what the user leaves in the fields
    const char* out;
  };
  const Case kCases[] = {
      {"socks5 comes back http", "socks5://proxy.lan:1080", {"proxy.lan:1080", "", ""}, {"proxy.lan:1080", "", ""},
       "http://proxy.lan:1080"},
      {"user and password", "http://ann:p@ss:w@proxy.lan:3128", {"proxy.lan:3128", "ann", "p@ss:w"},
       {"proxy.lan:3128", "ann", "p@ss:w"}, "http://ann:p@ss:w@proxy.lan:3128"},
      {"user without password", "http://proxy.lan:3128", {"proxy.lan:3128", "", ""}, {"proxy.lan:3128", "ann", ""},
       "http://ann:@proxy.lan:3128"},
      {"password without user is left out", "", {"", "", ""}, {"proxy.lan:3128", "", "secret"},
       "http://proxy.lan:3128"},
      {"empty server: no proxy", "http://ann:pw@proxy.lan:3128", {"proxy.lan:3128", "ann", "pw"}, {"", "ann", "pw"},
       ""},
      {"blanks are kept", "", {"", "", ""}, {" proxy.lan ", "", ""}, "http:// proxy.lan "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const ProxyFields shown = ProxyFieldsFromURL(c.in);
    EXPECT_EQ(shown.server, c.shown.server);
    EXPECT_EQ(shown.userName, c.shown.userName);
    EXPECT_EQ(shown.password, c.shown.password);
    EXPECT_EQ(ProxyURLFromFields(c.typed), c.out);
  }
}

}  // namespace
