#include "sync/CloudSyncFsEventsMonitor.h"

#include <algorithm>

#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "sync/SyncUtil.h"

namespace {

CStr WithoutTrailing(const char* text, char c) {
  CStr out(text != nullptr ? text : "");
  // The root "/" stays: without it a local root would become "".
  while (out.Len() > 1 && out.LastChar() == c) out.Truncate(out.Len() - 1);
  return out;
}

}  // namespace

CloudSyncFsEventsMonitor::CloudSyncFsEventsMonitor(IVigiloBridgeHost* hostIn) : host(hostIn) {
  if (host == nullptr) OV_THROW(xAssertFailed, "orvaneDiskManager");
}

CloudSyncFsEventsMonitor::~CloudSyncFsEventsMonitor() { StopAll(); }

// The disks' observer lists are taken outside the monitor's lock: a disk
// holds its list while it notifies, and OnEvent then takes the monitor's
// lock, so taking them the other way round here could deadlock.

void CloudSyncFsEventsMonitor::StartWatching(BucketConfig* bucket) {
  if (bucket == nullptr) OV_THROW(xAssertFailed, "bucket != NULL");
  const int bucketID = bucket->bucketID.GetValue();
  bool watched = false;
  {
    TAutoLock hold(&lock);
    // Watching a disk again replaces its folders: kept twice, every change
    // would reach the sync manager twice.
    std::erase_if(watchFolders, [&](const auto& folder) { return folder->bucketID == bucketID; });
    for (BackupDirectoryConfig* folder = bucket->syncConfig.GetFirst(); folder != nullptr;
         folder = bucket->syncConfig.GetNext(folder)) {
      auto watchFolder = std::make_unique<CloudSyncFsEventsWatchFolder>();
      watchFolder->bucketID = bucketID;
      watchFolder->localRoot = WithoutTrailing(folder->directoryName.GetValue(), '/');
      CStr remoteRoot(folder->basePath.GetValue());
      while (remoteRoot.LastChar() == '/') remoteRoot.Truncate(remoteRoot.Len() - 1);
      watchFolder->remoteRoot = remoteRoot;
      watchFolders.push_back(std::move(watchFolder));
      watched = true;
    }
  }
  if (watched) {
    host->AddFileChangeObserver(bucketID, this);
  } else {
    host->RemoveFileChangeObserver(bucketID, this);
  }
}

void CloudSyncFsEventsMonitor::StopWatching(BucketConfig* bucket) {
  if (bucket == nullptr) OV_THROW(xAssertFailed, "bucket != NULL");
  const int bucketID = bucket->bucketID.GetValue();
  {
    TAutoLock hold(&lock);
    std::erase_if(watchFolders, [&](const auto& folder) { return folder->bucketID == bucketID; });
  }
  host->RemoveFileChangeObserver(bucketID, this);
}

void CloudSyncFsEventsMonitor::StopAll() {
  if (IsRunning()) StopAndWait();
  host->RemoveFileChangeObserverFromAll(this);
  TAutoLock hold(&lock);
  watchFolders.clear();
}

std::vector<CloudSyncFsEventsWatchFolder> CloudSyncFsEventsMonitor::GetWatchFolders() {
  TAutoLock hold(&lock);
  std::vector<CloudSyncFsEventsWatchFolder> out;
  for (const auto& folder : watchFolders) out.push_back(*folder);
  return out;
}

void CloudSyncFsEventsMonitor::OnEvent(void* context, FileChangeEvent* eventIn) {
  std::unique_ptr<FileChangeEvent> event(eventIn);
  if (event == nullptr || SyncUtil::IsSyncTempFile(event->path)) return;
  const int bucketID = static_cast<int>(reinterpret_cast<intptr_t>(context));
  std::vector<SyncFileSystemEvent> found;
  {
    TAutoLock hold(&lock);
    for (const auto& folder : watchFolders) {
      if (folder->bucketID == bucketID) ConvertForFolder(*folder, *event, &found);
    }
  }
  // Observers are called without the monitor's lock: the manager, which
  // holds its own lock while it starts and stops watching, looks the disk
  // up from here.
  for (const SyncFileSystemEvent& out : found) NotifyObservers(out);
}

void CloudSyncFsEventsMonitor::ConvertForFolder(const CloudSyncFsEventsWatchFolder& folder,
                                                const FileChangeEvent& event, std::vector<SyncFileSystemEvent>* found) {
  // Both tests need '/' or the end after the root, and names that can be
  // local names: RemoteToLocalPath refuses the rest.
  CStr localPath;
  CStr oldLocalPath;
  const bool inside = SyncUtil::RemoteToLocalPath(folder.localRoot, folder.remoteRoot, event.path, localPath);
  const bool cameFromInside = event.action == FileChangeEvent::kMoved && event.sourcePath.NotEmpty() &&
                              SyncUtil::RemoteToLocalPath(folder.localRoot, folder.remoteRoot, event.sourcePath, oldLocalPath);
  if (inside) {
    SyncFileSystemEvent out;
    out.bucketID = folder.bucketID;
    out.recursive = event.action == FileChangeEvent::kChanged ? 1 : 0;
    out.fse = event.kind;
    out.action = event.action;
    out.side = kSyncSideRemote;
    out.localPath = localPath;
    out.remotePath = event.path;
    if (event.action == FileChangeEvent::kMoved) {
      // The former path is a disk path whichever side made the move, so
      // both origins are placed against the remote root.
      if (cameFromInside) {
        out.oldLocalPath = oldLocalPath;
        out.oldRemotePath = event.sourcePath;
      } else {
        out.action = kSyncActionAdded;
      }
    }
    found->push_back(out);
  } else if (cameFromInside) {
    SyncFileSystemEvent out;
    out.bucketID = folder.bucketID;
    out.recursive = 0;
    out.fse = event.kind;
    out.action = kSyncActionRemoved;
    out.side = kSyncSideRemote;
    out.localPath = oldLocalPath;
    out.remotePath = event.sourcePath;
    found->push_back(out);
  }
}
