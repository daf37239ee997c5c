// Chunk packing on the local object store: the fill rules, the layout of
// stored blocks in the chunk object, the upload queue limit, failed uploads
// that never reach the vault database, the parallel way giving the same
// chunks and rows as the one-thread way, restored blocks checked against
// their digests, the local chunk cache, and chunks read by an independent
// reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/BackupOperation.h"
#include "backup/block/ChunkManager.h"
#include "backup/tests/support/BlockTestData.h"
#include "backup/tests/support/ChunkTestSupport.h"
#include "config/BackupJobConfig.h"
#include "disk/OperationReport.h"
#include "disk/OperationTypes.h"
#include "foundation/strings/TamberText.h"
#include "foundation/port/Threads.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "net/TamberOnlineCheck.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using blocktest::Bytes;
using chunktest::AdvVault;
using chunktest::SeamVault;
using chunktest::TestVault;
using chunktest::SqliteRows;
using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ToStd;

constexpr char kChunkVault[] = "5d1f0c7e-3b7a-4e2b-9a61-0f4c2d9e8a11";

std::string Hex(const std::string& bytes) { return ToStd(HexEncode(bytes.data(), static_cast<int>(bytes.size()))); }

enum class Keys { kPlain, kEncrypted };

// One vault (disk, database) and a manager packing into it, with waits of a
// millisecond. Open gives a real 2.0 disk in the store; OpenSeam the disk
// with the fault seams.
class ChunkManagerTest : public ::testing::Test {
 protected:
  void Open(Keys keys = Keys::kPlain) {
    manager.reset();
    vault.reset();
    seam = nullptr;
    vault = std::make_unique<AdvVault>(keys == Keys::kEncrypted ? "chunk test password" : "");
    ASSERT_TRUE(vault->error.empty()) << vault->error;
    // Plain blocks exactly when the disk stores new data plain.
    ASSERT_EQ(vault->Disk()->GetKeyManager().GetDataKey().IsEmpty(), keys == Keys::kPlain);
    manager = NewManager();
  }
  void OpenSeam() {
    manager.reset();
    vault.reset();
    auto seamVault = std::make_unique<SeamVault>();
    ASSERT_TRUE(seamVault->error.empty()) << seamVault->error;
    seam = seamVault->disk.get();
    vault = std::move(seamVault);
    manager = NewManager();
  }

  std::unique_ptr<ChunkManager> NewManager() {
    auto m = std::make_unique<ChunkManager>();
    m->SetDisk(vault->Disk());
    m->SetVaultGUID(kChunkVault);
    m->SetDatabase(&vault->db);
    ChunkManager::Waits fast;
    fast.queuePollMs = fast.completionPollMs = fast.cancelPollMs = fast.retryUnitMs = fast.offlinePollMs = 1;
    m->SetWaits(fast);
    m->ResetState();
    return m;
  }

  void TearDown() override {
    manager.reset();
    vault.reset();
  }

  // Packs a new block the one-thread way; returns its id.
  int64 Add(const Bytes& plain, int32* stored = nullptr) {
    const int64 id = nextID++;
    const std::string digest = blocktest::MD5Of(plain.data(), plain.size());
    plains[id] = blocktest::AsString(plain);
    const int32 n = manager->AddBlock(id, plain.data(), static_cast<int32>(plain.size()),
                                      reinterpret_cast<const unsigned char*>(digest.data()));
    if (stored != nullptr) *stored = n;
    return id;
  }

  // Uploads what is left and closes the database, so the sqlite3 tool can
  // read it (it is opened with exclusive locking).
  void Finish() {
    manager->WaitForUploadCompletion();
    vault->db.Close();
  }

  std::vector<std::string> Chunks() {
    return SqliteRows(vault->dbPath, "select chunkid, totalsize, md5 from chunks order by chunkid;");
  }
  std::vector<std::string> Blocks() {
    return SqliteRows(vault->dbPath,
                      "select blockid, hash1, hash2, size, chunkid, chunkoffset from blocks order by blockid;");
  }
  // "chunkid offset size" of one block.
  std::string Place(int64 id) {
    const auto rows = SqliteRows(vault->dbPath, "select chunkid || ' ' || chunkoffset || ' ' || size from blocks "
                                                "where blockid = " + std::to_string(id) + ";");
    return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
  }
  std::string StoredChunk(int64 chunkID) { return vault->StoredChunk(kChunkVault, chunkID); }
  CStr DataKey() { return vault->Disk()->GetKeyManager().GetDataKey(); }

  std::unique_ptr<TestVault> vault;
  chunktest::SeamChunkDisk* seam = nullptr;
  std::unique_ptr<ChunkManager> manager;
  int64 nextID = 1;
  std::map<int64, std::string> plains;
};

