// The drive's inode numbers: stable while the kernel remembers them, never
// given twice, and moved with their folders by a rename.
#include <gtest/gtest.h>

#include <string>

#include "drive/ovfs/OVFSInodeTable.h"

namespace {

TEST(OVFSInodeTableTest, RenamesMoveWholeSubtreesAndReplacedNodesLetGo) {
  OVFSInodeTable table;
  const uint64_t dir = table.Lookup("/dir");
  const uint64_t file = table.Lookup("/dir/file");
  const uint64_t deep = table.Lookup("/dir/sub/deep");
  const uint64_t sibling = table.Lookup("/dirx");  // shares the prefix, not the folder
  const uint64_t target = table.Lookup("/moved");
  EXPECT_EQ(table.Lookup("/dir"), dir) << "a second lookup gives the same number";

  table.Rename("/dir", "/moved");
  struct Case {
    uint64_t ino;
    const char* path;
  };
  const Case kCases[] = {
      {dir, "/moved"},
      {file, "/moved/file"},
      {deep, "/moved/sub/deep"},
      {sibling, "/dirx"},
  };
  for (const Case& c : kCases) {
    std::string path;
    ASSERT_TRUE(table.GetPath(c.ino, &path)) << c.path;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(table.Find(c.path), c.ino) << c.path;
  }
  EXPECT_EQ(table.Find("/dir"), 0u);
  EXPECT_EQ(table.Find("/dir/file"), 0u);
  // The node the rename replaced keeps its number for the kernel's sake,
  // but its path names the moved node now.
  std::string old;
  EXPECT_TRUE(table.GetPath(target, &old));
  EXPECT_NE(table.Find("/moved"), target);
}

TEST(OVFSInodeTableTest, NumbersAreNeverGivenTwiceAndForgetFollowsTheKernelsCount) {
  OVFSInodeTable table;
  const uint64_t first = table.Lookup("/a.txt");
  table.Lookup("/a.txt");
  // Unlinked while the kernel still holds it: a new file of the name is a
  // new node.
  table.Detach("/a.txt");
  const uint64_t second = table.Lookup("/a.txt");
  EXPECT_NE(second, first);
  std::string path;
  EXPECT_TRUE(table.GetPath(first, &path)) << "still known until the kernel forgets it";
  table.Forget(first, 1);
  EXPECT_TRUE(table.GetPath(first, &path)) << "one of two references is left";
  table.Forget(first, 1);
  EXPECT_FALSE(table.GetPath(first, &path));
  EXPECT_EQ(table.Find("/a.txt"), second) << "forgetting the old node leaves the new one";
  table.Forget(second, 5);
  EXPECT_EQ(table.Find("/a.txt"), 0u);
  const uint64_t third = table.Lookup("/a.txt");
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  // The root is never forgotten.
  table.Forget(OVFSInodeTable::kRootInode, 100);
  EXPECT_TRUE(table.GetPath(OVFSInodeTable::kRootInode, &path));
  EXPECT_EQ(path, "");
}

}  // namespace
