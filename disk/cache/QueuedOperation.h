// QueuedOperation: one change that the offline queue has accepted and not
// yet carried out, in memory and as one row of the cache database's
// "queuedoperations" table (CacheDB stores, loads, updates and deletes the
// rows; the queue owns the records).
//
// Records come from the queue's pool and sit in its list; a pool hands a
// record back with the values it was put back with, so whoever fills one
// sets every field. Used under the queue's lock.
#pragma once

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/containers/TamberList.h"
#include "foundation/strings/CStr.h"
#include "foundation/threads/TamberLock.h"

struct QueuedOperation : TamberListLinks<QueuedOperation> {
  // Row id in "queuedoperations"; the order of the queue.
  int64 operationID = 0;
  // A number of the operation-type table (1 "Write", 4 "CreateDir", ...).
  int opType = 0;
  // Target path; for copies and moves the destination.
  CStr path;
  // Source of copies and moves; for writes the name of the local copy in
  // the file cache.
  CStr srcPath;
  // Size of a queued write, else 0.
  int64 fileSize = 0;
  // Attribute string of a write or attribute change (may hold NUL bytes).
  CStr attributes;
  bool attrSet = false;
  // Taken by the queue thread; never stored.
  bool executing = false;
  // Taken, and waiting long for the store or the host its upload goes
  // through: listed among the pending operations again. Never stored.
  bool waiting = false;
};

using QueuedOperationList = TamberList<QueuedOperation, TFastMutex>;
using QueuedOperationPool = TamberLASPool<QueuedOperation, TFastMutex>;
