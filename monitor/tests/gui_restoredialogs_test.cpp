// The restore dialogs' windows in this process on a private display, driven
// by keys: the remote folder chooser over the service's own folder calls
// (a Linux service: the root is "/"), walking into a folder, going up, new
// folders made and refused, a folder gone while shown, and a chooser whose
// service cannot say its platform; the restore options' two boxes; the
// restore dialog base under a variant that lists a fixed folder tree: lazy
// listing, the file rows, sorting by the headers, adding by keys, names the
// service would refuse, removal and the totals line; the backup cleanup
// confirmation by keys; the backup preview with its unchanged files
// hidden and shown by keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "backup/block/RestoreFileList.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/port/SystemTime.h"
#include "foundation/system/TamberTime.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/OrvaneManager.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "backup/selection/DeletedFileList.h"
#include "monitor/dialogs/OVMBackupPreviewDialog.h"
#include "monitor/dialogs/OVMBackupCleanupDialog.h"
#include "monitor/dialogs/OVMRemoteFolderChooserDialog.h"
#include "monitor/dialogs/OVMBlockBackupRestoreDialog.h"
#include "monitor/dialogs/OVMNetworkDriveRestoreDialog.h"
#include "monitor/dialogs/OVMRestoreDialog.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/RestoreSourceDialog.h"
#include "backup/block/BackupRecords.h"
#include "config/BackupJobConfig.h"
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/gauge.h>
#include "monitor/dialogs/RestoreOptionsDialog.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"

namespace {

using monitortest::PumpUntil;
using monitortest::Settle;
using monitortest::Screenshot;
using monitortest::PressKey;
using monitortest::PressKeyUntil;

// Answers the modal windows that open while it lives (through the tests'
// modal dialog driver): the toolkit's message boxes (OK, their title and
// text kept), the text entry (the next queued name, or Cancel when none is
// left) and any other dialog but own (OK, its title kept).
class ModalAnswerer {
 public:
  // driver_ is the last member, so the queues and lists its callback writes to exist before the
  // driver starts and are still there when it is destroyed. own is the dialog under test, which is
  // never answered here and has to be ended by the test itself.
  explicit ModalAnswerer(wxDialog* own) : own_(own), driver_([this](wxDialog& dialog) { return Answer(dialog); }) {}

  // The defaulted comparison lets a test check a whole sequence of boxes in one EXPECT_EQ. Braced
  // values are title first and text second, so an expected {base + "/a", "Error Creating Remote
  // Folder"} means the path stands in the title.
  struct Box {
    std::string title;
    std::string text;
    bool operator==(const Box&) const = default;
  };
  // Has to be filled before the call that opens the prompts, because that call does not return
  // until they have been answered. Each prompt takes one name from the front.
  std::deque<std::string> names;
  // Counts the cancelled prompt as well, so an empty queue still leaves 1 here after a single
  // prompt.
  int prompts = 0;
  std::vector<Box> boxes;
  std::vector<std::string> dialogs;

 private:
  // own_ is compared by address before any cast, so a dialog under test is left alone whatever its
  // type. Each other dialog then falls into one of three kinds: text entry, message box, or
  // anything else, of which only the title can be kept.
  int Answer(wxDialog& dialog) {
    if (&dialog == own_) return wxID_NONE;
    if (auto* entry = dynamic_cast<wxTextEntryDialog*>(&dialog)) {
      ++prompts;
      if (names.empty()) return wxID_CANCEL;
      // The value goes into the entry before OK is returned, because the code that opened the
      // prompt reads it from the dialog once its modal loop has ended.
      entry->SetValue(wxString::FromUTF8(names.front()));
      names.pop_front();
      return wxID_OK;
    }
    const std::string title(dialog.GetTitle().utf8_str());
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(&dialog)) {
      boxes.push_back({title, box->GetMessage().utf8_string()});
    } else {
      // The service's error window lands here and not in boxes, since it is no
      // wxMessageDialogBase. Tests therefore look for "Orvane Error" in dialogs.
      dialogs.push_back(title);
    }
    return wxID_OK;
  }

  wxDialog* own_;
  monitortest::ModalDialogDriver driver_;
};

// Space into control (a check box or radio button), ending once it shows
// value: the step after reads what the key's handler did, and a Space still
// on its way when the next step moves the focus would land there instead.
template <class Control>
void SpaceUntil(Control* control, bool value) {
  // A plain EXPECT, so a control that does not follow the key is reported and the remaining steps
  // still run. This matters inside a modal loop, where a later step has to end the dialog. The
  // value printed is the one the control kept, 1 or 0.
  EXPECT_TRUE(PressKeyUntil(control, WXK_SPACE, [=] { return control->GetValue() == value; }))
      << control->GetLabel().utf8_string() << " stayed " << !value;
}

// The wanted value is worked out once, before the key is sent. Reading the box again inside the
// wait would compare it with itself and the target would move with each change.
void Toggle(wxCheckBox* box) { SpaceUntil(box, !box->GetValue()); }

// Shows dialog modally and runs steps one by one, 300 ms apart, from
// inside its modal loop; the modal result.
int ShowModalPlaying(wxDialog& dialog, std::deque<std::function<void()>>& steps) {
  // The handler holds dialog and steps by reference, and the steps in turn hold locals of the
  // calling test, so all of them must outlive the modal loop.
  wxTimer player;
  player.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // Ticks that come before the modal loop runs or after it has ended are skipped. An empty queue
    // only idles: the last step, or the dialog itself as a result of it, has to end the loop,
    // otherwise ShowModal would not return.
    if (!dialog.IsModal() || steps.empty()) return;
    // The step is copied out and taken off the queue before it runs. The copy is needed because
    // pop_front destroys the stored function, and removing it first means that a tick arriving
    // while the step pumps events could not start the same step again.
    auto step = steps.front();
    steps.pop_front();
    step();
  });
  // Started before ShowModal, which blocks until the dialog ends. One step runs per tick, so
  // thirteen steps take at least 13 * 300 ms = 3.9 s.
  player.Start(300);
  const int result = dialog.ShowModal();
  player.Stop();
  return result;
}

// First column only, in the order shown, so a caller that does not care about the order has to
// sort the result.
std::vector<std::string> Rows(wxListCtrl* list) {
  std::vector<std::string> rows;
  for (long i = 0; i < list->GetItemCount(); ++i) rows.push_back(std::string(list->GetItemText(i).utf8_str()));
  return rows;
}

// Direct children only. A folder that has not been listed yet would show its placeholder's label
// here. The cookie carries the position between the two calls and must not be reset inside the
// loop.
std::vector<std::string> TreeLabels(wxTreeCtrl* tree, const wxTreeItemId& item) {
  std::vector<std::string> labels;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
    labels.push_back(std::string(tree->GetItemText(child).utf8_str()));
  }
  return labels;
}

std::vector<std::string> PathBox(wxComboBox* box) {
  std::vector<std::string> entries;
  for (unsigned i = 0; i < box->GetCount(); ++i) entries.push_back(std::string(box->GetString(i).utf8_str()));
  return entries;
}

// The path's folder names from the root down.
std::vector<std::string> Parts(const std::string& path) {
  // Starts at 1 to step over the leading slash. For "/tmp/x" the first slash is found at 4, giving
  // "tmp", then start is 5, no slash is left, the end 6 is used and "x" follows. Doubled slashes
  // and a trailing one give no empty part, and "/" gives no parts at all.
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
  // Each call is a separate function object, so a test can take this set and replace just one of
  // them, as the test without a platform does. The rest still act on the real file system of this
  // computer.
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
  // A missing tool skips before desktop_.Start(), so no display is set up for nothing, and
  // googletest does not run the body of a test skipped here.
  void SetUp() override {
    if (const char* missing = monitortest::MissingInProcessDesktopTool())
      GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
    desktop_.Start();
  }

  // Opens row name of the chooser's list with the Enter key and waits for
  // the listing of that folder.
  void OpenByKey(OVMRemoteFolderChooserDialog& chooser, const std::string& name) {
    // The ASSERTs in here only leave this helper, so every caller checks HasFatalFailure() before
    // going on. name must differ from the folder already shown, because the wait looks at the path
    // box's first entry, and an equal name would satisfy it before the new listing.
    wxListCtrl* list = chooser.folderList();
    const long row = list->FindItem(-1, wxString::FromUTF8(name));
    ASSERT_GE(row, 0) << name << " not among " << testing::PrintToString(Rows(list));
    // Selecting alone is not enough: the Enter key acts on the row that has the focus, so both
    // states are set together.
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    PressKey(list, WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return chooser.pathBox()->GetString(0) == wxString::FromUTF8(name); })) << name;
  }

  // googletest makes a new fixture for each test, so no two tests share a desktop. As a member it
  // also outlives the dialogs, which are locals of the test bodies.
  monitortest::InProcessDesktop desktop_;
};

