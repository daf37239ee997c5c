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
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "net/MD5Digest.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace ovfstest {

class StoredObjectFile {
 public:
  // Where the store's servers, and this class, read the store's hash prefix
  // and suffix.
  static constexpr const char* kSwiftConf = "/etc/swift/swift.conf";

  // Finds the data files of the object swiftPath that hold exactly data.
  // swiftPath is the object's name in the store's Swift terms,
  // "<account>/<container>/<object>" (an S3 bucket is a container of the
  // S3 key's account; see the sites' SwiftPath). Usually one file; the store
  // may briefly keep a second one of the object (written again) beside the
  // first, and a read may be answered from either, so every file that holds
  // the bytes is damaged and restored together.
  //
  // The store keeps an object's files in
  // <device>/objects/<partition>/<suffix>/<hash>/, hash being the MD5 of the
  // object's path between the store's hash prefix and suffix: only that
  // folder is looked into. A walk of the whole store grows with everything
  // the tests of a run (and of the runs before: a deleted object leaves its
  // folder behind) ever stored, and took minutes on a busy machine.
  StoredObjectFile(const objectstore::ObjectStoreEnv& env, const std::string& data, const std::string& swiftPath)
      : node_(env.DataDir() + "/srv/node"), data_(data) {
    namespace fs = std::filesystem;
    const std::string hash = SwiftHash(swiftPath);
    if (hash.empty()) {
      why_ = std::string("no hash prefix or suffix of the store in ") + kSwiftConf;
      return;
    }
    // The partition is as many of the hash's first bits as the store's ring
    // has: every partition folder is looked into, so the ring is not read.
    std::error_code error;
    for (fs::directory_iterator device(node_, error), end; !error && device != end; device.increment(error)) {
      std::error_code partError;
      for (fs::directory_iterator part(device->path() / "objects", partError), none; !partError && part != none;
           part.increment(partError)) {
        const fs::path folder = part->path() / hash.substr(hash.size() - 3) / hash;
        std::error_code fileError;
        for (fs::directory_iterator file(folder, fileError), last; !fileError && file != last;
             file.increment(fileError)) {
          std::error_code sizeError;
          if (file->path().extension() != ".data" || file->file_size(sizeError) != data.size()) continue;
          if (Holds(file->path().string(), data)) paths_.push_back(file->path().string());
        }
      }
    }
    if (paths_.empty()) {
      why_ = "no data file of " + swiftPath + " (" + hash + ") under " + node_ + " holds the object's bytes";
    }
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

  // The store's hash of an object path, in hex: the MD5 of the prefix, "/",
  // the path and the suffix of the [swift-hash] section; "" when neither is
  // set there.
  static std::string SwiftHash(const std::string& swiftPath) {
    std::ifstream conf(kSwiftConf);
    std::string section;
    std::string prefix;
    std::string suffix;
    bool set = false;
    for (std::string line; std::getline(conf, line);) {
      const std::string text = Trimmed(line);
      if (text.empty() || text[0] == '#' || text[0] == ';') continue;
      if (text[0] == '[') {
        section = text;
        continue;
      }
      const size_t equals = text.find('=');
      if (section != "[swift-hash]" || equals == std::string::npos) continue;
      const std::string name = Trimmed(text.substr(0, equals));
      const std::string value = Trimmed(text.substr(equals + 1));
      if (name == "swift_hash_path_prefix") {
        prefix = value;
        set = true;
      } else if (name == "swift_hash_path_suffix") {
        suffix = value;
        set = true;
      }
    }
    if (!set) return std::string();
    const std::string key = prefix + "/" + swiftPath + suffix;
    MD5Digest digest;
    digest.Update(key.data(), static_cast<int64>(key.size()));
    CStr hex;
    digest.FinalHex(hex);
    return std::string(static_cast<const char*>(hex));
  }

  static std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  }

  // Whether the file begins with data, compared a block at a time (a copy
  // of a large object would cost more than the comparison).
  static bool Holds(const std::string& path, const std::string& data) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(65536);
    for (size_t done = 0; done < data.size();) {
      const size_t count = std::min(block.size(), data.size() - done);
      if (!in.read(block.data(), static_cast<std::streamsize>(count))) return false;
      if (data.compare(done, count, block.data(), count) != 0) return false;
      done += count;
    }
    return true;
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
