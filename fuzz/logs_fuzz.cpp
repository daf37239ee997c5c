// The backup history ("backuplog.csv") and operation log lines the logger
// reads back for the log viewer, and their XML-RPC forms.
//
// Input: history file NUL operation log file. Checked beyond the
// sanitizers: the entries read are written by the logger and read back the
// same (after one round, which fills empty fields), and they travel through
// their XML-RPC forms unchanged.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "config/TamberLogger.h"
#include "foundation/strings/TamberText.h"
#include "foundation/xml/TXMLDocument.h"
#include "fuzz/support/FuzzSupport.h"
#include "rpc/TXRStruct.h"

namespace {

std::string FreshFolder(const char* name) {
  const std::string folder = fuzz::RunPath(name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Whether a text crosses an XML form unchanged: XML escaping takes bytes
// that are not UTF-8 for the legacy code page and replaces the control
// characters XML cannot hold (and a CR LF pair becomes a line feed), by
// design.
bool TravelsInXML(const char* text) {
  for (const char* p = text; *p != 0; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 && *p != '\t' && *p != '\n') return false;
  return IsValidUTF8(text);
}

bool SameText(const char* a, const char* b) { return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0; }

bool SameOperation(const _OperationInfo* a, const _OperationInfo* b) {
  return a->opType == b->opType && SameText(a->bucket, b->bucket) && SameText(a->remotePath, b->remotePath) &&
         a->fileSize == b->fileSize && a->amountTransferred == b->amountTransferred &&
         a->startTime == b->startTime && a->duration == b->duration && SameText(a->result, b->result) &&
         SameText(a->details, b->details);
}

bool SameOperations(OperationLog& a, OperationLog& b) {
  if (a.GetCount() != b.GetCount()) return false;
  _OperationInfo* y = b.GetFirst();
  for (_OperationInfo* x = a.GetFirst(); x != nullptr; x = a.GetNext(x), y = b.GetNext(y)) {
    if (!SameOperation(x, y)) {
      a.EndIteration();
      b.EndIteration();
      return false;
    }
  }
  return true;
}

bool SameHistoryEntry(const _BackupLog* a, const _BackupLog* b) {
  return a->backupID == b->backupID && a->startTime == b->startTime && a->duration == b->duration &&
         std::strcmp(a->bucket, b->bucket) == 0 && a->totalFileCount == b->totalFileCount &&
         a->totalBackupSize == b->totalBackupSize && a->backupFileCount == b->backupFileCount &&
         a->backupFileSize == b->backupFileSize && a->errorCount == b->errorCount &&
         std::strcmp(a->result, b->result) == 0 && std::strcmp(a->jobName, b->jobName) == 0 &&
         a->vaultBackupID == b->vaultBackupID;
}

// The operations of log written by a logger of its own and read back.
std::unique_ptr<OperationLog> RewriteOperations(OperationLog& log, const char* folderName) {
  TamberLogger writer(TamberLogger::kNeverExpire);
  writer.SetLogDirectory(FreshFolder(folderName).c_str());
  const int id = writer.StartBackupLog();
  FUZZ_CHECK(id > 0, "no operation log could be started");
  for (_OperationInfo* info = log.GetFirst(); info != nullptr; info = log.GetNext(info)) {
    writer.LogOperation(id, info->opType, info->bucket, info->remotePath, info->fileSize, info->amountTransferred,
                        info->startTime, info->duration, info->result, info->details);
  }
  return std::unique_ptr<OperationLog>(writer.LoadBackupOperationLog(id));
}

std::unique_ptr<BackupLogList> RewriteHistory(BackupLogList& history, const char* folderName) {
  TamberLogger writer(TamberLogger::kNeverExpire);
  writer.SetLogDirectory(FreshFolder(folderName).c_str());
  for (_BackupLog* entry = history.GetFirst(); entry != nullptr; entry = history.GetNext(entry)) {
    writer.LogBackupResult(entry->backupID, entry->startTime, entry->duration, entry->bucket, entry->totalFileCount,
                           entry->totalBackupSize, entry->backupFileCount, entry->backupFileSize, entry->errorCount,
                           entry->result, entry->jobName, entry->vaultBackupID);
  }
  return std::unique_ptr<BackupLogList>(writer.LoadBackupLog());
}

void Operations(TamberLogger& reader) {
  std::unique_ptr<OperationLog> read(reader.LoadOperationLog("backup-1.csv"));
  std::unique_ptr<OperationLog> second = RewriteOperations(*read, "operations-2");
  std::unique_ptr<OperationLog> third = RewriteOperations(*second, "operations-3");
  FUZZ_CHECK(SameOperations(*second, *third), "operation lines read back differently");

  for (_OperationInfo* info = second->GetFirst(); info != nullptr; info = second->GetNext(info)) {
    if (!TravelsInXML(info->bucket) || !TravelsInXML(info->remotePath) || !TravelsInXML(info->result) ||
        !TravelsInXML(info->details)) {
      second->EndIteration();
      return;
    }
  }
  CStr text;
  second->SerializeTo(text);
  TXMLDocument document;
  FUZZ_CHECK(document.Parse(text, false) == 1, "the operation log's XML form does not parse: %s",
             document.GetErrorString());
  OperationLog back;
  back.DeserializeFrom(document.GetRoot());
  FUZZ_CHECK(SameOperations(*second, back), "the operation log's XML form reads differently");
}

void History(TamberLogger& reader) {
  std::unique_ptr<BackupLogList> read(reader.LoadBackupLog());
  if (!read) return;
  std::unique_ptr<BackupLogList> second = RewriteHistory(*read, "history-2");
  // Nothing written leaves no history file at all.
  if (!second) {
    FUZZ_CHECK(read->GetCount() == 0, "a written history does not read");
    return;
  }
  std::unique_ptr<BackupLogList> third = RewriteHistory(*second, "history-3");
  FUZZ_CHECK(third != nullptr && third->GetCount() == second->GetCount(), "history lines get lost");
  _BackupLog* y = third->GetFirst();
  for (_BackupLog* x = second->GetFirst(); x != nullptr; x = second->GetNext(x), y = third->GetNext(y))
    FUZZ_CHECK(SameHistoryEntry(x, y), "history line %d reads back differently", x->backupID);

  // The struct form carries all but the total size and the vault's backup
  // id, and the bucket cut to 64 bytes.
  for (_BackupLog* entry = second->GetFirst(); entry != nullptr; entry = second->GetNext(entry)) {
    if (!TravelsInXML(entry->bucket) || !TravelsInXML(entry->result) || !TravelsInXML(entry->jobName)) continue;
    std::unique_ptr<TXRStruct> members(TamberLogger::BackupLogToStruct(*entry));
    TXRStruct back;
    back.DeserializeFrom(members->ToString());
    std::unique_ptr<_BackupLog> copy(TamberLogger::BackupLogFromStruct(back));
    copy->totalBackupSize = entry->totalBackupSize;
    copy->vaultBackupID = entry->vaultBackupID;  // not carried either
    FUZZ_CHECK(std::strncmp(copy->bucket, entry->bucket, std::strlen(copy->bucket)) == 0,
               "the struct form changes the bucket");
    std::memcpy(copy->bucket, entry->bucket, sizeof copy->bucket);
    FUZZ_CHECK(SameHistoryEntry(entry, copy.get()), "the struct form of history line %d reads differently",
               entry->backupID);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  const std::string folder = FreshFolder("logs");
  std::filesystem::rename(fuzz::WriteRunFile("history", parts.Next()), folder + "/backuplog.csv");
  std::filesystem::rename(fuzz::WriteRunFile("operations", parts.Next()), folder + "/backup-1.csv");
  // A reading logger, as the service host makes one for a monitor.
  TamberLogger reader(0);
  reader.SetLogDirectory(folder.c_str());
  Operations(reader);
  History(reader);
  return 0;
}
