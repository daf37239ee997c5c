/*
 * Builds the configure dialog's pages for backup vaults and jobs, handles their buttons, and reads
 * and writes exported job files. A page copies its records into its controls; its handlers ask for
 * confirmation where data is at stake, change the shared bucket or job record, and then go through
 * the dialog or its manager to make the change take effect. Failures arrive as OVException and
 * mostly end in HandleBackupPageFailure, which closes the dialog, shows a message or logs. Export
 * and import share one XML format, and an imported job passes a GUID check before the dialog gets
 * it. RegisterBackupPanels connects the page classes to the dialog.
 */
#include "monitor/configure/BackupJobPanels.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/SystemTime.h"
#include "foundation/xml/TXMLDocument.h"
#include "monitor/configure/BackupSchedulePanels.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/OVMConfigureDialog.h"
#include "monitor/dialogs/BackupVaultStatsDialog.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMImages.h"
#include "monitor/dialogs/OVMWidgets.h"

namespace {

// Pairs of label and pattern separated by bars, as wxFileDialog expects. The XML pair is first, so
// it has filter index 0, which the export chooser selects.
const char kXmlWildcard[] = "XML Files (*.xml)|*.xml|All files (*.*)|*.*";

// True when either transport code is found in the exception. Callers use it to tell a lost
// connection, after which further requests are pointless, from a request that failed by itself.
bool IsTransportLoss(const OVException& e) {
  return e.FindCode(xServiceTransport) != nullptr || e.FindCode(xGatewayTransport) != nullptr;
}

// A box picture: the pack's icon at 32 × 32, else the theme's of the same
// meaning.
wxBitmapBundle BoxBitmap(const char* iconName, const wxArtID& themed) {
  // The icon is looked up once and its SVG text used directly; a null result means the pack has no
  // such icon and the theme's art is used.
  if (const char* svg = FindIconPackSvg(iconName)) return wxBitmapBundle::FromSVG(svg, wxSize(32, 32));
  return wxArtProvider::GetBitmapBundle(themed, wxART_OTHER, wxSize(32, 32));
}

// A page picture: the pack's icon, else the theme's.
wxBitmapBundle HeaderBitmap(const char* iconName, const wxArtID& themed) {
  // The lookup here only tests that the icon exists; PageBitmap() then builds the picture from the
  // name. The themed fallback asks for 48 × 48, larger than the 32 × 32 of the boxes.
  if (FindIconPackSvg(iconName) != nullptr) return PageBitmap(iconName);
  return wxArtProvider::GetBitmapBundle(themed, wxART_OTHER, wxSize(48, 48));
}

// A static box that asks for no more width than its caption; its sizer adds
// what the contents need. On GTK a box's natural width is where its
// children end, so a box once stretched (its wrapped text fills the row)
// never asked for less again: each layout widened the page, past the
// dialog's width, and at twice the scale the page was cut.
class CaptionWidthStaticBox : public wxStaticBox {
 public:
  CaptionWidthStaticBox(wxWindow* parent, const char* caption) : wxStaticBox(parent, wxID_ANY, caption) {}

