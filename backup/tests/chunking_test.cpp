// Content-defined chunking: the known answers of the fingerprint and the cut
// rule, fed in pieces of many sizes, and the fast cutting loop checked
// against a plain byte-by-byte reading of the rule on random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/block/BlockBackupConstants.h"
#include "backup/block/RabinBoundaryFunction.h"
#include "backup/block/RabinWindow.h"
#include "backup/tests/support/BlockTestData.h"

namespace {

using blocktest::Bytes;

struct Cut {
  std::vector<int32> lengths;
  Bytes joined;  // the blocks again, in order
};

// Feeds data in pieces of pieceSize bytes (0: all at once) through the
// calling order of a backup run and collects the blocks. *fingerprint gets
// the fingerprint just before the final Take.
Cut CutInPieces(BoundaryFunction& f, const Bytes& data, size_t pieceSize, uint64* fingerprint = nullptr) {
  Cut out;
  auto take = [&](int32 n, const unsigned char* p) {
    out.lengths.push_back(n);
    out.joined.insert(out.joined.end(), p, p + n);
  };
  size_t at = 0;
  do {
    const size_t n = pieceSize == 0 ? data.size() - at : std::min(pieceSize, data.size() - at);
    const unsigned char* p = data.data() + at;
    int32 remaining = static_cast<int32>(n);
    while (f.Scan(p, remaining)) {
      int32 length = 0;
      const unsigned char* block = f.Take(length);
      take(length, block);
    }
    EXPECT_EQ(remaining, 0);
    at += n;
  } while (at < data.size());
  if (fingerprint != nullptr) *fingerprint = static_cast<RabinBoundaryFunction&>(f).GetFingerprint();
  for (;;) {
    int32 length = 0;
    const unsigned char* block = f.Take(length);
    if (length == 0) break;
    take(length, block);
  }
  return out;
}

using blocktest::RandomBytes;

// The rule read literally, one byte at a time with the window's own ring and
// the % operator: the reference the fast loop must agree with.
std::vector<int32> ReferenceCut(const Bytes& data, int32 minimum, int32 divisor, int32 maximum) {
  if (maximum > RabinBoundaryFunction::kBufferSize) maximum = RabinBoundaryFunction::kBufferSize;
  RabinWindow window;
  const uint64 main = static_cast<uint64>(static_cast<int64>(divisor));
  const uint64 backup = 512;
  std::vector<int32> blocks;
  std::vector<unsigned char> buffer;  // the block being collected
  int32 backupPoint = 0;
  size_t at = 0;
  auto cut = [&]() {
    if (static_cast<int32>(buffer.size()) == maximum && backupPoint != 0) {
      blocks.push_back(backupPoint);
      buffer.erase(buffer.begin(), buffer.begin() + backupPoint);
    } else {
      blocks.push_back(static_cast<int32>(buffer.size()));
      buffer.clear();
    }
    backupPoint = 0;
    window.Clear();
  };
  while (at < data.size()) {
    // Bytes before the last 128 ahead of the minimum are not fingerprinted;
    // that copy stops at the maximum as well.
    if (static_cast<int32>(buffer.size()) < std::min(minimum - 128, maximum)) {
      buffer.push_back(data[at++]);
      continue;
    }
    if (static_cast<int32>(buffer.size()) == maximum) {
      cut();
      continue;
    }
    const uint64 fp = window.Slide(data[at]);
    buffer.push_back(data[at++]);
    const int32 length = static_cast<int32>(buffer.size());
    if (fp % main == 4 && length >= minimum) {
      cut();
      continue;
    }
    if (fp % backup == 4 && length >= minimum) backupPoint = length;
  }
  while (!buffer.empty()) cut();
  return blocks;
}

const size_t kPieceSizes[] = {1, 7, 128, 4096, 7777, 65536, 0};

std::string PieceName(size_t piece) { return piece == 0 ? "whole" : std::to_string(piece); }

TEST(RabinBoundaryFunction, KnownAnswersInEveryPieceSize) {
  // The reduction and removal tables.
  RabinWindow window;
  EXPECT_EQ(window.GetReductionTable()[0], 0u);
  EXPECT_EQ(window.GetRemovalTable()[0], 0u);
  EXPECT_EQ(window.GetReductionTable()[1], RabinWindow::kPolynomial);
  EXPECT_EQ(window.GetRemovalTable()[1], 0x0D99F3C0610E00DAull);

  Bytes counting(200);
  for (int i = 0; i < 200; ++i) counting[i] = static_cast<unsigned char>(i);
  int32 defaultMin = 0, defaultDiv = 0, defaultMax = 0;
  BlockBackupConstantsV1().GetBoundaryParameters("", defaultMin, defaultDiv, defaultMax);

  struct Case {
    const char* name;
    Bytes data;
    // Sliding starts at the first byte and no main divisor matches, so the
    // whole input stays one block with the fingerprint of its last 128 bytes.
    int32 minimum, divisor, maximum;
    uint64 fingerprint;
    std::vector<int32> blocks;
  };
  const Case kCases[] = {
      {"abc", Bytes{0x61, 0x62, 0x63}, 1, INT32_MAX, 1500000, 0x616263ull, {3}},
      {"bytes 0 to 199", counting, 1, INT32_MAX, 1500000, 0x0F8177E89572E010ull, {200}},
      {"1000 zero bytes", Bytes(1000, 0), 1, INT32_MAX, 1500000, 0, {1000}},
      {"200,000 zero bytes, no extension", Bytes(200000, 0), defaultMin, defaultDiv, defaultMax, 0,
       {90406, 90406, 19188}},
  };
  RabinBoundaryFunction f;
  for (const Case& c : kCases) {
    RabinWindow slid;
    for (unsigned char b : c.data) slid.Slide(b);
    if (c.blocks.size() == 1) {
      EXPECT_EQ(slid.GetFingerprint(), c.fingerprint) << c.name << " (window)";
    }
    for (size_t piece : kPieceSizes) {
      f.Init(c.minimum, c.divisor, c.maximum);
      f.Reset();
      uint64 fingerprint = 1;
      const Cut got = CutInPieces(f, c.data, piece, &fingerprint);
      EXPECT_EQ(got.lengths, c.blocks) << c.name << ", pieces of " << PieceName(piece);
      EXPECT_EQ(got.joined, c.data) << c.name << ", pieces of " << PieceName(piece);
      if (c.blocks.size() == 1) {
        EXPECT_EQ(fingerprint, c.fingerprint) << c.name << ", pieces of " << PieceName(piece);
      }
    }
  }
}

// Parameter sets that reach every path: many backup-point cuts and carried
// bytes (small divisors against a small maximum), a minimum below the window
// size, a minimum above the maximum, and the two real sets.
TEST(RabinBoundaryFunction, AgreesWithByteByByteRuleInEveryPieceSize) {
  struct Params {
    int32 minimum, divisor, maximum;
  };
  const Params kParams[] = {
      {300, 4000, 1000}, {600, 1024, 2048}, {1, 700, 3000}, {50, 300, 900},
      {5000, 1000, 2000}, {BlockBackupConstantsV1::kDefaultMinimum, BlockBackupConstantsV1::kDefaultMainDivisor,
                           BlockBackupConstantsV1::kDefaultMaximum},
      {BlockBackupConstantsV1::kListedMinimum, BlockBackupConstantsV1::kListedMainDivisor,
       BlockBackupConstantsV1::kListedMaximum},
  };
  // Random bytes, then a long run of zeros (no match at all), then text.
  Bytes data = RandomBytes(1500000, 7);
  data.insert(data.end(), 300000, 0);
  const std::string text = "The quick brown fox jumps over the lazy dog. ";
  for (int i = 0; i < 20000; ++i) data.insert(data.end(), text.begin(), text.end());

  RabinBoundaryFunction f;
  for (const Params& p : kParams) {
    const std::vector<int32> expected = ReferenceCut(data, p.minimum, p.divisor, p.maximum);
    for (size_t piece : kPieceSizes) {
      f.Init(p.minimum, p.divisor, p.maximum);
      f.Reset();
      const Cut got = CutInPieces(f, data, piece);
      ASSERT_EQ(got.lengths, expected) << "min " << p.minimum << " div " << p.divisor << " max " << p.maximum
                                       << ", pieces of " << PieceName(piece);
      ASSERT_TRUE(got.joined == data);
    }
  }
}

// Data that ends exactly as the block reaches the maximum, with a backup
// point recorded: the first Take gives the bytes up to the backup point, the
// second the rest, the third nothing.
TEST(RabinBoundaryFunction, EndAtMaximumWithBackupPointGivesTwoBlocks) {
  const int32 maximum = 2048;
  const Bytes data = RandomBytes(maximum, 11);
  const std::vector<int32> reference = ReferenceCut(data, 1, INT32_MAX, maximum);
  ASSERT_EQ(reference.size(), 2u) << "the seed must give a backup-divisor match";
  RabinBoundaryFunction f;
  f.Init(1, INT32_MAX, maximum);
  f.Reset();
  const unsigned char* p = data.data();
  int32 remaining = maximum;
  EXPECT_FALSE(f.Scan(p, remaining));
  int32 first = 0, second = 0, third = 1;
  f.Take(first);
  f.Take(second);
  f.Take(third);
  EXPECT_EQ(first, reference[0]);
  EXPECT_EQ(first + second, maximum);
  EXPECT_EQ(third, 0);
}

TEST(RabinBoundaryFunction, EdgesOfSizes) {
  struct Case {
    const char* name;
    size_t size;
    int32 minimum, divisor, maximum;
    std::vector<int32> blocks;
  };
  const Case kCases[] = {
      {"empty file", 0, 14843, 17432, 90406, {}},
      {"shorter than the minimum", 10000, 14843, 17432, 90406, {10000}},
      // A maximum above the buffer behaves as the buffer's size.
      {"maximum 2,000,000", 3100000, 1000, 17432, 2000000, {1500000, 1500000, 100000}},
  };
  RabinBoundaryFunction f;
  for (const Case& c : kCases) {
    f.Init(c.minimum, c.divisor, c.maximum);
    f.Reset();
    const Bytes zeros(c.size, 0);
    EXPECT_EQ(CutInPieces(f, zeros, 65536).lengths, c.blocks) << c.name;
  }
  // Reset drops a half-collected file.
  f.Init(14843, 17432, 90406);
  f.Reset();
  const Bytes some(5000, 1);
  const unsigned char* p = some.data();
  int32 remaining = 5000;
  f.Scan(p, remaining);
  f.Reset();
  int32 length = 1;
  f.Take(length);
  EXPECT_EQ(length, 0);
}

TEST(BlockBackupConstants, ParametersByExtension) {
  struct Case {
    const char* name;
    bool listed;
  };
  const Case kCases[] = {
      {"photo.JPG", true},     {".jpg", true},      {"archive.tar.gz", true}, {"x/y.z/movie.Mp4", true},
      {"song.flac", true},     {"a.7z", true},      {"README", false},        {"name.", false},
      {"notes.txt", false},    {"dir.jpg/file", false}, {"tar.gz.txt", false},
  };
  const BlockBackupConstantsV1 v1;
  const BlockBackupConstantsV2 v2;
  const BlockBackupConstantsV3 v3;
  const BlockBackupConstants* const versions[] = {&v1, &v2, &v3};
  for (const Case& c : kCases) {
    for (const BlockBackupConstants* v : versions) {
      int32 minimum = 0, divisor = 0, maximum = 0;
      v->GetBoundaryParameters(BlockBackupConstants::GetFileExtension(c.name), minimum, divisor, maximum);
      if (c.listed) {
        EXPECT_EQ(minimum, 231936) << c.name;
        EXPECT_EQ(divisor, 272384) << c.name;
        EXPECT_EQ(maximum, 1412608) << c.name;
      } else {
        EXPECT_EQ(minimum, 14843) << c.name;
        EXPECT_EQ(divisor, 17432) << c.name;
        EXPECT_EQ(maximum, 90406) << c.name;
      }
    }
  }
  // Every one of the 43 listed kinds, in either case.
  const char* const kListed[] = {"jpg", "jpeg", "gif", "png", "dng", "crw", "cr2", "tif", "tiff", "mos", "raf",
                                 "k25", "kdc",  "dcr", "pxn", "mef", "mrw", "nef", "orf", "raw",  "pef", "srf",
                                 "sr2", "arw",  "mp3", "m4a", "wma", "flac", "ogg", "wav", "mpg", "mpeg", "mp4",
                                 "m4v", "wmv",  "avi", "mov", "zip", "7z",  "gz",  "bz2", "dmg", "rar"};
  for (const char* e : kListed) {
    EXPECT_TRUE(v1.IsListedExtension(e)) << e;
    std::string upper(e);
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(v1.IsListedExtension(upper.c_str())) << upper;
  }
  EXPECT_EQ(v1.GetDbCompressionMethod(), 0);
  EXPECT_EQ(v2.GetDbCompressionMethod(), 1);
  EXPECT_EQ(v3.GetDbCompressionMethod(), 2);
  EXPECT_EQ(v1.GetMaxDbSizeSupported(), 2147483648ll);
  EXPECT_EQ(v2.GetMaxDbSizeSupported(), 2199023255552ll);
  EXPECT_EQ(v3.GetMaxDbSizeSupported(), 2199023255552ll);
}

}  // namespace
