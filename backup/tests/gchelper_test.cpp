// The client-side repacking session on the local object store: a plan run
// through a 2.0 disk's clean-up hooks puts the kept blocks of old chunks at
// the offsets the plan implies (read back with their digests checked);
// sort maps that are malformed or do not fit the chunk fail before anything
// moves and leave nothing uploaded; the session's preconditions; interrupted
// transfers that are retried from the start; a network failure while offline
// that waits for the online check; a cancel mid-upload; and the chunks of a
// failed session that never come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/ChunkManager.h"
#include "backup/block/GarbageCollectionHelper.h"
#include "backup/tests/support/BlockTestData.h"
#include "backup/tests/support/ChunkTestSupport.h"
#include "config/ServerSideSettings.h"
#include "foundation/system/TamberTime.h"
#include "foundation/port/Threads.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/LocalHTTPServer.h"

namespace {

using blocktest::Bytes;
using chunktest::AdvVault;
using chunktest::SeamVault;
using chunktest::SqliteRows;
using chunktest::TestVault;
using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ToStd;

constexpr char kHelperVault[] = "8c2e4a10-6f3d-4b59-a7e2-1d0b9c3f5e72";
constexpr const char* kSession = GarbageCollectionHelper::kSessionID;

// The options document for the test's span: the helper server may not
// clean up, so the disk's hooks go to the client-side helper.
class HelperClientCleanup {
 public:
  HelperClientCleanup() {
    ServerSideSettings::Get().LoadFromText("<options><serversidegc>0</serversidegc></options>", GetCurrentUnixTime());
  }
  ~HelperClientCleanup() { ServerSideSettings::Get().LoadFromText("<options/>", GetCurrentUnixTime()); }
};

// A block as the vault database places it.
struct StoredBlock {
  std::string plain;
  std::string digest;
  int64 chunk = -1;
  int32 offset = 0;
  int32 length = 0;  // stored
};

// The sort-map line of a run of the old chunk.
std::string MapLine(int32 offset, int32 length, int64 destination) {
  return std::to_string(offset) + "\t" + std::to_string(length) + "\t" + std::to_string(destination) + "\n";
}

class GCHelperTest : public ::testing::Test {
 protected:
  void OpenAdv() {
    auto adv = std::make_unique<AdvVault>("gc test password");
    ASSERT_TRUE(adv->error.empty()) << adv->error;
    vault = std::move(adv);
    Attach();
  }
  void OpenSeam() {
    auto seamVault = std::make_unique<SeamVault>();
    ASSERT_TRUE(seamVault->error.empty()) << seamVault->error;
    seam = seamVault->disk.get();
    vault = std::move(seamVault);
    Attach();
  }
  void Attach() {
    vault->Disk()->SetGarbageCollectionHelper(&helper);
    GarbageCollectionHelper::Waits fast;
    fast.retryMs = fast.offlinePollMs = 1;
    helper.SetWaits(fast);
  }
  void TearDown() override {
    if (vault != nullptr) vault->Disk()->SetGarbageCollectionHelper(nullptr);
    vault.reset();
  }

  OrvaneBase* Disk() { return vault->Disk(); }

  // Packs each group of blocks into one chunk object with ChunkManager,
  // then reads every block's place from the vault database (which is
  // closed afterwards). Blocks get ids 1, 2, ... in order.
  void WriteChunks(const std::vector<std::vector<Bytes>>& groups) {
    ChunkManager manager;
    manager.SetDisk(Disk());
    manager.SetVaultGUID(kHelperVault);
    manager.SetDatabase(&vault->db);
    manager.ResetState();
    int64 id = 1;
    for (const auto& group : groups) {
      for (const Bytes& plain : group) {
        StoredBlock& b = blocks[id];
        b.plain = blocktest::AsString(plain);
        b.digest = blocktest::MD5Of(plain.data(), plain.size());
        manager.AddBlock(id++, plain.data(), static_cast<int32>(plain.size()),
                         reinterpret_cast<const unsigned char*>(b.digest.data()));
      }
      manager.WaitForUploadCompletion();
    }
    vault->db.Close();
    for (const std::string& row : SqliteRows(vault->dbPath, "select blockid, chunkid, chunkoffset, size from blocks;")) {
      long long blockID = 0, chunk = 0;
      int offset = 0, length = 0;
      ASSERT_EQ(4, std::sscanf(row.c_str(), "%lld|%lld|%d|%d", &blockID, &chunk, &offset, &length)) << row;
      StoredBlock& b = blocks.at(blockID);
      b.chunk = chunk;
      b.offset = offset;
      b.length = length;
    }
    for (auto& [blockID, b] : blocks) ASSERT_GE(b.chunk, 0) << "block " << blockID << " has no row";
  }

