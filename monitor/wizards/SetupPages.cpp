/*
 * Builds the welcome page and the page where the user picks what the current disk is used for. The
 * welcome page runs the network test on Next. The usage page offers only the features the disk
 * allows, remembers the ticks for a return visit and writes them to the current disk record. When
 * the disk leaves no choice, it passes itself by through the wizard's AdvancePage, which still
 * stores the ticks.
 */
#include "monitor/wizards/SetupPages.h"

#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include "monitor/app/MonitorIcons.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMWidgets.h"

// Looks the drawing up by name: "logo" means the monitor's own icon, other names come from the
// icon pack. A name without a drawing gives an empty bundle instead of a failure, but name itself
// must not be null.
wxBitmapBundle WizardPicture(const char* name, int size) {
  const char* svg = std::string(name) == "logo" ? FindMonitorIcon("orvane-monitor") : FindIconPackSvg(name);
  if (svg == nullptr) return wxBitmapBundle();
  return wxBitmapBundle::FromSVG(svg, wxSize(size, size));
}

// ---- SetupStartPage ---------------------------------------------------------

SetupStartPage::SetupStartPage(OVMSetupWizard* wizard, WizardManager* manager) : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
  Bind(wxEVT_WIZARD_PAGE_CHANGING, &SetupStartPage::OnWizardPageChanging, this);
}

void SetupStartPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(20));
  contentSizer_->Add(CreateStaticText(
      this, wxID_ANY, "This wizard will guide you through the initial setup process for your online storage.", 0, 0,
      450));
  contentSizer_->AddSpacer(FromDIP(5));
  contentSizer_->Add(CreateStaticText(
      this, wxID_ANY,
      "Orvane has many advanced features and options available. We've included the most important ones in this "
      "initial setup process. After completing the initial setup you can see all of the options and change your "
      "settings at any time in the Orvane configuration dialog.",
      0, 0, 450));
  contentSizer_->AddSpacer(FromDIP(20));
  auto* heading = new wxStaticText(this, wxID_ANY, "Orvane Setup Steps");
  SetWizardFont(heading, 12, wxFONTWEIGHT_BOLD, 0);
  contentSizer_->Add(heading);
  contentSizer_->AddSpacer(FromDIP(10));
  auto* box = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, FromDIP(10), FromDIP(10));
  // The step numbers are part of the texts, so a new or moved row means renumbering by hand.
  const struct {
    const char* icon;
    const char* text;
  } kSteps[] = {{"kgpg_identity", "1. Orvane Account Information"},
                {"trashcan_empty", "2. Create an Online Disk"},
                {"logo", "3. Select Orvane Features"},
                {"autobackup", "4. Configure Automatic Backup"}};
  for (const auto& step : kSteps) {
    grid->Add(new wxStaticBitmap(this, wxID_ANY, WizardPicture(step.icon, 32)), 0, wxALIGN_CENTER_VERTICAL);
    auto* text = new wxStaticText(this, wxID_ANY, step.text);
    SetWizardFont(text, 12, 0, 0);
    grid->Add(text, 0, wxALIGN_CENTER_VERTICAL);
  }
  box->Add(grid);
  box->AddSpacer(FromDIP(10));
  contentSizer_->Add(box);
}

void SetupStartPage::OnWizardPageChanging(wxWizardEvent& event) {
  // OnBackOrNext sends this event before it calls GetNextPage, so the page flow can already use
  // the outcome of the test.
  if (event.GetDirection()) wizard_->TestNetworkConnection();
}

// ---- UsageSelectionPage -----------------------------------------------------

wxBEGIN_EVENT_TABLE(UsageSelectionPage, OVMSetupWizardPage)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, UsageSelectionPage::OnWizardPageChanging)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, UsageSelectionPage::OnWizardPageChanged)
  EVT_BUTTON(UsageSelectionPage::kBackupId, UsageSelectionPage::OnToggle)
  EVT_BUTTON(UsageSelectionPage::kNetworkDriveId, UsageSelectionPage::OnToggle)
  EVT_BUTTON(UsageSelectionPage::kSyncId, UsageSelectionPage::OnToggle)
wxEND_EVENT_TABLE()

