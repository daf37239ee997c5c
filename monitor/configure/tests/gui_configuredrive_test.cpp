// The pages under an online disk's "Network Drive" item over the recording
// manager: the mount point rule of this service's platform, the cache and
// upload settings, the previous versions page (a stored value its controls
// cannot show goes back unchanged while they are left alone) and its two
// dialogs, the folder dialog with folders the remote tree cannot find and
// folders stored twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/configure/DriveSettingsPanels.h"
#include "monitor/configure/tests/support/ConfigureFixture.h"
#include "monitor/configure/tests/support/ConfigureServiceFixture.h"
#include "monitor/dialogs/BucketBrowser.h"
#include "monitor/tests/support/WindowsBelow.h"
#include "monitor/wizards/UsePages.h"

namespace {

using configuretest::AddDisk;
using configuretest::ConfigureFixture;
using monitortest::ModalDialogDriver;
using monitortest::Settle;
using monitortest::WindowsBelow;

// Copies the configuration array into standard strings, so that one EXPECT_EQ compares a whole
// list. Order and repeated entries count in such a comparison, and the duplicate tests below rely
// on that.
std::vector<std::string> Strings(const ConfigStringArray& array) {
  std::vector<std::string> out;
  for (int i = 0; i < array.GetCount(); ++i) out.emplace_back(static_cast<const char*>(*array.GetAt(i)));
  return out;
}

// Builds the full list first and hands it over with a single SetValue, in the order given. An
// empty vector is allowed and stores an empty list, as the add test does.
void SetStrings(ConfigStringArray& array, const std::vector<std::string>& values) {
  TamberStringArray list(8, 50);
  for (const std::string& value : values) list.Add(CStr(value.c_str()));
  array.SetValue(list);
}

// Fixture for the pages over the recording manager. Tests put disks into manager.config first,
// then open the dialog, change controls, call Leave, and look at the dialog's own copy of the disk
// through CopyOf. A disk added after OpenOn would not be part of what the dialog was opened on.
class DrivePages : public ConfigureFixture {
 protected:
  void SetUp() override {
    ConfigureFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    RegisterDriveAndEncryptionPanels();
  }
  void TearDown() override {
    ConfigureFixture::TearDown();
    // The panels are registered through a static call and would outlast this fixture, so all three
    // kinds are set back to null once the base has finished with the dialog.
    OVMConfigureDialog::RegisterPanel(tkLocalDriveMapping, nullptr);
    OVMConfigureDialog::RegisterPanel(tkPreviousVersions, nullptr);
    OVMConfigureDialog::RegisterPanel(tkEncryption, nullptr);
  }

