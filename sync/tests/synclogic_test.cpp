#include "sync/SyncLogic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors/DebugHooks.h"
#include "foundation/tests/support/ScopedDebugLevel.h"

namespace {

// x, y and z stand for three different times of an existing file.
constexpr int64 x = 100;
constexpr int64 y = 200;
constexpr int64 z = 300;

struct FileCase {
  const char* name;
  int64 l, d, r;
  SyncFileLogicAction bothWays, remoteMatchesLocal, localMatchesRemote;
};

// Every shape that the three times can take, with the decision of each
// direction.
const FileCase kFileCases[] = {
    {"nowhere", 0, 0, 0, sfilaNone, sfilaNone, sfilaNone},
    {"new remote file", 0, 0, x, sfilaDownload, sfilaDeleteRemote, sfilaDownload},
    {"gone on both sides", 0, x, 0, sfilaForget, sfilaForget, sfilaForget},
    {"deleted locally, remote unchanged", 0, x, x, sfilaDeleteRemote, sfilaDeleteRemote, sfilaDownload},
    {"deleted locally, remote changed", 0, x, y, sfilaDownload, sfilaDeleteRemote, sfilaDownload},
    {"new local file", x, 0, 0, sfilaUpload, sfilaUpload, sfilaDeleteLocal},
    {"on both sides, never recorded, same time", x, 0, x, sfilaRecord, sfilaRecord, sfilaRecord},
    {"on both sides, never recorded, different times", x, 0, y, sfilaConflict, sfilaUpload, sfilaDownload},
    {"deleted remotely, local unchanged", x, x, 0, sfilaDeleteLocal, sfilaUpload, sfilaDeleteLocal},
    {"deleted remotely, local changed", x, y, 0, sfilaUpload, sfilaUpload, sfilaDeleteLocal},
    {"in step", x, x, x, sfilaNone, sfilaNone, sfilaNone},
    {"same time on both sides, record differs", x, y, x, sfilaRecord, sfilaRecord, sfilaRecord},
    {"changed remotely", x, x, y, sfilaDownload, sfilaUpload, sfilaDownload},
    {"changed locally", y, x, x, sfilaUpload, sfilaUpload, sfilaDownload},
    {"changed on both sides", x, y, z, sfilaConflict, sfilaUpload, sfilaDownload},
};

TEST(SyncLogic, FileDecisionsOfEveryCaseInEveryDirection) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncLogic::GetSyncFileLogicActionBothWays(c.l, c.d, c.r), c.bothWays);
    EXPECT_EQ(SyncLogic::GetSyncFileLogicActionRemoteMatchesLocal(c.l, c.d, c.r), c.remoteMatchesLocal);
    EXPECT_EQ(SyncLogic::GetSyncFileLogicActionLocalMatchesRemote(c.l, c.d, c.r), c.localMatchesRemote);
    EXPECT_EQ(SyncLogic::GetSyncFileLogicAction(0, c.l, c.d, c.r), c.bothWays);
    EXPECT_EQ(SyncLogic::GetSyncFileLogicAction(1, c.l, c.d, c.r), c.remoteMatchesLocal);
    EXPECT_EQ(SyncLogic::GetSyncFileLogicAction(2, c.l, c.d, c.r), c.localMatchesRemote);
    // A direction the program does not know decides both ways.
    for (int direction : {7, 3, -1}) {
      EXPECT_EQ(SyncLogic::GetSyncFileLogicAction(direction, c.l, c.d, c.r), c.bothWays) << "direction " << direction;
    }
  }
}

// Times are whole 64-bit values: two times that agree in their low 32 bits
// are still different times, and times past 2038 compare as themselves.
// Cut to 32 bits, a local edit would look like "in step" and never upload.
TEST(SyncLogic, TimesAreComparedInFull64Bits) {
  const int64 high = int64{1} << 32;
  const int64 past2038 = (int64{1} << 31) + 10;
  struct Case {
    const char* name;
    int64 l, d, r;
    SyncFileLogicAction bothWays;
  } const kCases[] = {
      {"changed locally by 2^32 s", x + high, x, x, sfilaUpload},
      {"changed remotely by 2^32 s", x, x, x + high, sfilaDownload},
      {"recorded 2^32 s apart, same on both sides", x, x + high, x, sfilaRecord},
      {"in step past 2038", past2038, past2038, past2038, sfilaNone},
      {"changed locally past 2038", past2038 + 1, past2038, past2038, sfilaUpload},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SyncLogic::GetSyncFileLogicAction(0, c.l, c.d, c.r), c.bothWays) << c.name;
  }
}

