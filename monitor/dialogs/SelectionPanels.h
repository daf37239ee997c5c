// The panels of the backup selection dialog's options area that mostly
// inform: the text about a selected top-level node, the folder backed up
// through its parent (with the choice to exclude it) and the folder a rule
// excludes. The folder options and share panels share their base.
//
// Ownership: the controller is the dialog's, borrowed. Thread rule: GUI
// thread only. Never throws.
#pragma once

#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/stattext.h>

class IBackupSelectionController;

class SelectionPanelBase : public wxPanel {
 public:
  // Id -1, tab traversal, no border, window name "panel".
  SelectionPanelBase(wxWindow* parent, IBackupSelectionController* controller);

 protected:
  // The width texts wrap at, in this window's pixels.
  int WrapWidth() const { return FromDIP(375); }

  IBackupSelectionController* controller_;

  wxDECLARE_ABSTRACT_CLASS(SelectionPanelBase);
};

class InformationPanel : public SelectionPanelBase {
 public:
  InformationPanel(wxWindow* parent, IBackupSelectionController* controller);

  // Shows text (UTF-8), wrapped.
  void SetText(const char* text);
  wxString GetText() const { return text_->GetLabel(); }

 private:
  wxStaticText* text_;
};

class ChildFolderPanel : public SelectionPanelBase {
 public:
  // Its check box's id; the dialog binds the box's click by it.
  static constexpr int kExcludeId = 10118;

  ChildFolderPanel(wxWindow* parent, IBackupSelectionController* controller);

  void SetExcluded(bool excluded) { excluded_->SetValue(excluded); }
  bool IsExcluded() const { return excluded_->GetValue(); }

 private:
  wxCheckBox* excluded_;
};

class ExcludedFolderPanel : public SelectionPanelBase {
 public:
  ExcludedFolderPanel(wxWindow* parent, IBackupSelectionController* controller);

  // Reason 8: excluded by a wildcard rule; any other: by an excluded parent.
  void SetExcludedReason(int reason);
  wxString GetText() const { return text_->GetLabel(); }

 private:
  wxStaticText* text_;
};
