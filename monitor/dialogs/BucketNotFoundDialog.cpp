/*
 * Lets the user decide what happens to a configured disk that could not be found. The constructor
 * looks the disk up in the active configuration, and Init then fetches the unused disks and builds
 * the controls around the result. Init must run before ShowModal, which otherwise returns without
 * showing anything. The choice leaves as the pressed button's id, and for wxID_RESET the caller
 * also reads GetSelectedBucket while the dialog still exists.
 */
#include "monitor/dialogs/BucketNotFoundDialog.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "disk/OnlineDiskTypes.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "net/TamberWebServices.h"

namespace {

wxString NotFoundText(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

BucketNotFoundDialog::BucketNotFoundDialog(wxWindow* parent, const std::string& missingName,
                                           CredentialManager* manager)
    : wxDialog(parent, wxID_ANY, "Online Disk Not Found", wxDefaultPosition, wxSize(600, 400), wxDEFAULT_DIALOG_STYLE,
               "dialog"),
      manager_(manager),
      missingName_(missingName) {
  // Held as a member because missing_ points at a disk inside it.
  config_ = manager->GetActiveConfiguration();
  if (config_) {
    for (BucketConfig* b = config_->buckets.GetFirst(); b != nullptr; b = config_->buckets.GetNext(b)) {
      // Matches the bucket name, not the display name, by exact comparison; the first match is
      // kept.
      if (missing_ == nullptr && missingName_ == static_cast<const char*>(b->bucketName.GetValue())) missing_ = b;
    }
  }
}

// Defaulted here because the header only forward-declares the types its unique_ptr members delete.
BucketNotFoundDialog::~BucketNotFoundDialog() = default;

void BucketNotFoundDialog::Init() {
  // Returning before built_ is set leaves the dialog without controls and makes ShowModal answer
  // wxID_EXIT.
  if (missing_ == nullptr) {
    wxMessageBox(wxString::Format("Unable to find the configuration for the missing online disk, %s",
                                  NotFoundText(missingName_)),
                 "Unexpected Error", wxOK | wxICON_INFORMATION);
    return;
  }
  built_ = true;
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  found_ = GetBucketList();
  // A failed fetch (null) and an empty list are treated alike: the shorter message, no list box
  // and no "Apply to Online Disk" button.
  const bool others = found_ && found_->GetFirst() != nullptr;
  // The test above stops at the first record, so its iteration is closed here before the loop
  // below starts another.
  if (others) found_->EndIteration();
  const wxString name = NotFoundText(static_cast<const char*>(GetDisplayNameFromBucketName(
      missingName_.c_str(), missing_->accessKey.GetValue(), missing_->accountType.GetValue())));
  const wxString message =
      others ? wxString::Format("The online disk \"%s\" configured for use with Orvane could not be found.\n\nApply "
                                "this disk's settings to another disk from the list below. Otherwise, this disk and "
                                "any associated backup jobs must be removed from the configuration in order to "
                                "proceed.",
                                name)
             : wxString::Format("The online disk \"%s\" configured for use with Orvane could not be found.\n\nIt "
                                "and any associated backup jobs must be removed from the configuration in order to "
                                "proceed, otherwise First Time Setup must be run.",
                                name);
  auto* text = new wxStaticText(this, wxID_ANY, message);
  text->Wrap(FromDIP(580));
  top->Add(text, 0, wxEXPAND | wxALL, FromDIP(10));
  top->AddSpacer(FromDIP(10));
  if (others) {
    listBox_ = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE,
                             wxDefaultValidator, "listBox");
    for (FoundBucketInfo* disk = found_->GetFirst(); disk != nullptr; disk = found_->GetNext(disk)) {
      // Each row carries a bare pointer to its record. The list box does not delete untyped client
      // data, so found_ stays the owner and must outlive the rows.
      listBox_->Append(wxString::Format("%s (%s)", NotFoundText(static_cast<const char*>(disk->displayName)),
                                        GetOnlineDiskTypeName(disk->type)),
                       static_cast<void*>(disk));
    }
    top->Add(listBox_, 1, wxEXPAND | wxALL, FromDIP(10));
  }
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* exit = new wxButton(this, wxID_CANCEL, "Exit");
  buttons->Add(exit, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_SETUP, "Restart Configuration"), 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_YES, "Remove Online Disk"), 0, wxALL, FromDIP(5));
  if (others) {
    buttons->Add(new wxButton(this, wxID_RESET, "Apply to Online Disk"), 0, wxALL, FromDIP(5));
  }
  top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
  // Bound without an id, so this one handler receives the click of every button in the dialog.
  Bind(wxEVT_BUTTON, &BucketNotFoundDialog::OnButton, this);
  CentreOnParent(wxBOTH);
  Fit();
  // A list with the keyboard focus selects its first row (GTK does so for
  // a single-choice list): "Apply to Online Disk" would then take a disk
  // the user never chose. The focus starts on "Exit" instead.
  exit->SetFocus();
}

// Handles a failed fetch itself: the user sees the error and the caller gets null. The exception
// for a null missing_ is thrown outside the try block and so does reach the caller.
std::unique_ptr<FoundBucketInfoList> BucketNotFoundDialog::GetBucketList() {
  if (missing_ == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "BucketNotFoundDialog::GetBucketList", "xAssertFailed",
                      nullptr, "missingBucketConfig != NULL");
  }
  try {
    return UnconfiguredDisks(*manager_);
  } catch (OVException& e) {
    e.AddContext(__FILE__, __LINE__, "BucketNotFoundDialog::GetBucketList");
    // The report depends on the debug level; the message to the user below does not.
    if (g_debugLevel >= 3) ReportError(2, &e, "An error occurred while fetching the list of online disks");
    ShowExceptionMessage(2, e, "An error occurred while fetching the list of online disks");
    return nullptr;
  }
}

FoundBucketInfo* BucketNotFoundDialog::GetSelectedBucket() const {
  // listBox_ stays null when there were no disks to offer.
  if (listBox_ == nullptr || listBox_->GetSelection() == wxNOT_FOUND) return nullptr;
  return static_cast<FoundBucketInfo*>(listBox_->GetClientData(listBox_->GetSelection()));
}

int BucketNotFoundDialog::ShowModal() {
  // Not built: the configuration had no such disk, which the start-up
  // answers with its general dialog.
  if (!built_) return wxID_EXIT;
  return wxDialog::ShowModal();
}

void BucketNotFoundDialog::OnButton(wxCommandEvent& event) {
  // Only "Apply to Online Disk" needs a chosen row; the other buttons close the dialog with or
  // without one.
  if (listBox_ != nullptr && listBox_->GetSelection() == wxNOT_FOUND && event.GetId() == wxID_RESET) {
    wxMessageBox("Please select an online disk for this configuration.", "No Online Disk Selected",
                 wxOK | wxICON_INFORMATION);
    return;
  }
  // The button's id becomes ShowModal's return value.
  EndModal(event.GetId());
}

StartupBucketNotFoundDialog::StartupBucketNotFoundDialog(wxWindow* parent, const std::string& missingName,
                                                         CredentialManager* manager)
    : BucketNotFoundDialog(parent, missingName, manager) {
  // During this constructor virtual calls go no further than this class, so an override of Init or
  // GetBucketList in a class derived from it would not be used here.
  Init();
}
