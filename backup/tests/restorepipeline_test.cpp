// The restore's block pipeline: blocks of many files over shared chunks
// come back in order and whole whatever the memory budget, or are written
// into their files where they belong; a failure stays with the blocks (and
// the file) it concerns, and what the pipeline holds stays within its
// budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backup/block/ChunkManager.h"
#include "backup/block/RestoreBlockPipeline.h"
#include "backup/block/StoredBlockCoder.h"
#include "backup/tests/support/BlockTestData.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ExpectFailure;
using testenv::ToStd;

using BlockRef = RestoreBlockPipeline::BlockRef;

// Chunks of stored blocks as a backup writes them, and the files that use
// the blocks: each file a run of blocks, some shared with other files.
class StoredChunks {
 public:
  // Appends a block of plain bytes to chunk (made on first use).
  BlockRef Add(int64 chunkID, const std::string& plain) {
    CStr& chunk = chunks[chunkID];
    BlockRef ref;
    ref.chunkID = chunkID;
    ref.offset = chunk.Len();
    ref.storedLength = coder.Encode(plain.data(), static_cast<int32>(plain.size()), blocktest::DataKey(), chunk);
    std::memcpy(ref.digest, blocktest::MD5Of(plain.data(), plain.size()).data(), 16);
    plains[Key(ref)] = plain;
    return ref;
  }
  const std::string& PlainOf(const BlockRef& ref) { return plains[Key(ref)]; }

  // The source the pipeline downloads from: fails the chunks in failing,
  // counts the downloads.
  RestoreBlockPipeline::ChunkSource Source() {
    return [this](int64 id, const std::atomic<bool>&, CStr& data) {
      {
        std::lock_guard<std::mutex> hold(lock);
        ++downloads[id];
      }
      if (failing.count(id) != 0) OV_THROW(xFileReadFailed, "chunk object unreadable");
      if (!fillInPlace) {
        data = chunks.at(id);
        return;
      }
      // As the chunk manager downloads: into the buffer handed in, with
      // room for the longest chunk object. A buffer sized to its own object
      // would serve a later chunk only when that one is no larger, and which
      // chunk is let go before which download is the scheduler's choice.
      const CStr& object = chunks.at(id);
      const CStrData* handedIn = data.GetData();
      data.Empty();
      data.Reserve(ChunkManager::kMaxStoredChunkLength);
      std::memcpy(data.GetBuffer(object.Len()), static_cast<const char*>(object), static_cast<size_t>(object.Len()));
      data.ReleaseBuffer(object.Len());
      std::lock_guard<std::mutex> hold(lock);
      if (data.GetData() == handedIn) ++refilled;
      // Every third object is held on to here as well, as a caller may.
      if (id % 3 == 0) heldCopies.emplace_back(id, data);
    };
  }

  std::map<int64, CStr> chunks;
  std::set<int64> failing;
  std::mutex lock;
  std::map<int64, int> downloads;
  bool fillInPlace = false;
  int refilled = 0;
  std::vector<std::pair<int64, CStr>> heldCopies;

 private:
  static std::string Key(const BlockRef& ref) {
    return std::to_string(ref.chunkID) + ":" + std::to_string(ref.offset);
  }
  StoredBlockCoder coder;
  std::map<std::string, std::string> plains;
};

// files[f] = the blocks of file f, in order.
std::vector<std::vector<BlockRef>> MakeFiles(StoredChunks& store, int fileCount, int blocksPerChunk) {
  std::vector<std::vector<BlockRef>> files(static_cast<size_t>(fileCount));
  int64 chunk = 1;
  int inChunk = 0;
  std::vector<BlockRef> all;
  for (int f = 0; f < fileCount; ++f) {
    const int blocks = 1 + f % 5;
    for (int b = 0; b < blocks; ++b) {
      const unsigned seed = static_cast<unsigned>(f * 10 + b);
      // Text compresses, random bytes do not: both kinds of stored block.
      const std::string plain = (seed % 2 == 0) ? blocktest::AsString(blocktest::TextBytes(60000 + seed * 100, seed))
                                                : blocktest::AsString(blocktest::RandomBytes(50000 + seed * 50, seed));
      const BlockRef ref = store.Add(chunk, plain);
      files[static_cast<size_t>(f)].push_back(ref);
      all.push_back(ref);
      if (++inChunk == blocksPerChunk) {
        ++chunk;
        inChunk = 0;
      }
    }
    // Every third file also holds a block of an earlier file, as a
    // de-duplicated backup does.
    if (f % 3 == 2) files[static_cast<size_t>(f)].push_back(all[all.size() / 3]);
  }
  return files;
}

