// The first-time wizard against the set-up of the run command
// (scripts/run-service.sh, as the README gives it: its service, its
// stand-ins, its host switches, on the test run's object store), in this
// process on a private display. The configuration is removed as the
// configure dialog's "Remove Configuration" does it, which leaves the
// service's defaults (SSL on); the wizard then signs in to the demo account
// and creates a new disk on the account the maker manages. The disk reaches
// the local store in the scheme the store speaks, so Finish completes.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/GenericConfiguration.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/app/UpdateCheck.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/tests/support/ScreenGrab.h"
#include "monitor/wizards/DiskPages.h"
#include "monitor/wizards/OVMSetupWizard.h"
#include "monitor/wizards/SetupPages.h"
#include "net/TamberOnlineCheck.h"
#include "net/TamberUpdater.h"
#include "net/TamberWebServices.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/StandIn.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/ServiceTestSupport.h"

namespace {

using servicetest::ChildProcess;

std::string WithoutLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int PageOf(OVMWizard& wizard) {
  auto* page = dynamic_cast<OVMWizardPage*>(wizard.GetCurrentPage());
  return page == nullptr ? 0 : page->GetPageId();
}

template <class T>
T* NamedIn(wxWindow* parent, const char* name) {
  return dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
}

// The texts of window's labels and fields, and of theirs.
std::string TextsIn(wxWindow& window) {
  std::string text;
  for (wxWindow* child : window.GetChildren()) {
    if (auto* label = dynamic_cast<wxStaticText*>(child)) text += std::string(label->GetLabel().utf8_str()) + " | ";
    if (auto* field = dynamic_cast<wxTextCtrl*>(child)) text += std::string(field->GetValue().utf8_str()) + " | ";
    text += TextsIn(*child);
  }
  return text;
}

// What a box said: its title and message.
std::string BoxText(wxDialog& d) {
  std::string text = std::string(d.GetTitle().utf8_str()) + ": ";
  if (auto* box = dynamic_cast<wxMessageDialogBase*>(&d)) {
    text += std::string((box->GetMessage() + " " + box->GetExtendedMessage()).utf8_str());
  }
  return text + TextsIn(d);
}

class RunCommandWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << missing << " is not installed";
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    ASSERT_TRUE(env.loaded) << env.error;
    if (!testenv::HaveTool("swift")) GTEST_SKIP() << "the run command needs the store's client, swift";
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    savedRuntime_ = runtime != nullptr ? runtime : "";
    hadRuntime_ = runtime != nullptr;
  }

  void TearDown() override {
    proxy_.reset();
    ResetTransport();
    TamberOnlineCheck::SetCheckHost(nullptr);
    OVWebServices::SetAccountServiceHost(nullptr);
    TamberUpdater::SetUpdateHost(nullptr);
    if (hadRuntime_) {
      setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    if (run_ != nullptr && run_->Running()) {
      run_->Signal(SIGINT);
      run_->Wait(180);
    }
    // The demo disk and the disk the wizard made.
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    const std::string swift = "swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " +
                              testenv::ShellQuote(env.SwiftUser()) + " -K " + testenv::ShellQuote(env.SwiftKey());
    for (const std::string& made : made_) {
      const size_t slash = made.find('/');
      if (slash == std::string::npos) continue;
      testenv::RunCommand(swift + " delete --prefix " + testenv::ShellQuote(made.substr(slash + 1) + "/") + " " +
                          testenv::ShellQuote(made.substr(0, slash)) + " >/dev/null 2>&1");
    }
  }

  // The run command on its own folder, until its service runs.
  void StartTheRunCommand() {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    const testenv::CommandResult md5 =
        testenv::RunCommand("(printf %s " + testenv::ShellQuote(env.S3AccessKey()) + " | md5sum)");
    ASSERT_GE(md5.output.size(), 32u) << md5.output;
    made_.push_back("ov2-" + md5.output.substr(0, 32) + "-us/" + demoDisk_);
    const std::string program = servicetest::MonitorBinary();
    run_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/bash", std::string(ORVANE_SOURCE_ROOT) + "/scripts/run-service.sh",
                                 program.substr(0, program.rfind('/'))},
        std::vector<std::string>{"ORVANE_RUN_DIR=" + runDir_, "ORVANE_SERVICE_PORT=" + std::to_string(port_),
                                 "ORVANE_LISTEN_PORT=" + std::to_string(servicetest::UnusedLoopbackPort()),
                                 "ORVANE_DEMO_DISK=" + demoDisk_, "ORVANE_DEMO_BACKUP=0"},
        work_.path());
    const std::string status = runDir_ + "/xdg/runtime/orvane/.orvane.service.status";
    ASSERT_TRUE(servicetest::WaitUntil(
        [&] { return servicetest::StatusField(status, "text") == "running" || !run_->Running(); }, 300, 250))
        << run_->Stderr();
    ASSERT_TRUE(run_->Running()) << run_->Stderr();
    // The set-up's own session (the new disk's key file) ends before this
    // one takes the manager.
    ASSERT_TRUE(servicetest::WaitUntil(
        [&] { return run_->Stderr().find("the new disk's key file is made") != std::string::npos; }, 120))
        << run_->Stderr();
  }

  // This process as a monitor of that service: its run-time folder for the
  // token, its stand-ins for the wizard's own calls, the store's
  // certificate, which the stand-ins present.
  void ConnectAsTheMonitor() {
    setenv("XDG_RUNTIME_DIR", (runDir_ + "/xdg/runtime").c_str(), 1);
    ASSERT_TRUE(standin::InstallStoreCA()) << "the object store's certificate could not be installed";
    const std::string standins = runDir_ + "/standins/";
    const std::string check = "127.0.0.1:" + testenv::ReadWholeFile(standins + "check.port");
    const std::string account = "localhost:" + testenv::ReadWholeFile(standins + "account.port");
    TamberOnlineCheck::SetCheckHost(WithoutLineEnds(check).c_str());
    OVWebServices::SetAccountServiceHost(WithoutLineEnds(account).c_str());
    SetTransportAddress("127.0.0.1", port_);
    OVManagerProxy::SayHello("");
    proxy_ = std::make_unique<OVManagerProxy>(&sink_);
    proxy_->Retain();
  }

  // The value of a host switch the run command gave its service, "" when
  // it gave none.
  std::string HostSwitch(const std::string& name) {
    std::ifstream in(runDir_ + "/xdg/data/orvane/registry/machine.reg");
    const std::regex line("V \"" + name + "\" 1 s\"(.*)\"");
    std::string value;
    std::smatch found;
    for (std::string text; std::getline(in, text);) {
      if (std::regex_match(text, found, line)) value = found[1];
    }
    return value;
  }

  testenv::TempDir work_;
  const std::string runDir_ = work_.path() + "/run";
  const std::string demoDisk_ = objectstore::UniqueBucketName();
  const int port_ = servicetest::UnusedLoopbackPort();
  std::unique_ptr<ChildProcess> run_;
  std::vector<std::string> made_;
  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
  std::string savedRuntime_;
  bool hadRuntime_ = false;
};

