// The parallel block pipeline: files cut on many workers come back in file
// and block order with the blocks one boundary function gives; stored
// blocks come back from the encoder pool in submission order, with their
// fill checks in place, and decode to the plain bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "backup/block/BlockBackupConstants.h"
#include "backup/block/BlockEncoderPool.h"
#include "backup/block/ParallelFileChunker.h"
#include "backup/block/RabinBoundaryFunction.h"
#include "backup/block/StoredBlockCoder.h"
#include "backup/tests/support/BlockTestData.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using blocktest::Bytes;
using testenv::ToStd;

const CStr& kKey = blocktest::DataKey();
using blocktest::RandomBytes;
using blocktest::TextBytes;

std::string Digest(const unsigned char* data, size_t n) { return blocktest::MD5Of(data, n); }

// Holds a digest and a length, not the bytes, so comparing two vectors of these checks the number
// of blocks, their order, where they were cut and what they contain.
struct BlockRecord {
  std::string digest;
  size_t length;
  bool operator==(const BlockRecord& o) const { return digest == o.digest && length == o.length; }
};

// What one boundary function gives for a file fed in one piece.
std::vector<BlockRecord> SerialBlocks(const Bytes& data, const char* name) {
  // One instance serves all calls, so Init and Reset must both run before each file, or the
  // parameters and state of the previous file would leak into its cuts.
  static RabinBoundaryFunction f;
  int32 minimum = 0, divisor = 0, maximum = 0;
  // The name matters as much as the data: its extension selects the cut parameters. A caller must
  // pass the name the chunker was given, or the two lists of blocks may differ.
  BlockBackupConstantsV1().GetBoundaryParameters(BlockBackupConstants::GetFileExtension(name), minimum, divisor,
                                                 maximum);
  f.Init(minimum, divisor, maximum);
  f.Reset();
  std::vector<BlockRecord> out;
  const unsigned char* p = data.data();
  int32 remaining = static_cast<int32>(data.size());
  int32 n = 0;
  // The loop does not move p or remaining itself. It relies on Scan to advance them and to return
  // false once the input holds no further cut.
  while (f.Scan(p, remaining)) {
    const unsigned char* b = f.Take(n);
    out.push_back({Digest(b, n), static_cast<size_t>(n)});
  }
  // Whatever is still buffered when the input ends comes out here, until Take reports a length of
  // 0. An empty file therefore gives no records at all, not one record of length 0.
  for (const unsigned char* b = f.Take(n); n > 0; b = f.Take(n)) out.push_back({Digest(b, n), static_cast<size_t>(n)});
  return out;
}

// A file held in memory, fed in pieces of a given size.
class MemoryFile : public ChunkerFile {
 public:
  // The bytes are borrowed, so the vector must outlive this object. The counter is optional and
  // atomic, so that deletions on different threads are all counted.
  MemoryFile(const char* name, const Bytes* data, size_t piece, std::atomic<int>* deleted = nullptr)
      : ChunkerFile(name), data(data), piece(piece), deleted(deleted) {}
  ~MemoryFile() override {
    if (deleted != nullptr) ++*deleted;
  }
  void ReadInto(ChunkerFileSink& sink) override {
    // The last argument of WriteData is what remains after this piece, reaching 0 on the final
    // one. With 100000 bytes in pieces of 4096, the first call passes 95904, and the 25th passes
    // the last 1696 bytes with 0 to come. Empty data makes no call, and piece must not be 0 or the
    // loop would not advance.
    for (size_t at = 0; at < data->size(); at += piece) {
      const size_t n = std::min(piece, data->size() - at);
      sink.WriteData(data->data() + at, static_cast<int32>(n), static_cast<int64>(data->size() - at - n));
    }
  }
  const Bytes* data;
  size_t piece;
  std::atomic<int>* deleted;
};

