#include "config/TamberConfigFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/port/AtomicFile.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/port/TamberPort.h"

namespace {

// Paths are kept in buffers of 1024 bytes by every peer of the settings code
// (the last file name, the folder functions).
constexpr int kMaxSettingsPath = 1023;

// Settings and their copies hold the configuration key and, with it, every
// secret of the configuration: readable by the owner alone.
constexpr unsigned kSettingsFileMode = 0600;
constexpr unsigned kSettingsFolderMode = 0700;

std::mutex g_lastFileLock;
char g_lastConfigFileName[kMaxSettingsPath + 1];

CStr LocationFolder(int location) {
  char folder[1024];
  if (location == kConfigLocationUser) {
    GetUserAppDataDirectory(folder);
  } else {
    GetCommonAppDataDirectory(folder);
  }
  return CStr(folder);
}

bool IsKnownLocation(int location) {
  return location == kConfigLocationUser || location == kConfigLocationService;
}

// The folder part of a path, without its trailing '/'.
std::string FolderOfPath(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return std::string(".");
  if (slash == path) return std::string("/");
  return std::string(path, static_cast<size_t>(slash - path));
}

}  // namespace

// ---- Reading ------------------------------------------------------------------

namespace {

// The file's bytes as they are. False with errno set when it cannot be
// opened or read.
bool ReadFileBytes(const char* path, CStr& bytes) {
  FILE* file = FOpenUTF8(path, "r");
  if (file == nullptr) return false;
  CStr data(2048);
  char buffer[4096];
  for (;;) {
    size_t n = fread(buffer, 1, sizeof buffer, file);
    if (n > 0) data.AppendBytes(buffer, static_cast<int>(n));
    if (n < sizeof buffer) break;
  }
  bool failed = ferror(file) != 0;
  int saved = errno;
  fclose(file);
  if (failed) {
    errno = saved != 0 ? saved : EIO;
    return false;
  }
  bytes = data;
  return true;
}

}  // namespace

bool ReadSettingsText(const char* path, CStr& text) {
  CStr data;
  if (!ReadFileBytes(path, data)) return false;
  // Settings files written on Windows end their lines with CR LF, which the
  // text-mode reading there turned into LF; do the same, so that the legacy
  // cipher texts and the line-based settings read alike on every platform.
  if (data.Find('\r') >= 0) data.Replace("\r\n", "\n");
  text = data;
  return true;
}

// ---- Names and locations ------------------------------------------------------

CStr TamberConfigFile::ResolveFileName(const char* name, int location, bool* besideProgram) {
  if (besideProgram != nullptr) *besideProgram = false;
  if (!IsKnownLocation(location)) OV_THROW(xInvalidDirectory, "Invalid location");
  if (name == nullptr) name = "";
  CStr path;
  if (IsAbsolutePath(name)) {
    path = name;
  } else {
    char programFolder[1024];
    GetProgramDirectory(programFolder);
    path = programFolder;
    path += name;
    if (path.Len() <= kMaxSettingsPath && FileExistsUTF8(path)) {
      if (besideProgram != nullptr) *besideProgram = true;
      return path;
    }
    path = LocationFolder(location);
    path += name;
  }
  // A cut path would name another file: refuse it rather than read or
  // overwrite the wrong one.
  if (path.Len() > kMaxSettingsPath) OV_THROW_FORMAT(xInvalidFilename, "Settings file path too long: %s", name);
  return path;
}

bool TamberConfigFile::Exists(const char* name, int location) {
  if (!IsKnownLocation(location)) OV_THROW(xInvalidDirectory, "Invalid location");
  CStr path = ResolveFileName(name, location, nullptr);
  return FileExistsUTF8(path);
}

void TamberConfigFile::SetLastConfigFileName(const char* path) {
  std::lock_guard<std::mutex> hold(g_lastFileLock);
  std::snprintf(g_lastConfigFileName, sizeof g_lastConfigFileName, "%s", path != nullptr ? path : "");
}

CStr TamberConfigFile::GetLastConfigFileName() {
  std::lock_guard<std::mutex> hold(g_lastFileLock);
  return CStr(g_lastConfigFileName);
}

// ---- Backup copies ------------------------------------------------------------

