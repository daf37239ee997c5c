// A small in-memory remote side for the cache tests: directories with their
// entries and version tokens, files with their tokens and modification
// times, call counters and scripted failures. It stands in for a concrete
// disk, which the caches only reach through IDirectoryProvider.
//
// Safe for the caches' threads: every operation runs under one lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disk/DirectoryList.h"
#include "disk/IDirectoryProvider.h"
#include "foundation/errors/OVException.h"

namespace cachetest {

class TestDirectoryProvider : public IDirectoryProvider {
 public:
  struct Entry {
    std::string name;
    bool isDirectory = false;
    int64 size = 0;
    int64 modifiedTime = 0;
  };

  // ---- The remote side ------------------------------------------------------

  // Creates (or replaces) a directory with a new token.
  void SetDirectory(const std::string& path, std::vector<Entry> entries) {
    std::lock_guard<std::mutex> hold(lock_);
    Directory& d = directories_[path];
    d.entries = std::move(entries);
    d.token = NextToken();
  }
  // A change made elsewhere: a new token (and optionally new entries).
  void TouchDirectory(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    directories_[path].token = NextToken();
  }
  void RemoveDirectory(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    directories_.erase(path);
  }
  void SetMarkDirty(const std::string& path, bool dirty) {
    std::lock_guard<std::mutex> hold(lock_);
    directories_[path].markDirty = dirty;
  }
  std::string DirectoryToken(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = directories_.find(path);
    return it == directories_.end() ? std::string() : it->second.token;
  }
  void SetFile(const std::string& path, const std::string& token, int64 modifiedTime) {
    std::lock_guard<std::mutex> hold(lock_);
    files_[path] = File{token, modifiedTime};
  }

  // The next FlushDirtyDirectory of path throws a copy of failure.
  void FailFlush(const std::string& path, const OVException& failure) {
    std::lock_guard<std::mutex> hold(lock_);
    flushFailures_[path] = failure;
  }

  // ---- What the caches asked -------------------------------------------------

  int listings() { return Read(listings_); }
  int checks() { return Read(checks_); }
  std::vector<std::string> flushed() {
    std::lock_guard<std::mutex> hold(lock_);
    return flushed_;
  }
  DirectoryList* lastListing() {
    std::lock_guard<std::mutex> hold(lock_);
    return lastListing_;
  }

  // ---- IDirectoryProvider ------------------------------------------------------

  DirectoryList* GetNetworkDirectoryListing(const char* path, CStr* token, bool* markDirty) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++listings_;
    auto it = directories_.find(path);
    if (it == directories_.end()) return nullptr;
    if (token->IsEmpty()) *token = it->second.token.c_str();
    *markDirty = it->second.markDirty;
    auto* list = new DirectoryList();
    for (const Entry& e : it->second.entries) {
      const std::string full = std::string(path) + "/" + e.name;
      list->AddEntry(full.c_str(), e.isDirectory, e.size, e.modifiedTime, 0);
    }
    lastListing_ = list;
    return list;
  }

  bool CheckPathModified(const char* path, bool isDirectory, CStr* token, int64* modifiedTime) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++checks_;
    std::string current;
    int64 time = 0;
    if (isDirectory) {
      auto it = directories_.find(path);
      if (it != directories_.end()) current = it->second.token;
    } else {
      auto it = files_.find(path);
      if (it != files_.end()) current = it->second.token, time = it->second.modifiedTime;
    }
    const bool changed = current != static_cast<const char*>(*token);
    *token = current.c_str();
    if (modifiedTime != nullptr) *modifiedTime = time;
    return changed;
  }

  void FlushDirtyDirectory(const char* path, CStr* token) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto failure = flushFailures_.find(path);
    if (failure != flushFailures_.end()) {
      OVException e = failure->second;
      flushFailures_.erase(failure);
      throw e;
    }
    Directory& d = directories_[path];
    d.token = NextToken();
    *token = d.token.c_str();
    flushed_.emplace_back(path);
  }

 private:
  struct Directory {
    std::vector<Entry> entries;
    std::string token;
    bool markDirty = false;
  };
  struct File {
    std::string token;
    int64 modifiedTime = 0;
  };

  std::string NextToken() { return "token-" + std::to_string(++tokens_); }
  int Read(const int& counter) {
    std::lock_guard<std::mutex> hold(lock_);
    return counter;
  }

  std::mutex lock_;
  std::map<std::string, Directory> directories_;
  std::map<std::string, File> files_;
  std::map<std::string, OVException> flushFailures_;
  std::vector<std::string> flushed_;
  DirectoryList* lastListing_ = nullptr;
  int listings_ = 0;
  int checks_ = 0;
  int tokens_ = 0;
};

}  // namespace cachetest
