// The inotify side of the folder-tree watcher, fed with record buffers as the
// kernel writes them: the cases a test through the real kernel cannot force
// (a move split across two reads, records that do not belong to any watch,
// malformed buffers). The whole watcher against the kernel is tested with
// the sync engine's local monitor.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/port/InotifyTree.h"

namespace {

// A file system of folders only, and the kernel's watch numbering: one
// descriptor per folder, the same again for a folder already watched.
class FakeKernel : public port::InotifyCalls {
 public:
  int AddWatch(const std::string& path, bool) override {
    if (folders.count(path) == 0) return -ENOENT;
    if (refused.count(path) != 0) return -ENOSPC;
    auto found = wds.find(path);
    if (found != wds.end()) return found->second;
    wds[path] = nextWd;
    return nextWd++;
  }
  void RemoveWatch(int wd) override {
    removed.insert(wd);
    for (auto it = wds.begin(); it != wds.end(); ++it) {
      if (it->second == wd) {
        wds.erase(it);
        break;
      }
    }
  }
  bool ListFolder(const std::string& path, bool, std::vector<std::pair<std::string, bool>>* entries) override {
    entries->clear();
    if (folders.count(path) == 0) return false;
    for (const std::string& folder : folders) {
      if (folder.size() > path.size() + 1 && folder.compare(0, path.size() + 1, path + "/") == 0 &&
          folder.find('/', path.size() + 1) == std::string::npos)
        entries->emplace_back(folder.substr(path.size() + 1), true);
    }
    return true;
  }
  int Wd(const std::string& path) const { return wds.at(path); }

  std::set<std::string> folders;
  std::set<std::string> refused;
  std::map<std::string, int> wds;
  std::set<int> removed;
  int nextWd = 1;
};

// One record as the kernel writes it: the header, then the name padded with
// NULs to a multiple of 16 bytes.
void Append(std::vector<uint8_t>* buffer, int wd, uint32_t mask, uint32_t cookie, const std::string& name) {
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  header.cookie = cookie;
  header.len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 16) / 16 * 16);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&header);
  buffer->insert(buffer->end(), bytes, bytes + sizeof header);
  std::vector<uint8_t> padded(header.len, 0);
  if (!name.empty()) std::memcpy(padded.data(), name.data(), name.size());
  buffer->insert(buffer->end(), padded.begin(), padded.end());
}

std::string Describe(const port::TreeChange& change) {
  static const char* const kKinds[] = {"added", "removed", "modified", "renamed", "rescan"};
  std::string text = std::string(kKinds[change.kind]) + (change.isDirectory ? " dir " : " ") + std::to_string(change.tree) +
                     ":" + change.path;
  if (!change.oldPath.empty()) text += " <- " + change.oldPath;
  return text;
}

class InotifyTreeTest : public ::testing::Test {
 protected:
  InotifyTreeTest() : tree(&kernel) {
    kernel.folders = {"/A", "/A/d", "/A/d/e", "/B"};
    EXPECT_EQ(tree.AddTree("/A", 1), 0);
    EXPECT_EQ(tree.AddTree("/B", 2), 0);
  }

  std::vector<std::string> Feed(const std::vector<uint8_t>& buffer, bool finish = true) {
    tree.Consume(buffer.data(), buffer.size(), &out);
    if (finish) tree.Finish(&out);
    std::vector<std::string> described;
    for (const port::TreeChange& change : out) described.push_back(Describe(change));
    if (finish) out.clear();
    return described;
  }

  FakeKernel kernel;
  port::InotifyTree tree;
  std::vector<port::TreeChange> out;
};

TEST(InotifyRecords, BuffersSplitIntoWholeRecords) {
  std::vector<uint8_t> two;
  Append(&two, 3, IN_CREATE, 0, "name");
  Append(&two, 4, IN_Q_OVERFLOW, 0, "");
  std::vector<uint8_t> truncated(two.begin(), two.end() - 1);
  std::vector<uint8_t> overlong;
  Append(&overlong, 1, IN_CREATE, 0, "x");
  overlong[offsetof(inotify_event, len)] = 0xff;  // the name would run past the end

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t consumed;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"empty", {}, 0, {}},
      {"half a header", std::vector<uint8_t>(two.begin(), two.begin() + 7), 0, {}},
      {"two records", two, two.size(), {"name", ""}},
      {"last record cut", truncated, sizeof(inotify_event) + 16, {"name"}},
      {"name longer than the buffer", overlong, 0, {}},
  };
  for (const Case& c : kCases) {
    std::vector<port::InotifyRecord> records;
    EXPECT_EQ(port::ParseInotifyRecords(c.bytes.data(), c.bytes.size(), &records), c.consumed) << c.name;
    std::vector<std::string> names;
    for (const port::InotifyRecord& record : records) names.push_back(record.name);
    EXPECT_EQ(names, c.names) << c.name;
  }
}

// The second half of a move that comes with the next read still makes one
// rename, and the watches below a renamed folder report under its new name.
TEST_F(InotifyTreeTest, MoveSplitAcrossReadsIsOneRename) {
  std::vector<uint8_t> first, second, after;
  Append(&first, kernel.Wd("/A"), IN_MOVED_FROM | IN_ISDIR, 9, "d");
  Append(&second, kernel.Wd("/A"), IN_MOVED_TO | IN_ISDIR, 9, "n");
  Append(&after, kernel.Wd("/A/d/e"), IN_CREATE, 0, "f");

  EXPECT_TRUE(Feed(first, false).empty());
  EXPECT_TRUE(tree.HasPendingMoves());
  EXPECT_EQ(Feed(second), std::vector<std::string>{"renamed dir 1:/A/n <- /A/d"});
  EXPECT_FALSE(tree.HasPendingMoves());
  EXPECT_EQ(Feed(after), std::vector<std::string>{"added 1:/A/n/e/f"});
}

