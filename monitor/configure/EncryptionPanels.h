// The "Encryption" page of an online disk, one of four by the disk's format
// and password: a notice for Compatible disks, the personal key and earlier
// keys of a 1.0 disk (kept in the configuration, shown once the Amazon S3
// secret key is entered again), and for a 2.0 disk the page that enables
// encryption with a new password or the one that changes the password or
// disables encryption. The 2.0 pages change the password in the service at
// once, then store it in the dialog's copy and send the copy.
//
// Thread rule: GUI thread; the service calls block it until they answer.
#pragma once

#include <string>
#include <vector>

#include "foundation/strings/CStr.h"
#include "monitor/configure/ConfigurePanels.h"

class BucketPasswordPanel;
class OVException;
class wxButton;
class wxHyperlinkEvent;
class wxRadioButton;
class wxTextCtrl;

class EncryptionCompatPanel : public SettingsPanel {
 public:
  using SettingsPanel::SettingsPanel;
  std::string GetTitle() override { return "Encryption"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "Encryption is not available on Compatibility mode online disks. Please create a new disk to enable "
           "encryption.";
  }
};

class EncryptionOV10Panel : public SettingsPanel {
 public:
  static constexpr int kVerifyId = 10035;
  static constexpr int kEncryptId = 10178;
  static constexpr int kPlainId = 10179;

  using SettingsPanel::SettingsPanel;

  void CreateControls() override;
  std::string GetTitle() override { return "Encryption"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "All network traffic to Amazon S3 is encrypted automatically. In addition, you can choose to store your "
           "files encrypted on Amazon's servers. Your data is encrypted before being uploaded and can only be "
           "decrypted using your personal encryption key.";
  }
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  void OnVerifySecretKey(wxCommandEvent& event);
  void OnEncryptionChoice(wxCommandEvent& event);

  bool verified() const { return verified_; }

  wxPanel* verifyPanel = nullptr;
  wxTextCtrl* secretKey = nullptr;
  wxPanel* settingsPanel = nullptr;
  wxRadioButton* plain = nullptr;
  wxRadioButton* encrypt = nullptr;
  wxPanel* keyPanel = nullptr;
  wxTextCtrl* key = nullptr;
  wxTextCtrl* previousKeys = nullptr;

 private:
  bool verified_ = false;

  wxDECLARE_EVENT_TABLE();
};

class EncryptionOV20Panel : public SettingsPanel {
 public:
  static constexpr int kOldId = 10126;
  static constexpr int kNewId = 10072;
  static constexpr int kConfirmId = 10125;
  static constexpr int kChangeId = 10123;
  static constexpr int kDisableId = 10131;
  static constexpr int kLegacyKeysId = 10124;

  using SettingsPanel::SettingsPanel;

  void CreateControls() override;
  std::string GetTitle() override { return "Encryption"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "Encryption is currently enabled on this online disk. You can disable encryption or change your password.";
  }
  bool TransferDataToWindow() override { return true; }
  bool TransferDataFromWindow() override { return true; }

  void OnManageLegacyKeys(wxHyperlinkEvent& event);
  void OnChangePassword(wxCommandEvent& event);
  void OnPasswordText(wxCommandEvent& event);
  void OnDisableEncryption(wxCommandEvent& event);

  wxTextCtrl* oldPassword = nullptr;
  wxTextCtrl* newPassword = nullptr;
  wxTextCtrl* confirmPassword = nullptr;
  wxButton* changeButton = nullptr;
  wxButton* disableButton = nullptr;

 private:
  wxDECLARE_EVENT_TABLE();
};

class EncryptionOV20DisabledPanel : public SettingsPanel {
 public:
  static constexpr int kEnableId = 10120;
  static constexpr int kLegacyKeysId = 10124;

  using SettingsPanel::SettingsPanel;

  void CreateControls() override;
  std::string GetTitle() override { return "Encryption"; }
  wxBitmapBundle GetBitmap() override;
  std::string GetDescription() override {
    return "Orvane encrypts all network traffic automatically. In addition, you can choose to store your files "
           "encrypted. Your data is encrypted before being uploaded and can only be decrypted using your personal "
           "online disk password.";
  }

  void OnEnableEncryption(wxCommandEvent& event);
  void OnManageLegacyKeys(wxHyperlinkEvent& event);

  BucketPasswordPanel* password = nullptr;
  wxButton* enableButton = nullptr;

 private:
  wxDECLARE_EVENT_TABLE();
};

// After the service took a new password (empty: encryption disabled): the
// record's encryptionKey set and the dialog's copy sent, keeping the disk's
// Encryption item selected. When the copy does not reach the service, says
// so and leaves the key marked in the copy, so that OK sends it; true when
// it was sent.
bool StoreChangedPassword(OVMConfigurePanel* page, const CStr& password);

// Registers the Encryption page with the configure dialog.
void RegisterEncryptionPanels();
