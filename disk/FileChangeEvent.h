// FileChangeEvent: what an online disk tells its observers after a change.
//
// Every concrete disk is a FileChangeObservable: for each change it builds
// one event and hands each registered observer its own heap copy together
// with the observer's context, in registration order, on the thread that
// made the change, while the observer list is locked (foundation
// TObservable). The observer owns and deletes its copy. The sync engine's
// remote change monitor is the observer; the manager's per-disk owner
// forwards AddObserver / RemoveObserver to its concrete disk.
#pragma once

#include "foundation/containers/TObservable.h"
#include "foundation/strings/CStr.h"

struct FileChangeEvent {
  // kind
  static constexpr int kDirectory = 1;
  static constexpr int kFile = 2;
  // action
  static constexpr int kChanged = 1;  // also: copied to path, attributes set
  static constexpr int kDeleted = 2;
  static constexpr int kMoved = 3;    // moved to path
  static constexpr int kCreated = 4;
  // origin
  static constexpr int kLocalOperation = 1;  // an operation of this program on this disk
  static constexpr int kRemoteNotification = 2;

  CStr path;        // what changed; for a copy or move the destination
  int kind = 0;
  int action = 0;
  int origin = 0;
  CStr sourcePath;  // source of a copy or move; empty otherwise
};

using FileChangeObserver = IObserver<FileChangeEvent, void*>;
using IFileChangeObservable = IObservable<FileChangeEvent, void*>;
using FileChangeObservable = TObservable<FileChangeEvent, void*>;