// A folder moved out is removed where the move happened, before what came
// after it, and its watches go; one moved to another tree leaves the first
// and is added to the second with everything below it watched there.
TEST_F(InotifyTreeTest, MovesOutOfAndBetweenTrees) {
  std::vector<uint8_t> out1;
  Append(&out1, kernel.Wd("/A"), IN_MOVED_FROM | IN_ISDIR, 4, "d");
  Append(&out1, kernel.Wd("/A"), IN_CREATE, 0, "later");
  const int dWd = kernel.Wd("/A/d");
  const int eWd = kernel.Wd("/A/d/e");
  EXPECT_EQ(Feed(out1), (std::vector<std::string>{"removed dir 1:/A/d", "added 1:/A/later"}));
  EXPECT_EQ(kernel.removed, (std::set<int>{dWd, eWd}));
  EXPECT_EQ(tree.WatchedFolders(), (std::vector<std::pair<int, std::string>>{{1, "/A"}, {2, "/B"}}));

  kernel.folders = {"/A", "/A/m", "/A/m/k", "/B"};
  std::vector<uint8_t> make;
  Append(&make, kernel.Wd("/A"), IN_CREATE | IN_ISDIR, 0, "m");
  EXPECT_EQ(Feed(make), (std::vector<std::string>{"added dir 1:/A/m", "added dir 1:/A/m/k"}));

  kernel.folders = {"/A", "/B", "/B/m", "/B/m/k"};
  kernel.wds["/B/m"] = kernel.wds["/A/m"];  // the same folders, now in /B
  kernel.wds["/B/m/k"] = kernel.wds["/A/m/k"];
  std::vector<uint8_t> across;
  Append(&across, kernel.Wd("/A"), IN_MOVED_FROM | IN_ISDIR, 6, "m");
  Append(&across, kernel.Wd("/B"), IN_MOVED_TO | IN_ISDIR, 6, "m");
  EXPECT_EQ(Feed(across), (std::vector<std::string>{"added dir 2:/B/m", "removed dir 1:/A/m"}));
  EXPECT_EQ(tree.WatchedFolders(),
            (std::vector<std::pair<int, std::string>>{{1, "/A"}, {2, "/B"}, {2, "/B/m"}, {2, "/B/m/k"}}));
}

// Records of no watch, names the kernel never writes and a moved root give
// nothing; an overflow gives one rescan per tree, each refused folder one
// for its tree where it was first refused (at most one per tree and read).
TEST_F(InotifyTreeTest, StrayRecordsOverflowAndRefusals) {
  std::vector<uint8_t> stray;
  Append(&stray, 999, IN_CREATE, 0, "x");
  Append(&stray, kernel.Wd("/A"), IN_CREATE, 0, "..");
  Append(&stray, kernel.Wd("/A"), IN_CREATE, 0, "a/b");
  Append(&stray, kernel.Wd("/A"), IN_ATTRIB, 0, "");
  EXPECT_TRUE(Feed(stray).empty());

  std::vector<uint8_t> overflow;
  Append(&overflow, -1, IN_Q_OVERFLOW, 0, "");
  Append(&overflow, -1, IN_Q_OVERFLOW, 0, "");
  EXPECT_EQ(Feed(overflow), (std::vector<std::string>{"rescan dir 1:/A", "rescan dir 2:/B"}));

  kernel.folders.insert({"/B/r1", "/B/r2"});
  kernel.refused = {"/B/r1", "/B/r2"};
  std::vector<uint8_t> refused;
  Append(&refused, kernel.Wd("/B"), IN_CREATE | IN_ISDIR, 0, "r1");
  Append(&refused, kernel.Wd("/B"), IN_CREATE | IN_ISDIR, 0, "r2");
  EXPECT_EQ(Feed(refused), (std::vector<std::string>{"added dir 2:/B/r1", "rescan dir 2:/B", "added dir 2:/B/r2"}));
  // The same folder refused again costs nothing more; another one does.
  EXPECT_EQ(Feed(refused), (std::vector<std::string>{"added dir 2:/B/r1", "added dir 2:/B/r2"}));
  kernel.folders.insert("/B/r3");
  kernel.refused.insert("/B/r3");
  std::vector<uint8_t> third;
  Append(&third, kernel.Wd("/B"), IN_CREATE | IN_ISDIR, 0, "r3");
  EXPECT_EQ(Feed(third), (std::vector<std::string>{"added dir 2:/B/r3", "rescan dir 2:/B"}));

  std::vector<uint8_t> moved;
  Append(&moved, kernel.Wd("/A"), IN_MOVE_SELF, 0, "");
  Append(&moved, kernel.Wd("/A/d"), IN_CREATE, 0, "x");
  EXPECT_TRUE(Feed(moved).empty());
  EXPECT_EQ(tree.WatchedFolders(), (std::vector<std::pair<int, std::string>>{{2, "/B"}}));
}

}  // namespace
