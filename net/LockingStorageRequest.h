// LockingStorageRequest<T>: a storage request (S3Request, NXRequest) whose
// writes and deletes of one object path are ordered.
//
// One storage request serves every thread of an online disk, and several of
// them may write and delete one object at the same time. Two writes of a
// path run one after the other; a write waits for a delete of the path that
// is in progress; a delete that arrives while the path is being written is
// sent at once and once more after the write has finished, so the object is
// gone in the end whatever order the two requests reach the server in. All
// other operations pass straight to T.
//
// Paths are compared exactly (case and Unicode form included). A thread
// must not write a path it is itself writing: it would wait for itself.
//
// Lock order: a thread never waits for a path while it holds the table lock;
// the table lock is only ever held for a few steps that do not wait.
//
// Failures: those of T's operations, with this location added; the path is
// released first, so a failed write never leaves its path locked. A write
// that the store turned down unread because a delete arriving meanwhile had
// overtaken it is not a failure: it returns 0 and the delete is repeated.
#pragma once

#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "foundation/containers/TamberHash.h"
#include "foundation/containers/TamberLASPool.h"
#include "foundation/threads/TamberLock.h"
#include "foundation/strings/TamberText.h"
#include "foundation/TamberTypes.h"
#include "net/HTTPResult.h"

// One path that a thread owns or waits for. Pooled: constructed once per
// pool slot and reused.
struct LockedFileEntry {
  // Held by the thread that owns the path, from LockPath to UnlockPath.
  std::mutex pathLock;
  const char* key = nullptr;  // path's text, the key in the table
  CStr path;
  // A delete of the path arrived while it was locked.
  bool deletePending = false;
  // Threads waiting for pathLock.
  int32 waiters = 0;
  LockedFileEntry* next[1] = {};
  LockedFileEntry* previous[1] = {};

  const char* GetKey() const { return key; }
};

// "LockingStorageRequest<class S3Request>::WriteFile": the location a
// failure passing the wrapper gets, named by the wrapped class.
inline CStr LockingStorageRequestLocation(const char* prettyFunction, const char* operation) {
  // GCC and Clang write the template argument as "[with T = Name]" or
  // "[T = Name]" after the signature.
  CStr pretty(prettyFunction);
  CStr name;
  int at = pretty.FindString("T = ");
  if (at >= 0) {
    int start = at + 4;
    int end = start;
    while (end < pretty.Len() && pretty[end] != ']' && pretty[end] != ';') ++end;
    pretty.Mid(start, end - start, name);
    // The class's own name, without its namespaces.
    int colon = name.ReverseFind(':');
    if (colon >= 0) name.DeleteLeft(colon + 1);
  }
  return CStr::FromFormat("LockingStorageRequest<class %s>::%s", static_cast<const char*>(name), operation);
}

template <class T>
class LockingStorageRequest : public T {
 public:
  LockingStorageRequest() : lockedFiles(&HashString, &CompareStrings), entryPool(10, 25) {}
  // No path may be locked any more: the owner stops using the request first.
  ~LockingStorageRequest() override = default;

  // T's WriteFile, after every earlier write or delete of the same path has
  // finished; a delete that arrives meanwhile is repeated afterwards.
  int64 WriteFile(const char* objectPath, int64 contentLength, HTTPReadFn readFn, void* readData,
                  bool returnModifiedTime, const CStr* extraHeaders, CStr* outEtag) override {
    LockedFileEntry* entry = LockPath(objectPath, false);
    try {
      int64 result =
          T::WriteFile(objectPath, contentLength, readFn, readData, returnModifiedTime, extraHeaders, outEtag);
      if (IsDeletePending(entry)) {
        T::DeleteFileW(objectPath);
        ClearDeletePending(entry);
      }
      UnlockPath(entry);
      return result;
    } catch (OVException& e) {
      if (IsSupersededByDelete(e, entry)) {
        // The store already holds the newer state the caller asked for by
        // deleting meanwhile, and turned the body down unread with a 2xx: the
        // write is over, not failed. There is no object, so no time or tag.
        // The delete is repeated as after any write it overlapped.
        try {
          T::DeleteFileW(objectPath);
        } catch (OVException& deleteFailure) {
          UnlockPath(entry);
          deleteFailure.AddContext(__FILE__, __LINE__,
                                   LockingStorageRequestLocation(__PRETTY_FUNCTION__, "WriteFile"));
          throw;
        } catch (...) {
          UnlockPath(entry);
          throw;
        }
        ClearDeletePending(entry);
        UnlockPath(entry);
        return 0;
      }
      // A delete that arrived during a failed write has been sent once and is
      // not repeated.
      UnlockPath(entry);
      e.AddContext(__FILE__, __LINE__, LockingStorageRequestLocation(__PRETTY_FUNCTION__, "WriteFile"));
      throw;
    } catch (...) {
      UnlockPath(entry);
      throw;
    }
  }

