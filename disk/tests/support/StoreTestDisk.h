// StoreTestDisk: a small storage format for the tests of the online-disk
// base, over the real local object store.
//
// It stores a file /a/b.txt as the object "a/b.txt" and a directory /a as
// the empty-named placeholder "a/" (the root's change token is "0.dir"),
// in plain, without attributes. Just enough of a format to run every
// operation of OrvaneBase end to end: listings through the directory cache,
// reads and writes through the file cache, server-side copies, archiving by
// copy. The storage request counts what reaches the store, so a test can
// prove that a cached answer needed none.
//
// DiskFixture gives each test a bucket of its own, a private cache folder
// and a configured disk.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/OVConfiguration.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationTypes.h"
#include "disk/OrvaneBase.h"
#include "disk/OrvaneBulk.h"
#include "disk/tests/support/DiskTransfer.h"
#include "disk/tests/support/ListingNames.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/S3Request.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace disktest {

// An S3 request on the test store that counts the requests it makes.
class CountingS3Request : public S3Request {
 public:
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> deletes{0};
  std::atomic<int> heads{0};
  std::atomic<int> listings{0};
  std::atomic<int> copies{0};

  // Runs before every delete (may be empty); a test hooks a step of a
  // long operation there.
  std::function<void(const char* objectPath)> onDelete;
  // Runs before every object write (may be empty); a test makes a write
  // fail there as the way to the store would.
  std::function<void(const char* objectPath)> onWrite;

  int Total() const { return reads + writes + deletes + heads + listings + copies; }

  int64 ReadFile(const char* objectPath, HTTPWriteFn writeFn, HTTPHeaderFn headerFn, void* userData,
                 int64 offset) override {
    ++reads;
    return S3Request::ReadFile(objectPath, writeFn, headerFn, userData, offset);
  }
  int64 WriteFile(const char* objectPath, int64 contentLength, HTTPReadFn readFn, void* readData,
                  bool returnModifiedTime, const CStr* extraHeaders, CStr* outEtag) override {
    ++writes;
    if (onWrite) onWrite(objectPath);
    return S3Request::WriteFile(objectPath, contentLength, readFn, readData, returnModifiedTime, extraHeaders,
                                outEtag);
  }
  void DeleteFileW(const char* objectPath) override {
    ++deletes;
    if (onDelete) onDelete(objectPath);
    S3Request::DeleteFileW(objectPath);
  }
  CStr GetObjectEtag(const char* objectPath, int64* outLastModified) override {
    ++heads;
    return S3Request::GetObjectEtag(objectPath, outLastModified);
  }
  void GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* markerInOut,
                       int maxCount, const char* delimiter) override {
    ++listings;
    S3Request::GetObjectListCB(prefix, callback, userData, markerInOut, maxCount, delimiter);
  }
  void CopyFileW(const char* sourcePath, const char* destinationPath, const CStr* extraHeaders,
                 HTTPProgressFn progressFn, void* progressData, S3Request* sourceRequest) override {
    ++copies;
    S3Request::CopyFileW(sourcePath, destinationPath, extraHeaders, progressFn, progressData, sourceRequest);
  }
};

// The object names of the format.
inline CStr FileObjectName(const char* path) { return CStr(path[0] == '/' ? path + 1 : path); }
inline CStr DirectoryObjectName(const char* path) {
  if (path[0] == 0) return CStr("0.dir");
  CStr name(path + 1);
  name += '/';
  return name;
}
inline CStr ListingPrefix(const char* path) { return path[0] == 0 ? CStr() : DirectoryObjectName(path); }
inline CStr ParentOf(const char* path) {
  CStr parent;
  CStr name;
  if (!SplitAtLast(path, parent, name, '/')) parent.Empty();
  return parent;
}

class StoreTestDisk : public OrvaneBase {
 public:
  explicit StoreTestDisk(const objectstore::ObjectStoreEnv& env) {
    storage.SetEndpointHost(env.S3Host().c_str());
    storage.SetKeys(env.S3AccessKey().c_str(), env.S3SecretKey().c_str());
  }
  // The store and the caches stay until the last call has returned.
  ~StoreTestDisk() override {
    if (destructorEntered != nullptr) destructorEntered->store(true);
    WaitUntilIdle();
  }

  // Set when the destructor starts (tests of the teardown order).
  std::atomic<bool>* destructorEntered = nullptr;

  CountingS3Request& Storage() { return storage; }

  // Test seams of the base.
  using OrvaneBase::SetTimeSource;
  void SetShutdownWait(int milliseconds) { shutdownWaitMilliseconds = milliseconds; }