TEST_F(RestoreWindowsTest, RemoteChooserWalksAndMakesTheServicesFolders) {
  if (HasFatalFailure()) return;
  testenv::TempDir dir;
  // Each folder has its part later: a is entered, b is what shows inside it, and gone is removed
  // while its row is still on view. file.txt, made below, is there to prove that files are left
  // out.
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("a/b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("gone").c_str(), 0755), 0);
  testenv::RunCommand("echo x > " + dir.file("file.txt"));
  // The chooser starts at "/" and offers one level at a time, so reaching the temporary folder
  // means opening each of its parents in turn.
  const std::vector<std::string> parts = Parts(dir.path());
  ASSERT_FALSE(parts.empty());

  OVMRemoteFolderChooserDialog chooser(ServiceCalls(), nullptr, wxID_ANY, "Select restore directory",
                                       "Choose a remote directory to restore to:", wxDefaultPosition,
                                       wxSize(400, 400));
  // Shown without a modal loop, so the test pumps the events itself and can look at the chooser
  // between two steps.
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
  // Sorted before comparing, since the order in which the service lists folders is not what is
  // checked here.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "gone"}));
  // The current folder first, its ancestors upwards, the service last.
  std::vector<std::string> expectedBox(parts.rbegin(), parts.rend());
  // With /tmp/x shown, the expected box reads x, tmp and then the service's own entry, which takes
  // the place of the root.
  expectedBox.push_back("");
  EXPECT_EQ(PathBox(chooser.pathBox()), expectedBox);
  EXPECT_TRUE(chooser.upButton()->IsEnabled());
  Settle();
  Screenshot("remote_chooser");

  // Into a, then back by the path box's second entry and by the up button.
  OpenByKey(chooser, "a");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Rows(chooser.folderList()), std::vector<std::string>{"b"});
  // SetSelection sends no event, so the wxEVT_COMBOBOX a user's pick would cause is built by hand.
  // Entry 0 is a itself and entry 1 its parent, the temporary folder. ProcessEvent runs the
  // handler before it returns, so the path can be checked straight away.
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
    // The answerer lives only in this block, which starts the next block with fresh counts. The
    // chooser is passed as own, so it is never answered as if it were a prompt.
    ModalAnswerer answers(&chooser);
    answers.names = {"x/y", ".", "..", "a", "New"};
    wxCommandEvent create(wxEVT_BUTTON, OVMRemoteFolderChooserDialog::kNewFolderId);
    // A single call works through the whole queue, because a refused name leads back to the
    // prompt. Four refusals and then "New" give five prompts and four boxes, and the call returns
    // once a folder has been made or the prompt cancelled.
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
  // The disk is checked as well as the chooser: New exists, and the refused "x/y" has not left an
  // x behind as a half-made path.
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
  // The up button has just listed the temporary folder again, so the row is looked up afresh. Row
  // numbers from before New was made may no longer fit.
  const long row = chooser.folderList()->FindItem(-1, "a");
  ASSERT_GE(row, 0);
  chooser.folderList()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);

  // A folder removed while shown: its listing fails, the error is shown and
  // the chooser goes on with an empty list in that folder.
  ASSERT_EQ(::rmdir(dir.file("gone").c_str()), 0);
  {
    ModalAnswerer answers(&chooser);
    // The row is still found because nothing has listed the temporary folder since gone was
    // removed. Only opening it shows that it no longer exists.
    const long goneRow = chooser.folderList()->FindItem(-1, "gone");
    ASSERT_GE(goneRow, 0);
    chooser.folderList()->SetItemState(goneRow, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    PressKey(chooser.folderList(), WXK_RETURN);
    // The key's effect arrives through the event loop, so the wait is for the error window itself.
    // The list and the path box are checked only after it has been answered.
    ASSERT_TRUE(PumpUntil([&] { return !answers.dialogs.empty(); }));
    EXPECT_EQ(answers.dialogs, std::vector<std::string>{"Orvane Error"});
  }
  // The chooser has moved into gone although its listing failed. That is why one press of the up
  // button afterwards leads back to the temporary folder, which still exists.
  EXPECT_EQ(chooser.folderList()->GetItemCount(), 0);
  EXPECT_EQ(chooser.pathBox()->GetString(0), "gone");
  chooser.upButton()->GetEventHandler()->ProcessEvent(up);

  const long again = chooser.folderList()->FindItem(-1, "a");
  ASSERT_GE(again, 0);
  chooser.folderList()->SetItemState(again, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  // A wxDialog runs this when OK is pressed. It is called directly here because the chooser is not
  // modal, and it turns the selected row into the path that GetPath returns.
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
  // Copied out before the member is replaced. The wrapper holds this copy by value, so it still
  // reaches the real call and not itself.
  auto list = calls.listFolder;
  calls.listFolder = [&listings, list](const char* path, bool includeFiles) {
    ++listings;
    return list(path, includeFiles);
  };
  OVMRemoteFolderChooserDialog chooser(calls, nullptr, wxID_ANY, "Select restore directory",
                                       "Choose a remote directory to restore to:", wxDefaultPosition,
                                       wxSize(400, 400));
  // Must exist before ShowModal, since the error window opens inside it. No key is sent here: the
  // chooser ends by itself with wxID_CANCEL, and listings staying 0 shows that no folder was asked
  // for without a platform.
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
    // Compared only when the dialog ended with OK, so the 0 in the cancelled row is not checked
    // against the dialog.
    int after;
  };
  // Bit 0x4 stands for the first box being checked and bit 0x1 for the attributes box being
  // unchecked, so that box is inverted. From 0, switching both gives 0x4 | 0x1 = 0x5. From 0x15,
  // which is 0x10 | 0x4 | 0x1, switching both clears the two bits and leaves 0x10, a bit that
  // belongs to neither box.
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
    // For the cases with options 0 these start as the opposite of what is expected, so a first
    // step that never ran shows up as a failure.
    bool initialMissing = true;
    bool initialAttributes = false;
    std::deque<std::function<void()>> steps;
    // The boxes are read in a step of their own before any is switched, and from inside the modal
    // loop, when the dialog has taken its options over into the controls.
    steps.push_back([&] {
      initialMissing = dialog.missingOnlyBox()->GetValue();
      initialAttributes = dialog.attributesBox()->GetValue();
      if (std::string(c.name) == "both") Screenshot("restore_options");
    });
    if (c.toggleMissing) steps.push_back([&] { Toggle(dialog.missingOnlyBox()); });
    if (c.toggleAttributes) steps.push_back([&] { Toggle(dialog.attributesBox()); });
    // Queued last in every case, as this is the key that ends the modal loop. Enter and Escape go
    // to a check box on purpose: they have to reach the dialog's OK and Cancel from there.
    steps.push_back([&] { PressKey(dialog.attributesBox(), c.endKey); });
    EXPECT_EQ(ShowModalPlaying(dialog, steps), c.result);
    EXPECT_EQ(initialMissing, (c.options & 0x4) != 0);
    EXPECT_EQ(initialAttributes, (c.options & 0x1) == 0);
    if (c.result == wxID_OK) {
      EXPECT_EQ(dialog.GetRestoreOptions(), c.after);
    }
  }
}

// A restore dialog over a fixed folder tree: files go below the folder
// typed into its destination text.
class ListedRestoreDialog : public OVMRestoreDialog {
 public:
  // path is only pointed to, so the text has to outlive the dialog. String literals do, and a test
  // that builds its names must keep them in a container of its own. A birth of 0 means that the
  // entry gets no creation time.
  struct Entry {
    const char* path;
    bool isDir;
    int64 size;
    int64 modified;
    int64 birth;
  };

