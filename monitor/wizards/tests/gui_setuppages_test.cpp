// The first pages of the setup wizard in this process on a private display,
// against a scripted manager and, for the network test, real local servers
// on 127.0.0.1: the proxy page's round trip and test, the Amazon S3 keys
// page and the product account page with their checks and error areas, and
// the usage page's choices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/tests/support/ScriptedWizardManager.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/LocalHTTPServer.h"

namespace {

using monitortest::PumpUntil;
using wizardtest::ScriptedWizardManager;
using wizardtest::Throws;

// Searches parent and all its descendants by window name, falling back to labels as wxWidgets
// does. The result is null both when nothing matches and when the match is of another class than
// T, so a renamed control or a changed type shows up as a null pointer, which the tests assert on
// before using it.
template <class T>
T* FindNamed(wxWindow* parent, const char* name) {
  return dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
}

// Gives 0 when no page is current or the current one is not an OVMWizardPage, so a comparison with
// a kPage constant fails as an ordinary expectation instead of crashing on a null pointer.
int PageIdOf(OVMWizard& wizard) {
  auto* page = dynamic_cast<OVMWizardPage*>(wizard.GetCurrentPage());
  return page == nullptr ? 0 : page->GetPageId();
}

// Sends the page-changing event as the wizard does; true when allowed.
bool LeavePage(wxWizardPage* page, bool forward) {
  wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGING, wxID_ANY, forward, page);
  // The entries are taken over first because the handlers work on the page's data, not on its
  // controls. Only the event is sent: the wizard does not turn the page, so a test can leave the
  // same page many times in a row and read nothing but the handler's veto.
  page->TransferDataFromWindow();
  page->GetEventHandler()->ProcessEvent(event);
  return event.IsAllowed();
}

// Builds a new wizard and manager for each test, so pages can be reached by id and examined
// without walking the flow. Most tests call the page's transfer methods and LeavePage directly;
// those that need the wizard's own page changes go through ShowOn and AdvancePage.
class SetupPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
    // A fatal assertion inside Start returns only from Start. Without this check the wizard would
    // be constructed with no display to open on.
    if (HasFatalFailure()) return;
    wizard = new OVMFirstTimeSetupWizard(nullptr, &manager);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a skip or a fatal failure in SetUp, and then there is no
    // wizard yet. A window goes through Destroy, not delete, so that wxWidgets can finish its
    // pending events first.
    if (wizard != nullptr) wizard->Destroy();
    // The check host and the proxy belong to the whole process, not to the fixture. Left set, they
    // would send the next test's online check to a local server that no longer exists.
    TamberOnlineCheck::SetCheckHost(nullptr);
    TamberOnlineCheck::Instance().SetProxyServer(nullptr);
  }
  template <class T>
  T* Page(int id) {
    // Null for an id without a page as well as for a page of another class, so a wrong pairing of
    // id and type is caught at the first use.
    return dynamic_cast<T*>(wizard->GetPageById(id));
  }
  // Shows the wizard on page id, as it is after Next.
  void ShowOn(int id) {
    // The wizard is shown without a modal loop, so the test goes on running and turns the pages
    // itself. PumpUntil keeps events flowing for up to ten seconds until the window is really on
    // screen, which the screenshots depend on.
    wizard->Show();
    wizard->ShowPage(wizard->GetPageById(id), true);
    PumpUntil([&] { return wizard->IsShownOnScreen(); }, 10);
  }
  void Screenshot(const std::string& name) { monitortest::ScreenshotIfAsked(name); }

  // Declared first, so it is destroyed last: the desktop outlives the manager. The wizard is a
  // plain pointer released in TearDown, while the manager it was given still exists.
  monitortest::InProcessDesktop desktop_;
  ScriptedWizardManager manager;
  OVMFirstTimeSetupWizard* wizard = nullptr;
};

