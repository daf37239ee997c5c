// A storage request over an in-memory map, for tests of what lies above the
// service requests: the byte counting of the base and the per-path ordering
// of LockingStorageRequest. Only objects are stored; listings and buckets
// fail with 114 "xNotImplemented".
//
// Hooks let a test stop a write after its body was read (before the object
// is stored) or a delete before the object goes, to force an interleaving.
// Every call is recorded, and two writes of one path that run at the same
// time are counted as an overlap.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "net/BaseStorageRequest.h"

class MemoryStorageRequest : public BaseStorageRequest {
 public:
  // Called with the path and the body just read; may block or throw.
  std::function<void(const std::string& path, const std::string& body)> onWriteBody;
  // Called with the path before the object goes; may block or throw.
  std::function<void(const std::string& path)> onDelete;

  int64 WriteFile(const char* objectPath, int64 contentLength, HTTPReadFn readFn, void* readData,
                  bool returnModifiedTime, const CStr* /*extraHeaders*/, CStr* outEtag) override {
    std::string path(objectPath);
    std::string body;
    char buffer[4096];
    while (contentLength < 0 || static_cast<int64>(body.size()) < contentLength) {
      int got = 0;
      int want = static_cast<int>(sizeof buffer);
      if (contentLength >= 0 && contentLength - static_cast<int64>(body.size()) < want)
        want = static_cast<int>(contentLength - static_cast<int64>(body.size()));
      if (readFn == nullptr || !readFn(buffer, &got, want, readData))
        OV_THROW(xInsufficientData, "Failed to get data for sending");
      if (got == 0) break;
      body.append(buffer, static_cast<size_t>(got));
    }
    Record("write-begin " + path + " " + body);
    InFlight guard(this, path);
    if (onWriteBody) onWriteBody(path, body);
    int64 serial;
    {
      std::lock_guard<std::mutex> hold(lock);
      objects[path] = body;
      serial = ++writeCount;
    }
    Record("write-end " + path + " " + body);
    ReportBandwidth(kBandwidthWrite, static_cast<int64>(body.size()));
    if (outEtag != nullptr) *outEtag = "etag";
    return returnModifiedTime ? 1000000 + serial : 0;
  }

  int64 UploadEmptyFile(const char* objectPath, bool returnModifiedTime) override {
    // Through the virtual write, as the services do, so that a locking
    // wrapper applies.
    return WriteFile(objectPath, 0, nullptr, nullptr, returnModifiedTime, nullptr, nullptr);
  }

  void DeleteFileW(const char* objectPath) override {
    std::string path(objectPath);
    deleteCount.fetch_add(1);
    Record("delete-begin " + path);
    if (onDelete) onDelete(path);
    {
      std::lock_guard<std::mutex> hold(lock);
      objects.erase(path);
    }
    Record("delete-end " + path);
  }

  CStr GetFileHeaders(const char*) override { OV_THROW(xNotImplemented, "GetFileHeaders"); }
  int64 GetLastModifiedTime(const char* objectPath, int64* outSize, CStr*) override {
    std::lock_guard<std::mutex> hold(lock);
    auto it = objects.find(objectPath);
    if (it == objects.end()) return -1;
    if (outSize != nullptr) *outSize = static_cast<int64>(it->second.size());
    return 1;
  }
  CStr GetObjectEtag(const char*, int64*) override { OV_THROW(xNotImplemented, "GetObjectEtag"); }
  int64 ReadFile(const char*, HTTPWriteFn, HTTPHeaderFn, void*, int64) override {
    OV_THROW(xNotImplemented, "ReadFile");
  }
  FoundFileList* GetObjectList(const char*, CStr*, int, const char*) override {
    OV_THROW(xNotImplemented, "GetObjectList");
  }
  void GetObjectListCB(const char*, ObjectListCallback, void*, CStr*, int, const char*) override {
    OV_THROW(xNotImplemented, "GetObjectListCB");
  }
  FoundFileList* GetBucketList() override { OV_THROW(xNotImplemented, "GetBucketList"); }
  bool CheckBucketExists(const char*) override { OV_THROW(xNotImplemented, "CheckBucketExists"); }
  bool IsBucketUS(const char*) override { OV_THROW(xNotImplemented, "IsBucketUS"); }
  void SetBucket(const char*, bool) override {}
  void CreateAndSetBucket(const char*, const char*) override { OV_THROW(xNotImplemented, "CreateAndSetBucket"); }
  void DeleteEmptyBucket() override { OV_THROW(xNotImplemented, "DeleteEmptyBucket"); }
  bool DeleteBucketAndContents(const char*) override { OV_THROW(xNotImplemented, "DeleteBucketAndContents"); }

  // ---- What the test looks at ------------------------------------------------------

  bool Has(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    return objects.count(path) != 0;
  }
  std::string Get(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = objects.find(path);
    return it == objects.end() ? std::string() : it->second;
  }
  void Put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> hold(lock);
    objects[path] = body;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  // Index of the first recorded event equal to text, or -1.
  int IndexOf(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == text) return static_cast<int>(i);
    return -1;
  }

  std::atomic<int> deleteCount{0};
  std::atomic<int> overlaps{0};

 private:
  // Counts writes of one path that run at the same time.
  class InFlight {
   public:
    InFlight(MemoryStorageRequest* owner, const std::string& path) : owner_(owner), path_(path) {
      std::lock_guard<std::mutex> hold(owner_->lock);
      if (++owner_->writing[path_] > 1) owner_->overlaps.fetch_add(1);
    }
    ~InFlight() {
      std::lock_guard<std::mutex> hold(owner_->lock);
      --owner_->writing[path_];
    }

   private:
    MemoryStorageRequest* owner_;
    std::string path_;
  };

  void Record(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(event);
  }

  std::mutex lock;
  std::map<std::string, std::string> objects;
  std::map<std::string, int> writing;
  std::vector<std::string> events;
  int64 writeCount = 0;
};

// A body from memory for WriteFile.
struct MemoryBody {
  std::string data;
  size_t position = 0;

  static bool Read(char* buffer, int* outCount, int maxCount, void* source) {
    auto* body = static_cast<MemoryBody*>(source);
    size_t n = std::min(static_cast<size_t>(maxCount), body->data.size() - body->position);
    memcpy(buffer, body->data.data() + body->position, n);
    body->position += n;
    *outCount = static_cast<int>(n);
    return true;
  }
};
