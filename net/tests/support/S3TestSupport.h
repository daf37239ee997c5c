// Helpers of the storage request tests: S3 requests pointed at the test
// store, object bodies from and into memory (for either storage kind), and
// s3cmd as the independent client.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/S3Request.h"
#include "net/tests/support/ExpectFailure.h"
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

// Writes data as the object of either storage kind; returns the ETag the
// store answered. outModified (may be null) asks for and receives the
// Last-Modified time.
inline CStr PutString(BaseStorageRequest& request, const std::string& key, const std::string& data,
                      const char* extraHeaders = nullptr, int64* outModified = nullptr) {
  MemorySource source{&data};
  CStr etag;
  CStr extra(extraHeaders);
  const int64 modified = request.WriteFile(key.c_str(), static_cast<int64>(data.size()), ReadFromMemory, &source,
                                           outModified != nullptr, extraHeaders != nullptr ? &extra : nullptr, &etag);
  if (outModified != nullptr) *outModified = modified;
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

inline ReadResult GetString(BaseStorageRequest& request, const std::string& key, int64 offset = 0) {
  ReadResult result;
  result.lastModified = request.ReadFile(key.c_str(), CollectData, CollectHeaders, &result, offset);
  return result;
}

// ---- Small helpers ----------------------------------------------------------------------

using nettest::ExpectFailure;

// The value of the header line name (any case) in a header or request
// text; "(absent)" when there is none.
inline std::string HeaderValueNoCase(const CStr& headers, const std::string& name) {
  std::string text(static_cast<const char*>(headers));
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string key = "\n" + name + ":";
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return "(absent)";
  size_t start = at + key.size();
  while (start < text.size() && text[start] == ' ') ++start;
  size_t end = text.find("\r\n", start);
  return text.substr(start, end - start);
}

// ---- A scripted server --------------------------------------------------------------------

// A one-thread HTTP server on 127.0.0.1 that answers each request with the
// next answer of its script (then 404s) and closes the connection. It keeps
// the request texts it saw.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  static std::string Answer(int status, const std::string& extraHeaders, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  }

 private:
  void Serve() {
    size_t next = 0;
    while (!stop_) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      const size_t headerEnd = request.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const std::string head = request.substr(0, headerEnd);
        const std::string length = HeaderValueNoCase(CStr(head.c_str()), "Content-Length");
        size_t want = length == "(absent)" ? 0 : static_cast<size_t>(atoll(length.c_str()));
        if (want > 0 && HeaderValueNoCase(CStr(head.c_str()), "Expect") == "100-continue") {
          const char* goOn = "HTTP/1.1 100 Continue\r\n\r\n";
          send(connection, goOn, strlen(goOn), MSG_NOSIGNAL);
        }
        size_t have = request.size() - headerEnd - 4;
        while (have < want) {
          ssize_t n = recv(connection, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
          have += static_cast<size_t>(n);
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      const std::string answer = next < script_.size() ? script_[next++] : Answer(404, "", "");
      send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      shutdown(connection, SHUT_WR);
      while (recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      close(connection);
    }
  }

  std::vector<std::string> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// ---- A bucket of the test's own ---------------------------------------------------------

// Creates a fresh bucket through request_ (path style) before each test and
// deletes it with all its objects afterwards.
class S3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    env_ = &env;
    bucketName_ = objectstore::UniqueBucketName();
    Configure(request_, env);
    request_.CreateAndSetBucket(bucketName_.c_str(), nullptr);
  }

  void TearDown() override {
    if (env_ == nullptr) return;
    S3Request cleaner;
    Configure(cleaner, *env_);
    try {
      cleaner.DeleteBucketAndContents(bucketName_.c_str());
    } catch (OVException& e) {
      ADD_FAILURE() << "cleaning up: " << e.GetChainText();
    }
  }

  const objectstore::ObjectStoreEnv* env_ = nullptr;
  std::string bucketName_;
  TestS3Request request_;
};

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