TEST_F(SetupPagesTest, ProxyPageRoundTrip) {
  // The page keeps its entries as one proxy URL in wizard->proxyText. The test writes that text
  // from the controls, spoils the controls, and lets the page fill them again from the text alone.
  auto* page = Page<ProxyConfigurePage>(kPageProxyConfigure);
  ASSERT_NE(nullptr, page);
  auto* type = FindNamed<wxComboBox>(page, "proxyType");
  auto* server = FindNamed<wxTextCtrl>(page, "proxyServer");
  auto* user = FindNamed<wxTextCtrl>(page, "userName");
  auto* password = FindNamed<wxTextCtrl>(page, "password");
  ASSERT_TRUE(type && server && user && password);
  EXPECT_EQ("HTTP/1.1", type->GetValue());
  EXPECT_TRUE(password->HasFlag(wxTE_PASSWORD));
  // One choice of proxy type with its server: entry is the index in the type box and expected the
  // URL that must come out. Index 0 gives the scheme http, 3 gives socks4a and 4 gives socks5.
  struct Case {
    int entry;
    const char* server;
    const char* expected;
  };
  for (const Case& c : {Case{3, "proxy.local:1080", "socks4a://u:p@ss:w@proxy.local:1080"},
                        Case{4, "proxy.local:1080", "socks5://u:p@ss:w@proxy.local:1080"},
                        Case{0, "proxy.local:3128", "http://u:p@ss:w@proxy.local:3128"},
                        Case{2, "", ""}}) {
    SCOPED_TRACE(c.expected);
    type->SetSelection(c.entry);
    server->SetValue(c.server);
    user->SetValue("u");
    password->SetValue("p@ss:w");
    EXPECT_TRUE(page->TransferDataFromWindow());
    EXPECT_STREQ(c.expected, wizard->proxyText);
    // Without a server the whole text is empty, even though a user name and a password were
    // entered. There is nothing to read back, so the second half is left out for this case.
    if (*c.server == '\0') continue;
    // Reopened: the same entries again.
    type->SetSelection(1);
    server->SetValue("");
    user->SetValue("");
    password->SetValue("");
    // Every control was just overwritten with a value that no remaining case uses, such as entry
    // 1, so the comparisons below hold only if this call restored all four from proxyText.
    EXPECT_TRUE(page->TransferDataToWindow());
    EXPECT_EQ(c.entry, type->GetSelection());
    EXPECT_EQ(c.server, server->GetValue());
    EXPECT_EQ("u", user->GetValue());
    EXPECT_EQ("p@ss:w", password->GetValue());
  }
}

// The online-check host and a proxy that wants Basic credentials, both
// local; the proxy forwards nothing, it answers the check itself.
struct NetworkFixture {
  NetworkFixture()
      : check([this](int fd, const localhttp::Request&, localhttp::Server&) {
          // Status and body are read when a request arrives, not when the server is made, so a
          // test can turn a working connection into a failing one halfway through by assigning the
          // two fields.
          localhttp::Server::Send(fd, localhttp::Server::Answer(checkStatus, "X", checkBody));
          return false;
        }),
        proxy([this](int fd, const localhttp::Request& request, localhttp::Server&) {
          // Must stay in step with the user name and password that the network test types into the
          // proxy page, and with the header it compares at the end. A change to one of them alone
          // makes each proxied check end in a 407.
          if (request.Header("Proxy-Authorization") != "Basic dXNlcjpzM2NyZXQ=") {
            // The challenge names the Basic scheme because a client may first ask without
            // credentials and send them only when challenged. The proxy can therefore record more
            // than one request for a single check.
            localhttp::Server::Send(fd, localhttp::Server::Answer(407, "Proxy Authentication Required", "",
                                                                  "Proxy-Authenticate: Basic realm=\"p\"\r\n"));
          } else {
            localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", "OK"));
          }
          return false;
        }) {
    // Redirects the online check of the whole process to the local server, so this must happen
    // before the wizard runs its first test. The fixture's TearDown takes it back.
    TamberOnlineCheck::SetCheckHost(check.host().c_str());
  }
  // The two answer fields stand before the servers whose handlers read them: they are initialised
  // before a server can receive a request and destroyed only after both servers are gone.
  int checkStatus = 200;
  std::string checkBody = "OK";
  localhttp::Server check;
  localhttp::Server proxy;
};

