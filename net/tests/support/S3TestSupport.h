// Helpers of the S3 request tests: requests pointed at the test store,
// object bodies from and into memory, and s3cmd as the independent client.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/OVException.h"
#include "foundation/TamberSecurityUtil.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/S3Request.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace s3test {

// An S3Request whose clock offset and clock repair tests may set and call.
class TestS3Request : public S3Request {
 public:
  void SetClockOffset(int32 seconds) { clockOffset = seconds; }
  bool CallRepairClock(const HTTPResult& result, const OVException& failure) {
    return RepairClock(result, failure);
  }
};

// Keys of the test store; the endpoint is the plain one (path style) or the
// virtual-host domain.
inline void Configure(S3Request& request, const objectstore::ObjectStoreEnv& env, bool virtualHost = false,
                      const char* secret = nullptr) {
  request.SetEndpointHost(virtualHost ? env.Get("OBJSTORE_S3_VHOST_DOMAIN").c_str() : env.S3Host().c_str());
  request.SetKeys(env.S3AccessKey().c_str(), secret != nullptr ? secret : env.S3SecretKey().c_str());
}

// ---- Bodies ---------------------------------------------------------------------------

struct MemorySource {
  const std::string* data;
  size_t position = 0;
};

inline bool ReadFromMemory(char* buffer, int* outCount, int maxCount, void* readData) {
  MemorySource* source = static_cast<MemorySource*>(readData);
  size_t n = source->data->size() - source->position;
  if (n > static_cast<size_t>(maxCount)) n = static_cast<size_t>(maxCount);
  memcpy(buffer, source->data->data() + source->position, n);
  source->position += n;
  *outCount = static_cast<int>(n);
  return true;
}

// Writes data as the object; returns the ETag the store answered.
inline CStr PutString(S3Request& request, const char* key, const std::string& data,
                      const char* extraHeaders = nullptr) {
  MemorySource source{&data};
  CStr etag;
  CStr extra(extraHeaders);
  request.WriteFile(key, static_cast<int64>(data.size()), ReadFromMemory, &source, false,
                    extraHeaders != nullptr ? &extra : nullptr, &etag);
  return etag;
}

// What one ReadFile delivered.
struct ReadResult {
  std::string data;
  std::vector<int> statuses;      // of every final answer
  std::vector<int64> totals;      // total length of every final answer
  std::vector<int64> infoTotals;  // total length as the write callback saw it
  int64 lastModified = 0;
};

inline void CollectData(const char* data, int length, const HTTPWriteInfo* info) {
  ReadResult* out = static_cast<ReadResult*>(info->writeData);
  out->data.append(data, static_cast<size_t>(length));
  if (out->infoTotals.empty() || out->infoTotals.back() != info->responseTotalLength) {
    out->infoTotals.push_back(info->responseTotalLength);
  }
}

inline void CollectHeaders(int status, int64 totalLength, const CStr&, void* writeData) {
  ReadResult* out = static_cast<ReadResult*>(writeData);
  out->statuses.push_back(status);
  out->totals.push_back(totalLength);
}

inline ReadResult GetString(S3Request& request, const char* key, int64 offset = 0) {
  ReadResult result;
  result.lastModified = request.ReadFile(key, CollectData, CollectHeaders, &result, offset);
  return result;
}

// ---- s3cmd -------------------------------------------------------------------------------

// s3cmd with signature version 2 against the plain endpoint, configured in a
// private folder.
class S3Cmd {
 public:
  explicit S3Cmd(const objectstore::ObjectStoreEnv& env) {
    config_ = dir_.file("s3cfg");
    const std::string host = env.S3Host();
    testenv::WriteWholeFile(config_, "[default]\naccess_key = " + env.S3AccessKey() +
                                         "\nsecret_key = " + env.S3SecretKey() + "\nhost_base = " + host +
                                         "\nhost_bucket = " + host +
                                         "\nuse_https = False\nsignature_v2 = True\n"
                                         "check_ssl_certificate = False\nguess_mime_type = False\n");
  }

  static bool Available() { return testenv::HaveTool("s3cmd"); }

  // Runs s3cmd with the arguments (already quoted); standard error is kept
  // in the output so that failures explain themselves.
  testenv::CommandResult Run(const std::string& arguments) const {
    return testenv::RunCommand("LC_ALL=C.UTF-8 s3cmd --signature-v2 --no-progress -c " +
                               testenv::ShellQuote(config_) + " " + arguments + " 2>&1");
  }

  std::string TempFile(const std::string& name) const { return dir_.file(name); }

 private:
  testenv::TempDir dir_;
  std::string config_;
};

inline std::string S3Url(const std::string& bucket, const std::string& key) {
  return testenv::ShellQuote("s3://" + bucket + "/" + key);
}

// The lower-case hexadecimal MD5 of data.
inline std::string Md5Hex(const std::string& data) {
  CStr out;
  MD5Hex(data.data(), static_cast<int>(data.size()), out);
  return std::string(static_cast<const char*>(out));
}

}  // namespace s3test
