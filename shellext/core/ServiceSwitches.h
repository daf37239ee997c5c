// ServiceSwitches: the two switches the service writes for the file-manager
// extension into its "machine.reg" (through the registry store): overlays on
// or off ("SOFTWARE\Orvane" "EnableIconOverlays") and public sharing allowed
// ("SOFTWARE\Orvane\PublicSharing" "PublicSharingEnabled").
//
// The store read is that of the service serving this user: a service of the
// user's own, when its status file lies in $XDG_RUNTIME_DIR/orvane, keeps it
// in the user's data folder; otherwise the system service keeps it in
// /var/lib/orvane. Both are looked at again on every call, so a switch
// changed by the service counts from the next question on.
//
// Thread rule: any thread (the store folder is set per call under the
// registry store's own lock, and only this module's copy of the registry
// code uses it). Nothing throws.
#pragma once

#include <string>

class ServiceSwitches {
 public:
  // The file the service writes its status to, in its run-time folder.
  static constexpr const char* kServiceStatusFileName = ".orvane.service.status";

  // systemDataFolder: the system service's data folder ("/var/lib/orvane";
  // tests give their own).
  explicit ServiceSwitches(std::string systemDataFolder = "/var/lib/orvane");

  // The folder holding the registry files of the service serving this user.
  std::string RegistryFolder() const;

  // False only when "EnableIconOverlays" is exactly "0"; a missing store,
  // key or value, and any other text, leave overlays on.
  bool AreOverlaysEnabled() const;

  // False when the key is missing or "PublicSharingEnabled" is present and
  // not exactly "1"; a missing value allows sharing.
  bool IsPublicSharingAllowed() const;

 private:
  std::string systemDataFolder;
};