  explicit ListedRestoreDialog(std::map<std::string, std::vector<Entry>> listings)
      : OVMRestoreDialog(nullptr, wxID_ANY, "Restore files", wxDefaultPosition, wxSize(864, 550),
                         wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox"),
        listings_(std::move(listings)) {}

  wxTextCtrl* destination() const { return destinationText_; }
  wxRadioButton* typeRadio(int i) const { return restoreTypeRadio_[i]; }
  wxRadioButton* destinationRadio(int i) const { return destinationRadio_[i]; }
  void Select(const char* path, bool expand) { SelectPath(path, expand); }
  wxButton* addFolder() const { return addFolderButton_; }
  // A row for a whole folder, as adding one makes it.
  void AddFolderRow(const char* path, const char* local, int fileCount, int64 size) {
    // Makes the row only and puts no entry into the restore file list. The totals line is
    // refreshed by hand here because adding a row is not followed by it automatically in this
    // class.
    AddRestoreListItem(path, local, true, nextTag_++, fileCount, size);
    UpdateRestoreSummary();
  }
  bool Check(const char* path) { return CheckRestoreDestination(path); }
  // Gets one path per FillViews call, so a folder filled twice appears twice. Tests clear it to
  // see only what a following step lists.
  std::vector<std::string> listed;
  // Has to be set before InitWith, because the controls are made from it when the dialog is built,
  // and changing it later has no effect on them.
  bool withRadios = true;

 protected:
  void CreateSourceAndDestinationControls(wxSizer* sizer) override {
    // Leaving here makes no radio button at all, which is the state the exception checks on
    // GetRestoreType and GetRestoreDestination need.
    if (!withRadios) return;
    // wxRB_SINGLE keeps each button out of any group, so setting one does not clear the other and
    // both can be on together. The array index is the answer the base gives: index 0 here reads as
    // type 0, and index 1 below as destination 1.
    restoreTypeRadio_[0] = new wxRadioButton(this, wxID_ANY, "Current backup", wxDefaultPosition, wxDefaultSize,
                                             wxRB_SINGLE);
    restoreTypeRadio_[0]->SetValue(true);
    sizer->Add(restoreTypeRadio_[0], 0, wxALIGN_CENTER_VERTICAL);
    destinationRadio_[1] = new wxRadioButton(this, wxID_ANY, "This local folder:", wxDefaultPosition,
                                             wxDefaultSize, wxRB_SINGLE);
    destinationRadio_[1]->SetValue(true);
    sizer->Add(destinationRadio_[1], 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    destinationText_ = new wxTextCtrl(this, 10073, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                      wxDefaultValidator, "text");
    sizer->Add(destinationText_, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    sizer->Add(new wxButton(this, kBrowseId, "Browse..."), 0, wxLEFT, 5);
  }

  // The path is stored before RefreshViews so that the views are filled for the new selection. An
  // item without RestoreTreeData, such as a placeholder, leaves the former path in place.
  void OnTreeSelectionChanged(wxTreeEvent& event) override {
    if (!event.GetItem().IsOk()) return;
    if (const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(event.GetItem()))) {
      lastSelectedPath_ = data->path;
    }
    RefreshViews();
  }

  // Adding a folder does nothing in this variant. Tests that need a folder's row make it with
  // AddFolderRow.
  void OnRestoreFolder(wxCommandEvent&) override {}

  void OnRestoreFiles(wxCommandEvent&) override {
    CStr destination(destinationText_->GetValue().utf8_str());
    for (long row = fileList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
         row = fileList_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
      const RestoreFileListData* file = FileRow(row);
      if (file == nullptr) continue;
      // One tag is shared by the list entry and its row, which is what ties the two together when
      // rows are removed. A refused file uses its tag up too, so tags are unique but need not be
      // consecutive.
      const int tag = nextTag_++;
      CStr local = destination;
      local += "/";
      // The row's name is used and not the last part of the path. An archived
      // /docs/ARCHIVE1300000000-report.doc therefore goes to /home/me/restore/report.doc.
      local += file->name;
      // A false result means that the name was refused. No row is made then, which keeps rows and
      // entries in step.
      if (AddRestoreFile(file->path, local, false, file->hasResourceFork, file->time, true, file->size, tag)) {
        AddRestoreListItem(file->path, local, false, tag, 1, file->size);
      }
    }
    // Comes after the loop so that all names refused in one go are reported in a single box and
    // not one box for each.
    ReportRefusedEntries();
    UpdateRestoreSummary();
  }

  void FillViews(const wxTreeItemId& item, bool fillFolders, bool fillFiles) override {
    // A placeholder child marks a folder whose subfolders have not been listed yet. Folder nodes
    // are added only in that state, so a later refresh of the same folder renews the file rows
    // without adding its subfolders a second time.
    const bool unlisted = HasPlaceholderChild(item);
    ClearViews(item, unlisted && fillFolders, true, fillFiles);
    const auto* data = dynamic_cast<const RestoreTreeData*>(tree_->GetItemData(item));
    const std::string path = data != nullptr ? static_cast<const char*>(data->path) : "";
    listed.push_back(path);
    DirectoryList listing;
    // operator[] makes an empty list for a path that is not in the map, so an unknown folder shows
    // as empty and not as an error.
    for (const Entry& e : listings_[path]) {
      DirectoryEntry* entry = listing.AddEntry(e.path, e.isDir, e.size, e.modified, 0);
      if (e.birth > 0) entry->SetCreationTime(e.birth);
    }
    for (DirectoryEntry* entry = listing.GetFirst(); entry != nullptr; entry = listing.GetNext(entry)) {
      if (entry->isDirectory) {
        if (fillFolders && unlisted) AddFolderNode(item, entry->path);
      } else if (fillFiles) {
        AddFileListItem(entry->path, *entry, entry->hasResourceFork);
      }
    }
    // Rows are added in listing order, so they are sorted once all are in. This keeps the order
    // picked through the headers when another folder is shown.
    if (fillFiles) SortFileList();
  }

  void ResetTree() override {
    tree_->DeleteAllItems();
    ClearViews(wxTreeItemId(), false, false, true);
    const wxTreeItemId root = tree_->AddRoot("Orvane", 0, -1, new RestoreTreeData(""));
    // The root gets a placeholder first because FillViews adds folder nodes only below an item
    // that has one. Without it the tree would stay empty.
    tree_->AppendItem(root, kPlaceholder);
    // Filled before the root is selected. Selecting it may run the selection handler and fill the
    // views again, and by then the folders are already there and are not added twice.
    FillViews(root, true, true);
    tree_->SelectItem(root);
    tree_->Expand(root);
  }

 private:
  std::map<std::string, std::vector<Entry>> listings_;
};

// The bucket is handed to the config by pointer and is not deleted here. Its id is set after
// AddBucket, so the number the caller asked for is the one that finally stands and that InitWith
// is given to look up.
std::unique_ptr<GlobalConfig> ConfigWithDisk(int id) {
  auto config = std::make_unique<GlobalConfig>();
  auto* bucket = new BucketConfig();
  bucket->bucketName.SetValue("disk");
  config->AddBucket(bucket);
  bucket->bucketID.SetValue(id);
  return config;
}

std::vector<std::string> Column(wxListCtrl* list, int column) {
  std::vector<std::string> texts;
  for (long i = 0; i < list->GetItemCount(); ++i) {
    texts.push_back(std::string(list->GetItemText(i, column).utf8_str()));
  }
  return texts;
}

// Rows come in ascending order, since each search continues from the row found last.
std::vector<long> SelectedRows(wxListCtrl* list) {
  std::vector<long> rows;
  for (long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    rows.push_back(row);
  }
  return rows;
}

// Clears every row first and then selects the given ones. Only the selected state is in the mask,
// so the focus stays where it was, and a test that presses Enter afterwards has to set the focus
// itself.
void SelectOnly(wxListCtrl* list, const std::vector<long>& rows) {
  for (long i = 0; i < list->GetItemCount(); ++i) list->SetItemState(i, 0, wxLIST_STATE_SELECTED);
  for (long row : rows) list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

// Sends the button's event straight to the dialog, without the mouse or the button. The handler
// has finished when this returns, and a disabled button would not stop it, so tests check
// IsEnabled separately.
void Click(wxWindow* window, int id) {
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(window);
  window->GetEventHandler()->ProcessEvent(click);
}

// The column travels in m_col, as with a real click on a header. The list itself is the event's
// object and the starting point, so the event goes the usual way up to the dialog.
void ClickHeader(wxListCtrl* list, int column) {
  wxListEvent click(wxEVT_LIST_COL_CLICK, list->GetId());
  click.SetEventObject(list);
  click.m_col = column;
  list->GetEventHandler()->ProcessEvent(click);
}

// Expected times go through the formatting function too, so the comparisons hold in whatever time
// zone the tests run.
std::string LocalTime(int64 t) { return static_cast<const char*>(FormatLocalDateTimeFromUnix(t)); }

TEST_F(RestoreWindowsTest, RestoreDialogBaseListsSortsAddsAndRemoves) {
  if (HasFatalFailure()) return;
  // The values are chosen to be told apart. The archived report has its archiving time 1300000000
  // in its name, next to a modification time of 1299999999 and a creation time of 1290000000, so
  // the wrong one in a column would be noticed. "/docs/.." stands for a name the service would
  // refuse.
  std::map<std::string, std::vector<ListedRestoreDialog::Entry>> listings = {
      {"", {{"/docs", true, 0, 0, 0}, {"/music", true, 0, 0, 0}, {"/readme.txt", false, 100, 1000, 0}}},
      {"/docs",
       {{"/docs/sub", true, 0, 0, 0},
        {"/docs/ARCHIVE1300000000-report.doc", false, 4096, 1299999999, 1290000000},
        {"/docs/notes.xyz", false, 2048, 1200000000, 0},
        {"/docs/big.iso", false, 3 * 1048576, 1100000000, 0},
        {"/docs/b.txt", false, 20, 1000000000, 0},
        {"/docs/a.txt", false, 30, 1000000001, 0},
        {"/docs/..", false, 1, 1000000002, 0}}},
      {"/docs/sub", {{"/docs/sub/deep", true, 0, 0, 0}}},
  };
  {
    // The config holds disk 7 only, so asking for 9 makes InitWith return false before any tree
    // exists.
    ListedRestoreDialog missing(listings);
    EXPECT_FALSE(missing.InitWith(nullptr, ConfigWithDisk(7), 2, 9));
    EXPECT_EQ(missing.tree(), nullptr);
  }
  ListedRestoreDialog dialog(listings);
  // The third argument is the service's platform. 2 is used for the Linux service throughout, and
  // 0 further down for the Windows one.
  ASSERT_TRUE(dialog.InitWith(nullptr, ConfigWithDisk(7), 2, 7));
  dialog.Show();
  Settle();
  wxTreeCtrl* tree = dialog.tree();
  wxListCtrl* files = dialog.fileList();
  wxListCtrl* restore = dialog.restoreList();

  // Only the root is listed: its folders wait with their placeholders.
  EXPECT_EQ(std::set<std::string>(dialog.listed.begin(), dialog.listed.end()), std::set<std::string>{""});
  EXPECT_EQ(TreeLabels(tree, tree->GetRootItem()), (std::vector<std::string>{"docs", "music"}));
  // Forgets the root's listing so that the checks below see only what Select causes.
  dialog.listed.clear();
  EXPECT_EQ(Column(files, 0), std::vector<std::string>{"readme.txt"});
  EXPECT_STREQ(std::string(dialog.totalsText()->GetLabel().utf8_str()).c_str(), "Total files to restore: 0");
  EXPECT_FALSE(dialog.startButton()->IsEnabled());
  EXPECT_EQ(dialog.GetRestoreType(), 0);
  EXPECT_EQ(dialog.GetRestoreDestination(), 1);

  // A path whose first part is missing only opens the root; /docs/sub/deep
  // walks as far as the tree is listed: docs selected and opened, which
  // lists its folders, sub not selected.
  dialog.Select("/nothere/x", false);
  EXPECT_TRUE(dialog.listed.empty());
  dialog.Select("/docs/sub/deep", false);
  wxArrayTreeItemIds selected;
  ASSERT_EQ(tree->GetSelections(selected), 1u);
  EXPECT_EQ(tree->GetItemText(selected[0]), "docs");
  EXPECT_TRUE(tree->IsExpanded(selected[0]));
  EXPECT_EQ(TreeLabels(tree, selected[0]), std::vector<std::string>{"sub"});
  // docs was filled twice, yet the tree shows sub just once: only the first fill found the
  // placeholder and added folders.
  EXPECT_EQ(dialog.listed, (std::vector<std::string>{"/docs", "/docs"}));

  // The file rows of docs: an archived version under its own name with the
  // document picture and its archiving time; an unknown type the plain
  // picture and no "Deleted".
  const long report = files->FindItem(-1, "report.doc");
  const long notes = files->FindItem(-1, "notes.xyz");
  ASSERT_GE(report, 0);
  ASSERT_GE(notes, 0);
  wxListItem item;
  item.SetId(report);
  item.SetMask(wxLIST_MASK_IMAGE);
  ASSERT_TRUE(files->GetItem(item));
  EXPECT_EQ(item.GetImage(), 9);
  // Column 3 shows the time taken from the archive name and column 2 the creation time, and the
  // two differ by 10,000,000 seconds in this entry.
  EXPECT_EQ(std::string(files->GetItemText(report, 3).utf8_str()), LocalTime(1300000000));
  EXPECT_EQ(std::string(files->GetItemText(report, 2).utf8_str()), LocalTime(1290000000));
  item.SetId(notes);
  ASSERT_TRUE(files->GetItem(item));
  EXPECT_EQ(item.GetImage(), 0);
  EXPECT_EQ(files->GetItemText(notes, 3), "");

  // "Size" twice, then "Name".
  ClickHeader(files, 1);
  // By the real sizes 1, 20, 30, 2048, 4096 and 3145728 bytes, not by the text shown, where "2 KB"
  // would come before "20". The second click turns the order round, and a click on another header
  // starts ascending again.
  EXPECT_EQ(Column(files, 0), (std::vector<std::string>{"..", "b.txt", "a.txt", "notes.xyz", "report.doc", "big.iso"}));
  ClickHeader(files, 1);
  EXPECT_EQ(Column(files, 0), (std::vector<std::string>{"big.iso", "report.doc", "notes.xyz", "a.txt", "b.txt", ".."}));
  ClickHeader(files, 0);
  EXPECT_EQ(Column(files, 0), (std::vector<std::string>{"..", "a.txt", "b.txt", "big.iso", "notes.xyz", "report.doc"}));
  Settle();
  Screenshot("restore_base_files");

  // Enter on one row adds it; all rows added at once leave out the name
  // the service would refuse and name it in one box.
  dialog.destination()->SetValue("/home/me/restore");
  SelectOnly(files, {files->FindItem(-1, "notes.xyz")});
  // SelectOnly leaves the focus alone, and Enter needs it on the row to be added.
  files->SetItemState(files->FindItem(-1, "notes.xyz"), wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
  PressKey(files, WXK_RETURN);
  ASSERT_TRUE(PumpUntil([&] { return restore->GetItemCount() == 1; }));
  EXPECT_EQ(std::string(dialog.totalsText()->GetLabel().utf8_str()), "Total files to restore: 1 (2 KB)");
  EXPECT_TRUE(dialog.startButton()->IsEnabled());
  {
    ModalAnswerer answers(&dialog);
    SelectOnly(files, {0, 1, 2, 3, 5});  // every row but notes.xyz
    Click(&dialog, OVMRestoreDialog::kAddFilesId);
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].title, "Names that cannot be restored");
    EXPECT_EQ(answers.boxes[0].text, "These items have names that cannot be restored and were not added:\n/docs/..");
  }
  // The added files follow the order of the sorted file list: a.txt, b.txt, big.iso and
  // report.doc, after the notes.xyz added before. The archived file keeps its full remote path
  // here and loses the prefix only in the local one.
  EXPECT_EQ(Column(restore, 0), (std::vector<std::string>{"/docs/notes.xyz", "/docs/a.txt", "/docs/b.txt",
                                                           "/docs/big.iso", "/docs/ARCHIVE1300000000-report.doc"}));
  EXPECT_EQ(Column(restore, 1)[4], "/home/me/restore/report.doc");
  // One from the Enter key and four from the five rows selected after it, since ".." was refused
  // and has left no entry.
  EXPECT_EQ(dialog.restoreFileList()->GetCount(), 5);
  Settle();
  Screenshot("restore_base_list");

  // Rows 2 and 4 of 5 removed: the row that was third is selected and the
  // entries of exactly those rows are gone.
  SelectOnly(restore, {1, 3});
  Click(&dialog, OVMRestoreDialog::kRemoveId);
  // Rows 1 and 3 were a.txt and big.iso. b.txt, formerly row 2, moves up to row 1 and is the one
  // selected afterwards.
  EXPECT_EQ(Column(restore, 0), (std::vector<std::string>{"/docs/notes.xyz", "/docs/b.txt",
                                                           "/docs/ARCHIVE1300000000-report.doc"}));
  EXPECT_EQ(SelectedRows(restore), std::vector<long>{1});
  EXPECT_EQ(dialog.restoreFileList()->GetCount(), 3);
  // 2048 + 20 + 4096 = 6164 bytes, which the totals line shows as 6 KB. The sum has to shrink
  // together with the entries, not just the rows.
  EXPECT_EQ(dialog.restoreFileList()->totalSize, 2048 + 20 + 4096);
  EXPECT_EQ(std::string(dialog.totalsText()->GetLabel().utf8_str()), "Total files to restore: 3 (6 KB)");

  // Nothing selected: nothing removed, the first row selected.
  SelectOnly(restore, {});
  Click(&dialog, OVMRestoreDialog::kRemoveId);
  EXPECT_EQ(restore->GetItemCount(), 3);
  EXPECT_EQ(SelectedRows(restore), std::vector<long>{0});

  // Everything removed: the line reads 0 and the restore cannot start.
  SelectOnly(restore, {0, 1, 2});
  Click(&dialog, OVMRestoreDialog::kRemoveId);
  EXPECT_EQ(restore->GetItemCount(), 0);
  EXPECT_EQ(dialog.restoreFileList()->GetCount(), 0);
  EXPECT_EQ(std::string(dialog.totalsText()->GetLabel().utf8_str()), "Total files to restore: 0");
  EXPECT_FALSE(dialog.startButton()->IsEnabled());

  // The list handed over carries the options; no radio of a group set is a
  // fault of the variant.
  std::unique_ptr<RestoreFileList> taken(dialog.TakeRestoreFileList());
  // The list now belongs to the caller, which is why it goes into a unique_ptr, and a second call
  // has nothing left to give and returns null.
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->restoreOptions, 0);
  EXPECT_EQ(dialog.TakeRestoreFileList(), nullptr);
  dialog.Hide();
  ListedRestoreDialog bare(listings);
  bare.withRadios = false;
  ASSERT_TRUE(bare.InitWith(nullptr, ConfigWithDisk(7), 2, 7));
  // Without a manager at all: a destination on a Linux service, or one not
  // on a share of a Windows service, passes at once.
  EXPECT_TRUE(bare.Check("/home/me/restore"));
  EXPECT_TRUE(bare.Check("\\\\server\\share\\sub"));
  ListedRestoreDialog windows(listings);
  windows.withRadios = false;
  ASSERT_TRUE(windows.InitWith(nullptr, ConfigWithDisk(7), 0, 7));
  EXPECT_TRUE(windows.Check("D:\\Restore"));
  // Each pass calls one getter and must end in the catch. ADD_FAILURE is reached only if the
  // getter returned, and it names the pass by its number.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) bare.GetRestoreType();
      if (which == 1) bare.GetRestoreDestination();
      ADD_FAILURE() << "no exception from " << which;
    } catch (const OVException& e) {
      EXPECT_EQ(e.GetCode(), xNotImplemented);
    }
  }
}

