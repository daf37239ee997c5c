// The service's settings file "orvane-settings.xml": finding it, reading and
// writing it, numbered backup copies, the password-protected form, and the
// configuration as text for the XML-RPC channel.
//
// Locations. A relative file name is looked for first beside the program
// (portable installations keep their settings there); when no such file
// exists it lives in the folder of its location:
//   kConfigLocationUser (1):    the per-user settings folder
//                               (GetUserAppDataDirectory);
//   kConfigLocationService (2): the common application-data folder
//                               (GetCommonAppDataDirectory).
// An absolute name (the portable path of the process options) is used as it
// is.
//
// Forms of the file:
//   plain      root "configuration": "configEncryptionKey" (the key of every
//              secret value, in plain text unless a protected key is asked
//              for), then the "GlobalConfig" element;
//   protected  root "protectedConfig": "userKey", "machineKey", "configData",
//              written when the configuration's securityFlags has 2 (a copy
//              of the data key under the settings password) or 4 (a copy
//              under the machine key); the data key is new at every save;
//   legacy     "PROTECT-<tag>:<cipher text>" (read only).
//
// Files are written whole through a temporary file that is flushed and
// renamed over the old one (port/AtomicFile.h), with mode 0600 in a folder
// made 0700 when it is missing: a failed save reports xFileOpenFailed and
// leaves the previous file untouched.
//
// Thread rule: the operations take no locks of their own; the manager
// serialises loads and saves of the service's file. The last file name is
// safe to read from any thread.
#pragma once

#include "foundation/strings/CStr.h"

class GlobalConfig;

// Where a relative settings file name is resolved.
inline constexpr int kConfigLocationUser = 1;
inline constexpr int kConfigLocationService = 2;

// The service's settings file and the older per-user files it replaced.
inline constexpr const char kSettingsFileName[] = "orvane-settings.xml";
inline constexpr const char kLegacySettingsFileName[] = "orvane-settings.ini";
inline constexpr const char kLegacyBackupFileName[] = "orvane-backup.xml";

class TamberConfigFile {
 public:
  TamberConfigFile() = delete;

  // The path that name stands for in location; besideProgram (may be null)
  // tells whether it is the existing file beside the program. Throws
  // xInvalidDirectory (14) "Invalid location" for a location other than 1 or
  // 2, and xInvalidFilename (13) when the path would exceed 1023 bytes.
  static CStr ResolveFileName(const char* name, int location, bool* besideProgram);

  // Whether the file that name resolves to in location exists. Throws as
  // ResolveFileName.
  static bool Exists(const char* name, int location);

  // Copies the service's file name to the first free name + "-backup-N"
  // (N = 0, 1, 2, ...; a gap is filled first). Copies are never removed. A
  // missing file copies nothing. Throws xConfigBackupFailed (174) "Unable to
  // backup configuration file" when the copy cannot be made.
  static void BackupConfigFile(const char* name);

  // Loads config from the file that name resolves to in location (flags 1:
  // every bucket, job and folder gets a new identifier). False when the file
  // does not exist or holds no document. Throws xInvalidDirectory (14) for a
  // bad location, xSettingsDataPermissions (31) for a file that exists but
  // cannot be read, and what LoadConfigFromBuffer throws. A failed load may
  // leave config partly loaded.
  static bool LoadConfigFromFile(const char* name, GlobalConfig* config, const char* settingsPassword,
                                 bool ignoreKeyErrors, int location);

  // Loads config from a settings text in any of the three forms; a protected
  // text is replaced by its plain form. flags go to the items' LoadFromXML
  // (0 keeps the identifiers of buckets and jobs). With ignoreKeyErrors a
  // configuration key that cannot be unprotected is skipped (the key stays as
  // it was). Throws xSettingsPasswordInvalid (75) when a protected text does
  // not open, xCorruptedSettingsData (30) "Error parsing settings file: %s"
  // when the text is not XML or a protected text lacks a part, and the
  // protected key's xSettingsDecryptionFailed (40) without ignoreKeyErrors.
  static bool LoadConfigFromBuffer(CStr& text, GlobalConfig* config, const char* settingsPassword,
                                   bool ignoreKeyErrors, int flags);

  // The settings text of config: the plain form, with the configuration key
  // protected when protectKey is set, wrapped in the protected form when
  // wrap is set and securityFlags asks for it. Throws xSettingsEncryption-
  // Failed (41) when the key cannot be protected.
  static CStr SaveConfigToBuffer(GlobalConfig* config, int allowUserInteraction, bool protectKey, bool wrap);

  // Writes the settings text (key in plain text, protected form when
  // securityFlags asks for it) to the file that name resolves to in the
  // service location. Throws xFileOpenFailed (15) "Unable to open settings
  // file: %s (%s - %d)" when it cannot be written; the old file then stays.
  static void SaveConfigToFile(const char* name, GlobalConfig* config, int allowUserInteraction);

  // A new configuration (owned by the caller) loaded from the service
  // location, or null when the file is absent or holds no document.
  // Exceptions of the load propagate; the configuration is deleted then.
  static GlobalConfig* LoadGlobalConfigFromFile(const char* settingsPassword, bool ignoreKeyErrors,
                                                const char* name);

  // A new configuration (owned by the caller) from the user location: the
  // settings file, else the older "orvane-settings.ini" and
  // "orvane-backup.xml"; null when neither is there. Exceptions propagate;
  // the configuration is deleted then.
  static GlobalConfig* ImportGlobalConfigFromFile(const char* settingsPassword, bool ignoreKeyErrors,
                                                  const char* name);

  // Builds config from the older settings files (LegacySettingsImport.cpp).
  // False when the older settings file cannot be opened. Throws
  // xSettingsPasswordInvalid (75) when a protected older settings text does
  // not open with startupPassword.
  static bool ImportLegacyConfiguration(const char* iniName, const char* backupName, const char* settingsName,
                                        GlobalConfig* config, const char* startupPassword);

  // The path of the last load or save (at most 1023 bytes; longer paths are
  // cut). Any thread.
  static void SetLastConfigFileName(const char* path);
  static CStr GetLastConfigFileName();
};

// Opens a protected settings text: false (text unchanged) when text is not a
// "protectedConfig" document; true with text replaced by the plain form.
// Throws xCorruptedSettingsData (30) "Error parsing settings file: missing
// %s" when one of its three children is missing, xSettingsPasswordInvalid
// (75) "Bad user or machine key" when neither key copy opens, "Bad settings
// decryption key" when the data does not decrypt.
bool Decrypt25Config(CStr& text, const char* settingsPassword);

// Opens a legacy protected text ("PROTECT-<tag>:..."); "PROTECT-STARTUP:"
// texts need startupPassword. False (text unchanged) for any other text;
// true with text replaced by the plain text. Throws
// xSettingsPasswordInvalid (75) when it does not decrypt.
bool DecryptLegacyConfig(CStr& text, const char* startupPassword);

// The password of the legacy protected form without a startup password: 32
// hexadecimal characters, the same in every build.
CStr GetLegacySettingsKey();

// The text of a settings file as text-mode reading gives it: CR LF becomes
// LF. False when the file cannot be opened or read (errno set).
bool ReadSettingsText(const char* path, CStr& text);