TEST_F(SetupPagesTest, NetworkTestDecidesBetweenTheProxyPageAndTheAccountPage) {
  NetworkFixture net;
  // wxID_NONE leaves the wizard alone, while any other dialog is answered with OK, so an
  // unexpected message box cannot block the test and is still recorded in seen.
  monitortest::ModalDialogDriver answers([&](wxDialog& d) { return &d == wizard ? wxID_NONE : wxID_OK; });
  // Connected: the start page leads to the account page.
  ShowOn(kPageSetupStart);
  Screenshot("wizard-start");
  // Next on the start page runs the connection test before the page changes. With the answer 200
  // and OK the proxy page is skipped, and exactly one request has reached the check server.
  wizard->AdvancePage(true);
  EXPECT_TRUE(wizard->connectionTested);
  EXPECT_EQ(kPageOrvaneAccount, PageIdOf(*wizard));
  EXPECT_EQ(1u, net.check.requests().size());

  // The check fails: the proxy page, whose Back runs no test.
  net.checkStatus = 503;
  net.checkBody = "maintenance";
  wizard->AdvancePage(false);
  EXPECT_EQ(kPageSetupStart, PageIdOf(*wizard));
  // Still one request: going back from the account page tested nothing, although the server would
  // by now answer with an error.
  EXPECT_EQ(1u, net.check.requests().size());
  wizard->AdvancePage(true);
  EXPECT_FALSE(wizard->connectionTested);
  EXPECT_EQ(kPageProxyConfigure, PageIdOf(*wizard));
  // The report opens with the heading and carries the HTTP status in square brackets. The details
  // window in the next test takes its title from that first line.
  EXPECT_NE(std::string::npos, std::string(wizard->connectionErrorReport).find("Connection Test Failed"));
  EXPECT_NE(std::string::npos, std::string(wizard->connectionErrorReport).find("Online check returned [503]"));
  Screenshot("wizard-proxy");
  wizard->AdvancePage(false);
  // Two requests so far, the successful one and the failed one; Back from the proxy page has added
  // none. The Next after this fails again and returns to the proxy page.
  EXPECT_EQ(2u, net.check.requests().size());
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageProxyConfigure, PageIdOf(*wizard));
  // Taken after the last direct check as the base for the proxy step. If the count has not moved
  // after the next successful test, that test did not go to the check server directly.
  const size_t checksBefore = net.check.requests().size();

  // The proxy with its credentials: the check goes through it, the service
  // takes the proxy, the account page follows.
  auto* page = Page<ProxyConfigurePage>(kPageProxyConfigure);
  FindNamed<wxTextCtrl>(page, "proxyServer")->SetValue(wxString(net.proxy.host()));
  FindNamed<wxTextCtrl>(page, "userName")->SetValue("user");
  FindNamed<wxTextCtrl>(page, "password")->SetValue("s3cret");
  wizard->AdvancePage(true);
  EXPECT_TRUE(wizard->connectionTested);
  EXPECT_EQ(kPageOrvaneAccount, PageIdOf(*wizard));
  EXPECT_EQ(checksBefore, net.check.requests().size());
  // Has to be fatal, because back() on an empty list is undefined behaviour.
  ASSERT_FALSE(net.proxy.requests().empty());
  // The last request is the one that counts, since an earlier one may have gone out without
  // credentials and been answered with 407.
  EXPECT_EQ("Basic dXNlcjpzM2NyZXQ=", net.proxy.requests().back().Header("Proxy-Authorization"));
  // Searched for rather than compared, because a request sent to a proxy carries the full URL as
  // its target, with scheme and host before the path.
  EXPECT_NE(std::string::npos, net.proxy.requests().back().target.find("/onlinecheck/check.txt"));
  // The accepted proxy has to arrive in two places: in the configuration given to the service, and
  // in the online check of this process, which would otherwise go on connecting directly.
  EXPECT_STREQ(("http://user:s3cret@" + net.proxy.host()).c_str(), manager.config->proxyServer.GetProxyURL());
  EXPECT_STREQ(("http://user:s3cret@" + net.proxy.host()).c_str(), TamberOnlineCheck::Instance().GetProxyServer());
  const int reconfigures = manager.CountCalls("Reconfigure");
  EXPECT_EQ(1, reconfigures);

  // The same proxy again is not sent to the service again.
  wizard->AdvancePage(false);
  // Back from the account page now leads to the proxy page, the page it was reached from, and not
  // to the start page as in the first half of the test.
  ASSERT_EQ(kPageProxyConfigure, PageIdOf(*wizard));
  wizard->AdvancePage(true);
  EXPECT_EQ(kPageOrvaneAccount, PageIdOf(*wizard));
  // The count is unchanged although the page was left forwards once more. Reconfigure follows a
  // change of the proxy, not each successful test.
  EXPECT_EQ(reconfigures, manager.CountCalls("Reconfigure"));

  // A proxy that cannot be reached: the report names its host only.
  wizard->AdvancePage(false);
  ASSERT_EQ(kPageProxyConfigure, PageIdOf(*wizard));
  const testenv::RefusedPort refusedPort;
  const std::string refused = "127.0.0.1:" + std::to_string(refusedPort.port());
  // Only the server is replaced. User name and password still hold the earlier entries, so the
  // failing proxy URL contains s3cret and the report has a real chance to leak it.
  FindNamed<wxTextCtrl>(page, "proxyServer")->SetValue(wxString(refused));
  wizard->AdvancePage(true);
  EXPECT_FALSE(wizard->connectionTested);
  EXPECT_EQ(kPageProxyConfigure, PageIdOf(*wizard));
  EXPECT_EQ(std::string::npos, std::string(wizard->connectionErrorReport).find("s3cret"));
  // Over all the failed tests together at most one box may have appeared: a failed connection is
  // told by moving to the proxy page, not by a dialog each time.
  EXPECT_TRUE(answers.seen.size() <= 1u);
}