std::vector<std::string> Lines(wxListBox* box) {
  std::vector<std::string> lines;
  for (unsigned i = 0; i < box->GetCount(); ++i) lines.push_back(std::string(box->GetString(i).utf8_str()));
  return lines;
}

// A folder of 20,000 files listed and added: the lists scroll, their
// headers stay, and the buttons below them stay in sight; screen readers
// name the tree and the lists as the dialog shows them.
TEST_F(RestoreWindowsTest, AFolderOfTwentyThousandFilesLeavesTheLayoutWhole) {
  if (HasFatalFailure()) return;
  constexpr int kFiles = 20000;
  // Owns the texts the entries below point into. The pointers are taken only after all names have
  // been added, because growing the vector would move the strings and could leave earlier pointers
  // dangling.
  std::vector<std::string> names;
  names.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) names.push_back("/big/file" + std::to_string(i) + ".txt");
  std::map<std::string, std::vector<ListedRestoreDialog::Entry>> listings = {{"", {{"/big", true, 0, 0, 0}}}};
  for (const std::string& name : names) listings["/big"].push_back({name.c_str(), false, 1000, 1000000000, 0});
  ListedRestoreDialog dialog(listings);
  ASSERT_TRUE(dialog.InitWith(nullptr, ConfigWithDisk(7), 2, 7));
  dialog.Show();
  Settle();
  dialog.Select("/big", false);
  Settle();
  ASSERT_EQ(dialog.fileList()->GetItemCount(), kFiles);
  // A single row stands for all 20,000 files, as it would for a folder added whole, with a size of
  // 20,000 * 1000 = 20,000,000 bytes.
  dialog.AddFolderRow("/big", "/home/ann/Restored/big", kFiles, int64{1000} * kFiles);
  Settle();
  Screenshot("restore_twenty_thousand");

  // Found by its label, and the cast gives null if the window with that label is no button, which
  // the next check catches.
  auto* addFile = dynamic_cast<wxButton*>(wxWindow::FindWindowByLabel("Add File to Restore", &dialog));
  ASSERT_NE(addFile, nullptr);
  struct Case {
    const char* what;
    wxWindow* list;
    wxWindow* button;
  };
  const Case kCases[] = {
      {"the folder tree", dialog.tree(), dialog.addFolder()},
      {"the file list", dialog.fileList(), addFile},
  };
  // Scaled to the display's resolution, so the least height stays the same in device-independent
  // terms on a dense screen.
  const int least = dialog.FromDIP(40);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // All rectangles are in screen coordinates, because the windows can have different parents and
    // their own positions could not be compared. The button is also held against its parent, which
    // would cut off whatever reaches beyond it.
    const wxRect list = c.list->GetScreenRect();
    const wxRect button = c.button->GetScreenRect();
    const wxRect pane = c.button->GetParent()->GetScreenRect();
    EXPECT_GE(list.height, least) << "the list has no room for its header and a row";
    EXPECT_LE(list.GetBottom(), button.GetTop()) << "the button is under the list";
    EXPECT_LE(button.GetBottom(), pane.GetBottom()) << "the button is cut off";
  }
  const wxRect restore = dialog.restoreList()->GetScreenRect();
  EXPECT_GE(restore.height, least);
  // The restore list must begin below the add button. Lists that grew with their content would
  // push into this space.
  EXPECT_GT(restore.GetTop(), addFile->GetScreenRect().GetBottom()) << "the list of items covers the buttons";
  EXPECT_LE(restore.GetBottom(), dialog.GetScreenRect().GetBottom());

  EXPECT_EQ(GetAccessibleName(dialog.tree()), "Folders");
  EXPECT_EQ(GetAccessibleName(dialog.fileList()), "Files");
  EXPECT_EQ(GetAccessibleName(dialog.restoreList()), "Items to Restore");
}