void TamberConfigFile::BackupConfigFile(const char* name) {
  if (name == nullptr) name = "";
  CStr target;
  for (int n = 0;; ++n) {
    CStr candidate = CStr::FromFormat("%s-backup-%d", name, n);
    target = ResolveFileName(candidate, kConfigLocationService, nullptr);
    if (!FileExistsUTF8(target)) break;
  }
  CStr source = ResolveFileName(name, kConfigLocationService, nullptr);
  if (!FileExistsUTF8(source)) return;

  // The copy is made like the settings file itself: owner-only, whole or
  // not at all, and never over an existing copy.
  CStr data;
  bool copied = ReadFileBytes(source, data) &&
                port::EnsureDirectory(FolderOfPath(target), kSettingsFolderMode) &&
                port::CreateFileAtomically(target, static_cast<const char*>(data), static_cast<size_t>(data.Len()),
                                           kSettingsFileMode);
  if (!copied) OV_THROW(xConfigBackupFailed, "Unable to backup configuration file");
}

// ---- The legacy and the protected forms ---------------------------------------

CStr GetLegacySettingsKey() {
  // Built at run time from a fixed phrase, so that the key never appears in
  // the program as it is and every build reads the same older files.
  CStr key;
  MD5HexOfString("Orvane legacy settings protection", key);
  return key;
}

bool DecryptLegacyConfig(CStr& text, const char* startupPassword) {
  if (!text.StartsWith("PROTECT-")) return false;
  CStr password = GetLegacySettingsKey();
  if (text.StartsWith("PROTECT-STARTUP:") && startupPassword != nullptr) password += startupPassword;
  int colon = text.Find(':');
  CStr cipher;
  if (colon >= 0) {
    text.Mid(colon + 1, text.Len(), cipher);
  } else {
    cipher = text;
  }
  CStr plain;
  if (!DecryptWithPassword(cipher, password, plain))
    throw OVException(xSettingsPasswordInvalid, __FILE__, __LINE__, "DecryptLegacyConfig",
                      OVErrorCodeName(xSettingsPasswordInvalid));
  text = plain;
  return true;
}

bool Decrypt25Config(CStr& text, const char* settingsPassword) {
  TXMLDocument document;
  if (document.Parse(text, true) != 1) return false;
  TXMLElement* root = document.GetRoot();
  if (root == nullptr || !root->name.Equals("protectedConfig")) return false;
  const TXMLElement* userKey = root->FindChild("userKey");
  const TXMLElement* machineKey = root->FindChild("machineKey");
  const TXMLElement* configData = root->FindChild("configData");
  // A protected file that lost a part is damaged settings, not a document
  // without settings: read as one, it would load empty and the next save
  // would write defaults over everything the user had.
  const char* missing = userKey == nullptr      ? "userKey"
                        : machineKey == nullptr ? "machineKey"
                        : configData == nullptr ? "configData"
                                                : nullptr;
  if (missing != nullptr) OV_THROW_FORMAT(xCorruptedSettingsData, "Error parsing settings file: missing %s", missing);

  CStr dataKey;
  bool haveKey = false;
  if (!userKey->text.IsEmpty() && settingsPassword != nullptr)
    haveKey = DecryptWithPassword(userKey->GetText(), settingsPassword, dataKey) && dataKey.NotEmpty();
  if (!haveKey && !machineKey->text.IsEmpty()) {
    dataKey.Empty();
    haveKey = DecryptWithPassword(machineKey->GetText(), GetMachineKey(), dataKey) && dataKey.NotEmpty();
  }
  if (!haveKey) OV_THROW(xSettingsPasswordInvalid, "Bad user or machine key");

  CStr plain;
  if (!DecryptWithPassword(configData->GetText(), dataKey, plain))
    OV_THROW(xSettingsPasswordInvalid, "Bad settings decryption key");
  text = plain;
  return true;
}

// ---- Text ---------------------------------------------------------------------

bool TamberConfigFile::LoadConfigFromBuffer(CStr& text, GlobalConfig* config, const char* settingsPassword,
                                            bool ignoreKeyErrors, int flags) {
  OV_ASSERT(config != nullptr);
  if (!DecryptLegacyConfig(text, settingsPassword)) Decrypt25Config(text, settingsPassword);

  TXMLDocument document;
  if (document.Parse(text, true) != 1)
    OV_THROW_FORMAT(xCorruptedSettingsData, "Error parsing settings file: %s", document.GetErrorString());
  TXMLElement* root = document.GetRoot();
  if (root == nullptr) return false;

  try {
    config->configEncryptionKey.LoadFromXML(root, nullptr, flags);
  } catch (OVException& e) {
    if (!ignoreKeyErrors) OV_RETHROW(e);
  }
  CStr key = config->configEncryptionKey.GetValue();
  config->LoadFromXML(root, key, flags);
  return true;
}