  // Opens the dialog, selects the disk's item of the given kind and returns the page shown as
  // Page. Callers check for null before using it. The advanced view has to be on before the item
  // is selected, because the previous versions page has its exclusion controls only in that view;
  // without it typesBox is null.
  template <class Page>
  Page* OpenOn(int kind, bool advanced = false) {
    Open();
    if (advanced && !dialog->advanced) {
      // SetValue on a wx check box raises no event, so the dialog's handler is called with a
      // made-up click.
      dialog->advancedBox()->SetValue(true);
      wxCommandEvent click(wxEVT_CHECKBOX, OVMConfigureDialog::kAdvancedId);
      dialog->OnAdvancedOptions(click);
      WaitForLister();
    }
    dialog->SelectTreeItem(kind, 0, 0);
    Settle();
    return Shown<Page>();
  }
  // What the dialog asks of a page before it goes: the transfer runs only if Validate accepts. A
  // refused page therefore writes nothing into the dialog's copy through this call.
  bool Leave() { return dialog->currentPanel()->Validate() && dialog->currentPanel()->TransferDataFromWindow(); }
  // Sends the event a user's click would cause, without changing the control. For a check box the
  // caller sets the new value first, and the event then carries it.
  void Click(wxWindow* control) {
    // Anything that is not a check box is treated as a button.
    wxCommandEvent event(dynamic_cast<wxCheckBox*>(control) != nullptr ? wxEVT_CHECKBOX : wxEVT_BUTTON,
                         control->GetId());
    event.SetEventObject(control);
    if (auto* box = dynamic_cast<wxCheckBox*>(control)) event.SetInt(box->GetValue() ? 1 : 0);
    control->GetEventHandler()->ProcessEvent(event);
  }
  // SetSelection raises no event either, so the choice is sent to the box's handlers with the
  // entry's index, counted from 0.
  void Choose(wxComboBox* box, int entry) {
    box->SetSelection(entry);
    wxCommandEvent event(wxEVT_COMBOBOX, box->GetId());
    event.SetInt(entry);
    box->GetEventHandler()->ProcessEvent(event);
  }
  // Finds the dialog's working copy of a disk by its bucketID. The pointer passed in belongs to
  // manager.config and does not show what a page wrote, so the checks after Leave go through this
  // method. Returns null if the dialog holds no such disk.
  BucketConfig* CopyOf(const BucketConfig* disk) {
    for (BucketConfig* b = dialog->globalConfig->buckets.GetFirst(); b != nullptr;
         b = dialog->globalConfig->buckets.GetNext(b)) {
      if (b->bucketID.GetValue() == disk->bucketID.GetValue()) {
        // The walk is left before GetNext has returned null, so it is ended explicitly.
        dialog->globalConfig->buckets.EndIteration();
        return b;
      }
    }
    return nullptr;
  }
  testenv::TempDir dir_;
};

// ---- The mount point rule --------------------------------------------------------------

TEST_F(DrivePages, MountPointRuleOfTheServicePlatform) {
  // The rule looks at the file system as well as at the text, so a folder with something in it and
  // a plain file are really created.
  const std::string full = dir_.path() + "/full";
  const std::string file = dir_.path() + "/file";
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  testenv::WriteWholeFile(full + "/inside", "x");
  testenv::WriteWholeFile(file, "x");
  const std::string badForm = "The mount point must be fully-qualified path and must contain valid characters.";
  // One call of the check: what is typed, which mount point the disk has so far, and the message
  // expected. An empty message means that the text is accepted.
  struct Case {
    // With 2 the text is checked as an absolute path, with 1 as a volume name. That is why
    // "Orvane_Disk-2.vol" passes without a slash.
    int platform;
    std::string text;
    std::string stored;
    std::string message;  // "" accepted
  };
  // The empty text is accepted even with a stored mount point, since it unmaps the disk.
  // "/mnt/a-b_c" is refused for its order only: within one part of the path the underscores come
  // before the dashes, as in "online_disk-2". The same full folder is refused as a new choice and
  // accepted when it is already the stored one.
  const std::vector<Case> cases = {
      {2, "/mnt/online_disk-2", "", ""},
      {2, "", "/mnt/old", ""},
      {2, "mnt/online", "", badForm},
      {2, "/mnt//online", "", badForm},
      {2, "/mnt/a-b_c", "", badForm},
      {2, "/mnt/a b", "", badForm},
      {2, "/mnt/online/", "", badForm},
      {2, full, "", "The mount point directory exists but already contains files. Choose a different mount point."},
      {2, file, "", "The mount point exists but is not a directory. Choose a different mount point."},
      // Mounted there, the folder holds the disk's files: the stored one stays.
      {2, full, full, ""},
      {2, "/mnt/other/inside", "", "A mount point cannot lie inside the mount point of another online disk. Choose a "
                                   "different mount point."},
      {1, "Orvane_Disk-2.vol", "", ""},
      {1, "Orvane Disk", "",
       "The volume name must contain only alphanumeric characters, dashes, underscores, and periods."},
  };
  for (const Case& c : cases) {
    std::string caption;
    std::string message;
    // The list holds the mount points of other disks. With "/mnt/other" in it, "/mnt/other/inside"
    // is refused although its form is right.
    const bool ok = DriveMappingPanel::CheckMountText(c.platform, c.text, c.stored, {"/mnt/other"}, caption, message);
    EXPECT_EQ(ok, c.message.empty()) << c.text;
    if (!ok) {
      // The message is compared only after a refusal; an accepted text makes no promise about it.
      EXPECT_EQ(message, c.message) << c.text;
    }
  }
}

// The form check is the one pattern of the service's platform, read with
// non-capturing groups.
TEST(MountPointForm, AgreesWithThePatternOfThePlatform) {
  // Each part is a slash, a run of letters, digits or dots, then any number of "_run" groups, then
  // any number of "-run" groups. "/a_b_c-d-e" fits as a, _b, _c, -d, -e. "/a-b_c" does not,
  // because after "-b" only another dash group or a new slash may follow.
  const std::regex pattern("^((?:\\/[a-zA-Z0-9.]+(?:_[a-zA-Z0-9.]+)*(?:\\-[a-zA-Z0-9.]+)*)+)$",
                           std::regex::ECMAScript);
  // The edge cases of the pattern: "/." and "/.." fit because a dot is an ordinary character here,
  // while "/", "/a-" and "/a_" fail because a slash, dash or underscore needs at least one
  // character after it. The bytes of "ä" are outside the class.
  const char* const texts[] = {"/mnt/online_disk-2", "/a", "/", "//", "/a//b", "/a-b_c", "/a_b-c", "/a_b_c-d-e",
                               "/a-", "/_a", "/a_", "/.", "/..", "/a/b/c", "a/b", "/a b", "/ä", "/a-b/c_d",
                               "/a--b", "/a__b", "/mnt/x.y_z-1", ""};
  for (const char* text : texts) {
    // The expected answer comes from the pattern itself and is not written out, so the test fails
    // as soon as the two disagree on one of the texts, in either direction.
    EXPECT_EQ(NetworkDrivePage::IsValidMountText(text), std::regex_match(std::string(text), pattern)) << text;
  }
}

// Goes through the page's life in one dialog: shown values, a refused text, an accepted one and an
// empty one. The settings without a control on this page get distinct values first, so that a
// change made on leaving would be noticed.
TEST_F(DrivePages, MappingPageShowsTheMountPointAndKeepsTheSwitchesItDoesNotOffer) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos", 1);
  // Mount points are kept per platform; 2 is the one this service answers, and the later checks
  // read the same slot.
  disk->networkDrive.SetMountPoint(2, "/mnt/photos");
  disk->maxCacheSize.SetValue(250);
  disk->asyncOperations.SetValue(false);
  disk->localhostDriveMapping.SetValue(true);
  manager.config->useFileSystemDriver.SetValue(false);
  manager.config->useFileSystemNetworkRedirector.SetValue(true);
  // Opened in the advanced view, so that a missing control cannot be put down to the simple view.
  auto* page = OpenOn<DriveMappingPanel>(tkLocalDriveMapping, true);
  ASSERT_NE(page, nullptr);
  // On this platform the page has a text field for the mount point and no drive letter control, so
  // driveLetter stays null.
  EXPECT_EQ(page->driveLetter, nullptr);
  ASSERT_NE(page->mountText, nullptr);
  EXPECT_EQ(page->mountText->GetValue(), "/mnt/photos");
  bool labelled = false;
  for (wxStaticText* text : WindowsBelow<wxStaticText>(page)) labelled |= text->GetLabel() == "Mount Point:";
  EXPECT_TRUE(labelled);
  // Neither the drive-type buttons nor the localhost option: the service
  // reads neither.
  EXPECT_TRUE(WindowsBelow<wxRadioButton>(page).empty());
  EXPECT_EQ(WindowsBelow<wxCheckBox>(page).size(), 1u);
  EXPECT_EQ(page->cacheSize->GetValue(), 250);
  EXPECT_FALSE(page->asyncUploads->GetValue());

