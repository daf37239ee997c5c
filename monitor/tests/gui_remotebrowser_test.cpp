// The online-disk folder browser in this process on a private display
// against the program itself (OrvaneMonitor --service over a 2.0 disk of
// the local object store): the disk's folders as the service lists them,
// read as the keyboard opens them and while searching a path; the chosen
// path; a service killed while the browser is open shows the listing error
// and leaves the folder closed. The share login is also tried against the
// service, which connects no shares here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/dialogs/BucketBrowser.h"
#include "monitor/dialogs/NetworkShareConversion.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/DiskServiceTest.h"

namespace {

using monitortest::PumpUntil;
using monitortest::PressKey;

std::vector<std::string> LabelsBelow(wxTreeCtrl* tree, const wxTreeItemId& item) {
  std::vector<std::string> labels;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
    labels.push_back(std::string(tree->GetItemText(child).utf8_str()));
  }
  return labels;
}

// Ends every other modal dialog that opens while it lives, keeping titles.
class ErrorCloser : public wxTimer {
 public:
  explicit ErrorCloser(wxDialog* own) : own_(own) { Start(100); }
  void Notify() override {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxDialog*>(window);
      if (dialog != nullptr && dialog != own_ && dialog->IsModal()) {
        titles.push_back(std::string(dialog->GetTitle().utf8_str()));
        dialog->EndModal(wxID_OK);
        return;
      }
    }
  }
  std::vector<std::string> titles;

 private:
  wxDialog* own_;
};

class RemoteBrowserTest : public servicetest::DiskServiceTest {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool())
      GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
    DiskServiceTest::SetUp();
  }

  void TearDown() override {
    proxy_.reset();
    ResetTransport();
    DiskServiceTest::TearDown();
  }

  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
};

TEST_F(RemoteBrowserTest, TheDisksFoldersFromTheService) {
  advtest::ReportingFailures([&] {
    advtest::AdvClient writer(*site_, servicetest::kDiskPassword);
    for (const char* folder : {"/Photos/2010/summer", "/Photos/2011", "/Music"}) {
      writer->CreateDirectoryRecursive(folder, 0);
    }
  });
  if (HasFailure()) return;
  StartDaemon();
  if (HasFatalFailure()) return;
  SetTransportAddress("127.0.0.1", port_);
  OVManagerProxy::SayHello("");
  proxy_ = std::make_unique<OVManagerProxy>(&sink_);
  proxy_->Retain();
  proxy_->SetConfig(NewConfig());
  proxy_->Startup();
  ASSERT_TRUE(proxy_->IsConfigured());

  monitortest::InProcessDesktop desktop;
  desktop.Start();
  if (HasFatalFailure()) return;
  {
    BucketBrowserDialog dialog(nullptr, wxID_ANY, "Choose Remote Folder", "Choose the remote folder.",
                               wxDefaultPosition, wxSize(420, 420));
    dialog.Init(proxy_.get(), bucketID_);
    BucketBrowserTreeCtrl* tree = dialog.tree;
    const wxTreeItemId root = tree->GetRootItem();
    std::vector<std::string> top = LabelsBelow(tree, root);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"Music", "Photos"}));
    dialog.Show();

    // The keyboard opens Photos: its folders come from the service.
    wxTreeItemIdValue cookie;
    wxTreeItemId photos;
    for (wxTreeItemId child = tree->GetFirstChild(root, cookie); child.IsOk(); child = tree->GetNextChild(root, cookie)) {
      if (tree->GetItemText(child) == "Photos") photos = child;
    }
    ASSERT_TRUE(photos.IsOk());
    tree->SelectItem(photos);
    PressKey(tree, WXK_RIGHT);
    ASSERT_TRUE(PumpUntil([&] { return tree->IsExpanded(photos); }));
    std::vector<std::string> below = LabelsBelow(tree, photos);
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (std::vector<std::string>{"2010", "2011"}));

    // A search reads /Photos/2010 on its way; the found folder chosen.
    const wxTreeItemId summer = tree->SearchForPath(root, "/Photos/2010/summer");
    ASSERT_TRUE(summer.IsOk());
    tree->SelectItem(summer);
    EXPECT_EQ(dialog.GetSelectedPath(), "/Photos/2010/summer");

    // The service connects no shares here: every form of the name fails and
    // the typed name stays.
    CStr name("root");
    EXPECT_FALSE(NetAddConnectionSmart(proxy_.get(), "\\\\files\\backup", name, "pw"));
    EXPECT_STREQ(name, "root");

    // The service killed: opening Music shows the listing error and leaves
    // the folder without children.
    ASSERT_TRUE(daemon_->Signal(SIGKILL));
    daemon_->Wait(60);
    wxTreeItemId music;
    for (wxTreeItemId child = tree->GetFirstChild(root, cookie); child.IsOk(); child = tree->GetNextChild(root, cookie)) {
      if (tree->GetItemText(child) == "Music") music = child;
    }
    ASSERT_TRUE(music.IsOk());
    {
      ErrorCloser closer(&dialog);
      tree->SelectItem(music);
      PressKey(tree, WXK_RIGHT);
      ASSERT_TRUE(PumpUntil([&] { return !closer.titles.empty(); }, 60));
      EXPECT_EQ(closer.titles, (std::vector<std::string>{"Orvane Error"}));
    }
    EXPECT_EQ(tree->GetChildrenCount(music, true), 0u);
    dialog.Hide();
  }
}

}  // namespace
