/*
 * Drives one storage request through listing, bucket, header, read, write and delete calls, with
 * callbacks that check what the request hands them and keep almost nothing. Each call is a closure
 * with its own locals, so none needs another's result and the request is all they share. The table
 * of closures goes to RunOperations with the selector.
 */
#include "fuzz/support/StorageOperations.h"

#include <cstring>
#include <memory>
#include <vector>

#include "config/IOVLogger.h"
#include "foundation/errors/OVException.h"
#include "fuzz/support/FuzzSupport.h"
#include "net/BaseStorageRequest.h"

namespace fuzz {

namespace {

constexpr const char* kObject = "folder/name.txt";

struct Listed {
  int entries = 0;
};

bool CountEntry(bool, const char* name, int64, int64, const char* etag, void* userData) {
  FUZZ_CHECK(name != nullptr && etag != nullptr, "a listing entry without name or ETag text");
  ++static_cast<Listed*>(userData)->entries;
  Note("listed %s", name);
  return true;
}

void DiscardData(const char*, int length, const HTTPWriteInfo*) {
  FUZZ_CHECK(length >= 0, "a negative write of %d bytes", length);
}

void NoteHeaders(int, int64, const CStr&, void*) {}

struct Body {
  const char* next = "fuzz body bytes";
  // Must equal the length of the text above, since it is both the size announced to WriteFile and
  // the bound on copying.
  int left = 15;
};

// Copies the smaller of what is left and maxCount, then advances; with maxCount 4 the calls give
// 4, 4, 4, 3 and then 0 bytes, still returning true.
bool ReadBody(char* buffer, int* outCount, int maxCount, void* readData) {
  auto* body = static_cast<Body*>(readData);
  const int n = body->left < maxCount ? body->left : maxCount;
  std::memcpy(buffer, body->next, static_cast<size_t>(n));
  body->next += n;
  body->left -= n;
  *outCount = n;
  return true;
}

}  // namespace

void RunStorageOperations(BaseStorageRequest& request, unsigned selector) {
  const std::vector<std::function<void()>> operations = {
      [&] {
        Listed listed;
        CStr marker;
        // The selector also varies this argument over 0, 1 and 2; selector 7 passes 1.
        request.GetObjectListCB("", CountEntry, &listed, &marker, static_cast<int>(selector % 3), "/");
      },
      [&] {
        CStr marker("folder/a");
        std::unique_ptr<FoundFileList> list(request.GetObjectList("folder/", &marker, 0, nullptr));
      },
      [&] { std::unique_ptr<FoundFileList> list(request.GetBucketList()); },
      [&] { request.CheckBucketExists("disk"); },
      [&] { request.IsBucketUS("disk"); },
      [&] {
        int64 size = 0;
        CStr etag;
        request.GetLastModifiedTime(kObject, &size, &etag);
      },
      [&] {
        int64 modified = 0;
        request.GetObjectEtag(kObject, &modified);
      },
      [&] { request.GetFileHeaders(kObject); },
      [&] { request.ReadFile(kObject, DiscardData, NoteHeaders, nullptr, 0); },
      [&] { request.ReadFile(kObject, DiscardData, NoteHeaders, nullptr, 5); },
      [&] {
        Body body;
        const CStr extra("x-amz-meta-fuzz: 1\r\nX-Object-Meta-Fuzz: 1");
        CStr etag;
        request.WriteFile(kObject, body.left, ReadBody, &body, true, &extra, &etag);
      },
      [&] { request.DeleteFileW(kObject); },
  };
  RunOperations(operations, selector);
}

}  // namespace fuzz