TEST_F(SetupPagesTest, ErrorDetailsWindowOpensClosesAndReopens) {
  ShowOn(kPageProxyConfigure);
  // Set by hand so that no failing connection is needed. The first line is expected as the
  // window's title and the second in its text.
  wizard->connectionErrorReport = "Connection Test Failed\nxConnectFailed - refused";
  auto* page = Page<ProxyConfigurePage>(kPageProxyConfigure);
  // The second round shows that closing the window leaves the page able to open a new one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The event is built and handed to the page directly with the link's id, so the result does
    // not depend on where the link lies on the screen.
    wxHyperlinkEvent click(page, ProxyConfigurePage::kErrorDetailsId, "");
    page->GetEventHandler()->ProcessEvent(click);
    wxWindow* details = nullptr;
    // The window is searched among all top-level windows, as no parent is given. Waiting is needed
    // because it may appear only after further events have been handled.
    ASSERT_TRUE(PumpUntil([&] {
      details = wxWindow::FindWindowByName("dialogBox");
      return details != nullptr && details->IsShownOnScreen();
    }, 10));
    auto* dialog = dynamic_cast<wxDialog*>(details);
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ("Connection Test Failed", dialog->GetTitle());
    auto* text = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("logText", dialog));
    // When the text control does not carry the expected name, the last text control among the
    // dialog's direct children is taken instead.
    if (text == nullptr) {
      wxWindowList children = dialog->GetChildren();
      for (wxWindow* child : children) {
        if (auto* t = dynamic_cast<wxTextCtrl*>(child)) text = t;
      }
    }
    ASSERT_NE(nullptr, text);
    EXPECT_NE(wxNOT_FOUND, text->GetValue().Find("xConnectFailed - refused"));
    if (round == 0) Screenshot("wizard-proxy-details");
    dialog->Close();
    // The old window must be gone before the next round, or the search there would find it again
    // and pass without a new window having opened.
    ASSERT_TRUE(PumpUntil([] { return wxWindow::FindWindowByName("dialogBox") == nullptr; }, 10));
  }
}

// Builds the account list from pairs of nickname and access key. Entries are appended, so the
// first pair becomes entry 0 of the page's box, which is what the selection checks count on.
std::unique_ptr<FoundAwsAccountInfoList> AwsAccounts(std::vector<std::pair<const char*, const char*>> accounts) {
  auto list = std::make_unique<FoundAwsAccountInfoList>();
  for (const auto& [nickname, key] : accounts) {
    auto* info = new FoundAwsAccountInfo();
    info->nickname = nickname;
    info->accessKey = key;
    list->AddTail(info);
  }
  return list;
}

