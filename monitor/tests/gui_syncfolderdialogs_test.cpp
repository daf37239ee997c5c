// The sync folder dialogs in this process on a private display, with a
// manager whose service does not answer (a closed port on 127.0.0.1): the
// remote sync folder dialog's modes and refusals, the options dialog's
// name following the local folder, its group rows, "Edit Wildcards..."
// then Cancel leaving the record alone, and a failing configuration query
// in the network check shown with the dialog kept open and nothing
// created. The scenarios that store a folder run against the real service
// in gui_syncfolders_test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BackupJobConfig.h"
#include "foundation/tests/support/TestEnv.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "monitor/dialogs/FileTypesList.h"
#include "monitor/dialogs/OVMSelectionComponents.h"
#include "monitor/dialogs/OVMBackupDirectoryListCtrl.h"
#include "monitor/dialogs/SyncFolderDialogs.h"
#include "monitor/dialogs/SyncFoldersMiniPanel.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

using monitortest::PumpUntil;
using monitortest::Settle;

class SyncFolderDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
    if (HasFatalFailure()) return;
    SetTransportAddress("127.0.0.1", noService_.port());
    manager_ = std::make_unique<OVManagerProxy>(&sink_);
  }
  void TearDown() override { manager_.reset(); }

  IgnoringEvents sink_;
  monitortest::InProcessDesktop desktop_;
  // The service's port, on which nothing listens.
  testenv::RefusedPort noService_;
  std::unique_ptr<OVManagerProxy> manager_;
};

TEST_F(SyncFolderDialogsTest, RemoteSyncFolderModesAndRefusals) {
  std::vector<std::string> boxes;
  monitortest::ModalDialogDriver driver([&](wxDialog& dialog) {
    boxes.push_back(std::string(dialog.GetTitle().utf8_str()));
    return wxID_OK;
  });

  struct Case {
    const char* given;
    bool nameMode;
    const char* typed;  // into the field of the mode
    bool accepted;
    const char* result;  // after OK, or the box's title
  };
  const Case kCases[] = {
      {"", true, "", false, "Remote Sync Folder Needed"},
      {"", true, "Trips/2010", false, "Cannot Nest in Sync Folder"},
      {"Trips", true, "Trips ", true, "/sync/Trips "},
      {"/Media/Video", false, "", false, "Remote Sync Folder Needed"},
      {"/Media/Video", false, "Media/Audio", true, "Media/Audio"},
      {"/Media/Video", false, "/Media/Video", true, "/Media/Video"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.given) + " / " + c.typed);
    boxes.clear();
    auto* dialog = new OVMRemoteSyncFolderDialog(nullptr, wxID_ANY, "Remote Sync Folder");
    dialog->Init(manager_.get(), 1, c.given);
    ASSERT_TRUE(dialog->TransferDataToWindow());
    EXPECT_EQ(dialog->nameRadio->GetValue(), c.nameMode);
    EXPECT_EQ(dialog->nameText->IsEnabled(), c.nameMode);
    EXPECT_EQ(dialog->pathText->IsEnabled(), !c.nameMode);
    EXPECT_EQ(dialog->browseButton->IsEnabled(), !c.nameMode);
    wxTextCtrl* field = c.nameMode ? dialog->nameText : dialog->pathText;
    EXPECT_EQ(std::string(field->GetValue().utf8_str()), c.given);
    field->SetValue(wxString::FromUTF8(c.typed));
    EXPECT_EQ(dialog->TransferDataFromWindow(), c.accepted);
    if (c.accepted) {
      EXPECT_STREQ(dialog->GetRemoteFolder(), c.result);
      EXPECT_TRUE(boxes.empty());
    } else {
      EXPECT_STREQ(dialog->GetRemoteFolder(), c.given) << "a refusal keeps what was given";
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0], c.result);
    }
    dialog->Destroy();
  }

  // Switching the mode enables the fields of the chosen way.
  auto* dialog = new OVMRemoteSyncFolderDialog(nullptr, wxID_ANY, "Remote Sync Folder");
  dialog->Init(manager_.get(), 1, "");
  dialog->TransferDataToWindow();
  dialog->pathRadio->SetValue(true);
  wxCommandEvent chosen(wxEVT_RADIOBUTTON, OVMRemoteSyncFolderDialog::kModeRadioId);
  chosen.SetEventObject(dialog->pathRadio);
  dialog->GetEventHandler()->ProcessEvent(chosen);
  EXPECT_FALSE(dialog->nameText->IsEnabled());
  EXPECT_TRUE(dialog->pathText->IsEnabled());
  dialog->Destroy();

  // Without a manager nothing is built.
  auto* bare = new OVMRemoteSyncFolderDialog(nullptr, wxID_ANY, "Remote Sync Folder");
  EXPECT_THROW(bare->Init(nullptr, 1, ""), OVException);
  EXPECT_EQ(bare->nameRadio, nullptr);
  bare->Destroy();
}

