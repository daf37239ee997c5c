// The monitor's password widgets:
//
//   PasswordPromptDialog  asks for the account password that unlocks a
//       protected configuration, or for the user's decision to clear the
//       settings instead. Result: wxID_OK with password filled,
//       wxID_CANCEL, or wxID_CLEAR (after the user confirmed "Clear
//       Settings") with password empty.
//   GenericPasswordDialog asks for a user name and a password (a file
//       share's credentials). Result: wxID_OK or wxID_CANCEL.
//   BucketPasswordPanel   an online disk's new password with its
//       confirmation, typed in plain or masked fields.
//
// Thread rule: GUI thread only.
#pragma once

#include <string>

#include <wx/dialog.h>
#include <wx/panel.h>

#include "foundation/strings/CStr.h"

class wxCheckBox;
class wxFlexGridSizer;
class wxTextCtrl;

class PasswordPromptDialog : public wxDialog {
 public:
  static constexpr int kPasswordId = 10072;

  PasswordPromptDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                       const wxSize& size, long style, const wxString& name, bool withClear);

  // The entered password, filled when the data leave the window (OK, Enter).
  wxString password;

 private:
  void OnPasswordEnter(wxCommandEvent& event);
  void OnClear(wxCommandEvent& event);
};

class GenericPasswordDialog : public wxDialog {
 public:
  static constexpr int kFieldId = 10137;

  GenericPasswordDialog(const CStr& title, const CStr& message);

  virtual void CreateControls(const CStr& message);
  // The fields' texts as UTF-8, stored in out and returned.
  CStr& GetUsername(CStr& out) const;
  CStr& GetPassword(CStr& out) const;

 private:
  void OnTextEnter(wxCommandEvent& event);

  wxTextCtrl* userNameField_ = nullptr;
  wxTextCtrl* passwordField_ = nullptr;
};

class BucketPasswordPanel : public wxPanel {
 public:
  static constexpr int kShowPasswordId = 10077;

  BucketPasswordPanel(wxWindow* parent, wxWindowID id);

  // Fills the pair on display (UTF-8 texts).
  void SetPassword(const CStr& password, const CStr& confirmation);
  // The displayed password as UTF-8 in out; true when it equals the
  // confirmation exactly (two empty fields included).
  bool GetPassword(CStr& out) const;

  // Switches between the plain and the masked pair as a click on the check
  // box does, carrying the typed texts over.
  void ShowPassword(bool show);

 private:
  void OnShowPassword(wxCommandEvent& event);

  wxCheckBox* showPassword_ = nullptr;
  wxFlexGridSizer* plainGrid_ = nullptr;
  wxFlexGridSizer* maskedGrid_ = nullptr;
  wxTextCtrl* plainPassword_ = nullptr;
  wxTextCtrl* plainConfirm_ = nullptr;
  wxTextCtrl* maskedPassword_ = nullptr;
  wxTextCtrl* maskedConfirm_ = nullptr;
  wxTextCtrl* currentPassword_ = nullptr;
  wxTextCtrl* currentConfirm_ = nullptr;
};
