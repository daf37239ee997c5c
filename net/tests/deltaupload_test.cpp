// The delta upload through the helper server: the checksums, the record
// stream of UpdateFileInfo checked by an independent rebuilder
// (standins/helper_delta.py apply) and cmp, StartUpdate against a scripted
// server, UpdateFile's answers, and the whole round through the helper
// stand-in and the real object store.

#include "net/UpdateInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/NXRequest.h"
#include "net/NXTamberServerRequest.h"
#include "net/S3Request.h"
#include "net/S3TamberServerRequest.h"
#include "net/TamberServerRequest.h"
#include "net/tests/MemoryStorageRequest.h"
#include "net/tests/support/LocalHTTPServer.h"
#include "net/tests/support/NimboxLogin.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/StandIn.h"
#include "net/tests/support/CountingReporter.h"
#include "net/tests/support/TestData.h"

namespace {

using nimboxtest::NimboxLogin;
using s3test::Md5Hex;
using testdata::BigEndian32;
using testdata::PatternBytes;

// ---- Helpers -------------------------------------------------------------------------------

std::string HelperDelta(const std::string& arguments) {
  return "/usr/bin/python3 " + testenv::ShellQuote(standin::ScriptPath("helper_delta.py")) + " " + arguments;
}

// A startupdate answer around an XML text and a table.
std::string DeltaAnswer(const std::string& xml, const std::string& table) {
  return BigEndian32(static_cast<uint32_t>(4 + xml.size())) + xml + table;
}

std::string UpdateInfoXml(const std::string& inner) { return "<updateinfo>" + inner + "</updateinfo>"; }

// Reads a std::string in pieces of the size asked.
struct StringSource {
  const std::string* data;
  size_t position = 0;
  // Stops delivering after this many bytes (a file that shrank meanwhile).
  size_t limit = std::string::npos;
};

bool ReadFromString(char* buffer, int* outCount, int maxCount, void* readData) {
  StringSource* source = static_cast<StringSource*>(readData);
  const size_t end = std::min(source->data->size(), source->limit);
  const size_t n = std::min(end - std::min(end, source->position), static_cast<size_t>(maxCount));
  memcpy(buffer, source->data->data() + source->position, n);
  source->position += n;
  *outCount = static_cast<int>(n);
  return true;
}

// Reads an open file.
bool ReadFromFile(char* buffer, int* outCount, int maxCount, void* readData) {
  FILE* file = static_cast<FILE*>(readData);
  *outCount = static_cast<int>(fread(buffer, 1, static_cast<size_t>(maxCount), file));
  return !ferror(file);
}

// One record as the independent rebuilder printed it.
struct Record {
  int type;
  int64 a;  // literal: length; run: first block
  int64 b;  // run: last block
  bool operator==(const Record& o) const { return type == o.type && a == o.a && (type != 1 || b == o.b); }
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
  if (r.type == 1) return out << "run " << r.a << "-" << r.b;
  return out << (r.type == 0 ? "literal " : "description ") << r.a;
}

Record Literal(int64 length) { return Record{0, length, 0}; }
Record BlockRun(int64 first, int64 last) { return Record{1, first, last}; }

// Fills an UpdateInfo with the signatures that helper_delta.py computes for
// a file.
bool SignFile(const testenv::TempDir& dir, const std::string& oldPath, int blockSize, int hashSize, uint32_t seed,
              UpdateInfo& info) {
  const std::string answerPath = dir.file("answer.bin");
  const testenv::CommandResult signing =
      testenv::RunCommand(HelperDelta("sign " + testenv::ShellQuote(oldPath) + " " + std::to_string(blockSize) + " " +
                                      std::to_string(hashSize) + " " + std::to_string(seed)) +
                          " > " + testenv::ShellQuote(answerPath));
  EXPECT_EQ(signing.exitCode, 0);
  const std::string answer = testenv::ReadWholeFile(answerPath);
  CStr text;
  text.AppendBytes(answer.data(), static_cast<int>(answer.size()));
  return info.ReadStartUpdateAnswer(text);
}

// What one delta run produced.
struct DeltaRun {
  std::vector<Record> records;  // after the description
  int64 bodySize = 0;
  int largestIncoming = 0;  // capacity of the buffers, largest seen
  int largestOutgoing = 0;
  bool rebuiltEqual = false;
};

// Streams the delta of the file newPath against the signatures of oldPath
// into a body file the way UpdateFile does (the first fill, then the PUT's
// read callback asking `wanted` bytes at a time), rebuilds the new file with
// helper_delta.py apply and compares it with newPath by cmp.
DeltaRun RunDelta(const testenv::TempDir& dir, const std::string& oldPath, const std::string& newPath,
                  int blockSize, bool firstFill = true, int wanted = 16384, int hashSize = 16,
                  uint32_t seed = 0x01020304) {
  DeltaRun run;
  UpdateInfo info;
  if (!SignFile(dir, oldPath, blockSize, hashSize, seed, info)) {
    ADD_FAILURE() << "the signatures of " << oldPath << " do not read";
    return run;
  }
  FILE* file = fopen(newPath.c_str(), "rb");
  fseek(file, 0, SEEK_END);
  const int64 size = ftell(file);
  fseek(file, 0, SEEK_SET);
  const std::string bodyPath = dir.file("body.bin");
  FILE* body = fopen(bodyPath.c_str(), "wb");
  {
    UpdateFileInfo stream(nullptr, &info, ReadFromFile, file, size);
    stream.AppendDescription("description of the PUT");
    auto watch = [&] {
      run.largestIncoming = std::max(run.largestIncoming, stream.incomingBuffer.GetData()->capacity);
      run.largestOutgoing = std::max(run.largestOutgoing, stream.outgoingBuffer.GetData()->capacity);
    };
    bool paused = false;
    if (firstFill) stream.GenerateDelta(true, paused);
    watch();
    std::vector<char> buffer(static_cast<size_t>(wanted));
    for (;;) {
      int count = -1;
      EXPECT_TRUE(UpdateFileInfo::OnUpdateFileData(buffer.data(), &count, wanted, &stream));
      watch();
      if (count == 0) break;
      fwrite(buffer.data(), 1, static_cast<size_t>(count), body);
      run.bodySize += count;
    }
    EXPECT_EQ(stream.fileBytesLeft, 0);
  }
  fclose(body);
  fclose(file);

  const std::string rebuiltPath = dir.file("rebuilt.bin");
  const testenv::CommandResult apply =
      testenv::RunCommand(HelperDelta("apply " + testenv::ShellQuote(oldPath) + " " + testenv::ShellQuote(bodyPath) +
                                      " " + testenv::ShellQuote(rebuiltPath) + " " + std::to_string(blockSize)) +
                          " 2>&1");
  EXPECT_EQ(apply.exitCode, 0) << apply.output;
  std::istringstream lines(apply.output);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Record r{-1, 0, 0};
    fields >> r.type >> r.a >> r.b;
    if (first) {
      EXPECT_EQ(r.type, 2) << "the first record must be the description";
      EXPECT_EQ(r.a, static_cast<int64>(strlen("description of the PUT")));
      first = false;
      continue;
    }
    run.records.push_back(r);
  }
  run.rebuiltEqual = testenv::RunCommand("cmp -s " + testenv::ShellQuote(newPath) + " " +
                                         testenv::ShellQuote(rebuiltPath) + " && echo same")
                         .output == "same\n";
  return run;
}