TEST_F(SyncFolderDialogsTest, OptionsFollowTheFolderAndListTheGroups) {
  BackupDirectoryConfig record;
  TamberStringArray groups(50, 25);
  groups.Add("GROUP-5");
  groups.Add("group-10");
  record.excludeDirectories.SetValue(groups);
  record.includeType.SetValue(0);
  record.syncDirection.SetValue(2);

  auto* dialog = new OVMSyncFolderOptionsDialog(nullptr, wxID_ANY, "Sync Folder Configuration");
  dialog->Init(manager_.get(), &record, nullptr, 1, true);
  ASSERT_TRUE(dialog->TransferDataToWindow());
  dialog->Show();
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }, 10));
  EXPECT_EQ(dialog->GetIncludeType(), 0);
  EXPECT_EQ(dialog->GetSyncDirection(), 2);
  EXPECT_TRUE(dialog->fileTypes->IsShownOnScreen());
  Settle();
  monitortest::Screenshot("syncfolderoptions-file-types");

  // The group rows in the byte order of their keys; ticked as stored.
  const char* kOrder[] = {"GROUP-1", "GROUP-10", "GROUP-11", "GROUP-12", "GROUP-13", "GROUP-2", "GROUP-3",
                          "GROUP-4", "GROUP-5",  "GROUP-6",  "GROUP-7",  "GROUP-8",  "GROUP-9"};
  ASSERT_EQ(dialog->fileTypes->RowCount(), 13);
  for (int i = 0; i < 13; ++i) {
    EXPECT_STREQ(dialog->fileTypes->GetItemKey(i), kOrder[i]) << i;
    const bool ticked = i == 1 || i == 8;
    EXPECT_EQ(dialog->fileTypes->OnGetItemImage(i), ticked ? FileTypesList::kImageChecked
                                                           : FileTypesList::kImageUnchecked)
        << kOrder[i];
  }

  struct Case {
    const char* local;
    const char* name;
  };
  const Case kCases[] = {{"/home/me/Photos", "Photos"}, {"/home/me/Photos/", ""}, {"C:", ""}, {"/srv/Zoë", "Zoë"}};
  for (const Case& c : kCases) {
    dialog->localFolderText->SetValue(wxString::FromUTF8(c.local));
    EXPECT_EQ(std::string(dialog->remoteNameLabel->GetLabel().utf8_str()), c.name) << c.local;
  }
  // "All files, except certain types" heads the list as exclusions; "All
  // the files" hides it.
  dialog->SetIncludeType(1);
  EXPECT_TRUE(dialog->fileTypes->IsShown());
  dialog->SetIncludeType(2);
  Settle();
  EXPECT_FALSE(dialog->fileTypes->IsShown());
  dialog->SetIncludeType(7);
  EXPECT_EQ(dialog->GetIncludeType(), 2) << "a value without an entry leaves the choice";
  dialog->Destroy();

  // An existing folder: its name stays whatever the folder becomes.
  BackupDirectoryConfig existing;
  existing.basePath.SetValue("/sync/Holiday/");
  existing.directoryName.SetValue("/home/me/Holiday");
  auto* editing = new OVMSyncFolderOptionsDialog(nullptr, wxID_ANY, "Sync Folder Configuration");
  editing->Init(manager_.get(), &existing, nullptr, 1, false);
  editing->TransferDataToWindow();
  EXPECT_EQ(editing->remoteNameLabel->GetLabel(), "Holiday");
  EXPECT_FALSE(editing->advancedButton->IsEnabled());
  editing->localFolderText->SetValue("/home/me/Elsewhere");
  EXPECT_EQ(editing->remoteNameLabel->GetLabel(), "Holiday");
  editing->Destroy();
}

