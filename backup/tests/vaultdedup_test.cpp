// De-duplication of a whole run, measured at the store (its request log and
// its listing): a small change to a large file stores only the blocks
// around it.
#include <gtest/gtest.h>

#include <string>

#include "backup/tests/support/VaultRunSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ShellQuote;
using vaultrun::DriverRun;
using vaultrun::VaultRunTest;
using vaultrun::WriteRandomFile;

// Ten bytes put into the middle of a large file of random data: the second
// run stores a few blocks, not the file again. 64 MiB is 64 chunks, and
// four times what a worker may queue of one file before it waits.
TEST_F(VaultRunTest, InsertIntoALargeFileStoresOnlyTheBlocksAroundIt) {
  constexpr size_t kSize = 64u << 20;
  const DriverRun created = Driver({"--create"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  const std::string file = source + "/large.bin";
  WriteRandomFile(file, kSize, 200, mtimeBase);
  const long long receivedBefore = ReceivedBytes();
  Backup({"--uploads", "3"}, false);
  const long long first = StoredChunkBytes();
  const long long firstReceived = ReceivedBytes() - receivedBefore;
  EXPECT_GE(first, static_cast<long long>(kSize));
  EXPECT_GE(firstReceived, first);

  WriteRandomFile(file, kSize, 200, mtimeBase + 100, kSize / 2, "0123456789");
  Backup({"--uploads", "3"}, false);
  // What the store holds more, and what it received in all (the database
  // copy and the vault's other objects included).
  const long long second = StoredChunkBytes() - first;
  const long long secondReceived = ReceivedBytes() - receivedBefore - firstReceived;
  EXPECT_GT(second, 0);
  EXPECT_LT(second, 4ll << 20) << "the second run stored " << second << " bytes";
  EXPECT_GE(secondReceived, second);
  EXPECT_LT(secondReceived, 4ll << 20) << "the store received " << secondReceived << " bytes in the second run";

  // The changed file rebuilds from the blocks of both runs.
  testenv::TempDir rebuilt;
  std::string output;
  ASSERT_EQ(Reader({"--out", rebuilt.path()}, &output), 0) << output;
  const testenv::CommandResult same =
      testenv::RunCommand("cmp " + ShellQuote(file) + " " + ShellQuote(rebuilt.file("large.bin")) + " 2>&1");
  EXPECT_EQ(same.exitCode, 0) << same.output;
}

}  // namespace
