// The settings file in each of its forms (plain, password-protected
// wrapper, legacy "PROTECT-" text) and the job and folder records the
// monitor and the service exchange as XML.
//
// Input: selector byte, text. Selector bit 0: a settings password is given;
// bit 1: key errors are ignored; bits 2-3: which reader (settings, job,
// folder). Checked beyond the sanitizers: settings that load are saved in a
// form that loads again, plain and protected (secrets get a fresh salt and
// folders fresh numbers at every save, so the texts are not compared); a job
// or folder record that reads is written and read back to the same text.
#include <memory>
#include <string>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

constexpr const char* kPassword = "fuzz-password";

// Loads text into a new configuration; null when the load refuses it.
std::unique_ptr<GlobalConfig> Load(CStr text, const char* password, bool ignoreKeyErrors) {
  auto config = std::make_unique<GlobalConfig>();
  if (!TamberConfigFile::LoadConfigFromBuffer(text, config.get(), password, ignoreKeyErrors, 0)) return nullptr;
  return config;
}

void Settings(const std::string& input, const char* password, bool ignoreKeyErrors) {
  std::unique_ptr<GlobalConfig> config;
  try {
    config = Load(fuzz::BytesToCStr(input), password, ignoreKeyErrors);
  } catch (OVException&) {
    return;
  }
  if (!config) return;

  // What the service would write next must load at its next start.
  const CStr saved = TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, false);
  std::unique_ptr<GlobalConfig> reloaded;
  try {
    reloaded = Load(saved, nullptr, false);
  } catch (OVException& e) {
    fuzz::Fail("saved settings do not load: %s\n%s", static_cast<const char*>(e.GetChainText()),
               static_cast<const char*>(saved));
  }
  FUZZ_CHECK(reloaded != nullptr, "saved settings hold no document");
  // The protected form under the settings password opens with it.
  reloaded->securityFlags.SetValue(2);
  const CStr wrapped = TamberConfigFile::SaveConfigToBuffer(reloaded.get(), 0, false, true);
  try {
    FUZZ_CHECK(Load(wrapped, reloaded->GetSettingsPassword(), false) != nullptr, "protected settings hold nothing");
  } catch (OVException& e) {
    fuzz::Fail("protected settings do not open: %s", static_cast<const char*>(e.GetChainText()));
  }
}

void Job(const std::string& input) {
  std::unique_ptr<BackupJobConfig> job;
  try {
    job.reset(BackupJobConfig::CreateFromXML(input.c_str(), nullptr, 0));
  } catch (OVException&) {
    return;
  }
  const CStr first = job->ToXML();
  std::unique_ptr<BackupJobConfig> back;
  try {
    back.reset(BackupJobConfig::CreateFromXML(first, nullptr, 0));
  } catch (OVException& e) {
    fuzz::Fail("a written job does not read: %s\n%s", static_cast<const char*>(e.GetChainText()),
               static_cast<const char*>(first));
  }
  const CStr second = back->ToXML();
  std::unique_ptr<BackupJobConfig> again(BackupJobConfig::CreateFromXML(second, nullptr, 0));
  FUZZ_CHECK(again->ToXML().EqualsCStr(second), "a written job reads differently:\n%s",
             static_cast<const char*>(second));
}

CStr FolderText(const BackupDirectoryConfig& folder) {
  TXMLDocument document;
  folder.SaveToXML(document.AddElement(nullptr, "document", nullptr, nullptr), nullptr);
  return document.WriteToString();
}

void Folder(const std::string& input) {
  std::unique_ptr<BackupDirectoryConfig> folder;
  try {
    folder.reset(BackupDirectoryConfig::CreateFromXML(input.c_str(), nullptr, 0));
  } catch (OVException&) {
    return;
  }
  const CStr first = FolderText(*folder);
  std::unique_ptr<BackupDirectoryConfig> back;
  try {
    back.reset(BackupDirectoryConfig::CreateFromXML(first, nullptr, 0));
  } catch (OVException& e) {
    fuzz::Fail("a written folder does not read: %s\n%s", static_cast<const char*>(e.GetChainText()),
               static_cast<const char*>(first));
  }
  const CStr second = FolderText(*back);
  std::unique_ptr<BackupDirectoryConfig> again(BackupDirectoryConfig::CreateFromXML(second, nullptr, 0));
  FUZZ_CHECK(FolderText(*again).EqualsCStr(second), "a written folder reads differently:\n%s",
             static_cast<const char*>(second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 16);
  const std::string text(reinterpret_cast<const char*>(data), size);
  switch (selector >> 2) {
    case 1:
      Job(fuzz::Parts(data, size).Next());
      break;
    case 2:
      Folder(fuzz::Parts(data, size).Next());
      break;
    default:
      Settings(text, (selector & 1) != 0 ? kPassword : nullptr, (selector & 2) != 0);
      break;
  }
  return 0;
}
