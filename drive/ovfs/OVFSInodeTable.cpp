/*
 * Two maps under one lock tie numbers to paths: nodes_ holds every number still remembered,
 * byPath_ just the paths that currently name one. Lookup fills both; Detach and Rename take
 * entries out of byPath_ but leave the node, so that GetPath still answers for it; Forget drops
 * the node once its count reaches zero. Each number in byPath_ has a node in nodes_, so indexing
 * nodes_ with it never creates an empty one.
 */
#include "drive/ovfs/OVFSInodeTable.h"

OVFSInodeTable::OVFSInodeTable() {
  nodes_[kRootInode] = Node{"", 1, true};
  byPath_[""] = kRootInode;
}

uint64_t OVFSInodeTable::Lookup(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = byPath_.find(path);
  if (it != byPath_.end()) {
    ++nodes_[it->second].lookups;
    return it->second;
  }
  // Numbers only go up, from 2, so a path that was detached or forgotten comes back under a new
  // one.
  const uint64_t ino = next_++;
  nodes_[ino] = Node{path, 1, true};
  byPath_[path] = ino;
  return ino;
}

uint64_t OVFSInodeTable::Find(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = byPath_.find(path);
  return it != byPath_.end() ? it->second : 0;
}

bool OVFSInodeTable::GetPath(uint64_t ino, std::string* path) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return false;
  *path = it->second.path;
  return true;
}

void OVFSInodeTable::Forget(uint64_t ino, uint64_t nlookup) {
  if (ino == kRootInode) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  // Clamped because the count is unsigned: with 2 lookups and nlookup 3, a plain subtraction would
  // wrap to a huge number and keep the node.
  node.lookups = nlookup >= node.lookups ? 0 : node.lookups - nlookup;
  if (node.lookups != 0) return;
  // A detached node's path may by now belong to a newer number, whose entry must stay.
  if (node.attached) {
    auto at = byPath_.find(node.path);
    if (at != byPath_.end() && at->second == ino) byPath_.erase(at);
  }
  nodes_.erase(it);
}

void OVFSInodeTable::Detach(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return;
  nodes_[it->second].attached = false;
  byPath_.erase(it);
}

void OVFSInodeTable::Rename(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto target = byPath_.find(to);
  if (target != byPath_.end()) {
    nodes_[target->second].attached = false;
    byPath_.erase(target);
  }
  // The node itself and every node whose path continues with "from/".
  const std::string below = from + "/";
  // Collected first, since inserting into an unordered_map while looping over it may rehash it and
  // invalidate the iterators.
  std::vector<std::pair<std::string, uint64_t>> moving;
  for (const auto& [path, ino] : byPath_) {
    if (path == from || path.compare(0, below.size(), below) == 0) moving.emplace_back(path, ino);
  }
  for (const auto& [path, ino] : moving) byPath_.erase(path);
  for (const auto& [path, ino] : moving) {
    // With from "/a" and to "/b", "/a/x" keeps its tail "/x" and becomes "/b/x"; "/ab" was not
    // collected, as it lacks the slash.
    std::string moved = to + path.substr(from.size());
    // A node left below the target (a replaced directory's children) gives
    // way to the moved one.
    auto clash = byPath_.find(moved);
    if (clash != byPath_.end()) {
      nodes_[clash->second].attached = false;
      byPath_.erase(clash);
    }
    nodes_[ino].path = moved;
    byPath_[moved] = ino;
  }
}

size_t OVFSInodeTable::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return nodes_.size();
}

std::vector<std::string> OVFSInodeTable::Paths() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> paths;
  paths.reserve(byPath_.size());
  for (const auto& [path, ino] : byPath_) paths.push_back(path);
  return paths;
}
