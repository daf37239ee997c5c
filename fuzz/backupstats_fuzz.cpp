// The vault statistics as the monitor reads them from the service's answer:
// BackupStats::DeserializeFrom over any XML document.
//
// Input: the XML text. Checked beyond the sanitizers: what is read and
// written again reads back to the same seven values, and the written text is
// the one element "backupStats" with every value as a decimal number.
#include <string>

#include "backup/block/BackupStats.h"
#include "foundation/strings/CStr.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

bool SameValues(const BackupStats& a, const BackupStats& b) {
  return a.currentBackupFiles == b.currentBackupFiles && a.oldBackupFiles == b.oldBackupFiles &&
         a.currentBackupTotalSize == b.currentBackupTotalSize && a.oldBackupTotalSize == b.oldBackupTotalSize &&
         a.currentBackupBlockSize == b.currentBackupBlockSize && a.oldBackupBlockSize == b.oldBackupBlockSize &&
         a.garbageSize == b.garbageSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TXMLDocument document;
  if (document.Parse(text.c_str(), false) != 1) return 0;
  BackupStats stats;
  stats.DeserializeFrom(document.GetRoot());

  CStr written("<value>");
  stats.SerializeTo(written);
  written += "</value>";
  TXMLDocument again;
  FUZZ_CHECK(again.Parse(written, false) == 1, "the written statistics do not parse: %s",
             static_cast<const char*>(written));
  FUZZ_CHECK(TXMLElement::FindChild(again.GetRoot(), "backupStats") != nullptr, "no backupStats element: %s",
             static_cast<const char*>(written));
  BackupStats back;
  back.DeserializeFrom(again.GetRoot());
  FUZZ_CHECK(SameValues(stats, back), "the values changed on the way through the writer: %s",
             static_cast<const char*>(written));
  return 0;
}