 protected:
  // Keeps the height wxStaticBox works out and replaces only the width, with the caption's text
  // width plus 20 DIP. A caption 150 pixels wide at normal scale asks for 170, however wide the
  // children have become.
  wxSize DoGetBestSize() const override {
    wxSize best = wxStaticBox::DoGetBestSize();
    best.x = GetTextExtent(GetLabel()).x + FromDIP(20);
    return best;
  }
};

// A static box holding a row of a picture and a wrapped text; returns the
// box's sizer for what goes under the row.
wxStaticBoxSizer* TextBox(wxWindow* page, const char* caption, const wxBitmapBundle& bitmap, const char* text) {
  // The picture and text are created as children of the static box, not of the page. Callers
  // follow the same rule by using GetStaticBox() as the parent of whatever they add below the row.
  auto* box = new wxStaticBoxSizer(new CaptionWidthStaticBox(page, caption), wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(box->GetStaticBox(), wxID_ANY, bitmap), 0, wxALIGN_TOP | wxALL, page->FromDIP(5));
  // Wrapped a little narrower than the header so that the box with its
  // picture fits the page area without a horizontal scroll.
  row->Add(CreateStaticText(box->GetStaticBox(), wxID_ANY, text, 8, wxFONTWEIGHT_NORMAL, 400), 1,
           wxALIGN_CENTER_VERTICAL | wxALL, page->FromDIP(5));
  box->Add(row, 0, wxEXPAND);
  return box;
}

// Shared by both vault pages. The GUID and the formatted time are UTF-8 text and are converted
// explicitly, so the result doesn't depend on the current locale.
wxString VaultDescription(const BackupVaultInfo& vault) {
  return wxString::Format("Each computer you backup has its own Backup Vault inside your Online Disk.\nVault ID: %s (created %s)",
                          wxString::FromUTF8(static_cast<const char*>(vault.backupGUID)),
                          wxString::FromUTF8(static_cast<const char*>(FormatLocalDateTimeFromUnix(vault.timeStamp))));
}

// The "Delete Backup Vault" box; the confirmation field through field.
wxStaticBoxSizer* DeleteVaultBox(wxWindow* page, const wxBitmapBundle& bitmap, wxTextCtrl*& field,
                                 wxCheckBox** removeJobs) {
  // The checkbox is optional: a null removeJobs leaves it out, and the caller's pointer is written
  // only when the box is made. The field is always created and handed back, because
  // ConfirmVaultDeletion() reads it later.
  wxStaticBoxSizer* box = TextBox(
      page, "Delete Backup Vault", bitmap,
      "You can delete this Backup Vault and remove all of the backups it contains. Once deleted you cannot recover "
      "the Backup Vault or its contents. To confirm that you want to delete this Backup Vault, type the word CONFIRM "
      "in the box below.");
  wxWindow* parent = box->GetStaticBox();
  if (removeJobs != nullptr) {
    *removeJobs = new wxCheckBox(parent, wxID_ANY, "Remove the configuration settings for all backup jobs under this Vault");
    box->Add(*removeJobs, 0, wxALL, page->FromDIP(5));
  }
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(parent, wxID_ANY, "Confirmation:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, page->FromDIP(5));
  field = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "confirmation");
  row->Add(field, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, page->FromDIP(5));
  // Both vault pages use this box, and DisconnectedVaultPanel binds its handler to its own
  // kDeleteVaultId. The two constants must keep the same value, 10089, or the button on that page
  // would do nothing.
  row->Add(new wxButton(parent, BackupVaultPanel::kDeleteVaultId, "Delete this Backup Vault"), 0,
           wxALIGN_CENTER_VERTICAL);
  box->Add(row, 0, wxALIGN_RIGHT | wxALL, page->FromDIP(5));
  return box;
}

// Gives 0 when there is no bucket, so the manager calls can be written without a null check of
// their own.
int BucketIDOf(const BucketConfig* bucket) { return bucket != nullptr ? bucket->bucketID.GetValue() : 0; }

}  // namespace

// The exception is changed in place: the location is added first, so that both the message and the
// log entry carry it. A lost connection with endOnLoss set is never shown, even when show is true,
// since the dialog closes instead. Logging is separate from both: with logLevel 3 nothing is
// logged at g_debugLevel 2, while with logLevel 2 it is.
void HandleBackupPageFailure(OVMConfigureDialog* dialog, OVException& e, const char* location, const char* heading,
                             bool endOnLoss, bool show, int logLevel) {
  e.AddContext(__FILE__, __LINE__, location);
  const bool lost = endOnLoss && IsTransportLoss(e);
  if (lost) {
    if (dialog != nullptr) {
      // Set before EndDialog(), so that code run while the dialog is ending already sees it as
      // closing.
      dialog->closing = true;
      dialog->EndDialog(wxID_CANCEL);
    }
  } else if (show) {
    ShowExceptionMessage(2, e, heading);
  }
  if (g_debugLevel >= logLevel) {
    // Held until the end of the block, so the lock covers the whole report.
    TDebugLogLock lock;
    ReportError(2, &e, "%s", heading);
  }
}

// ---- The backup job file ---------------------------------------------------------------

std::string SuggestedBackupJobFileName(const BackupJobConfig& job) {
  // A job named "Docs" gives "Docs.xml". Without the fallback an empty name would give just
  // ".xml", a hidden file on Unix systems.
  const std::string name = static_cast<const char*>(job.jobName.GetValue());
  return name.empty() ? "backupjob.xml" : name + ".xml";
}

// Builds the whole file in memory, so WriteBackupJobFile() has the complete text before it opens
// anything. An XML failure therefore throws while the disk is still untouched.
std::string BackupJobFileText(const BackupJobConfig& job) {
  // A copy, so that blanking the passwords leaves the dialog's record alone.
  BackupJobConfig copy(job, true);
  auto& shares = copy.networkShares;
  for (NetworkShareConfig* share = shares.GetFirst(); share != nullptr; share = shares.GetNext(share)) {
    // An exported file may be carried to another machine, so no share password goes into it. After
    // an import the passwords have to be entered again.
    share->password.SetValue("");
  }
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "BackupJob", nullptr, nullptr);
  if (root == nullptr) OV_THROW(xXMLCreationError, "Unable to create XML representation.");
  copy.SaveToXML(root, nullptr);
  // The conversion to std::string copies the text while document still exists; returning the bare
  // pointer would leave the caller with text tied to a local object.
  return static_cast<const char*>(document.WriteToString());
}

