/*
 * Gathers the results of a backup search. OnFile takes a file the walk reports, works out its
 * remote folder and appends a record through AddFile, or notes the file through AddSkip when it
 * cannot be stored. SetCurrentSearch has to come first, since the remote folder is derived from
 * that search's folder and base path. Records and their texts are carved from one pool; pool_ is
 * destroyed before fileList, so the destructor empties the list first. SaveToXML replaces folder
 * texts by table indexes, and LoadFromXML turns them back into pooled texts.
 */
#include "backup/selection/BackupThreadSearchData.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "backup/selection/BackupDirectorySearch.h"
#include "disk/PoolRecord.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/TamberText.h"
#include "foundation/system/TamberTime.h"
#include "foundation/xml/TXMLDocument.h"

namespace {

constexpr int kPoolBlockBytes = 524288;
constexpr char kSearchDataSeparator = BackupDirectorySearch::kLocalSeparator;

// True when path is folder or lies below it. A folder that ends with the
// separator (the root) is a prefix as it stands.
bool IsAtOrBelow(const char* folder, const char* path, char separator) {
  const size_t length = std::strlen(folder);
  if (std::strncmp(folder, path, length) != 0) return false;
  // With "/" and "/etc" the length is 1 and path[1] is 'e', so the test below would refuse a
  // folder that lies under the root.
  if (length > 0 && folder[length - 1] == separator) return true;
  // A prefix match alone is not enough: "/home/ab" starts with "/home/a", but the byte after the
  // prefix is 'b', neither the end nor a separator.
  return path[length] == 0 || path[length] == separator;
}

int64 ReadInt64(const TXMLElement& element, const char* name) {
  return std::strtoll(element.GetAttribute(name, "0"), nullptr, 10);
}

int32 ReadInt32(const TXMLElement& element, const char* name) {
  return static_cast<int32>(std::strtol(element.GetAttribute(name, "0"), nullptr, 10));
}

// The distinct folder texts of a result in order of first use. Consecutive
// files of one folder share one pooled text, so the pointer is tried first.
class StringTable {
 public:
  int IndexOf(const char* text) {
    if (text == lastText_) return lastIndex_;
    // The keys are views into the caller's texts, not copies, so those texts have to stay
    // unchanged while the table is used. A new text gets the slot it is about to fill, a known one
    // keeps its first index.
    auto [it, added] = indexes_.try_emplace(std::string_view(text), static_cast<int>(texts_.size()));
    if (added) texts_.push_back(text);
    lastText_ = text;
    lastIndex_ = it->second;
    return lastIndex_;
  }
  const std::vector<const char*>& Texts() const { return texts_; }

 private:
  std::unordered_map<std::string_view, int> indexes_;
  std::vector<const char*> texts_;
  const char* lastText_ = nullptr;
  int lastIndex_ = 0;
};

}  // namespace

BackupThreadSearchData::BackupThreadSearchData(const std::atomic<int>* cancelFlag)
    : startTime(GetCurrentUnixTime()),
      cancelFlag_(cancelFlag),
      pool_(kPoolBlockBytes),
      lastLocalPath_(TXMLString::kEmpty),
      lastRemotePath_(TXMLString::kEmpty) {}

// The records live in the pool, which frees them all at once.
BackupThreadSearchData::~BackupThreadSearchData() { fileList.RemoveAll(false); }

bool BackupThreadSearchData::AddFile(const char* localPath, const char* remotePath,
                                     const char* filename, int64 fileSize, int64 previousSize,
                                     int64 modifiedTime, int fileStatus, int runValue,
                                     bool runFlag, bool isDirectory) {
  try {
    const char* local = localPath != nullptr ? localPath : "";
    const char* remote = remotePath != nullptr ? remotePath : "";
    // Only the previous file's folder is compared, by content: folders met in the order /a, /b, /a
    // give three copies. The last path changes only after its copy succeeded.
    if (std::strcmp(local, lastLocalPath_) != 0) lastLocalPath_ = DupTextInPool(pool_, local);
    if (std::strcmp(remote, lastRemotePath_) != 0) lastRemotePath_ = DupTextInPool(pool_, remote);
    BackupFile* file = AppendFile(lastLocalPath_, lastRemotePath_, filename);
    file->fileSize = fileSize;
    file->previousSize = previousSize;
    file->modifiedTime = modifiedTime;
    file->fileStatus = fileStatus;
    file->runValue = runValue;
    file->runFlag = runFlag;
    file->isDirectory = isDirectory;
    return true;
  } catch (const std::bad_alloc&) {
    // AppendFile links the record as its last step, so a failure leaves fileList as it was. OnFile
    // turns this false into a skipped entry, which keeps the file from looking absent.
    return false;
  }
}

BackupFile* BackupThreadSearchData::AppendFile(const char* pooledLocalPath,
                                               const char* pooledRemotePath, const char* filename) {
  void* memory = AllocAlignedFromPool(pool_, sizeof(BackupFile), alignof(BackupFile));
  // The parentheses zero the fields. LoadFromXML sets neither runValue, runFlag nor isDirectory
  // and relies on this.
  BackupFile* file = new (memory) BackupFile();
  file->localPath = pooledLocalPath;
  file->remotePath = pooledRemotePath;
  file->filename = DupTextInPool(pool_, filename);
  fileList.AddTail(file);
  return file;
}