// Random blocks (stored plain: n + 1 bytes each) that fill a chunk to
// exactly `filled` bytes.
std::vector<size_t> BlocksFilling(int64 filled) {
  std::vector<size_t> sizes;
  while (filled > 0) {
    const int64 stored = std::min<int64>(filled, 1000001);
    sizes.push_back(static_cast<size_t>(stored - 1));
    filled -= stored;
  }
  return sizes;
}

TEST_F(ChunkManagerTest, FillChecksSendTheChunkByItsLengthAndTheBytesStillToCome) {
  struct Case {
    const char* name;
    int64 filled;
    int64 bytesToCome;
    bool sent;
  };
  const Case kCases[] = {
      {"unknown rest, 1,048,577 bytes", 1048577, -1, true},
      {"unknown rest, exactly 1,048,576 bytes", 1048576, -1, false},
      {"end of file, 768,001 bytes", 768001, 0, true},
      {"end of file, exactly 768,000 bytes", 768000, 0, false},
      {"end of file, below the minimum", 500000, 0, false},
      {"at the maximum", ChunkManager::kMaxChunkSize, 5000000, true},
      {"above the target, the rest fits", 1100000, 472864, false},
      {"above the target, the rest does not fit", 1100000, 472865, true},
      {"between minimum and target, much to come", 900000, 10000000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Open();
    unsigned seed = 1;
    for (size_t n : BlocksFilling(c.filled)) Add(blocktest::RandomBytes(n, seed++));
    manager->CheckChunkFill(c.bytesToCome);
    const int64 next = Add(blocktest::RandomBytes(1000, 99));
    Finish();
    const auto chunks = Chunks();
    if (c.sent) {
      ASSERT_EQ(chunks.size(), 2u);
      EXPECT_EQ(chunks[0].substr(0, chunks[0].find('|', 2)), "1|" + std::to_string(c.filled));
      EXPECT_EQ(Place(next), "2 0 1001");
    } else {
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(Place(next), "1 " + std::to_string(c.filled) + " 1001");
    }
  }
}

// A block that would take the chunk past its maximum (by its plain length)
// goes into a new chunk, after the full one is queued.
TEST_F(ChunkManagerTest, BlockThatDoesNotFitStartsANewChunkAtOffsetZero) {
  Open();
  unsigned seed = 1;
  for (size_t n : BlocksFilling(1400000)) Add(blocktest::RandomBytes(n, seed++));
  const int64 big = Add(blocktest::RandomBytes(200000, 50));
  Finish();
  const auto chunks = Chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].substr(0, 10), "1|1400000|");
  EXPECT_EQ(Place(big), "2 0 200001");
  // The chunk's md5 is the lower-case hex MD5 of the object as stored.
  const std::string first = StoredChunk(1);
  EXPECT_EQ(first.size(), 1400000u);
  EXPECT_EQ(chunks[0].substr(10), Hex(blocktest::MD5Of(first.data(), first.size())));
}

// The layout of single stored blocks in the chunk object: flags, salt
// source, length, a zlib stream zlib inflates, and the length AddBlock
// returned and the database keeps.
TEST_F(ChunkManagerTest, StoredBlocksInTheChunkObject) {
  struct Case {
    const char* name;
    Bytes plain;
    bool encrypted;
    int flags;
    int64 storedLength;  // -1: shorter than the plain bytes
  };
  const Case kCases[] = {
      {"random, no key", blocktest::RandomBytes(70000, 1), false, 0, 70001},
      {"random, data key", blocktest::RandomBytes(70000, 2), true, 2, 70017},
      {"100,000 zero bytes, no key", Bytes(100000, 0), false, 1, -1},
      {"text, data key", blocktest::TextBytes(60000, 3), true, 3, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Open(c.encrypted ? Keys::kEncrypted : Keys::kPlain);
    int32 stored = 0;
    const int64 id = Add(c.plain, &stored);
    Finish();
    const std::string chunk = StoredChunk(1);
    ASSERT_EQ(chunk.size(), static_cast<size_t>(stored));
    EXPECT_EQ(Place(id), "1 0 " + std::to_string(stored));
    EXPECT_EQ(static_cast<unsigned char>(chunk[0]), c.flags);
    if (c.storedLength >= 0) {
      EXPECT_EQ(stored, c.storedLength);
    } else {
      EXPECT_LT(stored, static_cast<int64>(c.plain.size()));
    }
    if (c.flags == 1) {
      Bytes out(c.plain.size() + 1);
      uLongf outLength = out.size();
      ASSERT_EQ(uncompress(out.data(), &outLength, reinterpret_cast<const Bytef*>(chunk.data() + 1), chunk.size() - 1),
                Z_OK);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(outLength)), c.plain);
    }
  }
}

