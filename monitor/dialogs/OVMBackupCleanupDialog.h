// The confirmation of a file-by-file backup job's cleanup: the backed-up
// files and folders that no longer exist locally, which the service deletes
// from the online disk once the user said "Yes" and OK.
//
// Ownership: the deleted-file list stays the opener's and must outlive the
// dialog. Thread rule: GUI thread only; the dialog calls no service.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>

#include "foundation/strings/CStr.h"

class DeletedFileList;
class wxButton;
class wxCheckBox;
class wxListBox;
class wxRadioButton;

// "%d files and %d directories were found that are no longer present
// locally." of list.
CStr DescribeCleanupCandidates(const DeletedFileList& list);
// The preview's lines: a folder as "%s (directory)", a file as its path.
std::vector<std::string> CleanupPreviewLines(const DeletedFileList& list);

class OVMBackupCleanupDialog : public wxDialog {
 public:
  static constexpr int kConfirmId = 10049;
  static constexpr int kPreviewId = 10017;

  OVMBackupCleanupDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                         const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                         long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, const wxString& name = "dialog");

  // Keeps list (borrowed) and builds the dialog.
  void Init(const DeletedFileList* list);

  void OnConfirmRadio(wxCommandEvent& event);
  void OnPreviewCheck(wxCommandEvent& event);

  wxRadioButton* yesRadio() const { return yes_; }
  wxRadioButton* noRadio() const { return no_; }
  wxButton* okButton() const { return ok_; }
  wxCheckBox* previewBox() const { return preview_; }
  wxListBox* listBox() const { return list_; }

 private:
  const DeletedFileList* deleted_ = nullptr;
  wxRadioButton* yes_ = nullptr;
  wxRadioButton* no_ = nullptr;
  wxButton* ok_ = nullptr;
  wxCheckBox* preview_ = nullptr;
  wxListBox* list_ = nullptr;
};
