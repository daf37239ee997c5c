// Throughput of the backup block path: the content-defined chunker on one
// core, the whole pipeline (cut, digest, de-duplicate, compress, encrypt,
// pack in order) on 1, 2, 4 and 8 cores over a mixed corpus, and the
// compression trial against always compressing on incompressible data.
//
// The pipeline benchmarks confine the process to N cores (the first N the
// process may use) while they run, so "N workers" means N cores' worth of
// work whatever the pools' thread counts; on a shared machine the other
// load on those cores counts against the result.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "backup/block/BackupDB.h"
#include "backup/block/BlockBackupConstants.h"
#include "backup/block/BlockEncoderPool.h"
#include "backup/block/ParallelFileChunker.h"
#include "backup/block/RabinBoundaryFunction.h"
#include "backup/block/ChunkManager.h"
#include "backup/block/StoredBlockCoder.h"
#include "disk/OrvaneBase.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Files of several chunks each, so a pass is not mostly its first and last
// blocks, when the workers wait for the pipeline to fill and drain.
constexpr size_t kFileSize = 8 * 1048576;
constexpr int kFilesPerKind = 8;
const CStr kKey("q7Wm0w9yC2r5Yb1tX8eL4nH6sJ3kP0aZ+uV/dF2gR8c=");

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  Bytes out(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = random();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

// Log-like text: compresses about four to one.
Bytes TextBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  static const char* const kWords[] = {"backup", "vault",  "chunk", "block",   "digest", "restore", "file",
                                       "folder", "upload", "disk",  "online",  "error",  "complete", "queued"};
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    out += std::to_string(1700000000 + random() % 100000) + "," + kWords[random() % 14] + ",/home/user/" +
           kWords[random() % 14] + "/" + std::to_string(random() % 5000) + ".txt," +
           std::to_string(random() % 1000000) + "\n";
  }
  return Bytes(out.begin(), out.begin() + static_cast<long>(n));
}

// Deflated text: what archives and media look like to the compressor.
// Every piece is deflated from fresh text, so no stretch repeats (a repeat
// would be de-duplicated instead of stored).
Bytes CompressedBytes(size_t n, unsigned seed) {
  Bytes out;
  for (unsigned piece = 0; out.size() < n; ++piece) {
    const Bytes text = TextBytes(1048576, seed * 1000 + piece);
    Bytes z(compressBound(text.size()));
    uLongf length = z.size();
    compress2(z.data(), &length, text.data(), text.size(), 6);
    out.insert(out.end(), z.begin(), z.begin() + static_cast<long>(length));
  }
  out.resize(n);
  return out;
}

struct CorpusFile {
  std::string name;
  Bytes data;
};

const std::vector<CorpusFile>& MixedCorpus() {
  static const std::vector<CorpusFile> corpus = [] {
    std::vector<CorpusFile> files;
    for (int i = 0; i < kFilesPerKind; ++i) {
      files.push_back({"random" + std::to_string(i) + ".bin", RandomBytes(kFileSize, 100 + i)});
      files.push_back({"log" + std::to_string(i) + ".txt", TextBytes(kFileSize, 200 + i)});
      files.push_back({"archive" + std::to_string(i) + ".gz", CompressedBytes(kFileSize, 300 + i)});
    }
    return files;
  }();
  return corpus;
}

const std::vector<CorpusFile>& IncompressibleCorpus() {
  static const std::vector<CorpusFile> corpus = [] {
    std::vector<CorpusFile> files;
    for (int i = 0; i < kFilesPerKind; ++i) {
      files.push_back({"random" + std::to_string(i) + ".bin", RandomBytes(kFileSize, 400 + i)});
      files.push_back({"packed" + std::to_string(i) + ".dat", CompressedBytes(kFileSize, 500 + i)});
    }
    return files;
  }();
  return corpus;
}

int64_t CorpusBytes(const std::vector<CorpusFile>& corpus) {
  int64_t total = 0;
  for (const CorpusFile& f : corpus) total += static_cast<int64_t>(f.data.size());
  return total;
}