// The same key and the same plain bytes twice: different R, different
// stored bytes, the same plain bytes read back.
TEST_F(ChunkManagerTest, EqualBlocksGetDifferentSaltSources) {
  Open(Keys::kEncrypted);
  const Bytes plain = blocktest::TextBytes(50000, 7);
  int32 firstLength = 0, secondLength = 0;
  const int64 first = Add(plain, &firstLength);
  const int64 second = Add(plain, &secondLength);
  Finish();
  const std::string chunk = StoredChunk(1);
  ASSERT_EQ(chunk.size(), static_cast<size_t>(firstLength + secondLength));
  const std::string a = chunk.substr(0, firstLength), b = chunk.substr(firstLength);
  EXPECT_NE(a.substr(1, 16), b.substr(1, 16));
  EXPECT_NE(a, b);
  auto reader = NewManager();
  reader->EnsureDownloadedChunk(1);
  const std::string digest = blocktest::MD5Of(plain.data(), plain.size());
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  EXPECT_EQ(ToStd(reader->ReadBlockData(1, 0, firstLength, d)), plains[first]);
  EXPECT_EQ(ToStd(reader->ReadBlockData(1, firstLength, secondLength, d)), plains[second]);
}

// Blocks of chunks not yet committed are found by digest, and no longer
// once their chunk is committed (the database has them then).
TEST_F(ChunkManagerTest, FindBlockSeesChunksUntilTheyAreCommitted) {
  OpenSeam();
  seam->SetGate(false);
  const Bytes a = blocktest::RandomBytes(800000, 1), b = blocktest::RandomBytes(1000, 2);
  const int64 idA = Add(a);
  manager->CheckChunkFill(0);  // queued; its upload waits at the gate
  const int64 idB = Add(b);   // the chunk being filled
  const std::string dA = blocktest::MD5Of(a.data(), a.size()), dB = blocktest::MD5Of(b.data(), b.size());
  EXPECT_EQ(manager->FindBlock(reinterpret_cast<const unsigned char*>(dA.data())), idA);
  EXPECT_EQ(manager->FindBlock(reinterpret_cast<const unsigned char*>(dB.data())), idB);
  const std::string other = blocktest::MD5Of("x", 1);
  EXPECT_EQ(manager->FindBlock(reinterpret_cast<const unsigned char*>(other.data())), -1);
  seam->SetGate(true);
  manager->WaitForUploadCompletion();
  EXPECT_EQ(manager->FindBlock(reinterpret_cast<const unsigned char*>(dA.data())), -1);
  int64 cleanupIndex = 0;
  EXPECT_EQ(vault->db.FindBlockByHash(reinterpret_cast<const uint8_t*>(dA.data()), &cleanupIndex), idA);
}

// With one upload in progress and five chunks queued, the feeder waits
// until an upload thread takes one.
TEST_F(ChunkManagerTest, FullUploadQueueHoldsTheFeeder) {
  OpenSeam();
  manager->StartUploadThreads(1);
  seam->SetGate(false);
  // The first chunk is taken by the one upload thread and held there.
  Add(blocktest::RandomBytes(800000, 9));
  manager->CheckChunkFill(0);
  seam->WaitForWriteCalls(1);
  std::atomic<int> queued{0};
  std::thread feeder([&] {
    for (int i = 0; i < 6; ++i) {
      Add(blocktest::RandomBytes(800000, 10 + i));
      manager->CheckChunkFill(0);
      ++queued;
    }
  });
  while (manager->GetQueueFullWaits() == 0) std::this_thread::yield();
  EXPECT_EQ(queued.load(), ChunkManager::kMaxQueuedChunks);
  EXPECT_EQ(manager->GetQueuedCount(), ChunkManager::kMaxQueuedChunks);
  seam->SetGate(true);
  feeder.join();
  EXPECT_EQ(queued.load(), 6);
  Finish();
  EXPECT_EQ(Chunks().size(), 7u);
  EXPECT_EQ(Blocks().size(), 7u);
}

// Six attempts per chunk: five refusals still store it; six end it, and
// then neither it nor a later chunk reaches the database; the failure is
// reported once, the later chunk's own failure dropped.
TEST_F(ChunkManagerTest, UploadThatFailsAllAttemptsNeverReachesTheDatabase) {
  struct Case {
    int refusals;
    bool stored;
  };
  for (const Case& c : {Case{5, true}, Case{6, false}}) {
    SCOPED_TRACE(c.refusals);
    OpenSeam();
    seam->RefuseWrites(c.refusals);
    seam->SetGate(false);
    const Bytes first = blocktest::RandomBytes(800000, 1);
    const int64 firstID = Add(first);
    manager->CheckChunkFill(0);
    Add(blocktest::RandomBytes(900000, 2));
    manager->CheckChunkFill(0);
    seam->SetGate(true);
    if (c.stored) {
      Finish();
      EXPECT_EQ(seam->WriteCalls(), 7);
      EXPECT_EQ(Chunks().size(), 2u);
      EXPECT_EQ(Blocks().size(), 2u);
      EXPECT_EQ(manager->GetBytesUploaded(), 800001 + 900001);
      continue;
    }
    const OVException failure = ExpectFailure([&] { manager->WaitForUploadCompletion(); });
    EXPECT_EQ(failure.GetCode(), xFileWriteFailed) << ToStd(failure.GetChainText());
    EXPECT_EQ(seam->WriteCalls(), 6);
    std::unique_ptr<OVException> kept(manager->GetUploadException());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetCode(), xFileWriteFailed);
    // Released without commit: not found in chunks any more either.
    const std::string digest = blocktest::MD5Of(first.data(), first.size());
    EXPECT_EQ(manager->FindBlock(reinterpret_cast<const unsigned char*>(digest.data())), -1);
    EXPECT_EQ(manager->GetBytesUploaded(), 0);
    vault->db.Close();
    EXPECT_TRUE(Chunks().empty());
    EXPECT_TRUE(Blocks().empty());
    EXPECT_EQ(Place(firstID), "(0 rows)");
    // The next run starts clean.
    manager->ResetState();
    EXPECT_EQ(manager->GetUploadException(), nullptr);
  }
}

