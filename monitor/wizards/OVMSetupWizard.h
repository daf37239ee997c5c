// The two setup wizards: the first-time setup, run when the service has no
// configuration, and "Create an Online Disk" of the configure dialog. Both
// hold the manager, the online disks being set up and the facts the pages
// collect; they differ in their pages and their page flow. Everything they
// do to the service goes through the manager; the monitor never edits the
// settings file itself.
//
// Thread rule: GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/sizer.h>

#include "foundation/strings/CStr.h"
#include "monitor/wizards/OVMWizard.h"
#include "monitor/wizards/WizardBucket.h"
#include "monitor/wizards/WizardManager.h"

class FoundAwsAccountInfoList;
class FoundBucketInfoList;
class GenericConfiguration;
class OVGatewayConnection;
class OVException;
class OVMSetupWizard;

enum SetupPageId : int {
  kPageNone = 0,
  kPageSetupStart = 3,
  kPageProxyConfigure = 4,
  kPageAmazonAccount = 5,
  kPageOrvaneAccount = 6,
  kPageUsageSelection = 8,
  kPageExistingBuckets = 9,
  kPageCreateBucket = 10,
  kPageNewPassword = 11,
  kPageExistingPassword1 = 12,
  kPageExistingPassword2 = 13,
  kPageBackupSchedule = 14,
  kPageNetworkDrive = 15,
  kPageNetworkDriveSeveral = 16,
  kPageSync = 17,
  kPageSyncSeveral = 18,
  kPageExistingBackups = 19,
  kPageBackupBucketSelect = 20,
  kPageComplete = 21,
};

// What the wizards take from the monitor application: where the maker's
// redirect pages live, and the relay gateway's login when the monitor runs
// through one. Tests leave the defaults.
struct SetupWizardSettings {
  std::string helpHost = "https://www.orvane.com";
  // True with the gateway's login ticket and the remote service's name when
  // the monitor is connected through the relay gateway.
  std::function<bool(CStr& ticket, CStr& serviceName)> gatewayLogin;
  // The maker's billing contact in the login-failure text.
  std::string billingContact = "billing@orvane.com";
};
SetupWizardSettings& GetSetupWizardSettings();
// The monitor's side of those settings, taken as it opens a wizard: the
// help host of its settings store ("help.host"; the maker's site when
// unset) and, while gateway() answers a connection (the monitor reaches its
// service through the relay gateway), that connection's login ticket with
// remoteServiceName() as the account name, both asked for when a wizard
// needs them. gateway and remoteServiceName must stay callable while any
// wizard lives. GUI thread.
void TakeMonitorSettings(const GenericConfiguration& settings, std::function<OVGatewayConnection*()> gateway,
                         std::function<std::string()> remoteServiceName);
// helpHost + "/redir.ashx?urlindex=" + key.
wxString RedirectUrl(const char* key);

// SetControlFont, and the control's minimum size made again for the new
// font (a control keeps the size of the font it was made with).
void SetWizardFont(wxWindow* control, int pointSize, int weight, int style);

// A wxProgressDialog that is closed on every way out of its scope.
class ScopedProgress {
 public:
  ScopedProgress(const char* title, const char* message, int maximum, wxWindow* parent);
  ~ScopedProgress();
  ScopedProgress(const ScopedProgress&) = delete;
  ScopedProgress& operator=(const ScopedProgress&) = delete;
  void Update(int value, const char* message = "");
  void Close();

 private:
  class wxProgressDialog* dialog_;
};

// The base of every setup page: the common header (title and picture) over
// the content sizer the derived pages fill.
class OVMSetupWizardPage : public OVMWizardPage {
 public:
  OVMSetupWizardPage(OVMSetupWizard* wizard, WizardManager* manager);

  virtual void CreateControls();
  virtual wxString GetTitle();
  virtual wxBitmapBundle GetHeaderBitmap();

 protected:
  WizardBucket* CurrentBucket() const { return *currentBucket_; }
  // Lays the page out again and grows the wizard when the page no longer
  // fits (an error area shown).
  void RelayoutAndFit();

