/*
 * Asks for the settings of a disk conversion and checks them; the conversion itself is left to
 * whoever opened the dialog. The constructor builds the window with standard security chosen, and
 * the radio buttons switch the panel for encrypted names and password on or off. OK tests the name
 * first and then, for high security, the password, staying open at the first failure. Once every
 * test passes, it copies the answers into the public result members and closes with wxID_OK. The
 * list of taken names must be filled before OK is pressed, as an empty list rules out no name.
 */
#include "monitor/configure/UpgradeDiskDialog.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/strings/CStr.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/dialogs/PasswordPromptDialog.h"
#include "monitor/wizards/DiskPages.h"

namespace {

// The format of the disk the conversion makes.
constexpr int kCurrentFormat = 2;

// The icon pack comes first; a null result means it lacks the name, and the art provider is then
// asked for the themed one. The 16 by 16 size is in device-independent pixels, so the bundle can
// supply a sharper bitmap on a high-density screen.
wxBitmapBundle SmallIcon(const char* name, const char* themed) {
  if (const char* svg = FindIconPackSvg(name)) return wxBitmapBundle::FromSVG(svg, wxSize(16, 16));
  return wxArtProvider::GetBitmapBundle(themed, wxART_MENU, wxSize(16, 16));
}

// The text is decoded as UTF-8 whatever the locale. The caption is converted implicitly from a
// char pointer, so keep captions in plain ASCII.
void UpgradeErrorBox(wxWindow* parent, const char* caption, const std::string& text) {
  wxMessageBox(wxString::FromUTF8(text), caption, wxOK | wxICON_ERROR, parent);
}

}  // namespace

// Cancel has no entry, so wxDialog's own handler closes the dialog and the result members stay as
// they were. OnOK replaces the default OK handler and does not skip the event, so the automatic
// Validate and TransferDataFromWindow calls do not happen.
wxBEGIN_EVENT_TABLE(BucketUpgradeDialog, wxDialog)
  EVT_BUTTON(wxID_OK, BucketUpgradeDialog::OnOK)
  EVT_RADIOBUTTON(BucketUpgradeDialog::kStandardId, BucketUpgradeDialog::OnSecurityChoice)
  EVT_RADIOBUTTON(BucketUpgradeDialog::kHighId, BucketUpgradeDialog::OnSecurityChoice)
wxEND_EVENT_TABLE()

BucketUpgradeDialog::BucketUpgradeDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxPoint& position, const wxSize& size, long style,
                                         const wxString& windowName)
    : wxDialog(parent, id, title, position, size, style, windowName) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  const int gap = FromDIP(5);

  auto* intro = new wxStaticText(
      this, wxID_ANY,
      "Orvane can convert your Orvane 1.0 online disk to the new Orvane 2.0 format. Converting is not required: "
      "you can go on using your existing online disk as it is. Converting allows you to use new features such as "
      "instant folder renaming and instant file archiving.\n\nThe conversion may take from several minutes to "
      "several hours, depending on the amount of data in your online disk. If it is interrupted, it can be "
      "restarted later.");
  // Without wrapping, the longest paragraph would set the width of the whole dialog when the sizer
  // is fitted.
  intro->Wrap(FromDIP(500));
  column->Add(intro, 0, wxALL, FromDIP(10));
  column->Add(CreateStaticText(this, wxID_ANY,
                               "Note: Your online disk will not be available while the conversion is in progress.",
                               0, wxFONTWEIGHT_BOLD, 0),
              0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));

  auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
  nameRow->Add(new wxStaticText(this, wxID_ANY, "New Online Disk Name:"), 0, wxALIGN_CENTER_VERTICAL);
  nameRow->AddSpacer(gap);
  nameText = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(220, -1)), 0,
                            CreateBucketNameValidator(), "diskName");
  nameRow->Add(nameText, 1, wxALIGN_CENTER_VERTICAL);
  column->Add(nameRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));

  auto* security = new wxStaticBoxSizer(wxVERTICAL, this, "Online Disk Security");
  // Controls in the group take the static box as parent, not the dialog, as wxWidgets recommends
  // for windows placed inside a box.
  wxWindow* box = security->GetStaticBox();
  auto* standardRow = new wxBoxSizer(wxHORIZONTAL);
  // wxRB_GROUP starts a group, and highButton joins it as the next radio button with the same
  // parent and no such flag. Giving highButton the flag or another parent would let both be
  // selected.
  standardButton = new wxRadioButton(box, kStandardId, "Standard", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  standardRow->Add(standardButton, 0, wxALIGN_CENTER_VERTICAL);
  standardRow->AddSpacer(gap);
  standardRow->Add(new wxStaticBitmap(box, wxID_ANY, SmallIcon("encrypted", "dialog-password")), 0,
                   wxALIGN_CENTER_VERTICAL);
  security->Add(standardRow, 0, wxALL, gap);
  security->Add(new wxStaticText(box, wxID_ANY,
                                 "With standard security, your data is encrypted over the network using SSL."),
                0, wxLEFT, FromDIP(20));
  security->Add(new wxStaticText(box, wxID_ANY, "Once uploaded, your data is protected by your Amazon secret key."),
                0, wxLEFT | wxBOTTOM, FromDIP(20));

  auto* highRow = new wxBoxSizer(wxHORIZONTAL);
  highButton = new wxRadioButton(box, kHighId, "High");
  highRow->Add(highButton, 0, wxALIGN_CENTER_VERTICAL);
  highRow->AddSpacer(gap);
  highRow->Add(new wxStaticBitmap(box, wxID_ANY, SmallIcon("encrypted", "dialog-password")), 0,
               wxALIGN_CENTER_VERTICAL);
  highRow->Add(new wxStaticBitmap(box, wxID_ANY, SmallIcon("key", "dialog-password")), 0, wxALIGN_CENTER_VERTICAL);
  security->Add(highRow, 0, wxALL, gap);
  security->Add(CreateStaticText(box, wxID_ANY,
                                 "With high security, your data is encrypted at all times using a personal, secret "
                                 "password known only to you.",
                                 8, 0, 500),
                0, wxLEFT, FromDIP(20));
  security->Add(CreateStaticText(box, wxID_ANY,
                                 "If you forget or lose your password you will not be able to recover your stored "
                                 "files.",
                                 0, wxFONTWEIGHT_BOLD, 0),
                0, wxLEFT, FromDIP(20));
  // Everything that applies only to high security sits in this panel, so a single Enable call
  // switches it all.
  highPanel = new wxPanel(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "highSecurity");
  auto* highSizer = new wxBoxSizer(wxVERTICAL);
  encryptNamesBox = new wxCheckBox(highPanel, wxID_ANY, "Encrypt file names in addition to file contents");
  highSizer->Add(encryptNamesBox, 0, wxTOP | wxBOTTOM, gap);
  passwordPanel = new BucketPasswordPanel(highPanel, wxID_ANY);
  highSizer->Add(passwordPanel, 0, wxEXPAND);
  highPanel->SetSizer(highSizer);
  security->Add(highPanel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(20));
  column->Add(security, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));

  // A new check box is unticked, so the old disk is kept unless the user asks otherwise.
  deleteOldBox = new wxCheckBox(this, wxID_ANY, "Delete the old online disk after the upgrade is complete");
  column->Add(deleteOldBox, 0, wxLEFT | wxRIGHT | wxTOP, FromDIP(10));
  column->Add(new wxStaticText(this, wxID_ANY,
                               "After the upgrade, your data will be stored in both the old and new online disks.\n"
                               "If you choose this option, the old disk will be deleted when the conversion is "
                               "complete."),
              0, wxLEFT | wxRIGHT | wxTOP, FromDIP(10));

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->Add(ok, 0);
  buttons->AddSpacer(gap);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
  column->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(10));

  standardButton->SetValue(true);
  // Setting the radio button in code sends no event, so OnSecurityChoice does not run and the
  // panel must be disabled here to match.
  highPanel->Enable(false);
  // Fitting comes after the last control is added, because it takes the window's size from the
  // whole layout; centring then needs that final size.
  SetSizerAndFit(column);
  Centre();
}

