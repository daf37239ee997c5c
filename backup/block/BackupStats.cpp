/*
 * Carries the vault usage counters across as one backupStats XML element and reads them back.
 * Writer and reader share only the attribute names, so a name changed in one but not the other
 * makes that counter read as 0.
 */
#include "backup/block/BackupStats.h"

#include <cstdlib>

#include "foundation/strings/CStr.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

// Base-10; text that is not a number reads as 0, and one beyond 64 bits as
// the nearest 64-bit value, so outside text never overflows.
int64 ReadNumber(const TXMLElement* element, const char* name) {
  // The default "0" covers a missing attribute; digits before other text still count, so "12x"
  // gives 12.
  return strtoll(element->GetAttribute(name, "0"), nullptr, 10);
}

}  // namespace

void BackupStats::SerializeTo(CStr& out) const {
  // Arguments match by position: two 32-bit counts for %d, then five 64-bit sizes for %I64d.
  out.AppendFormat(
      "<backupStats currentBackupFiles='%d' oldBackupFiles='%d' currentBackupTotalSize='%I64d' "
      "oldBackupTotalSize='%I64d' currentBackupBlockSize='%I64d' oldBackupBlockSize='%I64d' garbageSize='%I64d'  />",
      currentBackupFiles, oldBackupFiles, currentBackupTotalSize, oldBackupTotalSize, currentBackupBlockSize,
      oldBackupBlockSize, garbageSize);
}

void BackupStats::DeserializeFrom(const TXMLElement* element) {
  const TXMLElement* stats = TXMLElement::FindChild(element, "backupStats");
  if (stats == nullptr) return;
  currentBackupFiles = static_cast<int32>(ReadNumber(stats, "currentBackupFiles"));
  oldBackupFiles = static_cast<int32>(ReadNumber(stats, "oldBackupFiles"));
  currentBackupTotalSize = ReadNumber(stats, "currentBackupTotalSize");
  oldBackupTotalSize = ReadNumber(stats, "oldBackupTotalSize");
  currentBackupBlockSize = ReadNumber(stats, "currentBackupBlockSize");
  oldBackupBlockSize = ReadNumber(stats, "oldBackupBlockSize");
  garbageSize = ReadNumber(stats, "garbageSize");
}

// Copies the header's initial values, so a new field with an initialiser is reset too.
void BackupStats::Clear() { *this = BackupStats(); }