TEST_F(RestoreWindowsTest, CleanupConfirmationByKeys) {
  if (HasFatalFailure()) return;
  // Declared before the dialog that is given its address, so it is destroyed after it.
  DeletedFileList deleted(5, 6);
  for (const char* file : {"/b/a.txt", "/b/c.txt", "/b/d.txt"}) deleted.AddFile(file, false);
  deleted.AddFile("/b/old", true);
  OVMBackupCleanupDialog dialog(nullptr, wxID_ANY, "Backup Cleanup Confirmation", wxDefaultPosition,
                                wxSize(600, 450));
  dialog.Init(&deleted);
  const std::vector<std::string> expected = {"/b/a.txt", "/b/c.txt", "/b/d.txt", "/b/old (directory)"};
  std::vector<std::string> firstLines;
  std::vector<std::string> clearedLines;
  std::vector<std::string> againLines;
  // These three begin as the opposite of what is expected, so a step that was skipped cannot pass
  // for a good result.
  bool okAtStart = true;
  bool okAfterYes = false;
  bool okAfterNo = true;
  // Each key and the reading of its effect are separate steps. The preview goes on, off and on
  // again to show that the list is emptied and then filled without doubled lines. After No, OK is
  // disabled, so Yes has to be chosen once more before the last step can press OK.
  std::deque<std::function<void()>> steps = {
      [&] { okAtStart = dialog.okButton()->IsEnabled(); },
      [&] { SpaceUntil(dialog.previewBox(), true); },
      [&] { firstLines = Lines(dialog.listBox()); },
      [&] { SpaceUntil(dialog.previewBox(), false); },
      [&] { clearedLines = Lines(dialog.listBox()); },
      [&] { SpaceUntil(dialog.previewBox(), true); },
      [&] {
        againLines = Lines(dialog.listBox());
        Screenshot("cleanup_preview");
      },
      [&] { SpaceUntil(dialog.yesRadio(), true); },
      [&] { okAfterYes = dialog.okButton()->IsEnabled(); },
      [&] { SpaceUntil(dialog.noRadio(), true); },
      [&] { okAfterNo = dialog.okButton()->IsEnabled(); },
      [&] { SpaceUntil(dialog.yesRadio(), true); },
      [&] { PressKey(dialog.okButton(), WXK_SPACE); },
  };
  EXPECT_EQ(ShowModalPlaying(dialog, steps), wxID_OK);
  EXPECT_FALSE(okAtStart);
  EXPECT_EQ(firstLines, expected);
  EXPECT_TRUE(clearedLines.empty());
  EXPECT_EQ(againLines, expected);
  EXPECT_TRUE(okAfterYes);
  EXPECT_FALSE(okAfterNo);
}

TEST_F(RestoreWindowsTest, BackupPreviewHidesAndShowsUnchangedFilesByKeys) {
  if (HasFatalFailure()) return;
  // The search data keeps to a flag given by address, so the flag is declared first and outlives
  // it.
  std::atomic<int> cancel{0};
  BackupThreadSearchData found(&cancel);
  ASSERT_TRUE(found.AddFile("/home/me/docs", "/docs", "new.txt", 1048576, 0, 1000, 2, 0, false, false));
  ASSERT_TRUE(found.AddFile("/home/me/docs", "/docs", "same.txt", 10, 10, 1000, 4, 0, false, false));
  ASSERT_TRUE(found.AddFile("/home/me/docs", "/docs", "changed.txt", 1024, 5, 1000, 3, 0, false, false));
  DeletedFileList deleted(1, 2);
  deleted.AddFile("/docs/gone.txt", false);
  OVMBackupPreviewDialog dialog(nullptr, wxID_ANY, "Backup Preview", wxDefaultPosition, wxSize(600, 450));
  dialog.Init(found, deleted);
  // The new and the changed file make 1048576 + 1024 = 1049600 bytes, shown as 1 MB. same.txt
  // appears in none of the three counts.
  EXPECT_EQ(std::string(dialog.summaryText()->GetLabel().utf8_str()), "1 deleted, 1 new, 1 updated, 1 MB total.");
  std::vector<long> counts;
  std::vector<std::string> statuses;
  std::deque<std::function<void()>> steps = {
      [&] { counts.push_back(dialog.list()->GetItemCount()); },
      [&] { Toggle(dialog.hideUnchangedBox()); },
      [&] {
        counts.push_back(dialog.list()->GetItemCount());
        Screenshot("backup_preview");
      },
      [&] { Toggle(dialog.hideUnchangedBox()); },
      [&] {
        counts.push_back(dialog.list()->GetItemCount());
        // Clicked after the unchanged file has been hidden again, so only three statuses are read.
        // They are collected while the dialog is still open, before Enter on the list ends it.
        dialog.list()->ClickColumn(2);
        for (long i = 0; i < dialog.list()->GetItemCount(); ++i) {
          statuses.push_back(std::string(dialog.list()->GetItemText(i, 2).utf8_str()));
        }
      },
      [&] { PressKey(dialog.list(), WXK_RETURN); },
  };
  EXPECT_EQ(ShowModalPlaying(dialog, steps), wxID_OK);
  // The box starts out hiding: new.txt, changed.txt and gone.txt give 3 rows. Showing the
  // unchanged same.txt gives 4, and hiding it again gives 3.
  EXPECT_EQ(counts, (std::vector<long>{3, 4, 3}));
  // One click on the status header puts deletions first, then updates, then new files, which is
  // not alphabetical order.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Deleted", "Updated", "New"}));

  // Nothing but deleted entries: no box to hide anything with.
  std::atomic<int> none{0};
  BackupThreadSearchData nothing(&none);
  DeletedFileList three(1, 2);
  for (const char* path : {"/b/x", "/b/y", "/b/z"}) three.AddFile(path, false);
  OVMBackupPreviewDialog onlyDeleted(nullptr, wxID_ANY, "Backup Preview", wxDefaultPosition, wxSize(600, 450));
  onlyDeleted.Init(nothing, three);
  EXPECT_FALSE(onlyDeleted.hideUnchangedBox()->IsShown());
  EXPECT_EQ(std::string(onlyDeleted.summaryText()->GetLabel().utf8_str()),
            "3 deleted, 0 new, 0 updated, 0 bytes total.");
  EXPECT_EQ(onlyDeleted.list()->GetItemCount(), 3);
}


