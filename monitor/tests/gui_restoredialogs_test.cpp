// The restore dialogs' windows in this process on a private display, driven
// by keys: the remote folder chooser over the service's own folder calls
// (a Linux service: the root is "/"), walking into a folder, going up, new
// folders made and refused, a folder gone while shown, and a chooser whose
// service cannot say its platform; the restore options' two boxes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/OrvaneManager.h"
#include "monitor/dialogs/OVMRemoteFolderChooserDialog.h"
#include "monitor/dialogs/RestoreOptionsDialog.h"
#include "monitor/tests/support/InProcessDesktop.h"

namespace {

bool PumpUntil(const std::function<bool()>& done, int seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    wxYield();
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

void Settle() {
  for (int i = 0; i < 30; ++i) {
    wxYield();
    usleep(10000);
  }
}

void Screenshot(const std::string& name) {
  ::mkdir("screenshots", 0755);
  testenv::RunCommand("import -window root screenshots/" + name + ".png >/dev/null 2>&1");
}

void Key(wxWindow* window, int key) {
  window->SetFocus();
  Settle();
  wxUIActionSimulator input;
  input.Char(key);
}

// Answers the modal windows that open while it lives: the toolkit's message
// boxes (OK, their title and text kept), the text entry (the next queued
// name, or Cancel when none is left) and any other dialog but own (OK, its
// title kept).
class ModalAnswerer : public wxTimer {
 public:
  explicit ModalAnswerer(wxDialog* own) : own_(own) { Start(100); }

  void Notify() override {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      GtkWidget* widget = GTK_WIDGET(w->data);
      if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
      gchar* text = nullptr;
      g_object_get(widget, "text", &text, nullptr);
      const gchar* title = gtk_window_get_title(GTK_WINDOW(widget));
      boxes.push_back({title != nullptr ? title : "", text != nullptr ? text : ""});
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
      g_list_free(windows);
      return;
    }
    g_list_free(windows);
    for (wxWindow* window : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxDialog*>(window);
      if (dialog == nullptr || dialog == own_ || !dialog->IsModal()) continue;
      if (auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog)) {
        ++prompts;
        if (names.empty()) {
          entry->EndModal(wxID_CANCEL);
        } else {
          entry->SetValue(wxString::FromUTF8(names.front()));
          names.pop_front();
          entry->EndModal(wxID_OK);
        }
      } else {
        dialogs.push_back(std::string(dialog->GetTitle().utf8_str()));
        dialog->EndModal(wxID_OK);
      }
      return;
    }
  }

  struct Box {
    std::string title;
    std::string text;
    bool operator==(const Box&) const = default;
  };
  std::deque<std::string> names;
  int prompts = 0;
  std::vector<Box> boxes;
  std::vector<std::string> dialogs;

 private:
  wxDialog* own_;
};

std::vector<std::string> Rows(wxListCtrl* list) {
  std::vector<std::string> rows;
  for (long i = 0; i < list->GetItemCount(); ++i) rows.push_back(std::string(list->GetItemText(i).utf8_str()));
  return rows;
}

std::vector<std::string> PathBox(wxComboBox* box) {
  std::vector<std::string> entries;
  for (unsigned i = 0; i < box->GetCount(); ++i) entries.push_back(std::string(box->GetString(i).utf8_str()));
  return entries;
}

// The path's folder names from the root down.
std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The service's own folder calls, as it answers them for a Linux computer.
RemoteFolderCalls ServiceCalls() {
  RemoteFolderCalls calls;
  calls.getPlatform = [] { return OrvaneManager::GetPlatform(); };
  calls.listFolder = [](const char* path, bool includeFiles) {
    return OrvaneManager::GetLocalDirectoryListing(path, includeFiles);
  };
  calls.createFolder = [](const char* path) { return OrvaneManager::CreateLocalDirectory(path); };
  return calls;
}

class RestoreWindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool())
      GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
    desktop_.Start();
  }

  // Opens row name of the chooser's list with the Enter key and waits for
  // the listing of that folder.
  void OpenByKey(OVMRemoteFolderChooserDialog& chooser, const std::string& name) {
    wxListCtrl* list = chooser.folderList();
    const long row = list->FindItem(-1, wxString::FromUTF8(name));
    ASSERT_GE(row, 0) << name << " not among " << testing::PrintToString(Rows(list));
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    Key(list, WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return chooser.pathBox()->GetString(0) == wxString::FromUTF8(name); })) << name;
  }

  monitortest::InProcessDesktop desktop_;
};

