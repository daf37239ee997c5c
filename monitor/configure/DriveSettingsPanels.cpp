/*
 * Builds two configure pages for one disk, its local drive mapping and its previous versions
 * settings, and the two modal dialogs in which excluded file types and folders are edited. A page
 * creates its controls first, then loads them from the shared BucketConfig and notes what they
 * showed, and on the way back leaves certain stored values unwritten if their controls were not
 * touched. The two dialogs are opened from the previous versions page and write straight into the
 * same BucketConfig when closed with OK. Their Init has to run before ShowModal, because it
 * creates the controls that the loading step fills. The registration functions at the end tie each
 * page to its kind in the dialog's tree.
 */
#include "monitor/configure/DriveSettingsPanels.h"

#include <regex>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/EncryptionPanels.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/dialogs/BucketBrowser.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/wizards/UsePages.h"

namespace {

// Config strings are held as UTF-8 and these two helpers convert both ways. Bytes that are not
// valid UTF-8 come out of FromUTF8 as an empty string, so callers that need a path test for that.
wxString DriveText(const CStr& text) { return wxString::FromUTF8(static_cast<const char*>(text)); }
std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// The pack's picture of that name, or the desktop theme's picture of the
// same meaning where the pack has none.
wxBitmapBundle PackOrThemed(const char* iconName, const char* themed, int size) {
  if (const char* svg = FindIconPackSvg(iconName)) return wxBitmapBundle::FromSVG(svg, wxSize(size, size));
  return wxArtProvider::GetBitmapBundle(themed, wxART_OTHER, wxSize(size, size));
}

// The file and line recorded are those of this helper, the same for each failed check, so where
// and what are the parts that tell which check failed.
[[noreturn]] void AssertFailed(const char* where, const char* what) {
  throw OVException(xAssertFailed, __FILE__, __LINE__, where, "xAssertFailed", nullptr, what);
}

}  // namespace

// ---- Local drive mapping -------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(DriveMappingPanel, SettingsPanel)
  EVT_COMBOBOX(DriveMappingPanel::kLetterId, DriveMappingPanel::OnControlChanged)
  EVT_TEXT(DriveMappingPanel::kMountTextId, DriveMappingPanel::OnControlChanged)
wxEND_EVENT_TABLE()

wxBitmapBundle DriveMappingPanel::GetBitmap() { return PackOrThemed("nfs_mount", "folder-remote", 48); }

// Gives 0 when there is no dialog or manager to ask. CreateControls then builds no mount text
// field, and without a manager no letter box either, just the notice text.
int DriveMappingPanel::ServicePlatform() {
  return dialog != nullptr && dialog->manager != nullptr ? dialog->manager->GetPlatform() : 0;
}

