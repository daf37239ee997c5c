// The folder options of the backup selection: the wildcard lines and the
// remote path as the controller gets them, the file-type list (keys, counts,
// group ticks, sorting) and the folder options panel (its enabling rule and
// its "Advanced Options..." round trip through a scripted controller, also
// when the controller's calls fail), in this process on a private display.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "foundation/strings/TamberStringArray.h"
#include "monitor/dialogs/FileTypesList.h"
#include "monitor/dialogs/OVMSelectionComponents.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/tests/support/ScriptedSelectionController.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

// Joining with a bar lets one string compare check count, order and blank entries together:
// ".jpg||.png" shows an empty entry between the two others.
std::string PipeJoined(const TamberStringArray& lines) { return std::string(lines.Join("|")); }

TEST(SelectionComponentsTest, WildcardLinesAndRemotePaths) {
  struct Case {
    const char* what;
    const char* text;
    int platform;
    const char* lines;
  };
  // Platform 0 turns every forward slash in a line into a backslash, platform 2 leaves the text
  // alone. Line ends and blank lines get the same treatment for both.
  const Case kCases[] = {
      {"LF ends", "*.tmp\n~*", 2, "*.tmp|~*"},
      {"CR LF ends give the same list", "*.tmp\r\n~*\r\n", 2, "*.tmp|~*"},
      {"blank lines are dropped", "\n*.tmp\n\n\r\n~*\n\n", 2, "*.tmp|~*"},
      {"slashes stay for a service not on Windows", "cache/*\n/tmp", 2, "cache/*|/tmp"},
      {"slashes turn for a service on Windows", "cache/*\n/tmp", 0, "cache\\*|\\tmp"},
      {"inner spaces stay", " a b \n", 2, " a b "},
      {"an empty box gives an empty list", "", 2, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // SplitWildcardLines hands back a list that the caller must delete, so the unique_ptr takes it
    // at once.
    std::unique_ptr<TamberStringArray> lines(SplitWildcardLines(c.text, c.platform));
    EXPECT_EQ(PipeJoined(*lines), c.lines);
  }
  // The joined text of an empty list and of a list holding one empty string are both "", so the
  // empty box also needs its count checked.
  EXPECT_EQ(std::unique_ptr<TamberStringArray>(SplitWildcardLines("", 2))->GetCount(), 0);

  struct PathCase {
    const char* typed;
    const char* stored;
  };
  // A stored path starts and ends with one forward slash, with backslashes turned and runs of
  // slashes made single. So "a/b" and "\\a\\b" both become "/a/b/", and an empty path becomes the
  // root.
  const PathCase kPaths[] = {
      {"", "/"}, {"/", "/"}, {"a/b", "/a/b/"}, {"/a/b/", "/a/b/"}, {"\\a\\b", "/a/b/"}, {"//a//b", "/a/b/"},
  };
  for (const PathCase& c : kPaths) {
    SCOPED_TRACE(c.typed);
    EXPECT_STREQ(NormalizeRemoteBackupPath(c.typed), c.stored);
  }
}

// A frame that plays the selection dialog for the panel.
class PanelHostFrame : public wxFrame, public BackupSelectionPanelHost {
 public:
  explicit PanelHostFrame(monitortest::ScriptedSelectionController& controller)
      : wxFrame(nullptr, wxID_ANY, "selection panel host"), controller_(controller) {}
  int GetSelectedNodeID() override { return selectedNode; }
  void WakeThinkThread() override { ++wakes; }
  // Passes on the failure kept by the controller and gives it to the caller, so the panel can
  // report a failed call.
  std::unique_ptr<OVException> TakeControllerFailure() override { return controller_.TakeLastFailure(); }

  // The 7 comes back as the folder number in the recorded calls, such as "GetBackupAdvancedOptions
  // 7"; -1 stands for no selected folder.
  int selectedNode = 7;
  int wakes = 0;

 private:
  monitortest::ScriptedSelectionController& controller_;
};

// Reads the keys by row number, so comparing the result checks the order of the rows as well as
// their presence.
std::vector<std::string> Keys(const FileTypesList& list) {
  std::vector<std::string> keys;
  for (int i = 0; i < list.RowCount(); ++i) keys.push_back(list.Row(i)->GetKey());
  return keys;
}

// Gives the tick states in row order: 0 is ticked, 1 is unticked and 2 is ticked through a group.
std::vector<int> States(const FileTypesList& list) {
  std::vector<int> states;
  for (int i = 0; i < list.RowCount(); ++i) states.push_back(list.Row(i)->state);
  return states;
}

class SelectionWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the desktop is not started when a tool is missing, and the
    // test counts as skipped rather than failed.
    if (const char* missing = monitortest::MissingInProcessDesktopTool())
      GTEST_SKIP() << missing << " is not installed (scripts/setup-debian.sh)";
    desktop_.Start();
  }
  // A member and not a local of SetUp, because the display has to outlive the body of the test.
  monitortest::InProcessDesktop desktop_;
};

