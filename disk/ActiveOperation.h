// ActiveOperation: one running network operation or manager task, while it
// runs: its type, path, start, progress, identifier and cancel flag, plus
// the MD5 digest and cipher state of the data passing through it.
//
// Ownership: the function that performs the operation (or the task that runs
// it) owns it, normally on its stack. While it lives it may be linked into an
// ActiveOperationList (the disk's running operations), which does not own it;
// the constructor links it and the destructor unlinks it under the list's
// lock.
//
// Thread rule: only the owning thread changes the operation, except the
// cancel flag, which a cancel request sets from any thread (once; never
// cleared). Report walks and watchers read the progress fields from other
// threads without a lock, so those two are atomic.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/TamberTypes.h"
#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"
#include "net/MD5Digest.h"

class ActiveOperation;
class OperationReport;

using ActiveOperationList = TamberList<ActiveOperation, TFastMutex>;

// Cipher state of a transfer (RC4 context, or the AES-256 counter-mode key
// schedule, counter and key-stream block); the per-object encryption derives
// its states from it. Owned by the operation.
class ActiveOperationCipher {
 public:
  virtual ~ActiveOperationCipher() = default;
};

// cipherMode values.
inline constexpr int kCipherNone = 0;
inline constexpr int kCipherRC4 = 1;
inline constexpr int kCipherAES256CTR = 2;

class ActiveOperation : public MD5Digest {
 public:
  // Progress 0, start now, not cancelled, no cipher, a new identifier;
  // appended to ownerList (when not null) under its lock. path is not copied
  // and must outlive the operation; it may be null.
  ActiveOperation(ActiveOperationList* ownerList, int opType, const char* path);
  // Unlinks from the owner list under its lock; frees the cipher state; ends
  // the digest.
  ~ActiveOperation();

  ActiveOperation(const ActiveOperation&) = delete;
  ActiveOperation& operator=(const ActiveOperation&) = delete;

  // totalProgress += count; maxProgress = max unless max is -1.
  void AddProgress(int64 count, int64 max);
  // totalProgress = progress; maxProgress = max unless max is -1.
  void SetProgress(int64 progress, int64 max);
  // A write started again after a failed attempt: new type, new identifier,
  // start now, digest discarded (byte count too). Progress is the caller's.
  void Restart(int newOpType);
  // Seconds since the start.
  int GetElapsedTime() const;

  // Sets the cancel flag; any thread.
  void Cancel() { cancelled.store(true, std::memory_order_relaxed); }
  bool IsCancelled() const { return cancelled.load(std::memory_order_relaxed); }
  // Throws OVException 37 xOperationAborted when cancelled.
  void ThrowIfCancelled() const;

  // Per-object encryption of the transfer; defined with the ciphers in
  // disk/crypto/OperationEncryption.cpp. SetEncryption: a null salt means the
  // operation's path (or ""); nothing when key is null or mode is
  // kCipherNone. Throws 87 xNotSupported (RC4 without OpenSSL's legacy
  // provider), 1 xFailed.
  void SetEncryption(const char* key, const char* salt, int mode);
  // In place; nothing while cipherMode is kCipherNone. Throws 1 xFailed.
  void EncryptData(void* data, int length);
  void DecryptData(void* data, int length);

  // The process-wide identifier counter: starts at 1, each call returns the
  // incremented value (so the first identifier is 2). Any thread.
  static int NextOperationID();

  int opType;
  const char* path;  // not owned; may be null
  int64 startTime;
  std::atomic<int64> totalProgress;
  std::atomic<int64> maxProgress;
  std::atomic<bool> cancelled;
  int operationID;
  ActiveOperationList* ownerList;  // null when not listed
  int cipherMode;                  // kCipherNone, kCipherRC4, kCipherAES256CTR
  std::unique_ptr<ActiveOperationCipher> cipher;

  // Links of the owner list.
  ActiveOperation* next[1] = {};
  ActiveOperation* previous[1] = {};
};

// The idle callback handed with the operation to the helper server's delta
// and resumed uploads while they wait: 0 when not cancelled; throws 37
// xOperationAborted when cancelled.
int OnActiveOperationIdle(ActiveOperation* operation);

// ---- Walks of a disk's running operations (each under the list's lock) ----

// Appends one entry per linked operation, in list order, to report (a new
// report when null, owned by the caller) and returns it.
OperationReport* AddActiveOperationsToReport(ActiveOperationList& list, OperationReport* report);
// Sets the cancel flag of the operation with that identifier (the first
// match), or of every operation for -1. Returns how many were marked.
int CancelActiveOperations(ActiveOperationList& list, int operationID);
