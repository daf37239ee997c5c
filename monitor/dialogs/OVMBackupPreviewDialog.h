// The preview of a file-by-file backup job: the files it would upload as
// new or updated, those it would leave unchanged (hidden unless asked for)
// and the backed-up files no longer present locally; "Start Backup" ends it
// with the OK id, after which the opener starts the job.
//
// Ownership: the rows point into the opener's search result and
// deleted-file list, which must outlive the dialog. Thread rule: GUI thread
// only; the dialog calls no service.
#pragma once

#include <wx/dialog.h>

#include "monitor/dialogs/BackupPreviewRows.h"
#include "monitor/dialogs/SortableListCtrl.h"

class wxCheckBox;
class wxStaticText;

// The virtual list of the preview's rows.
class OVMPreviewListBox : public SortableListCtrl {
 public:
  OVMPreviewListBox(wxWindow* parent, wxWindowID id);
  ~OVMPreviewListBox() override;

  void SetPreviewData(const BackupThreadSearchData& found, const DeletedFileList& deleted, bool hideUnchanged = false);
  void SetHideUnchanged(bool hide);
  const BackupPreviewRows& rows() const { return rows_; }

 protected:
  wxString OnGetItemText(long item, long column) const override;
  wxItemAttr* OnGetItemAttr(long item) const override;
  void SortItems() override;

 private:
  void Redraw();

  BackupPreviewRows rows_;
  mutable wxItemAttr attr_;
};

class OVMBackupPreviewDialog : public wxDialog {
 public:
  static constexpr int kListId = 10106;
  static constexpr int kHideUnchangedId = 10108;

  OVMBackupPreviewDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                         const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                         long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, const wxString& name = "dialog");
  ~OVMBackupPreviewDialog() override;

  // Builds the dialog and fills it from both (borrowed).
  void Init(const BackupThreadSearchData& found, const DeletedFileList& deleted);
  void OnHideUnchanged(wxCommandEvent& event);

  OVMPreviewListBox* list() const { return list_; }
  wxCheckBox* hideUnchangedBox() const { return hideUnchanged_; }
  wxStaticText* summaryText() const { return summary_; }

 private:
  OVMPreviewListBox* list_ = nullptr;
  wxCheckBox* hideUnchanged_ = nullptr;
  wxStaticText* summary_ = nullptr;
};
