// What the tests of the drive's FUSE mount share: why a mount cannot be made
// here, a drive mounted at a fresh folder for the test's process, the store's
// own request log, and small file helpers that report errno.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive/ovfs/OVFS.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/S3Request.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace ovfstest {

// Why the drive cannot be mounted by this process, or "" when it can.
inline std::string MountUnavailableReason() {
  if (!OVFS::IsDriverInstalled()) return "/dev/fuse does not open for this process";
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0) {
    return "not root, and fusermount3 is missing";
  }
  return "";
}

#define REQUIRE_FUSE_MOUNT()                                         \
  do {                                                               \
    const std::string ovfsWhy = ::ovfstest::MountUnavailableReason(); \
    if (!ovfsWhy.empty()) GTEST_SKIP() << ovfsWhy;                   \
  } while (0)

// A drive over disk (not owned) mounted at a fresh folder for this process's
// user; unmounted and deleted with the object. cacheBase holds its copies.
class MountedDrive {
 public:
  MountedDrive(OrvaneAPI* disk, int diskFormat, const std::string& cacheBase, bool allowOthers = false)
      : drive_(std::make_unique<OVFS>("Test Disk", 0, diskFormat, cacheBase.c_str(), disk)) {
    drive_->Mount(point_.path().c_str(), geteuid(), getegid(), allowOthers);
  }
  ~MountedDrive() { drive_.reset(); }

  OVFS& drive() { return *drive_; }
  // The mount point, or a path below it ("" for the point itself).
  std::string Path(const std::string& below = "") const {
    return below.empty() ? point_.path() : point_.path() + "/" + below;
  }
  // The drive goes (unmounting first); the folder stays for a new drive.
  void Unmount() { drive_.reset(); }

 private:
  testenv::TempDir point_;
  std::unique_ptr<OVFS> drive_;
};

// Reads a whole file; *error (may be null) receives errno of a failure.
inline std::string ReadFile(const std::string& path, int* error = nullptr) {
  std::string data;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return data;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && error != nullptr) *error = errno;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (error != nullptr && data.size() > 0) *error = 0;
  return data;
}

// Creates or truncates path with data; 0 or the errno of the first failing
// call, close(2) included.
inline int WriteFile(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = 0;
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Requests of one method on one object that the store served (a 2xx
// answer), counted in the store's own proxy log since a mark. An attempt the
// store failed or gave up on (a 5xx when a crowded machine keeps its servers
// from answering in time, a 499 for a client that went away) moved no file
// and is not counted: the client's retry of it is the one transfer.
class StoreRequestLog {
 public:
  explicit StoreRequestLog(const objectstore::ObjectStoreEnv& env) : path_(env.DataDir() + "/log/proxy-server.log") {}

  // A mark after every request answered so far. The store writes a request's
  // line once its answer has gone out, so a line of a request the caller saw
  // answered may still come after the log's end: a request for a marker
  // object, made now and waited for, puts the mark behind them.
  size_t Mark(S3Request& admin) {
    WaitForMarker(Mark(), admin);
    return Mark();
  }

  // The log's end as it is now.
  size_t Mark() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    return error ? 0 : static_cast<size_t>(size);
  }

  // "<method> /<bucket>/<key> HTTP/1.x 2xx" lines since mark. A request for
  // a marker object made now shows when the log has caught up.
  int Count(size_t mark, S3Request& admin, const std::string& bucket, const std::string& method,
            const std::string& key) {
    const std::string tail = WaitForMarker(mark, admin);
    const std::string wanted = " " + method + " /" + bucket + "/" + key + " HTTP/1.";
    int count = 0;
    for (size_t at = tail.find(wanted); at != std::string::npos; at = tail.find(wanted, at + 1)) {
      // " HTTP/1.0 200 ": the status follows the protocol.
      const size_t status = at + wanted.size() + 2;
      if (status < tail.size() && tail[status] == '2') ++count;
    }
    return count;
  }

  // Requests of one method served since mark whose request path (query
  // included, as the log writes it) holds scope and fragment and not skip
  // (when given): for requests whose object names a test cannot spell out,
  // such as listings and a folder's change token. The store is shared by
  // every test running at the time, so scope (a disk's unique name, which
  // its object names and its listings' prefix both hold) keeps out the
  // requests of the others.
  int CountHolding(size_t mark, S3Request& admin, const std::string& scope, const std::string& method,
                   const std::string& fragment, const std::string& skip = "") {
    int count = 0;
    for (const LoggedRequest& request : Requests(WaitForMarker(mark, admin))) {
      if (request.method != method || request.status.empty() || request.status[0] != '2') continue;
      if (request.path.find(scope) != std::string::npos && request.path.find(fragment) != std::string::npos &&
          (skip.empty() || request.path.find(skip) == std::string::npos))
        ++count;
    }
    return count;
  }

  // Every request since mark, whatever its method and answer (a 404 of a
  // HEAD counts as well), whose request path holds scope, but for the log's
  // own markers: "<method> <path> <status>" each, for a test that expects
  // none of a disk's.
  std::vector<std::string> RequestsHolding(size_t mark, S3Request& admin, const std::string& scope) {
    std::vector<std::string> found;
    for (const LoggedRequest& request : Requests(WaitForMarker(mark, admin))) {
      if (request.path.find(scope) == std::string::npos || request.path.find("/log-marker-") != std::string::npos)
        continue;
      found.push_back(request.method + " " + request.path + " " + request.status);
    }
    return found;
  }

 private:
  struct LoggedRequest {
    std::string method;
    std::string path;  // from its first '/', query included
    std::string status;
  };

  // The requests of the log's lines "... <method> /<path> HTTP/1.x <status> ...".
  static std::vector<LoggedRequest> Requests(const std::string& tail) {
    std::vector<LoggedRequest> requests;
    size_t line = 0;
    while (line < tail.size()) {
      size_t end = tail.find('\n', line);
      if (end == std::string::npos) end = tail.size();
      const std::string text = tail.substr(line, end - line);
      line = end + 1;
      const size_t protocol = text.find(" HTTP/1.");
      const size_t path = protocol == std::string::npos ? std::string::npos : text.rfind(" /", protocol);
      if (path == std::string::npos || path == 0) continue;
      const size_t method = text.rfind(' ', path - 1);
      if (method == std::string::npos) continue;
      const size_t status = protocol + std::string(" HTTP/1.0 ").size();
      const size_t statusEnd = status < text.size() ? text.find(' ', status) : std::string::npos;
      requests.push_back({text.substr(method + 1, path - method - 1), text.substr(path + 1, protocol - path - 1),
                          status < text.size() ? text.substr(status, statusEnd - status) : std::string()});
    }
    return requests;
  }

  // The log since mark, once it holds a request for a new marker object.
  std::string WaitForMarker(size_t mark, S3Request& admin) {
    // The process id keeps another test's marker from ending the wait early.
    const std::string marker = "log-marker-" + std::to_string(getpid()) + "-" + std::to_string(++markers_);
    try {
      admin.GetObjectEtag(marker.c_str(), nullptr);
    } catch (OVException&) {
      // Missing, as meant: the request is logged all the same.
    }
    std::string tail;
    for (int i = 0; i < 6000; ++i) {
      tail = ReadFrom(mark);
      if (tail.find(marker) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tail;
  }

  std::string ReadFrom(size_t offset) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string path_;
  int markers_ = 0;
};

}  // namespace ovfstest