// Merges adjacent runs (first = previous last + 1), for checks that do not
// care where the stream split a run.
std::vector<Record> MergeRuns(const std::vector<Record>& records) {
  std::vector<Record> out;
  for (const Record& r : records) {
    if (r.type == 1 && !out.empty() && out.back().type == 1 && out.back().b + 1 == r.a) {
      out.back().b = r.b;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// ---- Checksums --------------------------------------------------------------------------------

TEST(DeltaChecksumTest, WeakChecksumKnownAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t expected;
  };
  const Case kCases[] = {
      {"empty", std::string(), 0x00000000},
      {"one byte", std::string("\x01", 1), 0x00010001},
      {"abc", "abc", 0x024A0126},
      {"0x7F, the largest positive byte", std::string("\x7F", 1), 0x007F007F},
      // Bytes from 0x80 on count negative: 0x80 is -128, 0xFF is -1.
      {"0x80", std::string("\x80", 1), 0xFF80FF80},
      {"0xFF 0x01 (unsigned would give 0x01FF0100)", std::string("\xFF\x01", 2), 0xFFFF0000},
      {"0x80 0xFF 0x01", std::string("\x80\xFF\x01", 3), 0xFE7FFF80},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WeakChecksum(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected) << c.name;
  }
}

TEST(DeltaChecksumTest, RollingEqualsFresh) {
  // High bytes in plenty, so the signed arithmetic is exercised.
  const std::string data = PatternBytes(300, 7);
  for (int window : {1, 2, 16, 64}) {
    uint32_t weak = WeakChecksum(data.data(), window);
    int length = window;
    for (int i = 1; i < static_cast<int>(data.size()); ++i) {
      // Full windows while they fit, then shrinking ones at the end of the
      // data, as the scan rolls them.
      const int newLength = std::min(window, static_cast<int>(data.size()) - i);
      if (newLength < length) {
        weak = RollWeakChecksum(weak, length, data[i - 1]);
      } else {
        weak = RollWeakChecksum(weak, length, data[i - 1], data[i + newLength - 1]);
      }
      length = newLength;
      ASSERT_EQ(weak, WeakChecksum(data.data() + i, length)) << "window " << window << " at " << i;
    }
  }
}

// ---- The record stream --------------------------------------------------------------------------

class DeltaStreamTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_.file(name);
    testenv::WriteWholeFile(path, data);
    return path;
  }

  testenv::TempDir dir_;
};