  // A refused text keeps the page and stores no mount point.
  {
    // The refusal opens a message box. The driver answers it, as nobody else would end its modal
    // loop, and records it in seen.
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    page->mountText->SetValue("/mnt/a-b_c");
    // Changed together with the refused text. The 500 stays in the control and is stored by the
    // next Leave that succeeds, which is checked further down.
    page->cacheSize->SetValue(500);
    EXPECT_FALSE(Leave());
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Validation Error");
  }
  BucketConfig* copy = CopyOf(disk);
  EXPECT_STREQ(copy->networkDrive.GetMountPoint(2), "/mnt/photos");

  // The folder is named but not created; a mount point that does not exist yet is acceptable if
  // its form is right.
  const std::string fresh = dir_.path() + "/online_disk-2";
  page->mountText->SetValue(wxString::FromUTF8(fresh));
  page->asyncUploads->SetValue(true);
  EXPECT_TRUE(Leave());
  EXPECT_EQ(std::string(copy->networkDrive.GetMountPoint(2)), fresh);
  EXPECT_EQ(copy->maxCacheSize.GetValue(), 500);
  EXPECT_TRUE(copy->asyncOperations.GetValue());
  EXPECT_TRUE(copy->localhostDriveMapping.GetValue());
  EXPECT_FALSE(dialog->globalConfig->useFileSystemDriver.GetValue());
  EXPECT_TRUE(dialog->globalConfig->useFileSystemNetworkRedirector.GetValue());
  // The field is not marked as modified either, so leaving the page twice has left no trace on it.
  EXPECT_FALSE(dialog->globalConfig->useFileSystemDriver.IsModified());

  // An empty text unmaps the disk.
  page->mountText->SetValue("");
  EXPECT_TRUE(Leave());
  EXPECT_FALSE(copy->networkDrive.HasMountPoint(2));
}

