/*
 * Drives two wizards: one leads a new user from the network test through login to a disk and its
 * uses, the other only creates a further disk. The wizard owns the list of disks and the flags
 * that its pages share, and GetNextPage reads that state at each step to pick the page that
 * follows. Finish then hands the disks to the WizardManager, applies the backups that are to be
 * continued and saves the configuration. The factories at the end first take over the running
 * monitor's settings, then build the wizard; its Run shows it and schedules its deletion.
 */
#include "monitor/wizards/OVMSetupWizard.h"

#include <cctype>

#include <wx/dcclient.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "config/GenericConfiguration.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "monitor/wizards/NetworkTester.h"
#include "monitor/wizards/DiskPages.h"
#include "monitor/wizards/SetupPages.h"
#include "monitor/wizards/UsePages.h"
#include "net/TamberWebServices.h"
#include "service/gateway/OVGatewayConnection.h"

namespace {

void ShowAndLog(const OVException& error, const char* text) {
  OV_REPORT_ERROR(3, 2, &error, "%s", text);
  ShowExceptionMessage(2, error, text);
}

// Page area and border of both wizards.
void SizeThePageArea(OVMWizard& wizard) {
  wizard.SetPageSize(wizard.FromDIP(wxSize(780, 450)));
  wizard.SetBorder(-8);
}

}  // namespace

// One object for the whole process, built on first use, so a change made here is seen by every
// wizard opened later.
SetupWizardSettings& GetSetupWizardSettings() {
  static SetupWizardSettings settings;
  return settings;
}

// The help host falls back to the one in a fresh SetupWizardSettings, not to the one now in force,
// so an earlier call leaves no trace. The two callables are kept and run only when a wizard logs
// in, which means that whatever they capture must live as long as these settings.
void TakeMonitorSettings(const GenericConfiguration& settings, std::function<OVGatewayConnection*()> gateway,
                         std::function<std::string()> remoteServiceName) {
  SetupWizardSettings& wizards = GetSetupWizardSettings();
  wizards.helpHost = static_cast<const char*>(settings.GetString("help.host", SetupWizardSettings().helpHost.c_str()));
  wizards.gatewayLogin = [gateway = std::move(gateway), remoteServiceName = std::move(remoteServiceName)](
                             CStr& ticket, CStr& serviceName) {
    // Without a connection the answer is false and both outputs stay untouched; the callers then
    // use the login data of the active configuration.
    OVGatewayConnection* connection = gateway ? gateway() : nullptr;
    if (connection == nullptr) return false;
    ticket = connection->GetTicket();
    serviceName = remoteServiceName ? remoteServiceName().c_str() : "";
    return true;
  };
}

namespace {

// The running monitor's settings for a wizard it opens; a process without
// the monitor (the tests, the wizard host) keeps what it set itself.
void TakeRunningMonitorSettings() {
  OrvaneMonitorApp* app = GetMonitorApp();
  if (app == nullptr) return;
  TakeMonitorSettings(
      app->settings(), [app] { return app->GetGatewayConnection(); },
      [app] { return app->GetRemoteServiceName(); });
}

}  // namespace

wxString RedirectUrl(const char* key) {
  return wxString::FromUTF8(GetSetupWizardSettings().helpHost + "/redir.ashx?urlindex=" + key);
}

void SetWizardFont(wxWindow* control, int pointSize, int weight, int style) {
  SetControlFont(control, pointSize, weight, style);
  // The toolkit applies the new font lazily and would still measure the
  // old one: the text is measured with the font itself.
  wxClientDC dc(control);
  dc.SetFont(control->GetFont());
  wxSize size = dc.GetMultiLineTextExtent(control->GetLabel());
  size.IncTo(control->GetBestSize());
  size.x += control->FromDIP(2);
  // The minimum size keeps a sizer from squeezing the text. The explicit size serves controls
  // placed by hand, such as the page title, whose panel has no sizer.
  control->SetMinSize(size);
  control->SetSize(size);
}

// ---- ScopedProgress ---------------------------------------------------------

