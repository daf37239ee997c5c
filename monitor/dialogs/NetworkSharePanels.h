// The two share panels of the backup selection dialog: adding a network
// share (UNC path, user name, password) below "Network Shares", and the
// login of a selected share. All five fields carry one id (kFieldId) and
// report Enter; the dialog binds Enter on that id and the buttons by their
// ids. Getters return the fields' texts (UTF-8) without trailing spaces
// (only spaces; other white space stays, in passwords too).
//
// Ownership: the controller is borrowed. Thread rule: GUI thread only.
// Never throws.
#pragma once

#include <wx/textctrl.h>

#include "foundation/strings/CStr.h"
#include "monitor/dialogs/SelectionPanels.h"

// text without the spaces at its end, as UTF-8.
CStr WithoutTrailingSpaces(const wxString& text);

class AddNetworkSharePanel : public SelectionPanelBase {
 public:
  static constexpr int kFieldId = 10137;
  static constexpr int kAddId = 10128;  // "Add Network Share"

  AddNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller);

  CStr GetPath() const { return WithoutTrailingSpaces(path_->GetValue()); }
  CStr GetUsername() const { return WithoutTrailingSpaces(username_->GetValue()); }
  CStr GetPassword() const { return WithoutTrailingSpaces(password_->GetValue()); }
  // Empties the three fields.
  void Clear();

 private:
  wxTextCtrl* path_;
  wxTextCtrl* username_;
  wxTextCtrl* password_;
};

class UpdateNetworkSharePanel : public SelectionPanelBase {
 public:
  static constexpr int kFieldId = 10137;
  static constexpr int kTestLoginId = 10129;  // "Test Login"

  UpdateNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller);

  // Sets both fields (UTF-8; null is empty); they then count as not edited.
  void SetLogin(const char* username, const char* password);
  CStr GetUsername() const { return WithoutTrailingSpaces(username_->GetValue()); }
  CStr GetPassword() const { return WithoutTrailingSpaces(password_->GetValue()); }
  // True when the user edited either field since SetLogin.
  bool IsModified() const { return username_->IsModified() || password_->IsModified(); }

 private:
  wxTextCtrl* username_;
  wxTextCtrl* password_;
};
