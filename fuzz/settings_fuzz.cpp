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

CStr FolderText(const BackupDirectoryConfig& folder) {
  TXMLDocument document;
  folder.SaveToXML(document.AddElement(nullptr, "document", nullptr, nullptr), nullptr);
  return document.WriteToString();
}

void Job(const CStr& input) {
  fuzz::CheckRoundTrip(
      "job", input,
      [](const CStr& text) { return std::unique_ptr<BackupJobConfig>(BackupJobConfig::CreateFromXML(text, nullptr, 0)); },
      [](const BackupJobConfig& job) { return job.ToXML(); });
}

void Folder(const CStr& input) {
  fuzz::CheckRoundTrip(
      "folder", input,
      [](const CStr& text) {
        return std::unique_ptr<BackupDirectoryConfig>(BackupDirectoryConfig::CreateFromXML(text, nullptr, 0));
      },
      FolderText);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned selector = fuzz::TakeSelector(data, size, 16);
  const std::string text(reinterpret_cast<const char*>(data), size);
  switch (selector >> 2) {
    case 1:
      Job(fuzz::Parts(data, size).Next().c_str());
      break;
    case 2:
      Folder(fuzz::Parts(data, size).Next().c_str());
      break;
    default:
      Settings(text, (selector & 1) != 0 ? kPassword : nullptr, (selector & 2) != 0);
      break;
  }
  return 0;
}