UsageSelectionPage::UsageSelectionPage(OVMSetupWizard* wizard, WizardManager* manager)
    : OVMSetupWizardPage(wizard, manager) {
  CreateControls();
}

// Makes one feature row and returns its panel, so that the whole row can be hidden; box and
// descriptionText receive the two controls the caller may change later. Picture, title and
// description share id, which the event table ties to OnToggle, so a click on them works like one
// on the box. The check box does not carry that id and toggles by itself.
wxPanel* UsageSelectionPage::AddFeature(int id, const char* icon, const char* heading, const char* description,
                                        wxCheckBox*& box, wxStaticText*& descriptionText) {
  auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* left = new wxBoxSizer(wxVERTICAL);
  box = new wxCheckBox(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, heading);
  // The heading beside the box is its label.
  SetAccessibleName(box, heading);
  left->Add(box, 0, wxALIGN_RIGHT);
  left->AddSpacer(FromDIP(2));
  left->Add(new OVStaticBitmap(panel, id, WizardPicture(icon, 48)));
  row->Add(left);
  row->AddSpacer(FromDIP(5));
  auto* right = new wxBoxSizer(wxVERTICAL);
  auto* title = new OVStaticText(panel, id, heading);
  SetWizardFont(title, 0, wxFONTWEIGHT_BOLD, 0);
  right->Add(title);
  right->AddSpacer(FromDIP(2));
  descriptionText = CreateStaticText(panel, id, description, 8, 0, 550);
  right->Add(descriptionText);
  row->Add(right, 1);
  panel->SetSizer(row);
  contentSizer_->Add(panel, 0, wxEXPAND);
  contentSizer_->AddSpacer(FromDIP(10));
  return panel;
}

void UsageSelectionPage::CreateControls() {
  OVMSetupWizardPage::CreateControls();
  contentSizer_->AddSpacer(FromDIP(10));
  generalIntro_ = CreateStaticText(this, wxID_ANY,
                                   "Orvane provides several ways to use your online disk.\n\nPlease read more about "
                                   "each option below and enable the options that best fit how you plan to use the "
                                   "software.  You can always configure the other features later.",
                                   8, 0, 600);
  contentSizer_->Add(generalIntro_);
  // Alternative to the general text above: TransferDataToWindow shows one of the two, depending on
  // whether all three features are offered.
  restrictedIntro_ = CreateStaticText(this, wxID_ANY,
                                      "The following features are available for you to configure for the online "
                                      "disk. If you do not configure a feature right now, you can always do it later.",
                                      8, 0, 600);
  restrictedIntro_->Hide();
  contentSizer_->Add(restrictedIntro_);
  contentSizer_->AddSpacer(FromDIP(20));
  wxStaticText* unused = nullptr;
  backupPanel_ = AddFeature(
      kBackupId, "kfm", "Automatic Backup",
      "When configured for automatic backup, Orvane allows you to select the files and folders you want backed up "
      "to your online storage space. You choose which files are protected and how often they are backed up. Each "
      "backup uploads only new or changed files. The restore feature brings any backed up file back to your "
      "computer.",
      backupBox_, unused);
  wxStaticText* driveText = nullptr;
  networkDrivePanel_ = AddFeature(
      kNetworkDriveId, "nfs_unmount", "Network Drive",
      "When configured as a network drive, Orvane makes your online storage space appear as a network drive on "
      "your computer. You can copy files to the drive using drag and drop or 3rd party backup programs.",
      networkDriveBox_, driveText);
  syncPanel_ = AddFeature(kSyncId, "filesync", "Sync",
                          "When configured for sync, Orvane will synchronize the contents of local folders with "
                          "folders on your online disk. Changes you make locally are copied to the online disk "
                          "automatically. You can synchronize folders with several computers so that your data is "
                          "available wherever you work.",
                          syncBox_, unused);
  // Checked once, while the page is built, so platform and windowsVersion must be set in the
  // wizard before that.
  if (wizard_->platform == 0 && wizard_->windowsVersion < 2) {
    networkDriveBox_->SetValue(false);
    networkDriveBox_->Disable();
    // Without the feature's id the replaced text no longer leads to OnToggle.
    driveText->SetId(wxID_ANY);
    driveText->SetLabel(
        "(Network Drive support requires Windows 2000 or later. You can use the Orvane Web Folder to access your "
        "files.)");
    // Wrapping works by putting line breaks into the label, so a new text has to be wrapped again.
    driveText->Wrap(FromDIP(550));
  }
}