int64 PlainBytes(StoredChunks& store, const std::vector<BlockRef>& blocks) {
  int64 n = 0;
  for (const BlockRef& ref : blocks) n += static_cast<int64>(store.PlainOf(ref).size());
  return n;
}

// Adds every file to pipeline and takes each block in order, expecting
// each whole (a fatal failure at the first that is not).
void TakeEveryBlockInOrder(RestoreBlockPipeline& pipeline, StoredChunks& store,
                           const std::vector<std::vector<BlockRef>>& files) {
  std::vector<int64> tickets;
  for (const std::vector<BlockRef>& blocks : files) tickets.push_back(pipeline.AddFile(blocks, PlainBytes(store, blocks)));
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t b = 0; b < files[f].size(); ++b) {
      CStr plain;
      ASSERT_TRUE(pipeline.TakeBlock(tickets[f], b, plain)) << "file " << f << " block " << b;
      ASSERT_EQ(ToStd(plain), store.PlainOf(files[f][b])) << "file " << f << " block " << b;
    }
  }
}

// What the pipeline may hold beyond its budget: the chunk and block it
// always admits, and past the budget the rest of that chunk's run of blocks
// (admitted with it so that the chunk is not downloaded again for them),
// each up to its decoded size.
int64 AllowedOverBudget(StoredChunks& store, const std::vector<std::vector<BlockRef>>& files) {
  std::map<int64, int64> runBytes;
  for (const std::vector<BlockRef>& blocks : files) {
    for (const BlockRef& ref : blocks) runBytes[ref.chunkID] += static_cast<int64>(store.PlainOf(ref).size());
  }
  int64 largestRun = 0;
  for (const auto& [chunk, bytes] : runBytes) largestRun = std::max(largestRun, bytes);
  return ChunkManager::kMaxStoredChunkLength + StoredBlockCoder::kCompressionBufferSize + largestRun;
}

std::string PlainOfFile(StoredChunks& store, const std::vector<BlockRef>& blocks) {
  std::string plain;
  for (const BlockRef& ref : blocks) plain += store.PlainOf(ref);
  return plain;
}

// A file of the test's own, open for writing as a restore's temporary is;
// closed and removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name, int flags = O_RDWR)
      : path(testenv::TestRoot() + "/" + name), fd(open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~ScratchFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  std::string Contents() const { return testenv::ReadWholeFile(path); }

  const std::string path;
  const int fd;
};

TEST(RestoreBlockPipeline, BlocksComeBackInOrderAndWholeWithinTheBudget) {
  struct Case {
    const char* name;
    int64 budget;
    int downloaders;
    int decoders;
  };
  const Case kCases[] = {
      {"one block at a time", 1, 1, 1},
      {"a few chunks", 3 * ChunkManager::kMaxStoredChunkLength, 2, 3},
      {"the default", RestoreBlockPipeline::kDefaultBudgetBytes, 6, 8},
  };
  StoredChunks store;
  const std::vector<std::vector<BlockRef>> files = MakeFiles(store, 40, 7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RestoreBlockPipeline pipeline(store.Source(), blocktest::DataKey(), c.downloaders, c.decoders, c.budget);
    TakeEveryBlockInOrder(pipeline, store, files);
    if (HasFatalFailure()) return;
    EXPECT_EQ(pipeline.QueuedBlocks(), 0u);
    EXPECT_LE(pipeline.GetPeakHeldBytes(), c.budget + AllowedOverBudget(store, files));
  }
}