// An upload that fails as a dead network does while the program is offline
// waits for the connection with no limit of its own: the run's report says
// it is waiting, and a cancel ends the wait and the upload.
TEST_F(ChunkManagerTest, UploadWaitingForTheConnectionIsReportedAndEndsOnCancel) {
  ASSERT_NO_FATAL_FAILURE(OpenSeam());
  localhttp::Server checkServer([](int fd, const localhttp::Request&, localhttp::Server&) {
    localhttp::Server::Send(fd, localhttp::Server::Answer(503, "Unavailable", "down"));
    return false;
  });
  TamberOnlineCheck::SetCheckHost(checkServer.host().c_str());
  seam->SetWritesUnreachable(true);
  auto* job = new BackupJobConfig();
  job->jobName.SetValue("offline");
  BackupOperationRunBackup op(job);
  op.SetChunkManager(manager.get());
  manager->StartUploadThreads(1);
  Add(blocktest::RandomBytes(800000, 1));
  manager->CheckChunkFill(0);
  std::unique_ptr<OVException> failure;
  std::thread finish([&] {
    try {
      manager->WaitForUploadCompletion();
    } catch (OVException& e) {
      failure.reset(e.Clone());
    }
  });
  // Until the upload waits (no limit here: the test's own).
  while (!manager->IsWaitingForConnection()) port::SleepMilliseconds(1);
  {
    OperationReport report;
    op.AddToReport(report);
    std::vector<std::string> uploadEntries;
    for (OperationReportEntry* e = report.GetFirst(); e != nullptr; e = report.GetNext(e))
      if (e->opType == kOpBlockBackupUpload) uploadEntries.push_back(e->path);
    EXPECT_EQ(uploadEntries, std::vector<std::string>{BackupOperation::kWaitingForConnection});
  }
  const int attempts = seam->WriteCalls();
  op.Cancel();
  finish.join();
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->FindCode(xOperationAborted), nullptr) << ToStd(failure->GetChainText());
  // The wait spent no attempts.
  EXPECT_EQ(seam->WriteCalls(), attempts);
  EXPECT_FALSE(manager->IsWaitingForConnection());
  manager->StopUploadThreads();
  op.SetChunkManager(nullptr);
  TamberOnlineCheck::SetCheckHost(TamberOnlineCheck::kDefaultCheckHost);
}

// A chunk that was stored but whose rows the database refuses is not
// uploaded again: the failure ends it like a failed upload, and none of its
// rows are left.
TEST_F(ChunkManagerTest, RefusedCommitEndsTheChunkWithoutAnotherUpload) {
  OpenSeam();
  // A block row with id 1 already exists: the chunk's commit breaks its key.
  ChunkBlock taken;
  taken.blockid = 1;
  taken.size = 10;
  vault->db.CommitChunk(99, CStr("0123456789"), &taken, 1);
  Add(blocktest::RandomBytes(1000, 1));
  const OVException failure = ExpectFailure([&] { manager->WaitForUploadCompletion(); });
  EXPECT_EQ(failure.GetCode(), xDatabaseFailure) << ToStd(failure.GetChainText());
  EXPECT_EQ(seam->WriteCalls(), 1);
  vault->db.Close();
  EXPECT_EQ(Chunks().size(), 1u);
  EXPECT_EQ(Place(1), "99 0 10");
}

