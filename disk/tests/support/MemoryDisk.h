// A small in-memory online disk for the tests of the interface's own
// operations and of the decorators, written from what the interface
// promises: directories and files by exact path bytes, an attribute string
// per entry, and a log of the calls that reach it, so a test can tell which
// lookups and changes a decorator made.
#pragma once

#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "disk/ActiveOperation.h"
#include "disk/DirectoryEntry.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "disk/OrvaneAPI.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberText.h"

namespace disktest {

// Keeps a whole tree as a sorted map from full path to node and answers the disk interface from
// it. The operations on paths write their log line before they check anything, so calls that fail
// are logged too; the report methods, the access query and the seeding helpers leave no line.
// Changes go straight into the map, where the next lookup or listing sees them. Nothing locks the
// map or the log, so calls must not overlap.
class MemoryDisk : public OrvaneAPI {
 public:
  struct Node {
    bool isDirectory = false;
    std::string data;
    CStr attributes;
    // No operation advances this time: a rewrite keeps it and a copy carries the source's value
    // along.
    int64 modifiedTime = 1000;
  };

  // Every call that reaches the disk, as "<operation> <path>".
  std::vector<std::string> calls;
  // Entries by path; the root ("") always exists and is not stored.
  std::map<std::string, Node> nodes;
  unsigned bucketAccess = kBucketAccessRead | kBucketAccessWrite;
  // When set, GetDirectoryEntry fails with this code (a storage failure).
  int failLookupsWith = 0;
  // The two report methods read this list; no operation of this class adds to it.
  ActiveOperationList activeOperations;

  // Seeds the tree without a log line or a parent check, so a test can set up its state before it
  // counts calls.
  void AddDirectory(const std::string& path) { nodes[path].isDirectory = true; }
  void AddFile(const std::string& path, const std::string& data) {
    Node& node = nodes[path];
    node.isDirectory = false;
    node.data = data;
  }
  bool Has(const std::string& path) const { return path.empty() || nodes.count(path) != 0; }
  // The calls of one operation, in order.
  std::vector<std::string> CallsOf(const std::string& operation) const {
    std::vector<std::string> out;
    // The space is part of the comparison, so an operation whose name merely starts with the
    // wanted one doesn't match. For "ReadFile", 9 characters are cut from "ReadFile /a", leaving
    // "/a".
    for (const std::string& call : calls)
      if (call.compare(0, operation.size() + 1, operation + " ") == 0) out.push_back(call.substr(operation.size() + 1));
    return out;
  }

  void CreateDirectoryW(const char* path, int) override {
    Log("CreateDirectoryW", path);
    // A false answer means there is nothing to create, and the call ends without an error.
    if (!CheckCreateDirectoryRequest(path)) return;
    RequireParent(path);
    AddDirectory(path);
  }

  void ReadFile(const char* path, OrvaneReadCallback onData, void* context, bool, bool, int) override {
    Log("ReadFile", path);
    const Node& node = RequireFile(path);
    NetworkReadContext readContext;
    readContext.length = static_cast<int64>(node.data.size());
    readContext.totalSize = readContext.length;
    readContext.context = context;
    // The content goes out in one piece, so an empty file still causes one callback, with length
    // 0.
    onData(node.data.data(), static_cast<int>(node.data.size()), &readContext, context);
  }

