// A bucket of its own in the benchmarks' store, written and read through
// our S3 client, and deleted with its objects when it goes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/BenchStore.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/CStr.h"
#include "net/S3Request.h"

namespace benchsupport {

struct MemorySource {
  const std::string* data;
  size_t position;
};

inline bool ReadFromMemory(char* buffer, int* outCount, int maxCount, void* readData) {
  MemorySource* source = static_cast<MemorySource*>(readData);
  size_t n = std::min(source->data->size() - source->position, static_cast<size_t>(maxCount));
  memcpy(buffer, source->data->data() + source->position, n);
  source->position += n;
  *outCount = static_cast<int>(n);
  return true;
}

// Downloads go to a file, as the other clients' do.
inline void WriteToFile(const char* data, int length, const HTTPWriteInfo* info) {
  fwrite(data, 1, static_cast<size_t>(length), static_cast<FILE*>(info->writeData));
}
inline void IgnoreHeaders(int, int64, const CStr&, void*) {}

// An S3Request on the store's plain endpoint, in a bucket of its own.
class StoreBucket {
 public:
  explicit StoreBucket(BenchStore& store, const char* what) : name_(store.NewBucket(what)) {
    request_.SetEndpointHost(store.Value("OBJSTORE_S3_HOST").c_str());
    request_.SetKeys(store.Value("OBJSTORE_S3_ACCESS_KEY").c_str(), store.Value("OBJSTORE_S3_SECRET_KEY").c_str());
    request_.CreateAndSetBucket(name_.c_str(), nullptr);
  }
  ~StoreBucket() {
    try {
      S3Request cleaner;
      cleaner.SetEndpointHost(BenchStore::Get().Value("OBJSTORE_S3_HOST").c_str());
      cleaner.SetKeys(BenchStore::Get().Value("OBJSTORE_S3_ACCESS_KEY").c_str(),
                      BenchStore::Get().Value("OBJSTORE_S3_SECRET_KEY").c_str());
      cleaner.DeleteBucketAndContents(name_.c_str());
    } catch (OVException&) {
    }
  }
  S3Request& request() { return request_; }
  const std::string& name() const { return name_; }

  void Put(const std::string& key, const std::string& data) {
    MemorySource source{&data, 0};
    request_.WriteFile(key.c_str(), static_cast<int64>(data.size()), ReadFromMemory, &source, false, nullptr,
                       nullptr);
  }
  void GetToFile(const std::string& key, const std::string& path) {
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) OV_THROW(xFileOpenFailed, "cannot open the download file");
    try {
      request_.ReadFile(key.c_str(), WriteToFile, IgnoreHeaders, out, 0);
    } catch (...) {
      fclose(out);
      throw;
    }
    fclose(out);
  }

 private:
  std::string name_;
  S3Request request_;
};

}  // namespace benchsupport