bool BackupThreadSearchData::IsStorableName(const char* name) {
  if (name == nullptr) return false;
  // Bytes are read as unsigned: where char is signed, 0xC3, the first byte of many accented
  // letters in UTF-8, would be -61 and fall under the 0x20 limit.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if (*p < 0x20 && *p != '\t' && *p != '\n') return false;
  }
  return IsValidUTF8(name);
}

bool BackupThreadSearchData::MakeRemotePath(const char* localPath, CStr& remotePath) const {
  const BackupDirectoryConfig* directory = currentSearch_->GetDirectory();
  const CStr backupFolder = currentSearch_->GetBackupFolder();
  // Callers must have checked that localPath is at or below the backup folder, or this step could
  // run past the end of the text. With the folder /home/a and base path /Backup/a, /home/a/docs
  // leaves "docs" and gives /Backup/a/docs; the backup folder itself leaves nothing and gives the
  // base path.
  const char* rest = localPath + backupFolder.Len();
  if (*rest == kSearchDataSeparator) ++rest;
  remotePath = directory->basePath.GetValue();
  if (*rest != 0) {
    // A base path set without its closing '/' must not run into the first
    // folder's name.
    if (!remotePath.EndsWithChar('/')) remotePath += '/';
    // Local and remote paths share the '/' separator here, and '\' is an
    // ordinary character of a local name, so the rest is taken unchanged.
    remotePath += rest;
  }
  if (remotePath.EndsWithChar('/')) remotePath.DeleteRight(1);
  // Cutting a longer path would name another file or folder: it is refused.
  return remotePath.Len() < kRemoteFolderBytes;
}

void BackupThreadSearchData::OnFile(const char* directoryPath, TFoundFile* entry, int reason,
                                    bool* stop) {
  // The file at hand is neither recorded nor noted as skipped, so the lists of a cancelled walk
  // are incomplete.
  if (cancelFlag_ != nullptr && cancelFlag_->load(std::memory_order_relaxed) != 0) {
    *stop = true;
    return;
  }
  if (reason != kIncluded) return;
  OV_ASSERT(currentSearch_ != nullptr);
  // Also guards MakeRemotePath, which steps over the folder's length unchecked. A file outside the
  // folder is dropped without a skip record, as is one with another reason above.
  if (!IsAtOrBelow(currentSearch_->GetBackupFolder(), directoryPath, kSearchDataSeparator)) return;

  const CStr localPath = JoinPathWithSeparator(directoryPath, entry->name, false);
  if (!IsStorableName(directoryPath) || !IsStorableName(entry->name)) {
    AddSkip(localPath, false, kSkipNameNotStorable, 0);
    return;
  }
  CStr remoteFolder;
  if (!MakeRemotePath(directoryPath, remoteFolder)) {
    AddSkip(localPath, false, kSkipPathTooLong, 0);
    return;
  }
  if (!AddFile(directoryPath, remoteFolder, entry->name, entry->size, 0, entry->modifiedTime, 1,
               0, false, false)) {
    AddSkip(localPath, false, kSkipNotRecorded, 0);
    return;
  }
  // Added only once the record exists, so a file that ended up in skippedList does not count.
  totalBackupSize += entry->size;
}

void BackupThreadSearchData::OnDirectory(const char* directoryPath, TFoundFile* entry, int reason,
                                         bool* stop) {
  (void)directoryPath;
  (void)entry;
  (void)reason;
  (void)stop;
}

void BackupThreadSearchData::OnSkippedEntry(const char* path, bool isDirectory, int skipReason,
                                            int error, bool* stop) {
  (void)stop;
  AddSkip(path, isDirectory, skipReason, error);
}

void BackupThreadSearchData::AddSkip(const char* localPath, bool isDirectory, int skipReason,
                                     int error) {
  BackupSkippedEntry skipped;
  skipped.localPath = localPath;
  skipped.isDirectory = isDirectory;
  skipped.skipReason = skipReason;
  skipped.error = error;
  // A skip outside the backup folder, or one that comes while no search is set, keeps an empty
  // remotePath and still counts for local lookups.
  if (currentSearch_ != nullptr &&
      IsAtOrBelow(currentSearch_->GetBackupFolder(), localPath, kSearchDataSeparator) &&
      !MakeRemotePath(localPath, skipped.remotePath)) {
    skipped.remotePath.Empty();
  }
  if (error != 0) {
    OV_DEBUG_PRINT(1, "Backup search skipped %s (%s: %s)", localPath, GetSkipReasonText(skipReason),
                   static_cast<const char*>(GetSystemErrorText(error)));
  } else {
    OV_DEBUG_PRINT(1, "Backup search skipped %s (%s)", localPath, GetSkipReasonText(skipReason));
  }
  skippedList.push_back(std::move(skipped));
}

