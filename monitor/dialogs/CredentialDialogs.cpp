/*
 * Builds the three modal dialogs that ask the user for a credential and passes what was typed to
 * the matching Store function, which does the checking and storing. Each attempt comes back as a
 * RepairResult: a stored credential ends the dialog with wxID_OK, while the other outcomes show a
 * message and leave it open with the typed text still in the field. The two disk dialogs look the
 * disk up while they are being built, so an unknown bucketID throws before any control exists. No
 * configuration is kept between attempts; the dialogs hold just the borrowed manager, the disk's
 * ID and the entry field.
 */
#include "monitor/dialogs/CredentialDialogs.h"

#include <memory>

#include <algorithm>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/CredentialRepair.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/IconPack.h"

namespace {

// These two convert between the UTF-8 of the configuration and the toolkit's strings.
// CredentialUtf8 copies the bytes into a std::string because the buffer from utf8_str() is a
// temporary that ends with the statement.
wxString CredentialText(const std::string& text) { return wxString::FromUTF8(text); }
std::string CredentialUtf8(const wxString& text) { return static_cast<const char*>(text.utf8_str()); }

// The disk's display name, checking first that the configuration holds it.
std::string DiskDisplayName(CredentialManager& manager, int bucketID, const char* where) {
  // The copy of the configuration is owned by this function and bucket points into it. The name is
  // therefore returned as a std::string, built before config is destroyed.
  std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration();
  // A missing configuration and a missing disk take the same path and throw the same exception.
  BucketConfig* bucket = config ? config->FindBucketByID(bucketID) : nullptr;
  if (bucket == nullptr) {
    throw OVException(xInvalidSettingsData, __FILE__, __LINE__, where, "xInvalidSettingsData", nullptr, "");
  }
  return static_cast<const char*>(bucket->GetDisplayName());
}

}  // namespace

// The log entry is written at debug level 3 or above; the dialog appears at every debug level. The
// heading is passed as an argument to "%s", so a percent sign in it is not read as a format.
void ShowRepairFailure(OVException& error, const char* heading) {
  if (g_debugLevel >= 3) ReportError(2, &error, "%s", heading);
  ShowExceptionMessage(2, error, heading);
}

BadBucketPasswordDialog::BadBucketPasswordDialog(wxWindow* parent, CredentialManager* manager, int bucketID)
    : wxDialog(parent, wxID_ANY, "Incorrect online disk password", wxDefaultPosition, wxSize(500, 200),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      manager_(manager),
      bucketID_(bucketID) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  // Looked up before the first control is created. When it throws, the constructor is left and the
  // caller has no dialog to show.
  const std::string name = DiskDisplayName(*manager, bucketID, "BadBucketPasswordDialog::BadBucketPasswordDialog");

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // The program's padlock picture.
  const char* padlock = FindIconPackSvg("encrypted");
  // Without the picture an empty bundle is used, so the dialog still opens and can be used.
  row->Add(new wxStaticBitmap(this, wxID_ANY,
                              padlock != nullptr ? wxBitmapBundle::FromSVG(padlock, wxSize(48, 48)) : wxBitmapBundle()));
  row->AddSpacer(FromDIP(10));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, wxID_ANY,
                               wxString::Format("The password currently configured for the online disk \"%s\" is "
                                                "incorrect.\nPlease enter the correct password below.",
                                                CredentialText(name))));
  column->AddSpacer(FromDIP(10));
  // Cells fill row by row, three to a row: label, field and Verify come first. Each later row
  // needs two spacers so that its button lands in the third column, below Verify.
  auto* grid = new wxFlexGridSizer(3, FromDIP(5), FromDIP(5));
  grid->Add(new wxStaticText(this, wxID_ANY, "Online Disk Password: "), 0, wxALIGN_CENTER_VERTICAL);
  passwordField_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, FromDIP(wxSize(200, -1)),
                                  wxTE_PASSWORD, wxDefaultValidator, "password");
  grid->Add(passwordField_, 0, wxALIGN_CENTER_VERTICAL);
  auto* verify = new wxButton(this, kVerifyId, "Verify");
  // The default button is the one the Enter key presses, so the password can be typed and
  // confirmed without the mouse.
  verify->SetDefault();
  grid->Add(verify, 0, wxALIGN_CENTER_VERTICAL);
  grid->AddSpacer(0);
  grid->AddSpacer(0);
  grid->Add(new wxButton(this, wxID_SETUP, "Restart First Time Setup"), 0, wxALIGN_LEFT);
  grid->AddSpacer(0);
  grid->AddSpacer(0);
  // No handler is bound for wxID_CANCEL: wxDialog itself ends the modal loop with that ID, for
  // this button as well as for Escape and the close box.
  grid->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALIGN_LEFT);
  column->Add(grid);
  row->Add(column);
  top->Add(row, 100, wxALIGN_CENTER_HORIZONTAL | wxALL, FromDIP(10));

  // Button events travel up from the button to the dialog, so binding here with the control's ID
  // is enough.
  Bind(wxEVT_BUTTON, &BadBucketPasswordDialog::OnVerifyClick, this, kVerifyId);
  Bind(wxEVT_BUTTON, &BadBucketPasswordDialog::OnRestartSetup, this, wxID_SETUP);
  CentreOnParent(wxBOTH);
  // Takes the size from the sizers, so the 500 by 200 given to the base class does not last.
  Fit();
  passwordField_->SetFocus();
}