// Every step has to succeed for written to stay true, and only then does the rename put the new
// file in place. If the temporary file can't be opened, written is still false and the same
// exception is thrown.
void WriteBackupJobFile(const BackupJobConfig& job, const std::string& path) {
  const std::string text = BackupJobFileText(job);
  // The new text goes to a file beside the target first: a full disk or a
  // failed write must not leave a half-written file in place of the old one.
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  bool written = false;
  if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
    written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // From here on the call stands to the left of "&& written", so it runs even after an earlier
    // step failed. That matters most for fclose(), which must release the file in any case, while
    // written still remembers the earlier failure.
    written = std::fflush(file) == 0 && written;
    // fflush() only hands the data to the system; fsync() asks for it to reach the disk. Doing
    // this before the rename keeps a crash from leaving the new name on a file whose contents were
    // never stored.
    written = fsync(fileno(file)) == 0 && written;
    written = std::fclose(file) == 0 && written;
    if (written) written = std::rename(temporary.c_str(), path.c_str()) == 0;
    // Reached after a failed write or a failed rename; in both cases the target is unchanged and
    // only the temporary file has to go.
    if (!written) std::remove(temporary.c_str());
  }
  if (!written) OV_THROW_FORMAT(xFileWriteFailed, "Unable to save configuration to %s.", path.c_str());
}

// Loading and finding the root fail with separate messages, so the user can tell an unreadable
// file from XML of another kind. The caller owns the returned job, which keeps the GUID stored in
// the file; ImportBackupFrom() deals with clashes.
std::unique_ptr<BackupJobConfig> ReadBackupJobFile(const std::string& path) {
  TXMLDocument document;
  if (!document.LoadFromFile(path.c_str())) OV_THROW_FORMAT(xBadXML, "Unable to load %s.", path.c_str());
  TXMLElement* root = document.FindElementByPath("BackupJob");
  if (root == nullptr) OV_THROW_FORMAT(xBadXML, "Unable to locate root XML element in %s.", path.c_str());
  auto job = std::make_unique<BackupJobConfig>();
  job->LoadFromXML(root, nullptr, 1);
  return job;
}

// ---- Creating and importing jobs --------------------------------------------------------