TEST_F(RunCommandWizardTest, ANewManagedDiskFinishesAgainstTheRunCommandsStore) {
  ASSERT_NO_FATAL_FAILURE(StartTheRunCommand());
  ASSERT_NO_FATAL_FAILURE(ConnectAsTheMonitor());
  // "Remove Configuration": the service's defaults, the old settings kept
  // aside, then the wizard.
  std::unique_ptr<GlobalConfig> empty = proxy_->GetEmptyConfiguration();
  EXPECT_TRUE(empty->useSSL.GetValue()) << "the defaults ask for SSL";
  proxy_->SetConfig(std::move(empty));
  proxy_->BackupConfig();

  std::string diskName = "wiz-" + demoDisk_.substr(demoDisk_.size() > 30 ? demoDisk_.size() - 30 : 0);
  while (!diskName.empty() && diskName.back() == '-') diskName.pop_back();
  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  ProxyWizardManager manager(*proxy_);
  OVMFirstTimeSetupWizard* wizard = CreateFirstTimeSetupWizard(nullptr, &manager);
  ASSERT_NE(nullptr, wizard);
  std::string boxes;
  monitortest::ModalDialogDriver driver([&](wxDialog& d) {
    if (&d == wizard) return static_cast<int>(wxID_NONE);
    boxes += BoxText(d) + "\n";
    // On without keys of one's own: the disk goes on the managed account.
    if (d.GetTitle() == "Key missing") return static_cast<int>(wxID_OK);
    return static_cast<int>(wxID_YES);
  });
  wizard->Show();
  wizard->ShowPage(wizard->GetPageById(kPageSetupStart), true);
  // The network test passes against the run command's online check.
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageOrvaneAccount, PageOf(*wizard)) << boxes << wizard->connectionErrorReport;
  auto* account = wizard->GetPageById(kPageOrvaneAccount);
  NamedIn<wxTextCtrl>(account, "email")->SetValue("demo@orvane.test");
  NamedIn<wxTextCtrl>(account, "password")->SetValue("demo password");
  wizard->AdvancePage(true);
  // The demo account has given the service the store's keys; the page
  // asks for keys of the user's own, which the managed account needs not.
  ASSERT_EQ(kPageAmazonAccount, PageOf(*wizard)) << boxes;
  wizard->AdvancePage(true);
  // Disks the managed account holds already are offered first (the page
  // passes itself by when there are none): a new one instead.
  if (PageOf(*wizard) == kPageExistingBuckets) {
    auto* existing = dynamic_cast<ExistingBucketsPage*>(wizard->GetCurrentPage());
    ASSERT_NE(nullptr, existing);
    existing->createNew->SetValue(true);
    wxCommandEvent chosen(wxEVT_RADIOBUTTON, ExistingBucketsPage::kCreateNewId);
    chosen.SetEventObject(existing->createNew);
    existing->createNew->GetEventHandler()->ProcessEvent(chosen);
    wizard->AdvancePage(true);
  }
  ASSERT_EQ(kPageCreateBucket, PageOf(*wizard)) << boxes;

  auto* create = dynamic_cast<CreateBucketPage*>(wizard->GetCurrentPage());
  ASSERT_NE(nullptr, create);
  EXPECT_EQ("Orvane Managed Account", create->accountText->GetLabel());
  create->name->Enable();
  create->name->SetValue(wxString::FromUTF8(diskName));
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageUsageSelection, PageOf(*wizard)) << boxes << run_->Stderr();
  // No use yet: straight to the last page.
  for (const char* use : {"Automatic Backup", "Network Drive", "Sync"}) {
    if (auto* box = NamedIn<wxCheckBox>(wizard->GetCurrentPage(), use)) box->SetValue(false);
  }
  wizard->AdvancePage(true);
  ASSERT_EQ(kPageComplete, PageOf(*wizard)) << boxes;
  monitortest::ScreenshotIfAsked("runcommand-wizard-last-page");
  boxes.clear();
  EXPECT_EQ(OVMWizard::kFinishDone, wizard->Finish()) << boxes;
  EXPECT_EQ("", boxes) << "no error on the way";
  wizard->Destroy();

  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_NE(nullptr, active);
  ASSERT_EQ(1, active->buckets.GetCount());
  BucketConfig* added = active->buckets.GetHead();
  const std::string name = static_cast<const char*>(added->bucketName.GetValue());
  made_.push_back(name);
  EXPECT_NE(std::string::npos, name.find("/" + diskName)) << name;
  EXPECT_EQ(std::string::npos, run_->Stderr().find("xSSLConnectFailed")) << run_->Stderr();
}

// "Check for Updates..." in the same set-up: the update feed the run command
// names answers, and the program is found up to date, which is no error.
TEST_F(RunCommandWizardTest, CheckForUpdatesFindsTheProgramUpToDate) {
  ASSERT_NO_FATAL_FAILURE(StartTheRunCommand());
  ASSERT_NO_FATAL_FAILURE(ConnectAsTheMonitor());
  const std::string feed = HostSwitch("UpdateService");
  ASSERT_FALSE(feed.empty()) << testenv::ReadWholeFile(runDir_ + "/xdg/data/orvane/registry/machine.reg");
  TamberUpdater::SetUpdateHost(feed.c_str());
  std::mutex lock;
  std::vector<std::string> told;
  GenericConfiguration settings;
  UpdateCheck check(settings, [&](const std::string& text, bool isError) {
    std::lock_guard<std::mutex> hold(lock);
    told.push_back((isError ? "error: " : "") + text);
  });
  check.CheckNow(nullptr);
  for (int i = 0; i < 1200 && check.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(check.IsRunning()) << "the check did not end within 60 s";
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(std::vector<std::string>{"Orvane is up to date!"}, told);
}

}  // namespace