  WizardManager* manager_;
  OVMSetupWizard* wizard_;
  WizardBucket* const* currentBucket_;
  wxBoxSizer* pageSizer_ = nullptr;
  wxBoxSizer* contentSizer_ = nullptr;
};

class OVMSetupWizard : public OVMWizard {
 public:
  OVMSetupWizard(wxWindow* parent, WizardManager* manager);
  ~OVMSetupWizard() override;

  virtual bool HasAmazonAccounts();
  virtual bool HasExistingBuckets();
  virtual CStr GetDefaultBucketName();
  virtual bool IsFirstTimeSetup() { return true; }
  virtual void PostLogin();
  virtual bool ShouldSearchExistingBuckets() { return searchFlag; }

  int GetPrevPage(int currentPage) override;
  int Finish() override;

  void SetManager(WizardManager* manager);
  WizardManager* GetManager() const { return manager_; }
  WizardBucket* GetCurrentBucket();
  WizardBucket* const* CurrentBucketField() const { return &currentBucket_; }
  void SetCurrentBucket(WizardBucket* bucket) { currentBucket_ = bucket; }
  WizardBucket* GetSelectedBucket();
  bool HasSelectedBucket() { return GetSelectedBucket() != nullptr; }
  bool EnsureBackupBucket();
  int CountBackupBuckets();
  int CountNetworkDriveBuckets();
  int CountSyncBuckets();
  // error, when given, receives a copy of a failure of the search.
  bool FindExistingBuckets(std::unique_ptr<OVException>* error);
  void ClearFoundBuckets();
  void TestNetworkConnection();
  static CStr MakeDefaultBucketName(const char* name);

  // A new disk record at the end of the list.
  WizardBucket* AddBucket();
  const std::vector<std::unique_ptr<WizardBucket>>& Buckets() const { return buckets_; }
  FoundBucketInfoList* FoundBuckets() const { return foundBuckets_.get(); }
  FoundAwsAccountInfoList* AmazonAccounts() const { return amazonAccounts_.get(); }
  void SetAmazonAccounts(std::unique_ptr<FoundAwsAccountInfoList> accounts);

  int platform = 0;
  int windowsVersion = 0;
  int macVersion = 0;
  CStr accountName;
  bool createNewBucket = false;
  CStr newBucketName;
  CStr proxyText;
  bool searchFlag = false;
  bool connectionTested = false;
  CStr connectionErrorReport;

 protected:
  WizardManager* manager_ = nullptr;
  WizardBucket* currentBucket_ = nullptr;
  std::vector<std::unique_ptr<WizardBucket>> buckets_;
  std::unique_ptr<FoundBucketInfoList> foundBuckets_;
  std::unique_ptr<FoundAwsAccountInfoList> amazonAccounts_;
  // A Finish that failed brought the completion page back: from there the
  // user may go back and change what failed.
  bool finishFailed_ = false;
};

class OVMFirstTimeSetupWizard : public OVMSetupWizard {
 public:
  OVMFirstTimeSetupWizard(wxWindow* parent, WizardManager* manager);
  int GetNextPage(int currentPage) override;
  virtual int Run();

  bool restoreAfterSetup = false;
};

class OVMAddBucketWizard : public OVMSetupWizard {
 public:
  OVMAddBucketWizard(wxWindow* parent, WizardManager* manager);
  int GetNextPage(int currentPage) override;
  bool IsFirstTimeSetup() override { return false; }
  bool ShouldSearchExistingBuckets() override { return true; }
  int Run(int& newBucketId);
};

// Null, after "Unable to create setup wizard.", when no wizard could be made.
OVMFirstTimeSetupWizard* CreateFirstTimeSetupWizard(wxWindow* parent, WizardManager* manager);
OVMAddBucketWizard* CreateAddBucketWizard(wxWindow* parent, WizardManager* manager);

// The monitor application's run of the first-time wizard over the service's
// manager proxy: wxID_OK or wxID_CANCEL; on wxID_OK restoreBucketID is the
// backup disk when the user asked to restore after the setup, else 0.
int RunFirstTimeSetup(wxWindow* parent, OVManagerProxy& proxy, int& restoreBucketID);