void BadBucketPasswordDialog::OnVerifyClick(wxCommandEvent&) {
  // The password is the disk's key: blanks around it are part of it.
  const RepairResult result = StoreBucketPassword(*manager_, bucketID_, CredentialUtf8(passwordField_->GetValue()));
  // The error is set for kCheckFailed and kStoreFailed and is null for kRefused, so it may be
  // dereferenced in those two cases alone. A new outcome needs its own case here, otherwise the
  // click would end without any message.
  switch (result.outcome) {
    case RepairOutcome::kStored:
      EndModal(wxID_OK);
      return;
    case RepairOutcome::kRefused:
      wxMessageBox(
          "Sorry, that password is incorrect.  Please try again.\n\nNote: If you have lost your password it cannot "
          "be retrieved.",
          "Password incorrect", wxOK | wxICON_ERROR);
      return;
    case RepairOutcome::kCheckFailed:
      ShowRepairFailure(*result.error, "Password check request failed");
      return;
    case RepairOutcome::kStoreFailed:
      ShowRepairFailure(*result.error, "Unable to store the online disk password");
      return;
  }
}

// Stores nothing; the result tells the caller that the user chose to set up again.
void BadBucketPasswordDialog::OnRestartSetup(wxCommandEvent&) { EndModal(wxID_SETUP); }

BadSecretKeyDialog::BadSecretKeyDialog(const std::string& message, CredentialManager* manager, int bucketID,
                                       wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Secret Key Error", wxDefaultPosition, wxSize(500, 250), wxDEFAULT_DIALOG_STYLE,
               "dialog"),
      manager_(manager),
      bucketID_(bucketID) {
  // Called for its check alone: the name is not shown in this dialog, but a bucketID without a
  // disk must throw here too.
  DiskDisplayName(*manager, bucketID, "BadSecretKeyDialog::BadSecretKeyDialog");
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);
  auto* text = new wxStaticText(this, wxID_ANY, CredentialText(message));
  // 480 is the dialog's width of 500 less the border of 10 on both sides.
  text->Wrap(FromDIP(480));
  top->Add(text, 0, wxEXPAND | wxALL, FromDIP(10));

  auto* grid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(10));
  // Columns count from 0, so this is the middle one. It takes the spare width, and the field
  // follows because it is added with wxEXPAND.
  grid->AddGrowableCol(1, 100);
  grid->Add(new wxStaticText(this, wxID_ANY, "Secret key:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  secretKeyField_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                   wxDefaultValidator, "text");
  grid->Add(secretKeyField_, 0, wxEXPAND);
  auto* verify = new wxButton(this, kVerifyId, "Verify");
  verify->SetDefault();
  grid->Add(verify);
  // Two spacers fill the first two cells of the second row, which puts Cancel under Verify.
  grid->Add(0, 0);
  grid->Add(1, 1);
  grid->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_RIGHT);
  top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  top->Add(new wxButton(this, wxID_SETUP, "Restart First Time Setup"), 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM,
           FromDIP(10));

  Bind(wxEVT_BUTTON, &BadSecretKeyDialog::OnVerifyClick, this, kVerifyId);
  Bind(wxEVT_BUTTON, &BadSecretKeyDialog::OnRestartSetup, this, wxID_SETUP);
  // Not fitted: the size stays, unless the texts need more at this scale.
  SetSize(FromDIP(wxSize(500, 250)));
  // Width and height are raised separately. If the texts need 520 by 230 and the size is 500 by
  // 250, the dialog becomes 520 by 250.
  const wxSize needed = GetBestSize();
  const wxSize size = GetSize();
  if (needed.x > size.x || needed.y > size.y) SetSize(wxSize(std::max(needed.x, size.x), std::max(needed.y, size.y)));
  CentreOnParent(wxBOTH);
  secretKeyField_->SetFocus();
}