// Records everything the chunker hands over, in order.
class RecordingFileSink : public IChunkedFileSink {
 public:
  // nextSequence moves only in OnFileDone, so a block from a later file fails here if it arrives
  // before the earlier file is finished. The digest is computed again from the data and compared
  // with the one delivered. Sequence numbers index vectors of 64 entries, so a test must stay
  // below 64 files.
  void OnChunkedBlock(ChunkerFile& file, ChunkedBlock& block) override {
    EXPECT_EQ(file.sequence, nextSequence) << "blocks of " << ToStd(file.name) << " before its file's turn";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.digest), 16), Digest(block.data.data(), block.data.size()));
    blocks[static_cast<size_t>(file.sequence)].push_back(
        {std::string(reinterpret_cast<char*>(block.digest), 16), block.data.size()});
    // Overwritten by each block, so once the file is done it holds the flag of its last block.
    lastOfFile[static_cast<size_t>(file.sequence)] = block.atEndOfFile;
  }
  // The sink owns the file from here on, so the failure code is read before the delete. A file
  // without a failure is recorded as 0, which keeps failed indexed by sequence.
  void OnFileDone(ChunkerFile* file) override {
    EXPECT_EQ(file->sequence, nextSequence);
    ++nextSequence;
    failed.push_back(file->failure != nullptr ? file->failure->GetCode() : 0);
    delete file;
  }
  int64 nextSequence = 0;
  std::vector<std::vector<BlockRecord>> blocks = std::vector<std::vector<BlockRecord>>(64);
  std::vector<bool> lastOfFile = std::vector<bool>(64);
  std::vector<int> failed;
};

TEST(ParallelFileChunker, FilesComeBackInOrderWithTheSerialCuts) {
  struct Source {
    const char* name;
    Bytes data;
  };
  std::vector<Source> sources = {
      {"a.txt", TextBytes(3000000, 1)}, {"b.bin", RandomBytes(5000000, 2)}, {"empty", {}},
      {"tiny", Bytes(5, 7)},            {"movie.mp4", RandomBytes(9000000, 3)},
      {"zeros", Bytes(700000, 0)},      {"c.txt", TextBytes(200000, 4)},    {"d", RandomBytes(1234567, 5)},
  };
  testenv::TempDir dir;
  // Local files for most, one file that cannot be opened among them.
  struct Param {
    int workers;
    int maxFiles;
    int64 queueBytes;
  };
  // The expected blocks are the same for all three rows: neither the number of workers nor the
  // limits may change a cut or the order.
  const Param kParams[] = {{1, 0, ParallelFileChunker::kDefaultQueuedBytesPerFile}, {4, 0, 200000}, {8, 3, 100000}};
  for (const Source& s : sources) testenv::WriteWholeFile(dir.file(s.name), std::string(s.data.begin(), s.data.end()));
  for (const Param& p : kParams) {
    RecordingFileSink sink;
    BlockBackupConstantsV1 constants;
    {
      // The inner scope destroys the chunker before the results are read, and before the sink and
      // constants it points to go away.
      ParallelFileChunker chunker(&sink, &constants, p.workers, p.maxFiles, p.queueBytes);
      for (size_t i = 0; i < sources.size(); ++i) {
        // The missing file goes in just before sources[3] and takes sequence 3, so "tiny" gets 4
        // and "movie.mp4" gets 5. Eight sources plus this one make the nine files expected below.
        if (i == 3) chunker.AddFile(new LocalChunkerFile(dir.file("missing").c_str(), "missing"));
        chunker.AddFile(new LocalChunkerFile(dir.file(sources[i].name).c_str(), sources[i].name));
      }
      chunker.Flush();
      EXPECT_EQ(chunker.GetFilesInFlight(), 0);
    }
    ASSERT_EQ(sink.nextSequence, static_cast<int64>(sources.size() + 1)) << p.workers << " workers";
    // Runs level with i up to the missing file and one ahead of it afterwards.
    size_t file = 0;
    for (size_t i = 0; i < sources.size(); ++i, ++file) {
      if (i == 3) {
        EXPECT_EQ(sink.failed[file], xFileOpenFailed);
        EXPECT_TRUE(sink.blocks[file].empty());
        ++file;
      }
      EXPECT_EQ(sink.failed[file], 0) << sources[i].name;
      EXPECT_TRUE(sink.blocks[file] == SerialBlocks(sources[i].data, sources[i].name))
          << sources[i].name << " with " << p.workers << " workers";
      // An empty file delivers no block, so its flag was never set.
      if (!sources[i].data.empty()) {
        EXPECT_TRUE(sink.lastOfFile[file]) << sources[i].name;
      }
    }
  }
}