// A stored size of 0 is a value the control cannot show. Leaving the page untouched must give back
// that 0 and not the number the control displays, and the disk must not count as changed.
TEST_F(DrivePages, MappingPageLeftAloneWritesACacheSizeItCannotShowBack) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos", 1);
  disk->maxCacheSize.SetValue(0);
  auto* page = OpenOn<DriveMappingPanel>(tkLocalDriveMapping);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(Leave());
  EXPECT_EQ(CopyOf(disk)->maxCacheSize.GetValue(), 0);
  EXPECT_FALSE(CopyOf(disk)->IsModified());
}

// ---- Previous versions ----------------------------------------------------------------

TEST_F(DrivePages, PreviousVersionsDefaultsAndTheKeepBoxes) {
  // Nothing about previous versions is set here, so the values checked next are those of a disk as
  // AddDisk leaves it.
  BucketConfig* disk = AddDisk(*manager.config, "Photos", 1);
  auto* page = OpenOn<PreviousVersionsPanel>(tkPreviousVersions, true);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->keepChanged->GetValue());
  EXPECT_TRUE(page->keepDeleted->GetValue());
  EXPECT_EQ(page->keepFor->GetValue(), "All files");
  EXPECT_TRUE(page->sizeBox->GetValue());
  EXPECT_EQ(page->sizeSpin->GetValue(), 100);
  EXPECT_TRUE(page->durationBox->GetValue());
  EXPECT_EQ(page->durationSpin->GetValue(), 60);
  // The limit is off, yet its field already offers 1 as the value to start from.
  EXPECT_FALSE(page->minimumBox->GetValue());
  EXPECT_EQ(page->minimumSpin->GetValue(), 1);
  EXPECT_TRUE(page->maximumBox->GetValue());
  EXPECT_EQ(page->maximumSpin->GetValue(), 10);
  ASSERT_NE(page->typesBox, nullptr);
  ASSERT_NE(page->foldersBox, nullptr);
  EXPECT_FALSE(page->typesBox->GetValue());
  EXPECT_FALSE(page->foldersBox->GetValue());

  page->keepChanged->SetValue(false);
  Click(page->keepChanged);
  // One of the two keep boxes is still checked, so the choice of files still has a meaning. Only
  // when both are off do the controls for what is kept go grey.
  EXPECT_TRUE(page->keepFor->IsEnabled());
  page->keepDeleted->SetValue(false);
  Click(page->keepDeleted);
  EXPECT_FALSE(page->keepFor->IsEnabled());
  EXPECT_FALSE(page->sizeSpin->IsEnabled());
  EXPECT_FALSE(page->typesButton->IsEnabled());
  // The limits that clean up existing versions stay usable with both keep boxes off.
  EXPECT_TRUE(page->durationBox->IsEnabled());
  EXPECT_TRUE(page->maximumSpin->IsEnabled());

  page->durationBox->SetValue(false);
  page->minimumBox->SetValue(true);
  page->minimumSpin->SetValue(3);
  page->sizeBox->SetValue(false);
  EXPECT_TRUE(Leave());
  BucketConfig* copy = CopyOf(disk);
  EXPECT_FALSE(copy->archiveConfig.archiveUpdated.GetValue());
  EXPECT_FALSE(copy->archiveConfig.archiveDeleted.GetValue());
  // An unchecked size limit is stored as 0, whereas an unchecked duration is stored as -1. The two
  // must not be mixed up.
  EXPECT_EQ(copy->archiveConfig.maxArchiveSize.GetValue(), 0);
  EXPECT_EQ(copy->archiveCleanupConfig.archiveDuration.GetValue(), -1);
  EXPECT_EQ(copy->archiveCleanupConfig.minArchiveCount.GetValue(), 3);
  EXPECT_EQ(copy->archiveConfig.maxArchiveCount.GetValue(), 10);
  // "All files" is stored as 3 once the page writes it, and "Legacy Backup files only" as 1.
  EXPECT_EQ(copy->archiveFlag.GetValue(), 3);
}