void BadSecretKeyDialog::OnVerifyClick(wxCommandEvent&) {
  // The text goes over as typed, because StoreSecretKey trims it. The password of the other disk
  // dialog is not trimmed at all.
  const RepairResult result = StoreSecretKey(*manager_, bucketID_, CredentialUtf8(secretKeyField_->GetValue()));
  switch (result.outcome) {
    case RepairOutcome::kStored:
      EndModal(wxID_OK);
      return;
    case RepairOutcome::kRefused:
      wxMessageBox("Unable to verify your secret key.", "Secret Key Error", wxOK | wxICON_ERROR);
      return;
    case RepairOutcome::kCheckFailed:
      ShowRepairFailure(*result.error, "Unable to verify your secret key.");
      return;
    case RepairOutcome::kStoreFailed:
      ShowRepairFailure(*result.error, "Unable to store your secret key.");
      return;
  }
}

void BadSecretKeyDialog::OnRestartSetup(wxCommandEvent&) { EndModal(wxID_SETUP); }

// The dialog lives on the stack, so it and its controls are gone by the time the caller gets the
// result.
int ShowBadSecretKeyDialog(const std::string& message, CredentialManager* manager, int bucketID, wxWindow* parent) {
  BadSecretKeyDialog dialog(message, manager, bucketID, parent);
  return dialog.ShowModal();
}

// Has no parent and no disk to look up, so unlike the other two constructors it does not read the
// configuration.
PasswordChangedDialog::PasswordChangedDialog(StartupConfigStore* manager)
    : wxDialog(nullptr, wxID_ANY, "Enter your new password", wxDefaultPosition, wxSize(400, 200),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      manager_(manager) {
  // The text and the field are created as children of the static box, not of the dialog, as
  // wxWidgets advises for controls laid out inside a wxStaticBoxSizer.
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, wxEmptyString);
  auto* text = new wxStaticText(box->GetStaticBox(), wxID_ANY,
                                "Your Orvane password was recently changed.  Please enter your new password to "
                                "continue.");
  text->Wrap(FromDIP(380));
  box->Add(text, 0, wxALL, FromDIP(5));
  passwordField_ = new wxTextCtrl(box->GetStaticBox(), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_PASSWORD, wxDefaultValidator, "password");
  box->Add(passwordField_, 0, wxEXPAND | wxALL, FromDIP(5));
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(box, 100, wxEXPAND | wxALL, FromDIP(5));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, FromDIP(5));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALL, FromDIP(5));
  top->Add(buttons, 0, wxALIGN_RIGHT);
  SetSizer(top);
  SetSize(FromDIP(wxSize(400, 200)));
  const wxSize needed = GetBestSize();
  const wxSize size = GetSize();
  if (needed.x > size.x || needed.y > size.y) SetSize(wxSize(std::max(needed.x, size.x), std::max(needed.y, size.y)));
  // This handler runs in place of wxDialog's own handling of wxID_OK, because it does not call
  // Skip(). That is what keeps the dialog open after a failed store; without the binding, OK would
  // close it with nothing stored.
  Bind(wxEVT_BUTTON, &PasswordChangedDialog::OnOK, this, wxID_OK);
  passwordField_->SetFocus();
}

void PasswordChangedDialog::OnOK(wxCommandEvent&) {
  const RepairResult result = StoreChangedPassword(*manager_, CredentialUtf8(passwordField_->GetValue()));
  // StoreChangedPassword checks nothing and so never gives kRefused. Its one other outcome is
  // kStoreFailed, which carries an error, so the dereference below holds.
  if (result.outcome != RepairOutcome::kStored) {
    ShowRepairFailure(*result.error, "Unable to store your new password");
    return;
  }
  EndModal(wxID_OK);
}
