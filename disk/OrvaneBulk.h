// OrvaneBulk: the layer between the online-disk base and the storage formats
// (the 2.0 disk, the path-named disks).
//
// It holds the disk's two requests (storage and helper server, owned by the
// storage binding that hands them over with SetRequests), reads objects with
// resumption after a broken connection, writes placeholder objects (16
// random bytes whose fresh ETag is a change token), passes configuration
// changes on to the requests and caches, and copies and moves files and
// directory trees: by a copy inside the storage service, or else by a slow
// copy, in which a worker of the "BulkCopy" pool downloads the source while
// the calling thread uploads it, the bytes handed over through one 2048-byte
// buffer.
//
// Lifetime: the "BulkCopy" workers call back into the disk. Shutdown stops
// the pool but gives up after 30 s; the storage binding's destructor stops it
// again without a time-out (StopCopyWorkers(0)) before its requests go, so a
// worker still busy after Shutdown never meets a half-destroyed disk. A slow
// copy's record is shared by the caller and the worker and lives until both
// have let go of it.
//
// Thread rule: every operation may run on several threads at once; a slow
// copy ties up one caller thread and one worker.
//
// Failures: OVException with this class's location added ("OrvaneBulk::..."),
// besides the codes of the requests and the base: 37 xOperationAborted for a
// cancelled copy, 48 xCopyWriteFailed when the upload side of a slow copy
// failed while the download still had data, 86 xInvalidPath for a folder
// copied or moved into itself.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "disk/OrvaneBase.h"
#include "foundation/threads/TWorkerPool.h"
#include "net/TamberServerRequest.h"
#include "net/UpdateInfo.h"

class BaseStorageRequest;
class GlobalConfig;
struct CopyFileInfo;

class OrvaneBulk : public OrvaneBase {
 public:
  static constexpr int kMaxCopyWorkers = 10;
  // The hand-over buffer of a slow copy.
  static constexpr int kCopyBufferSize = 2048;
  // How long Shutdown waits for the copy workers.
  static constexpr unsigned kCopyPoolStopMilliseconds = 30000;
  static constexpr int kSlowCopyAttempts = 5;
  // Pause before a broken read is resumed.
  static constexpr int kReadRetryPauseMilliseconds = 3000;
  // Bytes of a placeholder object.
  static constexpr int kPlaceholderSize = 16;

  // The base, the "BulkCopy" pool without workers, fast copies on, no
  // requests yet.
  OrvaneBulk();
  // Stops the pool without a time-out (normally done already by the binding).
  ~OrvaneBulk() override;

  // ---- Slots of the base -------------------------------------------------------------