TEST_F(DrivePages, PreviousVersionsValuesTheControlsCannotShow) {
  // A stored pair of flag and duration, whether the user touches the controls, and the pair
  // expected after leaving.
  struct Case {
    int flag;
    int duration;
    bool touch;  // the user chooses "Legacy Backup files only" and checks "Remove previous versions after"
    int savedFlag;
    int savedDuration;
  };
  // Flag 2 is shown as "All files" and duration 0 as an unchecked box, the same as 3 and -1 would
  // be. Left alone, both must come back as 2 and 0. Touched, the choice gives 1 and the checked
  // box stores the 60 its field was showing.
  const Case cases[] = {
      {2, 0, false, 2, 0},
      {1, -1, false, 1, -1},
      {2, 0, true, 1, 60},
      {1, 90, false, 1, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " " + std::to_string(c.duration) + (c.touch ? " touched" : ""));
    // Each round starts from a fresh configuration, so that no disk of the round before is found
    // by the tree selection.
    manager.config = std::make_unique<GlobalConfig>();
    BucketConfig* disk = AddDisk(*manager.config, "Photos", 1);
    disk->archiveFlag.SetValue(c.flag);
    disk->archiveCleanupConfig.archiveDuration.SetValue(c.duration);
    auto* page = OpenOn<PreviousVersionsPanel>(tkPreviousVersions);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->keepFor->GetValue(), c.flag == 1 ? "Legacy Backup files only" : "All files");
    EXPECT_EQ(page->durationBox->GetValue(), c.duration > 0);
    // With no usable duration the field falls back to 60, while 90 is shown as it is.
    EXPECT_EQ(page->durationSpin->GetValue(), c.duration > 0 ? c.duration : 60);
    EXPECT_EQ(page->typesBox, nullptr);
    if (c.touch) {
      // Entry 1 is "Legacy Backup files only".
      Choose(page->keepFor, 1);
      page->durationBox->SetValue(true);
    }
    EXPECT_TRUE(Leave());
    BucketConfig* copy = CopyOf(disk);
    EXPECT_EQ(copy->archiveFlag.GetValue(), c.savedFlag);
    EXPECT_EQ(copy->archiveCleanupConfig.archiveDuration.GetValue(), c.savedDuration);
    // Without the advanced view the exclusions stay as they are.
    EXPECT_FALSE(copy->archiveConfig.enableExcludeTypes.IsModified());
    // A wx top-level window is deleted later, from the event loop, so Settle follows Destroy. The
    // pointer is then cleared, because the next round opens a new dialog and the fixture must not
    // use the old one.
    dialog->Destroy();
    Settle();
    dialog = nullptr;
  }
}

TEST_F(DrivePages, TypesDialogKeepsTrimmedLinesAndCancelKeepsTheList) {
  BucketConfig* disk = AddDisk(*manager.config, "Photos", 1);
  SetStrings(disk->archiveConfig.archiveExcludeTypes, {"*.old"});
  auto* page = OpenOn<PreviousVersionsPanel>(tkPreviousVersions, true);
  ASSERT_NE(page, nullptr);
  std::string shown;
  {
    ModalDialogDriver driver([&](wxDialog& box) {
      auto* types = dynamic_cast<PrevVerIgnoreTypesDialog*>(&box);
      // Any other box is simply answered, so that the test cannot hang; the check of the title
      // afterwards reports it.
      if (types == nullptr) return wxID_OK;
      shown = types->text->GetValue().utf8_string();
      // The text is changed before cancelling. Without a change, an unchanged list would prove
      // nothing about Cancel.
      types->text->SetValue("  *.tmp \t\n\n*.bak\r\n   \n");
      return wxID_CANCEL;
    });
    Click(page->typesButton);
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].title, "Previous Versions Configuration: Excluded File Types");
  }
  // Each entry is shown on a line of its own with a line end after it, the last one included.
  EXPECT_EQ(shown, "*.old\n");
  EXPECT_EQ(Strings(CopyOf(disk)->archiveConfig.archiveExcludeTypes), std::vector<std::string>{"*.old"});
  {
    ModalDialogDriver driver([&](wxDialog& box) {
      auto* types = dynamic_cast<PrevVerIgnoreTypesDialog*>(&box);
      if (types == nullptr) return wxID_OK;
      // "  *.tmp \t" becomes "*.tmp", the blank line is dropped and "*.bak" loses its carriage
      // return. The second "*.tmp" is kept: unlike the folders, repeated types are not merged.
      types->text->SetValue("  *.tmp \t\n\n*.bak\r\n*.tmp\n");
      // OK as the button does: the dialog takes its text first.
      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
      types->GetEventHandler()->ProcessEvent(ok);
      return wxID_NONE;
    });
    Click(page->typesButton);
  }
  EXPECT_EQ(Strings(CopyOf(disk)->archiveConfig.archiveExcludeTypes),
            (std::vector<std::string>{"*.tmp", "*.bak", "*.tmp"}));
}