// ---- The chunker alone ------------------------------------------------------------------

void RunChunker(benchmark::State& state, const char* extension) {
  const Bytes data = RandomBytes(64 * 1048576, 1);
  auto f = std::make_unique<RabinBoundaryFunction>();
  int32 minimum = 0, divisor = 0, maximum = 0;
  BlockBackupConstantsV1().GetBoundaryParameters(extension, minimum, divisor, maximum);
  int64_t blocks = 0;
  for (auto _ : state) {
    f->Init(minimum, divisor, maximum);
    f->Reset();
    for (size_t at = 0; at < data.size(); at += 1048576) {
      const unsigned char* p = data.data() + at;
      int32 remaining = 1048576;
      while (f->Scan(p, remaining)) {
        int32 n = 0;
        benchmark::DoNotOptimize(f->Take(n));
        ++blocks;
      }
    }
    int32 n = 0;
    while (f->Take(n) != nullptr && n > 0) ++blocks;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks) / state.iterations());
}

void BM_Chunker_Default(benchmark::State& state) { RunChunker(state, "bin"); }
BENCHMARK(BM_Chunker_Default)->Unit(benchmark::kMillisecond);

void BM_Chunker_Listed(benchmark::State& state) { RunChunker(state, "jpg"); }
BENCHMARK(BM_Chunker_Listed)->Unit(benchmark::kMillisecond);

// ---- The pipeline ---------------------------------------------------------------------

// Confines the calling thread, and the threads it starts, to the first n
// cores it may use; restores the old set when it goes.
class CoreLimit {
 public:
  explicit CoreLimit(int n) {
    sched_getaffinity(0, sizeof old, &old);
    cpu_set_t limited;
    CPU_ZERO(&limited);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &old)) {
        CPU_SET(cpu, &limited);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof limited, &limited);
  }
  ~CoreLimit() { sched_setaffinity(0, sizeof old, &old); }

 private:
  cpu_set_t old;
};

double ProcessCPUSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Times a benchmark's loop from construction; Report sets its counters.
class Throughput {
 public:
  Throughput() : cpuBefore(ProcessCPUSeconds()), wallBefore(std::chrono::steady_clock::now()) {}

  // storedBytes: what the last pass over the corpus stored.
  void Report(benchmark::State& state, const std::vector<CorpusFile>& corpus, int64_t storedBytes) const {
    const double cpu = ProcessCPUSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double bytes = static_cast<double>(state.iterations() * CorpusBytes(corpus));
    state.SetBytesProcessed(state.iterations() * CorpusBytes(corpus));
    // On a shared machine the process may get fewer cores than it has
    // workers: cores_used is the CPU it got, MBps_per_core the throughput
    // per core of it (flat from 1 to 8 workers when nothing serialises).
    state.counters["cores_used"] = cpu / wall;
    state.counters["MBps_per_core"] = bytes / cpu / 1e6;
    state.counters["stored_ratio"] = static_cast<double>(storedBytes) / static_cast<double>(CorpusBytes(corpus));
  }

 private:
  double cpuBefore;
  std::chrono::steady_clock::time_point wallBefore;
};

class MemoryFile : public ChunkerFile {
 public:
  MemoryFile(const CorpusFile& source) : ChunkerFile(source.name.c_str()), source(source) {}
  void ReadInto(ChunkerFileSink& sink) override {
    const size_t piece = 1048576;
    for (size_t at = 0; at < source.data.size(); at += piece) {
      const size_t n = std::min(piece, source.data.size() - at);
      sink.WriteData(source.data.data() + at, static_cast<int32>(n),
                     static_cast<int64>(source.data.size() - at - n));
    }
  }
  const CorpusFile& source;
};