// Holds the downloads back: every chunk until Open, and chunk held until
// chunk releasedBy is asked for.
class DownloadGate {
 public:
  RestoreBlockPipeline::ChunkSource Wrap(RestoreBlockPipeline::ChunkSource inner, int64 held, int64 releasedBy) {
    return [this, inner, held, releasedBy](int64 id, const std::atomic<bool>& stop, CStr& data) {
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return open; });
        if (id == releasedBy) {
          released = true;
          changed.notify_all();
        }
        changed.wait(hold, [&] { return id != held || released; });
      }
      inner(id, stop, data);
    };
  }
  void Open(bool releaseAll) {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    released = released || releaseAll;
    changed.notify_all();
  }

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  bool released = false;
};

// Opens a gate for good on the way out, before the pipeline it feeds joins
// its download threads.
struct GateOpener {
  ~GateOpener() { gate.Open(true); }
  DownloadGate& gate;
};

// The blocks a reader has not come to yet are all decoded before it takes
// any: the block it waits for is decoded last. What they hold then stays
// within what admitting them took from the budget (a block is decoded into
// more room than its share of the file's bytes).
TEST(RestoreBlockPipeline, BlocksDecodedAheadOfTheReaderStayWithinTheBudget) {
  StoredChunks store;
  // File 0: one block in chunk 1, whose download waits until chunk 3 is
  // asked for. File 1: many small blocks in chunk 2. File 2: one block in
  // chunk 3, fetched by the thread that fetched chunk 2, after the blocks in
  // chunk 2 queued for the one decode worker; file 0's block queues behind
  // them.
  auto plainOf = [](int n) {
    std::string plain;
    while (plain.size() < 4096) plain += "block " + std::to_string(n) + " ";
    plain.resize(4096);
    return plain;
  };
  std::vector<std::vector<BlockRef>> files(3);
  files[0].push_back(store.Add(1, plainOf(0)));
  for (int i = 1; i <= 2400; ++i) files[1].push_back(store.Add(2, plainOf(i)));
  files[2].push_back(store.Add(3, plainOf(2401)));

  // A budget the queued blocks fill exactly: what admitting them all takes,
  // seen before any chunk arrives.
  int64 budget = 0;
  {
    DownloadGate gate;
    RestoreBlockPipeline pipeline(gate.Wrap(store.Source(), 1, 3), blocktest::DataKey(), 2, 1, INT64_MAX / 4);
    GateOpener opener{gate};
    for (const std::vector<BlockRef>& blocks : files) pipeline.AddFile(blocks, PlainBytes(store, blocks));
    ASSERT_EQ(pipeline.QueuedBlocks(), 2402u);
    budget = pipeline.GetPeakHeldBytes();
  }

  DownloadGate gate;
  RestoreBlockPipeline pipeline(gate.Wrap(store.Source(), 1, 3), blocktest::DataKey(), 2, 1, budget);
  GateOpener opener{gate};
  std::vector<int64> tickets;
  for (const std::vector<BlockRef>& blocks : files) tickets.push_back(pipeline.AddFile(blocks, PlainBytes(store, blocks)));
  gate.Open(false);
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t b = 0; b < files[f].size(); ++b) {
      CStr plain;
      ASSERT_TRUE(pipeline.TakeBlock(tickets[f], b, plain)) << "file " << f << " block " << b;
      ASSERT_EQ(ToStd(plain), store.PlainOf(files[f][b])) << "file " << f << " block " << b;
    }
  }
  // Every block was admitted within the budget: beyond it only the chunk
  // and block always admitted.
  EXPECT_LE(pipeline.GetPeakHeldBytes(),
            budget + ChunkManager::kMaxStoredChunkLength + StoredBlockCoder::kCompressionBufferSize);
}