// ---- Excluded folders -----------------------------------------------------------------

class FolderDialog : public DrivePages {
 protected:
  // The dialog over the disk's excluded folders, not run modally.
  PrevVerIgnoreFoldersDialog* OpenFolders(const std::vector<std::string>& stored) {
    disk_ = AddDisk(*manager.config, "Photos", 1);
    // The stored folders must be in place before the dialog opens, since what follows works on the
    // dialog's copy.
    SetStrings(disk_->archiveConfig.archiveExcludeFolders, stored);
    auto* page = OpenOn<PreviousVersionsPanel>(tkPreviousVersions, true);
    if (page == nullptr) return nullptr;
    // Created directly instead of through the page's button, whose modal loop would keep the test
    // from reaching the controls step by step.
    folders_ = new PrevVerIgnoreFoldersDialog(page, wxID_ANY, "Previous Versions Configuration: Excluded Folders",
                                              wxDefaultPosition, wxSize(600, 400),
                                              wxCAPTION | wxRESIZE_BORDER, "dialogBox");
    // Init comes first: it hands over the manager that lists the folders and the disk whose list
    // is shown, and the transfer fills the controls from them.
    folders_->Init(&manager, CopyOf(disk_));
    folders_->TransferDataToWindow();
    folders_->Show();
    Settle();
    return folders_;
  }
  void TearDown() override {
    // This dialog's parent is a page of the configure dialog, so it goes before the base class
    // takes that one down.
    if (folders_ != nullptr) folders_->Destroy();
    DrivePages::TearDown();
  }
  // The rows as the user reads them, so a missing folder appears here with its label and not as
  // the bare path that is stored.
  std::vector<std::string> Listed() {
    std::vector<std::string> rows;
    for (unsigned i = 0; i < folders_->list->GetCount(); ++i) rows.push_back(folders_->list->GetString(i).utf8_string());
    return rows;
  }
  // Calls the handler directly, so a disabled button would not stop it. The tests check the
  // buttons' state separately.
  void Press(int id) {
    wxCommandEvent event(wxEVT_BUTTON, id);
    folders_->OnAddOrRemove(event);
  }
  // Points into manager.config and serves CopyOf as the key to the dialog's copy.
  BucketConfig* disk_ = nullptr;
  PrevVerIgnoreFoldersDialog* folders_ = nullptr;
};

TEST_F(FolderDialog, MissingFoldersStayMarkedAndDuplicatesShowOnce) {
  // The listings are keyed by the parent's path, with the empty text for the root. The remote tree
  // thus has /docs, /docs/drafts and /photos, but no /gone.
  manager.listings[""] = {"docs", "photos"};
  manager.listings["/docs"] = {"drafts"};
  // Five stored entries give three rows: "/Docs/Drafts" counts as "/docs/drafts" in other letters,
  // and the second "/gone" repeats the first. The first occurrence decides the place in the list.
  ASSERT_NE(OpenFolders({"/docs/drafts", "/gone", "/Docs/Drafts", "/photos", "/gone"}), nullptr);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/docs/drafts", PrevVerIgnoreFoldersDialog::NotFoundLabel("/gone").utf8_string(),
                                                "/photos"}));
  monitortest::ScreenshotIfAsked("configure-excludedfolders");
  // The found ones are drawn as excluded in the tree.
  const wxTreeItemId photos = folders_->tree->SearchForPath(folders_->tree->GetRootItem(), "/photos");
  ASSERT_TRUE(photos.IsOk());
  EXPECT_EQ(folders_->tree->GetItemImage(photos), BucketBrowserTreeCtrl::kExcludedImage);

  // Selecting in the tree selects in the list; Remove takes the folder out.
  folders_->tree->SelectItem(photos);
  Settle();
  // Row 2 is "/photos", the last of the three.
  EXPECT_EQ(folders_->list->GetSelection(), 2);
  EXPECT_TRUE(folders_->removeButton->IsEnabled());
  EXPECT_FALSE(folders_->addButton->IsEnabled());
  Press(PrevVerIgnoreFoldersDialog::kRemoveId);
  EXPECT_EQ(folders_->tree->GetItemImage(photos), BucketBrowserTreeCtrl::kFolderImage);
  EXPECT_TRUE(folders_->addButton->IsEnabled());

  ASSERT_TRUE(folders_->TransferDataFromWindow());
  // The removed folder and the repeats are gone, and "/gone" is stored as its plain path, without
  // the label its row carries.
  EXPECT_EQ(Strings(CopyOf(disk_)->archiveConfig.archiveExcludeFolders),
            (std::vector<std::string>{"/docs/drafts", "/gone"}));

  // A missing folder is removed through its list entry.
  folders_->list->SetSelection(1);
  wxCommandEvent selected(wxEVT_LISTBOX, PrevVerIgnoreFoldersDialog::kListId);
  folders_->OnListSelected(selected);
  EXPECT_TRUE(folders_->removeButton->IsEnabled());
  Press(PrevVerIgnoreFoldersDialog::kRemoveId);
  ASSERT_TRUE(folders_->TransferDataFromWindow());
  EXPECT_EQ(Strings(CopyOf(disk_)->archiveConfig.archiveExcludeFolders), std::vector<std::string>{"/docs/drafts"});
}