TEST_F(SetupPagesTest, AmazonPageTakesTypedSelectedAndEditedKeys) {
  // The page's answer ends up in page->account. The test goes back and forth between the controls
  // and that record, and each step starts from what the previous one left there, so the order of
  // the blocks matters.
  auto* page = Page<AmazonAccountPage>(kPageAmazonAccount);
  auto* combo = FindNamed<wxComboBox>(page, "accessKey");
  auto* secret = FindNamed<wxTextCtrl>(page, "secretKey");
  ASSERT_TRUE(combo && secret);
  EXPECT_TRUE(secret->HasFlag(wxTE_PASSWORD));
  // No accounts: the box shows the disk's key and what is typed counts.
  wizard->GetCurrentBucket()->accessKey = "AKDISK";
  page->TransferDataToWindow();
  EXPECT_EQ(0u, combo->GetCount());
  EXPECT_EQ("AKDISK", combo->GetValue());
  combo->SetValue("  AKTYPED ");
  secret->SetValue("  typed-secret ");
  page->TransferDataFromWindow();
  // Blanks around the key and the secret are removed. A typed key has no nickname of its own and
  // gets the default one.
  EXPECT_STREQ("AKTYPED", page->account.accessKey.GetValue());
  EXPECT_STREQ("My Amazon S3 Account", page->account.nickname.GetValue());
  EXPECT_STREQ("typed-secret", page->account.secretKey.GetValue());

  // Accounts: the entry of the page's key is selected; one without a
  // nickname is stored under the default nickname.
  wizard->SetAmazonAccounts(AwsAccounts({{"Home", "AKHOME"}, {"", "AKBLANK"}}));
  // The entry to select is found by the access key in the page's record: AKBLANK is the second
  // pair, hence selection 1 below.
  page->account.accessKey.SetValue("AKBLANK");
  page->TransferDataToWindow();
  EXPECT_EQ(1, combo->GetSelection());
  // A known secret is never put into the control, only this row of asterisks. Reading the page
  // back has to recognise the row, or the asterisks would be stored as the new secret.
  EXPECT_EQ("***************", secret->GetValue());
  page->TransferDataFromWindow();
  EXPECT_STREQ("AKBLANK", page->account.accessKey.GetValue());
  EXPECT_STREQ("My Amazon S3 Account", page->account.nickname.GetValue());
  // The placeholder and an emptied field keep the known secret.
  EXPECT_STREQ("typed-secret", page->account.secretKey.GetValue());
  secret->SetValue("");
  page->TransferDataFromWindow();
  EXPECT_STREQ("typed-secret", page->account.secretKey.GetValue());
  // Selected: its nickname and key.
  combo->SetSelection(0);
  page->TransferDataFromWindow();
  EXPECT_STREQ("Home", page->account.nickname.GetValue());
  EXPECT_STREQ("AKHOME", page->account.accessKey.GetValue());
  // A selected entry edited counts as typed.
  combo->SetValue("Home: AKHOME2");
  page->TransferDataFromWindow();
  // The whole text becomes the key, with "Home: " still in front. Text that matches no entry is
  // not taken apart into nickname and key.
  EXPECT_STREQ("Home: AKHOME2", page->account.accessKey.GetValue());
  EXPECT_STREQ("My Amazon S3 Account", page->account.nickname.GetValue());
  // No key matching: the first entry.
  page->account.accessKey.SetValue("AKNONE");
  page->TransferDataToWindow();
  // A selection is made even without a match, so with accounts present the box does not come up
  // empty.
  EXPECT_EQ(0, combo->GetSelection());
}

