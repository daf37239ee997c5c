// The stored-block format: blocks we write are read back by an independent
// Python reader and by plain zlib; damaged blocks and wrong keys are errors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "backup/block/StoredBlockCoder.h"
#include "backup/tests/support/BlockTestData.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ToStd;

const CStr& kKey = blocktest::DataKey();

std::string Random(size_t n, unsigned seed) { return blocktest::AsString(blocktest::RandomBytes(n, seed)); }
std::string Text(size_t n) { return blocktest::AsString(blocktest::TextBytes(n, 3)); }
std::string MD5(const std::string& data) { return blocktest::MD5Of(data.data(), data.size()); }

std::string Encode(StoredBlockCoder& coder, const std::string& plain, const CStr& key) {
  CStr out;
  const int32 n = coder.Encode(plain.data(), static_cast<int32>(plain.size()), key, out);
  EXPECT_EQ(n, out.Len());
  return ToStd(out);
}

std::string Decode(StoredBlockCoder& coder, const std::string& stored, const CStr& key, const std::string& plain) {
  CStr out;
  coder.Decode(stored.data(), static_cast<int32>(stored.size()), key,
               reinterpret_cast<const unsigned char*>(MD5(plain).data()), out);
  return ToStd(out);
}

// zlib's own one-call inflate of a payload.
bool ZlibInflates(const std::string& payload, const std::string& plain) {
  std::vector<unsigned char> out(plain.size() + 1);
  uLongf outLength = out.size();
  const int result = uncompress(out.data(), &outLength, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return result == Z_OK && std::string(reinterpret_cast<char*>(out.data()), outLength) == plain;
}

// The layout of single blocks: flags, salt source, length, and that plain
// zlib inflates what the compressor wrote.
TEST(StoredBlock, LayoutOfSingleBlocks) {
  struct Case {
    const char* name;
    std::string plain;
    bool compressible;
  };
  const Case kCases[] = {
      {"100,000 zero bytes", std::string(100000, '\0'), true},
      {"text", Text(60000), true},
      {"random", Random(70000, 1), false},
      {"random, short", Random(5000, 2), false},
      {"one byte", "x", false},
      {"largest block", Random(StoredBlockCoder::kMaxPlainLength, 4), false},
  };
  for (auto choice : {StoredBlockCoder::kCompressAlways, StoredBlockCoder::kCompressByTrial}) {
    StoredBlockCoder coder(choice);
    for (const Case& c : kCases) {
      for (const CStr& key : {CStr(), kKey}) {
        const std::string what = std::string(c.name) + (key.IsEmpty() ? ", no key" : ", key") +
                                 (choice == StoredBlockCoder::kCompressAlways ? ", always" : ", trial");
        const std::string stored = Encode(coder, c.plain, key);
        ASSERT_FALSE(stored.empty()) << what;
        const unsigned char flags = static_cast<unsigned char>(stored[0]);
        const size_t header = key.IsEmpty() ? 1 : 17;
        EXPECT_EQ(flags, (c.compressible ? 1 : 0) | (key.IsEmpty() ? 0 : 2)) << what;
        if (!c.compressible) {
          EXPECT_EQ(stored.size(), c.plain.size() + header) << what;
          if (key.IsEmpty()) {
            EXPECT_EQ(stored.substr(1), c.plain) << what;
          }
        } else {
          EXPECT_LT(stored.size(), c.plain.size()) << what;
          if (key.IsEmpty()) {
            EXPECT_TRUE(ZlibInflates(stored.substr(1), c.plain)) << what;
          }
        }
        EXPECT_EQ(Decode(coder, stored, key, c.plain), c.plain) << what;
      }
    }
  }
}

// The trial looks at three samples (start, middle, end) of blocks above
// kTrialMinLength; shorter blocks are always compressed.
TEST(StoredBlock, TrialDecidesBySamples) {
  const size_t n = 200000;
  std::string textInMiddle = Random(n, 11);
  textInMiddle.replace(n / 2 - 3000, 6000, Text(6000));
  std::string repeated;
  const std::string kilobyte = Random(1024, 16);
  while (repeated.size() < n) repeated += kilobyte;
  std::string textBetweenSamples = Random(n, 12);
  textBetweenSamples.replace(20000, 60000, Text(60000));
  struct Case {
    const char* name;
    std::string plain;
    bool worth;
  };
  const Case kCases[] = {
      {"random", Random(n, 13), false},
      {"text", Text(n), true},
      {"zeros", std::string(n, '\0'), true},
      {"random at the trial's lower limit", Random(StoredBlockCoder::kTrialMinLength, 14), true},
      {"random just above it", Random(StoredBlockCoder::kTrialMinLength + 1, 15), false},
      {"text in the middle sample", textInMiddle, true},
      // Random bytes, but the match finder would find every kilobyte again.
      {"one random kilobyte repeated", repeated, true},
      // Stored plain, as the format allows: only the samples are looked at.
      {"text between the samples", textBetweenSamples, false},
  };
  StoredBlockCoder coder;
  for (const Case& c : kCases) {
    EXPECT_EQ(coder.IsWorthCompressing(reinterpret_cast<const unsigned char*>(c.plain.data()),
                                       static_cast<int32>(c.plain.size())),
              c.worth)
        << c.name;
  }
}

// Every length from the smallest up, with and without a key: the counter
// stream must run across every block boundary of the cipher.
TEST(StoredBlock, RoundTripOfManyLengths) {
  StoredBlockCoder coder;
  for (size_t n : {1, 15, 16, 17, 31, 33, 4095, 16384, 16385, 100001}) {
    for (const std::string& plain : {Random(n, static_cast<unsigned>(n)), Text(n)}) {
      for (const CStr& key : {CStr(), kKey}) {
        EXPECT_EQ(Decode(coder, Encode(coder, plain, key), key, plain), plain) << n;
      }
    }
  }
}

// A restore decodes into buffers of earlier blocks, with a guess of the
// block's length: whatever the buffer held and however far the guess is
// off, the block comes back whole and alone, a damaged one leaves the
// buffer empty, and a buffer another string shares is not written over.
TEST(StoredBlock, DecodeIntoReusedBuffers) {
  StoredBlockCoder coder;
  const std::string kinds[] = {Text(60000), Random(60000, 21), std::string(200000, '\0'), "y"};
  struct Guess {
    const char* name;
    int32 buffer;    // capacity of the buffer handed in, 0: a new string
    int32 expected;  // the length guessed
  };
  const Guess kGuesses[] = {
      {"new string, no guess", 0, 0},
      {"new string, guess far too short", 0, 1000},
      {"new string, guess one byte short", 0, -1},
      {"new string, exact guess", 0, -2},
      {"large buffer, no guess", StoredBlockCoder::kCompressionBufferSize + 100000, 0},
      {"buffer a little short", 50000, 0},
      {"small buffer, large guess", 100, StoredBlockCoder::kCompressionBufferSize},
  };
  for (const std::string& plain : kinds) {
    for (const CStr& key : {CStr(), kKey}) {
      const std::string stored = Encode(coder, plain, key);
      for (const Guess& g : kGuesses) {
        const std::string what = g.name + std::string(", ") + std::to_string(plain.size()) + " bytes" +
                                 (key.IsEmpty() ? "" : ", key");
        CStr buffer;
        if (g.buffer > 0) {
          // Stale bytes of an earlier block in all of it.
          std::memset(buffer.GetBuffer(g.buffer), 'Q', static_cast<size_t>(g.buffer));
          buffer.ReleaseBuffer(g.buffer);
        }
        const int32 size = static_cast<int32>(plain.size());
        const int32 expected = g.expected == -1 ? size - 1 : g.expected == -2 ? size : g.expected;
        coder.Decode(stored.data(), static_cast<int32>(stored.size()), key,
                     reinterpret_cast<const unsigned char*>(MD5(plain).data()), buffer, expected);
        EXPECT_EQ(ToStd(buffer), plain) << what;

        std::string damaged = stored;
        damaged.back() = static_cast<char>(damaged.back() ^ 0x40);
        const OVException e = ExpectFailure([&] {
          coder.Decode(damaged.data(), static_cast<int32>(damaged.size()), key,
                       reinterpret_cast<const unsigned char*>(MD5(plain).data()), buffer, expected);
        });
        EXPECT_EQ(e.GetCode(), xInvalidBlockData) << what;
        EXPECT_TRUE(buffer.IsEmpty()) << what;

        // A block refused on its header (none at all, or encrypted with no
        // key to read it) leaves no earlier block behind either.
        coder.Decode(stored.data(), static_cast<int32>(stored.size()), key,
                     reinterpret_cast<const unsigned char*>(MD5(plain).data()), buffer, expected);
        ExpectFailure([&] { coder.Decode(stored.data(), 0, key, nullptr, buffer, expected); });
        EXPECT_TRUE(buffer.IsEmpty()) << what << ", no header";
        if (!key.IsEmpty()) {
          coder.Decode(stored.data(), static_cast<int32>(stored.size()), key,
                       reinterpret_cast<const unsigned char*>(MD5(plain).data()), buffer, expected);
          ExpectFailure([&] { coder.Decode(stored.data(), static_cast<int32>(stored.size()), CStr(), nullptr, buffer); });
          EXPECT_TRUE(buffer.IsEmpty()) << what << ", no key";
        }
      }
      CStr kept("earlier block bytes");
      CStr shared = kept;
      coder.Decode(stored.data(), static_cast<int32>(stored.size()), key,
                   reinterpret_cast<const unsigned char*>(MD5(plain).data()), shared);
      EXPECT_EQ(ToStd(shared), plain);
      EXPECT_EQ(ToStd(kept), "earlier block bytes");
    }
  }
}

TEST(StoredBlock, SameBytesSameKeyGiveDifferentStoredBlocks) {
  StoredBlockCoder coder;
  const std::string plain = Text(20000);
  const std::string a = Encode(coder, plain, kKey);
  const std::string b = Encode(coder, plain, kKey);
  EXPECT_NE(a.substr(1, 16), b.substr(1, 16)) << "R is drawn per block";
  EXPECT_NE(a.substr(17), b.substr(17));
}

// A damaged block or a wrong key is always an error, never garbage.
TEST(StoredBlock, DamageAndWrongKeysAreErrors) {
  StoredBlockCoder coder;
  struct Kind {
    const char* name;
    std::string plain;
    CStr key;
  };
  const Kind kKinds[] = {
      {"compressed", Text(50000), CStr()},
      {"compressed, encrypted", Text(50000), kKey},
      {"plain", Random(50000, 5), CStr()},
      {"plain, encrypted", Random(50000, 6), kKey},
  };
  for (const Kind& k : kKinds) {
    const std::string stored = Encode(coder, k.plain, k.key);
    const size_t header = k.key.IsEmpty() ? 1 : 17;
    std::vector<std::string> damaged;
    for (size_t at : {header, header + 1, stored.size() / 2, stored.size() - 1}) {
      std::string d = stored;
      d[at] = static_cast<char>(d[at] ^ 0x20);
      damaged.push_back(d);
    }
    if (!k.key.IsEmpty()) {
      std::string d = stored;
      d[5] = static_cast<char>(d[5] ^ 1);  // the salt source
      damaged.push_back(d);
    }
    damaged.push_back(stored.substr(0, stored.size() - 1));  // cut short
    for (size_t i = 0; i < damaged.size(); ++i) {
      const OVException e = ExpectFailure([&] { Decode(coder, damaged[i], k.key, k.plain); });
      EXPECT_EQ(e.GetCode(), xInvalidBlockData) << k.name << ", damage " << i;
    }
    if (!k.key.IsEmpty()) {
      const OVException e =
          ExpectFailure([&] { Decode(coder, stored, CStr("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), k.plain); });
      EXPECT_EQ(e.GetCode(), xInvalidBlockData) << k.name << ", wrong key";
    }
  }
}

// zlib streams as other writers make them: every level zlib has (level 0
// holds stored deflate blocks), and bytes after the stream's end, which
// zlib's reader ignores, so the stream still decodes.
TEST(StoredBlock, ZlibStreamsOfOtherWritersDecode) {
  StoredBlockCoder coder;
  const std::string plain = Text(300000) + Random(20000, 9);
  for (const int level : {0, 1, 6, 9}) {
    for (const bool trailing : {false, true}) {
      std::vector<unsigned char> z(compressBound(plain.size()));
      uLongf zLength = z.size();
      ASSERT_EQ(compress2(z.data(), &zLength, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), level),
                Z_OK);
      std::string stored = "\x01" + std::string(reinterpret_cast<char*>(z.data()), zLength);
      if (trailing) stored += "trailing bytes";
      EXPECT_EQ(Decode(coder, stored, CStr(), plain), plain) << "level " << level << (trailing ? ", trailing" : "");
    }
  }
}

TEST(StoredBlock, HeaderFailures) {
  StoredBlockCoder coder;
  const std::string encrypted = Encode(coder, Text(1000), kKey);
  struct Case {
    const char* name;
    std::string stored;
    CStr key;
    int code;
    const char* details;  // null: not compared
  };
  const Case kCases[] = {
      {"encrypted, no key", encrypted, CStr(), xAssertFailed, "encryptionKey.Len() > 0"},
      {"encrypted, 17 bytes", encrypted.substr(0, 17), kKey, xAssertFailed, "rOneBlock.Len() > AES_BLOCK_SIZE+1"},
      {"empty", std::string(), kKey, xInvalidBlockData, nullptr},
      {"zlib flag over plain bytes", std::string("\x01" "abcdef", 7), CStr(), xInvalidBlockData,
       "Unable to decompress block starting with 0x61626364 and length 6 (-3)"},
  };
  for (const Case& c : kCases) {
    CStr out;
    const OVException e = ExpectFailure(
        [&] { coder.Decode(c.stored.data(), static_cast<int32>(c.stored.size()), c.key, nullptr, out); });
    EXPECT_EQ(e.GetCode(), c.code) << c.name;
    if (c.details != nullptr) {
      EXPECT_EQ(ErrorDetails(e), c.details) << c.name;
    }
  }
  // No block is empty: encrypted, it would be too short for any reader.
  for (const CStr& key : {CStr(), kKey}) {
    CStr stored;
    const OVException e = ExpectFailure([&] { coder.Encode("", 0, key, stored); });
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_EQ(stored.Len(), 0);
  }
  // A stream that would inflate beyond the largest block is refused.
  const std::string huge(StoredBlockCoder::kCompressionBufferSize + 1, 'a');
  std::vector<unsigned char> z(compressBound(huge.size()));
  uLongf zLength = z.size();
  ASSERT_EQ(compress(z.data(), &zLength, reinterpret_cast<const Bytef*>(huge.data()), huge.size()), Z_OK);
  const std::string bomb = "\x01" + std::string(reinterpret_cast<char*>(z.data()), zLength);
  CStr out;
  const OVException e =
      ExpectFailure([&] { coder.Decode(bomb.data(), static_cast<int32>(bomb.size()), CStr(), nullptr, out); });
  EXPECT_EQ(e.GetCode(), xInvalidBlockData);
}

// A chunk of many kinds of blocks, read by the independent Python reader.
TEST(StoredBlock, ChunkReadByIndependentReader) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 is needed for the reader";
  if (testenv::RunCommand("python3 -c 'import cryptography'").exitCode != 0)
    GTEST_SKIP() << "python3-cryptography is needed for the reader";
  const std::string self = __FILE__;
  const std::string reader = self.substr(0, self.rfind('/')) + "/storedblock_reader.py";
  const std::vector<std::string> blocks = {Text(30000),          Random(40000, 7), std::string(100000, '\0'),
                                           "x",                  Random(17, 8),    Text(16),
                                           Random(250000, 9),    Text(90406),      Random(20000, 10) + Text(30000)};
  // One reader run for all four chunks: starting Python with the
  // cryptography package takes seconds.
  testenv::TempDir dir;
  std::string arguments;
  int chunks = 0;
  for (const CStr& key : {CStr(), kKey}) {
    for (auto choice : {StoredBlockCoder::kCompressAlways, StoredBlockCoder::kCompressByTrial}) {
      StoredBlockCoder coder(choice);
      CStr chunk;
      std::string index;
      for (const std::string& b : blocks) {
        const int32 offset = chunk.Len();
        const int32 length = coder.Encode(b.data(), static_cast<int32>(b.size()), key, chunk);
        index += std::to_string(offset) + " " + std::to_string(length) + " " +
                 ToStd(HexEncode(MD5(b).data(), 16)) + "\n";
      }
      const std::string name = std::to_string(chunks++);
      testenv::WriteWholeFile(dir.file(name + ".chunk"), ToStd(chunk));
      testenv::WriteWholeFile(dir.file(name + ".index"), index);
      testenv::WriteWholeFile(dir.file(name + ".key"), ToStd(key));
      for (const char* part : {".chunk", ".index", ".key"}) arguments += " " + testenv::ShellQuote(dir.file(name + part));
    }
  }
  const auto result = testenv::RunCommand("python3 " + testenv::ShellQuote(reader) + arguments + " 2>&1");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  size_t good = 0;
  for (size_t at = result.output.find("ok "); at != std::string::npos; at = result.output.find("ok ", at + 1)) ++good;
  EXPECT_EQ(good, blocks.size() * chunks) << result.output;

  // The reader itself notices a changed byte (here in the third block of
  // the last, encrypted chunk).
  std::string damaged = testenv::ReadWholeFile(dir.file("3.chunk"));
  std::ifstream index(dir.file("3.index"));
  std::string line;
  for (int i = 0; i < 3; ++i) std::getline(index, line);
  const size_t lastByte = std::stoul(line) + std::stoul(line.substr(line.find(' ') + 1)) - 1;
  damaged[lastByte] = static_cast<char>(damaged[lastByte] ^ 1);
  testenv::WriteWholeFile(dir.file("3.chunk"), damaged);
  const auto check = testenv::RunCommand("python3 " + testenv::ShellQuote(reader) + " " +
                                         testenv::ShellQuote(dir.file("3.chunk")) + " " +
                                         testenv::ShellQuote(dir.file("3.index")) + " " +
                                         testenv::ShellQuote(dir.file("3.key")) + " 2>&1");
  EXPECT_EQ(check.exitCode, 1) << check.output;
  EXPECT_NE(check.output.find("bad 2 "), std::string::npos) << check.output;
}

}  // namespace