TEST_F(DeltaStreamTest, EditsGiveTheExpectedRecords) {
  constexpr int kBlock = 2048;
  const std::string old = PatternBytes(8 * kBlock + 100, 11);  // 9 blocks, the last 100 bytes
  const std::string fullOld = PatternBytes(8 * kBlock, 12);     // 8 full blocks
  const std::string extra = PatternBytes(3000, 13);

  std::string middle = old;
  for (int k = 0; k < 10; ++k) middle[4 * kBlock + 500 + k] ^= 0x5A;
  // Blocks 0 and 2 are equal: the chain of their checksum lists block 0
  // first, but a run goes on with the block after it.
  const std::string a = PatternBytes(kBlock, 14);
  const std::string repeated = a + PatternBytes(kBlock, 15) + a + PatternBytes(kBlock, 16);

  struct Case {
    const char* name;
    const std::string* oldData;
    std::string newData;
    std::vector<Record> expected;  // adjacent runs merged
  };
  const Case kCases[] = {
      {"unchanged", &old, old, {BlockRun(0, 8)}},
      {"empty new file", &old, std::string(), {}},
      {"one byte inserted at the start", &old, "Z" + old, {Literal(1), BlockRun(0, 8)}},
      {"a changed middle block", &old, middle, {BlockRun(0, 3), Literal(kBlock), BlockRun(5, 8)}},
      {"data appended to full blocks", &fullOld, fullOld + extra, {BlockRun(0, 7), Literal(2048), Literal(952)}},
      // The old short tail at the end of the new file matches the stored
      // object's last block, whose length it has.
      {"short last block at the end", &old, extra + old.substr(8 * kBlock),
       {Literal(2048), Literal(952), BlockRun(8, 8)}},
      // Inside the file a window is a full block long: the short tail cannot
      // match there and travels as bytes.
      {"short last block at the start", &old, old.substr(8 * kBlock) + old.substr(0, 2 * kBlock),
       {Literal(100), BlockRun(0, 1)}},
      {"new file without common blocks", &old, extra, {Literal(2048), Literal(952)}},
      {"a repeated block inside an unchanged file", &repeated, repeated, {BlockRun(0, 3)}},
      {"two blocks swapped", &old, old.substr(kBlock, kBlock) + old.substr(0, kBlock),
       {BlockRun(1, 1), BlockRun(0, 0)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string oldPath = Write("old.bin", *c.oldData);
    const std::string newPath = Write("new.bin", c.newData);
    const DeltaRun run = RunDelta(dir_, oldPath, newPath, kBlock);
    EXPECT_TRUE(run.rebuiltEqual);
    EXPECT_EQ(MergeRuns(run.records), c.expected);
  }
}

TEST_F(DeltaStreamTest, UnchangedFileSendsOnlyRunsAndSplitsThemPastOneMiBWhenStreaming) {
  constexpr int kBlock = 2048;
  const std::string old = PatternBytes(3 * 1024 * 1024 + 77, 21);
  const std::string oldPath = Write("old.bin", old);
  const int64 blocks = (static_cast<int64>(old.size()) + kBlock - 1) / kBlock;

  // The first fill alone consumes an unchanged file: one run of all blocks.
  const DeltaRun whole = RunDelta(dir_, oldPath, oldPath, kBlock, /*firstFill=*/true);
  EXPECT_TRUE(whole.rebuiltEqual);
  EXPECT_EQ(whole.records, (std::vector<Record>{BlockRun(0, blocks - 1)}));

  // In streaming mode no run spans more than 1 MiB (plus the block that
  // passed it), and the runs together cover every block in order.
  for (int wanted : {16384, 7}) {
    SCOPED_TRACE("read callback asked for " + std::to_string(wanted) + " bytes");
    const DeltaRun streamed = RunDelta(dir_, oldPath, oldPath, kBlock, /*firstFill=*/false, wanted);
    EXPECT_TRUE(streamed.rebuiltEqual);
    ASSERT_GE(streamed.records.size(), 3u);
    int64 next = 0;
    for (const Record& r : streamed.records) {
      ASSERT_EQ(r.type, 1) << r;
      EXPECT_EQ(r.a, next);
      EXPECT_LE((r.b - r.a) * kBlock, 1048576 + kBlock) << r;
      next = r.b + 1;
    }
    EXPECT_EQ(next, blocks);
    EXPECT_EQ(streamed.bodySize, 5 + 22 + 9 * static_cast<int64>(streamed.records.size()));
  }

  // The same after a changed head: the first fill ends with the literal,
  // and the long unchanged rest streams in split runs.
  std::string changedHead = old;
  for (int i = 0; i < 3 * kBlock; ++i) changedHead[i] = static_cast<char>(~changedHead[i]);
  const DeltaRun head = RunDelta(dir_, oldPath, Write("new.bin", changedHead), kBlock);
  EXPECT_TRUE(head.rebuiltEqual);
  EXPECT_EQ(MergeRuns(head.records), (std::vector<Record>{Literal(2048), Literal(2048), Literal(2048),
                                                           BlockRun(3, blocks - 1)}));
  EXPECT_GE(head.records.size(), 5u) << "the unchanged rest was not split";
}

TEST_F(DeltaStreamTest, WeakCollisionWithDifferentStrongHashIsNotTaken) {
  constexpr int kBlock = 2048;
  // Bytes kept within 0x10..0x6F so that the edit below cannot wrap.
  std::string old = PatternBytes(6 * kBlock, 31);
  for (char& c : old) c = static_cast<char>(0x10 + (static_cast<unsigned char>(c) % 0x60));
  // +1, -1, -1, +1 on four neighbours keeps both sums of the weak checksum
  // (weights w, w-1, w-2, w-3) but changes the block's MD5.
  std::string changed = old;
  const int at = 3 * kBlock + 1000;
  changed[at] += 1;
  changed[at + 1] -= 1;
  changed[at + 2] -= 1;
  changed[at + 3] += 1;
  ASSERT_EQ(WeakChecksum(old.data() + 3 * kBlock, kBlock), WeakChecksum(changed.data() + 3 * kBlock, kBlock));
  ASSERT_NE(old.substr(3 * kBlock, kBlock), changed.substr(3 * kBlock, kBlock));

  const DeltaRun run = RunDelta(dir_, Write("old.bin", old), Write("new.bin", changed), kBlock);
  EXPECT_TRUE(run.rebuiltEqual);
  EXPECT_EQ(MergeRuns(run.records), (std::vector<Record>{BlockRun(0, 2), Literal(kBlock), BlockRun(4, 5)}));
}

TEST_F(DeltaStreamTest, ShortHashesAndSeedsMatchTheServersTable) {
  // Truncated hashes and a seed whose four bytes differ (a byte-order slip
  // in the seed would match nothing).
  constexpr int kBlock = 1000;
  const std::string old = PatternBytes(20 * kBlock + 1, 41);
  std::string changed = old;
  changed.insert(7 * kBlock + 3, "inserted");
  for (int hashSize : {1, 4, 16}) {
    SCOPED_TRACE("hash size " + std::to_string(hashSize));
    const DeltaRun run = RunDelta(dir_, Write("old.bin", old), Write("new.bin", changed), kBlock, true, 16384,
                                  hashSize, 0xA1B2C3D4u);
    EXPECT_TRUE(run.rebuiltEqual);
    EXPECT_LT(run.bodySize, 2 * kBlock + 200);
  }
}

// 16 MiB is a thousand blocks: a buffer that grew with the file would be
// hundreds of times its bound. A larger file adds nothing but the helper's
// seconds of signing and rebuilding.
TEST_F(DeltaStreamTest, LargeFileKeepsMemoryToAFewBlocks) {
  constexpr int kBlock = 16384;
  constexpr size_t kMiB = 1024 * 1024;
  constexpr size_t kSize = 16 * kMiB;
  std::string old = PatternBytes(kSize, 51);
  const std::string oldPath = Write("old.bin", old);
  // A few scattered edits, megabytes apart: an overwrite, an insertion, a
  // deletion.
  std::string changed = old;
  old.clear();
  old.shrink_to_fit();
  for (int i = 0; i < 100; ++i) changed[5 * kMiB / 4 + i] ^= 0x33;
  changed.insert(15 * kMiB / 2 + 17, "new bytes in the middle");
  changed.erase(25 * kMiB / 2, 5000);
  const std::string newPath = Write("new.bin", changed);
  changed.clear();
  changed.shrink_to_fit();

  const DeltaRun run = RunDelta(dir_, oldPath, newPath, kBlock);
  EXPECT_TRUE(run.rebuiltEqual);
  // Three damaged places, each at most two blocks of literal bytes.
  EXPECT_LT(run.bodySize, 6 * kBlock + 100000);
  // The buffers never grow past their reservation of twice the block size
  // and the description (rounded up by the string's growth).
  EXPECT_LE(run.largestIncoming, 2 * kBlock + 16);
  EXPECT_LE(run.largestOutgoing, 3 * kBlock);
}

TEST_F(DeltaStreamTest, FileEndingEarlyFailsInsteadOfSendingACutObject) {
  const std::string old = PatternBytes(5000, 61);
  UpdateInfo info;
  ASSERT_TRUE(SignFile(dir_, Write("old.bin", old), 1024, 16, 1, info));
  struct Case {
    const char* name;
    size_t limit;
    bool firstFill;
  };
  const Case kCases[] = {{"nothing at all", 0, true}, {"half", 2500, true}, {"half, streaming", 2500, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StringSource source{&old, 0, c.limit};
    UpdateFileInfo stream(nullptr, &info, ReadFromString, &source, static_cast<int64>(old.size()));
    stream.AppendDescription("d");
    const int code = [&] {
      try {
        bool paused = false;
        if (c.firstFill) stream.GenerateDelta(true, paused);
        char buffer[4096];
        for (;;) {
          int count = 0;
          UpdateFileInfo::OnUpdateFileData(buffer, &count, sizeof buffer, &stream);
          if (count == 0) return 0;
        }
      } catch (OVException& e) {
        return e.GetCode();
      }
    }();
    EXPECT_EQ(code, xInsufficientData);
  }
}

// A reader that says it delivered more than it was asked for: its count
// would set the buffer's length past its end.
bool ReadClaimingTooMuch(char* buffer, int* outCount, int maxCount, void*) {
  memset(buffer, 'r', static_cast<size_t>(maxCount));
  *outCount = maxCount + 65536;
  return true;
}

TEST_F(DeltaStreamTest, ReaderClaimingMoreThanAskedFails) {
  const std::string old = PatternBytes(5000, 62);
  UpdateInfo info;
  ASSERT_TRUE(SignFile(dir_, Write("old.bin", old), 1024, 16, 1, info));
  UpdateFileInfo stream(nullptr, &info, ReadClaimingTooMuch, nullptr, 1000000);
  stream.AppendDescription("d");
  int code = 0;
  try {
    bool paused = false;
    stream.GenerateDelta(true, paused);
  } catch (OVException& e) {
    code = e.GetCode();
  }
  EXPECT_EQ(code, xInsufficientData);
  EXPECT_EQ(stream.incomingBuffer.Len(), 0);
}

// ---- StartUpdate and UpdateFile against a scripted server ------------------------------------------

// A helper-server client whose descriptions are fixed texts: the calls'
// own framing is what these tests look at.
class ScriptedServerRequest : public TamberServerRequest {
 public:
  void CopyFileW(const char*, const char*, const CStr*, CopyProgressFn, void*, BaseStorageRequest*) override {}
  CStr DescribeStartUpdate(const char* path) override { return CStr::FromFormat("GET %s\r\nheaders\r\n", path); }
  CStr DescribeUpdateFile(const char* path, const UpdateInfo& info, int64 fileSize, const CStr*) override {
    return CStr::FromFormat("%s\n%I64d\nPUT %s\n", static_cast<const char*>(info.updateKey), fileSize, path);
  }
  CStr DescribeClearResume(const char*) override { return CStr(); }
  CStr DescribeStartResume(const char*, int64) override { return CStr(); }
  CStr DescribeResumeUpload(const char*, const char*, const ResumeInfo&, int64, const CStr*) override { return CStr(); }
  CStr DescribeGCUpload(int64, const char*) override { return CStr(); }
  CStr DescribeGCDownload(const char*, const char*) override { return CStr(); }
};

class ScriptedHelperTest : public ::testing::Test {
 protected:
  ScriptedHelperTest()
      : server_([this](int fd, const localhttp::Request& request, localhttp::Server&) {
          std::string answer;
          {
            std::lock_guard<std::mutex> hold(lock_);
            answer = next_ < answers_.size() ? answers_[next_++] : localhttp::Server::Answer(404, "Not Found", "");
            bodies_.push_back(request.body);
          }
          localhttp::Server::Send(fd, answer);
          return false;
        }) {
    storage_.SetBucketID(42);
    storage_.SetBandwidthReporter(&reporter_);
    client_.SetStorageRequest(&storage_);
    client_.SetKestrumServer(server_.host().c_str());
    client_.SetLoginTicket("ticket");
  }

  void Script(std::vector<std::string> answers) {
    std::lock_guard<std::mutex> hold(lock_);
    answers_ = std::move(answers);
    next_ = 0;
  }

  static std::string Ok(const std::string& body, const std::string& headers = "") {
    return localhttp::Server::Answer(200, "OK", body, headers);
  }

  static void RecordPercent(int percent, void* data) { static_cast<std::vector<int>*>(data)->push_back(percent); }

  std::mutex lock_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
  std::vector<std::string> bodies_;
  localhttp::Server server_;
  CountingReporter reporter_;
  MemoryStorageRequest storage_;
  ScriptedServerRequest client_;
};

const char kGoodXml[] =
    "<updateinfo><crypttype>aes</crypttype><cryptsalt>salt</cryptsalt><filesize>5000</filesize>"
    "<blocksize>2048</blocksize><numblocks>3</numblocks><hashsize>4</hashsize><hashseed>4294967295</hashseed>"
    "<updatekey>key-1</updatekey><unknown>ignored</unknown></updateinfo>";

std::string Table(int blocks, int hashSize) { return std::string(static_cast<size_t>(blocks * (4 + hashSize)), 'T'); }

TEST_F(ScriptedHelperTest, StartUpdateReadsTheSignaturesAndReportsProgress) {
  const std::string answer = DeltaAnswer(kGoodXml, Table(3, 4));
  // A 500 is retried at once.
  Script({localhttp::Server::Answer(500, "Busy", "later"), Ok(answer)});
  UpdateInfo info;
  std::vector<int> percents;
  ASSERT_TRUE(client_.StartUpdate("machine", "dir/file.txt", info, RecordPercent, &percents));
  EXPECT_EQ(info.cryptType, "aes");
  EXPECT_EQ(info.cryptSalt, "salt");
  EXPECT_EQ(info.fileSize, 5000);
  EXPECT_EQ(info.blockSize, 2048);
  EXPECT_EQ(info.blockCount, 3);
  EXPECT_EQ(info.hashSize, 4);
  EXPECT_EQ(info.hashSeed, 4294967295u);
  EXPECT_EQ(info.updateKey, "key-1");
  EXPECT_EQ(info.blockTable.Len(), 24);
  ASSERT_NE(info.GetBlock(2), nullptr);
  EXPECT_EQ(info.BlockLength(info.GetBlock(0)), 2048);
  EXPECT_EQ(info.BlockLength(info.GetBlock(2)), 5000 - 2 * 2048);
  EXPECT_EQ(info.GetBlock(3), nullptr);
  // All three blocks carry the weak checksum "TTTT", so they chain in order.
  const uint32_t weak = 0x54545454;
  const UpdateInfo::BlockEntry* e = info.FindBlock(weak, nullptr);
  for (int i = 0; i < 3; ++i, e = info.FindBlock(weak, e)) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(info.BlockIndex(e), i);
  }
  EXPECT_EQ(e, nullptr);

  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(reporter_.Total(kBandwidthHelperRead), static_cast<int64>(answer.size()));
  const std::vector<localhttp::Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/tambertools/startupdate?loginticket=ticket&bucketid=42&machinekey=machine");
  EXPECT_EQ(requests[1].body, "GET dir/file.txt\r\nheaders\r\n");
}

TEST_F(ScriptedHelperTest, SignatureProgressStaysAPercentWhenTheAnswerHasNoLength) {
  // Chunked, so the client never learns the total.
  const std::string body = DeltaAnswer(kGoodXml, Table(3, 4));
  char size[16];
  snprintf(size, sizeof size, "%zx", body.size());
  Script({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"});
  UpdateInfo info;
  std::vector<int> percents;
  ASSERT_TRUE(client_.StartUpdate("machine", "dir/file.txt", info, RecordPercent, &percents));
  ASSERT_FALSE(percents.empty());
  for (int percent : percents) {
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
  }
}

TEST_F(ScriptedHelperTest, ProgressCallbackCancelsTheSignatureDownload) {
  Script({Ok(DeltaAnswer(kGoodXml, Table(3, 4)))});
  UpdateInfo info;
  int code = 0;
  try {
    client_.StartUpdate(
        "machine", "file", info, [](int, void*) { OV_THROW(xOperationAborted, "cancelled"); }, nullptr);
  } catch (OVException& e) {
    code = e.GetCode();
  }
  EXPECT_EQ(code, xOperationAborted);
}

TEST_F(ScriptedHelperTest, StartUpdateAnswersFalseForUnusableAnswers) {
  auto withXml = [](const std::string& inner, int tableBlocks, int hashSize) {
    return Ok(DeltaAnswer(UpdateInfoXml(inner), Table(tableBlocks, hashSize)));
  };
  const std::string numbers = "<filesize>5000</filesize><blocksize>2048</blocksize><numblocks>3</numblocks>";
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case kCases[] = {
      {"the server declines", localhttp::Server::Answer(403, "Forbidden", "")},
      {"fewer bytes than the head announces", Ok(BigEndian32(400) + std::string(kGoodXml))},
      {"a head length below its own four bytes", Ok(BigEndian32(2) + std::string(kGoodXml))},
      {"a head that is no XML", Ok(DeltaAnswer("<updateinfo><filesize>", Table(3, 4)))},
      {"no updateinfo root", Ok(DeltaAnswer("<other><hashsize>4</hashsize></other>", Table(3, 4)))},
      {"no hashsize", withXml(numbers, 3, 4)},
      {"an empty hashsize", withXml(numbers + "<hashsize></hashsize>", 3, 4)},
      {"no blocksize", withXml("<filesize>5000</filesize><numblocks>3</numblocks><hashsize>4</hashsize>", 3, 4)},
      {"a table one entry short", withXml(numbers + "<hashsize>4</hashsize>", 2, 4)},
      {"a table one entry long", withXml(numbers + "<hashsize>4</hashsize>", 4, 4)},
      {"a block count that does not cover the file size",
       withXml("<filesize>9000</filesize><blocksize>2048</blocksize><numblocks>3</numblocks><hashsize>4</hashsize>",
               3, 4)},
      {"block size 0", withXml("<filesize>0</filesize><blocksize>0</blocksize><numblocks>0</numblocks>"
                               "<hashsize>4</hashsize>",
                               0, 4)},
      {"hash size 0 (every weak match would be taken)", withXml(numbers + "<hashsize>0</hashsize>", 3, 0)},
      {"hash size beyond the MD5", withXml(numbers + "<hashsize>17</hashsize>", 3, 17)},
      // Rounding the size up to whole blocks must not overflow.
      {"a file size at the 64-bit limit",
       withXml("<filesize>9223372036854775807</filesize><blocksize>2048</blocksize><numblocks>3</numblocks>"
               "<hashsize>4</hashsize>",
               3, 4)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Script({c.answer});
    UpdateInfo info;
    EXPECT_FALSE(client_.StartUpdate("machine", "file", info, nullptr, nullptr));
  }
}

TEST_F(ScriptedHelperTest, StartUpdateFailsForOtherStatusesAndTooShortAnswers) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case kCases[] = {
      {"not found", localhttp::Server::Answer(404, "Not Found", "none")},
      {"three bytes", Ok("abc")},
      {"empty", Ok("")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Script({c.answer});
    UpdateInfo info;
    int code = 0;
    try {
      client_.StartUpdate("machine", "file", info, nullptr, nullptr);
    } catch (OVException& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(code, xHTTPBadResult);
  }
}

TEST_F(ScriptedHelperTest, EmptyStoredObjectHasNoBlocks) {
  Script({Ok(DeltaAnswer(UpdateInfoXml("<filesize>0</filesize><blocksize>2048</blocksize><numblocks>0</numblocks>"
                                  "<hashsize>16</hashsize><updatekey>k</updatekey>"),
                    ""))});
  UpdateInfo info;
  ASSERT_TRUE(client_.StartUpdate("machine", "file", info, nullptr, nullptr));
  EXPECT_EQ(info.GetBlock(0), nullptr);
  EXPECT_EQ(info.FindBlock(0, nullptr), nullptr);
}

// UpdateFile against scripted answers: the body that reached the server,
// the ETag check and the 304 path.
class ScriptedUpdateFileTest : public ScriptedHelperTest {
 protected:
  void SetUp() override {
    old_ = PatternBytes(10000, 71);
    testenv::WriteWholeFile(dir_.file("old.bin"), old_);
    ASSERT_TRUE(SignFile(dir_, dir_.file("old.bin"), 1024, 16, 5, info_));
  }

  struct Outcome {
    int code = 0;
    CStr etag;
    int64 sent = -1;
    bool uploaded = false;
  };

  Outcome Update(const std::string& data, size_t limit = std::string::npos) {
    Outcome out;
    StringSource source{&data, 0, limit};
    try {
      client_.UpdateFile("machine", "dir/file.txt", info_, static_cast<int64>(data.size()), ReadFromString, &source,
                         nullptr, nullptr, nullptr, &out.etag, false, &out.sent, &out.uploaded);
    } catch (OVException& e) {
      out.code = e.GetCode();
    }
    return out;
  }

  testenv::TempDir dir_;
  std::string old_;
  UpdateInfo info_;
};

TEST_F(ScriptedUpdateFileTest, StoredAnswerChecksTheETagAndCountsTheBytes) {
  std::string changed = old_;
  changed.replace(3000, 10, "0123456789");
  Script({Ok("", "ETag: \"" + Md5Hex(changed) + "\"\r\n")});
  const Outcome out = Update(changed);
  ASSERT_EQ(out.code, 0);
  EXPECT_TRUE(out.uploaded);
  EXPECT_EQ(std::string(static_cast<const char*>(out.etag)), Md5Hex(changed));

  const std::vector<localhttp::Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/tambertools/updatefile?loginticket=ticket&bucketid=42&machinekey=machine");
  EXPECT_EQ(requests[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(out.sent, static_cast<int64>(requests[0].body.size()));
  EXPECT_EQ(reporter_.Total(kBandwidthHelperWrite), out.sent);
  EXPECT_LT(out.sent, 2 * 1024 + 200);
  // The body is what the rebuilder turns back into the new file.
  testenv::WriteWholeFile(dir_.file("body.bin"), requests[0].body);
  const std::string rebuilt = dir_.file("rebuilt.bin");
  const testenv::CommandResult apply = testenv::RunCommand(
      HelperDelta("apply " + testenv::ShellQuote(dir_.file("old.bin")) + " " +
                  testenv::ShellQuote(dir_.file("body.bin")) + " " + testenv::ShellQuote(rebuilt) + " 1024"));
  ASSERT_EQ(apply.exitCode, 0);
  EXPECT_EQ(testenv::ReadWholeFile(rebuilt), changed);
  EXPECT_EQ(apply.output.substr(0, 2), "2 ");
}

TEST_F(ScriptedUpdateFileTest, AnswersOtherThanStored) {
  const std::string md5 = Md5Hex(old_);
  struct Case {
    const char* name;
    std::string answer;
    int code;
    bool uploaded;
    std::string etag;
  };
  const Case kCases[] = {
      {"201 with the file's ETag", localhttp::Server::Answer(201, "Created", "", "ETag: \"" + md5 + "\"\r\n"), 0, true,
       md5},
      // A missing ETag is only a warning: there is nothing to compare.
      {"200 without an ETag", Ok(""), 0, true, ""},
      {"304: kept, the ETag is the file's MD5", localhttp::Server::Answer(304, "Not Modified", ""), 0, false, md5},
      {"an ETag of other bytes", Ok("", "ETag: \"0123456789abcdef0123456789abcdef\"\r\n"), xContentVerificationFailed,
       false, ""},
      {"204 is no stored answer", localhttp::Server::Answer(204, "No Content", ""), xHTTPBadResult, false, ""},
      {"403", localhttp::Server::Answer(403, "Forbidden", "no"), xHTTPBadResult, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Script({c.answer});
    const Outcome out = Update(old_);
    EXPECT_EQ(out.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(out.uploaded, c.uploaded);
      EXPECT_EQ(std::string(static_cast<const char*>(out.etag)), c.etag);
    }
  }
}

TEST_F(ScriptedUpdateFileTest, FileShorterThanAnnouncedNeverCompletesTheBody) {
  // The file shrank between its size being taken and its reading: the body
  // must not end normally, or the server would store the cut file.
  std::string changed = old_ + PatternBytes(50000, 72);
  Script({Ok("", "ETag: \"" + Md5Hex(changed) + "\"\r\n")});
  const Outcome out = Update(changed, 30000);
  EXPECT_EQ(out.code, xInsufficientData);
  EXPECT_TRUE(server_.requests().empty()) << "the server received a complete body";
}

// ---- The whole round through the helper stand-in and the object store -----------------------------

constexpr char kUploadTicket[] = "ticket/with+signs";
constexpr char kMachineKey[] = "machine-key-1";

// One online disk of either service with its helper-server client, a
// container of its own and the helper stand-in in front of the store.
class DeltaRoundTest : public ::testing::TestWithParam<bool /*nimbox*/> {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    env_ = &env;
    ASSERT_TRUE(standin::InstallStoreCA());
    nimbox_ = GetParam();
    bucket_ = objectstore::UniqueBucketName();
    if (nimbox_) {
      ASSERT_TRUE(NimboxLogin(env, location_, token_));
      auto request = std::make_unique<NXRequest>();
      request->SetStorageInfo(location_.c_str(), token_.c_str(), false);
      storage_ = std::move(request);
      client_ = std::make_unique<NXTamberServerRequest>();
    } else {
      auto request = std::make_unique<S3Request>();
      s3test::Configure(*request, env);
      storage_ = std::move(request);
      client_ = std::make_unique<S3TamberServerRequest>();
    }
    storage_->CreateAndSetBucket(bucket_.c_str(), nullptr);
    storage_->SetBucketID(7);
    storage_->SetBandwidthReporter(&reporter_);
    // Nimbox goes over TLS, so the helper does too; S3 on the plain
    // loopback endpoint keeps the helper plain as well.
    helper_ = std::make_unique<standin::StandIn>(
        "helperserver.py",
        std::vector<std::string>{"--s3-host", env.S3Host(), "--ca-file", env.CAFile(), "--ticket", kUploadTicket,
                                 "--machine-key", kMachineKey, "--bucket-id", "7"},
        nimbox_);
    ASSERT_TRUE(helper_->ok()) << helper_->error();
    client_->SetStorageRequest(storage_.get());
    client_->SetKestrumServer(helper_->host().c_str());
    client_->SetLoginTicket(kUploadTicket);
  }

  void TearDown() override {
    if (storage_ == nullptr) return;
    try {
      storage_->DeleteBucketAndContents(bucket_.c_str());
    } catch (OVException& e) {
      ADD_FAILURE() << "cleaning up: " << e.GetChainText();
    }
  }

  void Put(const char* key, const std::string& data) {
    StringSource source{&data};
    storage_->WriteFile(key, static_cast<int64>(data.size()), ReadFromString, &source, false, nullptr, nullptr);
  }

  std::string Get(const char* key) {
    s3test::ReadResult result;
    storage_->ReadFile(key, s3test::CollectData, s3test::CollectHeaders, &result, 0);
    return result.data;
  }

  struct Upload {
    CStr etag;
    int64 sent = -1;
    bool uploaded = false;
  };

  Upload Update(const char* key, UpdateInfo& info, const std::string& data, bool compress = false) {
    Upload out;
    StringSource source{&data};
    client_->UpdateFile(kMachineKey, key, info, static_cast<int64>(data.size()), ReadFromString, &source, nullptr,
                        nullptr, nullptr, &out.etag, compress, &out.sent, &out.uploaded);
    return out;
  }

  const objectstore::ObjectStoreEnv* env_ = nullptr;
  bool nimbox_ = false;
  std::string bucket_;
  std::string location_;
  std::string token_;
  CountingReporter reporter_;
  std::unique_ptr<BaseStorageRequest> storage_;
  std::unique_ptr<TamberServerRequest> client_;
  std::unique_ptr<standin::StandIn> helper_;
};

TEST_P(DeltaRoundTest, SmallChangeTravelsAsADeltaAndTheStoreHoldsTheNewFile) {
  const char* key = "folder/delta file.bin";
  const std::string old = PatternBytes(300000, 81);
  Put(key, old);

  UpdateInfo info;
  ASSERT_TRUE(client_->StartUpdate(kMachineKey, key, info, nullptr, nullptr));
  EXPECT_EQ(info.fileSize, static_cast<int64>(old.size()));
  EXPECT_GT(reporter_.Total(kBandwidthHelperRead), 0);

  std::string changed = old;
  changed.insert(123456, "a few new bytes");
  changed.replace(250000, 20, "twenty changed bytes");
  const Upload up = Update(key, info, changed);
  EXPECT_TRUE(up.uploaded);
  EXPECT_EQ(std::string(static_cast<const char*>(up.etag)), Md5Hex(changed));
  EXPECT_LT(up.sent, static_cast<int64>(changed.size()) / 20) << "the unchanged blocks were sent as bytes";
  EXPECT_EQ(reporter_.Total(kBandwidthHelperWrite), up.sent);
  EXPECT_TRUE(Get(key) == changed) << "the stored object differs from the new file";

  // Once more with the body deflated on the way.
  UpdateInfo again;
  ASSERT_TRUE(client_->StartUpdate(kMachineKey, key, again, nullptr, nullptr));
  std::string appended = changed + PatternBytes(5000, 83);
  const Upload deflated = Update(key, again, appended, /*compress=*/true);
  EXPECT_TRUE(deflated.uploaded);
  EXPECT_EQ(std::string(static_cast<const char*>(deflated.etag)), Md5Hex(appended));
  EXPECT_TRUE(Get(key) == appended) << "the stored object differs from the new file";
}

TEST_P(DeltaRoundTest, UnchangedFileIsKeptAndAnsweredWithItsMD5) {
  const char* key = "same.bin";
  const std::string data = PatternBytes(50000, 82);
  Put(key, data);
  UpdateInfo info;
  ASSERT_TRUE(client_->StartUpdate(kMachineKey, key, info, nullptr, nullptr));
  const Upload up = Update(key, info, data);
  EXPECT_FALSE(up.uploaded);
  EXPECT_EQ(std::string(static_cast<const char*>(up.etag)), Md5Hex(data));
  EXPECT_TRUE(Get(key) == data);
}

TEST_P(DeltaRoundTest, MissingObjectGivesNoDelta) {
  UpdateInfo info;
  EXPECT_FALSE(client_->StartUpdate(kMachineKey, "never stored.bin", info, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Services, DeltaRoundTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Nimbox" : "S3"; });

}  // namespace