// A file whose blocks must wait for room, cancelled while workers wait:
// nothing hangs and every file not handed over is deleted.
TEST(ParallelFileChunker, CancelWhileWorkersWaitForRoom) {
  const Bytes big = RandomBytes(4000000, 9);
  std::atomic<int> deleted{0};
  RecordingFileSink sink;
  BlockBackupConstantsV1 constants;
  // Each file holds 4000000 bytes against a queue limit of 100000, so no file fits in the queue
  // whole.
  ParallelFileChunker chunker(&sink, &constants, 4, 8, 100000);
  for (int i = 0; i < 6; ++i) chunker.AddFile(new MemoryFile("f", &big, 65536, &deleted));
  chunker.Cancel();
  EXPECT_EQ(deleted.load() + static_cast<int>(sink.nextSequence), 6);
  EXPECT_EQ(chunker.GetFilesInFlight(), 0);
  // Usable again; the dropped files used up their places in the order.
  sink.nextSequence = 6;
  const Bytes small = TextBytes(100000, 3);
  // Expected to get sequence 6, following the six files added before the cancel.
  chunker.AddFile(new MemoryFile("again.txt", &small, 4096));
  chunker.Flush();
  EXPECT_EQ(sink.nextSequence, 7);
  EXPECT_TRUE(sink.blocks[6] == SerialBlocks(small, "again.txt"));
}

// ---- The encoder pool -----------------------------------------------------------------

struct Packed {
  bool hasBlock;
  int64 id;
  int64 bytesToCome;
  std::string stored;
};

class PackingSink : public IEncodedBlockSink {
 public:
  // Fill checks carry no block, so the digest lookup is skipped for them. It is also skipped when
  // a test leaves pool null.
  void OnEncodedBlock(EncodedBlock& block) override {
    if (pool != nullptr && block.hasBlock) {
      EXPECT_EQ(pool->FindPending(block.digest), -1) << "a block being handed over is no longer pending";
    }
    packed.push_back({block.hasBlock, block.blockID, block.bytesToCome, ToStd(block.stored)});
  }
  BlockEncoderPool* pool = nullptr;
  std::vector<Packed> packed;
};

