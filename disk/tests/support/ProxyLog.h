// What the local object store's proxy logged while a test ran: the requests
// of one disk, for tests that bound how many requests an operation costs.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "disk/tests/support/AdvTestDisk.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace advtest {

// One of the store's proxy logs, read from where it stood when a request
// began. One thread.
class ProxyLog {
 public:
  // Nimbox is reached on the store's TLS endpoint, which logs apart.
  explicit ProxyLog(const objectstore::ObjectStoreEnv& env, Store store = Store::kS3)
      : path_(env.DataDir() + (store == Store::kS3 ? "/log/proxy-server.log" : "/log/proxy-server-tls.log")) {}

  // The log lines naming key (the disk's unique name) written while f ran.
  // A marker request after f shows when the log has caught up.
  template <typename F>
  std::vector<std::string> Requests(AdvClient& client, const std::string& key, F&& f) {
    const size_t start = Size();
    f();
    const std::string marker = "log-marker-" + std::to_string(++markers_);
    client->GetStorageRequest()->GetObjectEtag(marker.c_str(), nullptr);
    std::string tail;
    for (int i = 0; i < 1000; ++i) {
      tail = ReadFrom(start);
      if (tail.find(marker) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines;
    size_t lineStart = 0;
    while (lineStart < tail.size()) {
      size_t end = tail.find('\n', lineStart);
      if (end == std::string::npos) end = tail.size();
      const std::string line = tail.substr(lineStart, end - lineStart);
      if (line.find(key) != std::string::npos && line.find(marker) == std::string::npos) lines.push_back(line);
      lineStart = end + 1;
    }
    return lines;
  }

 private:
  size_t Size() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    return error ? 0 : static_cast<size_t>(size);
  }
  std::string ReadFrom(size_t offset) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string path_;
  int markers_ = 0;
};

}  // namespace advtest