// The one-sided directions never act against the side they follow, over
// every combination of absent and three distinct times.
TEST(SyncLogic, OneSidedDirectionsNeverTouchTheSideTheyFollow) {
  const int64 times[] = {0, x, y, z};
  for (int64 l : times) {
    for (int64 d : times) {
      for (int64 r : times) {
        SCOPED_TRACE(testing::Message() << "l " << l << " d " << d << " r " << r);
        const SyncFileLogicAction toRemote = SyncLogic::GetSyncFileLogicAction(1, l, d, r);
        EXPECT_NE(toRemote, sfilaDownload);
        EXPECT_NE(toRemote, sfilaDeleteLocal);
        EXPECT_NE(toRemote, sfilaConflict);
        const SyncFileLogicAction toLocal = SyncLogic::GetSyncFileLogicAction(2, l, d, r);
        EXPECT_NE(toLocal, sfilaUpload);
        EXPECT_NE(toLocal, sfilaDeleteRemote);
        EXPECT_NE(toLocal, sfilaConflict);
        // Nothing decides the hash short cut: only the job puts it in.
        EXPECT_NE(SyncLogic::GetSyncFileLogicAction(0, l, d, r), sfilaShortCircuit);
        EXPECT_NE(toRemote, sfilaShortCircuit);
        EXPECT_NE(toLocal, sfilaShortCircuit);
      }
    }
  }
}

struct FolderCase {
  bool local, database, remote;
  SyncFolderLogicAction bothWays, remoteMatchesLocal, localMatchesRemote;
};

// The 24 folder entries: eight presence combinations in three directions.
const FolderCase kFolderCases[] = {
    {false, false, false, sfolaNone, sfolaNone, sfolaNone},
    {false, false, true, sfolaCreateLocal, sfolaDeleteRemote, sfolaCreateLocal},
    {false, true, false, sfolaForget, sfolaForget, sfolaForget},
    {false, true, true, sfolaDeleteRemote, sfolaDeleteRemote, sfolaCreateLocal},
    {true, false, false, sfolaCreateRemote, sfolaCreateRemote, sfolaDeleteLocal},
    {true, false, true, sfolaRecord, sfolaRecord, sfolaRecord},
    {true, true, false, sfolaDeleteLocal, sfolaCreateRemote, sfolaDeleteLocal},
    {true, true, true, sfolaNone, sfolaNone, sfolaNone},
};

TEST(SyncLogic, FolderDecisionsOfEveryEntryInEveryDirection) {
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(testing::Message() << "local " << c.local << " database " << c.database << " remote " << c.remote);
    EXPECT_EQ(SyncLogic::GetSyncFolderLogicAction(0, c.local, c.database, c.remote), c.bothWays);
    EXPECT_EQ(SyncLogic::GetSyncFolderLogicAction(1, c.local, c.database, c.remote), c.remoteMatchesLocal);
    EXPECT_EQ(SyncLogic::GetSyncFolderLogicAction(2, c.local, c.database, c.remote), c.localMatchesRemote);
    for (int direction : {7, 3, -1}) {
      EXPECT_EQ(SyncLogic::GetSyncFolderLogicAction(direction, c.local, c.database, c.remote), c.bothWays)
          << "direction " << direction;
    }
  }
}

// The stored table is what other code (and the shell extension's copy of
// the rules) indexes directly: its raw layout is part of the contract.
TEST(SyncLogic, FolderTableIsLaidOutByDirectionThenPresenceFlags) {
  const int kStored[24] = {0, 1, 6, 4, 2, 5, 3, 0, 0, 4, 6, 4, 2, 5, 2, 0, 0, 1, 6, 1, 3, 5, 3, 0};
  static_assert(sizeof(syncFolderLogicTable) / sizeof(syncFolderLogicTable[0]) == 24);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(static_cast<int>(syncFolderLogicTable[i]), kStored[i]) << "entry " << i;
}

// Collects the debug lines for the life of one object.
class DebugLines : public IDebugEventReceiver {
 public:
  DebugLines() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~DebugLines() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }
  void OnDebugPrint(const char* text) override { lines.emplace_back(text); }
  void OnException(int, const OVException*, const char*) override {}
  void OnClearException(unsigned int) override {}
  std::vector<std::string> lines;
};

// Each decision can be traced at level 5, with its times in full: a time
// past 2038 written as 32 bits would show a different decision than the
// one taken.
TEST(SyncLogic, DecisionsAreLoggedAtLevel5WithTheirFullTimes) {
  const int64 past2038 = (int64{1} << 31) + 10;
  {
    testenv::ScopedDebugLevel level(4);
    DebugLines log;
    SyncLogic::LogFileDecision(1, 2, 3, 4, sfilaConflict, "/S/a.txt", "SetSyncFileAction");
    EXPECT_TRUE(log.lines.empty());
  }
  testenv::ScopedDebugLevel level(5);
  DebugLines log;
  SyncLogic::LogFileDecision(past2038, 0, past2038 + 1, 5000000000LL, sfilaUpload, "/S/a.txt", "MarkNewFile");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "Sync: l: 2147483658, d: 0, r: 2147483659/5000000000, a: 2, /S/a.txt, MarkNewFile\n");
}

}  // namespace