bool UsageSelectionPage::TransferDataToWindow() {
  networkDriveBox_->SetValue(rememberedNetworkDrive);
  backupBox_->SetValue(rememberedBackup);
  syncBox_->SetValue(rememberedSync);
  // A tick from an earlier visit wins over the defaults below. With none of the three ticked, the
  // page is set up from the disk's properties as on a first visit.
  if (rememberedNetworkDrive || rememberedBackup || rememberedSync) return true;
  WizardBucket* bucket = CurrentBucket();
  bool backup = (bucket->disabledFeatures & kDisabledBackup) == 0;
  bool sync = (bucket->disabledFeatures & kDisabledSync) == 0 && bucket->format != 0;
  const bool drive = (bucket->disabledFeatures & kDisabledNetworkDrive) == 0;
  // Without write access only the network drive can remain. Such a disk with no disabled features
  // gives backup false, sync false and drive true: the restricted text and one panel with its box
  // unticked, so the user still has something to decide.
  if ((bucket->access & kAccessWrite) == 0) {
    backup = false;
    sync = false;
  }
  const bool all = backup && sync && drive;
  generalIntro_->Show(all);
  restrictedIntro_->Show(!all);
  backupPanel_->Show(backup);
  networkDrivePanel_->Show(drive);
  syncPanel_->Show(sync);
  // Backup is ticked in advance where it is offered; network drive and sync stay off until the
  // user picks them.
  backupBox_->SetValue(backup);
  Layout();
  return true;
}

// Runs on Back and Next, and also when the page passes itself by, so the disk gets its settings
// even if the page was never seen. A feature hidden on a first visit has an unticked box and is
// stored as off.
bool UsageSelectionPage::TransferDataFromWindow() {
  rememberedNetworkDrive = networkDriveBox_->GetValue();
  rememberedBackup = backupBox_->GetValue();
  rememberedSync = syncBox_->GetValue();
  WizardBucket* bucket = CurrentBucket();
  bucket->SetBackupEnabled(rememberedBackup);
  bucket->SetNetworkDriveEnabled(rememberedNetworkDrive);
  bucket->SetSyncEnabled(rememberedSync);
  return true;
}

void UsageSelectionPage::OnWizardPageChanging(wxWizardEvent&) {}

// Counts the offered and the ticked features after TransferDataToWindow has set them. Only backup
// offered gives 1 and 1, and no feature gives 0 and 0, so the page is skipped; only the network
// drive, unticked, gives 1 and 0, and the page stays. Keeping the user's direction matters: on
// Back, moving forward would return him to the page he just left.
void UsageSelectionPage::OnWizardPageChanged(wxWizardEvent& event) {
  int shown = 0;
  int ticked = 0;
  const std::pair<wxPanel*, wxCheckBox*> kFeatures[] = {
      {backupPanel_, backupBox_}, {networkDrivePanel_, networkDriveBox_}, {syncPanel_, syncBox_}};
  for (const auto& [panel, box] : kFeatures) {
    // Asks for the panel's own flag. The page itself is not shown until after this event, so
    // IsShownOnScreen would not do here.
    if (!panel->IsShown()) continue;
    ++shown;
    if (box->GetValue()) ++ticked;
  }
  // Nothing to choose: the page passes itself by in the user's direction.
  if (shown == ticked && shown <= 1) ownerWizard_->AdvancePage(event.GetDirection());
}

void UsageSelectionPage::OnToggle(wxCommandEvent& event) {
  wxCheckBox* box = nullptr;
  switch (event.GetId()) {
    case kBackupId:
      box = backupBox_;
      break;
    case kSyncId:
      box = syncBox_;
      break;
    case kNetworkDriveId:
      // The picture and title of a disabled network drive row keep their id, so their clicks still
      // arrive and must be ignored here.
      box = networkDriveBox_->IsEnabled() ? networkDriveBox_ : nullptr;
      break;
    default:
      break;
  }
  if (box != nullptr) box->SetValue(!box->GetValue());
}