// The parallel way packs the same blocks into the same chunks, with the
// same fill checks, as the one-thread way: identical chunk objects (no key,
// so no random R) and identical database rows; blocks still in the encoder
// are found by digest.
TEST_F(ChunkManagerTest, ParallelWayGivesTheSameChunksAndRows) {
  // Files of text, random and zero bytes, each cut into blocks of varied
  // lengths; the third file repeats blocks of the first.
  std::vector<std::vector<Bytes>> files;
  std::vector<Bytes> firstFile;
  const size_t kLengths[] = {150000, 310000, 90000, 420000, 260000, 1500000, 33000};
  for (int f = 0; f < 5; ++f) {
    std::vector<Bytes> blocks;
    for (int b = 0; b < 7; ++b) {
      const size_t n = kLengths[(f + b) % 7];
      const unsigned seed = static_cast<unsigned>(f * 10 + b);
      blocks.push_back(b % 3 == 0 ? blocktest::TextBytes(n, seed)
                                  : b % 3 == 1 ? blocktest::RandomBytes(n, seed) : Bytes(n / 3, static_cast<unsigned char>(f)));
    }
    if (f == 0) firstFile = blocks;
    if (f == 2) blocks.insert(blocks.begin() + 3, firstFile.begin(), firstFile.begin() + 2);
    files.push_back(blocks);
  }
  struct Run {
    std::vector<std::string> chunks, blocks, objects;
    int reused = 0;
  };
  auto runOnce = [&](bool parallel) {
    Run run;
    Open();
    if (parallel) manager->StartEncoder(4);
    nextID = 1;
    for (const auto& blocks : files) {
      int64 toCome = 0;
      for (const Bytes& b : blocks) toCome += static_cast<int64>(b.size());
      for (const Bytes& b : blocks) {
        toCome -= static_cast<int64>(b.size());
        const std::string digest = blocktest::MD5Of(b.data(), b.size());
        const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
        int64 cleanupIndex = 0;
        const bool known = manager->FindBlock(d) >= 0 || vault->db.FindBlockByHash(d, &cleanupIndex) >= 0;
        run.reused += known;
        if (!parallel) {
          if (!known) Add(b);
          manager->CheckChunkFill(toCome);
        } else if (known) {
          manager->SubmitFillCheck(toCome);
        } else {
          Bytes copy = b;
          const int64 id = nextID++;
          manager->SubmitBlock(id, d, copy, toCome);
          EXPECT_EQ(manager->FindBlock(d), id);
        }
      }
      if (parallel) {
        manager->SubmitFillCheck(0);
      } else {
        manager->CheckChunkFill(0);
      }
    }
    Finish();
    run.chunks = Chunks();
    run.blocks = Blocks();
    for (size_t i = 1; i <= run.chunks.size(); ++i) run.objects.push_back(StoredChunk(static_cast<int64>(i)));
    return run;
  };
  const Run one = runOnce(false);
  const Run many = runOnce(true);
  EXPECT_EQ(one.reused, 2);
  EXPECT_EQ(many.reused, 2);
  EXPECT_GE(one.chunks.size(), 4u);
  EXPECT_EQ(many.chunks, one.chunks);
  EXPECT_EQ(many.blocks, one.blocks);
  ASSERT_EQ(many.objects.size(), one.objects.size());
  for (size_t i = 0; i < one.objects.size(); ++i) EXPECT_TRUE(many.objects[i] == one.objects[i]) << "chunk " << i + 1;
}