  // ---- Configuration ----------------------------------------------------------------

  void SetInitialConfiguration(BucketConfig* config, RemoteRequestSigner*, BandwidthReporter*) override {
    if (bucketConfig != nullptr)
      throw OVException(xAlreadyConfigured, __FILE__, __LINE__, OV_FUNCTION, "xAlreadyConfigured");
    const CStr& bucket = config->bucketName.GetValue();
    storage.SetBucket(bucket, true);
    if (!storage.CheckBucketExists(bucket)) OV_THROW(xBucketNotFound, bucket);
    OpenLocalCaches(config);
  }
  int Reconfigure(BucketConfig* config) override {
    bucketConfig = config;
    return 0;
  }
  void UpdateLoginTicket() override {}
  void UpdateTamberServer() override {}
  void SetBandwidthLimiter(BandwidthLimiter* limiter) override { storage.SetBandwidthLimiter(limiter); }
  const char* GetMetadataPrefix() override { return "x-amz-meta-"; }
  bool SupportsAttributes() override { return false; }
  void RunConsistencyCheck(int* unfixed, int* fixed, int* files, int* directories) override {
    *unfixed = *fixed = *files = *directories = 0;
  }

  // ---- Directories -------------------------------------------------------------------

  void CreateDirectoryW(const char* path, int logID) override {
    CallScope call(this);
    ActiveOperation operation(&activeOperations, kOpCreateDir, path);
    try {
      if (!CheckCreateDirectoryRequest(path)) return;
      CheckBucketAccess(kBucketAccessWrite);
      CStr etag;
      WritePlaceholder(DirectoryObjectName(path), &etag);
      DirectoryEntry entry(path, true, 16, GetCurrentUnixTime(), 0);
      directoryCache.UpdateCachedDirectoryEntry(ParentOf(path), &entry);
      directoryCache.AddNewCachedDirectory(path, etag);
      RaiseFileChange(path, FileChangeEvent::kDirectory, FileChangeEvent::kCreated);
    } catch (OVException& e) {
      NoteFailedOperation(e, logID, kOpCreateDir, path, 0, 0, operation.startTime);
      OV_RETHROW(e);
    }
    LogOperation(logID, kOpCreateDir, path, 0, 0, operation.startTime, nullptr);
  }

  // No attributes are stored.
  void SetFileAttributesW(const char*, const CStr&, int) override {}

  // ---- IDirectoryProvider ------------------------------------------------------------

  DirectoryList* GetNetworkDirectoryListing(const char* path, CStr* token, bool* markDirty) override {
    CallScope call(this);
    if (markDirty != nullptr) *markDirty = false;
    const CStr directoryObject = DirectoryObjectName(path);
    if (token->IsEmpty()) *token = storage.GetObjectEtag(directoryObject, nullptr);
    if (token->IsEmpty()) {
      if (path[0] != 0) return nullptr;
      WritePlaceholder(directoryObject, token);
    }
    ActiveOperation operation(&activeOperations, kOpGetDirectoryListing, path);
    auto listing = std::make_unique<DirectoryList>();
    ListingContext context{listing.get(), path, ListingPrefix(path), &operation};
    storage.GetObjectListCB(context.prefix, OnFoundObject, &context, nullptr, 0, "/");
    return listing.release();
  }

  bool CheckPathModified(const char* path, bool isDirectory, CStr* token, int64* modifiedTime) override {
    CallScope call(this);
    const CStr current =
        storage.GetObjectEtag(isDirectory ? DirectoryObjectName(path) : FileObjectName(path), modifiedTime);
    if (current.EqualsCStr(*token)) return false;
    *token = current;
    return true;
  }

  void FlushDirtyDirectory(const char* path, CStr* token) override {
    CallScope call(this);
    const CStr directoryObject = DirectoryObjectName(path);
    if (path[0] != 0 && storage.GetObjectEtag(directoryObject, nullptr).IsEmpty()) {
      directoryCache.RemoveCachedDirectory(path);
      return;
    }
    WritePlaceholder(directoryObject, token);
  }

  // ---- Network operations -------------------------------------------------------------------

