// The pages of the first-time setup wizard that come before the online disk
// is chosen: the welcome, the proxy and network test, the product account
// and the user's own Amazon S3 keys; and the usage page that records how
// the chosen disk is to be used.
//
// Thread rule: GUI thread only.
#pragma once

#include <wx/bmpbndl.h>

#include "config/ConfigRecords.h"
#include "monitor/wizards/OVMSetupWizard.h"

// Forward declarations are enough because this header uses these types only through pointers and
// references. A source file that creates or calls the controls has to include their real headers.
// Mind the spelling: wxHyperLink is not the library's wxHyperlinkCtrl, while wxHyperlinkEvent is
// the library's own event class.
class OVException;
class wxCheckBox;
class wxChoice;
class wxComboBox;
class wxHyperLink;
class wxHyperlinkEvent;
class wxPanel;
class wxStaticText;
class wxTextCtrl;
class wxWizardEvent;

// A scalable picture of the monitor's icon pack (name without "_tpm"), or
// the product logo for "logo", at size DIPs square.
wxBitmapBundle WizardPicture(const char* name, int size);

// Overrides neither transfer method, unlike the other pages declared here, so moving on and off it
// copies nothing between controls and members beyond what the base class does.
class SetupStartPage : public OVMSetupWizardPage {
 public:
  SetupStartPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageSetupStart; }
  void CreateControls() override;
  wxString GetTitle() override { return "Welcome to Orvane"; }
  wxBitmapBundle GetHeaderBitmap() override { return WizardPicture("logo", 48); }

 private:
  // The class declares no event table, so this handler receives events only when it is bound at
  // run time.
  void OnWizardPageChanging(wxWizardEvent& event);
};

class UsageSelectionPage : public OVMSetupWizardPage {
 public:
  // Keep these ids distinct: wx event tables choose a handler by the id of the window that sent
  // the event.
  static constexpr int kBackupId = 10161;
  static constexpr int kNetworkDriveId = 10159;
  static constexpr int kSyncId = 10160;

  UsageSelectionPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageUsageSelection; }
  void CreateControls() override;
  wxString GetTitle() override { return "Orvane Configuration"; }
  wxBitmapBundle GetHeaderBitmap() override { return WizardPicture("logo", 48); }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // Three independent flags rather than one choice, so that a combination such as network drive
  // plus sync can be remembered.
  bool rememberedNetworkDrive = false;
  bool rememberedBackup = false;
  bool rememberedSync = false;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);
  void OnWizardPageChanged(wxWizardEvent& event);
  void OnToggle(wxCommandEvent& event);
  // Returns the panel of one feature and hands back its check box and description through the two
  // reference parameters. The caller can pass members such as backupBox_ directly and have them
  // filled in.
  wxPanel* AddFeature(int id, const char* icon, const char* heading, const char* description, wxCheckBox*& box,
                      wxStaticText*& descriptionText);

  // Null until the controls are created. As child windows they belong to their wx parent, which
  // deletes them, so the page must not delete them itself.
  wxStaticText* generalIntro_ = nullptr;
  wxStaticText* restrictedIntro_ = nullptr;
  wxCheckBox* backupBox_ = nullptr;
  wxCheckBox* networkDriveBox_ = nullptr;
  wxCheckBox* syncBox_ = nullptr;
  wxPanel* backupPanel_ = nullptr;
  wxPanel* networkDrivePanel_ = nullptr;
  wxPanel* syncPanel_ = nullptr;

  // Keep this macro last in the class: it contains access specifiers of its own, so a member
  // declared after it would not have the access that the reader expects.
  wxDECLARE_EVENT_TABLE();
};

class ProxyConfigurePage : public OVMSetupWizardPage {
 public:
  static constexpr int kErrorDetailsId = 10083;

  ProxyConfigurePage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageProxyConfigure; }
  void CreateControls() override;
  wxString GetTitle() override { return "No Internet Connection Detected"; }
  wxBitmapBundle GetHeaderBitmap() override { return WizardPicture("connect_no", 48); }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

 private:
  void OnShowErrorDetails(wxHyperlinkEvent& event);
  void OnWizardPageChanging(wxWizardEvent& event);

  wxTextCtrl* server_ = nullptr;
  wxTextCtrl* userName_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxComboBox* type_ = nullptr;
  wxHyperLink* detailsLink_ = nullptr;
  wxHyperLink* helpLink_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};

class AmazonAccountPage : public OVMSetupWizardPage {
 public:
  AmazonAccountPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageAmazonAccount; }
  void CreateControls() override;
  wxString GetTitle() override { return "Amazon Account Information"; }
  wxBitmapBundle GetHeaderBitmap() override { return WizardPicture("aws_logo_small", 48); }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  // The exception is only borrowed for the call. Copy anything from it that has to stay on display
  // afterwards.
  void ShowAccountError(const OVException& error);

  // What the user entered; survives going back and forth.
  ConfigAmazonAccount account;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);
  void OnWizardPageChanged(wxWizardEvent& event);

  wxComboBox* accessKey_ = nullptr;
  wxTextCtrl* secretKey_ = nullptr;
  // A sizer and not a window: it is shown or hidden through the sizer that contains it, and a new
  // layout is needed before the change is seen.
  wxBoxSizer* errorArea_ = nullptr;
  wxStaticText* errorText_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};

class OrvaneAccountPage : public OVMSetupWizardPage {
 public:
  OrvaneAccountPage(OVMSetupWizard* wizard, WizardManager* manager);
  int GetPageId() const override { return kPageOrvaneAccount; }
  void CreateControls() override;
  wxString GetTitle() override { return "Orvane Account Information"; }
  wxBitmapBundle GetHeaderBitmap() override { return WizardPicture("kgpg_identity", 48); }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  void ShowLoginError(const OVException& error);

  // Public plain strings, readable without touching the controls. Only the first two have a text
  // field among the members below; domain has none.
  std::string email;
  std::string password;
  std::string domain;

 private:
  void OnWizardPageChanging(wxWizardEvent& event);
  void OnWizardPageChanged(wxWizardEvent& event);

  wxTextCtrl* emailField_ = nullptr;
  wxTextCtrl* passwordField_ = nullptr;
  wxBoxSizer* errorArea_ = nullptr;
  wxStaticText* errorText_ = nullptr;
  wxHyperLink* resetLink_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};
