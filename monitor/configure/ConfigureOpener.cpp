/*
 * Connects the configure dialog to the running monitor. Registration fills the panel table, sets
 * the callbacks in the shared settings and hands the dialog factory a maker. When the maker is
 * called it refreshes the settings that come from the application and then builds a wrapper, which
 * owns the manager the dialog talks to and creates, initialises and positions the dialog. The
 * registration must have run before the factory is asked for a dialog.
 */
#include "monitor/configure/ConfigureOpener.h"

#include <memory>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "monitor/app/MonitorCommands.h"
#include "monitor/app/OrvaneMonitorApp.h"
#include "monitor/configure/BackupJobPanels.h"
#include "monitor/configure/ConfigureManager.h"
#include "monitor/configure/DiskSettingsPanels.h"
#include "monitor/configure/DriveSettingsPanels.h"
#include "monitor/configure/OVMConfigureDialog.h"

namespace {

// The dialog as the main window's commands see it: created and initialised
// by the factory, run through the window's modal runner, deleted by the
// commands after the opener has sent its changes.
class MonitorConfigureDialog : public MonitorDialogFactory::ConfigureDialog {
 public:
  MonitorConfigureDialog(wxWindow* parent, OVManagerProxy& proxy, int itemKind, int bucketID, int backupJobID,
                         std::function<int(wxDialog*)> runModal)
      : manager_(proxy), runModal_(std::move(runModal)) {
    dialog_ = OVMConfigureDialog::Create(parent, wxID_ANY, "Orvane Configuration", wxDefaultPosition, wxDefaultSize,
                                         wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialogBox");
    try {
      // The manager has to be in place before an item is selected, because pages reach the service
      // through it.
      dialog_->Init(&manager_);
      dialog_->SelectTreeItem(itemKind, bucketID, backupJobID);
    } catch (...) {
      // A constructor that throws never gets its destructor run, so the half-initialised dialog is
      // destroyed here.
      dialog_->Destroy();
      dialog_ = nullptr;
      throw;
    }
  }
  ~MonitorConfigureDialog() override {
    if (dialog_ != nullptr) dialog_->Destroy();
  }

  int Run() override { return runModal_(dialog_); }
  void PersistConfigChanges() override { dialog_->PersistConfigChanges(0, 0, 0); }
  void OnConfigurationChanged(const GlobalConfig& configuration) override {
    dialog_->OnConfigurationChanged(&configuration);
  }

 private:
  // Declared ahead of dialog_ and initialised before the constructor's body, so its address is
  // valid when Init receives it.
  ProxyConfigureManager manager_;
  std::function<int(wxDialog*)> runModal_;
  OVMConfigureDialog* dialog_ = nullptr;
};

}  // namespace

void RegisterMonitorConfigureDialog() {
  RegisterDiskSettingsPanels();
  RegisterDriveAndEncryptionPanels();
  RegisterBackupPanels();
  ConfigureSettings& settings = GetConfigureSettings();
  settings.requestFastEventPolling = [] {
    // The application is looked up when the callback runs, not at registration; without one the
    // request does nothing.
    if (OrvaneMonitorApp* app = GetMonitorApp()) app->session().RequestFastEventPolling();
  };
  settings.clearConfig = [] {
    OrvaneMonitorApp* app = GetMonitorApp();
    // A missing application counts as a failure too, so the caller never takes a skipped erase for
    // a finished one.
    if (app == nullptr || !static_cast<MonitorSessionUI*>(app)->ClearConfig()) {
      throw OVException(xFailed, __FILE__, __LINE__, "OrvaneMonitorApp::ClearConfig", "xFailed", nullptr,
                        "The configuration could not be erased");
    }
  };
  settings.setNotificationsEnabled = [](bool enabled) {
    if (OrvaneMonitorApp* app = GetMonitorApp()) app->notifier().SetEnabled(enabled);
  };
  MonitorDialogFactory::SetConfigureDialogMaker(
      [](wxWindow* parent, OVManagerProxy& manager, int itemKind, int bucketID, int backupJobID,
         std::function<int(wxDialog*)> runModal) -> std::unique_ptr<MonitorDialogFactory::ConfigureDialog> {
        // Done at every opening and before the dialog is built, since the welcome page reads
        // helpHost while it creates its links. Without an application the values already in the
        // settings stay.
        if (OrvaneMonitorApp* app = GetMonitorApp()) {
          GetConfigureSettings().store = &app->settings();
          GetConfigureSettings().helpHost =
              static_cast<const char*>(app->settings().GetString("help.host", "https://www.orvane.com"));
        }
        return std::make_unique<MonitorConfigureDialog>(parent, manager, itemKind, bucketID, backupJobID,
                                                        std::move(runModal));
      });
}
