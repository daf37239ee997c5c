// The configure dialog in this process on a private display, over the
// recording manager: the fixture opens it, reads its tree as indented
// labels and answers the message boxes it raises from a script.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include "config/GenericConfiguration.h"

#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/ConfigurePanels.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/configure/SettingsPages.h"
#include "monitor/configure/tests/support/RecordingConfigureManager.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"

namespace configuretest {

using monitortest::PumpUntil;
using monitortest::Settle;

class ConfigureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
    if (HasFatalFailure()) return;
    GetConfigureSettings() = ConfigureSettings();
    GetConfigureSettings().requestFastEventPolling = [this] { ++fastPolls; };
    GetConfigureSettings().setNotificationsEnabled = [this](bool on) { notifications = on ? 1 : 0; };
    GetConfigureSettings().portableMode = [] { return false; };
  }
  void TearDown() override {
    if (dialog != nullptr) {
      dialog->Destroy();
      Settle();
    }
    GetConfigureSettings() = ConfigureSettings();
  }

  // Opens the dialog over the manager's configuration; the lister's answer
  // is awaited when online.
  OVMConfigureDialog* Open() {
    dialog = OVMConfigureDialog::Create(nullptr, wxID_ANY, "Orvane Configuration", wxDefaultPosition, wxDefaultSize,
                                        wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialogBox");
    dialog->Init(&manager);
    dialog->Show();
    WaitForLister();
    return dialog;
  }

  void WaitForLister() {
    if (!dialog->online) return;
    PumpUntil([&] { return manager.Called("GetBucketList"); }, 10);
    Settle();
  }

  // The tree as lines, two spaces per level.
  std::vector<std::string> Tree() {
    std::vector<std::string> lines;
    wxTreeCtrl* tree = dialog->tree();
    Walk(tree, tree->GetRootItem(), 0, lines);
    return lines;
  }

  // The shown page's title ("Welcome to Orvane" for the welcome page).
  std::string PageTitle() {
    wxWindow* title = wxWindow::FindWindowByName("pageTitle", dialog->currentPanel());
    return title == nullptr ? "" : std::string(title->GetLabel().utf8_str());
  }

  std::string SelectedLabel() {
    wxTreeItemId item = dialog->tree()->GetSelection();
    if (!item.IsOk() || item == dialog->tree()->GetRootItem()) return "";
    return std::string(dialog->tree()->GetItemText(item).utf8_str());
  }

  // Selects the first item labelled label, as a click does.
  bool Select(const std::string& label) {
    wxTreeItemId found = Find(dialog->tree()->GetRootItem(), label);
    if (!found.IsOk()) return false;
    dialog->tree()->SelectItem(found);
    Settle();
    return true;
  }

  template <class Page>
  Page* Shown() {
    return dynamic_cast<Page*>(dialog->currentPanel());
  }

  monitortest::InProcessDesktop desktop_;
  RecordingConfigureManager manager;
  OVMConfigureDialog* dialog = nullptr;
  int fastPolls = 0;
  int notifications = -1;

 private:
  void Walk(wxTreeCtrl* tree, const wxTreeItemId& item, int depth, std::vector<std::string>& lines) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk();
         child = tree->GetNextChild(item, cookie)) {
      lines.push_back(std::string(depth * 2, ' ') + std::string(tree->GetItemText(child).utf8_str()));
      Walk(tree, child, depth + 1, lines);
    }
  }
  wxTreeItemId Find(const wxTreeItemId& start, const std::string& label) {
    wxTreeCtrl* tree = dialog->tree();
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(start, cookie); child.IsOk();
         child = tree->GetNextChild(start, cookie)) {
      if (std::string(tree->GetItemText(child).utf8_str()) == label) return child;
      wxTreeItemId below = Find(child, label);
      if (below.IsOk()) return below;
    }
    return wxTreeItemId();
  }
};

}  // namespace configuretest
