// The order in which a typed network login is tried, on a scripted
// connection that records every attempt and accepts one chosen name: which
// forms of the name are tried, that the sequence stops at the first
// success, and which name the caller gets back to store.
#include "monitor/dialogs/NetworkShareConversion.h"
#include "monitor/dialogs/NetworkSharePanels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/system/TamberUsers.h"

namespace {

// Records the attempts; accepts the name `accept` when it is tried (and
// nothing when accept is null).
struct ScriptedShares {
  std::vector<std::string> attempts;
  const char* accept = nullptr;
  std::string path;

  NetworkShareConnector Connector() {
    NetworkShareConnector connector;
    connector.addConnection = [this](const char* share, const char* username, const char* password) {
      EXPECT_STREQ(password, "pw");
      path = share;
      attempts.push_back(username);
      return accept != nullptr && attempts.back() == accept;
    };
    connector.cancelConnection = [](const char*) { return 0; };
    return connector;
  }
};

std::string Qualified(const std::string& name) {
  CStr out;
  return GetQualifiedUsername(name.c_str(), nullptr, out) ? std::string(static_cast<const char*>(out)) : std::string();
}

TEST(NetAddConnectionSmartTest, AttemptOrder) {
  // "root" is a local account everywhere, so it has a qualified form; the
  // other plain name is no account.
  const std::string root = Qualified("root");
  ASSERT_FALSE(root.empty());
  const std::string current = static_cast<const char*>(GetAccountNameForSID(GetCurrentUserSID(), false));
  ASSERT_FALSE(current.empty());
  const std::string qualifiedCurrent = Qualified(current);
  auto withQualified = [](std::vector<std::string> attempts, const std::string& qualified, size_t at) {
    if (!qualified.empty()) attempts.insert(attempts.begin() + static_cast<long>(at), qualified);
    return attempts;
  };

  struct Case {
    const char* what;
    const char* share;
    const char* typed;
    const char* accept;  // null: every attempt fails
    std::vector<std::string> attempts;
    bool connected;
    std::string nameAfter;
  };
  const Case kCases[] = {
      {"plain name, nothing works", "\\\\files\\backup", "root", nullptr, {"files\\root", root, "root"}, false, "root"},
      {"the server's form works", "\\\\files\\backup", "root", "files\\root", {"files\\root"}, true, "files\\root"},
      {"the qualified form works", "\\\\files\\backup", "root", root.c_str(), {"files\\root", root}, true, root},
      {"the name as typed works", "\\\\files\\backup", "root", "root", {"files\\root", root, "root"}, true, "root"},
      {"no such account: no qualified form", "\\\\files\\backup", "nobody-here", nullptr,
       {"files\\nobody-here", "nobody-here"}, false, "nobody-here"},
      {"the server of a deeper path", "\\\\srv\\share\\sub", "root", "srv\\root", {"srv\\root"}, true, "srv\\root"},
      {"no share part: no server form", "\\\\files", "root", nullptr, {root, "root"}, false, "root"},
      {"a domain with a backslash: as typed only", "\\\\files\\backup", "CORP\\bob", nullptr, {"CORP\\bob"}, false,
       "CORP\\bob"},
      {"a domain with an at sign: as typed only", "\\\\files\\backup", "bob@corp", nullptr, {"bob@corp"}, false,
       "bob@corp"},
      {"a share path of 3 characters: as typed only", "\\\\a", "root", nullptr, {"root"}, false, "root"},
      {"no name: the empty name works", "\\\\files\\backup", "", "", {""}, true, ""},
      {"no name: nothing works", "\\\\files\\backup", "", nullptr, withQualified({"", current}, qualifiedCurrent, 1),
       false, ""},
      {"no name: the current user works", "\\\\files\\backup", "", current.c_str(),
       withQualified({"", current}, qualifiedCurrent, 1), true, current},
  };
  for (const Case& c : kCases) {
    ScriptedShares shares;
    shares.accept = c.accept;
    CStr name(c.typed);
    EXPECT_EQ(NetAddConnectionSmart(shares.Connector(), c.share, name, "pw"), c.connected) << c.what;
    EXPECT_EQ(shares.attempts, c.attempts) << c.what;
    EXPECT_STREQ(name, c.nameAfter.c_str()) << c.what;
    EXPECT_EQ(shares.path, c.share) << c.what;
  }
  if (!qualifiedCurrent.empty()) {
    ScriptedShares shares;
    shares.accept = qualifiedCurrent.c_str();
    CStr name("");
    EXPECT_TRUE(NetAddConnectionSmart(shares.Connector(), "\\\\files\\backup", name, "pw"));
    EXPECT_STREQ(name, qualifiedCurrent.c_str()) << "the qualified current user is handed back";
  }
}

TEST(NetworkShareTextTest, OnlyTrailingSpacesAreDropped) {
  const struct {
    const wxString typed;
    const char* kept;
  } kCases[] = {
      {"bob  ", "bob"},          {"  bob", "  bob"},      {"pa ss ", "pa ss"},
      {"tab\t", "tab\t"},        {"   ", ""},             {"", ""},
      {wxString::FromUTF8("Jürgen "), "Jürgen"},
  };
  for (const auto& c : kCases) EXPECT_STREQ(WithoutTrailingSpaces(c.typed), c.kept) << c.typed;
}

}  // namespace