// A listing that fails says nothing about whether the folders exist. They are marked as not found,
// but must not be lost when the dialog is accepted.
TEST_F(FolderDialog, AFailedListingKeepsEveryStoredFolder) {
  manager.FailWith("GetDirectoryListing", xFailed);
  std::vector<ModalDialogDriver::Seen> seen;
  {
    ModalDialogDriver driver([](wxDialog&) { return wxID_OK; });
    ASSERT_NE(OpenFolders({"/docs", "/photos"}), nullptr);
    // Copied out, because the driver and its record end with this block.
    seen = driver.seen;
  }
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(Listed(), (std::vector<std::string>{PrevVerIgnoreFoldersDialog::NotFoundLabel("/docs").utf8_string(),
                                                PrevVerIgnoreFoldersDialog::NotFoundLabel("/photos").utf8_string()}));
  ASSERT_TRUE(folders_->TransferDataFromWindow());
  EXPECT_EQ(Strings(CopyOf(disk_)->archiveConfig.archiveExcludeFolders),
            (std::vector<std::string>{"/docs", "/photos"}));
  // Writing back the same list must not mark the setting as modified.
  EXPECT_FALSE(CopyOf(disk_)->archiveConfig.archiveExcludeFolders.IsModified());
}

TEST_F(FolderDialog, AddFromTheTreeAndTheDialogsNeedAManagerAndADisk) {
  manager.listings[""] = {"docs"};
  ASSERT_NE(OpenFolders({}), nullptr);
  EXPECT_FALSE(folders_->removeButton->IsEnabled());
  const wxTreeItemId docs = folders_->tree->SearchForPath(folders_->tree->GetRootItem(), "/docs");
  ASSERT_TRUE(docs.IsOk());
  folders_->tree->SelectItem(docs);
  Settle();
  EXPECT_TRUE(folders_->addButton->IsEnabled());
  Press(PrevVerIgnoreFoldersDialog::kAddId);
  EXPECT_EQ(Listed(), std::vector<std::string>{"/docs"});
  EXPECT_EQ(folders_->tree->GetItemImage(docs), BucketBrowserTreeCtrl::kExcludedImage);
  // The folder is in the list now, so it cannot be added a second time.
  EXPECT_FALSE(folders_->addButton->IsEnabled());

  auto* bare = new PrevVerIgnoreFoldersDialog(dialog, wxID_ANY, "x", wxDefaultPosition, wxDefaultSize,
                                              wxCAPTION, "dialogBox");
  try {
    bare->Init(nullptr, CopyOf(disk_));
    // Reached only if Init accepts the null manager. It records the failure without leaving the
    // test, so both dialogs are still destroyed at the end.
    ADD_FAILURE() << "no manager taken";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
  }
  auto* types = new PrevVerIgnoreTypesDialog(dialog, wxID_ANY, "x", wxDefaultPosition, wxDefaultSize, wxCAPTION,
                                             "dialogBox");
  try {
    types->Init(&manager, nullptr);
    ADD_FAILURE() << "no disk taken";
  } catch (const OVException& e) {
    EXPECT_EQ(e.GetCode(), xAssertFailed);
  }
  bare->Destroy();
  types->Destroy();
}

// ---- Against the real service ------------------------------------------------------------