// Leaving forwards runs in stages: the question about missing keys, the credentials check, storing
// the account, then the search for disks. Each block makes one stage fail or succeed and looks at
// the call counts to see that the later ones did not run.
TEST_F(SetupPagesTest, AmazonPageChecksStoresAndSearchesOnlyGoingForward) {
  auto* page = Page<AmazonAccountPage>(kPageAmazonAccount);
  auto* combo = FindNamed<wxComboBox>(page, "accessKey");
  auto* secret = FindNamed<wxTextCtrl>(page, "secretKey");
  // The one pair of key and secret that the scripted service accepts. The stored account of the
  // same key below has another secret, which makes the later replacement visible.
  manager.awsKeys = {{"AKHOME", "home-secret"}};
  manager.config->amazonAccounts.Append(ConfigAmazonAccount::Create("Old", "AKHOME", "old-secret"));
  manager.config->amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "AKWORK", "work-secret"));
  WizardBucket* disk = wizard->GetCurrentBucket();
  int answer = wxID_OK;
  // Reads answer by reference at the moment a box appears, so assigning the variable changes the
  // reply to the next box without making a new driver.
  monitortest::ModalDialogDriver boxes([&](wxDialog& d) { return &d == wizard ? wxID_NONE : answer; });

  // Both empty: the question; Cancel stays, OK goes on without an account.
  disk->accessKey = "AKOLD";
  page->TransferDataToWindow();
  // Emptied after the disk's old key was loaded into it, so that the checks below can tell a
  // cleared key from one that was simply never set.
  combo->SetValue("");
  answer = wxID_CANCEL;
  EXPECT_FALSE(LeavePage(page, true));
  answer = wxID_OK;
  EXPECT_TRUE(LeavePage(page, true));
  // Going on without keys also clears the key the disk had before and sets the account type to 3,
  // no account chosen.
  EXPECT_STREQ("", disk->accessKey);
  EXPECT_EQ(3, disk->accountType);
  ASSERT_EQ(2u, boxes.seen.size());
  EXPECT_EQ("Key missing", boxes.seen[0].title);
  // Going back checks and stores nothing.
  EXPECT_TRUE(LeavePage(page, false));
  // Covers the two forward attempts as well: with both fields empty the service is not asked to
  // check anything.
  EXPECT_EQ(0, manager.CountCalls("CheckAmazonS3Credentials"));

  // Wrong secret: "Key Verification Error", no change.
  combo->SetValue("AKHOME");
  secret->SetValue("wrong");
  EXPECT_FALSE(LeavePage(page, true));
  EXPECT_EQ("Key Verification Error", boxes.seen.back().title);
  // The check comes before the configuration is touched, so refused keys leave the stored accounts
  // as they were.
  EXPECT_EQ(0, manager.CountCalls("Reconfigure"));

  // Right keys: stored in place of the account with that key, the disk is
  // the user's own, the disks are searched again.
  manager.foundDisks = {"old"};
  // The search runs only when this flag is set. Otherwise the forward step would pass without
  // GetBucketList, and the failure planted further down would never be reached.
  wizard->searchFlag = true;  // the login has been made
  secret->SetValue("home-secret");
  EXPECT_TRUE(LeavePage(page, true));
  EXPECT_EQ(1, manager.CountCalls("Reconfigure"));
  EXPECT_EQ(2, manager.config->amazonAccounts.GetCount());
  // Two accounts remain, but their order has changed: the old AKHOME account stood at the head and
  // was removed, and the new one was added after AKWORK.
  EXPECT_STREQ("AKWORK", manager.config->amazonAccounts.GetHead()->accessKey.GetValue());
  EXPECT_STREQ("home-secret", manager.config->GetSecretKeyForAccessKey("AKHOME"));
  EXPECT_STREQ("AKHOME", disk->accessKey);
  EXPECT_EQ(0, disk->accountType);
  EXPECT_EQ(1, manager.CountCalls("GetBucketList"));

  // A failed search keeps the user on the page with the error shown.
  manager.failures["GetBucketList"] = [] {
    // Carries status 403 and an S3 error body. The page looks at the code inside that body to
    // choose its text, so the general message "Request failed" does not decide what is shown.
    OVException e(xHTTPBadResult, "f", 1, "F", "xHTTPBadResult", "Request failed", 403, "",
                  "<Error><Code>InvalidAccessKeyId</Code><Message>no such key</Message></Error>");
    return e;
  };
  EXPECT_FALSE(LeavePage(page, true));
  auto* errorText = FindNamed<wxStaticText>(page, "errorText");
  EXPECT_TRUE(errorText->IsShown());
  EXPECT_NE(wxNOT_FOUND, errorText->GetLabel().Find("The Access Key ID you entered is not valid."));
  // Planted failures stay until removed. Without this the search would still fail in the block
  // below, where only the credentials check is meant to.
  manager.failures.clear();

  // A lost connection during the check: reported, and the page stays.
  ShowOn(kPageAmazonAccount);
  combo->SetValue("AKHOME");
  secret->SetValue("home-secret");
  manager.failures["CheckAmazonS3Credentials"] = Throws(xServiceTransport, "gone");
  // Earlier steps have already opened boxes, so the check is for exactly one more than now.
  const size_t seen = boxes.seen.size();
  // The wizard's own Next is used here instead of LeavePage, because the point is where the wizard
  // ends up when the check throws.
  wizard->AdvancePage(true);
  EXPECT_EQ(kPageAmazonAccount, PageIdOf(*wizard));
  EXPECT_EQ(seen + 1, boxes.seen.size());
}

TEST_F(SetupPagesTest, AmazonErrorTextsPerCode) {
  auto* page = Page<AmazonAccountPage>(kPageAmazonAccount);
  auto* errorText = FindNamed<wxStaticText>(page, "errorText");
  struct Case {
    const char* serverCode;
    const char* expected;
  };
  auto http = [](const char* code) {
    return OVException(xHTTPBadResult, "f", 1, "F", "xHTTPBadResult", "Request failed", 403, "",
                       (std::string("<Error><Code>") + code + "</Code><Message>Said so</Message></Error>").c_str());
  };
  // The first three codes have a fixed text of their own that ignores the server's message. Any
  // other code, here AccessDenied, gives the general sentence with the status in brackets,
  // followed by code and message.
  for (const Case& c : {Case{"NotSignedUp", "You are not signed up for S3"},
                        Case{"InvalidAccessKeyId", "The Access Key ID you entered is not valid."},
                        Case{"SignatureDoesNotMatch", "The Secret Key you entered is not valid."},
                        Case{"AccessDenied",
                             "Amazon S3 returned an error while trying to access your account (403)\nAccessDenied - "
                             "Said so"}}) {
    SCOPED_TRACE(c.serverCode);
    page->ShowAccountError(http(c.serverCode));
    EXPECT_NE(wxNOT_FOUND, errorText->GetLabel().Find(c.expected)) << errorText->GetLabel();
  }
  // An error without an HTTP answer has no server code to go by and is shown as the exception's
  // name and its details.
  page->ShowAccountError(OVException(xServiceTransport, "f", 1, "F", "xServiceTransport", nullptr, "gone"));
  EXPECT_NE(wxNOT_FOUND, errorText->GetLabel().Find("xServiceTransport - gone"));
  ShowOn(kPageAmazonAccount);
  // Shown again once the page is on screen, so that the picture contains the error area with a
  // wrapped text.
  page->ShowAccountError(http("SignatureDoesNotMatch"));
  Screenshot("wizard-amazon-error");
}

