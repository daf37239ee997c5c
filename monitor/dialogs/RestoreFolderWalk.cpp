#include "monitor/dialogs/RestoreFolderWalk.h"

#include <cstring>
#include <deque>
#include <future>
#include <string>

#include "backup/block/RestoreFileList.h"
#include "disk/DirectoryList.h"
#include "disk/OnlineDiskTypes.h"
#include "foundation/errors/OVException.h"
#include "monitor/dialogs/RestoreFileRows.h"

namespace {

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

using ListFunction = std::function<std::unique_ptr<DirectoryList>(const char* path)>;

// The subfolders of one listing, listed up to `limit` at a time in the
// order queued and taken in that order. Leaving the scope waits for the
// listings still under way: they use the caller's callback.
class ListingsAhead {
 public:
  ListingsAhead(const ListFunction& list, int limit) : list_(list), limit_(limit) {}
  ~ListingsAhead() {
    for (std::future<std::unique_ptr<DirectoryList>>& running : running_) running.wait();
  }
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;

  void Queue(const char* path) { queued_.emplace_back(path); }

  // The next queued folder's listing, or its failure thrown.
  std::unique_ptr<DirectoryList> Next() {
    StartUpToLimit();
    std::future<std::unique_ptr<DirectoryList>> next = std::move(running_.front());
    running_.pop_front();
    std::unique_ptr<DirectoryList> listing = next.get();
    // The next one starts as this one is taken: `limit` stay under way
    // while the walk adds this folder's files.
    StartUpToLimit();
    return listing;
  }

 private:
  void StartUpToLimit() {
    while (static_cast<int>(running_.size()) < limit_ && !queued_.empty()) {
      running_.push_back(std::async(std::launch::async, [list = &list_, path = std::move(queued_.front())] {
        return (*list)(path.c_str());
      }));
      queued_.pop_front();
    }
  }

  const ListFunction& list_;
  const int limit_;
  std::deque<std::string> queued_;
  std::deque<std::future<std::unique_ptr<DirectoryList>>> running_;
};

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
      // The version archive is no folder of the disk (the tree never shows
      // it): walking into it from the root would bring back every old
      // version and deleted file beside the current ones, and in the as-of
      // view, whose listings already hold the archived versions, each of
      // them twice.
      auto walked = [this](const DirectoryEntry* entry) {
        return entry->isDirectory && !(archivePath.NotEmpty() && std::strcmp(entry->path, archivePath) == 0);
      };
      ListingsAhead ahead(list, listingsAhead);
      if (listingsAhead > 1) {
        for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
          if (walked(entry)) ahead.Queue(entry->path);
        }
      }
      for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->GetNext(entry)) {
        if (entry->isDirectory) {
          if (walked(entry)) pending.push_back(listingsAhead > 1 ? ahead.Next() : list(entry->path));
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