TEST(BlockEncoderPool, StoredBlocksComeBackInOrderAndDecode) {
  std::vector<Bytes> blocks;
  for (int i = 0; i < 120; ++i) {
    // Spreads the lengths between 1000 and 120999 so that blocks take unequal work: i = 1 gives
    // 8919, while i = 16 wraps round to 7704.
    const size_t n = 1000 + static_cast<size_t>(i) * 7919 % 120000;
    blocks.push_back(i % 3 == 0 ? RandomBytes(n, static_cast<unsigned>(i)) : TextBytes(n, static_cast<unsigned>(i)));
  }
  for (const CStr& key : {CStr(), kKey}) {
    for (int workers : {1, 3, 8}) {
      PackingSink sink;
      BlockEncoderPool pool(&sink, workers, StoredBlockCoder::kCompressByTrial);
      // Set after construction because the pool needs the sink first, and before the first Submit
      // so that no hand-over goes unchecked.
      sink.pool = &pool;
      pool.SetDataKey(key);
      for (size_t i = 0; i < blocks.size(); ++i) {
        // Submit empties the vector it is given, and the original is needed later to check the
        // decoded block.
        Bytes copy = blocks[i];
        const std::string digest = Digest(copy.data(), copy.size());
        pool.Submit(static_cast<int64>(i) + 100, reinterpret_cast<const unsigned char*>(digest.data()), copy,
                    static_cast<int64>(i));
        EXPECT_TRUE(copy.empty());
        // Pending until handed over: found by digest, by its id.
        const int64 pending = pool.FindPending(reinterpret_cast<const unsigned char*>(digest.data()));
        // Submit may already have handed this block over, so both outcomes are allowed but must
        // agree with FindPending. The sink has no lock, so this relies on hand-overs happening on
        // this thread, inside calls to the pool.
        const bool delivered = std::any_of(sink.packed.begin(), sink.packed.end(),
                                           [&](const Packed& p) { return p.id == static_cast<int64>(i) + 100; });
        EXPECT_EQ(pending, delivered ? -1 : static_cast<int64>(i) + 100);
        if (i % 10 == 9) pool.SubmitFillCheck(0);
      }
      pool.Flush();
      EXPECT_EQ(pool.GetPendingCount(), 0);
      // A fill check follows every tenth block, so 120 blocks give 12 checks and 132 entries.
      ASSERT_EQ(sink.packed.size(), blocks.size() + blocks.size() / 10);
      StoredBlockCoder reader;
      size_t next = 0;
      for (size_t k = 0; k < sink.packed.size(); ++k) {
        const Packed& p = sink.packed[k];
        if (!p.hasBlock) {
          EXPECT_EQ(p.bytesToCome, 0);
          // next counts the blocks seen so far. The first check must come after blocks 0 to 9,
          // when next is 10.
          EXPECT_EQ(next % 10, 0u) << "fill check out of place";
          continue;
        }
        // Stops the test at the first wrong id, since next also selects the plain block that the
        // rest is compared with.
        ASSERT_EQ(p.id, static_cast<int64>(next) + 100) << "out of order with " << workers << " workers";
        EXPECT_EQ(p.bytesToCome, static_cast<int64>(next));
        const std::string digest = Digest(blocks[next].data(), blocks[next].size());
        CStr plain;
        reader.Decode(p.stored.data(), static_cast<int32>(p.stored.size()), key,
                      reinterpret_cast<const unsigned char*>(digest.data()), plain);
        EXPECT_EQ(plain.Len(), static_cast<int>(blocks[next].size()));
        ++next;
      }
    }
  }
}

TEST(BlockEncoderPool, CancelDropsEverythingPending) {
  PackingSink sink;
  BlockEncoderPool pool(&sink, 2, StoredBlockCoder::kCompressAlways, 64);
  for (int i = 0; i < 40; ++i) {
    Bytes b = TextBytes(200000, static_cast<unsigned>(i));
    const std::string digest = Digest(b.data(), b.size());
    pool.Submit(i, reinterpret_cast<const unsigned char*>(digest.data()), b, -1);
  }
  pool.Cancel();
  // Some blocks may have been delivered before the cancel took effect, so the count is noted
  // rather than expected to be 0. The Flush below must add nothing to it.
  const size_t before = sink.packed.size();
  EXPECT_EQ(pool.GetPendingCount(), 0);
  pool.Flush();
  EXPECT_EQ(sink.packed.size(), before);
  Bytes b = TextBytes(1000, 99);
  const std::string digest = Digest(b.data(), b.size());
  EXPECT_EQ(pool.FindPending(reinterpret_cast<const unsigned char*>(digest.data())), -1);
  // Id 7 was already used by one of the forty earlier blocks. The exact count checked below shows
  // that the last entry is this new block.
  pool.Submit(7, reinterpret_cast<const unsigned char*>(digest.data()), b, 0);
  pool.Flush();
  ASSERT_EQ(sink.packed.size(), before + 1);
  EXPECT_EQ(sink.packed.back().id, 7);
  // Larger than any block: refused before it reaches a worker.
  Bytes tooLong(StoredBlockCoder::kMaxPlainLength + 1);
  // One byte over the limit. The failure must come out of Submit itself, on the calling thread,
  // for ExpectFailure to catch it.
  EXPECT_EQ(testenv::ExpectFailure([&] { pool.Submit(8, reinterpret_cast<const unsigned char*>(digest.data()),
                                                     tooLong, 0); })
                .GetCode(),
            xAssertFailed);
}

}  // namespace