ScopedProgress::ScopedProgress(const char* title, const char* message, int maximum, wxWindow* parent)
    : dialog_(new wxProgressDialog(title, message, maximum, parent, wxPD_APP_MODAL | wxPD_AUTO_HIDE)) {}

ScopedProgress::~ScopedProgress() { Close(); }

void ScopedProgress::Update(int value, const char* message) {
  if (dialog_ != nullptr) dialog_->Update(value, message);
}

// Can be called repeatedly: the pointer is cleared, so the destructor after an early Close does
// nothing, and a late Update is ignored.
void ScopedProgress::Close() {
  if (dialog_ == nullptr) return;
  // Deleting it gives the other windows back their input.
  delete dialog_;
  dialog_ = nullptr;
}

// ---- OVMSetupWizardPage -----------------------------------------------------

OVMSetupWizardPage::OVMSetupWizardPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMWizardPage(wizard), manager_(manager), wizard_(wizard), currentBucket_(wizard->CurrentBucketField()) {}

wxString OVMSetupWizardPage::GetTitle() { return "None"; }

wxBitmapBundle OVMSetupWizardPage::GetHeaderBitmap() { return wxBitmapBundle(); }

// Builds the frame that the pages have in common: a header panel with title and picture, and below
// it the empty contentSizer_. Title and picture come from virtual methods, so this must run after
// construction, when the derived page's versions are in effect.
void OVMSetupWizardPage::CreateControls() {
  pageSizer_ = new wxBoxSizer(wxVERTICAL);
  SetSizer(pageSizer_);
  auto* panel = new wxPanel(this, wxID_ANY, wxPoint(0, 0), FromDIP(wxSize(100, 75)), wxBORDER_SIMPLE | wxTAB_TRAVERSAL,
                            "panel");
  panel->SetMinSize(FromDIP(wxSize(100, 75)));
  // The system's own window colours: white and black in a light theme,
  // and still readable in a dark one.
  panel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
  panel->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
  // Across the whole page, so that the picture at its right is seen.
  pageSizer_->Add(panel, 0, wxEXPAND);
  auto* title = new wxStaticText(panel, wxID_ANY, GetTitle(), FromDIP(wxPoint(15, 30)), wxDefaultSize, 0, "staticText");
  title->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
  SetWizardFont(title, 12, wxFONTWEIGHT_BOLD, 0);
  const wxBitmapBundle bitmap = GetHeaderBitmap();
  const int width = bitmap.IsOk() ? bitmap.GetDefaultSize().x : 0;
  // Aligns the picture by its right edge: one 100 wide starts at 668 and ends at 768, which leaves
  // 12 of the 780 that SizeThePageArea gives the page. Without a picture the width counts as 0.
  auto* picture = new wxStaticBitmap(panel, wxID_ANY, bitmap, FromDIP(wxPoint(768 - width, 15)), wxDefaultSize, 0,
                                     "staticBitmap");
  picture->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
  contentSizer_ = new wxBoxSizer(wxVERTICAL);
  // The header was added with proportion 0, so the content takes all the height that is left.
  pageSizer_->Add(contentSizer_, 100, wxLEFT | wxEXPAND, FromDIP(8));
}

// Grows the wizard by what the page lacks and never shrinks it. If 800 x 440 is needed and 780 x
// 450 is there, the window gets 20 wider and no taller, because the negative difference in height
// is cut to 0.
void OVMSetupWizardPage::RelayoutAndFit() {
  Layout();
  const wxSize needed = GetSizer()->CalcMin();
  const wxSize have = GetClientSize();
  if (needed.x > have.x || needed.y > have.y) {
    wxSize grown = ownerWizard_->GetSize();
    grown.IncBy(std::max(0, needed.x - have.x), std::max(0, needed.y - have.y));
    ownerWizard_->SetSize(grown);
    ownerWizard_->Layout();
  }
}

// ---- OVMSetupWizard ---------------------------------------------------------

OVMSetupWizard::OVMSetupWizard(wxWindow* parent, WizardManager* manager) : OVMWizard(parent) { (void)manager; }

OVMSetupWizard::~OVMSetupWizard() = default;

