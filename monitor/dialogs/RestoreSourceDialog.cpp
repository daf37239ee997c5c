/*
 * Lets the user pick a backup vault or the network drive, and has a chosen vault opened before the
 * dialog ends with OK. OnOK ends at once for the drive; for a vault it calls opener_, which either
 * finishes the matter or reports a percentage. In the latter case timer_ makes OnTimer ask again
 * each second until the vault is ready, has failed or the call throws. chosenGUID_ links these
 * steps: GetSelectedSource commits it, the polls use it, and the caller can read it afterwards.
 */
#include "monitor/dialogs/RestoreSourceDialog.h"

#include <set>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/SystemTime.h"
#include "monitor/dialogs/ErrorDialogs.h"
#include "monitor/dialogs/IconPack.h"
#include "monitor/dialogs/OVMWidgets.h"
#include "service/proxy/OVManagerProxy.h"

namespace {

constexpr int kWrap = 400;

// The option's picture, larger than a list's.
wxBitmapBundle OptionPicture(const char* name) {
  // A name without a picture gives an empty bundle, so the row is still built, only without its
  // image.
  const char* svg = FindIconPackSvg(name);
  return svg != nullptr ? wxBitmapBundle::FromSVG(svg, wxSize(32, 32)) : wxBitmapBundle();
}

}  // namespace

std::vector<std::string> VaultChoiceLabels(const VaultRecordList<BackupVaultInfo>& vaults) {
  // The cast is only for walking the list with GetFirst and GetNext; no record is changed here.
  auto& list = const_cast<VaultRecordList<BackupVaultInfo>&>(vaults);
  std::vector<const BackupVaultInfo*> records;
  for (BackupVaultInfo* vault = list.GetFirst(); vault != nullptr; vault = list.GetNext(vault)) {
    records.push_back(vault);
  }
  // One clash is enough to date every label, including those of vaults with a unique name. Two
  // records with the same backupGUID are the same vault and do not count as a clash.
  bool shared = false;
  for (size_t i = 0; i < records.size() && !shared; ++i) {
    for (size_t j = i + 1; j < records.size(); ++j) {
      if (records[i]->backupGUID != records[j]->backupGUID &&
          records[i]->computerName == records[j]->computerName) {
        shared = true;
        break;
      }
    }
  }
  std::vector<std::string> labels;
  for (const BackupVaultInfo* vault : records) {
    CStr label = vault->computerName;
    if (shared) {
      label.Format("%s (created %s)", static_cast<const char*>(vault->computerName),
                   static_cast<const char*>(FormatLocalDateTimeFromUnix(vault->timeStamp)));
    }
    // Labels keep the order of the list; Init relies on this when it pairs them with the vaults by
    // index.
    labels.push_back(static_cast<const char*>(label));
  }
  return labels;
}

RestoreSourceDialog::RestoreSourceDialog(wxWindow* parent, OVManagerProxy* manager, int bucketID,
                                         const VaultRecordList<BackupVaultInfo>& vaults, bool hasNetworkDrive,
                                         const char* defaultVaultGUID)
    : RestoreSourceDialog(
          parent,
          [manager, bucketID](const char* guid, bool openIfNotPresent) {
            return manager->OpenBackupVaultForRestore(bucketID, guid, openIfNotPresent);
          },
          vaults, hasNetworkDrive, defaultVaultGUID) {}

