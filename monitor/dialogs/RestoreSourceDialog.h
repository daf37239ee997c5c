// "Select restore source": one of the online disk's backup vaults or its
// network drive. A chosen vault is opened for restore by the service before
// the dialog ends, its database download shown meanwhile by a once-a-second
// poll.
//
// A poll that fails ends the poll and the dialog (wxID_CANCEL): a
// taken-over service (110) or a lost one (109, 134) is reported to the
// application, any other failure is shown.
//
// Ownership: the manager is borrowed; the vault list is read only while
// the dialog is built.
// Thread rule: GUI thread only; each poll is a synchronous call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "disk/BackupVaultRecords.h"
#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberStringArray.h"

class OVManagerProxy;
class wxButton;
class wxChoice;
class wxGauge;
class wxRadioButton;
class wxStaticText;

// The labels of the vault choice: the computer names, or, when two
// different vaults share a computer name, "%s (created %s)" for every one.
std::vector<std::string> VaultChoiceLabels(const VaultRecordList<BackupVaultInfo>& vaults);

class RestoreSourceDialog : public wxDialog {
 public:
  // Opens the vault for restore: -1 failed, 0 to 99 percent prepared, 100
  // ready. Throws the service's OVException.
  using VaultOpener = std::function<int(const char* vaultGUID, bool openIfNotPresent)>;

  RestoreSourceDialog(wxWindow* parent, OVManagerProxy* manager, int bucketID,
                      const VaultRecordList<BackupVaultInfo>& vaults, bool hasNetworkDrive,
                      const char* defaultVaultGUID);
  // The same over another opener.
  RestoreSourceDialog(wxWindow* parent, VaultOpener opener, const VaultRecordList<BackupVaultInfo>& vaults,
                      bool hasNetworkDrive, const char* defaultVaultGUID);
  ~RestoreSourceDialog() override;

  // What the application is told when a poll fails for a lost service.
  void SetServiceLossHandlers(std::function<void()> clientReplaced, std::function<void()> connectionLost);

  bool IsNetworkDriveSelected() const;
  // The vault chosen (committed on the first call while "Backup Vault:" is
  // set); "" for none.
  CStr GetSelectedSource();

  wxRadioButton* vaultRadio() const { return vaultRadio_; }
  wxRadioButton* driveRadio() const { return driveRadio_; }
  wxChoice* vaultChoice() const { return vaultChoice_; }
  wxGauge* gauge() const { return gauge_; }
  wxStaticText* progressText() const { return progressText_; }
  wxButton* okButton() const { return okButton_; }
  bool IsPolling() const { return timer_.IsRunning(); }

  void OnOK(wxCommandEvent& event);

 private:
  void Init(const VaultRecordList<BackupVaultInfo>& vaults, bool hasNetworkDrive, const char* defaultVaultGUID);
  void OnTimer(wxTimerEvent& event);
  void OnRadio(wxCommandEvent& event);
  void FailedToOpen();
  void PollFailed(const class OVException& failure);

  VaultOpener opener_;
  TamberStringArray vaultGUIDs_;
  wxRadioButton* vaultRadio_ = nullptr;
  wxChoice* vaultChoice_ = nullptr;
  wxRadioButton* driveRadio_ = nullptr;
  wxStaticText* progressText_ = nullptr;
  wxGauge* gauge_ = nullptr;
  wxButton* okButton_ = nullptr;
  wxTimer timer_;
  CStr chosenGUID_;
  std::function<void()> clientReplaced_;
  std::function<void()> connectionLost_;
};