  void NetworkWriteFile(const char* path, int64 size, const CStr*, HTTPReadFn getData, void* context,
                        ActiveOperation* operation, int64* bytesSent, CStr* etag, int logID,
                        BackupJobConfig* jobConfig) override {
    CallScope call(this);
    std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(path));
    if (existing != nullptr && existing->isDirectory)
      OV_THROW_FORMAT(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    if (existing != nullptr && existing->fileSize > 0 &&
        ShouldArchive(path, logID, false, existing->fileSize, jobConfig)) {
      ArchiveFile(existing.get(), existing->modifiedTime, logID, jobConfig);
    }
    operation->SetProgress(0, size);
    storage.WriteFile(FileObjectName(path), size, getData, context, false, nullptr, etag);
    *bytesSent = size;
    DirectoryEntry entry(path, false, size, GetCurrentUnixTime(), 0);
    entry.SetAttribute(kAttrMD5, *etag);
    directoryCache.UpdateCachedDirectoryEntry(ParentOf(path), &entry);
  }

  int64 NetworkReadFile(const char* path, OrvaneReadCallback onData, HTTPHeaderFn onHeaders, void* context,
                        CStr*) override {
    CallScope call(this);
    return OrvaneBulk::ReadObjectOnce(&storage, FileObjectName(path), onData, onHeaders, context);
  }

  void NetworkDeleteFile(DirectoryEntry* entry, int logID, BackupJobConfig* jobConfig) override {
    CallScope call(this);
    // A delete knows no version time: nothing to tell versions apart by.
    if (ShouldArchive(entry->path, logID, true, entry->fileSize, jobConfig))
      ArchiveFile(entry, 0, logID, jobConfig);
    storage.DeleteFileW(FileObjectName(entry->path));
  }

  void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int) override {
    CallScope call(this);
    storage.DeleteFileW(DirectoryObjectName(entry->path));
  }

  bool NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                           int logID) override {
    if (std::strcmp(entry->path, destination) == 0) return false;
    CallScope call(this);
    ActiveOperation operation(&activeOperations, move ? kOpMoveFile : kOpCopyFile, destination);
    try {
      std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
      if (existing != nullptr && existing->isDirectory)
        OV_THROW_FORMAT(xFileExists, "Can't overwrite directory %s with file %s", destination, entry->path);
      // The copy is in place before the source goes, so a failure between
      // the two leaves the file twice, never nowhere.
      storage.CopyFileW(FileObjectName(entry->path), FileObjectName(destination), nullptr, nullptr, nullptr, nullptr);
      DirectoryEntry copy(destination, false, entry->fileSize, GetCurrentUnixTime(), 0, entry->attributes);
      directoryCache.UpdateCachedDirectoryEntry(ParentOf(destination), &copy);
      if (!noCache) {
        const CStr token(entry->GetMD5());
        fileCache.CopyCachedFile(entry->path, destination, token.IsEmpty() ? nullptr : &token);
      }
      if (move) {
        storage.DeleteFileW(FileObjectName(entry->path));
        fileCache.RemoveCachedFile(entry->path, nullptr);
        directoryCache.RemoveCachedDirectoryEntry(ParentOf(entry->path), entry->GetFileName());
      }
    } catch (OVException& e) {
      NoteFailedOperation(e, logID, operation.opType, destination, entry->fileSize, 0, operation.startTime);
      OV_RETHROW(e);
    }
    LogOperation(logID, operation.opType, destination, entry->fileSize, entry->fileSize, operation.startTime, nullptr);
    return true;
  }

  void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                ActiveOperation* operation, int logID) override {
    CallScope call(this);
    CreateDirectoryW(destination, logID);
    DirectoryListHolder listing(GetDirectoryListing(entry->path, nullptr));
    operation->AddProgress(0, operation->maxProgress + listing->GetCount());
    const size_t sourceLength = std::strlen(entry->path);
    for (DirectoryEntry* child = listing->GetFirst(); child != nullptr; child = listing->GetNext(child)) {
      operation->ThrowIfCancelled();
      CStr childDestination(destination);
      childDestination += child->path + sourceLength;
      if (child->isDirectory)
        NetworkCopyMoveDirectory(child, childDestination, move, noCache, operation, logID);
      else
        NetworkCopyMoveFile(child, childDestination, move, noCache, logID);
      operation->AddProgress(1, -1);
    }
    if (move) DeleteDirectoryEntry(entry, &operation->cancelled, logID, nullptr);
  }

 private:
  struct ListingContext {
    DirectoryList* listing;
    const char* path;
    CStr prefix;
    ActiveOperation* operation;
  };

  static bool OnFoundObject(bool isPrefix, const char* name, int64 size, int64 modifiedTime, const char* etag,
                            void* userData) {
    ListingContext* context = static_cast<ListingContext*>(userData);
    context->operation->ThrowIfCancelled();
    if (std::strncmp(name, context->prefix, context->prefix.Len()) != 0) return true;
    CStr leaf(name + context->prefix.Len());
    if (isPrefix) {
      if (leaf.EndsWithChar('/')) leaf.DeleteRight(1);
      if (leaf.IsEmpty()) return true;
    } else if (leaf.IsEmpty() || (context->path[0] == 0 && leaf.Equals("0.dir"))) {
      return true;  // the directory's own placeholder, or the root's token
    }
    CStr path(context->path);
    path += '/';
    path += leaf;
    DirectoryEntry* entry = context->listing->AddEntry(path, isPrefix, isPrefix ? 16 : size, modifiedTime, 0);
    if (!isPrefix) entry->SetAttribute(kAttrMD5, etag);
    return true;
  }

  // A directory's placeholder (or the root's token): random bytes, so
  // every rewrite gives it a new ETag.
  void WritePlaceholder(const char* objectName, CStr* etag) {
    *etag = OrvaneBulk::WritePlaceholderObject(&storage, objectName);
  }

  // The path-named way to keep a version: a server-side copy under its
  // archive name.
  void ArchiveFile(DirectoryEntry* entry, int64 versionTime, int logID, BackupJobConfig* jobConfig) {
    ArchiveFileVersion(entry->path, versionTime, entry->GetMD5(), logID, jobConfig, PlaceCopy, entry);
  }

  static void PlaceCopy(OrvaneBase* disk, const CStr& archivePath, int64, void* context) {
    DirectoryEntry* entry = static_cast<DirectoryEntry*>(context);
    disk->CopyMovePath(entry->path, archivePath, true, false, false, 0);
  }

  CountingS3Request storage;
};