TEST_F(RestoreWindowsTest, RemoteChooserWalksAndMakesTheServicesFolders) {
  if (HasFatalFailure()) return;
  testenv::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("a/b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("gone").c_str(), 0755), 0);
  testenv::RunCommand("echo x > " + dir.file("file.txt"));
  const std::vector<std::string> parts = Parts(dir.path());
  ASSERT_FALSE(parts.empty());

  OVMRemoteFolderChooserDialog chooser(ServiceCalls(), nullptr, wxID_ANY, "Select restore directory",
                                       "Choose a remote directory to restore to:", wxDefaultPosition,
                                       wxSize(400, 400));
  chooser.Show();
  // The root of a Linux service: "/", the service's name alone in the path
  // box, nowhere to go up to.
  ASSERT_TRUE(PumpUntil([&] { return chooser.folderList()->GetItemCount() > 0; }));
  EXPECT_EQ(chooser.GetPath(), "/");
  EXPECT_EQ(PathBox(chooser.pathBox()), std::vector<std::string>{""});
  EXPECT_FALSE(chooser.upButton()->IsEnabled());

  for (const std::string& part : parts) {
    OpenByKey(chooser, part);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(chooser.GetPath(), wxString::FromUTF8(dir.path()));
  // Folders only, the file left out.
  std::vector<std::string> rows = Rows(chooser.folderList());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "gone"}));
  // The current folder first, its ancestors upwards, the service last.
  std::vector<std::string> expectedBox(parts.rbegin(), parts.rend());
  expectedBox.push_back("");
  EXPECT_EQ(PathBox(chooser.pathBox()), expectedBox);
  EXPECT_TRUE(chooser.upButton()->IsEnabled());
  Settle();
  Screenshot("remote_chooser");

  // Into a, then back by the path box's second entry and by the up button.
  OpenByKey(chooser, "a");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Rows(chooser.folderList()), std::vector<std::string>{"b"});
  chooser.pathBox()->SetSelection(1);
  wxCommandEvent picked(wxEVT_COMBOBOX, OVMRemoteFolderChooserDialog::kPathBoxId);
  picked.SetInt(1);
  chooser.pathBox()->GetEventHandler()->ProcessEvent(picked);
  EXPECT_EQ(chooser.GetPath(), wxString::FromUTF8(dir.path()));
  OpenByKey(chooser, "a");
  if (HasFatalFailure()) return;
  wxCommandEvent up(wxEVT_BUTTON, OVMRemoteFolderChooserDialog::kUpButtonId);
  chooser.upButton()->GetEventHandler()->ProcessEvent(up);
  EXPECT_EQ(chooser.GetPath(), wxString::FromUTF8(dir.path()));

  // New folders: names that would leave the folder are refused with the
  // box, the name asked again; an existing folder is refused by the
  // service; a good name is made and becomes the current folder.
  {
    ModalAnswerer answers(&chooser);
    answers.names = {"x/y", ".", "..", "a", "New"};
    wxCommandEvent create(wxEVT_BUTTON, OVMRemoteFolderChooserDialog::kNewFolderId);
    chooser.OnCreateFolder(create);
    const std::string base = dir.path();
    const std::vector<ModalAnswerer::Box> expected = {
        {base + "/x/y", "Error Creating Remote Folder"},
        {base + "/.", "Error Creating Remote Folder"},
        {base + "/..", "Error Creating Remote Folder"},
        {base + "/a", "Error Creating Remote Folder"},
    };
    EXPECT_EQ(answers.boxes, expected);
    EXPECT_EQ(answers.prompts, 5);
  }
  struct stat info;
  EXPECT_EQ(::stat(dir.file("New").c_str(), &info), 0);
  EXPECT_NE(::stat(dir.file("x").c_str(), &info), 0);
  EXPECT_EQ(chooser.GetPath(), wxString::FromUTF8(dir.file("New")));
  EXPECT_EQ(chooser.folderList()->GetItemCount(), 0);
  EXPECT_EQ(chooser.pathBox()->GetString(0), "New");

  // Cancelling the name changes nothing.
  {
    ModalAnswerer answers(&chooser);
    wxCommandEvent create(wxEVT_BUTTON, OVMRemoteFolderChooserDialog::kNewFolderId);
    chooser.OnCreateFolder(create);
    EXPECT_EQ(answers.prompts, 1);
    EXPECT_TRUE(answers.boxes.empty());
  }
  EXPECT_EQ(chooser.GetPath(), wxString::FromUTF8(dir.file("New")));

  // OK with a row selected chooses that folder below the current one.
  chooser.upButton()->GetEventHandler()->ProcessEvent(up);
  const long row = chooser.folderList()->FindItem(-1, "a");
  ASSERT_GE(row, 0);
  chooser.folderList()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);

  // A folder removed while shown: its listing fails, the error is shown and
  // the chooser goes on with an empty list in that folder.
  ASSERT_EQ(::rmdir(dir.file("gone").c_str()), 0);
  {
    ModalAnswerer answers(&chooser);
    const long goneRow = chooser.folderList()->FindItem(-1, "gone");
    ASSERT_GE(goneRow, 0);
    chooser.folderList()->SetItemState(goneRow, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    Key(chooser.folderList(), WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return !answers.dialogs.empty(); }));
    EXPECT_EQ(answers.dialogs, std::vector<std::string>{"Orvane Error"});
  }
  EXPECT_EQ(chooser.folderList()->GetItemCount(), 0);
  EXPECT_EQ(chooser.pathBox()->GetString(0), "gone");
  chooser.upButton()->GetEventHandler()->ProcessEvent(up);

  const long again = chooser.folderList()->FindItem(-1, "a");
  ASSERT_GE(again, 0);
  chooser.folderList()->SetItemState(again, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  EXPECT_TRUE(chooser.TransferDataFromWindow());
  EXPECT_EQ(chooser.GetPath(), wxString::FromUTF8(dir.file("a")));
  chooser.Hide();
}