// Restored blocks come back as they were added, checked against their
// digests; damaged data, a missing key and a block outside the chunk are
// errors.
TEST_F(ChunkManagerTest, RestoredBlocksAreCheckedAgainstTheirDigests) {
  Open(Keys::kEncrypted);
  const std::vector<Bytes> kBlocks = {blocktest::TextBytes(300000, 1), blocktest::RandomBytes(200000, 2),
                                      Bytes(100000, 0), blocktest::RandomBytes(17, 3)};
  std::vector<int64> ids;
  std::vector<int32> lengths;
  for (const Bytes& b : kBlocks) {
    int32 n = 0;
    ids.push_back(Add(b, &n));
    lengths.push_back(n);
  }
  Finish();
  auto restore = NewManager();
  restore->EnsureDownloadedChunk(1);
  restore->EnsureDownloadedChunk(1);  // once only
  const CStr dataKey = DataKey();
  EXPECT_EQ(restore->GetBytesDownloaded(), static_cast<int64>(StoredChunk(1).size()));
  const std::string local = ToStd(restore->GetLocalChunkFileName(1));
  EXPECT_EQ(local, ToStd(vault->Disk()->GetBucketConfig()->GetCachePath()) + kChunkVault + "-1.chunk");
  EXPECT_EQ(testenv::ReadWholeFile(local), StoredChunk(1));
  int32 offset = 0;
  std::vector<std::string> digests;
  for (size_t i = 0; i < kBlocks.size(); ++i) {
    digests.push_back(blocktest::MD5Of(kBlocks[i].data(), kBlocks[i].size()));
    const auto* d = reinterpret_cast<const unsigned char*>(digests[i].data());
    EXPECT_EQ(ToStd(restore->ReadBlockData(1, offset, lengths[i], d)), plains[ids[i]]) << i;
    offset += lengths[i];
  }
  const auto* firstDigest = reinterpret_cast<const unsigned char*>(digests[0].data());
  const auto* secondDigest = reinterpret_cast<const unsigned char*>(digests[1].data());

  struct Case {
    const char* name;
    std::function<void()> read;
    int code;
    const char* details;  // null: any
  };
  const Case kCases[] = {
      {"the digest of another block", [&] { restore->ReadBlockData(1, 0, lengths[0], secondDigest); },
       xInvalidBlockData, nullptr},
      {"stored length past the chunk's end",
       [&] { restore->ReadBlockData(1, offset - lengths[3], lengths[3] + 1, nullptr); }, xAssertFailed,
       "data_for_file.Len() == totalBlockLength"},
      {"negative offset", [&] { restore->ReadBlockData(1, -1, 10, nullptr); }, xAssertFailed,
       "data_for_file.Len() == totalBlockLength"},
      {"the disk has no data key",
       [&] {
         vault->Disk()->GetKeyManager().SetKeys("", "", nullptr, false, nullptr);
         restore->ReadBlockData(1, 0, lengths[0], firstDigest);
       },
       xAssertFailed, "encryptionKey.Len() > 0"},
      {"a wrong data key",
       [&] {
         vault->Disk()->GetKeyManager().SetKeys("", "another key", nullptr, false, nullptr);
         restore->ReadBlockData(1, 0, lengths[0], firstDigest);
       },
       xInvalidBlockData, nullptr},
      {"a changed byte in the local chunk file",
       [&] {
         vault->Disk()->GetKeyManager().SetKeys("", dataKey, nullptr, false, nullptr);
         auto fresh = NewManager();
         fresh->EnsureDownloadedChunk(1);
         std::string bytes = testenv::ReadWholeFile(local);
         bytes[lengths[0] - 1] = static_cast<char>(bytes[lengths[0] - 1] ^ 0x10);
         testenv::WriteWholeFile(local, bytes);
         fresh->ReadBlockData(1, 0, lengths[0], firstDigest);
       },
       xInvalidBlockData, nullptr},
  };
  for (const Case& c : kCases) {
    const OVException e = ExpectFailure(c.read);
    EXPECT_EQ(e.GetCode(), c.code) << c.name << ": " << ToStd(e.GetChainText());
    if (c.details != nullptr) {
      EXPECT_EQ(ErrorDetails(e), c.details) << c.name;
    }
  }
}

// The local chunk cache keeps at least 50 files after each restored file,
// and every file the last restored file used.
TEST_F(ChunkManagerTest, RestoreCacheKeepsFiftyFilesAndThoseOfTheLastFile) {
  Open();
  // The chunk objects, a few at a time (their content does not matter here).
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int64 id = 1 + w; id <= 80; id += 4) {
        const std::string data = "chunk " + std::to_string(id);
        disktest::TextSource source{&data};
        vault->Disk()->WriteChunkFile(kChunkVault, id, static_cast<int64>(data.size()), disktest::GiveText, &source, 0,
                                      nullptr);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  auto present = [&](ChunkManager& m, int64 id) {
    return testenv::RunCommand("test -e " + testenv::ShellQuote(ToStd(m.GetLocalChunkFileName(id)))).exitCode == 0;
  };
  auto countPresent = [&](ChunkManager& m) {
    int n = 0;
    for (int64 id = 1; id <= 80; ++id) n += present(m, id);
    return n;
  };

  // One file that needs 80 chunks keeps all of them.
  for (int64 id = 1; id <= 80; ++id) manager->EnsureDownloadedChunk(id);
  manager->CleanupChunkFiles();
  EXPECT_EQ(countPresent(*manager), 80);
  EXPECT_EQ(manager->GetDownloadedChunkIDs().size(), 80u);
  manager->ClearRestoreCache();
  EXPECT_EQ(countPresent(*manager), 0);
  EXPECT_TRUE(manager->GetDownloadedChunkIDs().empty());

  // 51 cached, then a file that downloads one more and uses one of the
  // oldest: the two oldest it did not use go.
  for (int64 id = 1; id <= 51; ++id) manager->EnsureDownloadedChunk(id);
  manager->CleanupChunkFiles();
  EXPECT_EQ(countPresent(*manager), 51);
  manager->EnsureDownloadedChunk(52);
  manager->CleanupChunkFiles();
  EXPECT_EQ(countPresent(*manager), 50);
  EXPECT_FALSE(present(*manager, 1));
  EXPECT_FALSE(present(*manager, 2));
  EXPECT_TRUE(present(*manager, 3));
  EXPECT_TRUE(present(*manager, 52));
  EXPECT_EQ(manager->GetDownloadedChunkIDs().front(), 3);
  EXPECT_EQ(manager->GetDownloadedChunkIDs().back(), 52);
  manager->ClearRestoreCache();
}

