// The records an inotify descriptor delivers, as the folder-tree watcher of
// the sync engine's local monitor reads them: split into records, paired
// into moves across reads, turned into tree changes with watches added,
// renamed and dropped.
//
// Input: the bytes of the reads, the first two bytes choosing where the
// first read ends (so a move can be split across two reads). Watch numbers
// are those of a small fake kernel (1 for /F, 2 for /F/a, 3 for /F/a/b, 4 for
// /G, then one per folder added). Checked beyond the sanitizers: the parser
// never claims more bytes than it was given; every change and every watched
// folder lies in its own tree; a rename carries its former path.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/port/InotifyTree.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// Folders below the roots exist up to a small depth, so that folders made
// by the input can be watched; listing finds only the fixed ones.
class FakeKernel : public port::InotifyCalls {
 public:
  int AddWatch(const std::string& path, bool) override {
    if (path.size() > 200 || std::count(path.begin(), path.end(), '/') > 5) return -ENOENT;
    if (path.rfind("/F", 0) != 0 && path.rfind("/G", 0) != 0) return -ENOENT;
    if (path.find("refused") != std::string::npos) return -ENOSPC;
    auto found = wds_.find(path);
    if (found != wds_.end()) return found->second;
    wds_[path] = next_;
    return next_++;
  }
  void RemoveWatch(int wd) override {
    for (auto it = wds_.begin(); it != wds_.end(); ++it) {
      if (it->second == wd) {
        wds_.erase(it);
        return;
      }
    }
  }
  bool ListFolder(const std::string& path, bool, std::vector<std::pair<std::string, bool>>* entries) override {
    entries->clear();
    if (path == "/F") entries->emplace_back("a", true);
    if (path == "/F/a") entries->emplace_back("b", true);
    if (path == "/F/a/b") entries->emplace_back("file", false);
    return true;
  }

 private:
  std::map<std::string, int> wds_;
  int next_ = 1;
};

bool InTree(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

void Check(const std::vector<port::TreeChange>& changes) {
  static const std::map<int, std::string> kRoots = {{1, "/F"}, {2, "/G"}};
  for (const port::TreeChange& change : changes) {
    auto root = kRoots.find(change.tree);
    if (root == kRoots.end() || !InTree(change.path, root->second)) __builtin_trap();
    if (change.kind == port::TreeChange::kRenamed && !InTree(change.oldPath, root->second)) __builtin_trap();
    if (change.kind != port::TreeChange::kRenamed && !change.oldPath.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<port::InotifyRecord> records;
  if (port::ParseInotifyRecords(data, size, &records) > size) __builtin_trap();
  if (size < 2) return 0;

  FakeKernel kernel;
  port::InotifyTree tree(&kernel);
  if (tree.AddTree("/F", 1) != 0 || tree.AddTree("/G", 2) != 0) __builtin_trap();
  const uint8_t* body = data + 2;
  const size_t length = size - 2;
  const size_t split = (static_cast<size_t>(data[0]) << 8 | data[1]) % (length + 1);

  std::vector<port::TreeChange> changes;
  tree.Consume(body, split, &changes);
  tree.Consume(body + split, length - split, &changes);
  tree.Finish(&changes);
  Check(changes);
  if (tree.HasPendingMoves()) __builtin_trap();

  static const std::map<int, std::string> kRoots = {{1, "/F"}, {2, "/G"}};
  for (const auto& [key, path] : tree.WatchedFolders()) {
    auto root = kRoots.find(key);
    if (root == kRoots.end() || !InTree(path, root->second)) __builtin_trap();
  }
  return 0;
}