// ---- The network-drive restore over scripted listings ----

struct ListedEntry {
  const char* path;
  bool isDir;
  int64 size;
};

std::unique_ptr<DirectoryList> ListingOf(const std::map<std::string, std::vector<ListedEntry>>& listings,
                                         const char* path) {
  // A null path counts as the root, and a path that is not in the map gives an empty listing,
  // never null. All entries get the same modification time, since no caller compares times.
  auto listing = std::make_unique<DirectoryList>();
  const auto found = listings.find(path != nullptr ? path : "");
  if (found == listings.end()) return listing;
  for (const ListedEntry& e : found->second) listing->AddEntry(e.path, e.isDir, e.size, 1300000000, 0);
  return listing;
}

// A disk (id 7) whose job backed up /home/u/docs to /docs/.
std::unique_ptr<GlobalConfig> ConfigWithBackedUpDocs() {
  std::unique_ptr<GlobalConfig> config = ConfigWithDisk(7);
  auto* job = new BackupJobConfig();
  // The lookup works because ConfigWithDisk has already set the id to 7. Job and folder are handed
  // over by pointer and are not deleted here.
  config->FindBucketByID(7)->AddBackupJob(job);
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue("/home/u/docs");
  // The disk's /docs/ stands for the computer's /home/u/docs, so /docs/a.txt has its original
  // place at /home/u/docs/a.txt. A folder outside /docs/ has none, which is what /loose is for.
  folder->basePath.SetValue("/docs/");
  job->AddDirectory(folder);
  return config;
}

wxTreeItemId ChildNamed(wxTreeCtrl* tree, const wxTreeItemId& parent, const char* name) {
  // The comparison respects case, so "Data" and "data" are different folders here, as the vault
  // test needs. If nothing matches, the returned item is invalid and the caller has to test
  // IsOk().
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
       child = tree->GetNextChild(parent, cookie)) {
    if (tree->GetItemText(child) == name) return child;
  }
  return wxTreeItemId();
}

// Selects exactly the named folders below the root, in that order.
void SelectFolders(wxTreeCtrl* tree, const std::vector<const char*>& names) {
  // Starts from no selection and then adds folder by folder, so the tree must allow several. The
  // order counts: the tests name a folder that has an original place last and expect the original
  // destination to be chosen.
  tree->UnselectAll();
  for (const char* name : names) {
    const wxTreeItemId item = ChildNamed(tree, tree->GetRootItem(), name);
    ASSERT_TRUE(item.IsOk()) << name;
    tree->SelectItem(item);
  }
}

void SelectFileRow(wxListCtrl* list, const char* name) {
  const long row = list->FindItem(-1, name);
  ASSERT_GE(row, 0) << name;
  SelectOnly(list, {row});
}

std::string Text(const wxString& text) { return std::string(text.utf8_str()); }

TEST_F(RestoreWindowsTest, NetworkDriveOriginalFoldersFollowTheTreeAndTheChoice) {
  if (HasFatalFailure()) return;
  const std::map<std::string, std::vector<ListedEntry>> listings = {
      {"", {{"/docs", true, 0}, {"/loose", true, 0}, {"/~VersionArchive", true, 0}, {"/top.txt", false, 5}}},
      {"/docs", {{"/docs/a.txt", false, 10}, {"/docs/sub", true, 0}}},
      {"/docs/sub", {{"/docs/sub/b.txt", false, 20}}},
      {"/loose", {{"/loose/c.txt", false, 30}}},
  };
  std::vector<int64> asOfTimes;
  OVMNetworkDriveRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
  // Both calls hold the test's map by reference, and they are set before InitWith because that
  // already lists the root.
  NetworkDriveListings calls;
  calls.current = [&](const char* path) { return ListingOf(listings, path); };
  calls.asOf = [&](const char* path, int64 t) {
    asOfTimes.push_back(t);
    return ListingOf(listings, path);
  };
  dialog.SetListings(calls);
  ASSERT_TRUE(dialog.InitWith(nullptr, ConfigWithBackedUpDocs(), 2, 7));
  dialog.Show();
  Settle();
  wxTreeCtrl* tree = dialog.tree();

  // The archive folder is no folder of the disk; the third column is the
  // time of the backup; the root has no original place.
  EXPECT_EQ(TreeLabels(tree, tree->GetRootItem()), (std::vector<std::string>{"docs", "loose"}));
  wxListItem third;
  third.SetMask(wxLIST_MASK_TEXT);
  // GetColumn fills only the fields named in the mask, so the text has to be asked for beforehand.
  ASSERT_TRUE(dialog.fileList()->GetColumn(2, third));
  EXPECT_EQ(Text(third.GetText()), "Backed Up");
  EXPECT_EQ(dialog.GetRestoreDestination(), 1);
  EXPECT_FALSE(dialog.destinationRadio(0)->IsEnabled());
  EXPECT_FALSE(dialog.destinationRadio(2)->IsEnabled());
  // The time boxes in the locale's clock style.
  EXPECT_EQ(dialog.halfBox() == nullptr, Is24HourClock());
  // The clock style comes from the locale of the computer running the tests, so both forms are
  // accepted. A 12-hour clock needs the extra half-day box, and a 24-hour one has none.
  EXPECT_EQ(dialog.hourBox()->GetCount(), Is24HourClock() ? 24u : 12u);
  EXPECT_EQ(dialog.minuteBox()->GetCount(), 12u);
  wxDateTime earliest;
  wxDateTime latest;
  // There is no lower bound, only an upper one, so no moment after today can be picked for a
  // backup.
  EXPECT_TRUE(dialog.dateControl()->GetRange(&earliest, &latest));
  EXPECT_FALSE(earliest.IsValid());
  EXPECT_TRUE(latest.IsValid() && latest <= wxDateTime::Now());

  // A backed-up folder with an empty folder text: its original folder is
  // chosen at once.
  SelectFolders(tree, {"docs"});
  EXPECT_EQ(dialog.GetRestoreDestination(), 0);
  EXPECT_STREQ(dialog.originalFolder(), "/home/u/docs/");
  EXPECT_EQ(Text(dialog.destinationRadio(0)->GetToolTipText()), "/home/u/docs/");

  // "Backup as of:" lists the tree again at the boxes' moment and selects
  // the folder again; the remote choice opens.
  dialog.SetRestoreType(1);
  ASSERT_FALSE(asOfTimes.empty());
  // Only the last time is compared, because rebuilding the tree can ask for more than one listing.
  EXPECT_EQ(asOfTimes.back(), dialog.GetAsOfTime());
  wxArrayTreeItemIds selected;
  // The selection is read from the tree again and the folder recognised by its label, since items
  // from before the rebuild are no longer valid.
  ASSERT_EQ(tree->GetSelections(selected), 1u);
  EXPECT_EQ(Text(tree->GetItemText(selected[0])), "docs");
  EXPECT_TRUE(dialog.destinationRadio(2)->IsEnabled());

  // Changing only the choice computes the original folder for it: the
  // remote form for the online disk, the local one back again.
  dialog.ChooseDestination(2);
  EXPECT_STREQ(dialog.originalFolder(), "/docs/");
  // The same file is added under each of the two choices. The remote one gives /docs/a.txt and the
  // local one /home/u/docs/a.txt, and the entries must say which is which through isLocalRestore:
  // first false, then true.
  SelectFileRow(dialog.fileList(), "a.txt");
  Click(&dialog, OVMRestoreDialog::kAddFilesId);
  dialog.ChooseDestination(0);
  EXPECT_STREQ(dialog.originalFolder(), "/home/u/docs/");
  SelectFileRow(dialog.fileList(), "a.txt");
  Click(&dialog, OVMRestoreDialog::kAddFilesId);
  EXPECT_EQ(Column(dialog.restoreList(), 1), (std::vector<std::string>{"/docs/a.txt", "/home/u/docs/a.txt"}));
  std::vector<bool> local;
  const RestoreFileList* entries = dialog.restoreFileList();
  // GetFirst and GetNext are not const, so the const is cast away just to walk the list. Nothing
  // in it is changed.
  for (RestoreFileInfo* e = const_cast<RestoreFileList*>(entries)->GetFirst(); e != nullptr;
       e = const_cast<RestoreFileList*>(entries)->GetNext(e)) {
    local.push_back(e->isLocalRestore);
  }
  EXPECT_EQ(local, (std::vector<bool>{false, true}));

  // Back to "Current backup" with the remote choice set: the local folder
  // (typed meanwhile) is chosen and the remote choice closes.
  dialog.ChooseDestination(2);
  EXPECT_FALSE(dialog.folderText()->IsEnabled());
  // ChangeValue sends no text event, so the dialog learns of the typed folder only when the
  // restore type changes next.
  dialog.folderText()->ChangeValue("/tmp/restored");
  dialog.SetRestoreType(0);
  EXPECT_EQ(dialog.GetRestoreDestination(), 1);
  EXPECT_FALSE(dialog.destinationRadio(2)->IsEnabled());
  EXPECT_TRUE(dialog.folderText()->IsEnabled());
  // Emptied again because the original folder is chosen by itself only while this text is empty,
  // and the next selection relies on that.
  dialog.folderText()->ChangeValue("");

  // Two folders to their original places, the one without one left out
  // and named; the other comes with every file under it.
  SelectFolders(tree, {"loose", "docs"});
  EXPECT_EQ(dialog.GetRestoreDestination(), 0);
  {
    ModalAnswerer answers(&dialog);
    Click(&dialog, OVMRestoreDialog::kAddFolderId);
    const std::vector<ModalAnswerer::Box> expected = {
        {"No original location", "These folders have no original location and were not added:\n/loose"}};
    EXPECT_EQ(answers.boxes, expected);
  }
  EXPECT_EQ(Column(dialog.restoreList(), 0), (std::vector<std::string>{"/docs/a.txt", "/docs/a.txt", "/docs"}));
  EXPECT_EQ(Column(dialog.restoreList(), 1),
            (std::vector<std::string>{"/docs/a.txt", "/home/u/docs/a.txt", "/home/u/docs"}));
  // The count 2 for /docs is a.txt and sub/b.txt, so files in subfolders are included. The two
  // rows before it are single files.
  EXPECT_EQ(Column(dialog.restoreList(), 2), (std::vector<std::string>{"1", "1", "2"}));
  Settle();
  Screenshot("network_drive_restore");

  // The archive view: no folder can be added, the remote choice is open.
  dialog.SetRestoreType(2);
  EXPECT_FALSE(dialog.addFolderButton()->IsEnabled());
  EXPECT_EQ(Text(tree->GetItemText(tree->GetRootItem())), "Orvane Archive");
  dialog.Hide();
}

