// What the local object store's proxy logged while a test ran: the requests
// of one disk, for tests that bound how many requests an operation costs.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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

  // The log lines naming key (the disk's unique name) of the requests made
  // while f ran. A marker request before f puts the start behind the lines
  // of earlier requests, which the store writes once their answers have
  // gone out; one after f shows when the log has caught up. Attempts the
  // store failed or gave up on (5xx when a crowded machine keeps its servers
  // from answering in time, 499) are left out: the client's retry is the
  // request.
  template <typename F>
  std::vector<std::string> Requests(AdvClient& client, const std::string& key, F&& f) {
    WaitForMarker(client, Size());
    const size_t start = Size();
    f();
    const auto [marker, tail] = WaitForMarker(client, start);
    std::vector<std::string> lines;
    size_t lineStart = 0;
    while (lineStart < tail.size()) {
      size_t end = tail.find('\n', lineStart);
      if (end == std::string::npos) end = tail.size();
      const std::string line = tail.substr(lineStart, end - lineStart);
      if (line.find(key) != std::string::npos && line.find(marker) == std::string::npos && !FailedAttempt(line)) {
        lines.push_back(line);
      }
      lineStart = end + 1;
    }
    return lines;
  }

 private:
  // Makes a request for a new marker object and waits until the log since
  // start holds it: the marker, and the log since start (its size is the
  // log's end behind the marker).
  std::pair<std::string, std::string> WaitForMarker(AdvClient& client, size_t start) {
    const std::string marker = "log-marker-" + std::to_string(++markers_);
    client->GetStorageRequest()->GetObjectEtag(marker.c_str(), nullptr);
    std::string tail;
    for (int i = 0; i < 6000; ++i) {
      tail = ReadFrom(start);
      if (tail.find(marker) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {marker, tail};
  }

  // " HTTP/1.x 5xx " or " 499 ": an attempt that moved nothing.
  static bool FailedAttempt(const std::string& line) {
    const size_t at = line.find(" HTTP/1.");
    if (at == std::string::npos || at + 10 >= line.size()) return false;
    const char* status = line.c_str() + at + 10;
    return status[0] == '5' || strncmp(status, "499", 3) == 0;
  }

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
