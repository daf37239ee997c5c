/*
 * Asks the user to confirm the deletion of backed-up entries whose local originals are gone, and
 * lists them on request. The constructor creates no controls, so Init has to run once before
 * either handler can. Init counts the entries for its sentence and keeps the borrowed list; the
 * preview handler walks that list again at each tick. The dialog deletes nothing itself: its
 * answer is the id it ends with.
 */
#include "monitor/dialogs/OVMBackupCleanupDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "backup/selection/DeletedFileList.h"

// Sorts the entries into two counters by isDir, so a list of three entries with one folder reads
// "2 files and 1 directories". An empty list gives two zeros.
CStr DescribeCleanupCandidates(const DeletedFileList& list) {
  int files = 0;
  int folders = 0;
  // The walk only reads; the cast lets a list handed in as const be stepped through.
  auto& entries = const_cast<DeletedFileList&>(list).files;
  for (DeletedFileInfo* entry = entries.GetFirst(); entry != nullptr; entry = entries.GetNext(entry)) {
    (entry->isDir ? folders : files) += 1;
  }
  return CStr::FromFormat("%d files and %d directories were found that are no longer present locally.", files,
                          folders);
}

std::vector<std::string> CleanupPreviewLines(const DeletedFileList& list) {
  std::vector<std::string> lines;
  auto& entries = const_cast<DeletedFileList&>(list).files;
  for (DeletedFileInfo* entry = entries.GetFirst(); entry != nullptr; entry = entries.GetNext(entry)) {
    // A std::string must not be built from a null pointer, so an entry without a path becomes an
    // empty line.
    std::string line = entry->path != nullptr ? entry->path : "";
    if (entry->isDir) line += " (directory)";
    lines.push_back(line);
  }
  return lines;
}

OVMBackupCleanupDialog::OVMBackupCleanupDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxPoint& position, const wxSize& size, long style,
                                               const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name) {}

// A null list is allowed: the count sentence stays empty, and so does the preview.
void OVMBackupCleanupDialog::Init(const DeletedFileList* list) {
  deleted_ = list;
  const int five = FromDIP(5);
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);

  auto* confirmation = new wxStaticBoxSizer(wxVERTICAL, this, "Cleanup Confirmation");
  wxWindow* box = confirmation->GetStaticBox();
  const wxString found = list != nullptr ? wxString::FromUTF8(static_cast<const char*>(DescribeCleanupCandidates(*list)))
                                         : wxString();
  confirmation->Add(new wxStaticText(box, wxID_ANY, found, wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
                    wxALL, five);
  confirmation->Add(new wxStaticText(box, wxID_ANY,
                                     "Are you sure you want to delete these files and directories from your Orvane?",
                                     wxDefaultPosition, wxDefaultSize, 0, "staticText"),
                    0, wxALL, five);
  confirmation->AddSpacer(five);
  // wxRB_GROUP starts the group that "No" then joins, so choosing one clears the other. Both share
  // one id, so a single binding serves them.
  yes_ = new wxRadioButton(box, kConfirmId, "Yes", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  confirmation->Add(yes_, 0, wxLEFT, FromDIP(20));
  confirmation->AddSpacer(five);
  no_ = new wxRadioButton(box, kConfirmId, "No");
  confirmation->Add(no_, 0, wxLEFT, FromDIP(20));
  // SetValue sends no event, so OnConfirmRadio does not run here and OK has to be disabled
  // separately below.
  no_->SetValue(true);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer(100);
  ok_ = new wxButton(box, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  ok_->SetDefault();
  ok_->Disable();
  buttons->Add(ok_, 0, wxALL, five);
  buttons->Add(new wxButton(box, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "button"),
               0, wxALL, five);
  confirmation->Add(buttons, 0, wxEXPAND);
  top->Add(confirmation, 0, wxEXPAND);

  auto* previewBox = new wxStaticBoxSizer(wxVERTICAL, this, "Cleanup Preview");
  wxWindow* previewParent = previewBox->GetStaticBox();
  previewBox->AddSpacer(five);
  preview_ = new wxCheckBox(previewParent, kPreviewId, "Preview files and directories to clean up");
  previewBox->Add(preview_, 0, wxLEFT, FromDIP(10));
  previewBox->AddSpacer(five);
  list_ = new wxListBox(previewParent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE,
                        wxDefaultValidator, "listBox");
  // Only the preview has a share in the spare height, so enlarging the dialog enlarges the list.
  previewBox->Add(list_, 100, wxEXPAND);
  top->Add(previewBox, 100, wxEXPAND);
  Layout();

  Bind(wxEVT_RADIOBUTTON, &OVMBackupCleanupDialog::OnConfirmRadio, this, kConfirmId);
  Bind(wxEVT_CHECKBOX, &OVMBackupCleanupDialog::OnPreviewCheck, this, kPreviewId);
}

// Reads the "Yes" button rather than the event, so the result is right whichever of the two sent
// it.
void OVMBackupCleanupDialog::OnConfirmRadio(wxCommandEvent&) { ok_->Enable(yes_->GetValue()); }

void OVMBackupCleanupDialog::OnPreviewCheck(wxCommandEvent&) {
  // Clearing first serves both directions: unticking leaves the list empty, and ticking again does
  // not double the lines.
  list_->Clear();
  if (!preview_->GetValue() || deleted_ == nullptr) return;
  for (const std::string& line : CleanupPreviewLines(*deleted_)) list_->Append(wxString::FromUTF8(line));
}
