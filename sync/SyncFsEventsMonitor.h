// SyncFsEventsMonitor: the base of the sync engine's change monitors (the
// local one watching sync folders, the remote one turning online-disk
// changes into events). A monitor hands each change to its observers as a
// SyncFileSystemEvent; in practice the observer is the online disk's sync
// manager, which queues the folder concerned.
//
// Thread rule: StartWatching, StopWatching and StopAll hold the monitor's
// lock for the whole call (they may join the monitor's thread, so they must
// not be called from an observer). Observers are called on the thread that
// saw the change, with the observer list locked (TObservable).
#pragma once

#include "foundation/containers/TObservable.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/TamberLock.h"
#include "sync/SyncFileSystemEvent.h"

class BucketConfig;

using SyncFileSystemObserver = IObserver<SyncFileSystemEvent, void*>;

class SyncFsEventsMonitor : public AsyncThread, public TObservable<SyncFileSystemEvent, void*> {
 public:
  // The thread ("SyncFsEventsMonitor") is not started.
  SyncFsEventsMonitor();
  ~SyncFsEventsMonitor() override;

  // Watches the sync folders (syncConfig) of the online disk bucket, which is
  // read during the call only. Throws OVException 89 for a null bucket.
  virtual void StartWatching(BucketConfig* bucket) = 0;
  // Stops watching the sync folders of bucket (matched by bucketID); the
  // other disks' folders stay watched. Throws OVException 89 for a null
  // bucket.
  virtual void StopWatching(BucketConfig* bucket) = 0;
  // Stops everything; called by the destructors of the monitors.
  virtual void StopAll() = 0;

 protected:
  // Guards the watch list of the subclasses; recursive.
  TFastMutex lock;
};