TEST_F(SelectionWidgetsTest, FileTypesListRowsTicksAndSorting) {
  if (HasFatalFailure()) return;
  auto* frame = new wxFrame(nullptr, wxID_ANY, "file types");
  // A virtual list control stores no text of its own and asks OnGetItemText and OnGetItemImage for
  // what it draws. The checks below can therefore call these two directly.
  auto* list = new FileTypesList(frame, 10127, wxDefaultPosition, wxSize(400, 300), wxLC_REPORT | wxLC_VIRTUAL,
                                 "listCtrl");
  // The order here sets the column numbers used below: 0 for the type, 1 for the count, 2 for the
  // size and 3 for the extensions.
  for (const char* column : {"File Type", "Count", "Total Size", "Extensions"}) list->AppendColumn(column);
  frame->Show();

  // Rows arrive in any order and stand groups first, then by key bytes.
  TamberStringArray first(50, 25);
  // The two lists overlap in ".jpg", and the empty string stands for files without an extension.
  // This shows that a second report merges the extensions without doubling any.
  first.Add(".jpg");
  first.Add("");
  TamberStringArray second(50, 25);
  second.Add(".jpg");
  second.Add(".png");
  list->UpdateFileTypeCount(".txt", 3, 300, nullptr);
  list->UpdateFileTypeCount("GROUP-5", 2, 2048, &first);
  list->UpdateFileTypeCount(".abcdefghijklmnopqrstuvwx", 1, 10, nullptr);  // 25 characters
  list->UpdateFileTypeCount(".DOC", 9, 90, nullptr);
  // A later report replaces the count and does not add to it: GROUP-5 goes from 2 to 4, not to 6.
  list->UpdateFileTypeCount("GROUP-5", 4, 4096, &second);
  // Finds the row of ".DOC", which keeps its first spelling while its count goes from 9 to 10.
  list->UpdateFileTypeCount(".doc", 10, 100, nullptr);
  // The long key is cut to 19 characters, the dot included. In byte order capitals come before
  // small letters, so ".DOC" precedes ".abc", and the group leads although "G" sorts after a dot.
  EXPECT_EQ(Keys(*list), (std::vector<std::string>{"GROUP-5", ".DOC", ".abcdefghijklmnopqr", ".txt"}));
  ASSERT_EQ(list->RowCount(), 4);
  EXPECT_EQ(list->Row(1)->count, 10) << "another letter case finds the same row";
  EXPECT_EQ(list->Row(0)->count, 4);
  EXPECT_EQ(PipeJoined(list->Row(0)->extensions), ".jpg||.png") << "the union, each once";
  // The empty extension is shown as "(none)", since a blank between two commas would be
  // unreadable.
  EXPECT_EQ(list->OnGetItemText(0, 3), ".jpg, (none), .png");
  EXPECT_EQ(list->OnGetItemText(3, 1), "3");
  EXPECT_EQ(list->OnGetItemText(3, 3), ".txt");
  EXPECT_EQ(list->OnGetItemText(2, 0), ".abcdefghijklmnopqr File");
  // Row 9 does not exist. Text, key and image each answer with an empty value or -1 instead of
  // reading past the rows.
  EXPECT_EQ(list->OnGetItemText(9, 0), "");
  EXPECT_EQ(list->GetItemKey(9), CStr());
  EXPECT_EQ(list->OnGetItemImage(9), -1);

  // Group 5's members follow the group's tick; a key without a row changes
  // nothing.
  list->UpdateFileTypeCount(".jpg", 2, 20, nullptr);
  list->UpdateFileTypeCount(".png", 1, 10, nullptr);
  const int jpg = 3;  // GROUP-5, .DOC, .abc..., .jpg, .png, .txt
  // The tick and toggle checks below go by row number, so the test stops here if the new rows did
  // not land where expected.
  ASSERT_EQ(std::string(list->GetItemKey(jpg)), ".jpg");
  struct TickCase {
    const char* key;
    int state;
    std::vector<int> states;  // row order
  };
  // Each case starts from the states the one before it left. Unticking GROUP-5 sets its members
  // from 2 back to 1, while ".txt", ticked by itself and not a member, keeps its 0.
  const TickCase kTicks[] = {
      {"GROUP-5", 0, {0, 1, 1, 2, 2, 1}},
      {".txt", 0, {0, 1, 1, 2, 2, 0}},
      {"GROUP-5", 1, {1, 1, 1, 1, 1, 0}},
      {"GROUP-6", 0, {1, 1, 1, 1, 1, 0}},
  };
  ASSERT_EQ(Keys(*list), (std::vector<std::string>{"GROUP-5", ".DOC", ".abcdefghijklmnopqr", ".jpg", ".png", ".txt"}));
  for (const TickCase& c : kTicks) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.state));
    list->UpdateFileTypeChecked(c.key, c.state);
    EXPECT_EQ(States(*list), c.states);
  }
  list->UpdateFileTypeChecked("GROUP-5", 0);
  EXPECT_EQ(list->OnGetItemImage(0), FileTypesList::kImageChecked);
  EXPECT_EQ(list->OnGetItemImage(3), FileTypesList::kImageCheckedByGroup);
  EXPECT_EQ(list->OnGetItemImage(1), FileTypesList::kImageUnchecked);
  // Row 3 is ".jpg" in state 2. A toggle makes it 0, a tick of its own, and not 1.
  list->ToggleItem(3);
  EXPECT_EQ(list->Row(3)->state, 0) << "a row ticked through its group toggles to ticked";

  // Header clicks: the group row stays on top in both directions; the first
  // click on "File Type" shows the keys from z to a.
  struct SortCase {
    int column;
    std::vector<std::string> keys;
  };
  // Counts compare as numbers, so 10 comes after 3. The keys ".abcdefghijklmnopqr" and ".png" both
  // count 1 and stay in key order in either direction; only the differing counts turn round.
  const SortCase kSorts[] = {
      {1, {"GROUP-5", ".abcdefghijklmnopqr", ".png", ".jpg", ".txt", ".DOC"}},
      {1, {"GROUP-5", ".DOC", ".txt", ".jpg", ".abcdefghijklmnopqr", ".png"}},
      {0, {"GROUP-5", ".txt", ".png", ".jpg", ".abcdefghijklmnopqr", ".DOC"}},
      {0, {"GROUP-5", ".DOC", ".abcdefghijklmnopqr", ".jpg", ".png", ".txt"}},
  };
  for (const SortCase& c : kSorts) {
    SCOPED_TRACE("click on column " + std::to_string(c.column));
    list->ClickColumn(c.column);
    EXPECT_EQ(Keys(*list), c.keys);
  }

  // Clearing is tried while the list is sorted by another column. The rows and the control's item
  // count must both drop to 0, or the virtual control would go on asking for rows that are gone.
  list->ClickColumn(2);
  list->ClearFileTypes();
  EXPECT_EQ(list->RowCount(), 0);
  EXPECT_EQ(list->GetItemCount(), 0);
  // Ticking a key without a row must not create one.
  list->UpdateFileTypeChecked(".txt", 0);
  EXPECT_EQ(list->RowCount(), 0);

  // The service's counter writes its keys in lower case, group keys too: a
  // group row stays one, above the extensions, named and expanded as such.
  list->UpdateFileTypeCount(".md", 1, 5, nullptr);
  list->UpdateFileTypeCount(".txt", 2, 10, nullptr);
  TamberStringArray documents(50, 25);
  documents.Add(".txt");
  list->UpdateFileTypeCount("group-13", 2, 10, &documents);
  EXPECT_EQ(Keys(*list), (std::vector<std::string>{"group-13", ".md", ".txt"}));
  EXPECT_EQ(list->OnGetItemText(0, 0), "All Documents");
  EXPECT_EQ(list->OnGetItemText(0, 3), ".txt");
  // The tick names the group in capitals while the row holds "group-13", so the lookup must ignore
  // letter case. Its member ".txt" then turns to 2 and ".md" stays at 1.
  list->UpdateFileTypeChecked("GROUP-13", 0);
  EXPECT_EQ(States(*list), (std::vector<int>{0, 1, 2}));
  frame->Destroy();
}