// ChangeValue, unlike SetValue, sends no text event.
void BucketUpgradeDialog::SetDiskName(const wxString& text) { nameText->ChangeValue(text); }

// Reads highButton and not the event, so one handler serves both buttons. Disabling the panel does
// not clear it: a password already typed is there again on returning to High.
void BucketUpgradeDialog::OnSecurityChoice(wxCommandEvent&) { highPanel->Enable(highButton->GetValue()); }

void BucketUpgradeDialog::OnOK(wxCommandEvent&) {
  const wxString entered = nameText->GetValue();
  if (entered.empty()) {
    wxMessageBox("Please enter a name for your online disk", "No online disk name entered", wxOK | wxICON_ERROR,
                 this);
    return;
  }
  const std::string newName(entered.utf8_str());
  // The service takes any name: the create page's rules for the current
  // format keep out names its storage cannot hold.
  std::string rule;
  if (!CreateBucketPage::ValidateOnlineDiskName(newName, kCurrentFormat, rule)) {
    UpgradeErrorBox(this, "Invalid Online Disk Name", rule);
    return;
  }
  // The service replaces a disk record of the same name with the new one.
  for (const std::string& taken : takenNames_) {
    // An exact comparison of bytes, so "Photos" and "photos" count as different names.
    if (taken == newName) {
      UpgradeErrorBox(this, "Online Disk Exists", "The online disk name you have chosen already exists.");
      return;
    }
  }
  // Stays empty for standard security, even if a password was typed before the user switched back
  // from High.
  std::string newPassword;
  const bool high = highButton->GetValue();
  if (high) {
    CStr typed;
    if (!passwordPanel->GetPassword(typed)) {
      UpgradeErrorBox(this, "Password mismatch", "The passwords do not match");
      return;
    }
    // Tested apart from the mismatch, so a successful GetPassword is not taken as proof that
    // something was typed.
    if (typed.IsEmpty()) {
      UpgradeErrorBox(this, "No online password entered", "Enter a password to protect your online disk");
      return;
    }
    // Makes a copy, which is needed because typed is destroyed at the end of this block.
    newPassword = static_cast<const char*>(typed);
  }
  // Results are written only from here on, after the last early return, so a refused OK leaves the
  // earlier values whole.
  highSecurity = high;
  password = newPassword;
  encryptFilenames = encryptNamesBox->GetValue();
  name = newName;
  deleteOld = deleteOldBox->GetValue();
  // EndModal is valid only while ShowModal is running. Otherwise the dialog is hidden, not
  // destroyed, so the result members can still be read and the owner has to destroy it.
  if (IsModal()) {
    EndModal(wxID_OK);
  } else {
    SetReturnCode(wxID_OK);
    Hide();
  }
}
