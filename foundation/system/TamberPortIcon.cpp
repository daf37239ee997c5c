#include "foundation/system/TamberPortIcon.h"

#include <string>

#include "foundation/errors/OVException.h"
#include "foundation/system/TRegistryKey.h"
#include "foundation/port/ShellIcons.h"
#include "foundation/port/SystemInfo.h"
#include "foundation/port/TamberPort.h"

namespace {

constexpr char kExplorerKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer";
constexpr char kDriveIconsName[] = "DriveIcons";
constexpr char kDefaultIconName[] = "DefaultIcon";
// The shell's path buffer, in UTF-16 units.
constexpr int kShellPathUnits = 1024;
// The last generation (Windows XP) with its own icon numbers and without
// drive icons of its own.
constexpr int kLastOldShellVersion = 3;

constexpr int kEntryFolder = 1;
constexpr int kEntryFile = 2;
constexpr int kOperationRemoved = 2;

bool IsOldShell() { return GetWindowsVersion() <= kLastOldShellVersion; }

// The letter as a key name, upper-case; "" for anything but a letter, which
// would name no drive (or a different key).
std::string DriveKeyName(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::string();
  return std::string(1, letter);
}

std::string DriveIconsPath() { return std::string(kExplorerKey) + "\\" + kDriveIconsName; }

// Opens parent\name with access into key, creating it when missing: the
// parent is opened (and, when it is missing too, made the same way from the
// highest missing key down) with parentAccess, the child created and opened
// again.
bool OpenOrCreateKey(TRegistryKey& key, const std::string& parent, const std::string& name,
                     REGSAM parentAccess, REGSAM access) {
  const std::string path = parent.empty() ? name : parent + "\\" + name;
  if (key.Open(HKEY_LOCAL_MACHINE, path.c_str(), access)) return true;
  TRegistryKey above(HKEY_LOCAL_MACHINE, parent.c_str(), parentAccess);
  if (!above.IsOpen()) {
    const size_t cut = parent.rfind('\\');
    const std::string grand = cut == std::string::npos ? std::string() : parent.substr(0, cut);
    const std::string own = cut == std::string::npos ? parent : parent.substr(cut + 1);
    if (!OpenOrCreateKey(above, grand, own, KEY_READ, parentAccess)) return false;
  }
  above.CreateSubKey(name.c_str());
  return key.Open(HKEY_LOCAL_MACHINE, path.c_str(), access);
}

}  // namespace

int GetOverlayIconIndex() { return IsOldShell() ? 201 : 200; }

long GetShellChangeEvent(const char* path, int entryType, int operation) {
  if (entryType == 0) {
    if (operation == kOperationRemoved) {
      entryType = kEntryFile;
    } else {
      entryType = IsDirectoryUTF8(path) ? kEntryFolder : kEntryFile;
    }
  }
  if (operation != kOperationRemoved) return kShellEventUpdateItem;
  return entryType == kEntryFile ? kShellEventDelete : kShellEventRemoveDirectory;
}

void RefreshFileOverlayIcons(const char* path, int entryType, int operation) {
  if (path == nullptr) {
    throw OVException(xAssertFailed, "TamberPortIcon", __LINE__, "RefreshFileOverlayIcons",
                      "xAssertFailed", static_cast<const OVException*>(nullptr),
                      "updatedPath != NULL");
  }
  const long event = GetShellChangeEvent(path, entryType, operation);
  if (!port::IsConvertiblePath(path, kShellPathUnits)) return;
  port::NotifyShellPathChanged(event, path);
}

void RefreshFileIcon(const char* path) {
  if (!port::IsConvertiblePath(path, kShellPathUnits)) return;
  port::RefreshShellImage(path, GetOverlayIconIndex());
  port::NotifyShellPathChanged(kShellEventUpdateItem, path);
}

bool SetDriveIcon(char letter) {
  if (IsOldShell()) return true;
  const std::string letterName = DriveKeyName(letter);
  if (letterName.empty()) return false;
  const std::string driveIcons = DriveIconsPath();

  TRegistryKey icons(HKEY_LOCAL_MACHINE, driveIcons.c_str(), KEY_READ);
  if (!icons.IsOpen() &&
      !OpenOrCreateKey(icons, kExplorerKey, kDriveIconsName, KEY_READ, KEY_READ)) {
    return false;
  }
  const std::string drivePath = driveIcons + "\\" + letterName;
  TRegistryKey drive(HKEY_LOCAL_MACHINE, drivePath.c_str(), KEY_READ);
  if (!drive.IsOpen() && !OpenOrCreateKey(drive, driveIcons, letterName, KEY_ALL_ACCESS, KEY_READ)) {
    return false;
  }
  const std::string defaultIconPath = drivePath + "\\" + kDefaultIconName;
  TRegistryKey defaultIcon(HKEY_LOCAL_MACHINE, defaultIconPath.c_str(), KEY_ALL_ACCESS);
  if (!defaultIcon.IsOpen() &&
      !OpenOrCreateKey(defaultIcon, drivePath, kDefaultIconName, KEY_ALL_ACCESS, KEY_ALL_ACCESS)) {
    return false;
  }
  const CStr location =
      CStr::FromFormat("%s,-%d", port::ProgramFilePath().c_str(), kDriveIconResource);
  return defaultIcon.SetString("", location);
}

void RemoveDriveIcon(char letter) {
  const std::string letterName = DriveKeyName(letter);
  if (letterName.empty()) return;
  const std::string path = DriveIconsPath() + "\\" + letterName + "\\" + kDefaultIconName;
  DeleteRegistryKey(HKEY_LOCAL_MACHINE, path.c_str());
}

bool SetSyncFolderIcon(const char* folder, bool on) {
  if (folder == nullptr) return true;
  const std::string icon = port::SyncFolderIconFile();
  if (on) {
    // An entry naming a missing image would show a broken icon instead of
    // the plain folder.
    if (!icon.empty() && IsPlainFileUTF8(icon.c_str())) port::SetFolderIcon(folder, icon);
  } else {
    port::ClearFolderIcon(folder, icon);
  }
  return true;
}