void BaseBackupPanel::CreateJobControls() {
  // Adds to contentSizer, so it has to run after SettingsPanel::CreateControls(), as both
  // overrides that call it do. It also sets jobName, which OnCreateJob() reads.
  wxStaticBoxSizer* create = TextBox(
      this, "Create a new Backup Job", BoxBitmap("newjob32", wxART_NEW),
      "Usually you will only need a single backup job, but you can create additional backup jobs if needed.");
  wxWindow* createParent = create->GetStaticBox();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(createParent, wxID_ANY, "Job Name:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
  // wxTE_PROCESS_ENTER is what makes the field send the enter event; without it the EVT_TEXT_ENTER
  // entries would never fire and only the button would create a job.
  jobName = new wxTextCtrl(createParent, kJobNameId, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER,
                           wxDefaultValidator, "jobName");
  jobName->SetMinSize(FromDIP(wxSize(120, -1)));
  row->Add(jobName, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
  row->Add(new wxButton(createParent, kCreateJobId, "Create"), 0, wxALIGN_CENTER_VERTICAL);
  create->Add(row, 0, wxEXPAND | wxALL, FromDIP(5));
  contentSizer->Add(create, 0, wxEXPAND | wxBOTTOM, FromDIP(10));

  wxStaticBoxSizer* import = TextBox(
      this, "Import a Backup Job", BoxBitmap("filesave32", wxART_FILE_OPEN),
      "If you have previously exported a backup job configuration to a file you can import it again here. A new "
      "backup job will be created with the imported settings.");
  import->Add(new wxButton(import->GetStaticBox(), kImportId, "Import from file..."), 0, wxALIGN_RIGHT | wxALL,
              FromDIP(5));
  contentSizer->Add(import, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
}

// Serves both the Create button and Enter in the name field. The type passed on is the page's own:
// 0 from LegacyBackupPanel, 1 from BackupVaultPanel.
void BaseBackupPanel::OnCreateJob(wxCommandEvent&) {
  const std::string name = jobName->GetValue().utf8_string();
  if (name.empty()) {
    wxMessageBox("Please enter a name for your Backup Job", "No Backup Job name provided",
                 wxOK | wxCENTRE | wxICON_WARNING, this);
    return;
  }
  dialog->CreateBackupJob(bucketConfig, name.c_str(), jobType);
  // The page may have been replaced while the job was added.
  if (jobName != nullptr) jobName->ChangeValue("");
}

// Only picks the path. The work is in ImportBackupFrom(), which can be called without a file
// chooser.
void BaseBackupPanel::OnImportBackup(wxCommandEvent&) {
  wxFileDialog chooser(this, "Choose a backup configuration to import...", "", "", kXmlWildcard,
                       wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (chooser.ShowModal() != wxID_OK) return;
  ImportBackupFrom(chooser.GetPath().utf8_string());
}

// Reads the file, makes the job's GUID unique within this disk, then gives the job to the dialog.
// A file that can't be read ends the import before the bucket is touched. Since no service call is
// involved in reading, endOnLoss is false and the error is shown.
void BaseBackupPanel::ImportBackupFrom(const std::string& path) {
  std::unique_ptr<BackupJobConfig> job;
  try {
    job = ReadBackupJobFile(path);
  } catch (OVException& e) {
    HandleBackupPageFailure(dialog, e, "BaseBackupPanel::OnImportBackup", "Backup Import Error", false, true, 3);
    return;
  }
  // A job's GUID names its backup set: a second job of this disk with the
  // same GUID (the file imported twice, or exported from a job still here)
  // would write into the first one's set, so it gets a fresh one.
  auto& jobs = bucketConfig->backupJobs;
  for (BackupJobConfig* other = jobs.GetFirst(); other != nullptr; other = jobs.GetNext(other)) {
    if (std::string(other->backupJobGUID.GetValue()) == std::string(job->backupJobGUID.GetValue())) {
      // A newly constructed config brings its own GUID, so this temporary exists only to supply
      // one. One clash is enough to replace it, hence the break.
      BackupJobConfig fresh;
      job->backupJobGUID.SetValue(fresh.backupJobGUID.GetValue());
      break;
    }
  }
  // Success is only told when the service took the job; its failure was
  // shown by the dialog.
  if (!dialog->CreateBackupJobWithConfig(bucketConfig, job.release(), jobType)) return;
  wxMessageBox("Backup Configuration Imported Successfully", "Import successful", wxOK | wxCENTRE, this);
}

// BaseBackupPanel declares no event table, so its handlers are listed here and again in the table
// of BackupVaultPanel. A new control in CreateJobControls() needs an entry in both, or it will
// work on one page only.
wxBEGIN_EVENT_TABLE(LegacyBackupPanel, SettingsPanel)
  EVT_BUTTON(BaseBackupPanel::kCreateJobId, BaseBackupPanel::OnCreateJob)
  EVT_TEXT_ENTER(BaseBackupPanel::kJobNameId, BaseBackupPanel::OnCreateJob)
  EVT_BUTTON(BaseBackupPanel::kImportId, BaseBackupPanel::OnImportBackup)
wxEND_EVENT_TABLE()

wxBitmapBundle LegacyBackupPanel::GetBitmap() { return HeaderBitmap("autobackup", wxART_HARDDISK); }

void LegacyBackupPanel::CreateControls() {
  SettingsPanel::CreateControls();
  CreateJobControls();
}

// ---- This computer's vault ----------------------------------------------------------------

bool ConfirmVaultDeletion(wxTextCtrl* confirmation) {
  // The comparison is exact: "confirm" or "CONFIRM " with a trailing space is refused. The second
  // question is asked only after the word matches, and Cancel there also stops the deletion.
  if (confirmation->GetValue() != "CONFIRM") {
    wxMessageBox("Please type CONFIRM in the confirmation box to verify that you want to delete this Backup Vault.",
                 "Confirmation needed", wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  const int answer = wxMessageBox(
      "Are you REALLY sure you want to delete this Backup Vault? You cannot recover your backups once deleted.",
      "Final Confirmation", wxOK | wxCANCEL | wxICON_QUESTION, nullptr);
  return answer == wxOK;
}

wxBEGIN_EVENT_TABLE(BackupVaultPanel, SettingsPanel)
  EVT_BUTTON(BaseBackupPanel::kCreateJobId, BaseBackupPanel::OnCreateJob)
  EVT_TEXT_ENTER(BaseBackupPanel::kJobNameId, BaseBackupPanel::OnCreateJob)
  EVT_BUTTON(BaseBackupPanel::kImportId, BaseBackupPanel::OnImportBackup)
  EVT_BUTTON(BackupVaultPanel::kCreateVaultId, BackupVaultPanel::OnCreateVault)
  EVT_BUTTON(BackupVaultPanel::kDeleteVaultId, BackupVaultPanel::OnDeleteVault)
  EVT_HYPERLINK(BackupVaultPanel::kUsageId, BackupVaultPanel::OnViewUsage)
wxEND_EVENT_TABLE()

BackupVaultPanel::BackupVaultPanel(wxWindow* parent, OVMConfigureDialog* dialogIn, GlobalConfig* globalConfigIn,
                                   BucketConfig* bucketConfigIn, void* itemDataIn)
    : BaseBackupPanel(parent, dialogIn, globalConfigIn, bucketConfigIn, itemDataIn, 1) {
  // The fields are copied, so the page works on its own record and doesn't need itemData after
  // construction. With a null itemData the vault keeps its default values.
  if (const auto* info = static_cast<const BackupVaultInfo*>(itemDataIn)) {
    vault.backupGUID = info->backupGUID;
    vault.configGUID = info->configGUID;
    vault.machineID = info->machineID;
    vault.computerName = info->computerName;
    vault.timeStamp = info->timeStamp;
  }
  // Decides the page's form: CreateControls() and TransferDataToWindow() both branch on it, so it
  // has to be set before either runs.
  hasVault = !vault.backupGUID.IsEmpty();
}

wxBitmapBundle BackupVaultPanel::GetBitmap() { return HeaderBitmap("kfm", wxART_HARDDISK); }

std::string BackupVaultPanel::GetDescription() {
  return "Orvane can backup your important files automatically.  Orvane can backup your important files "
         "automatically.  Orvane can backup your important files automatically.  ";
}

// The boxes depend on two facts. Without a vault but with jobs of type 1, only the button to
// create a vault appears. Without either, the job controls appear, as a first job is the way to a
// vault. With a vault, the job controls are followed by the delete box and the usage link.
void BackupVaultPanel::CreateControls() {
  SettingsPanel::CreateControls();
  const bool hasBlockJobs = bucketConfig->CountBackupJobsOfType(1) > 0;
  if (!hasVault && hasBlockJobs) {
    wxStaticBoxSizer* box = TextBox(
        this, "Create Backup Vault", BoxBitmap("backupstart32", wxART_NEW_DIR),
        "You have existing Backup Jobs configured from a previous Backup Vault. To create a new Backup Vault click "
        "the button below. If you are replacing another computer that already has a Backup Vault, select the "
        "existing Vault in the list to the left.");
    auto* button = new wxButton(box->GetStaticBox(), kCreateVaultId, "Create new Backup Vault");
    createVaultButton = button;
    box->Add(button, 0, wxALIGN_RIGHT | wxALL, FromDIP(5));
    contentSizer->Add(box, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  } else {
    CreateJobControls();
  }
  if (hasVault) {
    contentSizer->Add(DeleteVaultBox(this, BoxBitmap("cancel32", wxART_DELETE), confirmation,
                                     hasBlockJobs ? &removeJobs : nullptr),
                      0, wxEXPAND | wxBOTTOM, FromDIP(10));
    auto* link = new wxHyperLink(this, kUsageId, "View Backup Vault Usage Information", "");
    usageLink = link;
    contentSizer->Add(link, 0, wxALL, FromDIP(5));
  }
}

bool BackupVaultPanel::TransferDataToWindow() {
  if (!hasVault) {
    titleText->SetLabel("Create a new Backup Vault");
    wxString description = "Each computer you backup has its own Backup Vault inside your Online Disk.\n";
    // The hint to create a job matches CreateControls(): with jobs of type 1 present, the page
    // shows the button for a new vault and no job controls.
    if (bucketConfig->CountBackupJobsOfType(1) == 0) {
      description += "To create a Backup Vault for this computer, simply create a new Backup Job.";
    }
    descriptionText->SetLabel(description);
  } else {
    titleText->SetLabel("Backup Vault for " + wxString::FromUTF8(static_cast<const char*>(vault.computerName)));
    descriptionText->SetLabel(VaultDescription(vault));
  }
  // Wrap() puts line breaks into the current label, so it has to follow SetLabel(). Layout() comes
  // last because the wrapped text may have a different height.
  descriptionText->Wrap(FromDIP(460));
  Layout();
  return true;
}

// Configuration changes are persisted before the vault is requested. If that throws, no vault is
// created.
void BackupVaultPanel::OnCreateVault(wxCommandEvent&) {
  try {
    dialog->PersistConfigChanges(0, 0, 0);
    dialog->manager->CreateBackupVault(BucketIDOf(bucketConfig));
  } catch (OVException& e) {
    HandleBackupPageFailure(dialog, e, "BackupVaultPanel::OnCreateVault",
                            "Unexpected error while creating backup vault", true, true, 2);
  }
}

// Works in a fixed order: delete the vault, clear the disk's reference to it, persist that, and
// only then remove the jobs. A failure in the first three steps returns early, so no job is
// removed unless the vault's deletion and the saved configuration both went through.
void BackupVaultPanel::OnDeleteVault(wxCommandEvent&) {
  if (!ConfirmVaultDeletion(confirmation)) return;
  const int bucketID = BucketIDOf(bucketConfig);
  // Read before anything is sent: a refresh may replace the page's records.
  const bool removeBlockJobs = removeJobs != nullptr && removeJobs->GetValue();
  std::vector<int> blockJobs;
  auto& jobs = bucketConfig->backupJobs;
  for (BackupJobConfig* job = jobs.GetFirst(); job != nullptr; job = jobs.GetNext(job)) {
    // Ids are collected, not pointers, so the later loop doesn't depend on job records that a
    // refresh may have replaced. Jobs of other types don't belong to the vault and are left out.
    if (job->backupJobType.GetValue() == 1) blockJobs.push_back(job->backupJobID.GetValue());
  }
  OVMConfigureDialog* owner = dialog;
  try {
    owner->manager->DeleteBackupVault(bucketID, vault.backupGUID);
    bucketConfig->blockBackupGUID.SetValue("");
    owner->PersistConfigChanges(0, 0, 0);
  } catch (OVException& e) {
    HandleBackupPageFailure(owner, e, "BackupVaultPanel::OnDeleteVault", "Unexpected error while deleting backup vault",
                            true, true, 2);
    return;
  }
  if (!removeBlockJobs) return;
  // Uses only the locals owner, bucketID and blockJobs. A job that can't be removed doesn't stop
  // the others: with ids 3, 5 and 8, a failure on 5 is logged and 8 is still tried. A lost
  // connection ends the loop, since the remaining calls would fail too.
  for (int jobID : blockJobs) {
    try {
      owner->manager->RemoveBackupJob(bucketID, jobID);
    } catch (OVException& e) {
      if (IsTransportLoss(e)) {
        HandleBackupPageFailure(owner, e, "BackupVaultPanel::OnDeleteVault",
                                "Unexpected error while deleting backup vault", true, true, 2);
        return;
      }
      e.AddContext(__FILE__, __LINE__, "BackupVaultPanel::OnDeleteVault");
      // These failures are logged whatever g_debugLevel is, and no message is shown, so that a row
      // of failing jobs doesn't bring up a row of dialogs.
      TDebugLogLock lock;
      ReportError(2, &e, "%s", "Error removing backup job");
    }
  }
}

// The statistics dialog needs a proxy to query the service; without one the click is ignored.
void BackupVaultPanel::OnViewUsage(wxHyperlinkEvent&) {
  OVManagerProxy* proxy = dialog->manager->Proxy();
  if (proxy == nullptr) return;
  BackupVaultStatsDialog stats(this, proxy, BucketIDOf(bucketConfig), vault.backupGUID);
  stats.ShowModal();
}

// ---- Another computer's vault ------------------------------------------------------------

wxBEGIN_EVENT_TABLE(DisconnectedVaultPanel, SettingsPanel)
  EVT_BUTTON(DisconnectedVaultPanel::kTakeOverId, DisconnectedVaultPanel::OnTakeOverVault)
  EVT_BUTTON(DisconnectedVaultPanel::kDeleteVaultId, DisconnectedVaultPanel::OnDeleteVault)
wxEND_EVENT_TABLE()

DisconnectedVaultPanel::DisconnectedVaultPanel(wxWindow* parent, OVMConfigureDialog* dialogIn,
                                               GlobalConfig* globalConfigIn, BucketConfig* bucketConfigIn,
                                               void* itemDataIn)
    : SettingsPanel(parent, dialogIn, globalConfigIn, bucketConfigIn, itemDataIn) {
  // Copied field by field as in BackupVaultPanel, so the handlers don't rely on itemData staying
  // valid.
  if (const auto* info = static_cast<const BackupVaultInfo*>(itemDataIn)) {
    vault.backupGUID = info->backupGUID;
    vault.configGUID = info->configGUID;
    vault.machineID = info->machineID;
    vault.computerName = info->computerName;
    vault.timeStamp = info->timeStamp;
  }
}

wxBitmapBundle DisconnectedVaultPanel::GetBitmap() { return HeaderBitmap("kfmbw", wxART_HARDDISK); }

void DisconnectedVaultPanel::CreateControls() {
  SettingsPanel::CreateControls();
  const wxBitmapBundle bitmap = BoxBitmap("kfm32", wxART_HARDDISK);
  wxStaticBoxSizer* takeOver = TextBox(
      this, "Backup To This Backup Vault", bitmap,
      "This Backup Vault is currently assigned to a different computer. If you have changed or upgraded computers "
      "and want the current computer to backup to your existing backup vault, you can take it over now. This will "
      "remove the need to re-upload any files that are already stored in the Backup Vault.");
  takeOver->Add(new wxButton(takeOver->GetStaticBox(), kTakeOverId, "Take Over Backup Vault"), 0,
                wxALIGN_RIGHT | wxALL, FromDIP(5));
  contentSizer->Add(takeOver, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  // The null argument leaves out the checkbox for removing jobs: this vault is assigned to another
  // computer, and OnDeleteVault() on this page removes no jobs.
  contentSizer->Add(DeleteVaultBox(this, bitmap, confirmation, nullptr), 0, wxEXPAND | wxBOTTOM, FromDIP(10));
}

bool DisconnectedVaultPanel::TransferDataToWindow() {
  titleText->SetLabel(wxString::Format("Backup Vault for %s",
                                       wxString::FromUTF8(static_cast<const char*>(vault.computerName))));
  descriptionText->SetLabel(VaultDescription(vault));
  descriptionText->Wrap(FromDIP(460));
  Layout();
  return true;
}

// Taking over is a change of configuration only: the vault's GUID becomes the disk's
// blockBackupGUID and is persisted. BackupVaultPanel::OnDeleteVault() does the reverse by clearing
// the same field.
void DisconnectedVaultPanel::OnTakeOverVault(wxCommandEvent&) {
  // Taking over points this computer's block jobs at a vault another
  // computer may still be writing: one stray click must not do that.
  const int answer = wxMessageBox(
      wxString::Format("This computer will back up into the Backup Vault of %s from now on. Take over this "
                       "Backup Vault?",
                       wxString::FromUTF8(static_cast<const char*>(vault.computerName))),
      "Take Over Backup Vault", wxOK | wxCANCEL | wxICON_QUESTION, this);
  if (answer != wxOK) return;
  try {
    bucketConfig->blockBackupGUID.SetValue(vault.backupGUID);
    dialog->PersistConfigChanges(0, 0, 0);
  } catch (OVException& e) {
    HandleBackupPageFailure(dialog, e, "DisconnectedVaultPanel::OnTakeOverVault", "Unable to take over Backup Vault.",
                            true, true, 2);
  }
}

// Unlike the page for this computer's vault, it leaves blockBackupGUID alone. endOnLoss is false,
// so even a lost connection is shown as a message and the dialog stays open.
void DisconnectedVaultPanel::OnDeleteVault(wxCommandEvent&) {
  if (!ConfirmVaultDeletion(confirmation)) return;
  OVMConfigureDialog* owner = dialog;
  try {
    owner->manager->DeleteBackupVault(BucketIDOf(bucketConfig), vault.backupGUID);
  } catch (OVException& e) {
    // A vault that stays must not look deleted: the failure is shown.
    HandleBackupPageFailure(owner, e, "DisconnectedVaultPanel::OnDeleteVault",
                            "Unexpected error while deleting backup vault", false, true, 3);
  }
  // Runs after a failure as well as after a success, so the dialog is told to refresh in both
  // cases.
  owner->OnConfigurationChanged(nullptr);
}

// ---- One job ------------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(BackupJobPanel, SettingsPanel)
  EVT_BUTTON(BackupJobPanel::kRemoveId, BackupJobPanel::OnRemoveJob)
  EVT_BUTTON(BackupJobPanel::kExportId, BackupJobPanel::ExportBackupJob)
wxEND_EVENT_TABLE()

wxBitmapBundle BackupJobPanel::GetBitmap() { return HeaderBitmap("korganizer", wxART_EXECUTABLE_FILE); }

void BackupJobPanel::CreateControls() {
  SettingsPanel::CreateControls();
  allowRun = new wxCheckBox(this, wxID_ANY, "Allow this backup job to run", wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "allowRun");
  contentSizer->Add(allowRun, 0, wxBOTTOM, FromDIP(10));
  // The text follows what removal means for the stored data: with a nonzero type the vault's copy
  // expires after the retention period, with type 0 the uploaded files stay online.
  const char* removeText =
      job->backupJobType.GetValue() != 0
          ? "You can remove backup jobs that are no longer needed. Any data currently stored in your Backup Vault "
            "for this backup job will be deleted once your backup retention period elapses."
          : "You can remove backup jobs that are no longer needed. Note that this will not remove the backed up "
            "files from online storage, it will only prevent any new files or changes from being backed up in the "
            "future.";
  wxStaticBoxSizer* remove = TextBox(this, "Remove Backup Job", BoxBitmap("edit_remove32", wxART_DELETE), removeText);
  remove->Add(new wxButton(remove->GetStaticBox(), kRemoveId, "Remove this backup job"), 0, wxALIGN_RIGHT | wxALL,
              FromDIP(5));
  contentSizer->Add(remove, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
  wxStaticBoxSizer* exportBox = TextBox(
      this, "Export Backup Job Configuration", BoxBitmap("filesave32", wxART_FILE_SAVE),
      "To move this backup job to a different machine you can export it to a local file, then import it under the "
      "Automatic Backup settings on the new machine.");
  exportBox->Add(new wxButton(exportBox->GetStaticBox(), kExportId, "Export to file..."), 0, wxALIGN_RIGHT | wxALL,
                 FromDIP(5));
  contentSizer->Add(exportBox, 0, wxEXPAND | wxBOTTOM, FromDIP(10));
}

// Together with TransferDataFromWindow() this carries the job's enabled flag to the checkbox and
// back; it is the one setting edited on this page.
bool BackupJobPanel::TransferDataToWindow() {
  allowRun->SetValue(job->enabled.GetValue());
  return true;
}

bool BackupJobPanel::TransferDataFromWindow() {
  job->enabled.SetValue(allowRun->GetValue());
  return true;
}

void BackupJobPanel::OnRemoveJob(wxCommandEvent&) {
  // A block job's data expires once the job is gone: ask before that.
  const int answer = wxMessageBox(
      wxString::Format("Remove the backup job \"%s\"?", wxString::FromUTF8(static_cast<const char*>(job->jobName.GetValue()))),
      "Remove this backup job", wxOK | wxCANCEL | wxICON_QUESTION, this);
  if (answer != wxOK) return;
  // Kept as the last statement: removing the job may take this page and its record with it, so
  // nothing here uses them afterwards.
  dialog->RemoveBackupJob(job);
}

void BackupJobPanel::ExportBackupJob(wxCommandEvent&) {
  wxFileDialog chooser(this, "Choose a location to save your backup configuration...", "",
                       wxString::FromUTF8(SuggestedBackupJobFileName(*job)), kXmlWildcard,
                       wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  chooser.SetFilterIndex(0);
  if (chooser.ShowModal() != wxID_OK) return;
  std::string path = chooser.GetPath().utf8_string();
  // The default extension: a name typed without one gets ".xml".
  const size_t slash = path.rfind('/');
  if (path.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) path += ".xml";
  ExportBackupJobTo(path);
}

// The checkbox is first copied into the job, so the file has the state seen on the page. This
// changes the dialog's own record too, not just the exported copy. No service is involved, so
// failures are shown and the dialog stays open.
void BackupJobPanel::ExportBackupJobTo(const std::string& path) {
  try {
    TransferDataFromWindow();
    WriteBackupJobFile(*job, path);
  } catch (OVException& e) {
    HandleBackupPageFailure(dialog, e, "BackupJobPanel::ExportBackupJob", "Backup Job export error", false, true, 3);
  }
}

// ---- Registration -------------------------------------------------------------------------

namespace {

// Gives a maker for one page class. The lambda captures nothing, so it holds no state and can be
// called for as many pages as needed; each call passes its arguments on to BuildPage.
template <class Page>
OVMConfigureDialog::PanelMaker MakerOf() {
  return [](wxWindow* area, OVMConfigureDialog* dialog, GlobalConfig* globalConfig, BucketConfig* bucketConfig,
            void* itemData) -> OVMConfigurePanel* {
    return BuildPage<Page>(area, dialog, globalConfig, bucketConfig, itemData);
  };
}

}  // namespace

// Ties each kind of item to the class that shows it. A new kind of backup page needs its line
// here; the schedule, options and folder pages are registered here too, although their classes
// live in BackupSchedulePanels.
void RegisterBackupPanels() {
  OVMConfigureDialog::RegisterPanel(tkLegacyBackup, MakerOf<LegacyBackupPanel>());
  OVMConfigureDialog::RegisterPanel(tkBackupVault, MakerOf<BackupVaultPanel>());
  OVMConfigureDialog::RegisterPanel(tkOtherBackupVault, MakerOf<DisconnectedVaultPanel>());
  OVMConfigureDialog::RegisterPanel(tkBackupJob, MakerOf<BackupJobPanel>());
  OVMConfigureDialog::RegisterPanel(tkBackupSchedule, MakerOf<BackupSchedulePanel>());
  OVMConfigureDialog::RegisterPanel(tkBackupOptions, MakerOf<BackupOptionsPanel>());
  OVMConfigureDialog::RegisterPanel(tkWhatToBackup, MakerOf<WhatToBackupPanel>());
}