TEST_F(SetupPagesTest, AccountPageLogsInAndShowsWhyNot) {
  auto* page = Page<OrvaneAccountPage>(kPageOrvaneAccount);
  auto* email = FindNamed<wxTextCtrl>(page, "email");
  auto* password = FindNamed<wxTextCtrl>(page, "password");
  auto* errorText = FindNamed<wxStaticText>(page, "errorText");
  ASSERT_TRUE(email && password && errorText);
  EXPECT_TRUE(password->HasFlag(wxTE_PASSWORD));
  monitortest::ModalDialogDriver boxes([&](wxDialog& d) { return &d == wizard ? wxID_NONE : wxID_OK; });

  // Empty fields: nothing is sent.
  EXPECT_FALSE(LeavePage(page, true));
  ASSERT_EQ(1u, boxes.seen.size());
  EXPECT_EQ("Missing Information", boxes.seen[0].title);
  EXPECT_EQ("Please fill in all account information.", boxes.seen[0].message);
  EXPECT_EQ(0, manager.CountCalls("Login"));

  // A refused login: the service's code and message and the reset link.
  email->SetValue("  alice@example.com ");
  password->SetValue("   ");
  OVException refused(xAccountLoginFailed, "f", 1, "F", "xAccountLoginFailed", nullptr, "refused");
  // Code and message are set as separate fields, and the page puts them together as "(401):
  // Invalid user name or password" with a full stop of its own at the end.
  refused.serverCode = "401";
  refused.serverMessage = "Invalid user name or password";
  // Captured by value, so each login throws its own copy, and the original can be shown once more
  // at the end of the test.
  manager.failures["Login"] = [refused] { return refused; };
  EXPECT_FALSE(LeavePage(page, true));
  EXPECT_STREQ("alice@example.com", manager.config->loginAccount.userName.GetValue());
  // The user name loses its outer blanks, and three blanks as password arrive as an empty one.
  // Both are already in the configuration although the login was refused.
  EXPECT_STREQ("", manager.config->loginAccount.password.GetValue());
  EXPECT_TRUE(errorText->IsShown());
  EXPECT_NE(wxNOT_FOUND, errorText->GetLabel().Find("Error logging in to your account (401): Invalid user name or password."));
  auto* reset = dynamic_cast<wxHyperlinkCtrl*>(wxWindow::FindWindowByLabel("Reset your Orvane password", page));
  ASSERT_NE(nullptr, reset);
  EXPECT_TRUE(reset->IsShown());
  // Only the path and the query are compared, so the check does not depend on the host the link
  // points to.
  EXPECT_NE(wxNOT_FOUND, reset->GetURL().Find("/redir.ashx?urlindex=passwordreset"));

  // Another copy holding the ports: the network text without the link.
  manager.failures["Login"] = Throws(xBindSocketFailed, "port in use");
  EXPECT_FALSE(LeavePage(page, true));
  EXPECT_NE(wxNOT_FOUND, errorText->GetLabel().Find("Orvane was unable to open the necessary network connections."));
  // The pointer found after the refused login is still good: the link is hidden, not removed, when
  // an error has nothing to do with the password.
  EXPECT_FALSE(reset->IsShown());
  // As wide as its wrapped lines: measured unwrapped it widened the page
  // past the screen.
  EXPECT_LE(errorText->GetMinSize().x, page->FromDIP(410));
  ShowOn(kPageOrvaneAccount);
  page->ShowLoginError(refused);
  Screenshot("wizard-account-error");
  // Measured a second time with the page on screen and the long login text in place. FromDIP turns
  // the 410 units into pixels of the display in use, so the limit also holds on a scaled screen.
  EXPECT_LE(errorText->GetMinSize().x, page->FromDIP(410));
  manager.failures.clear();
}