bool BackupThreadSearchData::IsLocalPathSkipped(const char* path) const {
  for (const BackupSkippedEntry& skipped : skippedList) {
    // A skipped folder answers for everything under it, a skipped file only for its exact path.
    // With /data/x skipped as a folder, /data/x/a.txt is reported and /data/xy is not.
    if (skipped.isDirectory ? IsAtOrBelow(skipped.localPath, path, kSearchDataSeparator)
                            : skipped.localPath.Equals(path)) {
      return true;
    }
  }
  return false;
}

bool BackupThreadSearchData::IsRemotePathSkipped(const char* path) const {
  for (const BackupSkippedEntry& skipped : skippedList) {
    // An empty folder text would match each path that begins with '/', so without this test one
    // skipped folder lacking a remote path would report the whole remote disk as skipped.
    if (skipped.remotePath.IsEmpty()) continue;
    if (skipped.isDirectory ? IsAtOrBelow(skipped.remotePath, path, '/')
                            : skipped.remotePath.Equals(path)) {
      return true;
    }
  }
  return false;
}

// ---- XML form -------------------------------------------------------------

void BackupThreadSearchData::SaveToXML(CStr& out) const {
  // Times keep their low 32 bits written unsigned, as every 32-bit time
  // field of ours does, so dates after January 2038 survive the trip.
  out.AppendFormat("<backupThreadSearchData totalBackupSize=\"%I64d\" progress=\"%I64d\" startTime=\"%u\">",
                   static_cast<long long>(totalBackupSize), static_cast<long long>(progress),
                   static_cast<unsigned>(UnixTimeToUInt32(startTime)));
  out += "<fileList>";
  // The table fills while the files are written, so it can only follow them. A first file in /a
  // backed up to /b makes /b index 0 and /a index 1, because the remote text is looked up first.
  StringTable table;
  auto& files = const_cast<TamberList<BackupFile, TNullMutex>&>(fileList);
  for (BackupFile* file = files.GetFirst(); file != nullptr; file = files.GetNext(file)) {
    const int remoteIndex = table.IndexOf(file->remotePath);
    const int localIndex = table.IndexOf(file->localPath);
    out.AppendFormat(
        "<file localPath=\"%d\" remotePath=\"%d\" filename=\"%s\" fileSize=\"%I64d\" "
        "previousSize=\"%I64d\" modifiedTime=\"%u\" fileStatus=\"%d\" />",
        localIndex, remoteIndex, static_cast<const char*>(XMLEncode(file->filename)),
        static_cast<long long>(file->fileSize), static_cast<long long>(file->previousSize),
        static_cast<unsigned>(UnixTimeToUInt32(file->modifiedTime)), file->fileStatus);
  }
  out += "</fileList><strings>";
  for (const char* text : table.Texts()) {
    out += "<s>";
    out += XMLEncode(text);
    out += "</s>";
  }
  out += "</strings></backupThreadSearchData>";
}

void BackupThreadSearchData::LoadFromXML(const TXMLElement* element) {
  const TXMLElement* strings = TXMLElement::FindChild(element, "strings");
  const TXMLElement* files = TXMLElement::FindChild(element, "fileList");
  if (strings == nullptr || files == nullptr) {
    OV_THROW(xXMLParseFailed, "Backup search data without strings or fileList");
  }
  totalBackupSize = ReadInt64(*element, "totalBackupSize");
  progress = ReadInt64(*element, "progress");
  startTime = ParseUInt32Time(element->GetAttribute("startTime", "0"));

  std::vector<const char*> texts;
  auto& stringItems = const_cast<TXMLElement*>(strings)->children;
  for (TXMLElement* item = stringItems.GetFirst(); item != nullptr; item = stringItems.GetNext(item)) {
    // Copied to this object's pool, because the records point at these texts. Position gives the
    // index, so no item may be passed over, not even an empty one.
    texts.push_back(DupTextInPool(pool_, item->GetText()));
  }
  const int64 count = static_cast<int64>(texts.size());
  auto& fileItems = const_cast<TXMLElement*>(files)->children;
  for (TXMLElement* item = fileItems.GetFirst(); item != nullptr; item = fileItems.GetNext(item)) {
    // Read wide, so that a huge number cannot wrap into a valid index.
    const int64 local = ReadInt64(*item, "localPath");
    const int64 remote = ReadInt64(*item, "remotePath");
    // This has to come before the lookups in texts, which are unchecked. With two strings, 0 and 1
    // pass while 2 and -1 throw.
    if (local < 0 || local >= count || remote < 0 || remote >= count) {
      OV_THROW_FORMAT(xXMLParseFailed, "Invalid string array index: %d %d vs %d",
                      static_cast<int>(local), static_cast<int>(remote), static_cast<int>(count));
    }
    BackupFile* file = AppendFile(texts[static_cast<size_t>(local)], texts[static_cast<size_t>(remote)],
                                  item->GetAttribute("filename", ""));
    file->fileSize = ReadInt64(*item, "fileSize");
    file->previousSize = ReadInt64(*item, "previousSize");
    file->modifiedTime = ParseUInt32Time(item->GetAttribute("modifiedTime", "0"));
    file->fileStatus = ReadInt32(*item, "fileStatus");
  }
}
