// The two dialogs the create-online-disk page opens: "Select Location"
// (the storage service and, for Amazon S3, the region, with a short price
// summary of each) and "Select Amazon Account" (the managed account, a
// stored personal account, or a new one added on the spot).
//
// Thread rule: GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "foundation/strings/CStr.h"

class ConfigAmazonAccount;
class GlobalConfig;
class WizardManager;
class wxBoxSizer;
class wxComboBox;
class wxPanel;
class wxStaticBitmap;

class AccountTypeLocationSelectionDialog : public wxDialog {
 public:
  static constexpr int kStorageId = 10095;
  static constexpr int kLocationId = 10096;

  AccountTypeLocationSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title, int amazonAccountType,
                                     int currentAccountType, int currentLocation, int currentDiskType,
                                     bool vendorStorageDisabled, const char* proxy);

  int GetAccountType() const;
  int GetLocation() const;
  int GetOnlineDiskType() const;

  wxComboBox* storage = nullptr;
  wxComboBox* location = nullptr;
  wxPanel* nimboxPanel = nullptr;
  wxPanel* usPanel = nullptr;
  wxPanel* europePanel = nullptr;

 private:
  void OnSelectionChanged(wxCommandEvent& event);
  wxPanel* PricePanel(const std::vector<std::pair<bool, wxString>>& rows);

  int amazonAccountType_;
  int diskType_;
  int amazonIndex_;
  CStr proxy_;
  wxStaticBitmap* flag_ = nullptr;
  wxPanel* shown_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};

class AmazonAccountDialog : public wxDialog {
 public:
  static constexpr int kAccountId = 10085;

  AmazonAccountDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& nickname,
                      WizardManager* manager, const wxPoint& position = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE,
                      const wxString& name = "dialogBox");
  ~AmazonAccountDialog() override;

  // The selected entry's account; null for the managed account.
  ConfigAmazonAccount* GetSelectedAccount() const;
  // Hands every account added here to the configuration's list.
  void MoveAccountsTo(GlobalConfig& config);
  void PopulateComboxBox(const wxString& nickname);

  wxComboBox* accounts = nullptr;
  // Opens "Add Amazon Account"; the new account, or null after Cancel.
  // Tests replace it.
  std::function<std::unique_ptr<ConfigAmazonAccount>()> addAccount;

 private:
  void OnAccountSelected(wxCommandEvent& event);
  void FreeEntries();

  WizardManager* manager_;
  std::vector<std::unique_ptr<ConfigAmazonAccount>> added_;

  wxDECLARE_EVENT_TABLE();
};