TEST_F(SetupPagesTest, UsagePageOffersOnlyWhatTheDiskPermits) {
  auto* page = Page<UsageSelectionPage>(kPageUsageSelection);
  WizardBucket* disk = wizard->GetCurrentBucket();
  auto* backup = FindNamed<wxCheckBox>(page, "Automatic Backup");
  auto* drive = FindNamed<wxCheckBox>(page, "Network Drive");
  auto* sync = FindNamed<wxCheckBox>(page, "Sync");
  ASSERT_TRUE(backup && drive && sync);
  // The disk's properties, then what the page must make of them. Format 2 allows sync and format 0
  // does not; access 3 permits everything and access 1 only the network drive; disabled holds the
  // bits of features switched off.
  struct Case {
    const char* what;
    int format;
    int access;
    int disabled;
    bool backupShown, driveShown, syncShown, backupTicked;
  };
  for (const Case& c : {Case{"everything", 2, 3, 0, true, true, true, true},
                        Case{"Compatible: no sync", 0, 3, 0, true, true, false, true},
                        Case{"read only: the drive alone", 2, 1, 0, false, true, false, false},
                        Case{"sync disabled", 2, 3, kDisabledSync, true, true, false, true}}) {
    SCOPED_TRACE(c.what);
    // Clears the choices kept from the round before, so that each case looks like a first visit.
    // Only then does the page tick backup by itself.
    page->rememberedBackup = page->rememberedNetworkDrive = page->rememberedSync = false;
    disk->format = c.format;
    disk->access = c.access;
    disk->disabledFeatures = c.disabled;
    page->TransferDataToWindow();
    // Box, heading and text share a parent that is shown or hidden as a whole. IsShown tells that
    // window's own state, so this works although the wizard is not on the screen.
    EXPECT_EQ(c.backupShown, backup->GetParent()->IsShown());
    EXPECT_EQ(c.driveShown, drive->GetParent()->IsShown());
    EXPECT_EQ(c.syncShown, sync->GetParent()->IsShown());
    // On a first visit backup is ticked wherever it is offered. On the read-only disk it is hidden
    // and must also be off, or the wizard would set up a backup the user never saw.
    EXPECT_EQ(c.backupTicked, backup->GetValue());
  }
  // Coming back shows the earlier choices and does not tick backup again.
  disk->format = 2;
  disk->access = 3;
  disk->disabledFeatures = 0;
  page->TransferDataToWindow();
  backup->SetValue(false);
  sync->SetValue(true);
  page->TransferDataFromWindow();
  EXPECT_FALSE(disk->WantsBackup());
  EXPECT_TRUE(disk->WantsSync());
  page->TransferDataToWindow();
  // A first visit would tick backup here. That it stays off shows that the page remembers a
  // deliberate no and does not mistake it for having no answer yet.
  EXPECT_FALSE(backup->GetValue());
  EXPECT_TRUE(sync->GetValue());
  // Clicking a heading toggles its box.
  wxCommandEvent click(wxEVT_BUTTON, UsageSelectionPage::kNetworkDriveId);
  // The heading is a button with its own id, and the event is sent to the page without a real
  // click. The drive box was off until now, so one click turns it on.
  page->GetEventHandler()->ProcessEvent(click);
  EXPECT_TRUE(drive->GetValue());
  ShowOn(kPageUsageSelection);
  Screenshot("wizard-usage");
}

TEST_F(SetupPagesTest, AUsagePageWithOnlyBackupPassesItselfBy) {
  WizardBucket* disk = wizard->GetCurrentBucket();
  // With both bits set backup is the only use left, so there is nothing for the user to choose on
  // the page.
  disk->disabledFeatures = kDisabledNetworkDrive | kDisabledSync;
  ShowOn(kPageSetupStart);
  // Shown going forward: passed by with backup chosen.
  wizard->ShowPage(wizard->GetPageById(kPageUsageSelection), true);
  EXPECT_TRUE(disk->WantsBackup());
  // The single ShowPage call ends on the schedule page: the usage page chooses backup and moves on
  // while it is being shown.
  EXPECT_EQ(kPageBackupSchedule, PageIdOf(*wizard));
  // Back from the schedule page: passed by going back too.
  wizard->AdvancePage(false);
  // The direction has to be respected. If the page always moved forwards, Back from the schedule
  // page would return to the schedule page and the user could not get past it.
  EXPECT_EQ(kPageSetupStart, PageIdOf(*wizard));
}

}  // namespace