// The derived constructors call this first, since the base constructor ignores its manager
// argument. Only the version that belongs to the platform is asked for, 0 for Windows and 1 for
// the Mac, and the other is zeroed. A failure is shown and logged but not passed on, so the wizard
// still opens.
void OVMSetupWizard::SetManager(WizardManager* manager) {
  manager_ = manager;
  try {
    platform = manager_->GetPlatform();
    if (platform == 0) {
      macVersion = 0;
      windowsVersion = manager_->GetWindowsVersion();
    } else if (platform == 1) {
      macVersion = manager_->GetMacVersion();
      windowsVersion = 0;
    } else {
      macVersion = 0;
      windowsVersion = 0;
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    ShowAndLog(e, "Error obtaining platform from service.");
  }
}

// The wizard owns the record. The returned pointer stays valid when the list grows, because the
// vector moves only the owning pointers and not the records.
WizardBucket* OVMSetupWizard::AddBucket() {
  buckets_.push_back(std::make_unique<WizardBucket>(this));
  return buckets_.back().get();
}

// The current disk is the first one in the list, whatever currentBucket_ held before; the call
// sets that field again. An empty list throws, which is why both wizard constructors add a disk
// before any page.
WizardBucket* OVMSetupWizard::GetCurrentBucket() {
  if (buckets_.empty()) OV_THROW(xAssertFailed, "currentBucket != NULL");
  currentBucket_ = buckets_.front().get();
  return currentBucket_;
}

// If several disks want the backup, the first in list order wins; null means that none does.
WizardBucket* OVMSetupWizard::GetSelectedBucket() {
  for (auto& bucket : buckets_) {
    if (bucket->WantsBackup()) return bucket.get();
  }
  return nullptr;
}

// Leaves an existing choice alone. Otherwise it switches the backup on for the first disk that
// allows it, and false means that there is no such disk.
bool OVMSetupWizard::EnsureBackupBucket() {
  if (GetSelectedBucket() != nullptr) return true;
  for (auto& bucket : buckets_) {
    if (bucket->IsBackupAllowed()) {
      bucket->SetBackupEnabled(true);
      return true;
    }
  }
  return false;
}

int OVMSetupWizard::CountBackupBuckets() {
  int count = 0;
  for (auto& bucket : buckets_) count += bucket->WantsBackup() ? 1 : 0;
  return count;
}

int OVMSetupWizard::CountNetworkDriveBuckets() {
  int count = 0;
  for (auto& bucket : buckets_) count += bucket->WantsNetworkDrive() ? 1 : 0;
  return count;
}

int OVMSetupWizard::CountSyncBuckets() {
  int count = 0;
  for (auto& bucket : buckets_) count += bucket->WantsSync() ? 1 : 0;
  return count;
}

void OVMSetupWizard::SetAmazonAccounts(std::unique_ptr<FoundAwsAccountInfoList> accounts) {
  amazonAccounts_ = std::move(accounts);
}

bool OVMSetupWizard::HasAmazonAccounts() { return amazonAccounts_ != nullptr && amazonAccounts_->GetCount() > 0; }

bool OVMSetupWizard::HasExistingBuckets() { return FindExistingBuckets(nullptr); }

CStr OVMSetupWizard::GetDefaultBucketName() { return MakeDefaultBucketName(accountName); }

// Keeps only the letters a to z before the first '@', in lower case; digits, punctuation and other
// bytes are dropped. "Test.User" gives "testuser", "Al_7@home" gives "al" and, being shorter than
// 3, becomes "aldisk", and null gives "disk".
CStr OVMSetupWizard::MakeDefaultBucketName(const char* name) {
  std::string letters;
  for (const char* p = name != nullptr ? name : ""; *p != '\0' && *p != '@'; ++p) {
    // The cast matters because tolower is undefined for the negative values that a plain char can
    // have.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    if (c >= 'a' && c <= 'z') letters += c;
  }
  if (letters.size() < 3) letters += "disk";
  return CStr(letters.c_str());
}

// Searches once and keeps the list, so an empty result is remembered too. After a failure the list
// stays null and the next call searches again. The exception goes to the caller only if error is
// given; HasExistingBuckets passes null and just sees false.
bool OVMSetupWizard::FindExistingBuckets(std::unique_ptr<OVException>* error) {
  if (foundBuckets_ == nullptr && ShouldSearchExistingBuckets()) {
    ScopedProgress progress("Search In Progress", "Searching for your existing online disks...", 100, this);
    progress.Update(99);
    try {
      foundBuckets_ = manager_->GetBucketList();
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      if (error != nullptr) *error = std::make_unique<OVException>(e);
      foundBuckets_.reset();
    }
    progress.Update(100);
  }
  return foundBuckets_ != nullptr && foundBuckets_->GetCount() > 0;
}

// Makes the next FindExistingBuckets ask the service again, provided ShouldSearchExistingBuckets
// agrees.
void OVMSetupWizard::ClearFoundBuckets() { foundBuckets_.reset(); }

// GetNextPage does not go past the proxy page until connectionTested is true. The report is
// rewritten only when the test yields an error, so read it together with that flag.
void OVMSetupWizard::TestNetworkConnection() {
  connectionTested = RunNetworkTest(this, manager_, connectionErrorReport);
}

// Takes the account name and ticket from the active configuration and fetches the Amazon accounts
// with them. Exceptions get context and go on to the caller, who has to show them; by then
// accountName may already have changed, while amazonAccounts_ keeps its former list.
void OVMSetupWizard::PostLogin() {
  searchFlag = true;
  try {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    if (config == nullptr) OV_THROW(xAssertFailed, "config != NULL");
    accountName = config->loginAccount.userName.GetValue();
    CStr ticket = config->loginTicket.GetValue();
    const CStr proxy = config->proxyServer.GetProxyURL();
    CStr gatewayTicket;
    CStr serviceName;
    // A gateway login, where there is one, replaces both the ticket and the account name from the
    // configuration.
    if (GetSetupWizardSettings().gatewayLogin && GetSetupWizardSettings().gatewayLogin(gatewayTicket, serviceName)) {
      ticket = gatewayTicket;
      accountName = serviceName;
    }
    amazonAccounts_.reset(OVWebServices::GetAwsAccounts(ticket, proxy));
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    throw;
  }
}

// Back is closed, with 0, on the completion page unless a Finish has failed.
int OVMSetupWizard::GetPrevPage(int currentPage) {
  if (currentPage == kPageComplete && !finishFailed_) return 0;
  const int previous = OVMWizard::GetPrevPage(currentPage);
  // The online disk is created when that page is left; returning to it
  // would create it again.
  return previous == kPageCreateBucket ? 0 : previous;
}

// Works in a fixed order: add every disk in its final form, apply continued backups, save. Returns
// kFinishDone on success and kPageComplete to keep the user on the completion page.
int OVMSetupWizard::Finish() {
  try {
    ScopedProgress progress("Configuring", "Configuring Orvane", 100, this);
    progress.Update(10);
    bool allAdded = true;
    for (auto& bucket : buckets_) {
      // A record that was built but could not be added (an incomplete one
      // is never built, and nothing is lost with it).
      if (bucket->ConfigureExistingBucket(WizardBucket::kFinalMode) == 0 && bucket->config != nullptr) allAdded = false;
    }
    // A disk that is in no configuration now (its provisional entry is
    // gone) is not a finished setup: the completion page shows again, so
    // that Finish can retry, Back leads to what failed and Cancel cancels.
    if (!allAdded) {
      finishFailed_ = true;
      return kPageComplete;
    }
    std::unique_ptr<GlobalConfig> config;
    try {
      // Read only after the loop above, so that the lookup by bucketID works on a configuration
      // that has the disks in their final form.
      config = manager_->GetActiveConfiguration();
      std::vector<WizardBucket*> continuing;
      for (auto& bucket : buckets_) {
        if (!bucket->WantsBackup() || !bucket->continueBackup) continue;
        BucketConfig* stored = config != nullptr ? config->FindBucketByID(bucket->bucketID) : nullptr;
        if (stored == nullptr) OV_THROW(xAssertFailed, "tmpBucketConfig != NULL");
        stored->blockBackupGUID.SetValue(bucket->continuedBackupGUID);
        continuing.push_back(bucket.get());
      }
      if (!continuing.empty()) {
        // Reconfigure takes the configuration away, so no pointer into it may be used from here
        // on; continuing holds the wizard's own records for that reason. The jobs follow
        // afterwards, when their disks already carry the continued backup's GUID.
        manager_->Reconfigure(std::move(config));
        for (WizardBucket* bucket : continuing) {
          manager_->AddBackupJob(bucket->bucketID, std::make_unique<BackupJobConfig>(*bucket->backupJob, true));
        }
      }
    } catch (OVException& e) {
      // A failure here is shown but does not undo the setup: the disks are already added, so the
      // configuration is still saved and the wizard finishes.
      OV_ADD_CONTEXT(e);
      ShowAndLog(e, "Error applying replaced backup settings");
    }
    config.reset();
    manager_->SaveConfig(2);
    progress.Update(90);
    progress.Close();
    return kFinishDone;
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    // Leaving the try block has already destroyed the progress window, so the message does not
    // compete with an application-modal window.
    ShowAndLog(e, "Error applying new configuration");
    // Not a cancel: the user stays on the completion page, may retry or go
    // back, and nothing set up so far is deleted for a failure.
    finishFailed_ = true;
    return kPageComplete;
  }
}

// ---- OVMFirstTimeSetupWizard ------------------------------------------------

OVMFirstTimeSetupWizard::OVMFirstTimeSetupWizard(wxWindow* parent, WizardManager* manager)
    : OVMSetupWizard(parent, manager) {
  SetManager(manager);
  // The pages and GetCurrentBucket rely on this one disk being there.
  currentBucket_ = AddBucket();
  // The order of these calls is not the order of the visit, which GetNextPage decides: the Amazon
  // page is added before the Orvane account page but comes after it.
  AddPage(kPageSetupStart, new SetupStartPage(this, manager));
  AddPage(kPageProxyConfigure, new ProxyConfigurePage(this, manager));
  AddPage(kPageAmazonAccount, new AmazonAccountPage(this, manager));
  AddPage(kPageOrvaneAccount, new OrvaneAccountPage(this, manager));
  AddPage(kPageUsageSelection, new UsageSelectionPage(this, manager));
  AddPage(kPageExistingBuckets, new ExistingBucketsPage(this, manager));
  AddPage(kPageExistingPassword1, new ExistingPassword1Page(this, manager));
  AddPage(kPageExistingPassword2, new ExistingPassword2Page(this, manager));
  AddPage(kPageCreateBucket, new CreateBucketPageSetup(this, manager));
  AddPage(kPageNewPassword, new NewPasswordPage(this, manager));
  AddPage(kPageBackupSchedule, new BackupSchedulePage(this, manager));
  AddPage(kPageExistingBackups, new ExistingBackupsPage(this, manager));
  AddPage(kPageNetworkDrive, new NetworkDrivePage(this, manager));
  AddPage(kPageNetworkDriveSeveral, new NetworkDriveSeveralPage(this, manager));
  AddPage(kPageSync, new SyncPage(this, manager));
  AddPage(kPageSyncSeveral, new SyncSeveralPage(this, manager));
  AddPage(kPageBackupBucketSelect, new BackupBucketSelectPage(this, manager));
  AddPage(kPageComplete, new CompletePage(this, manager, false));
  SizeThePageArea(*this);
  restoreAfterSetup = false;
}

// Picks the page after currentPage from the present state. To skip a page, the code sets page to
// it and goes round again, as if the user had just left it, so each rule is written once. Example:
// one disk with sync only, and HasSelectedBucket false, passes from usage selection through backup
// selection, existing backups, schedule and network drive without showing them, and ends at
// kPageSync.
int OVMFirstTimeSetupWizard::GetNextPage(int currentPage) {
  int page = currentPage;
  for (;;) {
    switch (page) {
      case kPageNone:
        return kPageSetupStart;
      case kPageSetupStart:
      case kPageProxyConfigure:
        return connectionTested ? kPageOrvaneAccount : kPageProxyConfigure;
      case kPageOrvaneAccount:
        if (HasAmazonAccounts()) return kPageAmazonAccount;
        // The question can start the search for disks, so finding the next page may block under a
        // progress window.
        return HasExistingBuckets() ? kPageExistingBuckets : kPageCreateBucket;
      case kPageAmazonAccount:
        return kPageExistingBuckets;
      case kPageExistingBuckets: {
        if (createNewBucket) return kPageCreateBucket;
        WizardBucket* bucket = GetCurrentBucket();
        // Format 1 asks for keys on a page of its own, without checking whether any are needed;
        // formats 2 and 3 ask for a password only if the disk needs one.
        if (bucket->format == 1) return kPageExistingPassword1;
        if (bucket->format == 2 || bucket->format == 3) {
          return bucket->BucketNeedsPassword() ? kPageExistingPassword2 : kPageUsageSelection;
        }
        return kPageUsageSelection;
      }
      case kPageCreateBucket:
        return GetCurrentBucket()->passwordProtect ? kPageNewPassword : kPageUsageSelection;
      case kPageNewPassword:
      case kPageExistingPassword1:
      case kPageExistingPassword2:
        return kPageUsageSelection;
      case kPageUsageSelection:
        if (HasSelectedBucket()) {
          // The choice is offered only when at least two disks want the backup. With exactly one
          // the loop goes on from the selection page, which then finds that disk.
          if (CountBackupBuckets() >= 2) return kPageBackupBucketSelect;
        }
        page = kPageBackupBucketSelect;
        continue;
      case kPageBackupBucketSelect:
        if (HasSelectedBucket()) return GetSelectedBucket()->HasBackupVaults() ? kPageExistingBackups : kPageBackupSchedule;
        page = kPageExistingBackups;
        continue;
      case kPageExistingBackups: {
        WizardBucket* selected = GetSelectedBucket();
        // The schedule is shown only if the user starts a new backup or continues an old one;
        // otherwise the path goes on to the network drives.
        if (selected != nullptr && (selected->newBackup || selected->continueBackup)) return kPageBackupSchedule;
        page = kPageBackupSchedule;
        continue;
      }
      case kPageBackupSchedule: {
        const int drives = CountNetworkDriveBuckets();
        // One drive gets the page for a single disk, two or more the page for several, and none
        // leads on to the sync check, which splits its pages in the same way.
        if (drives >= 1) return drives >= 2 ? kPageNetworkDriveSeveral : kPageNetworkDrive;
        page = kPageNetworkDrive;
        continue;
      }
      case kPageNetworkDrive:
      case kPageNetworkDriveSeveral: {
        const int syncs = CountSyncBuckets();
        if (syncs >= 1) return syncs >= 2 ? kPageSyncSeveral : kPageSync;
        return kPageComplete;
      }
      case kPageSync:
      case kPageSyncSeveral:
        return kPageComplete;
      case kPageComplete:
        return kPageNone;
      default:
        OV_THROW(xAssertFailed, "0 && currentPage");
    }
  }
}

int OVMFirstTimeSetupWizard::Run() {
  SetTitle("Orvane First Time Setup");
  const bool done = RunWizard();
  // For a top-level window this only schedules the deletion, so the caller may still read the
  // wizard directly afterwards but must not delete it or keep the pointer.
  Destroy();
  return done ? wxID_OK : wxID_CANCEL;
}

// ---- OVMAddBucketWizard -----------------------------------------------------

OVMAddBucketWizard::OVMAddBucketWizard(wxWindow* parent, WizardManager* manager) : OVMSetupWizard(parent, manager) {
  SetManager(manager);
  currentBucket_ = AddBucket();
  AddPage(kPageCreateBucket, new CreateBucketPageAddBucket(this, manager));
  AddPage(kPageNewPassword, new NewPasswordPage(this, manager));
  AddPage(kPageComplete, new CompletePage(this, manager, true));
  SizeThePageArea(*this);
  try {
    std::unique_ptr<GlobalConfig> config = manager_->GetActiveConfiguration();
    if (config == nullptr) OV_THROW(xAssertFailed, "config != NULL");
    // With an Amazon account in the configuration the new disk gets type 0 and the first account's
    // access key; without one it gets type 3. If reading the configuration fails, the error is
    // shown and the wizard opens with the record's initial values.
    if (config->amazonAccounts.GetCount() > 0) {
      currentBucket_->accountType = 0;
      currentBucket_->accessKey = config->amazonAccounts.GetHead()->accessKey.GetValue();
    } else {
      currentBucket_->accountType = 3;
    }
    CStr ticket;
    CStr serviceName;
    // Only the service name is used here; the ticket is fetched because the callback returns both.
    if (GetSetupWizardSettings().gatewayLogin && GetSetupWizardSettings().gatewayLogin(ticket, serviceName)) {
      accountName = serviceName;
    } else {
      accountName = config->loginAccount.userName.GetValue();
    }
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    ShowAndLog(e, "Error configuring wizard");
  }
  // Has to follow the block above, which settles the account type: 0 and 3 both give format 2, and
  // only type 2 gives format 3.
  currentBucket_->format = currentBucket_->accountType == 2 ? 3 : 2;
  searchFlag = true;
}

int OVMAddBucketWizard::GetNextPage(int currentPage) {
  switch (currentPage) {
    case kPageNone:
      return kPageCreateBucket;
    case kPageCreateBucket:
      // The password page appears only if the create page left passwordProtect set.
      return GetCurrentBucket()->passwordProtect ? kPageNewPassword : kPageComplete;
    case kPageNewPassword:
      return kPageComplete;
    case kPageComplete:
      return kPageNone;
    default:
      OV_THROW(xAssertFailed, "0 && currentPage");
  }
}

int OVMAddBucketWizard::Run(int& newBucketId) {
  SetTitle("Create an Online Disk");
  const bool done = RunWizard();
  // Filled in after a cancel as well, so the caller has to check the answer before using the
  // number.
  newBucketId = currentBucket_ != nullptr ? currentBucket_->bucketID : 0;
  Destroy();
  return done ? wxID_OK : wxID_CANCEL;
}

// ---- Factories --------------------------------------------------------------

OVMFirstTimeSetupWizard* CreateFirstTimeSetupWizard(wxWindow* parent, WizardManager* manager) {
  // Comes before the constructor, which builds the pages, so that they find the current help host
  // and gateway login.
  TakeRunningMonitorSettings();
  OVMFirstTimeSetupWizard* wizard = nullptr;
  try {
    wizard = new OVMFirstTimeSetupWizard(parent, manager);
  } catch (...) {
    // No exception leaves this function: any failure in the constructor ends in the message box
    // and a null result, which the caller must check.
    wizard = nullptr;
  }
  if (wizard == nullptr) wxMessageBox("Unable to create setup wizard.", "Error", wxOK | wxICON_ERROR);
  return wizard;
}

// Follows the same contract as CreateFirstTimeSetupWizard: null after a message if the wizard
// could not be built.
OVMAddBucketWizard* CreateAddBucketWizard(wxWindow* parent, WizardManager* manager) {
  TakeRunningMonitorSettings();
  OVMAddBucketWizard* wizard = nullptr;
  try {
    wizard = new OVMAddBucketWizard(parent, manager);
  } catch (...) {
    wizard = nullptr;
  }
  if (wizard == nullptr) wxMessageBox("Unable to create setup wizard.", "Error", wxOK | wxICON_ERROR);
  return wizard;
}

// restoreBucketID stays 0 unless the wizard ended with OK, the user asked for a restore and some
// disk wants the backup; then it is the first such disk. A wizard that could not be built counts
// as a cancel.
int RunFirstTimeSetup(wxWindow* parent, OVManagerProxy& proxy, int& restoreBucketID) {
  restoreBucketID = 0;
  ProxyWizardManager manager(proxy);
  OVMFirstTimeSetupWizard* wizard = CreateFirstTimeSetupWizard(parent, &manager);
  if (wizard == nullptr) return wxID_CANCEL;
  const int answer = wizard->Run();
  // Run left the window to be deleted at idle time: it is still readable.
  if (answer == wxID_OK && wizard->restoreAfterSetup) {
    if (WizardBucket* selected = wizard->GetSelectedBucket()) restoreBucketID = selected->bucketID;
  }
  return answer;
}