RestoreSourceDialog::RestoreSourceDialog(wxWindow* parent, VaultOpener opener,
                                         const VaultRecordList<BackupVaultInfo>& vaults, bool hasNetworkDrive,
                                         const char* defaultVaultGUID)
    : wxDialog(parent, wxID_ANY, "Select restore source", wxDefaultPosition, wxSize(500, 250),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      opener_(std::move(opener)),
      vaultGUIDs_(50, 25),
      timer_(this) {
  Init(vaults, hasNetworkDrive, defaultVaultGUID);
}

// Cancel ends the dialog without stopping the timer, so polling may still be on when the dialog is
// destroyed.
RestoreSourceDialog::~RestoreSourceDialog() { timer_.Stop(); }

// Either handler may be left empty; PollFailed tests them before calling. They need to be set
// before the dialog is shown, since polls run while it is open.
void RestoreSourceDialog::SetServiceLossHandlers(std::function<void()> clientReplaced,
                                                 std::function<void()> connectionLost) {
  clientReplaced_ = std::move(clientReplaced);
  connectionLost_ = std::move(connectionLost);
}

void RestoreSourceDialog::Init(const VaultRecordList<BackupVaultInfo>& vaults, bool hasNetworkDrive,
                               const char* defaultVaultGUID) {
  const int five = FromDIP(5);
  const int ten = FromDIP(10);
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* prompt = new wxStaticText(this, wxID_ANY, "Please select the source location to restore files from:");
  prompt->Wrap(GetClientSize().GetWidth() - FromDIP(20));
  top->Add(prompt, 0, wxEXPAND | wxALL, ten);
  top->AddSpacer(ten);

  auto* options = new wxBoxSizer(wxVERTICAL);
  const std::vector<std::string> labels = VaultChoiceLabels(vaults);
  // Without vaults, vaultRadio_ and vaultChoice_ stay null, just as driveRadio_ does without a
  // network drive. The other methods test the radio pointers for this reason.
  if (!labels.empty()) {
    wxArrayString choices;
    int defaultIndex = 0;
    auto& list = const_cast<VaultRecordList<BackupVaultInfo>&>(vaults);
    int index = 0;
    for (BackupVaultInfo* vault = list.GetFirst(); vault != nullptr; vault = list.GetNext(vault), ++index) {
      // vaultGUIDs_, choices and labels are filled in the same order, so the selected index of the
      // choice is also the index of its GUID.
      vaultGUIDs_.Add(vault->backupGUID);
      // A null or unknown defaultVaultGUID leaves the first vault selected.
      if (defaultVaultGUID != nullptr && vault->backupGUID == defaultVaultGUID) defaultIndex = index;
      choices.Add(wxString::FromUTF8(labels[static_cast<size_t>(index)]));
    }
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, OptionPicture("kfm")));
    row->AddSpacer(ten);
    auto* group = new wxBoxSizer(wxVERTICAL);
    auto* radioRow = new wxBoxSizer(wxHORIZONTAL);
    vaultRadio_ = new wxRadioButton(this, wxID_ANY, "Backup Vault:", wxDefaultPosition, wxDefaultSize, wxRB_GROUP,
                                    wxDefaultValidator, "radioButton");
    radioRow->Add(vaultRadio_, 0, wxALIGN_CENTER_VERTICAL);
    radioRow->AddSpacer(ten);
    vaultChoice_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices, 0, wxDefaultValidator,
                                "choice");
    vaultChoice_->SetSelection(defaultIndex);
    radioRow->Add(vaultChoice_, 0, wxALIGN_CENTER_VERTICAL);
    group->Add(radioRow);
    group->AddSpacer(ten);
    group->Add(CreateStaticText(this, wxID_ANY,
                                "Restore files that were backed up using the Automatic Backup feature into a Backup "
                                "Vault.",
                                0, 0, kWrap),
               0, wxLEFT | wxRIGHT, ten);
    row->Add(group);
    options->Add(row);
  }
  options->AddSpacer(ten);
  if (hasNetworkDrive) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, OptionPicture("nfs_unmount")));
    row->AddSpacer(ten);
    auto* group = new wxBoxSizer(wxVERTICAL);
    driveRadio_ = new wxRadioButton(this, wxID_ANY, "Network Drive", wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, "radioButton");
    group->Add(driveRadio_);
    group->AddSpacer(ten);
    group->Add(CreateStaticText(this, wxID_ANY,
                                "Restore files that were stored on your Network Drive or backed up using the Legacy "
                                "Automatic Backup feature. You can also restore previous versions and deleted files "
                                "from your Network Drive.",
                                0, 0, kWrap),
               0, wxLEFT | wxRIGHT, ten);
    row->Add(group);
    options->Add(row);
  }
  top->Add(options, 0, wxEXPAND | wxLEFT | wxRIGHT, ten);

  top->AddSpacer(ten);
  progressText_ = new wxStaticText(this, wxID_ANY, "Downloading Backup Database...");
  top->Add(progressText_, 0, wxLEFT | wxRIGHT, ten);
  top->AddSpacer(five);
  gauge_ = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, FromDIP(wxSize(200, 10)),
                       wxGA_HORIZONTAL | wxGA_SMOOTH);
  top->Add(gauge_, 0, wxEXPAND | wxLEFT | wxRIGHT, ten);
  top->AddSpacer(ten);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  okButton_ = new wxButton(this, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  okButton_->SetDefault();
  buttons->Add(okButton_, 0, wxALL, five);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "button"),
               0, wxALL, five);
  top->Add(buttons, 0, wxALIGN_RIGHT);

  // Hidden before the layout so that they take up no room; OnOK shows them and fits the dialog
  // again once there is progress to report.
  progressText_->Hide();
  gauge_->Hide();
  SetSizer(top);
  Layout();
  Fit();
  Centre();

  // The vault is preselected when both sources are offered, the drive only when it stands alone.
  if (vaultRadio_ != nullptr) {
    vaultRadio_->SetValue(true);
  } else if (driveRadio_ != nullptr) {
    driveRadio_->SetValue(true);
  }
  if (vaultRadio_ != nullptr) vaultRadio_->Bind(wxEVT_RADIOBUTTON, &RestoreSourceDialog::OnRadio, this);
  if (driveRadio_ != nullptr) driveRadio_->Bind(wxEVT_RADIOBUTTON, &RestoreSourceDialog::OnRadio, this);
  // This handler does not skip the event, so the standard OK handling of wxDialog does not run and
  // the dialog closes only where EndModal is called.
  Bind(wxEVT_BUTTON, &RestoreSourceDialog::OnOK, this, wxID_OK);
  Bind(wxEVT_TIMER, &RestoreSourceDialog::OnTimer, this);
}