  // T's DeleteFileW at once. While the path is being written or deleted by
  // another thread, that thread deletes it again when it is done.
  void DeleteFileW(const char* objectPath) override {
    LockedFileEntry* entry = LockPath(objectPath, true);
    try {
      T::DeleteFileW(objectPath);
      if (entry != nullptr) {
        ClearDeletePending(entry);
        UnlockPath(entry);
      }
    } catch (OVException& e) {
      if (entry != nullptr) UnlockPath(entry);
      e.AddContext(__FILE__, __LINE__, LockingStorageRequestLocation(__PRETTY_FUNCTION__, "DeleteFileW"));
      throw;
    } catch (...) {
      if (entry != nullptr) UnlockPath(entry);
      throw;
    }
  }

  // For diagnostics and tests: whether the path is owned or waited for, and
  // how many threads wait for it (-1 when it is not in the table).
  bool IsPathLocked(const char* objectPath) { return GetWaiterCount(objectPath) >= 0; }
  int32 GetWaiterCount(const char* objectPath) {
    TAutoLock hold(&tableLock);
    LockedFileEntry* entry = lockedFiles.Lookup(objectPath);
    return entry != nullptr ? entry->waiters : -1;
  }
  int GetLockedPathCount() {
    TAutoLock hold(&tableLock);
    return lockedFiles.GetCount();
  }

 protected:
  // An owned entry, or null for a delete of a path that another thread
  // holds (that thread deletes again when it is done).
  LockedFileEntry* LockPath(const char* objectPath, bool forDelete) {
    tableLock.Lock();
    LockedFileEntry* entry = lockedFiles.Lookup(objectPath);
    if (entry == nullptr) {
      entry = entryPool.Get();
      if (entry == nullptr) {
        tableLock.Unlock();
        throw std::bad_alloc();
      }
      entry->path = objectPath;
      entry->key = entry->path;
      entry->deletePending = false;
      entry->waiters = 0;
      lockedFiles.Add(entry);
      // Free: no other thread can have found this entry yet, and entries go
      // back to the pool unlocked. A try-lock says so: it never waits, so
      // holding the table here orders nothing against the owners that take
      // the table while they hold their path.
      while (!entry->pathLock.try_lock()) {
      }
      tableLock.Unlock();
      return entry;
    }
    if (forDelete) {
      entry->deletePending = true;
      tableLock.Unlock();
      return nullptr;
    }
    ++entry->waiters;
    // Never wait for a path while holding the table: the owner needs the
    // table to let the path go.
    tableLock.Unlock();
    entry->pathLock.lock();
    tableLock.Lock();
    --entry->waiters;
    // Every delete that arrived until now was sent before this write begins;
    // a mark left by the previous owner (whose write failed, or which had
    // already made its own check) is not this write's to repeat, or the new
    // object would be deleted right after it was written.
    entry->deletePending = false;
    tableLock.Unlock();
    return entry;
  }

  // A store that keeps the newest change of an object by its arrival time
  // (Swift) answers a write that a newer delete has overtaken with a 2xx at
  // once, before reading the body; the HTTP layer reports that as a cut-off
  // send. Only when a delete of the path did arrive during the write is that
  // answer the expected outcome; anywhere else it stays a failure.
  bool IsSupersededByDelete(const OVException& failure, LockedFileEntry* entry) {
    const OVException* cutoff = failure.FindCode(xSendCutoff);
    if (cutoff == nullptr || cutoff->GetResultCode() / 100 != 2) return false;
    return IsDeletePending(entry);
  }

  bool IsDeletePending(LockedFileEntry* entry) {
    TAutoLock hold(&tableLock);
    return entry->deletePending;
  }

  void ClearDeletePending(LockedFileEntry* entry) {
    TAutoLock hold(&tableLock);
    entry->deletePending = false;
  }

  // Lets the path go; the entry stays in the table while a thread waits for
  // it, and that thread owns the path next.
  void UnlockPath(LockedFileEntry* entry) {
    TAutoLock hold(&tableLock);
    entry->pathLock.unlock();
    if (entry->waiters == 0) {
      lockedFiles.Remove(entry);
      entry->key = nullptr;
      entryPool.Put(entry);
    }
  }

 private:
  TFastMutex tableLock;
  TamberHash<LockedFileEntry, const char*, const char*, 10, TNullMutex> lockedFiles;
  TamberLASPool<LockedFileEntry, TNullMutex> entryPool;
};