  // The manager's limiter pair (not owned) to both requests.
  void SetBandwidthLimiter(BandwidthLimiter* limiter) override;
  // The base's Shutdown, then the pool's stop, waiting at most
  // kCopyPoolStopMilliseconds.
  void Shutdown() override;
  // Takes config and passes what changed (proxy, TLS, socket buffers, cache
  // intervals and size, login ticket) to the requests and caches; runs
  // SetupKeyManager when the password or the older keys changed and returns
  // its result, else 0. Throws what SetupKeyManager throws.
  int Reconfigure(BucketConfig* config) override;
  // The global "loginTicket" / the disk's "kestrumServer" to the helper.
  void UpdateLoginTicket() override;
  void UpdateTamberServer() override;
  // Reads the object GetObjectNameForReadFile names for path (*etag may get
  // the format's token of the file). Returns the bytes read.
  int64 NetworkReadFile(const char* path, OrvaneReadCallback onData, HTTPHeaderFn onHeaders, void* context,
                        CStr* etag) override;
  // Creates destination (with the source's attributes) and copies or moves
  // every entry into it, one progress unit each; a move then deletes the
  // source tree. Stops with 37 between entries when operation is cancelled;
  // 86 "Can't copy or move a folder into itself: %s" for a destination at or
  // below the source.
  void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                ActiveOperation* operation, int logID) override;
  // Copies one file (its own running operation, logged as type 0 or 14): a
  // copy inside the storage through FastFileCopy, else the slow copy; a move
  // then deletes the source. False (nothing done) for equal paths and for
  // copies.
  bool NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                           int logID) override;

  // ---- Slots the formats fill -----------------------------------------------------------

  // Fills the key manager (the 2.0 key file, or the keys of the
  // configuration). Returns 0.
  virtual int SetupKeyManager() = 0;
  // The object to read for path; *etag (may be null) may receive the
  // format's token of the file. Throws 19 when there is nothing to read.
  virtual CStr GetObjectNameForReadFile(const char* path, CStr* etag) = 0;
  // The format's copy of one file inside the storage.
  virtual void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                            bool noCache) = 0;
  // The two requests (not owned; the binding owns them and outlives their
  // use). Called by the binding's constructor.
  virtual void SetRequests(BaseStorageRequest* storageRequest, TamberServerRequest* helperRequest);

  // ---- Building blocks of the formats -------------------------------------------------------

  // Reads objectName through onData (a NetworkReadContext per block);
  // onHeaders sees the answer headers of the first attempt only (so a
  // resumed read does not set its cipher up twice). A read broken by 43
  // xRecvDisconnected or 55 xSocketTimeout is resumed at the byte it reached
  // after kReadRetryPauseMilliseconds; attempts that moved no data count
  // against "retryCount". The bytes of all attempts together must match
  // the first answer's ETag, and every later answer must carry that ETag
  // (67 xContentVerificationFailed otherwise, after onData has seen the
  // bytes), unless a ScopedUncheckedObjectReads lives on the thread.
  // Returns the bytes read.
  int64 NetworkReadObject(const char* objectName, OrvaneReadCallback onData, HTTPHeaderFn onHeaders, void* context);
  // Stores kPlaceholderSize random bytes as objectName; returns its ETag.
  CStr WritePlaceholderFile(const char* objectName);
  // The two above for a request of one's own (not owned), without the
  // resumption of a broken read and without this class's location: one read
  // of objectName from its first byte, onData seeing each block as
  // NetworkReadObject hands it on, onHeaders (may be null) the answer
  // headers; returns the bytes read. Throws what the request throws.
  static int64 ReadObjectOnce(BaseStorageRequest* storageRequest, const char* objectName, OrvaneReadCallback onData,
                              HTTPHeaderFn onHeaders, void* context);
  static CStr WritePlaceholderObject(BaseStorageRequest* storageRequest, const char* objectName);
  // A new directory: its entry joins the parent's cached listing and it is
  // cached as empty with etag as its version token.
  void AddNewDirectoryToCache(const DirectoryEntry* entry, const CStr& etag);
  // Creates the directory entry stands for: writes its placeholder object,
  // caches it, and tells the observers. When the cache refuses it, the
  // placeholder is removed again (a failure to remove it is reported with
  // removeFailure at debugLevel and dropped), so no folder is left half made.
  void StoreNewDirectory(const DirectoryEntry* entry, const char* placeholder, const char* removeFailure,
                         int debugLevel);
  // Copies sourceObject to destinationObject inside the storage with its
  // metadata (an RC4 object without salt gets its source path as explicit
  // salt). destinationFileName (may be null) goes into a percent-encoded
  // "Content-Disposition". storageRequest (null: the disk's own) holds the
  // source. Returns the copied size.
  int64 FastObjectCopy(const char* sourcePath, const char* sourceObject, const char* destinationObject,
                       const char* destinationFileName, ActiveOperation* operation,
                       BaseStorageRequest* storageRequest);
  // Downloads the source on a "BulkCopy" worker while this thread uploads it
  // through the disk's own WriteFile; whole attempts are repeated (at most
  // kSlowCopyAttempts) after transient failures, 60 xRemoteFileCopyFailed
  // and HTTP 500.
  void SlowFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                    int logID);

  // "Content-Disposition: file; filename=<name>" CR LF with the name
  // percent-encoded (a blank as '+'): no name can add a header line or
  // leave the value.
  static CStr ContentDispositionHeader(const char* fileName);
  // A folder may not be copied or moved to itself or below itself: throws 86
  // xInvalidPath "Can't copy or move a folder into itself: %s".
  static void CheckNotIntoItself(const char* source, const char* destination);

  // Stops the "BulkCopy" pool, waiting at most timeoutMs (0: until every
  // worker has left). Slow copies still queued fail with 37. Owner only.
  bool StopCopyWorkers(unsigned timeoutMs);

  BaseStorageRequest* GetStorageRequest() const { return storage; }
  TamberServerRequest* GetHelperRequest() const { return helper; }
  bool IsFastCopyEnabled() const { return fastCopy.load(); }

 protected:
  // How one file goes up, as PrepareFileUpload decided it: a delta against
  // a stored object through the helper server, the rest of an interrupted
  // upload, or the whole file. SendFileUpload carries it out.
  struct FileUpload {
    CStr machineKey;
    bool encrypt = false;
    bool delta = false;
    bool resume = false;
    // The helper server's name of the upload that a resumed one continues.
    CStr resumeKey;
    UpdateInfo updateInfo;
    ResumeInfo resumeInfo;
    // The encryption headers; the format adds its own before sending.
    CStr headers;
  };
  // Decides how size bytes go up. A delta (when the base allows one and
  // hasOldContent) asks the helper server for deltaBase's block signatures;
  // else a resumed upload (when the base allows one) asks it what it holds
  // under resumeKey. A helper failure falls back to a plain upload when it
  // answers 87 xNotSupported, when the helper cannot be reached
  // (IsUnreachableFailure) or when "kestrumFallback" is set, and is thrown
  // otherwise. Then the encryption headers, keeping the cipher of the object
  // or partial upload the helper builds on. Throws helper and crypto codes.
  void PrepareFileUpload(FileUpload* upload, bool hasOldContent, const char* deltaBase, const char* resumeKey,
                         int64 size, ActiveOperation* operation);
  // Sends getData's size bytes to objectName as upload says. *etag (may be
  // null: not asked for) gets the new object's ETag when the answer carries
  // one, *bytesSent the bytes that went over the network. False when the
  // helper found the content unchanged (nothing stored). Throws the
  // requests' codes.
  bool SendFileUpload(FileUpload& upload, const char* objectName, int64 size, HTTPReadFn getData, void* context,
                      ActiveOperation* operation, CStr* etag, int64* bytesSent);
  // The running upload moves to the helper-server step opType and back to
  // kOpWrite. Here the operation only changes its type; a format that
  // reports each step as an operation of its own restarts it.
  virtual void EnterUploadStep(ActiveOperation* operation, int opType);
  // The helper server's key of this client: its configuration's GUID ("" for
  // a disk not configured yet).
  CStr MachineKey() const;
  // Deletes an object left over by a failed step; a failure to delete it is
  // only reported (at debugLevel, with why as the text around its name).
  void DeleteObjectQuietly(const char* objectName, const char* why, int debugLevel);

  // The storage bindings' shared configuration steps. First: the owning
  // global configuration of a disk not configured yet. Throws 33
  // xAlreadyConfigured for a disk configured before, 89 without an owner.
  GlobalConfig& BeginConfiguration(BucketConfig* config);
  // The global proxy, TLS and socket buffer settings to both requests.
  void ApplyConnectionSettings(const GlobalConfig& global);
  // Points the storage request at the bucket after asking the storage that
  // it exists and where. Throws 90 xBucketNotFound with the bucket name.
  void SelectExistingBucket(const CStr& bucketName);
  // The disk's helper-server settings: login ticket and helper host.
  void ApplyHelperSettings(const BucketConfig& config, const GlobalConfig& global);
  // After the bucket is selected: the helper learns the storage request, the
  // storage the disk's id; the cache folder, "cache.db" and both caches are
  // set up (OpenLocalCaches); then the keys (SetupKeyManager). A key set-up
  // that fails leaves the disk unconfigured and throws 90 xBucketNotFound
  // with the bucket name and the failure inside. Throws 93 and the
  // database's codes too.
  void FinishConfiguration(BucketConfig* config);

  BaseStorageRequest* storage;
  TamberServerRequest* helper;
  CStr cachePath;
  // Cleared for good once a copy inside the storage failed in a way that
  // the slow copy can stand in for.
  std::atomic<bool> fastCopy;

 private:
  friend int CopyFileReader(void* disk);

  void SlowFileCopyAttempt(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                           int logID);
  // The next queued slow copy, or null.
  std::shared_ptr<CopyFileInfo> TakeCopyWork();
  // Takes record out of the queue when no worker has taken it yet.
  bool WithdrawCopyWork(const std::shared_ptr<CopyFileInfo>& record);
  bool CopyPoolStopping() const { return copyPoolStopping.load(); }

  std::mutex copyQueueLock;
  std::deque<std::shared_ptr<CopyFileInfo>> copyQueue;
  std::atomic<bool> copyPoolStopping;
  // Last member: destroyed (waiting for its workers) before the queue.
  TWorkerPool copyPool;
};

// The work function of the "BulkCopy" workers (data: the OrvaneBulk).
int CopyFileReader(void* disk);