// A chunk let go of lends its buffer to a later download, which fills it
// in place; a buffer another string still shares is never written over.
TEST(RestoreBlockPipeline, ChunkBuffersServeLaterDownloadsOnlyWhenNoOneElseHoldsThem) {
  StoredChunks store;
  store.fillInPlace = true;
  const std::vector<std::vector<BlockRef>> files = MakeFiles(store, 40, 7);
  {
    RestoreBlockPipeline pipeline(store.Source(), blocktest::DataKey(), 2, 3, 3 * ChunkManager::kMaxStoredChunkLength);
    TakeEveryBlockInOrder(pipeline, store, files);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(store.refilled, 0);
  ASSERT_FALSE(store.heldCopies.empty());
  for (const auto& [id, copy] : store.heldCopies) {
    SCOPED_TRACE("chunk " + std::to_string(id));
    EXPECT_TRUE(ToStd(copy) == ToStd(store.chunks.at(id)));
  }
}

// A chunk that cannot be downloaded fails the blocks in it, each when it is
// taken; a block whose bytes do not match its digest fails alone; every
// other block, before and after, is served.
TEST(RestoreBlockPipeline, AFailureStaysWithTheBlocksItConcerns) {
  StoredChunks store;
  std::vector<std::vector<BlockRef>> files = MakeFiles(store, 12, 3);
  const int64 lostChunk = files[4][0].chunkID;
  store.failing.insert(lostChunk);
  // A digest of other bytes for one block of a readable chunk.
  BlockRef& damaged = files[9][0];
  ASSERT_NE(damaged.chunkID, lostChunk);
  damaged.digest[0] ^= 0xFF;

  RestoreBlockPipeline pipeline(store.Source(), blocktest::DataKey(), 3, 3, 2 * ChunkManager::kMaxStoredChunkLength);
  std::vector<int64> tickets;
  for (const std::vector<BlockRef>& blocks : files) tickets.push_back(pipeline.AddFile(blocks, PlainBytes(store, blocks)));
  int failedLost = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t b = 0; b < files[f].size(); ++b) {
      SCOPED_TRACE("file " + std::to_string(f) + " block " + std::to_string(b));
      const BlockRef& ref = files[f][b];
      CStr plain;
      if (ref.chunkID == lostChunk) {
        const OVException e = ExpectFailure([&] { pipeline.TakeBlock(tickets[f], b, plain); });
        EXPECT_EQ(e.GetCode(), xFileReadFailed);
        ++failedLost;
      } else if (&ref == &damaged) {
        const OVException e = ExpectFailure([&] { pipeline.TakeBlock(tickets[f], b, plain); });
        EXPECT_EQ(e.GetCode(), xInvalidBlockData);
      } else {
        ASSERT_TRUE(pipeline.TakeBlock(tickets[f], b, plain));
        EXPECT_EQ(ToStd(plain), store.PlainOf(ref));
      }
    }
  }
  EXPECT_GT(failedLost, 0);
}

// Files passed over are dropped: their blocks are not served any more and
// the reader goes on with the file it takes next.
TEST(RestoreBlockPipeline, FilesPassedOverAreDropped) {
  StoredChunks store;
  const std::vector<std::vector<BlockRef>> files = MakeFiles(store, 9, 4);
  RestoreBlockPipeline pipeline(store.Source(), blocktest::DataKey(), 2, 2, 4 * ChunkManager::kMaxStoredChunkLength);
  std::vector<int64> tickets;
  for (const std::vector<BlockRef>& blocks : files) tickets.push_back(pipeline.AddFile(blocks, PlainBytes(store, blocks)));
  CStr plain;
  ASSERT_TRUE(pipeline.TakeBlock(tickets[0], 0, plain));
  // Files 1 to 4 are skipped (they exist and are kept, say).
  pipeline.DropFilesBefore(tickets[5]);
  EXPECT_FALSE(pipeline.TakeBlock(tickets[2], 0, plain));
  for (size_t b = 0; b < files[5].size(); ++b) {
    ASSERT_TRUE(pipeline.TakeBlock(tickets[5], b, plain));
    EXPECT_EQ(ToStd(plain), store.PlainOf(files[5][b]));
  }
  // A block taken once is not served again: its reader reads it another
  // way.
  EXPECT_FALSE(pipeline.TakeBlock(tickets[5], 0, plain));
  // Taking a later file's block passes over the rest of the earlier ones.
  ASSERT_TRUE(pipeline.TakeBlock(tickets[8], 0, plain));
  EXPECT_EQ(ToStd(plain), store.PlainOf(files[8][0]));
  EXPECT_EQ(pipeline.QueuedBlocks(), files[8].size() - 1);
}

