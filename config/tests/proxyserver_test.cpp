#include <gtest/gtest.h>

#include <string>

#include "config/ConfigProxyServer.h"
#include "config/GenericConfiguration.h"

namespace {

struct Fields {
  bool enabled;
  int type;
  std::string user;
  std::string password;
  std::string server;
};

void Fill(ConfigProxyServer& proxy, const Fields& f) {
  proxy.enabled.SetValue(f.enabled);
  proxy.proxyType.SetValue(f.type);
  proxy.userName.SetValue(f.user.c_str());
  proxy.password.SetValue(f.password.c_str());
  proxy.proxyServer.SetValue(f.server.c_str());
}

struct URLCase {
  Fields fields;
  std::string url;
};

const URLCase kURLCases[] = {
    {{false, 3, "u", "p", "proxy:8080"}, ""},
    {{true, 0, "", "", "proxy.example.com:3128"}, "http://proxy.example.com:3128"},
    {{true, 1, "", "", "proxy"}, "http10://proxy"},
    {{true, 2, "", "", "proxy:1080"}, "socks4://proxy:1080"},
    {{true, 3, "", "", "proxy:1080"}, "socks5://proxy:1080"},
    {{true, 4, "", "", "proxy:1080"}, "socks4a://proxy:1080"},
    {{true, 5, "", "", "proxy:1080"}, "socks5hn://proxy:1080"},
    {{true, 0, "alice", "secret", "proxy:3128"}, "http://alice:secret@proxy:3128"},
    {{true, 3, "alice", "", "proxy:1080"}, "socks5://alice:@proxy:1080"},
    {{true, 0, "alice", "p:a@ss", "proxy:3128"}, "http://alice:p:a@ss@proxy:3128"},
    {{true, 9, "", "", "proxy"}, "://proxy"},
    {{true, -1, "bob", "pw", "h"}, "://bob:pw@h"},
};

TEST(ConfigProxyServerTest, ProxyURL) {
  for (const URLCase& c : kURLCases) {
    ConfigProxyServer proxy("proxyServer");
    Fill(proxy, c.fields);
    EXPECT_EQ(std::string(proxy.GetProxyURL()), c.url) << c.url;
  }
}

TEST(ConfigProxyServerTest, SchemeNames) {
  const char* const names[] = {"http", "http10", "socks4", "socks5", "socks4a", "socks5hn"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(ProxyTypeToName(i), names[i]);
  EXPECT_STREQ(ProxyTypeToName(6), "");
  EXPECT_STREQ(ProxyTypeToName(-1), "");
}

TEST(ConfigProxyServerTest, URLsComeBackUnchanged) {
  for (const URLCase& c : kURLCases) {
    if (!c.fields.enabled || c.fields.type < 0 || c.fields.type > 5) continue;
    ConfigProxyServer proxy("proxyServer");
    proxy.SetFromProxyURL(c.url.c_str());
    EXPECT_TRUE(proxy.enabled.GetValue()) << c.url;
    EXPECT_EQ(proxy.proxyType.GetValue(), c.fields.type) << c.url;
    EXPECT_EQ(std::string(proxy.userName.GetValue()), c.fields.user) << c.url;
    EXPECT_EQ(std::string(proxy.password.GetValue()), c.fields.password) << c.url;
    EXPECT_EQ(std::string(proxy.proxyServer.GetValue()), c.fields.server) << c.url;
    EXPECT_EQ(std::string(proxy.GetProxyURL()), c.url);
  }
}

struct ParseCase {
  std::string text;
  Fields expected;
};

const ParseCase kParseCases[] = {
    // Without a scheme the type is plain HTTP.
    {"proxy:3128", {true, 0, "", "", "proxy:3128"}},
    {"carol:pw@proxy:3128", {true, 0, "carol", "pw", "proxy:3128"}},
    // An unknown scheme is plain HTTP too.
    {"gopher://proxy", {true, 0, "", "", "proxy"}},
    // A user without a password: the ':' after the '@' is the port's.
    {"socks5://dave@proxy:1080", {true, 3, "dave", "", "proxy:1080"}},
};

TEST(ConfigProxyServerTest, SetFromProxyURL) {
  for (const ParseCase& c : kParseCases) {
    ConfigProxyServer proxy("proxyServer");
    proxy.proxyType.SetValue(4);
    proxy.SetFromProxyURL(c.text.c_str());
    EXPECT_EQ(proxy.enabled.GetValue(), c.expected.enabled) << c.text;
    EXPECT_EQ(proxy.proxyType.GetValue(), c.expected.type) << c.text;
    EXPECT_EQ(std::string(proxy.userName.GetValue()), c.expected.user) << c.text;
    EXPECT_EQ(std::string(proxy.password.GetValue()), c.expected.password) << c.text;
    EXPECT_EQ(std::string(proxy.proxyServer.GetValue()), c.expected.server) << c.text;
  }
}

TEST(ConfigProxyServerTest, EmptyTextDisablesAndKeepsType) {
  ConfigProxyServer proxy("proxyServer");
  proxy.SetFromProxyURL("socks4a://u:p@h:1");
  proxy.SetFromProxyURL("");
  EXPECT_FALSE(proxy.enabled.GetValue());
  EXPECT_EQ(proxy.proxyType.GetValue(), 4);
  EXPECT_TRUE(proxy.userName.GetValue().IsEmpty());
  EXPECT_TRUE(proxy.password.GetValue().IsEmpty());
  EXPECT_TRUE(proxy.proxyServer.GetValue().IsEmpty());
  EXPECT_STREQ(proxy.GetProxyURL(), "");
}

TEST(ConfigProxyServerTest, UnchangedTextSetsNoFlag) {
  ConfigProxyServer proxy("proxyServer");
  proxy.SetFromProxyURL("");
  EXPECT_FALSE(proxy.IsModified());
  proxy.SetFromProxyURL("http://h");
  EXPECT_TRUE(proxy.enabled.IsModified());
  EXPECT_TRUE(proxy.proxyServer.IsModified());
  EXPECT_FALSE(proxy.proxyType.IsModified());
  EXPECT_FALSE(proxy.userName.IsModified());
}

TEST(ConfigProxyServerTest, ElementAndDefaults) {
  ConfigProxyServer proxy("proxyServer");
  TXMLDocument doc;
  TXMLElement* root = doc.AddElement(nullptr, "root", nullptr, nullptr);
  proxy.SaveToXML(root, nullptr);
  EXPECT_EQ(std::string(doc.WriteToString()),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<root>\n<proxyServer>\n<enabled>0</enabled>\n"
            "<proxyServer></proxyServer>\n<userName></userName>\n<password></password>\n"
            "<proxyType>0</proxyType>\n</proxyServer>\n</root>");
}

TEST(ConfigProxyServerTest, PasswordIsStoredEncrypted) {
  ConfigProxyServer proxy("proxyServer");
  proxy.SetFromProxyURL("http://u:topsecret@h:1");
  TXMLDocument doc;
  TXMLElement* root = doc.AddElement(nullptr, "root", nullptr, nullptr);
  proxy.SaveToXML(root, "configkey");
  std::string text(doc.WriteToString());
  EXPECT_EQ(text.find("topsecret"), std::string::npos);
  EXPECT_NE(text.find("<password modified=\"1\">ENCRYPTED:"), std::string::npos) << text;

  ConfigProxyServer back("proxyServer");
  back.LoadFromXML(root, "configkey", 0);
  EXPECT_STREQ(back.GetProxyURL(), "http://u:topsecret@h:1");
  EXPECT_TRUE(back.password.IsModified());
}

TEST(GenericConfigurationTest, ClearDeletesEveryEntry) {
  GenericConfiguration store;
  for (int i = 0; i < 3; ++i) {
    OVMKeyValue* entry = new OVMKeyValue;
    entry->key.Format("k%d", i);
    entry->value = "v";
    store.entries.AddTail(entry);
  }
  EXPECT_EQ(store.entries.GetCount(), 3);
  store.Clear();
  EXPECT_EQ(store.entries.GetCount(), 0);
  EXPECT_EQ(store.entries.GetHead(), nullptr);
  // The destructor deletes what is left (the leak checker of the sanitizer
  // build sees any entry that stays behind).
  store.entries.AddTail(new OVMKeyValue);
}

}  // namespace