  std::string RunOf(int64 blockID, int64 destination) {
    const StoredBlock& b = blocks.at(blockID);
    return MapLine(b.offset, b.length, destination);
  }
  std::string StoredChunk(int64 chunk) { return vault->StoredChunk(kHelperVault, chunk); }
  std::set<int64> ChunkObjects() {
    std::unique_ptr<ChunkFileInfoList> list(Disk()->GetChunkFileList(kHelperVault, 0));
    std::set<int64> ids;
    for (ChunkFileInfo* c = list->GetFirst(); c != nullptr; c = list->GetNext(c)) ids.insert(c->chunkIndex);
    return ids;
  }

  GarbageCollectionHelper helper;
  std::unique_ptr<TestVault> vault;
  chunktest::SeamChunkDisk* seam = nullptr;
  std::map<int64, StoredBlock> blocks;
};

// Two old chunks, some blocks garbage, the kept ones spread over two new
// chunks out of their old order; one run covers two neighbouring blocks.
TEST_F(GCHelperTest, PlanThroughTheDiskPutsKeptBlocksAtThePlannedOffsets) {
  OpenAdv();
  HelperClientCleanup options;
  WriteChunks({{blocktest::RandomBytes(90000, 1), blocktest::TextBytes(120000, 2), blocktest::RandomBytes(70000, 3),
                blocktest::RandomBytes(17, 4)},
               {blocktest::TextBytes(200000, 5), blocktest::RandomBytes(50000, 6), Bytes(30000, 0)}});
  ASSERT_EQ(1, blocks.at(1).chunk);
  ASSERT_EQ(2, blocks.at(5).chunk);
  ASSERT_EQ(blocks.at(1).offset + blocks.at(1).length, blocks.at(2).offset);
  const std::string old1 = StoredChunk(1);
  const std::string old2 = StoredChunk(2);

  CStr session;
  EXPECT_STREQ(kSession, Disk()->GCStart(&session, kHelperVault, 0));
  EXPECT_STREQ(kSession, session);
  EXPECT_TRUE(helper.IsActive());
  EXPECT_TRUE(Disk()->GCCreateChunk(session, 100, 0));
  EXPECT_TRUE(Disk()->GCCreateChunk(session, 101, 0));
  // Old chunk 1: blocks 1 and 2 as one run to 100, block 4 to 101; 3 is garbage.
  const StoredBlock& b1 = blocks.at(1);
  Disk()->GCDownloadAndRepackChunk(kHelperVault, session, 1,
                                   (MapLine(b1.offset, b1.length + blocks.at(2).length, 100) + RunOf(4, 101)).c_str(), 0);
  // Old chunk 2: block 7, then 5, to 101 and block 6 to 100.
  Disk()->GCDownloadAndRepackChunk(kHelperVault, session, 2, (RunOf(7, 101) + RunOf(6, 100) + RunOf(5, 101)).c_str(), 0);
  EXPECT_EQ(2, helper.GetPendingChunkCount());
  Disk()->GCUploadChunk(kHelperVault, session, 100, 0);
  Disk()->GCUploadChunk(kHelperVault, session, 101, 0);
  EXPECT_EQ(0, helper.GetPendingChunkCount());
  Disk()->GCComplete(session, 0);
  EXPECT_FALSE(helper.IsActive());

  // Where the plan puts each block: appended in map order.
  const std::vector<std::pair<int64, std::vector<int64>>> kNewChunks = {{100, {1, 2, 6}}, {101, {4, 7, 5}}};
  ChunkManager restore;
  restore.SetDisk(Disk());
  restore.SetVaultGUID(kHelperVault);
  restore.ResetState();
  for (const auto& [chunk, ids] : kNewChunks) {
    restore.EnsureDownloadedChunk(chunk);
    int32 offset = 0;
    std::string expected;
    for (int64 id : ids) {
      const StoredBlock& b = blocks.at(id);
      EXPECT_EQ(b.plain, ToStd(restore.ReadBlockData(chunk, offset, b.length,
                                                     reinterpret_cast<const unsigned char*>(b.digest.data()))))
          << "block " << id << " in chunk " << chunk;
      expected += (b.chunk == 1 ? old1 : old2).substr(static_cast<size_t>(b.offset), static_cast<size_t>(b.length));
      offset += b.length;
    }
    EXPECT_EQ(expected.size(), StoredChunk(chunk).size()) << chunk;
    EXPECT_TRUE(expected == StoredChunk(chunk)) << chunk;
  }
  // The old chunks are the collection's to delete, later.
  EXPECT_TRUE(old1 == StoredChunk(1));
  EXPECT_TRUE(old2 == StoredChunk(2));
  EXPECT_EQ((std::set<int64>{1, 2, 100, 101}), ChunkObjects());
}

// A map that does not fit fails before a byte moves: the executor's
// GCComplete then leaves no new chunk object and the old ones as they were.
TEST_F(GCHelperTest, SortMapThatDoesNotFitFailsBeforeAnythingMoves) {
  OpenAdv();
  HelperClientCleanup options;
  WriteChunks({{blocktest::RandomBytes(40000, 11), blocktest::RandomBytes(30000, 12)}});
  const std::string old1 = StoredChunk(1);
  const int32 size = static_cast<int32>(old1.size());
  const std::string good = RunOf(1, 100);

  struct Case {
    const char* name;
    std::string map;
    int code;
    const char* details;  // null: any
  };
  const Case kCases[] = {
      {"run past the chunk's end", good + MapLine(size - 10, 11, 100), xInvalidBlockData, nullptr},
      {"run starting past the end", MapLine(size + 1, 0, 100), xInvalidBlockData, nullptr},
      {"length of 2^31 - 1", MapLine(1, 2147483647, 100), xInvalidBlockData, nullptr},
      {"two fields", good + "0\t10\n", xInvalidBlockData, nullptr},
      {"four fields", "0\t10\t100\t5\n", xInvalidBlockData, nullptr},
      {"negative offset", "-1\t10\t100\n", xInvalidBlockData, nullptr},
      {"offset beyond 32 bits", "4294967296\t10\t100\n", xInvalidBlockData, nullptr},
      {"not a number", good + "x\t10\t100\n", xInvalidBlockData, nullptr},
      {"spaces for tabs", "0 10 100\n", xInvalidBlockData, nullptr},
      {"trailing garbage after the id", "0\t10\t100 \n", xInvalidBlockData, nullptr},
      {"a chunk the session never created", good + MapLine(0, 5, 555), xAssertFailed, "destinationChunk != NULL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CStr session;
    Disk()->GCStart(&session, kHelperVault, 0);
    Disk()->GCCreateChunk(session, 100, 0);
    const OVException e =
        ExpectFailure([&] { Disk()->GCDownloadAndRepackChunk(kHelperVault, session, 1, c.map.c_str(), 0); });
    EXPECT_EQ(c.code, e.GetCode()) << ToStd(e.GetChainText());
    if (c.details != nullptr) {
      EXPECT_EQ(c.details, ErrorDetails(e));
    }
    // Nothing of the map reached chunk 100: a good map now fills it alone.
    Disk()->GCDownloadAndRepackChunk(kHelperVault, session, 1, RunOf(2, 100).c_str(), 0);
    Disk()->GCUploadChunk(kHelperVault, session, 100, 0);
    EXPECT_TRUE(StoredChunk(100) == old1.substr(static_cast<size_t>(blocks.at(2).offset))) << "chunk 100 grew";
    Disk()->DeleteChunkFile(kHelperVault, 100, 0);
    Disk()->GCComplete(session, 0);
  }

  // The way the plan's executor ends: the failure, then GCComplete, no upload.
  CStr session;
  Disk()->GCStart(&session, kHelperVault, 0);
  Disk()->GCCreateChunk(session, 100, 0);
  Disk()->GCCreateChunk(session, 101, 0);
  Disk()->GCDownloadAndRepackChunk(kHelperVault, session, 1, RunOf(1, 101).c_str(), 0);
  ExpectFailure([&] { Disk()->GCDownloadAndRepackChunk(kHelperVault, session, 1, MapLine(size, 1, 100).c_str(), 0); });
  Disk()->GCComplete(session, 0);
  EXPECT_EQ(0, helper.GetPendingChunkCount());
  EXPECT_EQ((std::set<int64>{1}), ChunkObjects());
  EXPECT_TRUE(old1 == StoredChunk(1));

  // A later plan that is handed id 101 again starts it empty.
  Disk()->GCStart(&session, kHelperVault, 0);
  Disk()->GCCreateChunk(session, 101, 0);
  Disk()->GCDownloadAndRepackChunk(kHelperVault, session, 1, RunOf(2, 101).c_str(), 0);
  Disk()->GCUploadChunk(kHelperVault, session, 101, 0);
  Disk()->GCComplete(session, 0);
  EXPECT_TRUE(StoredChunk(101) == old1.substr(static_cast<size_t>(blocks.at(2).offset)));
}

TEST(GCHelperSortMapTest, LinesInOrderAndEmptyLinesSkipped) {
  struct Case {
    const char* map;
    std::string runs;  // "offset,length,destination;" each
  };
  const Case kCases[] = {
      {"", ""},
      {"\n\n", ""},
      {"0\t150\t7\n200\t10\t7\n210\t5\t8\n", "0,150,7;200,10,7;210,5,8;"},
      {"0\t150\t7", "0,150,7;"},  // a last line without its newline
      {"5\t0\t9223372036854775807\n", "5,0,9223372036854775807;"},
      {"2147483647\t2147483647\t0\n", "2147483647,2147483647,0;"},
      {"00012\t007\t0003\n", "12,7,3;"},
  };
  for (const Case& c : kCases) {
    std::string runs;
    for (const auto& r : GarbageCollectionHelper::ParseSortMap(c.map)) {
      runs += std::to_string(r.offset) + "," + std::to_string(r.length) + "," + std::to_string(r.destination) + ";";
    }
    EXPECT_EQ(c.runs, runs) << c.map;
  }
  for (const char* bad : {"2147483648\t1\t1\n", "1\t1\t9223372036854775808\n", "1\t\t1\n", "\t\t\n", "1\t1\t1\r\n",
                          "+1\t1\t1\n"}) {
    EXPECT_EQ(xInvalidBlockData, ExpectFailure([&] { GarbageCollectionHelper::ParseSortMap(bad); }).GetCode()) << bad;
  }
}

// ---- Fault seams ----------------------------------------------------------------------------

class GCHelperSeamTest : public GCHelperTest {
 protected:
  void SetUp() override {
    OpenSeam();
    if (HasFatalFailure()) return;
    old7 = blocktest::AsString(blocktest::RandomBytes(300000, 21));
    Disk()->WriteChunkFile(
        kHelperVault, 7, static_cast<int64>(old7.size()),
        [](char* buffer, int* length, int capacity, void* context) {
          auto* source = static_cast<std::pair<const std::string*, size_t>*>(context);
          const size_t n = std::min(static_cast<size_t>(capacity), source->first->size() - source->second);
          std::memcpy(buffer, source->first->data() + source->second, n);
          source->second += n;
          *length = static_cast<int>(n);
          return true;
        },
        &writeSource, 0, nullptr);
    writesBefore = seam->WriteCalls();
  }

  // Starts a session on the seam disk with new chunk 50 holding
  // [1000, 201000) of chunk 7.
  CStr StartWithRepack() {
    CStr session;
    helper.GCStart(&session, kHelperVault, Disk(), 0);
    helper.GCCreateChunk(session, 50, 0);
    helper.GCDownloadAndRepackChunk(kHelperVault, session, 7, MapLine(1000, 200000, 50).c_str(), 0);
    return session;
  }
  std::string Expected50() const { return old7.substr(1000, 200000); }
  void ExpectNoChunk50() {
    ExpectFailure([&] { StoredChunk(50); });
  }

  std::string old7;
  std::pair<const std::string*, size_t> writeSource{&old7, 0};
  int writesBefore = 0;
};

TEST_F(GCHelperSeamTest, SessionPreconditionsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* details;
  };
  const Case kCases[] = {
      {"a second start", [&] { CStr s; helper.GCStart(&s, kHelperVault, Disk(), 0); }, "gcSessionID.IsEmpty()"},
      {"create in another session", [&] { helper.GCCreateChunk("OTHER", 51, 0); }, "session_check == gcSessionID"},
      {"repack in another session", [&] { helper.GCDownloadAndRepackChunk(kHelperVault, "", 7, "", 0); },
       "session_check == gcSessionID"},
      {"upload in another session", [&] { helper.GCUploadChunk(kHelperVault, nullptr, 50, 0); },
       "session_check == gcSessionID"},
      {"complete another session", [&] { helper.GCComplete("one_and_only_session_id", 0); },
       "session_check == gcSessionID"},
      {"upload of a chunk never created", [&] { helper.GCUploadChunk(kHelperVault, kSession, 52, 0); },
       "chunkToUpload != NULL"},
  };
  const CStr session = StartWithRepack();
  const int reads = seam->ReadCalls();
  for (const Case& c : kCases) {
    const OVException e = ExpectFailure(c.call);
    EXPECT_EQ(xAssertFailed, e.GetCode()) << c.name;
    EXPECT_EQ(c.details, ErrorDetails(e)) << c.name;
    EXPECT_TRUE(helper.IsActive()) << c.name;
    EXPECT_EQ(1, helper.GetPendingChunkCount()) << c.name;
  }
  EXPECT_EQ(reads, seam->ReadCalls());
  // An empty map still downloads the chunk, and copies nothing.
  helper.GCDownloadAndRepackChunk(kHelperVault, session, 7, "", 0);
  EXPECT_EQ(reads + 1, seam->ReadCalls());
  helper.GCUploadChunk(kHelperVault, session, 50, 0);
  EXPECT_TRUE(Expected50() == StoredChunk(50));
  helper.GCComplete(session, 0);

  // Without a session, and without a disk.
  EXPECT_EQ("session_check == gcSessionID",
            ErrorDetails(ExpectFailure([&] { helper.GCCreateChunk(kSession, 50, 0); })));
  EXPECT_EQ("session_check == gcSessionID", ErrorDetails(ExpectFailure([&] { helper.GCComplete("", 0); })));
  CStr none;
  EXPECT_EQ("orvaneDisk != NULL", ErrorDetails(ExpectFailure([&] { helper.GCStart(&none, kHelperVault, nullptr, 0); })));
  EXPECT_FALSE(helper.IsActive());
}

TEST_F(GCHelperSeamTest, InterruptedTransfersStartAgainFromTheFirstByte) {
  seam->CutReads(1);
  const CStr session = StartWithRepack();
  seam->CutWrites(1);
  helper.GCUploadChunk(kHelperVault, session, 50, 0);
  EXPECT_EQ(writesBefore + 2, seam->WriteCalls());
  helper.GCComplete(session, 0);
  EXPECT_TRUE(Expected50() == StoredChunk(50));
}

TEST_F(GCHelperSeamTest, UploadThatFailsEveryAttemptLeavesTheSession) {
  const CStr session = StartWithRepack();
  seam->RefuseWrites(GarbageCollectionHelper::kTransferAttempts);
  const OVException e = ExpectFailure([&] { helper.GCUploadChunk(kHelperVault, session, 50, 0); });
  EXPECT_EQ(xFileWriteFailed, e.GetCode());
  EXPECT_EQ(writesBefore + GarbageCollectionHelper::kTransferAttempts, seam->WriteCalls());
  EXPECT_EQ(0, helper.GetPendingChunkCount());
  EXPECT_EQ("chunkToUpload != NULL", ErrorDetails(ExpectFailure([&] { helper.GCUploadChunk(kHelperVault, session, 50, 0); })));
  helper.GCComplete(session, 0);
  ExpectNoChunk50();
}

TEST_F(GCHelperSeamTest, CancelDuringAnUploadStopsWithoutStoringOrRetrying) {
  const CStr session = StartWithRepack();
  seam->SetGate(false);
  std::unique_ptr<OVException> failure;
  std::thread upload([&] {
    try {
      helper.GCUploadChunk(kHelperVault, session, 50, 0);
    } catch (OVException& e) {
      failure.reset(e.Clone());
    }
  });
  seam->WaitForWriteCalls(writesBefore + 1);
  helper.Cancel();
  seam->SetGate(true);
  upload.join();
  ASSERT_NE(nullptr, failure);
  EXPECT_EQ(xOperationAborted, failure->GetCode()) << ToStd(failure->GetChainText());
  EXPECT_EQ(writesBefore + 1, seam->WriteCalls());
  helper.GCComplete(session, 0);
  ExpectNoChunk50();
  EXPECT_TRUE(old7 == StoredChunk(7));
  // The next session is not cancelled.
  const CStr next = StartWithRepack();
  helper.GCUploadChunk(kHelperVault, next, 50, 0);
  helper.GCComplete(next, 0);
  EXPECT_TRUE(Expected50() == StoredChunk(50));
}

// The download fails as a dead network does; the online check, asked at
// once, finds the program offline, and the session waits on the check's own
// re-tests instead of spending its attempts, then downloads again.
TEST_F(GCHelperSeamTest, NetworkFailureWhileOfflineWaitsForTheOnlineCheck) {
  std::atomic<bool> checkAnswers{false};
  std::atomic<int> failedChecks{0};
  localhttp::Server checkServer([&](int fd, const localhttp::Request&, localhttp::Server&) {
    if (!checkAnswers) ++failedChecks;
    localhttp::Server::Send(fd, checkAnswers ? localhttp::Server::Answer(200, "OK", "OK")
                                             : localhttp::Server::Answer(503, "Unavailable", "down"));
    return false;
  });
  TamberOnlineCheck::SetCheckHost(checkServer.host().c_str());
  seam->SetReadsUnreachable(true);
  CStr session;
  helper.GCStart(&session, kHelperVault, Disk(), 0);
  helper.GCCreateChunk(session, 50, 0);
  std::atomic<bool> done{false};
  std::unique_ptr<OVException> failure;
  std::thread repack([&] {
    try {
      helper.GCDownloadAndRepackChunk(kHelperVault, session, 7, MapLine(1000, 200000, 50).c_str(), 0);
    } catch (OVException& e) {
      failure.reset(e.Clone());
    }
    done = true;
  });
  // The session has found the program offline (or, wrongly, given up).
  while (failedChecks == 0 && !done) port::SleepMilliseconds(5);
  seam->SetReadsUnreachable(false);
  checkAnswers = true;
  repack.join();
  TamberOnlineCheck::SetCheckHost(TamberOnlineCheck::kDefaultCheckHost);
  ASSERT_EQ(nullptr, failure) << ToStd(failure->GetChainText());
  EXPECT_EQ(2, seam->ReadCalls());
  helper.GCUploadChunk(kHelperVault, session, 50, 0);
  helper.GCComplete(session, 0);
  EXPECT_TRUE(Expected50() == StoredChunk(50));
}

}  // namespace