// The vault side the pipeline feeds: de-duplication by digest, then packing
// stored blocks into chunks of about a mebibyte in order.
class BenchVault : public IChunkedFileSink, public IEncodedBlockSink {
 public:
  void OnChunkedBlock(ChunkerFile&, ChunkedBlock& block) override {
    const std::string digest(reinterpret_cast<const char*>(block.digest), 16);
    if (!known.insert(digest).second || encoder->FindPending(block.digest) >= 0) {
      encoder->SubmitFillCheck(block.bytesToCome);
      return;
    }
    encoder->Submit(nextID++, block.digest, block.data, block.bytesToCome);
  }
  void OnFileDone(ChunkerFile* file) override {
    encoder->SubmitFillCheck(0);
    delete file;
  }
  void OnEncodedBlock(EncodedBlock& block) override {
    if (block.hasBlock) {
      chunk.AppendCStr(block.stored);
      storedBytes += block.stored.Len();
    }
    if (chunk.Len() >= 1048576) {
      ++chunks;
      chunk.Empty();
    }
  }

  BlockEncoderPool* encoder = nullptr;
  std::unordered_set<std::string> known;
  int64 nextID = 1;
  CStr chunk;
  int64_t storedBytes = 0;
  int64_t chunks = 0;
};

void RunPipeline(benchmark::State& state, const std::vector<CorpusFile>& corpus, int workers,
                 StoredBlockCoder::CompressionChoice choice) {
  CoreLimit limit(workers);
  BlockBackupConstantsV1 constants;
  // The pools live as long as a vault manager: made once, used for every run.
  BenchVault vault;
  BlockEncoderPool encoder(&vault, workers, choice);
  encoder.SetDataKey(kKey);
  vault.encoder = &encoder;
  ParallelFileChunker chunker(&vault, &constants, workers);
  const Throughput throughput;
  for (auto _ : state) {
    vault.known.clear();
    vault.storedBytes = 0;
    for (const CorpusFile& f : corpus) chunker.AddFile(new MemoryFile(f));
    chunker.Flush();
    encoder.Flush();
  }
  throughput.Report(state, corpus, vault.storedBytes);
}

