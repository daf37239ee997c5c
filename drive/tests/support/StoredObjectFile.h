// The file in which the local object store keeps one object's bytes, for the
// tests of data that went bad at rest on the store's side (a failing disk of
// the store, or someone changing its files): a byte of the file is changed
// in place, so that the size and the store's own record of the object (its
// ETag among it, kept in the file's extended attributes) stay as they were.
//
// The store checks such a file too, once it has sent the whole of it: it
// then moves the object's folder aside (to its "quarantined" folder), and
// the object answers 404 until Restore puts it back.
#pragma once

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "net/tests/support/ObjectStoreEnv.h"

namespace ovfstest {

class StoredObjectFile {
 public:
  // Finds the data files of the store that hold exactly data (a content no
  // other test stores). Usually one; the store may briefly keep a second
  // copy of the same bytes (an object written again, or copied under
  // another name), and a read may be answered from either, so every copy
  // is damaged and restored together. With objectName, only files whose
  // record in the store names that object count: a disk of the same
  // password may store the same bytes for a test running beside this one.
  StoredObjectFile(const objectstore::ObjectStoreEnv& env, const std::string& data, const std::string& objectName = "")
      : node_(env.DataDir() + "/srv/node"), data_(data) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::recursive_directory_iterator it(node_, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file(error) || it->path().extension() != ".data") continue;
      if (it->file_size(error) != data.size() || Contents(it->path().string()) != data) continue;
      if (!objectName.empty() && Record(it->path().string()).find("/" + objectName) == std::string::npos) continue;
      paths_.push_back(it->path().string());
    }
    if (paths_.empty()) why_ = "no data file under " + node_ + " holds the object's bytes";
  }

  // "" when a file was found, else why not.
  const std::string& Why() const { return why_; }

  // Changes the byte at offset in place (all its bits flipped) in every
  // copy; false when one could not be written.
  bool Damage(size_t offset) {
    if (paths_.empty() || offset >= data_.size()) return false;
    const char changed = static_cast<char>(~data_[offset]);
    bool all = true;
    for (const std::string& path : paths_) all = WriteAt(path, &changed, 1, offset) && all;
    return all;
  }

  // The object's original bytes again in every copy, in the place the store
  // looks for them (moved back from the quarantine when the store moved
  // them there).
  bool Restore() {
    if (paths_.empty()) return false;
    bool all = true;
    for (const std::string& path : paths_) all = RestoreOne(path) && all;
    return all;
  }

 private:
  bool RestoreOne(const std::string& path) const {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::exists(path, error)) {
      const fs::path original(path);
      const std::string hash = original.parent_path().filename().string();
      // <device>/objects/<partition>/<suffix>/<hash>/<time>.data; the store
      // moves <hash> to <device>/quarantined/objects/<hash>[-<uuid>].
      const fs::path device = original.parent_path().parent_path().parent_path().parent_path().parent_path();
      const fs::path quarantine = device / "quarantined" / "objects";
      fs::path moved;
      for (fs::directory_iterator it(quarantine, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, hash.size(), hash) == 0 && fs::exists(it->path() / original.filename())) {
          moved = it->path();
        }
      }
      if (moved.empty()) return false;
      fs::create_directories(original.parent_path().parent_path(), error);
      fs::rename(moved, original.parent_path(), error);
      if (error) return false;
    }
    return WriteAt(path, data_.data(), data_.size(), 0);
  }

  // The store's record of the object (its name, ETag and headers), kept in
  // extended attributes that a long record spreads over several names.
  static std::string Record(const std::string& path) {
    std::string record;
    for (int part = 0;; ++part) {
      const std::string name = part == 0 ? "user.swift.metadata" : "user.swift.metadata" + std::to_string(part);
      const ssize_t size = getxattr(path.c_str(), name.c_str(), nullptr, 0);
      if (size <= 0) break;
      std::string value(static_cast<size_t>(size), '\0');
      if (getxattr(path.c_str(), name.c_str(), value.data(), value.size()) != size) break;
      record += value;
    }
    return record;
  }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Writes over part of the file without truncating it, so that its
  // extended attributes (the store's record) stay.
  static bool WriteAt(const std::string& path, const char* bytes, size_t count, size_t offset) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = pwrite(fd, bytes, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    return close(fd) == 0 && written;
  }

  std::string node_;
  std::string data_;
  std::vector<std::string> paths_;
  std::string why_;
};

}  // namespace ovfstest
