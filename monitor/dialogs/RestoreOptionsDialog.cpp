/*
 * Builds the dialog with the two option boxes and translates between them and the option bits. The
 * constructor only keeps the bits; wxWidgets calls TransferDataToWindow when the dialog is
 * initialised and TransferDataFromWindow when OK is accepted. Cancel therefore leaves options_ as
 * it was passed in.
 */
#include "monitor/dialogs/RestoreOptionsDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>

// The second bit is inverted: a ticked attributes box clears kRestoreWithoutAttributes. For
// example, 0x9 with both boxes ticked becomes 0xD and then 0xC; the unrelated 0x8 survives.
int ApplyRestoreOptionBoxes(int options, bool missingOnly, bool restoreAttributes) {
  options = missingOnly ? (options | kRestoreMissingOnly) : (options & ~kRestoreMissingOnly);
  return restoreAttributes ? (options & ~kRestoreWithoutAttributes) : (options | kRestoreWithoutAttributes);
}

RestoreOptionsDialog::RestoreOptionsDialog(wxWindow* parent, int options)
    : wxDialog(parent, wxID_ANY, "Restore Options", wxDefaultPosition, wxSize(500, 250), wxDEFAULT_DIALOG_STYLE,
               "dialog"),
      options_(options) {
  const int five = FromDIP(5);
  const int ten = FromDIP(10);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* inner = new wxBoxSizer(wxVERTICAL);
  missingOnly_ = new wxCheckBox(this, wxID_ANY, "Only restore files that are missing from the destination folder",
                                wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check");
  inner->Add(missingOnly_);
  inner->AddSpacer(ten);
  attributes_ = new wxCheckBox(this, wxID_ANY, "Restore owner, group, and security attributes for files",
                               wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "check");
  inner->Add(attributes_);
  inner->AddSpacer(ten);
  top->Add(inner, 0, wxALL, ten);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  ok->SetDefault();
  buttons->Add(ok, 0, wxALL, five);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "button"),
               0, wxALL, five);
  top->Add(buttons, 0, wxALIGN_RIGHT);
  SetSizer(top);
  Layout();
  // Replaces the initial 500 by 250 size with what the boxes and buttons need, so it must follow
  // the last Add.
  top->Fit(this);
  Centre();
}

bool RestoreOptionsDialog::TransferDataToWindow() {
  missingOnly_->SetValue((options_ & kRestoreMissingOnly) != 0);
  // Compared with == 0 because the bit means "without": options of 0 show this box ticked.
  attributes_->SetValue((options_ & kRestoreWithoutAttributes) == 0);
  return true;
}

bool RestoreOptionsDialog::TransferDataFromWindow() {
  // Starts from the current options_ so that bits without a box are carried over.
  options_ = ApplyRestoreOptionBoxes(options_, missingOnly_->GetValue(), attributes_->GetValue());
  return true;
}