// The online check of the test binaries asks the store, never the outside.
class LoopbackOnlineCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    TamberOnlineCheck::SetCheckHost(env.loaded ? env.S3Host().c_str() : "127.0.0.1:1");
  }
};
inline ::testing::Environment* const kLoopbackOnlineCheck =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnlineCheck);

// A bucket of the test's own on the local store and the configuration of a
// disk over it; the bucket and what it holds go with the object. Derive a
// fixture from it after the members that must outlive the disk, and keep
// the disk a member of the fixture, so the disk is gone before the bucket.
struct StoreBucket {
  StoreBucket() = default;
  StoreBucket(const StoreBucket&) = delete;
  StoreBucket& operator=(const StoreBucket&) = delete;
  ~StoreBucket() {
    if (bucket.empty()) return;
    try {
      admin.DeleteBucketAndContents(bucket.c_str());
    } catch (OVException&) {
      // A bucket left behind lives only as long as the test store.
    }
  }

  // Makes the bucket, with the disk's cache in cacheFolder; returns the
  // store's error text, empty when the bucket is there.
  std::string CreateBucket(const std::string& cacheFolder) {
    const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
    if (!env.loaded) return env.error.empty() ? std::string("no object store") : env.error;
    bucket = objectstore::UniqueBucketName();
    admin.SetEndpointHost(env.S3Host().c_str());
    admin.SetKeys(env.S3AccessKey().c_str(), env.S3SecretKey().c_str());
    admin.CreateAndSetBucket(bucket.c_str(), nullptr);
    global.cacheDirectory.SetValue(CStr((cacheFolder + "/").c_str()));
    config.SetOwner(&global);
    config.bucketName.SetValue(CStr(bucket.c_str()));
    return "";
  }

  std::string bucket;
  S3Request admin;
  GlobalConfig global;
  BucketConfig config;
};

// A bucket of the test's own with a configured StoreTestDisk over it.
class DiskFixture : public ::testing::Test, protected StoreBucket {
 protected:
  void SetUp() override {
    const std::string error = CreateBucket(cacheRoot.path());
    ASSERT_TRUE(error.empty()) << error;
    disk = std::make_unique<StoreTestDisk>(objectstore::GetObjectStoreEnv());
    disk->SetInitialConfiguration(&config, nullptr, nullptr);
  }

  void TearDown() override {
    if (disk != nullptr) {
      disk->Shutdown();
      disk.reset();
    }
  }

  void Write(const char* path, const std::string& text, int logID = 0, BackupJobConfig* job = nullptr) {
    WriteText(*disk, path, text, logID, job);
  }
  std::string Read(const char* path, bool noCache = false) { return ReadText(*disk, path, noCache); }

  // The names in a directory, in listing order.
  std::vector<std::string> List(const char* path) {
    DirectoryListHolder listing(disk->GetDirectoryListing(path, nullptr));
    return ListedNames(*listing);
  }

  testenv::TempDir cacheRoot;
  std::unique_ptr<StoreTestDisk> disk;
};

}  // namespace disktest