void BM_Pipeline_Mixed(benchmark::State& state) {
  RunPipeline(state, MixedCorpus(), static_cast<int>(state.range(0)), StoredBlockCoder::kCompressByTrial);
}
BENCHMARK(BM_Pipeline_Mixed)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_Pipeline_Incompressible_AlwaysCompress(benchmark::State& state) {
  RunPipeline(state, IncompressibleCorpus(), static_cast<int>(state.range(0)), StoredBlockCoder::kCompressAlways);
}
BENCHMARK(BM_Pipeline_Incompressible_AlwaysCompress)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void BM_Pipeline_Incompressible_Trial(benchmark::State& state) {
  RunPipeline(state, IncompressibleCorpus(), static_cast<int>(state.range(0)), StoredBlockCoder::kCompressByTrial);
}
BENCHMARK(BM_Pipeline_Incompressible_Trial)->ArgName("workers")->Arg(1)->Arg(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// ---- The pipeline into chunks ---------------------------------------------------------------

// An online disk that takes chunk objects and drops them: the packing,
// the upload threads' hand-over and the vault database's commits are
// measured, the network is not.
class DroppingChunkDisk final : public OrvaneBase {
 public:
  ~DroppingChunkDisk() override { WaitUntilIdle(); }
  bool WriteChunkFile(const char*, int64, int64 size, OrvaneWriteCallback getData, void* context, int,
                      unsigned char*) override {
    std::vector<char> buffer(65536);
    for (int64 taken = 0; taken < size;) {
      int n = 0;
      if (!getData(buffer.data(), &n, static_cast<int>(buffer.size()), context) || n <= 0) break;
      taken += n;
    }
    return false;
  }
  void SetInitialConfiguration(BucketConfig*, RemoteRequestSigner*, BandwidthReporter*) override {}
  int Reconfigure(BucketConfig*) override { return 0; }
  void UpdateLoginTicket() override {}
  void UpdateTamberServer() override {}
  void SetBandwidthLimiter(BandwidthLimiter*) override {}
  const char* GetMetadataPrefix() override { return "x-amz-meta-"; }
  void RunConsistencyCheck(int*, int*, int*, int*) override {}
  void CreateDirectoryW(const char*, int) override {}
  void SetFileAttributesW(const char*, const CStr&, int) override {}
  DirectoryList* GetNetworkDirectoryListing(const char*, CStr*, bool*) override { return nullptr; }
  bool CheckPathModified(const char*, bool, CStr*, int64*) override { return false; }
  void FlushDirtyDirectory(const char*, CStr*) override {}
  void NetworkWriteFile(const char*, int64, const CStr*, HTTPReadFn, void*, ActiveOperation*, int64*, CStr*, int,
                        BackupJobConfig*) override {}
  int64 NetworkReadFile(const char*, OrvaneReadCallback, HTTPHeaderFn, void*, CStr*) override { return 0; }
  void NetworkDeleteFile(DirectoryEntry*, int, BackupJobConfig*) override {}
  void NetworkDeleteEmptyDirectory(DirectoryEntry*, int) override {}
  void NetworkCopyMoveDirectory(DirectoryEntry*, const char*, bool, bool, ActiveOperation*, int) override {}
  bool NetworkCopyMoveFile(DirectoryEntry*, const char*, bool, bool, int) override { return false; }
};

// The backup run's side: de-duplication (the chunk manager, then the
// committed blocks), then the block into the chunk manager's encoder.
class ChunkingVault : public IChunkedFileSink {
 public:
  void OnChunkedBlock(ChunkerFile&, ChunkedBlock& block) override {
    const std::string digest(reinterpret_cast<const char*>(block.digest), 16);
    if (manager->FindBlock(block.digest) >= 0 || !known.insert(digest).second) {
      manager->SubmitFillCheck(block.bytesToCome);
      return;
    }
    manager->SubmitBlock(db->GetNextBlockID(), block.digest, block.data, block.bytesToCome);
  }
  void OnFileDone(ChunkerFile* file) override {
    manager->SubmitFillCheck(0);
    delete file;
  }

  ChunkManager* manager = nullptr;
  BackupDB* db = nullptr;
  std::unordered_set<std::string> known;
};

// The mixed corpus cut, encoded on the workers and packed into chunks that
// are committed to a vault database (the chunk objects are dropped).
void BM_Pipeline_Mixed_IntoChunks(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const std::vector<CorpusFile>& corpus = MixedCorpus();
  CoreLimit limit(workers);
  BlockBackupConstantsV1 constants;
  char folder[] = "/tmp/orvane-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dbPath = std::string(folder) + "/bench-backup.db";
  int64_t chunks = 0;
  {
    BackupDB db;
    db.Open(dbPath.c_str());
    DroppingChunkDisk disk;
    disk.GetKeyManager().SetKeys("", kKey, nullptr, false, nullptr);
    ChunkManager manager;
    manager.SetDisk(&disk);
    manager.SetVaultGUID("bench-vault");
    manager.SetDatabase(&db);
    manager.StartUploadThreads(1);
    manager.StartEncoder(workers);
    manager.ResetState();
    ChunkingVault vault;
    vault.manager = &manager;
    vault.db = &db;
    ParallelFileChunker chunker(&vault, &constants, workers);
    const Throughput throughput;
    for (auto _ : state) {
      vault.known.clear();
      manager.ClearBytesAdded();
      for (const CorpusFile& f : corpus) chunker.AddFile(new MemoryFile(f));
      chunker.Flush();
      manager.WaitForUploadCompletion();
    }
    throughput.Report(state, corpus, manager.GetBytesAdded());
    chunks = db.GetNextChunkID() - 1;
    manager.StopUploadThreads();
  }
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks) / state.iterations());
  std::remove(dbPath.c_str());
  std::remove((dbPath + "-wal").c_str());
  std::remove((dbPath + "-shm").c_str());
  rmdir(folder);
}
BENCHMARK(BM_Pipeline_Mixed_IntoChunks)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