// Creates at most one of mountText and driveLetter, depending on the service's platform. The one
// that was not built stays null, and both transfer methods test the pointers, so a new branch here
// needs a matching one in each of them.
void DriveMappingPanel::CreateControls() {
  SettingsPanel::CreateControls();
  platform_ = ServicePlatform();

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  if (platform_ != 0) {
    // Platform 2 takes a full path as its mount point, while platform 1 takes a plain volume name;
    // CheckMountText applies the matching rule to the same text field.
    row->Add(new wxStaticText(this, wxID_ANY, platform_ == 2 ? "Mount Point:" : "Network Drive Name:"), 0,
             wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(FromDIP(10));
    mountText = new wxTextCtrl(this, kMountTextId, "", wxDefaultPosition, FromDIP(wxSize(250, -1)), 0,
                               OVMPathValidator(2, nullptr), "mountPoint");
    row->Add(mountText, 0, wxALIGN_CENTER_VERTICAL);
  } else if (dialog != nullptr && dialog->manager != nullptr && dialog->manager->GetWindowsVersion() > 2) {
    // A Windows service's letters are offered where they are free on both
    // machines; this machine has no drive letters, so only the stored
    // letter and "(disabled)" can be chosen.
    row->Add(new wxStaticText(this, wxID_ANY, "Network Drive Letter:"), 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(FromDIP(10));
    driveLetter = new wxComboBox(this, kLetterId, "", wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY,
                                 wxDefaultValidator, "driveLetter");
    // This entry has to stay at index 0: loading selects 0 when no letter is stored, and saving
    // takes an index above 0 as a letter.
    driveLetter->Append("(disabled)");
    row->Add(driveLetter, 0, wxALIGN_CENTER_VERTICAL);
  } else {
    row->Add(new wxStaticText(this, wxID_ANY, "Network Drive mapping requires Windows XP or later"), 0);
  }
  contentSizer->Add(row, 0, wxEXPAND);

  optionsPanel = new wxPanel(this, wxID_ANY);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->AddSpacer(FromDIP(20));
  auto* cacheRow = new wxBoxSizer(wxHORIZONTAL);
  cacheRow->Add(new wxStaticText(optionsPanel, wxID_ANY, "Maximum Cache Size:"), 0, wxALIGN_CENTER_VERTICAL);
  cacheRow->AddSpacer(FromDIP(5));
  // The toolkit's own width: a narrower spin control clips its buttons.
  cacheSize = new wxSpinCtrl(optionsPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                             wxSP_ARROW_KEYS, 1, 1000000, 1000, "cacheSize");
  cacheRow->Add(cacheSize, 0, wxALIGN_CENTER_VERTICAL);
  cacheRow->AddSpacer(FromDIP(5));
  cacheRow->Add(new wxStaticText(optionsPanel, wxID_ANY, "MB"), 0, wxALIGN_CENTER_VERTICAL);
  column->Add(cacheRow, 0);
  column->AddSpacer(FromDIP(5));
  column->Add(CreateStaticText(optionsPanel, wxID_ANY,
                               "Orvane stores recently accessed files and directories locally to minimize network "
                               "traffic. You can determine how much local disk space to use for this cache.",
                               8, wxFONTWEIGHT_NORMAL, 430),
              0, wxLEFT, FromDIP(20));
  column->AddSpacer(FromDIP(20));
  asyncUploads = new wxCheckBox(optionsPanel, wxID_ANY, "Upload files in the background for faster performance",
                                wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "asyncUploads");
  column->Add(asyncUploads, 0);
  column->AddSpacer(FromDIP(5));
  column->Add(CreateStaticText(optionsPanel, wxID_ANY,
                               "When enabled, Orvane will quickly copy any new files into the local cache, then "
                               "upload them in the background. This makes your network drive faster and easier to "
                               "use, and also allows Orvane to automatically retry any failed uploads.",
                               8, wxFONTWEIGHT_NORMAL, 400),
              0, wxLEFT, FromDIP(20));
  column->AddSpacer(FromDIP(20));
  optionsPanel->SetSizer(column);
  contentSizer->Add(optionsPanel, 0, wxEXPAND);
}

// Expects CreateControls to have run, since asyncUploads and cacheSize are used without a null
// test, unlike the two drive controls.
bool DriveMappingPanel::TransferDataToWindow() {
  asyncUploads->SetValue(bucketConfig->asyncOperations.GetValue());
  cacheSize->SetValue(bucketConfig->maxCacheSize.GetValue());
  // Read back from the control instead of from the config, because the control holds values from 1
  // to 1000000. With 0 stored, the control shows some number in its range; that number is
  // remembered here, so an untouched control compares equal later and the stored 0 survives.
  shownCacheSize_ = cacheSize->GetValue();
  if (driveLetter != nullptr) {
    const int platform = ServicePlatform();
    if (bucketConfig->networkDrive.HasMountPoint(platform)) {
      const wxString letter = DriveText(bucketConfig->networkDrive.GetMountPoint(platform));
      int index = wxNOT_FOUND;
      for (unsigned i = 0; i < driveLetter->GetCount(); ++i) {
        // Letters are compared without regard to case, so a stored "z:" finds an entry "Z:".
        if (driveLetter->GetString(i).IsSameAs(letter, false)) index = static_cast<int>(i);
      }
      // The stored letter is added when the box does not have it yet. A later load finds the entry
      // again and does not append it twice.
      if (index == wxNOT_FOUND) index = driveLetter->Append(letter);
      driveLetter->SetSelection(index);
    } else {
      driveLetter->SetSelection(0);
    }
  }
  // ChangeValue sends no text event, so loading the page does not reach OnControlChanged as if the
  // user had typed.
  if (mountText != nullptr) mountText->ChangeValue(DriveText(bucketConfig->networkDrive.GetMountPoint(platform_)));
  return true;
}

// Fails for one reason, a mount text that does not pass the check, and that makes it return false
// after the message was shown. The check comes last, so the upload choice and the cache size are
// already in bucketConfig by then.
bool DriveMappingPanel::TransferDataFromWindow() {
  bucketConfig->asyncOperations.SetValue(asyncUploads->GetValue());
  // A size the spin control cannot show (0 or less) goes back as stored
  // while the control is left alone.
  if (cacheSize->GetValue() != shownCacheSize_) bucketConfig->maxCacheSize.SetValue(cacheSize->GetValue());
  if (driveLetter != nullptr) {
    const int platform = ServicePlatform();
    const int selection = driveLetter->GetSelection();
    // Both "(disabled)" at index 0 and no selection at all, which is -1, fall to the other branch
    // and clear the mount point.
    if (selection > 0) {
      bucketConfig->networkDrive.SetMountPoint(platform, driveLetter->GetString(selection).utf8_str());
    } else {
      bucketConfig->networkDrive.ClearMountPoint(platform);
    }
  }
  if (mountText != nullptr && !ValidateMountText(platform_, mountText->GetValue())) return false;
  return true;
}

// Decides without touching the config or showing anything, so the caller passes in the stored
// value and the other disks' mount points. The caption is filled in before the result is known, so
// caption and message mean something to the caller only when the result is false.
bool DriveMappingPanel::CheckMountText(int platform, const std::string& text, const std::string& stored,
                                       const std::vector<std::string>& others, std::string& caption,
                                       std::string& message) {
  // An empty text passes on each platform, before any form check, so a disk can be left without a
  // name or mount point.
  if (text.empty()) return true;
  caption = "Validation Error";
  if (platform == 1) {
    // Compiled once, on first use. The whole text has to match: "My-Disk_1.0" passes, "My Disk"
    // fails because of the space.
    static const std::regex kVolumeName("^[a-zA-Z0-9_\\.\\-]+$", std::regex::extended);
    if (std::regex_match(text, kVolumeName)) return true;
    message = "The volume name must contain only alphanumeric characters, dashes, underscores, and periods.";
    return false;
  }
  // Other platform values have no rule here and their text is accepted as it is.
  if (platform != 2) return true;
  if (text == stored) {
    // The disk is mounted there, so the folder holds its files: only the
    // form is checked again.
    if (NetworkDrivePage::IsValidMountText(text)) return true;
    message = "The mount point must be fully-qualified path and must contain valid characters.";
    return false;
  }
  // A new mount point gets the full check, including the comparison with the other disks' mount
  // points, and this call fills in caption and message itself.
  return NetworkDrivePage::CheckMountPoint(text, others, caption, message);
}

// Collects what CheckMountText needs from the global configuration, shows its message on failure
// and stores the text on success. Without a globalConfig the list of other mount points is empty,
// so no clash with another disk can be found.
bool DriveMappingPanel::ValidateMountText(int platform, const wxString& text) {
  const std::string mine = Utf8(text);
  std::vector<std::string> others;
  if (globalConfig != nullptr) {
    for (BucketConfig* disk = globalConfig->buckets.GetFirst(); disk != nullptr;
         disk = globalConfig->buckets.GetNext(disk)) {
      // The ID is compared as well as the pointer, because bucketConfig may be a separate object
      // for a disk that is also in the list. Without that, the disk's own mount point would count
      // as taken by another disk.
      if (disk == bucketConfig || disk->bucketID.GetValue() == bucketConfig->bucketID.GetValue()) continue;
      if (disk->networkDrive.HasMountPoint(platform)) {
        others.emplace_back(static_cast<const char*>(disk->networkDrive.GetMountPoint(platform)));
      }
    }
  }
  std::string caption;
  std::string message;
  // Copied before SetMountPoint below replaces it, since CheckMountText treats an unchanged mount
  // point more leniently than a new one.
  const std::string stored = static_cast<const char*>(bucketConfig->networkDrive.GetMountPoint(platform));
  if (!CheckMountText(platform, mine, stored, others, caption, message)) {
    wxMessageBox(wxString::FromUTF8(message), wxString::FromUTF8(caption), wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  bucketConfig->networkDrive.SetMountPoint(platform, mine.c_str());
  return true;
}

// ---- Previous versions ---------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(PreviousVersionsPanel, SettingsPanel)
  EVT_CHECKBOX(PreviousVersionsPanel::kKeepChangedId, PreviousVersionsPanel::OnKeepChanged)
  EVT_CHECKBOX(PreviousVersionsPanel::kKeepDeletedId, PreviousVersionsPanel::OnKeepChanged)
  EVT_BUTTON(PreviousVersionsPanel::kSelectTypesId, PreviousVersionsPanel::OnSelectTypes)
  EVT_BUTTON(PreviousVersionsPanel::kSelectFoldersId, PreviousVersionsPanel::OnSelectFolders)
wxEND_EVENT_TABLE()

wxBitmapBundle PreviousVersionsPanel::GetBitmap() { return PackOrThemed("save_all", "document-save-as", 48); }

// True when either half of the pair differs from what was shown. Changing the number beside an
// unticked box counts too, and the caller then writes its "off" value.
bool PreviousVersionsPanel::ShownPair::Touched(const wxCheckBox* box, const wxSpinCtrl* spin) const {
  return box->GetValue() != checked || spin->GetValue() != value;
}

// Builds two groups, what is kept and for how long. The numbers given here are what an unticked
// row shows until a stored value above 0 replaces them.
void PreviousVersionsPanel::CreateControls() {
  SettingsPanel::CreateControls();
  const int gap = FromDIP(5);
  // Makes one row of a check box, a number and its unit, and hands the two controls back through
  // the reference parameters. The number runs from 1 to maximum, so "no limit" cannot be entered
  // as 0 and is expressed by the unticked box. The number's window name is the box's name plus
  // "Value", for example "sizeLimitValue".
  auto spinRow = [&](wxWindow* parent, wxSizer* into, wxCheckBox*& box, const char* label, wxSpinCtrl*& spin,
                     int maximum, int initial, const char* unit, const char* name) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    box = new wxCheckBox(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, name);
    row->Add(box, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(gap);
    spin = new wxSpinCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1,
                          maximum, initial, std::string(name) + "Value");
    row->Add(spin, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(gap);
    row->Add(new wxStaticText(parent, wxID_ANY, unit), 0, wxALIGN_CENTER_VERTICAL);
    into->Add(row, 0, wxTOP, gap);
  };

  auto* what = new wxStaticBoxSizer(wxVERTICAL, this, "What to keep");
  // Controls inside a static box sizer are made children of the box itself, the parent wxWidgets
  // recommends for them, not of the page.
  wxWindow* whatBox = what->GetStaticBox();
  keepChanged = new wxCheckBox(whatBox, kKeepChangedId, "Keep previous versions of changed files",
                               wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "keepChanged");
  what->Add(keepChanged, 0, wxALL, gap);
  keepDeleted = new wxCheckBox(whatBox, kKeepDeletedId, "Keep previous versions of deleted files",
                               wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "keepDeleted");
  what->Add(keepDeleted, 0, wxLEFT | wxRIGHT | wxBOTTOM, gap);

  // The options that make sense only while something is kept sit on a panel of their own, so
  // UpdateOptions can switch them all with one call. The "How long to keep it" group is outside it
  // and stays enabled.
  optionsPanel = new wxPanel(whatBox, wxID_ANY);
  auto* options = new wxBoxSizer(wxVERTICAL);
  auto* forRow = new wxBoxSizer(wxHORIZONTAL);
  forRow->Add(new wxStaticText(optionsPanel, wxID_ANY, "Keep previous versions for:"), 0, wxALIGN_CENTER_VERTICAL);
  forRow->AddSpacer(gap);
  keepFor = new wxComboBox(optionsPanel, wxID_ANY, "Legacy Backup files only", wxDefaultPosition, wxDefaultSize, 0,
                           nullptr, wxCB_READONLY, wxDefaultValidator, "keepFor");
  // The order matters, because the transfer methods work with the index: 0 stands for all files
  // and is saved as flag 3, 1 stands for the legacy backup files and is saved as flag 1.
  keepFor->Append("All files");
  keepFor->Append("Legacy Backup files only");
  forRow->Add(keepFor, 0, wxALIGN_CENTER_VERTICAL);
  options->Add(forRow, 0, wxTOP, gap);
  spinRow(optionsPanel, options, sizeBox, "Don't keep previous versions for files over", sizeSpin, 1000000, 100,
          "MB in size", "sizeLimit");
  // Outside the advanced view these boxes and buttons are not created. The transfer methods skip
  // the null boxes, so the stored exclusion switches stay as they are.
  if (dialog != nullptr && dialog->advanced) {
    auto* typesRow = new wxBoxSizer(wxHORIZONTAL);
    typesBox = new wxCheckBox(optionsPanel, wxID_ANY, "Don't keep certain types of files", wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, "excludeTypes");
    typesRow->Add(typesBox, 1, wxALIGN_CENTER_VERTICAL);
    typesButton = new wxButton(optionsPanel, kSelectTypesId, "Select Types");
    typesRow->Add(typesButton, 0, wxLEFT, gap);
    options->Add(typesRow, 0, wxEXPAND | wxTOP, gap);
    auto* foldersRow = new wxBoxSizer(wxHORIZONTAL);
    foldersBox = new wxCheckBox(optionsPanel, wxID_ANY, "Don't keep files in certain folders", wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "excludeFolders");
    foldersRow->Add(foldersBox, 1, wxALIGN_CENTER_VERTICAL);
    foldersButton = new wxButton(optionsPanel, kSelectFoldersId, "Select Folders");
    foldersRow->Add(foldersButton, 0, wxLEFT, gap);
    options->Add(foldersRow, 0, wxEXPAND | wxTOP, gap);
  }
  optionsPanel->SetSizer(options);
  what->Add(optionsPanel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, gap);
  contentSizer->Add(what, 0, wxEXPAND);
  contentSizer->AddSpacer(FromDIP(10));

  auto* howLong = new wxStaticBoxSizer(wxVERTICAL, this, "How long to keep it");
  wxWindow* howBox = howLong->GetStaticBox();
  const char* perFile = "previous versions of each file (regardless of age)";
  spinRow(howBox, howLong, durationBox, "Remove previous versions after", durationSpin, 10000, 60, "days",
          "duration");
  spinRow(howBox, howLong, minimumBox, "Keep at least", minimumSpin, 1000, 1, perFile, "minimumCount");
  spinRow(howBox, howLong, maximumBox, "Keep at most", maximumSpin, 1000, 5, perFile, "maximumCount");
  howLong->AddSpacer(gap);
  contentSizer->Add(howLong, 0, wxEXPAND);
}

// Loads the page from two config parts: the duration and minimum count come from the cleanup
// settings, the size limit and maximum count from the archive settings. TransferDataFromWindow has
// to keep the same split.
bool PreviousVersionsPanel::TransferDataToWindow() {
  const ConfigArchiveSettings& archive = bucketConfig->archiveConfig;
  const ConfigArchiveCleanup& cleanup = bucketConfig->archiveCleanupConfig;
  // Only flag 1 is shown as the legacy choice. A flag of 2 looks the same as 3 on the page, which
  // is why the shown index is remembered and the flag is not rewritten unless the choice changes.
  shownFlag_.index = bucketConfig->archiveFlag.GetValue() == 1 ? 1 : 0;
  keepFor->SetSelection(shownFlag_.index);
  keepChanged->SetValue(archive.archiveUpdated.GetValue());
  keepDeleted->SetValue(archive.archiveDeleted.GetValue());
  if (typesBox != nullptr) typesBox->SetValue(archive.enableExcludeTypes.GetValue());
  if (foldersBox != nullptr) foldersBox->SetValue(archive.enableExcludeFolders.GetValue());
  // Shows one limit and records what the controls then hold. Zero and negative values both mean
  // "off" and leave the box unticked.
  auto show = [](wxCheckBox* box, wxSpinCtrl* spin, int value, ShownPair& shown) {
    box->SetValue(value > 0);
    // A value the pair cannot show leaves the number as it was.
    if (value > 0) spin->SetValue(value);
    // Taken from the controls after both were set, since the number may not be able to show the
    // stored value. With 2000 stored for a count whose maximum is 1000, the record holds what is
    // displayed, and an untouched row leaves the 2000 alone.
    shown.checked = box->GetValue();
    shown.value = spin->GetValue();
  };
  show(sizeBox, sizeSpin, archive.maxArchiveSize.GetValue(), shownSize_);
  show(durationBox, durationSpin, cleanup.archiveDuration.GetValue(), shownDuration_);
  show(minimumBox, minimumSpin, cleanup.minArchiveCount.GetValue(), shownMinimum_);
  show(maximumBox, maximumSpin, archive.maxArchiveCount.GetValue(), shownMaximum_);
  // Setting a check box from code sends no event, so OnKeepChanged does not run during loading and
  // the panel's state has to be brought up to date here.
  UpdateOptions();
  return true;
}

// Writes the page back into the same two config parts it was loaded from. The plain check boxes
// are written each time, as they can show both of their stored states.
bool PreviousVersionsPanel::TransferDataFromWindow() {
  ConfigArchiveSettings& archive = bucketConfig->archiveConfig;
  ConfigArchiveCleanup& cleanup = bucketConfig->archiveCleanupConfig;
  // Left alone, the choice and the pairs write nothing, so that a stored
  // value they cannot show (a flag of 2, a duration of 0) stays.
  if (shownFlag_.Touched(keepFor->GetSelection())) {
    bucketConfig->archiveFlag.SetValue(keepFor->GetSelection() != 0 ? 1 : 3);
  }
  archive.archiveUpdated.SetValue(keepChanged->GetValue());
  archive.archiveDeleted.SetValue(keepDeleted->GetValue());
  if (shownSize_.Touched(sizeBox, sizeSpin)) {
    // An unticked box is saved as 0, whatever number is still displayed beside it. Ticked with
    // 100, the limit is saved as 100.
    archive.maxArchiveSize.SetValue(sizeBox->GetValue() ? sizeSpin->GetValue() : 0);
  }
  if (typesBox != nullptr) archive.enableExcludeTypes.SetValue(typesBox->GetValue());
  if (foldersBox != nullptr) archive.enableExcludeFolders.SetValue(foldersBox->GetValue());
  if (shownDuration_.Touched(durationBox, durationSpin)) {
    // "Off" is written as -1 for the duration, while the size and the counts use 0. Both load as
    // an unticked box, so the difference is not visible on the page and is easily lost when these
    // lines are changed.
    cleanup.archiveDuration.SetValue(durationBox->GetValue() ? durationSpin->GetValue() : -1);
  }
  if (shownMinimum_.Touched(minimumBox, minimumSpin)) {
    cleanup.minArchiveCount.SetValue(minimumBox->GetValue() ? minimumSpin->GetValue() : 0);
  }
  if (shownMaximum_.Touched(maximumBox, maximumSpin)) {
    archive.maxArchiveCount.SetValue(maximumBox->GetValue() ? maximumSpin->GetValue() : 0);
  }
  return true;
}

// One ticked box is enough to keep the options usable; they are greyed out when neither changed
// nor deleted files are kept.
void PreviousVersionsPanel::UpdateOptions() { optionsPanel->Enable(keepChanged->GetValue() || keepDeleted->GetValue()); }

void PreviousVersionsPanel::OnKeepChanged(wxCommandEvent&) { UpdateOptions(); }

// Edits the list of excluded types in a modal dialog. What is confirmed there goes into
// bucketConfig at once, not when this page is transferred, and the list can be edited whether or
// not its box is ticked.
void PreviousVersionsPanel::OnSelectTypes(wxCommandEvent&) {
  auto* types = new PrevVerIgnoreTypesDialog(this, wxID_ANY, "Previous Versions Configuration: Excluded File Types",
                                             wxDefaultPosition, FromDIP(wxSize(400, 400)),
                                             wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialogBox");
  types->CentreOnParent();
  // The dialog is on the heap and is removed through Destroy on both paths. Without the catch, an
  // exception from Init or ShowModal would leave it behind as a child of this page.
  try {
    types->Init(dialog->manager, bucketConfig);
    types->ShowModal();
  } catch (...) {
    types->Destroy();
    throw;
  }
  types->Destroy();
}

// Follows the same steps as OnSelectTypes: Init, then ShowModal, with Destroy on the normal and on
// the failing path.
void PreviousVersionsPanel::OnSelectFolders(wxCommandEvent&) {
  auto* folders = new PrevVerIgnoreFoldersDialog(this, wxID_ANY, "Previous Versions Configuration: Excluded Folders",
                                                 wxDefaultPosition, FromDIP(wxSize(600, 400)),
                                                 wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER,
                                                 "dialogBox");
  folders->CentreOnParent();
  try {
    folders->Init(dialog->manager, bucketConfig);
    folders->ShowModal();
  } catch (...) {
    folders->Destroy();
    throw;
  }
  folders->Destroy();
}

// ---- Excluded file types -------------------------------------------------------------------

namespace {

// The standard IDs let wxDialog do the work: OK validates, calls TransferDataFromWindow and closes
// if that succeeds, Cancel closes without saving. With other IDs the dialogs would need handlers
// of their own.
wxSizer* OkCancelRow(wxWindow* parent) {
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(parent, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, parent->FromDIP(5));
  buttons->Add(new wxButton(parent, wxID_CANCEL, "Cancel"), 0, wxALL, parent->FromDIP(5));
  return buttons;
}

}  // namespace

// Has to be called once before the dialog is shown. The checks throw before any control exists.
// The manager is only tested for null here, while the bucketConfig pointer is kept and used by
// both transfer methods, so it has to outlive the dialog.
void PrevVerIgnoreTypesDialog::Init(ConfigureManager* manager, BucketConfig* bucketConfig) {
  static constexpr const char* kWhere = "PrevVerIgnoreTypesDialog::Init";
  if (manager == nullptr) AssertFailed(kWhere, "manager != NULL");
  if (bucketConfig == nullptr) AssertFailed(kWhere, "bucketConfig != NULL");
  bucketConfig_ = bucketConfig;
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* label = new wxStaticText(this, wxID_ANY,
                                 "Enter file types to exclude one per line in the space below.  For example: "
                                 "\"*.bak\".  Orvane will not store previous versions of files that match.");
  label->Wrap(FromDIP(380));
  sizer->Add(label, 0, wxALL, FromDIP(10));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->AddSpacer(FromDIP(50));
  text = new wxTextCtrl(this, kTextId, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE, wxDefaultValidator,
                        "text");
  row->Add(text, 1, wxEXPAND);
  row->AddSpacer(FromDIP(50));
  sizer->Add(row, 1, wxEXPAND);
  sizer->Add(new wxStaticText(this, wxID_ANY, "Wildcards such as '*' and '?' are accepted."), 0, wxALL,
             FromDIP(10));
  sizer->Add(OkCancelRow(this), 0, wxALIGN_RIGHT | wxALL, FromDIP(5));
  SetSizer(sizer);
  Layout();
}

bool PrevVerIgnoreTypesDialog::TransferDataToWindow() {
  text->Clear();
  const ConfigStringArray& types = bucketConfig_->archiveConfig.archiveExcludeTypes;
  wxString all;
  // One type per line, each ended by a line break; the break after the last one yields an empty
  // line, which is dropped again on saving.
  for (int i = 0; i < types.GetCount(); ++i) all += DriveText(*types.GetAt(i)) + "\n";
  text->ChangeValue(all);
  return true;
}

// Splits the text into lines, trims each one and replaces the whole stored list with the result.
// Patterns are neither checked nor compared, so duplicates stay, and an empty text field empties
// the list.
bool PrevVerIgnoreTypesDialog::TransferDataFromWindow() {
  TamberStringArray kept(8, 50);
  const std::string all = Utf8(text->GetValue());
  size_t start = 0;
  // The test includes the end position so that a last line without a line break is handled like
  // the rest. For "*.bak\n *.tmp \n", 14 characters long, start goes 0, 6, 14, 15: it keeps
  // "*.bak" and "*.tmp", finds an empty line at 14 and stops at 15.
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    // A line of nothing but blanks gives npos and is skipped. The carriage return is in the set so
    // that text with Windows line ends leaves none in a pattern.
    const size_t first = line.find_first_not_of("\n\r\t ");
    if (first != std::string::npos) {
      const size_t last = line.find_last_not_of("\n\r\t ");
      // Both positions are inclusive, hence the + 1: in " *.tmp " first is 1 and last is 5, which
      // gives 5 characters.
      kept.Add(CStr(line.substr(first, last - first + 1).c_str()));
    }
    start = end + 1;
  }
  bucketConfig_->archiveConfig.archiveExcludeTypes.SetValue(kept);
  return true;
}

// ---- Excluded folders ----------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(PrevVerIgnoreFoldersDialog, wxDialog)
  EVT_TREE_SEL_CHANGED(PrevVerIgnoreFoldersDialog::kTreeId, PrevVerIgnoreFoldersDialog::OnTreeSelChanged)
  EVT_LISTBOX(PrevVerIgnoreFoldersDialog::kListId, PrevVerIgnoreFoldersDialog::OnListSelected)
  EVT_BUTTON(PrevVerIgnoreFoldersDialog::kAddId, PrevVerIgnoreFoldersDialog::OnAddOrRemove)
  EVT_BUTTON(PrevVerIgnoreFoldersDialog::kRemoveId, PrevVerIgnoreFoldersDialog::OnAddOrRemove)
wxEND_EVENT_TABLE()

void PrevVerIgnoreFoldersDialog::Init(ConfigureManager* manager, BucketConfig* bucketConfig) {
  static constexpr const char* kWhere = "PrevVerIgnoreFoldersDialog::Init";
  // Both checks come before any control is made. Unlike in the types dialog, the manager is really
  // used here, to list the folders for the tree.
  if (manager == nullptr) AssertFailed(kWhere, "manager != NULL");
  if (bucketConfig == nullptr) AssertFailed(kWhere, "bucketConfig != NULL");
  bucketConfig_ = bucketConfig;
  const int gap = FromDIP(5);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Choose Folders to exclude from previous version archiving.");
  auto* splitter = new wxSplitterWindow(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                        wxSP_LIVE_UPDATE | wxSP_3DSASH);
  splitter->SetMinimumPaneSize(FromDIP(50));

  auto* left = new wxPanel(splitter, wxID_ANY);
  auto* leftSizer = new wxBoxSizer(wxVERTICAL);
  leftSizer->Add(new wxStaticText(left, wxID_ANY, "Remote Online Disk Contents"), 0, wxALIGN_CENTER | wxALL, gap);
  tree = new BucketBrowserTreeCtrl(left, kTreeId, wxDefaultPosition, FromDIP(wxSize(220, 10)),
                                   wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT, wxDefaultValidator,
                                   "treeCtrl");
  leftSizer->Add(tree, 1, wxEXPAND | wxLEFT | wxRIGHT, gap);
  addButton = new wxButton(left, kAddId, "&Add");
  leftSizer->Add(addButton, 0, wxALIGN_RIGHT | wxALL, gap);
  left->SetSizer(leftSizer);

  auto* right = new wxPanel(splitter, wxID_ANY);
  auto* rightSizer = new wxBoxSizer(wxVERTICAL);
  rightSizer->Add(new wxStaticText(right, wxID_ANY, "Folders to ignore for versioning"), 0, wxALIGN_CENTER | wxALL,
                  gap);
  // The list must stay unsorted: its row numbers are used directly as indexes into entries_, which
  // holds the folders in the order they were appended.
  list = new wxListBox(right, kListId, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE, wxDefaultValidator,
                       "listBox");
  rightSizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, gap);
  removeButton = new wxButton(right, kRemoveId, "&Remove");
  rightSizer->Add(removeButton, 0, wxALIGN_LEFT | wxALL, gap);
  right->SetSizer(rightSizer);

  splitter->SplitVertically(left, right, FromDIP(250));
  box->Add(splitter, 1, wxEXPAND | wxALL, gap);
  sizer->Add(box, 1, wxEXPAND | wxALL, gap);
  sizer->Add(OkCancelRow(this), 0, wxALIGN_RIGHT | wxALL, gap);
  SetSizer(sizer);
  Layout();

  // The lambda holds the bare manager pointer, so the manager has to live as long as the tree may
  // ask for listings.
  tree->Init(
      [manager](int bucketID, const char* path) { return manager->GetDirectoryListing(bucketID, path); },
      bucketConfig->bucketID.GetValue());
}

// Finds a folder's position, which is valid for entries_ and for the list box alike. Case is
// ignored, so "/Photos" and "/photos" are the same entry. An empty path finds nothing, because
// empty paths are not let into entries_.
int PrevVerIgnoreFoldersDialog::IndexOf(const wxString& path) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (wxString::FromUTF8(entries_[i].path).IsSameAs(path, false)) return static_cast<int>(i);
  }
  return wxNOT_FOUND;
}

bool PrevVerIgnoreFoldersDialog::TransferDataToWindow() {
  const ConfigStringArray& folders = bucketConfig_->archiveConfig.archiveExcludeFolders;
  for (int i = 0; i < folders.GetCount(); ++i) {
    const wxString path = DriveText(*folders.GetAt(i));
    if (path.empty()) continue;
    // A folder stored twice is shown once: the second entry would otherwise
    // toggle the first away and OK would drop it.
    if (IndexOf(path) != wxNOT_FOUND) continue;
    // Looked up here so that a folder the tree does not have can be told apart; ToggleFolder gets
    // the item and need not search again.
    const wxTreeItemId item = tree->SearchForPath(tree->GetRootItem(), path.utf8_str());
    if (item.IsOk()) {
      ToggleFolder(path, item);
    } else {
      // A folder the tree cannot find (gone, or the listing failed) stays
      // excluded: dropping it on OK would start keeping its versions.
      entries_.push_back({Utf8(path), false});
      list->Append(NotFoundLabel(path));
    }
  }
  UpdateButtons();
  return true;
}

bool PrevVerIgnoreFoldersDialog::TransferDataFromWindow() {
  TamberStringArray folders(8, 50);
  // The paths are taken from entries_ and not from the list box, whose rows may show
  // NotFoundLabel's text in place of the plain path.
  for (const Entry& entry : entries_) folders.Add(CStr(entry.path.c_str()));
  bucketConfig_->archiveConfig.archiveExcludeFolders.SetValue(folders);
  return true;
}

// Excludes the folder if it is not listed yet and takes it off the list if it is, changing
// entries_, the list box and the tree's picture together. The given item may be invalid, in which
// case the tree is searched for the path.
void PrevVerIgnoreFoldersDialog::ToggleFolder(const wxString& path, const wxTreeItemId& given) {
  if (path.empty()) return;
  wxTreeItemId item = given;
  if (!item.IsOk()) item = tree->SearchForPath(tree->GetRootItem(), path.utf8_str());
  const int index = IndexOf(path);
  if (index != wxNOT_FOUND) {
    // Both removals use the same index; leaving one out would shift the later rows against their
    // entries.
    entries_.erase(entries_.begin() + index);
    list->Delete(static_cast<unsigned>(index));
    if (item.IsOk()) tree->SetItemImage(item, BucketBrowserTreeCtrl::kFolderImage, wxTreeItemIcon_Normal);
  } else {
    // A folder can be taken off the list without a tree item, but not added without one. Stored
    // folders missing from the tree are therefore added by TransferDataToWindow itself.
    if (!item.IsOk()) return;
    entries_.push_back({Utf8(path), true});
    list->Append(path);
    tree->SetItemImage(item, BucketBrowserTreeCtrl::kExcludedImage, wxTreeItemIcon_Normal);
  }
  // With -1 the item has no separate picture for the selected state, so the one set above also
  // shows while the folder is selected.
  if (item.IsOk()) tree->SetItemImage(item, -1, wxTreeItemIcon_Selected);
}

// Remove follows the list's selection and Add the tree's. Add stays off without a selected folder,
// on the hidden root and on a folder already listed, where ToggleFolder would remove it instead.
// It has to be called after each change to either selection or to the entries.
void PrevVerIgnoreFoldersDialog::UpdateButtons() {
  removeButton->Enable(list->GetSelection() != wxNOT_FOUND);
  const wxTreeItemId selected = tree->GetSelection();
  addButton->Enable(selected.IsOk() && selected != tree->GetRootItem() &&
                    IndexOf(tree->GetSelectedPath()) == wxNOT_FOUND);
}

// Carries the tree's selection over to the list, or clears the list's when the folder is not
// excluded. Setting the list's selection from code sends no event, so this does not run into
// OnListSelected.
void PrevVerIgnoreFoldersDialog::OnTreeSelChanged(wxTreeEvent&) {
  const int index = IndexOf(tree->GetSelectedPath());
  if (index != wxNOT_FOUND) {
    list->SetSelection(index);
  } else {
    list->SetSelection(wxNOT_FOUND);
  }
  UpdateButtons();
}

void PrevVerIgnoreFoldersDialog::OnListSelected(wxCommandEvent&) {
  const int index = list->GetSelection();
  if (index == wxNOT_FOUND) {
    tree->UnselectAll();
  } else {
    const wxTreeItemId item = tree->SearchForPath(tree->GetRootItem(), entries_[index].path.c_str());
    if (item.IsOk()) {
      // This raises OnTreeSelChanged, which looks up the folder and selects the same row again, so
      // the two selections settle.
      tree->SelectItem(item);
    } else {
      // With a row the tree cannot find, the tree is left without a selection. Add is then off
      // while Remove stays on, and OnAddOrRemove works from the list row.
      tree->UnselectAll();
    }
  }
  UpdateButtons();
}

// Serves both buttons; the direction follows from whether the folder is already listed, and
// UpdateButtons keeps the wrong button disabled.
void PrevVerIgnoreFoldersDialog::OnAddOrRemove(wxCommandEvent&) {
  // The list's selection goes first: a folder the tree cannot find can
  // only be removed from there.
  const int index = list->GetSelection();
  // The found mark separates the two cases: an entry without a tree item is deleted right here,
  // and a found one goes through the tree, whose selection follows the list, so that its picture
  // is reset as well.
  if (index != wxNOT_FOUND && !entries_[index].found) {
    entries_.erase(entries_.begin() + index);
    list->Delete(static_cast<unsigned>(index));
    UpdateButtons();
    return;
  }
  const wxString path = tree->GetSelectedPath();
  ToggleFolder(path, tree->GetSelection());
  UpdateButtons();
}

// ---- Registration --------------------------------------------------------------------------

void RegisterDriveSettingsPanels() {
  // The lambdas capture nothing and get the area, dialog and configs as arguments, so one
  // registration serves whichever disk is being shown.
  OVMConfigureDialog::RegisterPanel(tkLocalDriveMapping, [](wxWindow* area, OVMConfigureDialog* dialog,
                                                            GlobalConfig* globalConfig, BucketConfig* bucketConfig,
                                                            void* itemData) -> OVMConfigurePanel* {
    return BuildPage<DriveMappingPanel>(area, dialog, globalConfig, bucketConfig, itemData);
  });
  OVMConfigureDialog::RegisterPanel(tkPreviousVersions, [](wxWindow* area, OVMConfigureDialog* dialog,
                                                           GlobalConfig* globalConfig, BucketConfig* bucketConfig,
                                                           void* itemData) -> OVMConfigurePanel* {
    return BuildPage<PreviousVersionsPanel>(area, dialog, globalConfig, bucketConfig, itemData);
  });
}

// Registers the two pages above together with the encryption pages, so that one call covers both
// groups.
void RegisterDriveAndEncryptionPanels() {
  RegisterDriveSettingsPanels();
  RegisterEncryptionPanels();
}