// The chunks of one file come down several at a time: each once, listed in
// the file's order; a failure is the one the single download throws, and
// what arrived before it stays listed (the cleanup deletes it).
TEST_F(ChunkManagerTest, ChunksOfAFileDownloadTogether) {
  Open();
  int64 storedBytes = 0;
  for (int64 id = 1; id <= 12; ++id) {
    const std::string data = "chunk " + std::to_string(id);
    if (id <= 9) storedBytes += static_cast<int64>(data.size());
    disktest::TextSource source{&data};
    vault->Disk()->WriteChunkFile(kChunkVault, id, static_cast<int64>(data.size()), disktest::GiveText, &source, 0, nullptr);
  }
  auto listed = [](ChunkManager& m) { return m.GetDownloadedChunkIDs(); };
  auto localFile = [](ChunkManager& m, int64 id) { return testenv::ReadWholeFile(ToStd(m.GetLocalChunkFileName(id))); };

  manager->EnsureDownloadedChunks({3, 1, 3, 2, 5, 4, 6, 7, 8});
  EXPECT_EQ(listed(*manager), (std::vector<int64>{3, 1, 2, 5, 4, 6, 7, 8}));
  for (int64 id = 1; id <= 8; ++id) EXPECT_EQ(localFile(*manager, id), "chunk " + std::to_string(id)) << id;
  // Those already here are not fetched again.
  manager->EnsureDownloadedChunks({1, 9, 2});
  EXPECT_EQ(listed(*manager).back(), 9);
  EXPECT_EQ(manager->GetBytesDownloaded(), storedBytes);
  manager->CleanupChunkFiles();

  struct Case {
    const char* name;
    std::vector<int64> ids;
    bool abort;
  } const kCases[] = {
      {"a chunk missing from the store between present ones", {10, 99, 11}, false},
      {"a restore cancelled before the downloads", {10, 11, 12}, true},
  };
  for (const Case& c : kCases) {
    auto single = NewManager();
    auto together = NewManager();
    if (c.abort) {
      single->Abort();
      together->Abort();
    }
    const OVException alone = ExpectFailure([&] {
      for (const int64 id : c.ids) single->EnsureDownloadedChunk(id);
    });
    const OVException both = ExpectFailure([&] { together->EnsureDownloadedChunks(c.ids); });
    EXPECT_EQ(both.GetCode(), alone.GetCode()) << c.name << ": " << ToStd(both.GetChainText());
    if (c.abort) {
      EXPECT_EQ(both.GetCode(), xOperationAborted) << c.name;
    }
    for (const int64 id : listed(*together)) {
      EXPECT_NE(id, 99) << c.name;
      EXPECT_EQ(localFile(*together, id), "chunk " + std::to_string(id)) << c.name;
    }
    together->ClearRestoreCache();
    single->ClearRestoreCache();
  }
  manager->ClearRestoreCache();
}

// A vault GUID that would lead out of the cache folder names no local file.
TEST_F(ChunkManagerTest, VaultGUIDMustNameAFileInTheCacheFolder) {
  Open();
  for (const char* guid : {"../outside", "a/b", "..", ""}) {
    manager->SetVaultGUID(guid);
    EXPECT_EQ(ExpectFailure([&] { manager->GetLocalChunkFileName(1); }).GetCode(), xInvalidFilename) << guid;
  }
}