class DriveService : public configuretest::ConfigureServiceFixture {
 protected:
  void SetUp() override {
    ConfigureServiceFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RegisterDriveAndEncryptionPanels();
  }
  void TearDown() override {
    // The base goes first because it stops the service, which may take its mount away itself.
    ConfigureServiceFixture::TearDown();
    // A mount the stopped service left behind goes with the test.
    if (!mountPoint_.empty() && Mounted(mountPoint_)) {
      // The lazy form detaches the mount at once, even if something still uses it.
      testenv::RunCommand("umount -l " + testenv::ShellQuote(mountPoint_) + " 2>&1");
    }
    OVMConfigureDialog::RegisterPanel(tkLocalDriveMapping, nullptr);
    OVMConfigureDialog::RegisterPanel(tkPreviousVersions, nullptr);
    OVMConfigureDialog::RegisterPanel(tkEncryption, nullptr);
  }
  // Whether path is a mount point of this process's namespace (the
  // service's as well).
  static bool Mounted(const std::string& path) {
    // In mountinfo the fifth field is the mount point, so reading four fields and then the point
    // is enough: "41 28 0:52 / /tmp/a rw" gives "/tmp/a". Spaces inside a path are escaped there,
    // so splitting at white space keeps the fields apart. Lines with fewer fields are passed over.
    std::istringstream lines(testenv::ReadWholeFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      if (fields >> id >> parent >> device >> root >> point && point == path) return true;
    }
    return false;
  }
  // Set by the test before the service is told of it, so that TearDown can find the mount even if
  // a check fails in between.
  std::string mountPoint_;
};

TEST_F(DriveService, ANewMountPointMakesTheServiceMountThere) {
  // Either a usable /dev/fuse or the davfs2 helper will do. Without the first, the helper also
  // needs root, which the next check covers.
  if (access("/dev/fuse", R_OK | W_OK) != 0 && !testenv::HaveTool("mount.davfs")) {
    GTEST_SKIP() << "the service mounts through /dev/fuse or davfs2, and neither is here";
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0 && geteuid() != 0) GTEST_SKIP() << "davfs2 mounts need root";
  OpenOverService();
  // A fatal failure inside OpenOverService ends only that call, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  auto* page = Show<DriveMappingPanel>(tkLocalDriveMapping);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->mountText, nullptr) << "the service answers platform 2";
  mountPoint_ = work_.path() + "/online_disk-2";
  // The path depends on the work folder's name. If that does not fit the rule, the test stops here
  // with the path instead of failing later on a refused page.
  ASSERT_TRUE(NetworkDrivePage::IsValidMountText(mountPoint_)) << mountPoint_;
  page->mountText->SetValue(wxString::FromUTF8(mountPoint_));
  page->cacheSize->SetValue(321);
  Screenshot("drivemapping");
  PressOk();
  // Asked of the service anew, so the values checked have made the whole way and are not read from
  // the dialog.
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(std::string(active->buckets.GetAt(0)->networkDrive.GetMountPoint(2)), mountPoint_);
  EXPECT_EQ(active->buckets.GetAt(0)->maxCacheSize.GetValue(), 321);
  // The mount comes some time after the configuration was accepted, so it is polled for; on a
  // timeout the mount table is printed.
  EXPECT_TRUE(servicetest::WaitUntil([&] { return Mounted(mountPoint_); }, 90))
      << testenv::ReadWholeFile("/proc/self/mountinfo");
}

TEST_F(DriveService, PreviousVersionsReachTheService) {
  // Flag 2 is one the page shows as "All files". It has to survive OK while other settings of the
  // same page are changed.
  OpenOverService([](GlobalConfig&, BucketConfig& disk) { disk.archiveFlag.SetValue(2); });
  if (HasFatalFailure()) return;
  // The advanced view is switched on before the page is shown, because the excluded types box
  // exists only there.
  dialog_->advancedBox()->SetValue(true);
  wxCommandEvent click(wxEVT_CHECKBOX, OVMConfigureDialog::kAdvancedId);
  dialog_->OnAdvancedOptions(click);
  Settle();
  auto* page = Show<PreviousVersionsPanel>(tkPreviousVersions);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->typesBox, nullptr);
  Screenshot("previousversions");
  page->maximumSpin->SetValue(25);
  page->durationBox->SetValue(false);
  page->typesBox->SetValue(true);
  PressOk();
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_NE(active, nullptr);
  BucketConfig* disk = active->buckets.GetAt(0);
  // Still 2 and not 3, as the choice of files was not touched.
  EXPECT_EQ(disk->archiveFlag.GetValue(), 2);
  EXPECT_EQ(disk->archiveConfig.maxArchiveCount.GetValue(), 25);
  EXPECT_EQ(disk->archiveCleanupConfig.archiveDuration.GetValue(), -1);
  EXPECT_TRUE(disk->archiveConfig.enableExcludeTypes.GetValue());
}

}  // namespace