void RestoreSourceDialog::OnRadio(wxCommandEvent& event) {
  // The two act as one group.
  const bool vault = event.GetEventObject() == vaultRadio_;
  if (vaultRadio_ != nullptr) vaultRadio_->SetValue(vault);
  if (driveRadio_ != nullptr) driveRadio_->SetValue(!vault);
}

bool RestoreSourceDialog::IsNetworkDriveSelected() const {
  // A committed GUID outweighs the radio buttons: switching to the drive while a vault is being
  // downloaded does not change the answer.
  return chosenGUID_.IsEmpty() && driveRadio_ != nullptr && driveRadio_->GetValue();
}

CStr RestoreSourceDialog::GetSelectedSource() {
  // Once set, chosenGUID_ is not read from the choice again, so the polls and the caller get the
  // vault that OnOK opened even if the selection has moved since.
  if (chosenGUID_.IsEmpty() && vaultRadio_ != nullptr && vaultRadio_->GetValue()) {
    const int selection = vaultChoice_->GetSelection();
    // The range check also covers a choice with nothing selected, whose index is -1; chosenGUID_
    // then stays empty.
    if (selection >= 0 && selection < vaultGUIDs_.GetCount()) if (const CStr* guid = vaultGUIDs_.GetAt(selection)) chosenGUID_ = *guid;
  }
  return chosenGUID_;
}

void RestoreSourceDialog::FailedToOpen() {
  wxMessageBox(
      "An error occurred while opening your backup vault. See the Errors and Warnings list for more information.",
      "Error opening Backup Vault", wxOK | wxICON_ERROR, this);
  EndModal(wxID_CANCEL);
}

void RestoreSourceDialog::OnOK(wxCommandEvent&) {
  if (IsNetworkDriveSelected()) {
    EndModal(wxID_OK);
    return;
  }
  const CStr guid = GetSelectedSource();
  // With no vault to open the dialog still ends with OK, and the caller gets "" as the source.
  if (guid.IsEmpty()) {
    EndModal(wxID_OK);
    return;
  }
  // Only this first call passes true for openIfNotPresent; the polls pass false and just ask how
  // far the opening has come.
  const int answer = opener_(guid, true);
  if (answer == -1) {
    FailedToOpen();
  } else if (answer == 100) {
    EndModal(wxID_OK);
  } else {
    progressText_->Show();
    gauge_->Show();
    if (answer >= 0 && answer < 100) gauge_->SetValue(answer);
    // Layout and Fit make room for the text and gauge that were just shown.
    Layout();
    Fit();
    timer_.Start(1000);
    // OK stays disabled while polling so that a second click cannot open the vault again; Cancel
    // remains available.
    okButton_->Disable();
  }
}

void RestoreSourceDialog::OnTimer(wxTimerEvent&) {
  int answer = -1;
  try {
    answer = opener_(chosenGUID_, false);
  } catch (OVException& failure) {
    // The exception is caught by non-const reference so that this location can be added before
    // PollFailed reports it.
    failure.AddContext(__FILE__, __LINE__, "RestoreSourceDialog::OnTimer");
    PollFailed(failure);
    return;
  }
  // An answer of 42 moves the gauge and leaves the timer running for the next poll; 100 falls
  // through and ends the dialog with OK.
  if (answer >= 0 && answer <= 99) {
    gauge_->SetValue(answer);
    return;
  }
  // Stopped before FailedToOpen, because its message box runs events of its own and further ticks
  // would poll again behind it.
  timer_.Stop();
  if (answer == -1) {
    FailedToOpen();
  } else {
    EndModal(wxID_OK);
  }
}

void RestoreSourceDialog::PollFailed(const OVException& failure) {
  // A failing poll would fail again every second behind a disabled OK.
  timer_.Stop();
  // EndModal is valid only for a dialog shown modally. It does not leave this method, so the
  // failure is still reported below.
  if (IsModal()) EndModal(wxID_CANCEL);
  // A taken-over service and a lost connection go to the application's handlers without a message
  // here; other failures are shown to the user.
  if (failure.FindCode(xBadObjectHandle) != nullptr) {
    if (clientReplaced_) clientReplaced_();
  } else if (failure.GetCode() == xServiceTransport || failure.GetCode() == xGatewayTransport) {
    if (connectionLost_) connectionLost_();
  } else {
    // The log entry depends on the debug level, the message to the user does not. The log lock's
    // scope ends before the message opens, so it is not held while the user reads it.
    if (g_debugLevel > 2) {
      TDebugLogLock logLock;
      ReportError(2, &failure, "%s", "Error opening Backup Vault");
    }
    ShowExceptionMessage(2, failure, "Error opening Backup Vault");
  }
}