// The dialog's own list operations, which nothing in the monitor calls
// (the dialog adds only the group rows): each reaches the file-type list.
TEST_F(SyncFolderDialogsTest, ListOperationsReachTheFileTypeList) {
  BackupDirectoryConfig record;
  record.includeType.SetValue(0);
  auto* dialog = new OVMSyncFolderOptionsDialog(nullptr, wxID_ANY, "Sync Folder Configuration");
  dialog->Init(manager_.get(), &record, nullptr, 1, true);
  ASSERT_TRUE(dialog->TransferDataToWindow());
  ASSERT_EQ(dialog->fileTypes->RowCount(), 13);

  TamberStringArray pictures(50, 25);
  pictures.Add(".jpg");
  dialog->UpdateFileTypeCount("group-5", 3, 3072, &pictures);
  dialog->UpdateFileTypeCount(".txt", 2, 20, nullptr);
  ASSERT_EQ(dialog->fileTypes->RowCount(), 14) << "a new key is a new row";
  EXPECT_STREQ(dialog->fileTypes->GetItemKey(8), "GROUP-5");
  EXPECT_EQ(dialog->fileTypes->OnGetItemText(8, 1), "3");
  EXPECT_STREQ(dialog->fileTypes->GetItemKey(13), ".txt");
  EXPECT_EQ(dialog->fileTypes->OnGetItemText(13, 1), "2");

  dialog->UpdateFileTypeChecked("GROUP-5", 0);
  dialog->UpdateFileTypeChecked(".none", 0);
  EXPECT_EQ(dialog->fileTypes->OnGetItemImage(8), FileTypesList::kImageChecked);
  EXPECT_EQ(dialog->fileTypes->OnGetItemImage(13), FileTypesList::kImageUnchecked);
  BackupDirectoryConfig written;
  dialog->fileTypes->GetCheckedGroups(written);
  ASSERT_EQ(written.excludeDirectories.GetCount(), 1);
  EXPECT_STREQ(*written.excludeDirectories.GetAt(0), "GROUP-5");

  dialog->ClearFileTypes();
  EXPECT_EQ(dialog->fileTypes->RowCount(), 0);
  dialog->Destroy();
}

// "Edit Wildcards..." confirmed, then Cancel: the record keeps its
// wildcards. OK with a service that cannot be asked for its configuration:
// the failure is shown, the dialog stays, and the missing folder the user
// agreed to create is not made.
TEST_F(SyncFolderDialogsTest, WildcardsWaitForOkAndAFailedCheckCreatesNothing) {
  TamberStringArray kept(50, 25);
  kept.Add("*.tmp");
  BackupDirectoryConfig loaded;
  loaded.excludeFilesWildcard.SetValue(kept);
  // As loaded from the service: nothing marked.
  BackupDirectoryConfig record(loaded, false);

  bool wildcardsAsked = false;
  bool wildcardsAnswered = false;
  monitortest::ModalDialogDriver driver([&](wxDialog& dialog) {
    if (auto* wildcards = dynamic_cast<OVMBackupAdvancedOptionsDialog*>(&dialog)) {
      wildcards->fileWildcardsText->SetValue("*.bak\n*.swp");
      wildcardsAnswered = true;
      return wxID_OK;
    }
    if (dynamic_cast<OVMSyncFolderOptionsDialog*>(&dialog) != nullptr) {
      if (!wildcardsAsked) {
        wildcardsAsked = true;
        wxCommandEvent click(wxEVT_BUTTON, OVMSyncFolderOptionsDialog::kEditWildcardsId);
        dialog.GetEventHandler()->AddPendingEvent(click);
        return wxID_NONE;
      }
      // The click may wait behind the driver's next tick on a busy machine.
      return wildcardsAnswered ? wxID_CANCEL : wxID_NONE;
    }
    return wxID_OK;
  });
  {
    OVMSyncFolderOptionsDialog dialog(nullptr, wxID_ANY, "Sync Folder Configuration");
    dialog.Init(manager_.get(), &record, nullptr, 1, true);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
  }
  ASSERT_EQ(driver.seen.size(), 2u);
  EXPECT_EQ(driver.seen[1].title, "Edit Wildcards");
  ASSERT_EQ(record.excludeFilesWildcard.GetCount(), 1);
  EXPECT_STREQ(*record.excludeFilesWildcard.GetAt(0), "*.tmp");
  EXPECT_FALSE(record.IsModified());

  driver.seen.clear();
  testenv::TempDir dir;
  const std::string missing = dir.file("New Folder");
  auto* dialog = new OVMSyncFolderOptionsDialog(nullptr, wxID_ANY, "Sync Folder Configuration");
  dialog->Init(manager_.get(), &record, nullptr, 1, true);
  dialog->TransferDataToWindow();
  dialog->localFolderText->SetValue(wxString::FromUTF8(missing.c_str()));
  EXPECT_FALSE(dialog->TransferDataFromWindow());
  // The question, then the failure; no folder and no change.
  ASSERT_EQ(driver.seen.size(), 2u);
  EXPECT_EQ(driver.seen[0].title, "Missing Local Sync Folder");
  EXPECT_NE(driver.seen[0].message.find("does not exist"), std::string::npos);
  EXPECT_FALSE(dialog->localFolderText->GetValue().empty());
  struct stat info;
  EXPECT_NE(stat(missing.c_str(), &info), 0) << "created although the check failed";
  EXPECT_FALSE(record.IsModified());
  dialog->Destroy();
}