// A chunk that a later file reads again stays in memory while the budget
// can hold it, however many chunks other files read in between: downloading
// it a second time costs the store far more than the memory. The chunks
// read once give way instead.
TEST(RestoreBlockPipeline, AChunkReadAgainLaterIsDownloadedOnce) {
  StoredChunks store;
  const BlockRef shared = store.Add(1, blocktest::AsString(blocktest::RandomBytes(600000, 501)));
  std::vector<std::vector<BlockRef>> files{{shared}};
  for (int i = 0; i < 10; ++i)
    files.push_back({store.Add(10 + i, blocktest::AsString(blocktest::RandomBytes(600000, 510 + i)))});
  files.push_back({shared});
  RestoreBlockPipeline pipeline(store.Source(), blocktest::DataKey(), 3, 3, 4 * ChunkManager::kMaxStoredChunkLength);
  std::vector<int64> tickets;
  for (const std::vector<BlockRef>& blocks : files) tickets.push_back(pipeline.AddFile(blocks, PlainBytes(store, blocks)));
  for (size_t f = 0; f < files.size(); ++f) {
    CStr plain;
    ASSERT_TRUE(pipeline.TakeBlock(tickets[f], 0, plain)) << "file " << f;
    ASSERT_EQ(ToStd(plain), store.PlainOf(files[f][0])) << "file " << f;
  }
  std::lock_guard<std::mutex> hold(store.lock);
  EXPECT_EQ(store.downloads[1], 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(store.downloads[10 + i], 1) << "chunk " << 10 + i;
}

// Files written as a restore writes them: the first block taken on the
// reading thread (it holds the metadata), the rest written into the file by
// the pipeline's threads and the caller, each where it belongs, whatever the
// budget and however many threads. Nothing lands at or past the limit, and
// the bytes the blocks hold are counted in all.
TEST(RestoreBlockPipeline, BlocksWrittenIntoTheFileLandWhereTheyBelong) {
  struct Case {
    const char* name;
    int64 budget;
    int downloaders;
    int decoders;
    // Bytes short of the file's whole length the limit lies (0: none).
    int64 cut;
  };
  const Case kCases[] = {
      {"one block at a time", 1, 1, 1, 0},
      {"a few chunks", 3 * ChunkManager::kMaxStoredChunkLength, 2, 3, 0},
      {"the default", RestoreBlockPipeline::kDefaultBudgetBytes, 6, 8, 0},
      {"more workers than blocks of a file", RestoreBlockPipeline::kDefaultBudgetBytes, 8, 16, 0},
      {"a limit inside the last block", 3 * ChunkManager::kMaxStoredChunkLength, 2, 4, 1000},
  };
  StoredChunks store;
  const std::vector<std::vector<BlockRef>> files = MakeFiles(store, 90, 5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RestoreBlockPipeline pipeline(store.Source(), blocktest::DataKey(), c.downloaders, c.decoders, c.budget);
    std::vector<int64> tickets;
    for (const std::vector<BlockRef>& blocks : files) tickets.push_back(pipeline.AddFile(blocks, PlainBytes(store, blocks)));
    // Every file stays open to the end, each with a descriptor of its own:
    // a block written with an earlier file's descriptor or limit shows in
    // that file or in this one.
    std::vector<std::unique_ptr<ScratchFile>> written;
    std::vector<int64> limits;
    for (size_t f = 0; f < files.size(); ++f) {
      SCOPED_TRACE("file " + std::to_string(f));
      const std::string whole = PlainOfFile(store, files[f]);
      written.push_back(std::make_unique<ScratchFile>("pipeline-write-" + std::to_string(f)));
      limits.push_back(static_cast<int64>(whole.size()));
      const ScratchFile& file = *written.back();
      ASSERT_GE(file.fd, 0);
      CStr first;
      ASSERT_TRUE(pipeline.TakeBlock(tickets[f], 0, first));
      ASSERT_EQ(pwrite(file.fd, static_cast<const char*>(first), first.Len(), 0), first.Len());
      if (files[f].size() == 1) {
        EXPECT_FALSE(pipeline.IsNext(tickets[f], 1));
        continue;
      }
      ASSERT_TRUE(pipeline.IsNext(tickets[f], 1));
      const int64 limit = static_cast<int64>(whole.size()) - c.cut;
      limits.back() = limit;
      const int64 rest = pipeline.WriteBlocks(tickets[f], 1, file.fd, first.Len(), limit);
      EXPECT_EQ(rest + first.Len(), static_cast<int64>(whole.size()));
    }
    for (size_t f = 0; f < written.size(); ++f) {
      SCOPED_TRACE("file " + std::to_string(f));
      const std::string contents = written[f]->Contents();
      ASSERT_EQ(contents.size(), static_cast<size_t>(limits[f]));
      EXPECT_TRUE(contents == PlainOfFile(store, files[f]).substr(0, static_cast<size_t>(limits[f])));
    }
    EXPECT_EQ(pipeline.QueuedBlocks(), 0u);
    EXPECT_LE(pipeline.GetPeakHeldBytes(), c.budget + AllowedOverBudget(store, files));
  }
}

// A block that cannot be had, or a write that fails, fails the file being
// written with that failure, and only once no thread writes into it any
// more; the files after it are written whole.
TEST(RestoreBlockPipeline, AFailureWhileWritingEndsThatFileAlone) {
  struct Case {
    const char* name;
    bool loseChunk;
    bool damageDigest;
    bool readOnlyFile;
    int expected;
  };
  const Case kCases[] = {
      {"a chunk that cannot be downloaded", true, false, false, xFileReadFailed},
      {"a block that does not match its digest", false, true, false, xInvalidBlockData},
      {"a file that cannot be written", false, false, true, xFileWriteFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StoredChunks store;
    std::vector<std::vector<BlockRef>> files = MakeFiles(store, 10, 2);
    // File 4 has five blocks: the failure meets its fourth, in a chunk of
    // its own (files 5 and 6 read other chunks).
    const size_t failing = 4;
    ASSERT_EQ(files[failing].size(), 5u);
    BlockRef& bad = files[failing][3];
    if (c.loseChunk) store.failing.insert(bad.chunkID);
    if (c.damageDigest) bad.digest[5] ^= 0x11;
    RestoreBlockPipeline pipeline(store.Source(), blocktest::DataKey(), 2, 3, 4 * ChunkManager::kMaxStoredChunkLength);
    std::vector<int64> tickets;
    for (const std::vector<BlockRef>& blocks : files) tickets.push_back(pipeline.AddFile(blocks, PlainBytes(store, blocks)));
    for (size_t f = 0; f < 7; ++f) {
      SCOPED_TRACE("file " + std::to_string(f));
      const bool fails = f == failing;
      ScratchFile file("pipeline-fail", fails && c.readOnlyFile ? O_RDONLY : O_RDWR);
      ASSERT_GE(file.fd, 0);
      pipeline.DropFilesBefore(tickets[f]);
      ASSERT_TRUE(pipeline.IsNext(tickets[f], 0));
      if (fails) {
        const OVException e = ExpectFailure([&] { pipeline.WriteBlocks(tickets[f], 0, file.fd, 0, INT64_MAX); });
        EXPECT_EQ(e.GetCode(), c.expected);
        continue;
      }
      const std::string whole = PlainOfFile(store, files[f]);
      EXPECT_EQ(pipeline.WriteBlocks(tickets[f], 0, file.fd, 0, INT64_MAX), static_cast<int64>(whole.size()));
      EXPECT_TRUE(file.Contents() == whole);
    }
  }
}

}  // namespace