TEST_F(RestoreWindowsTest, RemoteChooserWithoutThePlatformEndsCancelled) {
  if (HasFatalFailure()) return;
  RemoteFolderCalls calls = ServiceCalls();
  int listings = 0;
  calls.getPlatform = []() -> int {
    throw OVException(xManagerNotAvailable, __FILE__, __LINE__, "GetPlatform", "xManagerNotAvailable");
  };
  auto list = calls.listFolder;
  calls.listFolder = [&listings, list](const char* path, bool includeFiles) {
    ++listings;
    return list(path, includeFiles);
  };
  OVMRemoteFolderChooserDialog chooser(calls, nullptr, wxID_ANY, "Select restore directory",
                                       "Choose a remote directory to restore to:", wxDefaultPosition,
                                       wxSize(400, 400));
  ModalAnswerer answers(&chooser);
  EXPECT_EQ(chooser.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(answers.dialogs, std::vector<std::string>{"Orvane Error"});
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(chooser.GetPath(), "");
}

TEST_F(RestoreWindowsTest, RestoreOptionsBoxesByKeys) {
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    int options;
    bool toggleMissing;
    bool toggleAttributes;
    int endKey;
    int result;
    int after;
  };
  const Case kCases[] = {
      {"unchanged", 0, false, false, WXK_RETURN, wxID_OK, 0},
      {"attributes off", 0, false, true, WXK_RETURN, wxID_OK, 0x1},
      {"both", 0, true, true, WXK_RETURN, wxID_OK, 0x5},
      {"cancelled", 0, true, true, WXK_ESCAPE, wxID_CANCEL, 0},
      {"undone, other bit kept", 0x15, true, true, WXK_RETURN, wxID_OK, 0x10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RestoreOptionsDialog dialog(nullptr, c.options);
    bool initialMissing = true;
    bool initialAttributes = false;
    std::deque<std::function<void()>> steps;
    steps.push_back([&] {
      initialMissing = dialog.missingOnlyBox()->GetValue();
      initialAttributes = dialog.attributesBox()->GetValue();
      if (std::string(c.name) == "both") Screenshot("restore_options");
    });
    if (c.toggleMissing) steps.push_back([&] { Key(dialog.missingOnlyBox(), WXK_SPACE); });
    if (c.toggleAttributes) steps.push_back([&] { Key(dialog.attributesBox(), WXK_SPACE); });
    steps.push_back([&] { Key(dialog.attributesBox(), c.endKey); });
    wxTimer player;
    player.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (!dialog.IsModal() || steps.empty()) return;
      auto step = steps.front();
      steps.pop_front();
      step();
    });
    player.Start(300);
    EXPECT_EQ(dialog.ShowModal(), c.result);
    player.Stop();
    EXPECT_EQ(initialMissing, (c.options & 0x4) != 0);
    EXPECT_EQ(initialAttributes, (c.options & 0x1) == 0);
    if (c.result == wxID_OK) {
      EXPECT_EQ(dialog.GetRestoreOptions(), c.after);
    }
  }
}

}  // namespace