// Chunks written here, fetched from the store with the swift tool, decode
// in the independent Python reader with offsets and lengths from the vault
// database, every block's MD5 matching.
TEST_F(ChunkManagerTest, ChunksFromTheStoreDecodeInAnIndependentReader) {
  if (!testenv::HaveTool("python3") || !testenv::HaveTool("swift")) GTEST_SKIP() << "python3 and swift are needed";
  if (testenv::RunCommand("python3 -c 'import cryptography'").exitCode != 0)
    GTEST_SKIP() << "python3-cryptography is needed for the reader";
  Open(Keys::kEncrypted);
  manager->StartEncoder(3);
  std::map<int64, std::string> digests;
  for (int f = 0; f < 4; ++f) {
    for (int b = 0; b < 6; ++b) {
      const size_t n = 100000 + static_cast<size_t>(f * 6 + b) * 37000;
      Bytes plain = b % 2 == 0 ? blocktest::TextBytes(n, f * 6 + b) : blocktest::RandomBytes(n, f * 6 + b);
      const std::string digest = blocktest::MD5Of(plain.data(), plain.size());
      const int64 id = nextID++;
      digests[id] = digest;
      manager->SubmitBlock(id, reinterpret_cast<const unsigned char*>(digest.data()), plain, b == 5 ? 0 : -1);
    }
  }
  Finish();
  const auto chunkRows = SqliteRows(vault->dbPath, "select chunkid from chunks order by chunkid;");
  ASSERT_GE(chunkRows.size(), 2u);
  const objectstore::ObjectStoreEnv& env = objectstore::GetObjectStoreEnv();
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("key"), ToStd(DataKey()));
  const std::string self = __FILE__;
  std::string command = "python3 " + testenv::ShellQuote(self.substr(0, self.rfind('/')) + "/storedblock_reader.py");
  const std::string chunkPrefix = vault->ObjectPrefix() + "BACKUPS/" + kChunkVault + "/CHUNKS/";
  const auto fetched = testenv::RunCommand(
      "swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " + testenv::ShellQuote(env.SwiftUser()) +
      " -K " + testenv::ShellQuote(env.SwiftKey()) + " download " + testenv::ShellQuote(vault->Container()) +
      " --prefix " + testenv::ShellQuote(chunkPrefix) + " -D " + testenv::ShellQuote(dir.file("store")) + " 2>&1");
  ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
  size_t blocks = 0;
  for (const std::string& chunkID : chunkRows) {
    const std::string file =
        dir.file("store/" + vault->ObjectPrefix() + ToStd(BackupUtil::GetChunkObjectName(kChunkVault, std::stoll(chunkID))));
    std::string index;
    for (const std::string& row : SqliteRows(vault->dbPath, "select blockid, chunkoffset, size from blocks where "
                                                            "chunkid = " + chunkID + " order by chunkoffset;")) {
      const int64 id = std::stoll(row);
      const std::string rest = row.substr(row.find('|') + 1);
      index += rest.substr(0, rest.find('|')) + " " + rest.substr(rest.find('|') + 1) + " " + Hex(digests[id]) + "\n";
      ++blocks;
    }
    testenv::WriteWholeFile(dir.file(chunkID + ".index"), index);
    command += " " + testenv::ShellQuote(file) + " " + testenv::ShellQuote(dir.file(chunkID + ".index")) + " " +
               testenv::ShellQuote(dir.file("key"));
  }
  EXPECT_EQ(blocks, digests.size());
  const auto result = testenv::RunCommand(command + " 2>&1");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  size_t good = 0;
  for (size_t at = result.output.find("ok "); at != std::string::npos; at = result.output.find("ok ", at + 1)) ++good;
  EXPECT_EQ(good, digests.size()) << result.output;
}

}  // namespace

// A chunk object longer than any chunk is refused while it arrives, at the
// first attempt, and leaves no local file; so is a local chunk file of that
// length, also one of 2,147,483,647 bytes, whose buffer of size + 1 bytes
// wraps an int. The longest real chunk still restores.
TEST_F(ChunkManagerTest, ChunkObjectsAndLocalFilesLongerThanAChunkAreRefused) {
  Open();
  const int64 kLongest = ChunkManager::kMaxStoredChunkLength;
  auto store = [&](int64 id, int64 length) {
    const std::string data(static_cast<size_t>(length), static_cast<char>('a' + id));
    disktest::TextSource source{&data};
    vault->Disk()->WriteChunkFile(kChunkVault, id, length, disktest::GiveText, &source, 0, nullptr);
  };
  auto localFile = [&](int64 id) { return ToStd(manager->GetLocalChunkFileName(id)); };
  auto exists = [](const std::string& path) {
    return testenv::RunCommand("test -e " + testenv::ShellQuote(path)).exitCode == 0;
  };
  store(1, kLongest);
  store(2, kLongest + 1);
  store(3, 4 * kLongest);

  manager->EnsureDownloadedChunk(1);
  EXPECT_EQ(testenv::ReadWholeFile(localFile(1)).size(), static_cast<size_t>(kLongest)) << "the longest chunk";
  for (const int64 id : {2, 3}) {
    SCOPED_TRACE(id);
    const OVException e = ExpectFailure([&] { manager->EnsureDownloadedChunk(id); });
    EXPECT_EQ(e.GetCode(), xFileTooLarge) << ToStd(e.GetChainText());
    EXPECT_TRUE(e.IsFatal()) << "another attempt would read the same object";
    EXPECT_FALSE(exists(localFile(id)));
  }
  EXPECT_EQ(manager->GetBytesDownloaded(), kLongest) << "a refused object counts for nothing";

  struct Case {
    const char* name;
    int64 length;
  } const kCases[] = {
      {"one byte past the longest chunk", kLongest + 1},
      {"2,147,483,647 bytes", 2147483647},
      {"past 2 GiB", int64{1} << 32},
  };
  for (const Case& c : kCases) {
    // Sparse: nothing of it is ever read.
    ASSERT_EQ(testenv::RunCommand("truncate -s " + std::to_string(c.length) + " " + testenv::ShellQuote(localFile(1)))
                  .exitCode,
              0);
    auto fresh = NewManager();
    const OVException e = ExpectFailure([&] { fresh->ReadBlockData(1, 0, 3, nullptr); });
    EXPECT_EQ(e.GetCode(), xFileTooLarge) << c.name << ": " << ToStd(e.GetChainText());
  }
  manager->ClearRestoreCache();
}
