// The import of an older version's settings: "orvane-settings.ini" (key =
// value lines, possibly protected as a whole or per value) and
// "orvane-backup.xml" (the folders and schedule of its one backup job).
//
// Input: selector byte (bit 0: a startup password is given), the .ini text
// NUL the backup document. Both become the files of the user's settings
// folder and go through the whole import, and each through its own reader.
// Checked beyond the sanitizers: an imported configuration is saved in a
// form that loads.
#include <filesystem>
#include <memory>
#include <string>

#include "config/BackupJobConfig.h"
#include "config/LegacySettingsImport.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

void WriteUserFile(const char* name, const std::string& text) {
  const std::string path(TamberConfigFile::ResolveFileName(name, kConfigLocationUser, nullptr));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string written = fuzz::WriteRunFile(name, text);
  std::filesystem::rename(written, path);
}

void Readers(const std::string& ini, const std::string& backup) {
  OVConfiguration legacy;
  try {
    legacy.LoadSettingsFromString(ini.c_str());
  } catch (OVException&) {
  }
  TXMLDocument document;
  if (document.Parse(backup.c_str(), true) != 1) return;
  CStr defaultBucket;
  int speedLimit = 0;
  std::unique_ptr<BackupJobConfig> job;
  try {
    job.reset(ImportLegacyBackupConfiguration(document, defaultBucket, speedLimit));
  } catch (OVException&) {
  }
}

void Import(const std::string& ini, const std::string& backup, const char* password) {
  WriteUserFile(kLegacySettingsFileName, ini);
  WriteUserFile(kLegacyBackupFileName, backup);
  const std::string settingsPath = fuzz::WriteRunFile("imported-settings.xml", "");
  GlobalConfig config;
  try {
    if (!TamberConfigFile::ImportLegacyConfiguration(kLegacySettingsFileName, kLegacyBackupFileName,
                                                     settingsPath.c_str(), &config, password))
      return;
  } catch (OVException&) {
    return;
  }
  CStr saved = TamberConfigFile::SaveConfigToBuffer(&config, 0, false, false);
  GlobalConfig reloaded;
  try {
    FUZZ_CHECK(TamberConfigFile::LoadConfigFromBuffer(saved, &reloaded, nullptr, false, 0),
               "imported settings, saved, hold no document");
  } catch (OVException& e) {
    fuzz::Fail("imported settings, saved, do not load: %s\n%s", static_cast<const char*>(e.GetChainText()),
               static_cast<const char*>(saved));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 2);
  fuzz::Parts parts(data, size);
  const std::string ini = parts.Next();
  const std::string backup = parts.Next();
  Readers(ini, backup);
  Import(ini, backup, selector != 0 ? "fuzz-password" : nullptr);
  return 0;
}