TEST_F(RestoreWindowsTest, NetworkDriveFailedListingIsShownAndLeavesTheViewsEmpty) {
  if (HasFatalFailure()) return;
  OVMNetworkDriveRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
  NetworkDriveListings calls;
  // The return type is spelled out because the body only throws and would otherwise be taken to
  // return nothing.
  calls.current = [](const char*) -> std::unique_ptr<DirectoryList> {
    throw OVException(xServiceTransport, __FILE__, __LINE__, "GetDirectoryListing", "xServiceTransport");
  };
  calls.asOf = [](const char*, int64) -> std::unique_ptr<DirectoryList> { return nullptr; };
  dialog.SetListings(calls);
  // Created before InitWith, which lists the root and so opens the error window while it runs.
  ModalAnswerer answers(&dialog);
  ASSERT_TRUE(dialog.InitWith(nullptr, ConfigWithBackedUpDocs(), 2, 7));
  // Only that there was an error is checked, not how many, as the root may be listed more than
  // once. InitWith still succeeds, and the dialog stays usable with empty views.
  EXPECT_FALSE(answers.dialogs.empty());
  EXPECT_EQ(dialog.tree()->GetChildrenCount(dialog.tree()->GetRootItem()), 0u);
  EXPECT_EQ(dialog.fileList()->GetItemCount(), 0);
}

// ---- The vault restore over scripted vault calls ----

TEST_F(RestoreWindowsTest, VaultRestoreListsAndAddsAsOfTheChosenBackup) {
  if (HasFatalFailure()) return;
  std::vector<int> listedFor;
  // Held by reference in the folderSize call, so the test can make that call fail later, when the
  // dialog already has it.
  bool sizeFails = false;
  VaultRestoreCalls calls;
  calls.backupList = [] {
    auto list = std::make_unique<VaultRecordList<BackupInfo>>();
    // The newest backup has the higher id 2 and comes first, so position 0 in the choice is backup
    // 2 and position 1 is backup 1.
    for (const auto& [id, start] : std::vector<std::pair<int, int64>>{{2, 1100000000}, {1, 1000000000}}) {
      auto* info = new BackupInfo();
      info->backupID = id;
      info->startTime = start;
      list->AddTail(info);
    }
    return list;
  };
  // Files come as bare names and the dialog has to join them to their folder: "/top.txt" at the
  // root, "/data/a.txt", and "C:\Data\a.txt" with the backslash of a Windows path. a.txt is 100
  // bytes in backup 1 and 200 in backup 2, so the size column shows which backup was listed.
  calls.listing = [&](int backupID, const char* path, bool folders, bool files) {
    listedFor.push_back(backupID);
    auto listing = std::make_unique<DirectoryList>();
    const std::string at = path;
    if (at.empty()) {
      if (folders) {
        listing->AddEntry("/data", true, 0, 0, 0);
        listing->AddEntry("C:\\Data", true, 0, 0, 0);
      }
      if (files) listing->AddEntry("top.txt", false, 7, 0, 0);
    } else if (files) {
      listing->AddEntry("a.txt", false, backupID == 1 ? 100 : 200, 0, 0);
    }
    return listing;
  };
  calls.folderSize = [&](int backupID, const char*, int& count, int64& size) {
    if (sizeFails) throw OVException(xFileNotFound, __FILE__, __LINE__, "GetBackupDirectorySize", "xFileNotFound");
    count = 3;
    size = 300 * backupID;
  };
  OVMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
  dialog.SetCalls(calls);
  ASSERT_TRUE(dialog.InitWith(nullptr, ConfigWithDisk(7), 2, 7));
  dialog.Show();
  Settle();
  wxTreeCtrl* tree = dialog.tree();

  // The backups newest first, in local time; the newest is shown.
  ASSERT_EQ(dialog.backupChoice()->GetCount(), 2u);
  EXPECT_EQ(Text(dialog.backupChoice()->GetString(0)), LocalTime(1100000000));
  EXPECT_EQ(Text(dialog.backupChoice()->GetString(1)), LocalTime(1000000000));
  EXPECT_EQ(dialog.backupChoice()->GetSelection(), 0);
  EXPECT_EQ(dialog.currentBackupID(), 2);
  EXPECT_EQ(Column(dialog.fileList(), 0), std::vector<std::string>{"top.txt"});
  EXPECT_EQ(dialog.FileRow(0)->path, CStr("/top.txt"));

  // A Windows folder on a Linux service has no original place.
  SelectFolders(tree, {"Data"});
  EXPECT_EQ(dialog.GetRestoreDestination(), 1);
  EXPECT_FALSE(dialog.destinationRadio(0)->IsEnabled());
  EXPECT_EQ(Text(dialog.destinationRadio(0)->GetToolTipText()), "");
  EXPECT_EQ(dialog.FileRow(0)->path, CStr("C:\\Data\\a.txt"));
  SelectFolders(tree, {"data"});
  EXPECT_EQ(dialog.GetRestoreDestination(), 0);
  EXPECT_TRUE(dialog.destinationRadio(0)->IsEnabled());
  EXPECT_EQ(Text(dialog.destinationRadio(0)->GetToolTipText()), "/data");
  EXPECT_EQ(dialog.FileRow(0)->path, CStr("/data/a.txt"));

  // Picking the older backup switches to "Backup as of:" and lists it.
  dialog.backupChoice()->SetSelection(1);
  // SetSelection sends no event, so the pick is announced by hand. The handler has listed the
  // older backup by the time ProcessEvent returns.
  wxCommandEvent picked(wxEVT_CHOICE, OVMBlockBackupRestoreDialog::kBackupChoiceId);
  picked.SetEventObject(dialog.backupChoice());
  dialog.backupChoice()->GetEventHandler()->ProcessEvent(picked);
  EXPECT_TRUE(dialog.sourceRadio(1)->GetValue());
  EXPECT_FALSE(dialog.sourceRadio(0)->GetValue());
  EXPECT_EQ(dialog.currentBackupID(), 1);
  EXPECT_EQ(listedFor.back(), 1);
  EXPECT_EQ(Column(dialog.fileList(), 1), std::vector<std::string>{static_cast<const char*>(FormatByteSize(100, false))});

  // A file, a folder, a file: three rows, three tags, the backup id in
  // every entry; removing the folder row removes only its entry.
  SelectFileRow(dialog.fileList(), "a.txt");
  Click(&dialog, OVMRestoreDialog::kAddFilesId);
  Click(&dialog, OVMRestoreDialog::kAddFolderId);
  SelectFileRow(dialog.fileList(), "a.txt");
  Click(&dialog, OVMRestoreDialog::kAddFilesId);
  EXPECT_EQ(Column(dialog.restoreList(), 1), (std::vector<std::string>{"/data/a.txt", "/data", "/data/a.txt"}));
  EXPECT_EQ(Column(dialog.restoreList(), 2), (std::vector<std::string>{"1", "3", "1"}));
  // A set drops duplicates, so a size of 3 proves that the three tags differ. They have to,
  // because rows 0 and 2 have the same paths and could not be told apart by them.
  std::set<long> tags;
  for (long row = 0; row < 3; ++row) tags.insert(static_cast<long>(dialog.restoreList()->GetItemData(row)));
  EXPECT_EQ(tags.size(), 3u);
  // Walks the list anew on every call, so the same lambda serves before and after the removal.
  auto entries = [&] {
    std::vector<std::string> out;
    auto* list = const_cast<RestoreFileList*>(dialog.restoreFileList());
    for (RestoreFileInfo* e = list->GetFirst(); e != nullptr; e = list->GetNext(e)) {
      out.push_back(std::string(e->remotePath) + std::string(e->remoteFileName) + (e->isDir ? " dir " : " file ") +
                    std::to_string(e->BackupID()));
    }
    return out;
  };
  EXPECT_EQ(entries(), (std::vector<std::string>{"/data/a.txt file 1", "/data dir 1", "/data/a.txt file 1"}));
  SelectOnly(dialog.restoreList(), {1});
  Click(&dialog, OVMRestoreDialog::kRemoveId);
  EXPECT_EQ(entries(), (std::vector<std::string>{"/data/a.txt file 1", "/data/a.txt file 1"}));

  // "Most recent backup" goes back to the newest.
  dialog.SetSourceMode(false);
  EXPECT_EQ(dialog.currentBackupID(), 2);

  // Two folders to their original places: the Windows one is left out and
  // named; a failing size is shown and the folder still added, empty.
  SelectFolders(tree, {"Data", "data"});
  ASSERT_EQ(dialog.GetRestoreDestination(), 0);
  // Switched only now, so that the folder added earlier got its count of 3. From here the size
  // call throws, and /data is added with a count of 0 after one error window.
  sizeFails = true;
  {
    ModalAnswerer answers(&dialog);
    Click(&dialog, OVMRestoreDialog::kAddFolderId);
    const std::vector<ModalAnswerer::Box> expected = {
        {"No original location", "These folders have no original location and were not added:\nC:\\Data"}};
    EXPECT_EQ(answers.boxes, expected);
    EXPECT_EQ(answers.dialogs.size(), 1u);
  }
  EXPECT_EQ(Column(dialog.restoreList(), 0), (std::vector<std::string>{"/data/a.txt", "/data/a.txt", "/data"}));
  EXPECT_EQ(Column(dialog.restoreList(), 2), (std::vector<std::string>{"1", "1", "0"}));
  Settle();
  Screenshot("vault_restore");
  dialog.Hide();
}