// "Advanced..." opens the remote sync folder dialog on the current name;
// a folder chosen there becomes the name, which then no longer follows the
// local folder.
TEST_F(SyncFolderDialogsTest, AdvancedChoiceStopsTheNameFollowing) {
  monitortest::ModalDialogDriver driver([](wxDialog& dialog) {
    if (auto* remote = dynamic_cast<OVMRemoteSyncFolderDialog*>(&dialog)) {
      EXPECT_EQ(remote->nameText->GetValue(), "Photos");
      remote->pathRadio->SetValue(true);
      remote->pathText->SetValue("/Media/Pictures");
      // OK's own transfer, which the driver's EndModal skips.
      return remote->TransferDataFromWindow() ? wxID_OK : wxID_CANCEL;
    }
    return wxID_NONE;
  });
  BackupDirectoryConfig record;
  auto* dialog = new OVMSyncFolderOptionsDialog(nullptr, wxID_ANY, "Sync Folder Configuration");
  dialog->Init(manager_.get(), &record, nullptr, 1, true);
  dialog->TransferDataToWindow();
  dialog->localFolderText->SetValue("/home/me/Photos");
  EXPECT_TRUE(dialog->advancedButton->IsEnabled());
  wxCommandEvent click(wxEVT_BUTTON, OVMSyncFolderOptionsDialog::kAdvancedId);
  dialog->GetEventHandler()->ProcessEvent(click);
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(driver.seen[0].title, "Remote Sync Folder");
  EXPECT_EQ(dialog->remoteNameLabel->GetLabel(), "/Media/Pictures");
  dialog->localFolderText->SetValue("/home/me/Elsewhere");
  EXPECT_EQ(dialog->remoteNameLabel->GetLabel(), "/Media/Pictures");
  dialog->Destroy();
}

// The "/sync" listing failing: the configured folders are listed all the
// same (checked as configured) and the failure still reaches the caller;
// GetSyncFolders hands back the checked ones without a trailing '/'.
TEST_F(SyncFolderDialogsTest, PanelListsTheConfiguredFoldersWhenTheListingFails) {
  ConfigList<BackupDirectoryConfig> configured("syncConfig");
  auto* photos = new BackupDirectoryConfig();
  photos->basePath.SetValue("/sync/Photos/");
  photos->directoryName.SetValue("/home/me/Photos/");
  configured.Append(photos);
  auto* offered = new BackupDirectoryConfig();
  offered->basePath.SetValue("/sync/Other/");
  configured.Append(offered);

  auto* frame = new wxFrame(nullptr, wxID_ANY, "Sync Folders");
  auto* panel = new SyncFoldersMiniPanel(frame);
  EXPECT_THROW(panel->Init(manager_.get(), 1, configured), OVException);
  ASSERT_EQ(panel->folderList->GetItemCount(), 2);
  EXPECT_EQ(panel->folderList->OnGetItemText(0, 0), "Other");
  EXPECT_EQ(panel->folderList->OnGetItemImage(0), 0) << "no local folder: unchecked";
  EXPECT_EQ(panel->folderList->OnGetItemText(1, 0), "Photos");
  EXPECT_EQ(panel->folderList->OnGetItemImage(1), 1);
  EXPECT_FALSE(panel->optionsButton->IsEnabled());

  ConfigList<BackupDirectoryConfig> result("syncConfig");
  panel->GetSyncFolders(result);
  EXPECT_EQ(result.GetCount(), 1);
  ASSERT_NE(result.GetFirst(), nullptr);
  EXPECT_STREQ(result.GetFirst()->directoryName.GetValue(), "/home/me/Photos");
  result.EndIteration();
  frame->Destroy();
}

}  // namespace