CStr TamberConfigFile::SaveConfigToBuffer(GlobalConfig* config, int allowUserInteraction, bool protectKey,
                                          bool wrap) {
  OV_ASSERT(config != nullptr);
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "configuration", nullptr, nullptr);
  if (root == nullptr) throw std::bad_alloc();
  const CStr key = config->configEncryptionKey.GetValue();
  if (key.NotEmpty()) {
    config->configEncryptionKey.SaveToXMLProtected(root, nullptr, !protectKey, allowUserInteraction);
  } else {
    // The secrets below are written under the empty key: without its
    // element the next load would keep a new configuration's random key
    // and read every one of them back empty.
    config->configEncryptionKey.SaveToXML(root, nullptr);
  }
  config->SaveToXML(root, key);
  CStr text = document.WriteToString();

  const int securityFlags = config->GetSecurityFlags();
  if (!wrap || (securityFlags & 6) == 0) return text;

  char dataKey[33];
  RandomHexString(dataKey, 32);
  CStr userKey;
  CStr machineKey;
  if (securityFlags & 2) userKey = EncryptWithPassword(dataKey, config->GetSettingsPassword());
  if (securityFlags & 4) machineKey = EncryptWithPassword(dataKey, GetMachineKey());
  CStr configData = EncryptWithPassword(text, dataKey);

  TXMLDocument wrapper;
  TXMLElement* wrapperRoot = wrapper.AddElement(nullptr, "protectedConfig", nullptr, nullptr);
  if (wrapperRoot == nullptr || wrapperRoot->AddChild("userKey", userKey, nullptr) == nullptr ||
      wrapperRoot->AddChild("machineKey", machineKey, nullptr) == nullptr ||
      wrapperRoot->AddChild("configData", configData, nullptr) == nullptr)
    throw std::bad_alloc();
  return wrapper.WriteToString();
}

// ---- Files --------------------------------------------------------------------

bool TamberConfigFile::LoadConfigFromFile(const char* name, GlobalConfig* config, const char* settingsPassword,
                                          bool ignoreKeyErrors, int location) {
  if (!IsKnownLocation(location)) OV_THROW(xInvalidDirectory, "Invalid location");
  CStr path = ResolveFileName(name, location, nullptr);
  SetLastConfigFileName(path);

  CStr text;
  if (!ReadSettingsText(path, text)) {
    if (!FileExistsUTF8(path)) return false;
    OV_THROW(xSettingsDataPermissions, static_cast<const char*>(path));
  }
  if (LoadConfigFromBuffer(text, config, settingsPassword, ignoreKeyErrors, kConfigLoadRenumber)) return true;
  OV_DEBUG_PRINT(3, "Invalid configuration file format: %s", static_cast<const char*>(path));
  return false;
}

void TamberConfigFile::SaveConfigToFile(const char* name, GlobalConfig* config, int allowUserInteraction) {
  CStr path = ResolveFileName(name, kConfigLocationService, nullptr);
  SetLastConfigFileName(path);
  CStr text = SaveConfigToBuffer(config, allowUserInteraction, false, true);

  // Written beside the old file and renamed over it, so that a full disk or
  // a crash in the middle never costs the user the settings they had.
  if (!port::EnsureDirectory(FolderOfPath(path), kSettingsFolderMode) ||
      !port::WriteFileAtomically(path, static_cast<const char*>(text), static_cast<size_t>(text.Len()),
                                 kSettingsFileMode)) {
    int code = errno;
    CStr reason = GetSystemErrorText(code);
    OV_THROW_FORMAT(xFileOpenFailed, "Unable to open settings file: %s (%s - %d)", static_cast<const char*>(path),
                    static_cast<const char*>(reason), code);
  }
}

GlobalConfig* TamberConfigFile::LoadGlobalConfigFromFile(const char* settingsPassword, bool ignoreKeyErrors,
                                                         const char* name) {
  std::unique_ptr<GlobalConfig> config(new GlobalConfig());
  try {
    if (!LoadConfigFromFile(name, config.get(), settingsPassword, ignoreKeyErrors, kConfigLocationService))
      return nullptr;
  } catch (OVException& e) {
    config.reset();
    OV_RETHROW(e);
  }
  return config.release();
}

GlobalConfig* TamberConfigFile::ImportGlobalConfigFromFile(const char* settingsPassword, bool ignoreKeyErrors,
                                                           const char* name) {
  std::unique_ptr<GlobalConfig> config(new GlobalConfig());
  try {
    if (!LoadConfigFromFile(name, config.get(), settingsPassword, ignoreKeyErrors, kConfigLocationUser) &&
        !ImportLegacyConfiguration(kLegacySettingsFileName, kLegacyBackupFileName, name, config.get(),
                                   settingsPassword))
      return nullptr;
  } catch (OVException& e) {
    config.reset();
    OV_RETHROW(e);
  }
  return config.release();
}