// What the panel shows after SetBackupOptions and after the user's radio
// clicks.
TEST_F(SelectionWidgetsTest, PanelEnablingRule) {
  if (HasFatalFailure()) return;
  monitortest::ScriptedSelectionController controller;
  auto* frame = new PanelHostFrame(controller);
  // This test opens no advanced options, so the panel gets no service proxy.
  auto* panel = new BackupSelectionPanel(frame, &controller, nullptr, 5, 0);
  frame->Show();

  struct Case {
    const char* what;
    std::function<void()> act;
    int option;
    bool subfolders;
    bool comboEnabled;
    bool subfoldersEnabled;
    bool advancedShown;
  };
  // SetValue changes the radio button without sending an event, so the click is built by hand.
  // ProcessEvent runs the panel's handler before it returns, and the checks can follow directly.
  auto click = [&](wxRadioButton* radio) {
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    radio->GetEventHandler()->ProcessEvent(event);
  };
  // SetSelection sends no event either, so the handler has to be called in the same way.
  auto choose = [&](int entry) {
    panel->includeTypeCombo->SetSelection(entry);
    wxCommandEvent event(wxEVT_COMBOBOX, panel->includeTypeCombo->GetId());
    event.SetEventObject(panel->includeTypeCombo);
    panel->includeTypeCombo->GetEventHandler()->ProcessEvent(event);
  };
  // The cases run in order on one panel and rely on the state left behind: the last one needs
  // "Backup:" still chosen. Combo entries are not option codes: entry 0 reads back as code 2,
  // entry 1 as code 0 and entry 3 as code 3.
  const Case kCases[] = {
      {"code 2 with sub-folders", [&] { panel->SetBackupOptions(2, true); }, 2, true, true, true, true},
      {"code 3 with sub-folders clears and disables the box", [&] { panel->SetBackupOptions(3, true); }, 3, false,
       true, false, true},
      {"code 0 without sub-folders", [&] { panel->SetBackupOptions(0, false); }, 0, false, true, true, true},
      {"code 1", [&] { panel->SetBackupOptions(1, true); }, 1, true, true, true, true},
      {"code 4 disables all and hides the button", [&] { panel->SetBackupOptions(4, false); }, 4, false, false,
       false, false},
      {"back to \"Backup:\" on all files ticks sub-folders",
       [&] {
         panel->includeTypeCombo->SetSelection(0);
         click(panel->backupRadio);
       },
       2, true, true, true, true},
      {"\"Do not backup\" clears it", [&] { click(panel->doNotBackupRadio); }, 4, false, false, false, false},
      {"\"Backup:\" on picked files leaves it clear",
       [&] {
         panel->includeTypeCombo->SetSelection(3);
         click(panel->backupRadio);
       },
       3, false, true, false, true},
      {"choosing certain types keeps the box as it was", [&] { choose(1); }, 0, false, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(panel->GetBackupOption(), c.option);
    EXPECT_EQ(panel->GetIncludeSubfolders(), c.subfolders);
    EXPECT_EQ(panel->includeTypeCombo->IsEnabled(), c.comboEnabled);
    EXPECT_EQ(panel->subfoldersCheck->IsEnabled(), c.subfoldersEnabled);
    EXPECT_EQ(panel->advancedButton->IsShown(), c.advancedShown);
    // The button is enabled exactly when the combo is, so both share one expected value.
    EXPECT_EQ(panel->advancedButton->IsEnabled(), c.comboEnabled);
  }
  EXPECT_TRUE(controller.calls.empty()) << "the panel itself sends no option";
  frame->Destroy();
}

// "Advanced Options...": the dialog filled from the controller, OK storing
// the edit with the path normalised; a failed read opens no dialog and says
// so; a failed store says so.
TEST_F(SelectionWidgetsTest, PanelAdvancedOptionsRoundTrip) {
  if (HasFatalFailure()) return;
  monitortest::ScriptedSelectionController controller;
  controller.remotePath = "/Documents/";
  controller.folderWildcards = {"cache", "tmp*"};
  controller.fileWildcards = {"*.bak"};
  OVManagerProxy manager(nullptr);
  auto* frame = new PanelHostFrame(controller);
  auto* panel = new BackupSelectionPanel(frame, &controller, &manager, 5, 0);
  // Code 2 keeps the advanced button shown and enabled; code 4 would hide it.
  panel->SetBackupOptions(2, true);
  frame->Show();

  struct Shown {
    std::string path, folders, files;
  };
  Shown shown;
  // Decides how the driver answers the options dialog: while empty the answer is Cancel, once set
  // it changes the fields and the answer is OK.
  std::function<void(OVMBackupAdvancedOptionsDialog&)> edit;
  monitortest::ModalDialogDriver driver([&](wxDialog& dialog) {
    // The cast tells the options dialog from an error box. An error box fails it and is answered
    // with OK further down.
    if (auto* options = dynamic_cast<OVMBackupAdvancedOptionsDialog*>(&dialog)) {
      // The texts are copied out while the dialog is open, because the checks run after it has
      // closed.
      shown = {std::string(options->GetRemotePath()), std::string(options->folderWildcardsText->GetValue().utf8_str()),
               std::string(options->fileWildcardsText->GetValue().utf8_str())};
      if (edit) {
        edit(*options);
        return wxID_OK;
      }
      return wxID_CANCEL;
    }
    return wxID_OK;
  });
  auto press = [&] {
    wxCommandEvent event(wxEVT_BUTTON, BackupSelectionPanel::kAdvancedOptionsId);
    event.SetEventObject(panel->advancedButton);
    panel->advancedButton->GetEventHandler()->ProcessEvent(event);
  };

  // Cancel stores nothing.
  press();
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(driver.seen[0].title, "Advanced Options");
  EXPECT_EQ(shown.path, "/Documents/");
  EXPECT_EQ(shown.folders, "cache\ntmp*");
  EXPECT_EQ(shown.files, "*.bak");
  // Only the read is recorded, which proves that Cancel sent nothing back.
  EXPECT_EQ(controller.calls, (std::vector<std::string>{"GetBackupAdvancedOptions 7"}));

  struct Case {
    const char* what;
    const char* path;
    const char* folders;
    const char* stored;
  };
  // The blank line between the two folder wildcards is dropped. The file wildcards are not edited,
  // so "*.bak" goes back just as it was read.
  const Case kCases[] = {
      {"path with slashes, CR LF lines", "Backups/Docs", "cache/x\r\n\r\ntmp*\r\n",
       "OnBackupAdvancedOptionsChanged 7 /Backups/Docs/ [cache/x|tmp*] [*.bak] false"},
      {"an empty path is the root", "", "", "OnBackupAdvancedOptionsChanged 7 / [] [*.bak] false"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Without this the calls of earlier rounds would stay in the list, and index 1 below would not
    // be this round's store.
    controller.calls.clear();
    edit = [&](OVMBackupAdvancedOptionsDialog& options) {
      options.remotePathText->ChangeValue(c.path);
      options.folderWildcardsText->ChangeValue(c.folders);
    };
    // The service is out of reach: its platform reads as 0, so the test's
    // lines carry no backslash-sensitive text beyond "cache/x".
    press();
    // One read and then one store; the assert also guards the index on the next line.
    ASSERT_EQ(controller.calls.size(), 2u);
    const std::string stored = controller.calls[1];
    // Platform 0 (the unreachable service's answer) turns the slash.
    std::string expected = c.stored;
    const size_t slash = expected.find("cache/x");
    // The 7 is the length of "cache/x". Only the wildcard changes: the remote path keeps its
    // forward slashes on this platform too.
    if (slash != std::string::npos) expected.replace(slash, 7, "cache\\x");
    EXPECT_EQ(stored, expected);
  }

  // A failed read: an error box and no options dialog.
  controller.calls.clear();
  driver.seen.clear();
  controller.failing = {"GetBackupAdvancedOptions"};
  press();
  ASSERT_EQ(driver.seen.size(), 1u);
  // Any title but that of the options dialog passes, so the wording of the error box can change
  // freely.
  EXPECT_NE(driver.seen[0].title, "Advanced Options");
  EXPECT_EQ(controller.calls, (std::vector<std::string>{"GetBackupAdvancedOptions 7"}));

  // A failed store: the options dialog, then an error box.
  driver.seen.clear();
  // Replaces the earlier setting, so the read works again and only the store fails.
  controller.failing = {"OnBackupAdvancedOptionsChanged"};
  // It changes nothing but must not be empty, as an empty function would make the driver cancel
  // and the store would never be tried.
  edit = [](OVMBackupAdvancedOptionsDialog&) {};
  press();
  ASSERT_EQ(driver.seen.size(), 2u);
  EXPECT_EQ(driver.seen[0].title, "Advanced Options");
  EXPECT_NE(driver.seen[1].title, "Advanced Options");

  // No folder selected: nothing at all.
  controller.calls.clear();
  driver.seen.clear();
  // With -1 the handler must stop before it asks the controller, so neither a call nor a dialog
  // may appear.
  frame->selectedNode = -1;
  press();
  EXPECT_TRUE(driver.seen.empty());
  EXPECT_TRUE(controller.calls.empty());
  // The wakes add up over all six presses of this test and are not reset; only a lower bound is
  // checked.
  EXPECT_GE(frame->wakes, 4);
  frame->Destroy();
}

TEST_F(SelectionWidgetsTest, AdvancedOptionsVariants) {
  if (HasFatalFailure()) return;
  OVManagerProxy manager(nullptr);
  auto* frame = new wxFrame(nullptr, wxID_ANY, "variants");
  frame->Show();
  {
    OVMBackupAdvancedOptionsDialog dialog(frame, wxID_ANY, "Advanced Options", wxDefaultPosition, wxSize(400, 500),
                                          wxDEFAULT_DIALOG_STYLE, "dialogBox");
    // Init refuses a missing service proxy by throwing, and the half-built dialog must still be
    // destroyed properly at the end of this block.
    EXPECT_THROW(dialog.Init(nullptr, 5, 0), OVException);
  }
  struct Case {
    int variant;
    bool path, browse, check;
  };
  // Variant 0 has the path with its browse button, variant 1 has only the always-backup box, and
  // variant 2 has neither.
  const Case kCases[] = {{0, true, true, false}, {1, false, false, true}, {2, false, false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.variant);
    OVMBackupAdvancedOptionsDialog dialog(frame, wxID_ANY, "Advanced Options", wxDefaultPosition, wxSize(400, 500),
                                          wxDEFAULT_DIALOG_STYLE, "dialogBox");
    dialog.Init(&manager, 5, c.variant);
    dialog.Layout();
    // A control that the variant lacks is a null pointer, so code using these members must test
    // them first.
    EXPECT_EQ(dialog.remotePathText != nullptr, c.path);
    EXPECT_EQ(dialog.browseButton != nullptr, c.browse);
    EXPECT_EQ(dialog.alwaysBackupCheck != nullptr, c.check);
    dialog.SetRemotePath("/x/");
    // The setters may be called in every variant. Where the control is absent the value is
    // dropped, and the getters answer with an empty path or false.
    EXPECT_EQ(std::string(dialog.GetRemotePath()), c.path ? "/x/" : "");
    dialog.SetAlwaysBackup(true);
    EXPECT_EQ(dialog.GetAlwaysBackup(), c.check);
    TamberStringArray none(50, 25);
    // The file wildcards exist in all three variants. An empty list must give an empty box, and
    // that box an empty list again, not one blank entry.
    dialog.SetExcludedFileWildcards(none);
    EXPECT_EQ(dialog.fileWildcardsText->GetValue(), "");
    EXPECT_EQ(std::unique_ptr<TamberStringArray>(dialog.GetExcludedFileWildcards())->GetCount(), 0);
  }
  frame->Destroy();
}

}  // namespace