// An old chunk object longer than any chunk is refused as it arrives, at
// the first attempt, and nothing of it reaches a new chunk.
TEST_F(GCHelperTest, OldChunkObjectLongerThanAChunkIsRefused) {
  HelperClientCleanup clientSide;
  OpenAdv();
  const int64 kLongest = ChunkManager::kMaxStoredChunkLength;
  for (const int64 length : {kLongest, kLongest + 1}) {
    const std::string data(static_cast<size_t>(length), 'x');
    disktest::TextSource source{&data};
    Disk()->WriteChunkFile(kHelperVault, length, length, disktest::GiveText, &source, 0, nullptr);
  }
  CStr session;
  Disk()->GCStart(&session, kHelperVault, 0);
  Disk()->GCCreateChunk(session, 100, 0);
  Disk()->GCDownloadAndRepackChunk(kHelperVault, session, kLongest, MapLine(0, 5, 100).c_str(), 0);
  const OVException e = ExpectFailure(
      [&] { Disk()->GCDownloadAndRepackChunk(kHelperVault, session, kLongest + 1, MapLine(0, 5, 100).c_str(), 0); });
  EXPECT_NE(e.FindCode(xFileTooLarge), nullptr) << ToStd(e.GetChainText());
  Disk()->GCUploadChunk(kHelperVault, session, 100, 0);
  Disk()->GCComplete(session, 0);
  EXPECT_TRUE(StoredChunk(100) == "xxxxx");
}