// ---- The restore source ----

struct Vault {
  const char* guid;
  const char* computer;
};

// Turns the table into the list type the dialog takes. The records are created here and handed to
// the list by pointer, and all have the same time, so nothing but guid and computer sets them
// apart.
std::unique_ptr<VaultRecordList<BackupVaultInfo>> Vaults(const std::vector<Vault>& vaults) {
  auto list = std::make_unique<VaultRecordList<BackupVaultInfo>>();
  for (const Vault& v : vaults) {
    auto* info = new BackupVaultInfo();
    info->backupGUID = v.guid;
    info->computerName = v.computer;
    info->timeStamp = 1000000000;
    list->AddTail(info);
  }
  return list;
}

TEST_F(RestoreWindowsTest, RestoreSourceOpensTheChosenVaultOrTakesTheDrive) {
  if (HasFatalFailure()) return;
  // The default "g-home" is deliberately second, so a dialog that simply took the first vault
  // would fail the selection check.
  const auto vaults = Vaults({{"g-office", "Office"}, {"g-home", "Home"}});
  struct Case {
    const char* name;
    std::vector<int> answers;  // the opener's answers in order; 999 throws 109, 998 throws 12
    bool chooseDrive;
    int result;
    std::vector<int> gauge;  // the gauge's values seen while polling
    int boxes;
    bool lost;
  };
  // An answer of 100 means the vault is ready, -1 that it failed, and values between are progress
  // that starts or continues polling. For {35, 60, 100} the first call opens, the gauge shows 35
  // and then 60, and the third answer ends the dialog with OK. 100 is not expected among the
  // gauge's values.
  const Case kCases[] = {
      {"ready at once", {100}, false, wxID_OK, {}, 0, false},
      {"downloading", {35, 60, 100}, false, wxID_OK, {35, 60}, 0, false},
      {"failed at once", {-1}, false, wxID_CANCEL, {}, 1, false},
      {"failed while polling", {35, -1}, false, wxID_CANCEL, {35}, 1, false},
      {"service lost while polling", {35, 999}, false, wxID_CANCEL, {35}, 0, true},
      {"network drive", {}, true, wxID_OK, {}, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    size_t next = 0;
    RestoreSourceDialog dialog(
        nullptr,
        [&](const char* guid, bool openIfNotPresent) {
          opened.push_back(std::string(guid) + (openIfNotPresent ? " open" : " poll"));
          // Once the scripted answers are used up the vault counts as ready, so a dialog that
          // asked too often would end and fail the count of calls, and not poll forever.
          const int answer = next < c.answers.size() ? c.answers[next++] : 100;
          if (answer == 999) throw OVException(xServiceTransport, __FILE__, __LINE__, "Open", "xServiceTransport");
          return answer;
        },
        *vaults, true, "g-home");
    bool lost = false;
    dialog.SetServiceLossHandlers(nullptr, [&] { lost = true; });
    // The default vault is the disk's own.
    EXPECT_EQ(dialog.vaultChoice()->GetSelection(), 1);
    EXPECT_TRUE(dialog.vaultRadio()->GetValue());
    std::vector<int> gauge;
    bool okDisabledWhilePolling = true;
    wxTimer watcher;
    // Looks every 100 ms and notes a gauge value only when it changes, so {35, 60} means two
    // different values and not two ticks. A value has to stand for longer than one tick to be
    // seen. OK must be disabled at every look, as one exception turns the flag false for good.
    watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      if (!dialog.IsPolling()) return;
      if (gauge.empty() || gauge.back() != dialog.gauge()->GetValue()) gauge.push_back(dialog.gauge()->GetValue());
      okDisabledWhilePolling = okDisabledWhilePolling && !dialog.okButton()->IsEnabled();
    });
    watcher.Start(100);
    ModalAnswerer answers(&dialog);
    // One step is enough: after OK the dialog polls and ends by itself, driven by the opener's
    // answers.
    std::deque<std::function<void()>> steps = {[&] {
      if (c.chooseDrive) {
        // SetValue sends no event, so the radio button's event is sent by hand to let the dialog
        // take the choice in.
        dialog.driveRadio()->SetValue(true);
        wxCommandEvent radio(wxEVT_RADIOBUTTON, dialog.driveRadio()->GetId());
        radio.SetEventObject(dialog.driveRadio());
        dialog.driveRadio()->GetEventHandler()->ProcessEvent(radio);
        EXPECT_FALSE(dialog.vaultRadio()->GetValue());
      }
      if (std::string(c.name) == "downloading") Screenshot("restore_source");
      Click(&dialog, wxID_OK);
    }};
    EXPECT_EQ(ShowModalPlaying(dialog, steps), c.result);
    // The watcher writes to locals that are checked next, so it is stopped before they are read.
    watcher.Stop();
    EXPECT_FALSE(dialog.IsPolling());
    EXPECT_EQ(gauge, c.gauge);
    EXPECT_TRUE(okDisabledWhilePolling);
    EXPECT_EQ(static_cast<int>(answers.boxes.size()), c.boxes);
    if (c.boxes > 0) {
      EXPECT_EQ(answers.boxes[0].title, "Error opening Backup Vault");
    }
    // A lost service is reported through the handler alone, without a box, while a failed vault
    // gives a box and leaves the handler uncalled.
    EXPECT_EQ(lost, c.lost);
    if (c.chooseDrive) {
      EXPECT_TRUE(opened.empty());
      EXPECT_TRUE(dialog.IsNetworkDriveSelected());
      EXPECT_STREQ(dialog.GetSelectedSource(), "");
    } else {
      ASSERT_FALSE(opened.empty());
      EXPECT_EQ(opened.front(), "g-home open");
      for (size_t i = 1; i < opened.size(); ++i) EXPECT_EQ(opened[i], "g-home poll");
      // One call per scripted answer: for {35, 60, 100} that is one open and two polls. Any
      // further call after the final answer would show up here.
      EXPECT_EQ(opened.size(), std::max<size_t>(1, c.answers.size()));
      // Once committed, the vault stays the choice.
      dialog.driveRadio()->SetValue(true);
      EXPECT_FALSE(dialog.IsNetworkDriveSelected());
      EXPECT_STREQ(dialog.GetSelectedSource(), "g-home");
    }
  }

  // A disk without files of its own offers no drive.
  RestoreSourceDialog vaultOnly(nullptr, [](const char*, bool) { return 100; }, *vaults, false, "none");
  EXPECT_EQ(vaultOnly.driveRadio(), nullptr);
  // "none" matches no vault, so the first one is selected and not an empty choice.
  EXPECT_EQ(vaultOnly.vaultChoice()->GetSelection(), 0);
  EXPECT_FALSE(vaultOnly.IsNetworkDriveSelected());
}

}  // namespace
