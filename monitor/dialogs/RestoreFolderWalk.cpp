#include "monitor/dialogs/RestoreFolderWalk.h"

#include <cstring>

#include "backup/block/RestoreFileList.h"
#include "disk/DirectoryList.h"
#include "disk/OnlineDiskTypes.h"
#include "foundation/errors/OVException.h"
#include "monitor/dialogs/RestoreFileRows.h"

namespace {

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

CStr LocalPathForRestoredFile(const char* localFolder, const char* remoteFolder, const char* remotePath,
                              const char* archivePath, char separator) {
  const size_t archiveLength = std::strlen(archivePath);
  const size_t folderLength = std::strlen(remoteFolder);
  const bool fileArchived = archiveLength > 0 && StartsWith(remotePath, archivePath);
  const bool folderArchived = archiveLength > 0 && StartsWith(remoteFolder, archivePath);
  size_t skip = folderLength;
  if (fileArchived && !folderArchived) {
    skip = archiveLength + folderLength;
  } else if (!fileArchived && folderArchived) {
    skip = folderLength - archiveLength;
  }
  std::string rest = skip < std::strlen(remotePath) ? remotePath + skip : "";
  if (fileArchived) {
    const size_t slash = rest.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    rest = rest.substr(0, nameStart) + static_cast<const char*>(GetArchiveDisplayName(rest.c_str() + nameStart));
  }
  std::string local = localFolder;
  local += rest;
  if (separator != '/') {
    for (char& c : local) {
      if (c == '/') c = separator;
    }
  }
  return CStr(local.c_str());
}

bool RestoreFolderWalk::Add(RestoreFileList& files, const char* localFolder, const char* remoteFolder, int tag,
                            int& fileCount, int64& totalSize) {
  std::string local = localFolder;
  if (!local.empty() && local.back() == separator) local.pop_back();
  std::vector<std::unique_ptr<DirectoryList>> pending;
  try {
    pulse("Getting directory list...");
    pending.push_back(list(remoteFolder));
    while (!pending.empty()) {
      std::unique_ptr<DirectoryList> listing = std::move(pending.back());
      pending.pop_back();
      if (!listing) continue;
      for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
        if (entry->isDirectory) {
          // The version archive is no folder of the disk (the tree never
          // shows it): walking into it from the root would bring back every
          // old version and deleted file beside the current ones, and in the
          // as-of view, whose listings already hold the archived versions,
          // each of them twice.
          const bool archive = archivePath.NotEmpty() && std::strcmp(entry->path, archivePath) == 0;
          if (!archive) pending.push_back(list(entry->path));
          continue;
        }
        const CStr target = LocalPathForRestoredFile(local.c_str(), remoteFolder, entry->path, archivePath, separator);
        const int64 modified = entry->GetModifiedTimeAttr(entry->modifiedTime);
        if (!AddAcceptedRestoreFile(files, entry->path, target, false, entry->hasResourceFork, modified,
                                    isLocalRestore, entry->fileSize, tag)) {
          refused.push_back(entry->path);
          continue;
        }
        totalSize += entry->fileSize;
        ++fileCount;
        if (fileCount % 50 == 0) {
          CStr text;
          text.Format("%d files: %.40s...", fileCount, entry->path);
          if (!pulse(text)) {
            files.RemoveFilesWithTag(tag);
            return false;
          }
        }
      }
    }
  } catch (OVException& error) {
    error.AddContext(__FILE__, __LINE__, "OVMNetworkDriveRestoreDialog::AddFolderToRestoreList");
    throw;
  }
  return true;
}

bool ThrottledPulse::Pulse(const char* text, Clock::time_point now) {
  if (shownOnce_ && now - shown_ < interval_) return true;
  shownOnce_ = true;
  shown_ = now;
  return show_(text);
}
