// The pages of the setup wizards that choose the online disk and unlock it:
// the choice among the account's existing disks (and of the one disk that
// takes the backups), the keys of a 1.0 disk, the passwords of existing
// current-format disks, the password of a new disk, and the page that
// names and creates a new disk with its dialog of online-disk types.
//
// Thread rule: GUI thread only; every service call blocks under a progress
// window.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "config/ConfigRecords.h"
#include "monitor/wizards/OVMSetupWizard.h"

class BucketPasswordPanel;
class FoundBucketInfo;
class wxCheckBox;
class wxComboBox;
class wxHyperLink;
class wxHyperlinkEvent;
class wxPanel;
class wxRadioButton;
class wxScrolledWindow;
class wxStaticText;
class wxTextCtrl;
class wxWizardEvent;

// "%s (%s)": the display name and the name of the online-disk type.
wxString BucketListLabel(const char* displayName, int type);
// Sorts the labels ignoring case, keeping equal ones in their order.
void SortBucketLabels(std::vector<std::pair<wxString, void*>>& entries);

class ExistingBucketsPage : public OVMSetupWizardPage {
 public:
  static constexpr int kUseExistingId = 10178;
  static constexpr int kCreateNewId = 10179;

  ExistingBucketsPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageExistingBuckets; }
  void CreateControls() override;
  wxString GetTitle() override { return "Online Disk Selection"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  bool ShouldSkipPage(int entryCount) const { return entryCount == 0; }
  void FillBucketList();

  // The entries in the order shown: label and found disk.
  std::vector<std::pair<wxString, void*>> entries;
  wxRadioButton* useExisting = nullptr;
  wxRadioButton* createNew = nullptr;
  wxComboBox* buckets = nullptr;

 private:
  void OnWizardPageChanged(wxWizardEvent& event);
  void OnWizardPageChanging(wxWizardEvent& event);
  void OnUseExistingChanged(wxCommandEvent& event);

  bool built_ = false;

  wxDECLARE_EVENT_TABLE();
};

class BackupBucketSelectPage : public OVMSetupWizardPage {
 public:
  BackupBucketSelectPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageBackupBucketSelect; }
  void CreateControls() override;
  wxString GetTitle() override { return "Backup Online Disk Selection"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void FillBucketList();

  std::vector<std::pair<wxString, void*>> entries;
  wxComboBox* buckets = nullptr;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class ExistingPassword1Page : public OVMSetupWizardPage {
 public:
  static constexpr int kEncryptId = 10178;
  static constexpr int kNoKeyId = 10179;

  ExistingPassword1Page(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageExistingPassword1; }
  void CreateControls() override;
  wxString GetTitle() override { return "File Encryption"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // Every line of text that is not empty, as it stands.
  static void SplitKeys(const CStr& text, TamberStringArray& keys);

  wxRadioButton* noKey = nullptr;
  wxRadioButton* encrypt = nullptr;
  wxTextCtrl* key = nullptr;
  wxTextCtrl* additionalKeys = nullptr;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);
  void OnKeyChoiceChanged(wxCommandEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class ExistingPassword2Page : public OVMSetupWizardPage {
 public:
  ExistingPassword2Page(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageExistingPassword2; }
  void CreateControls() override;
  wxString GetTitle() override { return "Online Disk Password"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  struct PasswordControls {
    wxTextCtrl* password = nullptr;
  };
  // The password row of each disk that needs one, by the disk's name.
  std::map<std::string, PasswordControls> rows;
  wxScrolledWindow* scroller = nullptr;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class NewPasswordPage : public OVMSetupWizardPage {
 public:
  NewPasswordPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageNewPassword; }
  void CreateControls() override;
  wxString GetTitle() override { return "Online Disk Password"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  BucketPasswordPanel* passwordPanel = nullptr;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);

  wxDECLARE_EVENT_TABLE();
};

class CreateBucketPage : public OVMSetupWizardPage {
 public:
  static constexpr int kChangeNameId = 10086;
  static constexpr int kChangeAccountId = 10084;
  static constexpr int kChangeLocationId = 10087;
  static constexpr int kChangeTypeId = 10097;
  static constexpr int kStandardId = 10178;
  static constexpr int kHighId = 10179;

  CreateBucketPage(OVMSetupWizard* wizard, WizardManager* manager);
  ~CreateBucketPage() override;
  int GetPageId() const override { return kPageCreateBucket; }
  void CreateControls() override;
  wxString GetTitle() override { return "Create an Online Disk"; }
  wxBitmapBundle GetHeaderBitmap() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // True for a valid name of an online disk of type; else false and the
  // rule's message.
  static bool ValidateOnlineDiskName(const std::string& name, int type, std::string& message);
  void UpdateAccountLabel();
  void UpdateLocationLabel();
  void UpdateOnlineDiskType();

  // The dialogs the links open, as a test replaces them: the type dialog
  // answers OK with a type, or Cancel (-1).
  std::function<int(int currentType)> chooseOnlineDiskType;

  wxStaticText* locationText = nullptr;
  wxStaticText* accountText = nullptr;
  wxStaticText* typeText = nullptr;
  wxPanel* accountPanel = nullptr;
  wxPanel* typePanel = nullptr;
  wxPanel* namePanel = nullptr;
  wxTextCtrl* name = nullptr;
  wxHyperLink* changeName = nullptr;
  wxStaticText* nameHint = nullptr;
  wxRadioButton* standard = nullptr;
  wxRadioButton* high = nullptr;
  wxCheckBox* encryptNames = nullptr;
  std::unique_ptr<ConfigAmazonAccount> amazonAccount;
  bool vendorStorageDisabled = false;

 protected:
  virtual const char* IntroText() const = 0;

 private:
  void OnChangeName(wxHyperlinkEvent& event);
  void OnChangeAmazonAccount(wxHyperlinkEvent& event);
  void OnChangeLocation(wxHyperlinkEvent& event);
  void OnChangeOnlineDiskType(wxHyperlinkEvent& event);
  void OnSecurityChanged(wxCommandEvent& event);
  void OnWizardPageChanging(wxWizardEvent& event);
  void EnableName();

  wxDECLARE_EVENT_TABLE();
};

class CreateBucketPageSetup : public CreateBucketPage {
 public:
  CreateBucketPageSetup(OVMSetupWizard* wizard, WizardManager* manager);

 protected:
  const char* IntroText() const override;
};

class CreateBucketPageAddBucket : public CreateBucketPage {
 public:
  CreateBucketPageAddBucket(OVMSetupWizard* wizard, WizardManager* manager);

 protected:
  const char* IntroText() const override;
};

// The choice between the product's own online-disk type (2) and
// "Compatible" (0) for a disk in the user's own Amazon S3 account.
class BucketTypeSelectionDialog : public wxDialog {
 public:
  BucketTypeSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                            const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                            long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");
  void SetOnlineDiskType(int type);
  int GetOnlineDiskType() const;

  wxRadioButton* orvane = nullptr;
  wxRadioButton* compatible = nullptr;

 private:
  wxRadioButton* neither_ = nullptr;
};
