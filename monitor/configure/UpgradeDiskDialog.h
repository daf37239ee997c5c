// The dialog in which the user prepares the conversion of a 1.0 online disk
// into a new disk of the current format: its name, standard or high
// security (a password, and file names encrypted too), and whether the old
// disk goes once the copy is complete. It only collects and checks; the
// disk's page hands the results to the service.
//
// The name is checked as the create-disk page checks a new disk's name, and
// a name another disk of the same access key already has is refused: the
// service would replace that disk's record with the new one.
//
// Thread rule: GUI thread.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>

class BucketPasswordPanel;
class wxCheckBox;
class wxPanel;
class wxRadioButton;
class wxTextCtrl;

class BucketUpgradeDialog : public wxDialog {
 public:
  static constexpr int kStandardId = 10178;
  static constexpr int kHighId = 10179;

  BucketUpgradeDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                      const wxSize& size, long style, const wxString& name);

  // Fills the name field (the old disk's display name).
  void SetDiskName(const wxString& text);
  // Display names OK refuses with "Online Disk Exists".
  void SetTakenNames(std::vector<std::string> names) { takenNames_ = std::move(names); }

  void OnOK(wxCommandEvent& event);
  void OnSecurityChoice(wxCommandEvent& event);

  // The results, valid after the dialog ended with OK (UTF-8 texts).
  std::string name;
  bool highSecurity = false;
  std::string password;
  bool encryptFilenames = false;
  bool deleteOld = false;

  wxTextCtrl* nameText = nullptr;
  wxRadioButton* standardButton = nullptr;
  wxRadioButton* highButton = nullptr;
  wxPanel* highPanel = nullptr;
  wxCheckBox* encryptNamesBox = nullptr;
  BucketPasswordPanel* passwordPanel = nullptr;
  wxCheckBox* deleteOldBox = nullptr;

 private:
  std::vector<std::string> takenNames_;

  wxDECLARE_EVENT_TABLE();
};