  void WriteFile(const char* path, int64 size, OrvaneWriteCallback getData, void* context, bool, bool,
                 const CStr* attributes, int64* bytesSent, CStr*, int, BackupJobConfig*) override {
    Log("WriteFile", path);
    if (!IsValidUTF8(path)) OV_THROW_FORMAT(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
    RequireParent(path);
    // The content is collected before the map is touched, so a callback that throws or a wrong
    // size leaves an existing file as it was.
    std::string data;
    char buffer[7];  // small, so that a test sees several pieces
    int length = 0;
    while (getData(buffer, &length, sizeof buffer, context)) data.append(buffer, length);
    if (static_cast<int64>(data.size()) != size) OV_THROW(xFileWriteFailed, "size mismatch");
    Node& node = nodes[path];
    node.isDirectory = false;
    node.data = data;
    // With null attributes an overwritten file keeps those it had.
    if (attributes != nullptr) node.attributes = *attributes;
    if (bytesSent != nullptr) *bytesSent = size;
  }

  DirectoryEntry* GetDirectoryEntry(const char* path) override {
    Log("GetDirectoryEntry", path);
    if (failLookupsWith != 0) OV_THROW(failLookupsWith, "lookup failed");
    // The root has no node, so its entry is made up here. As with the other entries returned, the
    // caller owns it.
    if (path[0] == 0) return new DirectoryEntry("", true, 0, 1000, 0);
    auto it = nodes.find(path);
    if (it == nodes.end()) return nullptr;
    return new DirectoryEntry(path, it->second.isDirectory, static_cast<int64>(it->second.data.size()),
                              it->second.modifiedTime, 0, it->second.attributes);
  }

  DirectoryList* GetDirectoryListing(const char* path, bool* found) override {
    Log("GetDirectoryListing", path);
    auto* listing = new DirectoryList();
    // The count comes first because operator[] would insert a node for an unknown path. A file's
    // path counts as not found and gives an empty listing.
    const bool exists = path[0] == 0 || (nodes.count(path) != 0 && nodes[path].isDirectory);
    if (found != nullptr) *found = exists;
    if (!exists) return listing;
    for (const auto& [name, node] : nodes) {
      if (IsChildOf(name, path)) {
        DirectoryEntry* entry = listing->AddEntry(name.c_str(), node.isDirectory,
                                                  static_cast<int64>(node.data.size()), node.modifiedTime, 0);
        entry->attributes = node.attributes;
      }
    }
    return listing;
  }

  void SetFileAttributesW(const char* path, const CStr& attributes, int) override {
    Log("SetFileAttributesW", path);
    RequireNode(path).attributes = attributes;
  }

  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool, int) override {
    Log("CopyMovePath", std::string(source) + " -> " + destination);
    if (!Has(source)) OV_THROW_FORMAT(xFileNotFound, "CopyMovePath: %s", source);
    if (Has(destination) && !overwrite)
      OV_THROW_FORMAT(xFileExists, "CopyMovePath file destination exists: %s", destination);
    // The renamed nodes wait in a map of their own, so the loop never meets its own results, as it
    // would when /a is copied to /a/b. Moving a path onto itself also works, since the old nodes
    // are erased before the new ones are stored.
    std::map<std::string, Node> moved;
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (IsSameOrBelow(it->first, source)) {
        // Only the leading source path is replaced: copying /a to /b turns /a/x into "/b" plus
        // "/x".
        moved[destination + it->first.substr(std::strlen(source))] = it->second;
        it = move ? nodes.erase(it) : std::next(it);
      } else {
        ++it;
      }
    }
    for (auto& [name, node] : moved) nodes[name] = node;
  }

  void Delete(const char* path, int, BackupJobConfig*) override {
    Log("Delete", path);
    if (!Has(path)) OV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    // An empty path names the root, which matches every stored path starting with '/', so the tree
    // is emptied.
    for (auto it = nodes.begin(); it != nodes.end();) it = IsSameOrBelow(it->first, path) ? nodes.erase(it) : std::next(it);
  }

  void CleanupArchive(int days) override { Log("CleanupArchive", std::to_string(days)); }
  void StartConsistencyCheck() override { Log("StartConsistencyCheck", ""); }
  CStr& GetOperationReportXML(CStr& out) override { return WriteOperationReportXML(out, activeOperations, nullptr); }
  OperationReport* GetActiveOperationReport(OperationReport* report) override {
    return AddActiveOperationsToReport(activeOperations, report);
  }
  // One shared bit is enough: asking for read or write together succeeds on a disk that allows
  // only reading.
  bool HasBucketAccess(unsigned mask) override { return (mask & bucketAccess) != 0; }

 private:
  void Log(const char* operation, const std::string& path) { calls.push_back(std::string(operation) + " " + path); }

  static bool IsSameOrBelow(const std::string& path, const std::string& root) {
    // The '/' after the root's length keeps siblings apart: /ab starts with /a but isn't below it.
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
  }
  static bool IsChildOf(const std::string& path, const std::string& directory) {
    // The text before the last '/' must equal the directory, so /a/b is a child of /a and /a/b/c
    // is not. For /a that text is empty, which makes it a child of the root.
    const size_t slash = path.rfind('/');
    return slash != std::string::npos && path.compare(0, slash, directory) == 0 && slash == directory.size();
  }

  void RequireParent(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    // Has is tested first, so operator[] only reads a node that exists.
    if (!Has(parent) || (!parent.empty() && !nodes[parent].isDirectory))
      OV_THROW_FORMAT(xMissingDirectory, "Parent missing: %s", path.c_str());
  }
  Node& RequireNode(const char* path) {
    auto it = nodes.find(path);
    if (it == nodes.end()) OV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    return it->second;
  }
  const Node& RequireFile(const char* path) {
    Node& node = RequireNode(path);
    // A directory is reported with the same error as a missing path.
    if (node.isDirectory) OV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    return node;
  }
};

}  // namespace disktest
