/*
 * Packs generated data with the three archivers through TamberArk::Archive, unpacks it with
 * TamberArk::UnArchive, and holds the results against zlib, libbz2, the command line tools and
 * expected errors. An archiver driven by hand goes through OpenArchive, OpenPart, Write, ClosePart
 * and CloseArchive, then OpenArchive for reading, Read until 0, and CloseArchive. Subclasses of
 * the archivers log, disturb or expose that sequence. Because Archive is given a type and not an
 * object, two of them talk to their tests through globals that must be set before the call.
 * Failures come back from ExpectFailure as an OVException whose code, detail text and stack frames
 * are compared, so a reworded message breaks tests here.
 */
#include "foundation/archive/TamberArkImp.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ReadWholeFile;
using testenv::RunCommand;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::WriteWholeFile;

// The archiver is a template argument of Archive, so the test tables carry this value and a switch
// turns it into a type at run time.
enum class Kind { Zip, Gz, Bz2 };

// The names for gzip and bzip2 double as the tools' command names in HaveTool; zip archives are
// read by unzip, so that one is mapped by the caller.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Zip: return "zip";
    case Kind::Gz: return "gzip";
    case Kind::Bz2: return "bzip2";
  }
  return "?";
}

// Text-like records with runs of random bytes between them: compressible, but
// not so much that every part collapses into a few bytes.
std::string MakeData(size_t size, unsigned seed) {
  // The caller's seed makes a failing case come back with the same data on the next run.
  std::mt19937 rng(seed);
  std::string data;
  // A round adds at most 299 random bytes or a record of 30, and the last round starts below size,
  // so 400 spare bytes avoid a second allocation.
  data.reserve(size + 400);
  while (data.size() < size) {
    // One round in four adds a run of 50 to 299 random bytes. The runs are so much longer than the
    // records that they still make up the larger share of the data.
    if (rng() % 4 == 0) {
      const size_t run = 50 + rng() % 250;
      for (size_t i = 0; i < run; ++i) data.push_back(static_cast<char>(rng() & 0xFF));
    } else {
      data += "record " + std::to_string(rng() % 100000) + " value " + std::to_string(rng()) + "\n";
    }
  }
  // The last round may overshoot; the cut gives exactly size bytes, even in the middle of a
  // record. For size 0 the loop does not run and the text stays empty.
  data.resize(size);
  return data;
}

// Archive adds the source bytes it has handled to counter, so a caller sets it to a known value
// first.
void ArchiveWith(Kind kind, const std::string& src, const std::string& dst, int64& counter,
                 int partSize) {
  switch (kind) {
    case Kind::Zip:
      TamberArk::Archive<TZipArchiver>(CStr(src.c_str()), CStr(dst.c_str()), counter, partSize);
      break;
    case Kind::Gz:
      TamberArk::Archive<TGzArchiver>(CStr(src.c_str()), CStr(dst.c_str()), counter, partSize);
      break;
    case Kind::Bz2:
      TamberArk::Archive<TBz2Archiver>(CStr(src.c_str()), CStr(dst.c_str()), counter, partSize);
      break;
  }
}

void UnArchive(const std::string& archive, const std::string& dst) {
  TamberArk::UnArchive(CStr(archive.c_str()), CStr(dst.c_str()));
}

// Walks the chain from the frame that threw outwards through its callers. Use it where the error
// may come from a helper deeper down, and GetFirstFrame where the throwing function itself
// matters.
bool HasFrame(const OVException& e, const char* function) {
  for (const OVStackFrame* f = &e.GetFirstFrame(); f != nullptr; f = f->next)
    if (f->function.Equals(function)) return true;
  return false;
}

// RunCommand gives every command an empty standard input; a command that
// reads its own input is run in a subshell so that its redirection wins.
std::string Subshell(const std::string& command) { return "(" + command + ")"; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// ---- Part sizes ------------------------------------------------------------

TEST(ArchiverPartSize, ZipChoosesFewerThan65536Parts) {
  struct Case {
    int64 fileSize;
    int expected;
  };
  // The expected values put the step where fileSize / partSize, rounded down, reaches 65535: 65535
  // * 65536 - 1 gives 65534 and keeps 65536, one byte more gives 65535 and moves on to 131072.
  // 262144 is the ceiling: 1 << 40 keeps it although that makes 4194304 parts.
  const Case kCases[] = {
      {0, 4096},
      {300000, 4096},
      {4096LL * 65534, 4096},
      {4096LL * 65535, 8192},
      {300LL * 1048576, 8192},
      {65535LL * 65536 - 1, 65536},
      {65535LL * 65536, 131072},
      {65535LL * 131072 - 1, 131072},
      {65535LL * 131072, 262144},
      {1LL << 40, 262144},
  };
  TZipArchiver zip;
  for (const Case& c : kCases) EXPECT_EQ(zip.GetAutoPartSize(c.fileSize), c.expected) << c.fileSize;
  TGzArchiver gz;
  TBz2Archiver bz2;
  // Gzip and bzip2 are asked at the ends where a choice by file size would show: a very large file
  // still gets 4096 and one of ten bytes still gets 32768.
  EXPECT_EQ(gz.GetAutoPartSize(1LL << 40), 4096);
  EXPECT_EQ(bz2.GetAutoPartSize(10), 32768);
}

// Records how Archive drives an archiver: the bytes of each part and the
// length of each Write.
struct PartLog {
  // One entry per OpenPart, summing the writes into that part. It differs from writes when a part
  // arrives in pieces: 2621440 bytes as a single part are one entry here and three there.
  std::vector<int64> parts;
  std::vector<int64> writes;
};
// Archive creates the archiver from its template argument and the test has no object to ask, so
// the log is global. It keeps growing from one Archive call to the next unless it is reset.
PartLog g_log;

template <class Base>
class Recording : public Base {
 public:
  void OpenPart() override {
    // The base goes first: when it refuses the part it throws, and no entry is logged.
    Base::OpenPart();
    g_log.parts.push_back(0);
  }
  void Write(const void* data, int64 length) override {
    // The base refuses a Write without an open part by throwing, which also keeps parts.back()
    // below from being reached with an empty list.
    Base::Write(data, length);
    g_log.parts.back() += length;
    g_log.writes.push_back(length);
  }
};

TEST(ArchiverPartSize, ArchiveCutsTheSourceIntoParts) {
  struct Case {
    Kind kind;
    int64 fileSize;
    int partSize;
    std::vector<int64> parts;
    std::vector<int64> writes;  // empty: one Write per part
  };
  // The rows cover a short last part (10000 = 4096 + 4096 + 1808), a length that ends exactly on a
  // part (4096 gives one part and no empty second one), and a single part of 2.5 MiB, which is
  // written in pieces of 1 MiB, 1 MiB and 512 KiB.
  const Case kCases[] = {
      {Kind::Gz, 10000, PartSize::Auto, {4096, 4096, 1808}, {}},
      {Kind::Bz2, 70000, PartSize::Auto, {32768, 32768, 4464}, {}},
      {Kind::Zip, 10000, PartSize::Auto, {4096, 4096, 1808}, {}},
      {Kind::Gz, 2500, 1000, {1000, 1000, 500}, {}},
      {Kind::Zip, 4096, PartSize::Auto, {4096}, {}},
      {Kind::Bz2, 2621440, PartSize::SinglePart, {2621440}, {1048576, 1048576, 524288}},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " " + std::to_string(c.fileSize));
    const std::string src = dir.file("src");
    const std::string arc = dir.file("arc");
    WriteWholeFile(src, MakeData(static_cast<size_t>(c.fileSize), 7));
    g_log = PartLog();
    // Starting at 5 instead of 0 tells adding to the counter from overwriting it.
    int64 counter = 5;
    const CStr s(src.c_str()), a(arc.c_str());
    // ArchiveWith names the plain archivers, so the recording ones need a switch of their own.
    switch (c.kind) {
      case Kind::Zip: TamberArk::Archive<Recording<TZipArchiver>>(s, a, counter, c.partSize); break;
      case Kind::Gz: TamberArk::Archive<Recording<TGzArchiver>>(s, a, counter, c.partSize); break;
      case Kind::Bz2: TamberArk::Archive<Recording<TBz2Archiver>>(s, a, counter, c.partSize); break;
    }
    EXPECT_EQ(g_log.parts, c.parts);
    EXPECT_EQ(g_log.writes, c.writes.empty() ? c.parts : c.writes);
    EXPECT_EQ(counter, 5 + c.fileSize);
  }
  // 300000 bytes with zip: 74 parts of 4096 bytes, the last one short.
  WriteWholeFile(dir.file("src"), MakeData(300000, 8));
  // Without this the parts of the last table row would be counted among the 74.
  g_log = PartLog();
  int64 counter = 0;
  TamberArk::Archive<Recording<TZipArchiver>>(CStr(dir.file("src").c_str()),
                                              CStr(dir.file("arc").c_str()), counter, PartSize::Auto);
  ASSERT_EQ(g_log.parts.size(), 74u);
  EXPECT_EQ(g_log.parts.front(), 4096);
  // 73 full parts cover 299008 bytes, which leaves 992 for the last one.
  EXPECT_EQ(g_log.parts.back(), 300000 - 73 * 4096);
}

// ---- What the formats look like to the real tools ---------------------------

// The decompressed length at every full-flush marker (00 00 FF FF) of a gzip
// stream: the prefix up to a marker inflates to exactly the parts before it.
std::vector<uint64> GzFlushPoints(const std::string& gz) {
  std::vector<uint64> points;
  // The length 4 is passed because the marker starts with NUL bytes; taken as a plain C string it
  // would be empty and match everywhere.
  for (size_t p = gz.find(std::string("\0\0\xff\xff", 4)); p != std::string::npos;
       p = gz.find(std::string("\0\0\xff\xff", 4), p + 1)) {
    // Inflation starts again from the beginning of the file for every marker, so total_out is the
    // length from the start and not that of one part.
    z_stream s = {};
    // Adding 16 to the window bits makes zlib expect a gzip header and not a zlib one.
    inflateInit2(&s, 16 + MAX_WBITS);
    // The prefix must expand to less than this 1 MiB, or inflate stops at a full buffer and
    // total_out no longer tells the flush point.
    std::string out(1 << 20, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    // The four marker bytes belong to the prefix: they complete the flush that ends the part.
    s.avail_in = static_cast<uInt>(p + 4);
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_SYNC_FLUSH);
    points.push_back(s.total_out);
    inflateEnd(&s);
  }
  return points;
}

// Each bzip2 stream of the file: its first four bytes and its expanded size.
std::vector<std::pair<std::string, size_t>> Bz2Streams(const std::string& data) {
  std::vector<std::pair<std::string, size_t>> streams;
  size_t pos = 0;
  std::string out(1 << 20, '\0');
  while (pos < data.size()) {
    // A libbz2 decompressor stops at the end of one stream, so each stream gets a new one.
    bz_stream s = {};
    BZ2_bzDecompressInit(&s, 0, 0);
    s.next_in = const_cast<char*>(data.data() + pos);
    s.avail_in = static_cast<unsigned>(data.size() - pos);
    size_t total = 0;
    int ret;
    do {
      // The same buffer is overwritten on each pass because only the length of the output is
      // wanted; total adds up what each pass filled.
      s.next_out = out.data();
      s.avail_out = static_cast<unsigned>(out.size());
      ret = BZ2_bzDecompress(&s);
      total += out.size() - s.avail_out;
    } while (ret == BZ_OK && s.avail_in > 0);
    // A stream that does not reach its end is listed with size 0 and ends the walk, so damage
    // shows up in the comparison and is not skipped over.
    streams.emplace_back(data.substr(pos, 4), ret == BZ_STREAM_END ? total : 0);
    BZ2_bzDecompressEnd(&s);
    if (ret != BZ_STREAM_END) break;
    // What libbz2 left unread belongs to the next stream. With 100 bytes of data and 30 unread,
    // the next one starts at 70; with none unread, pos equals the size and the loop ends.
    pos = data.size() - s.avail_in;
  }
  return streams;
}

TEST(ArchiverFormat, GzipPartsAreFullFlushPoints) {
  TempDir dir;
  WriteWholeFile(dir.file("src"), MakeData(10000, 3));
  int64 counter = 0;
  ArchiveWith(Kind::Gz, dir.file("src"), dir.file("a.gz"), counter, PartSize::Auto);
  // 10000 is in the list because the last, short part is flushed too, before the stream is
  // finished.
  EXPECT_EQ(GzFlushPoints(ReadWholeFile(dir.file("a.gz"))), (std::vector<uint64>{4096, 8192, 10000}));
  struct stat st;
  ASSERT_EQ(stat(dir.file("a.gz").c_str(), &st), 0);
  // The archive may be read and written by its owner and nobody else. The mask drops the file type
  // bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ArchiverFormat, Bzip2PartsAreStreamsOfBlockSize1) {
  TempDir dir;
  WriteWholeFile(dir.file("src"), MakeData(70000, 4));
  int64 counter = 0;
  ArchiveWith(Kind::Bz2, dir.file("src"), dir.file("a.bz2"), counter, PartSize::Auto);
  const auto streams = Bz2Streams(ReadWholeFile(dir.file("a.bz2")));
  // The digit after "BZh" is the block size in units of 100000 bytes. The lengths are 70000 cut at
  // 32768: two full parts and 4464 left over.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"BZh1", 32768}, {"BZh1", 32768}, {"BZh1", 4464}};
  EXPECT_EQ(streams, expected);

  // Reading hands back one stream per call, then the end.
  TBz2Archiver reader;
  reader.OpenArchive(CStr(dir.file("a.bz2").c_str()), ArchiveMode::Read);
  // Far larger than a part, so that a read of 32768 bytes can come only from Read stopping at the
  // end of a stream.
  std::vector<char> buffer(1048576);
  std::vector<int64> reads;
  int64 n;
  while ((n = reader.Read(buffer.data(), static_cast<int64>(buffer.size()))) > 0) reads.push_back(n);
  EXPECT_EQ(reads, (std::vector<int64>{32768, 32768, 4464}));
  // Reading on after the end is allowed and gives 0 again, without adding to GetBytesRead.
  EXPECT_EQ(reader.Read(buffer.data(), 10), 0);
  EXPECT_EQ(reader.GetBytesRead(), 70000);
  reader.CloseArchive();
}

// A stream whose expanded bytes fill the caller's buffer exactly, while its
// end marker lies in input libbz2 has not read yet, reports its end on the
// next call with no bytes. That empty answer must not end the archive.
TEST(ArchiverFormat, Bzip2StreamEndingWithoutBytesIsNotTheEnd) {
  // 24522 random bytes of this generator compress (block size 1) to 25004
  // bytes: the end marker lies past the fifth 5000-byte read of libbz2.
  constexpr size_t kFirst = 24522;
  // kFirst is the seed as well as the length. Changing it changes the compressed size and with it
  // the place of the end marker, so the probe below must then be passed again.
  std::mt19937 rng(kFirst);
  std::string first(kFirst, '\0');
  for (char& c : first) c = static_cast<char>(rng() & 0xFF);
  const std::string second = MakeData(3000, 51);

  TempDir dir;
  const CStr path(dir.file("a.bz2").c_str());
  TBz2Archiver writer;
  writer.OpenArchive(path, ArchiveMode::Write);
  // Both pointers in the list must have the same type; as_const turns the address of first into a
  // pointer to const like that of second.
  for (const std::string* part : {&std::as_const(first), &second}) {
    writer.OpenPart();
    writer.Write(part->data(), static_cast<int64>(part->size()));
    writer.ClosePart();
  }
  writer.CloseArchive();

  // The situation really arises with this file.
  std::string probe(kFirst, '\0');
  FILE* f = fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  int bzerror;
  BZFILE* b = BZ2_bzReadOpen(&bzerror, f, 0, 0, nullptr, 0);
  // Asking for exactly the stream's length lets libbz2 stop before it has seen the end marker: the
  // full count comes back with BZ_OK, and the end follows on the next read with 0 bytes.
  EXPECT_EQ(BZ2_bzRead(&bzerror, b, probe.data(), static_cast<int>(kFirst)), static_cast<int>(kFirst));
  ASSERT_EQ(bzerror, BZ_OK) << "the first stream's end came with its last bytes; the case is not set up";
  EXPECT_EQ(BZ2_bzRead(&bzerror, b, probe.data(), static_cast<int>(kFirst)), 0);
  EXPECT_EQ(bzerror, BZ_STREAM_END);
  BZ2_bzReadClose(&bzerror, b);
  fclose(f);

  TBz2Archiver reader;
  reader.OpenArchive(path, ArchiveMode::Read);
  // The buffer has to be kFirst long to meet the empty answer. The loop stops at the first 0, so a
  // reader that passed that answer on would lose the 3000 bytes of second.
  std::string got, buffer(kFirst, '\0');
  int64 n;
  while ((n = reader.Read(buffer.data(), static_cast<int64>(kFirst))) > 0)
    got.append(buffer.data(), static_cast<size_t>(n));
  reader.CloseArchive();
  // Compared inside EXPECT_TRUE so that a failure prints the length reached and not thousands of
  // binary bytes.
  EXPECT_TRUE(got == first + second) << got.size();
}

TEST(ArchiverFormat, ZipEntriesAreNamedByOffsetWithCommentDB) {
  if (!testenv::HaveTool("unzip")) GTEST_SKIP() << "unzip not installed";
  TempDir dir;
  WriteWholeFile(dir.file("src"), MakeData(10000, 5));
  int64 counter = 0;
  ArchiveWith(Kind::Zip, dir.file("src"), dir.file("a.zip"), counter, PartSize::Auto);
  const std::string zip = ShellQuote(dir.file("a.zip"));
  // An entry's name is the offset of its first byte in the source, in ten digits. unzip -Z1 lists
  // names alone in directory order, which is also the order of the parts.
  EXPECT_EQ(RunCommand("unzip -Z1 " + zip).output, "0000000000\n0000004096\n0000008192\n");
  const auto comment = RunCommand("unzip -z " + zip);
  EXPECT_EQ(comment.exitCode, 0);
  // unzip prints the archive's name first and the comment on a line of its own, hence the line
  // break in the search text.
  EXPECT_NE(comment.output.find("\nDB"), std::string::npos) << comment.output;
  // Method deflate for every entry.
  const auto verbose = RunCommand("unzip -v " + zip);
  EXPECT_EQ(verbose.exitCode, 0);
  size_t deflated = 0;
  // unzip -v marks an entry deflated at the normal level with "Defl:N", so the number of matches
  // is the number of such entries.
  for (size_t p = verbose.output.find("Defl:N"); p != std::string::npos;
       p = verbose.output.find("Defl:N", p + 1))
    ++deflated;
  EXPECT_EQ(deflated, 3u) << verbose.output;
}

TEST(ArchiverFormat, ToolsReadOurArchivesAndWeReadThemBack) {
  // From one part of a single byte up to many parts: 1500000 bytes make 367 parts for zip and gzip
  // and 46 for bzip2.
  const size_t kSizes[] = {1, 10000, 70000, 300000, 1500000};
  const Kind kKinds[] = {Kind::Zip, Kind::Gz, Kind::Bz2};
  TempDir dir;
  for (Kind kind : kKinds) {
    const std::string tool = kind == Kind::Zip ? "unzip" : KindName(kind);
    if (!testenv::HaveTool(tool)) {
      // A missing tool counts as a failure here and not as a skip, and the remaining kinds are
      // still tested.
      ADD_FAILURE() << tool << " not installed";
      continue;
    }
    for (size_t size : kSizes) {
      SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(size));
      const std::string src = dir.file("src"), arc = dir.file("arc"), out = dir.file("out");
      const std::string original = MakeData(size, static_cast<unsigned>(size));
      WriteWholeFile(src, original);
      int64 counter = 0;
      ArchiveWith(kind, src, arc, counter, PartSize::Auto);
      EXPECT_EQ(counter, static_cast<int64>(size));
      std::string test, expand;
      switch (kind) {
        case Kind::Zip:
          test = "unzip -tq " + ShellQuote(arc);
          expand = "unzip -p " + ShellQuote(arc) + " > " + ShellQuote(out);
          break;
        case Kind::Gz:
          // gzip judges a named file by its suffix and "arc" has none, so the archive is fed
          // through standard input.
          test = "gzip -t < " + ShellQuote(arc);
          expand = "gzip -dc < " + ShellQuote(arc) + " > " + ShellQuote(out);
          break;
        case Kind::Bz2:
          test = "bzip2 -t < " + ShellQuote(arc);
          expand = "bzip2 -dc < " + ShellQuote(arc) + " > " + ShellQuote(out);
          break;
      }
      EXPECT_EQ(RunCommand(Subshell(test) + " >/dev/null 2>&1").exitCode, 0);
      ASSERT_EQ(RunCommand(Subshell(expand)).exitCode, 0);
      EXPECT_EQ(RunCommand("cmp -s " + ShellQuote(src) + " " + ShellQuote(out)).exitCode, 0);
      // The tool's output goes away first, so the comparison after UnArchive can pass only on a
      // file that UnArchive wrote.
      unlink(out.c_str());
      UnArchive(arc, out);
      EXPECT_EQ(RunCommand("cmp -s " + ShellQuote(src) + " " + ShellQuote(out)).exitCode, 0);
    }
  }
}

TEST(ArchiverFormat, SinglePartAndFixedPartSizesRoundTrip) {
  struct Case {
    Kind kind;
    int partSize;
  };
  // 777 cuts the 2200000 bytes into 2832 parts, far from a power of two. 100001 is one byte past
  // the 100000 of a bzip2 block of size 1, so it tries parts that are larger than a block.
  const Case kCases[] = {
      {Kind::Zip, PartSize::SinglePart}, {Kind::Gz, PartSize::SinglePart},
      {Kind::Bz2, PartSize::SinglePart}, {Kind::Zip, 777},
      {Kind::Gz, 777},                   {Kind::Bz2, 100001},
  };
  TempDir dir;
  const std::string original = MakeData(2200000, 11);
  WriteWholeFile(dir.file("src"), original);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " " + std::to_string(c.partSize));
    int64 counter = 0;
    ArchiveWith(c.kind, dir.file("src"), dir.file("arc"), counter, c.partSize);
    UnArchive(dir.file("arc"), dir.file("out"));
    EXPECT_TRUE(ReadWholeFile(dir.file("out")) == original);
  }
}

// Reading with a buffer that never lines up with a part still yields the
// parts' bytes in order, and 0 only at the end.
TEST(ArchiverFormat, ReadWithOddBufferCrossesParts) {
  TempDir dir;
  const std::string original = MakeData(100000, 12);
  WriteWholeFile(dir.file("src"), original);
  for (Kind kind : {Kind::Zip, Kind::Gz, Kind::Bz2}) {
    SCOPED_TRACE(KindName(kind));
    int64 counter = 0;
    ArchiveWith(kind, dir.file("src"), dir.file("arc"), counter, PartSize::Auto);
    std::unique_ptr<TArchiverBase> reader;
    if (kind == Kind::Zip) reader = std::make_unique<TZipArchiver>();
    if (kind == Kind::Gz) reader = std::make_unique<TGzArchiver>();
    if (kind == Kind::Bz2) reader = std::make_unique<TBz2Archiver>();
    reader->OpenArchive(CStr(dir.file("arc").c_str()), ArchiveMode::Read);
    std::string got;
    // Parts of 4096 bytes end inside this buffer: five reads take 3885 bytes and 211 are left.
    char buffer[777];
    int64 n;
    while ((n = reader->Read(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 0);
    // Counts expanded bytes handed to the caller, not compressed bytes taken from the file.
    EXPECT_EQ(reader->GetBytesRead(), 100000);
    reader->CloseArchive();
    EXPECT_TRUE(got == original);
  }
}

// ---- Archives made by the tools ---------------------------------------------

TEST(ArchiverFormat, WeExpandArchivesMadeByTheTools) {
  for (const char* tool : {"gzip", "bzip2", "zip"}) {
    if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  TempDir dir;
  const std::string a = MakeData(300000, 21), b = MakeData(1048576, 22), c = MakeData(5000, 23);
  WriteWholeFile(dir.file("a"), a);
  WriteWholeFile(dir.file("b"), b);
  WriteWholeFile(dir.file("c"), c);
  WriteWholeFile(dir.file("empty"), "");
  // Gives the shell-quoted full path of a name in the test folder, for use inside the commands.
  auto q = [&](const std::string& name) { return ShellQuote(dir.file(name)); };
  struct Case {
    const char* name;
    std::string command;  // makes dir/arc
    std::string expected;
  };
  // zip adds ".zip" to a name without a suffix, so those rows build arc.zip and rename it;
  // UnArchive therefore sees no suffix and has to tell the kind from the content. Appended gzip
  // members and bzip2 streams must come out as one text. An archive zipped from a pipe is written
  // before the entry's sizes are known, so they follow the data.
  const Case kCases[] = {
      {"gzip", "gzip -c " + q("a") + " > " + q("arc"), a},
      {"gzip -9 two members", "gzip -9c " + q("a") + " > " + q("arc") + " && gzip -c " + q("c") + " >> " + q("arc"), a + c},
      {"bzip2", "bzip2 -c " + q("a") + " > " + q("arc"), a},
      // The first stream expands to exactly the 1 MiB read size: its end comes
      // with no bytes, and the second stream must still be read.
      {"bzip2 two streams", "bzip2 -c " + q("b") + " > " + q("arc") + " && bzip2 -c " + q("c") + " >> " + q("arc"), b + c},
      {"zip deflated", "cd " + ShellQuote(dir.path()) + " && zip -q arc.zip a && mv arc.zip arc", a},
      {"zip stored", "cd " + ShellQuote(dir.path()) + " && zip -q0 arc.zip a && mv arc.zip arc", a},
      {"zip with an empty entry first", "cd " + ShellQuote(dir.path()) + " && zip -q arc.zip empty c && mv arc.zip arc", c},
      {"zip from a pipe", "cat " + q("c") + " | zip -q - - > " + q("arc"), c},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Otherwise a command that wrote nothing would leave the archive of the row before to be
    // tested again.
    unlink(dir.file("arc").c_str());
    ASSERT_EQ(RunCommand(Subshell(k.command)).exitCode, 0);
    UnArchive(dir.file("arc"), dir.file("out"));
    EXPECT_TRUE(ReadWholeFile(dir.file("out")) == k.expected);
  }
}

// ---- Damaged archives -------------------------------------------------------

std::string Flip(std::string data, size_t at) {
  // XOR with a nonzero value is sure to change the byte, whatever it held. at must lie inside
  // data.
  data[at] = static_cast<char>(data[at] ^ 0x55);
  return data;
}

uint32 Le32(const std::string& d, size_t at) {
  // Each byte goes through unsigned char because a plain char may be signed: 0xFF would widen to
  // 0xFFFFFFFF and spoil the higher bytes. The bytes 10 27 00 00 (hexadecimal) give 10000.
  return static_cast<uint32>(static_cast<unsigned char>(d[at])) |
         static_cast<uint32>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<uint32>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<uint32>(static_cast<unsigned char>(d[at + 3])) << 24;
}

void PutLe32(std::string& d, size_t at, uint32 v) {
  // Overwrites four bytes in place, low byte first, so the length stays the same and offsets found
  // earlier remain valid.
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets of the last entry's central record and local header.
std::pair<size_t, size_t> LastZipEntry(const std::string& zip) {
  // The central directory follows the entries' data, so the search from the end meets its last
  // record first. That record holds the position of the entry's local header at offset 42.
  const size_t central = zip.rfind(std::string("PK\x01\x02", 4));
  return {central, Le32(zip, central + 42)};
}

// The last entry's CRC-32 changed in both headers, so that only the check of
// the expanded bytes can notice.
std::string ZipWrongCrc(std::string zip) {
  auto [central, local] = LastZipEntry(zip);
  // The CRC-32 sits at offset 16 of the central record and at 14 of the local header. Both get the
  // same wrong value; if they differed, a reader could refuse the entry on that alone.
  const uint32 crc = Le32(zip, central + 16) ^ 0x1;
  PutLe32(zip, central + 16, crc);
  PutLe32(zip, local + 14, crc);
  return zip;
}

// The last entry claims one more expanded byte than its data holds.
std::string ZipWrongSize(std::string zip) {
  auto [central, local] = LastZipEntry(zip);
  // The expanded size is at offset 24 of the central record and at 22 of the local header. The
  // compressed size and the CRC-32 stay right, so the length is the one thing that does not match.
  const uint32 size = Le32(zip, central + 24) + 1;
  PutLe32(zip, central + 24, size);
  PutLe32(zip, local + 22, size);
  return zip;
}

struct Damage {
  const char* name;
  Kind kind;
  bool storedZip;  // a zip made by `zip -0`: entry data is not deflated
  bool toolsNotice;  // unzip -t does not compare an entry's expanded size
  // Takes the bytes of a good archive and returns a changed copy.
  std::function<std::string(const std::string&)> damage;
};

std::vector<Damage> DamageCases() {
  // drop is captured by value because the returned function is called long after cut has returned;
  // flipFromEnd does the same with back.
  auto cut = [](size_t drop) {
    return [drop](const std::string& d) { return d.substr(0, d.size() - drop); };
  };
  auto half = [](const std::string& d) { return d.substr(0, d.size() / 2); };
  // back counts from 1 for the last byte. A gzip file ends with four bytes of CRC-32 and four of
  // length, so 8 hits the first CRC byte and 2 the third byte of the length.
  auto flipFromEnd = [](size_t back) {
    return [back](const std::string& d) { return Flip(d, d.size() - back); };
  };
  // In the stored zip the middle falls into the raw data of its one entry. There is no deflate
  // stream to break, so the CRC-32 has to show the change.
  auto flipMiddle = [](const std::string& d) { return Flip(d, d.size() / 2); };
  auto flipLastStream = [](const std::string& d) {
    // Inside the last part's stream (the last "BZh1" header).
    const size_t start = d.rfind("BZh1");
    return Flip(d, start + (d.size() - start) / 2);
  };
  // Cutting 4 or 8 bytes off a gzip file removes the length or the whole trailer while the
  // compressed data stays complete. The zip's end record is 22 bytes plus the comment "DB", so a
  // cut of 10 leaves it incomplete.
  return {
      {"gzip cut in half", Kind::Gz, false, true, half},
      {"gzip without its length", Kind::Gz, false, true, cut(4)},
      {"gzip without its trailer", Kind::Gz, false, true, cut(8)},
      {"gzip last byte missing", Kind::Gz, false, true, cut(1)},
      {"gzip CRC-32 changed", Kind::Gz, false, true, flipFromEnd(8)},
      {"gzip length changed", Kind::Gz, false, true, flipFromEnd(2)},
      {"gzip data changed", Kind::Gz, false, true, flipMiddle},
      {"bzip2 cut in half", Kind::Bz2, false, true, half},
      {"bzip2 last byte missing", Kind::Bz2, false, true, cut(1)},
      {"bzip2 last stream's CRC changed", Kind::Bz2, false, true, flipFromEnd(2)},
      {"bzip2 last stream's data changed", Kind::Bz2, false, true, flipLastStream},
      {"zip cut in half", Kind::Zip, false, true, half},
      {"zip directory end cut", Kind::Zip, false, true, cut(10)},
      {"zip last entry's CRC-32 changed", Kind::Zip, false, true, ZipWrongCrc},
      {"zip last entry one byte short", Kind::Zip, false, false, ZipWrongSize},
      {"stored zip data changed", Kind::Zip, true, true, flipMiddle},
      {"stored zip one byte short", Kind::Zip, true, false, ZipWrongSize},
  };
}

// Archives of every kind with several parts, and a stored zip by the tool.
std::string MakeArchive(const TempDir& dir, Kind kind, bool storedZip) {
  const std::string src = dir.file("src");
  // 70000 bytes make 18 parts for zip and gzip and 3 for bzip2, so damage to the last part lies
  // behind good ones.
  WriteWholeFile(src, MakeData(70000, 31));
  const std::string arc = dir.file("arc");
  // The tool or the archiver must make the file anew; an archive left by an earlier call must not
  // be returned in its place.
  unlink(arc.c_str());
  // The tool's zip holds a single entry, and kind is not looked at in this case.
  if (storedZip) {
    EXPECT_EQ(RunCommand("cd " + ShellQuote(dir.path()) + " && zip -q0 arc.zip src && mv arc.zip arc").exitCode, 0);
  } else {
    int64 counter = 0;
    ArchiveWith(kind, src, arc, counter, PartSize::Auto);
  }
  return ReadWholeFile(arc);
}

TEST(ArchiverDamage, DamagedOrCutArchivesAreRefusedAndLeaveNoFile) {
  if (!testenv::HaveTool("zip")) GTEST_SKIP() << "zip not installed";
  TempDir dir;
  for (const Damage& d : DamageCases()) {
    SCOPED_TRACE(d.name);
    const std::string good = MakeArchive(dir, d.kind, d.storedZip);
    // The damaged copy has its own name, so "out" is the one path that UnArchive has to clean up.
    WriteWholeFile(dir.file("bad"), d.damage(good));
    const OVException e = ExpectFailure([&] { UnArchive(dir.file("bad"), dir.file("out")); });
    // A zip whose directory is gone cannot even be opened.
    EXPECT_TRUE(e.GetCode() == xFileDecompressFailed || e.GetCode() == xFileOpenFailed)
        << e.GetCode() << " " << ErrorDetails(e);
    EXPECT_TRUE(HasFrame(e, "TamberArk::UnArchive"));
    // Much may have been written before the damage shows: with the last bzip2 stream changed,
    // 65536 good bytes come first. That partial file must be gone.
    EXPECT_FALSE(Exists(dir.file("out")));
  }
}

TEST(ArchiverDamage, ToolsAgreeTheDamagedArchivesAreBad) {
  for (const char* tool : {"gzip", "bzip2", "zip", "unzip"}) {
    if (!testenv::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  TempDir dir;
  for (const Damage& d : DamageCases()) {
    SCOPED_TRACE(d.name);
    // Rows whose damage unzip does not report would fail the check below although our own reader
    // refuses them.
    if (!d.toolsNotice) continue;
    WriteWholeFile(dir.file("bad"), d.damage(MakeArchive(dir, d.kind, d.storedZip)));
    const std::string bad = ShellQuote(dir.file("bad"));
    const std::string test = d.kind == Kind::Zip ? "unzip -tqq " + bad
                             : d.kind == Kind::Gz ? "gzip -t < " + bad
                                                  : "bzip2 -t < " + bad;
    // A nonzero exit code from an independent program shows that the row really damages the
    // archive, and that our refusal is not just our reader's own strictness.
    EXPECT_NE(RunCommand(Subshell(test) + " >/dev/null 2>&1").exitCode, 0);
  }
}

// The check after writing reads every part and tests every CRC, not only the
// archive's directory or its first part.
template <class Archiver>
struct Probe : Archiver {
  using Archiver::VerifyWrittenArchive;
};

TEST(ArchiverDamage, CheckAfterWritingReadsEveryPart) {
  TempDir dir;
  struct Case {
    const char* name;
    Kind kind;
    std::function<std::string(const std::string&)> damage;
  };
  // The damage in these rows lies in the last part or behind it, so a check that stopped early
  // would pass them.
  const Case kCases[] = {
      {"gzip without its length", Kind::Gz, [](const std::string& d) { return d.substr(0, d.size() - 4); }},
      {"gzip CRC-32 changed", Kind::Gz, [](const std::string& d) { return Flip(d, d.size() - 8); }},
      {"bzip2 last stream changed", Kind::Bz2,
       [](const std::string& d) { return Flip(d, d.size() - 2); }},
      {"zip last entry's CRC-32 changed", Kind::Zip, ZipWrongCrc},
      {"zip last entry one byte short", Kind::Zip, ZipWrongSize},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string good = MakeArchive(dir, c.kind, false);
    const CStr path(dir.file("arc").c_str());
    // Used once on the good archive and once on the damaged one under the same path.
    // VerifyWrittenArchive is called without an object, so the check depends on the file and not
    // on the state of the archiver that wrote it.
    auto verify = [&] {
      if (c.kind == Kind::Zip) Probe<TZipArchiver>::VerifyWrittenArchive(path);
      if (c.kind == Kind::Gz) Probe<TGzArchiver>::VerifyWrittenArchive(path);
      if (c.kind == Kind::Bz2) Probe<TBz2Archiver>::VerifyWrittenArchive(path);
    };
    verify();  // the good archive passes
    WriteWholeFile(dir.file("arc"), c.damage(good));
    const OVException e = ExpectFailure(verify);
    EXPECT_EQ(e.GetCode(), xFileDecompressFailed);
    // rfind with position 0 looks at the start of the text and nowhere else, so this asks whether
    // the text begins with the prefix; the cause that follows it differs by kind.
    EXPECT_EQ(ErrorDetails(e).rfind("Failed to verify newly created archive \"" + dir.file("arc") + "\": ", 0), 0u)
        << ErrorDetails(e);
  }
}

// ---- Failures of TamberArk ---------------------------------------------------

TEST(ArchiverErrors, UnknownKindIsRefusedAndLeavesNoFile) {
  TempDir dir;
  // Besides a wrong text, these stop partway through a known signature: "P" and "PX" for zip, 0x1F
  // alone for gzip, "BZ" without its "h" for bzip2, and a file with nothing in it.
  const std::string kHeaders[] = {"XYZW and more", "P", "", std::string("\x1f", 1), "BZ", "PX"};
  for (const std::string& header : kHeaders) {
    SCOPED_TRACE(header);
    WriteWholeFile(dir.file("arc"), header);
    const OVException e = ExpectFailure([&] { UnArchive(dir.file("arc"), dir.file("out")); });
    EXPECT_EQ(e.GetCode(), xFileDecompressFailed);
    EXPECT_EQ(ErrorDetails(e), "Failed to read compressed local backup database (unknown compression type): " +
                              dir.file("arc"));
    // The first frame is UnArchive itself: the kind is refused before an archiver is asked to open
    // the file.
    EXPECT_EQ(e.GetFirstFrame().function, CStr("TamberArk::UnArchive"));
    EXPECT_FALSE(Exists(dir.file("out")));
  }
  // A missing archive reads as no header at all.
  const OVException e = ExpectFailure([&] { UnArchive(dir.file("missing"), dir.file("out")); });
  EXPECT_EQ(e.GetCode(), xFileDecompressFailed);
  EXPECT_FALSE(Exists(dir.file("out")));
}

TEST(ArchiverErrors, DestinationThatCannotBeCreated) {
  TempDir dir;
  int64 counter = 0;
  WriteWholeFile(dir.file("src"), "abc");
  ArchiveWith(Kind::Gz, dir.file("src"), dir.file("arc"), counter, PartSize::Auto);
  // The folders above the target do not exist, and UnArchive does not create them.
  const std::string dest = dir.file("no/such/folder/db");
  const OVException e = ExpectFailure([&] { UnArchive(dir.file("arc"), dest); });
  EXPECT_EQ(e.GetCode(), xFileOpenFailed);
  EXPECT_EQ(ErrorDetails(e), "Failed to open local backup database for write " + dest +
                            ": No such file or directory (2)");
}

TEST(ArchiverErrors, ArgumentChecks) {
  TempDir dir;
  WriteWholeFile(dir.file("src"), "abc");
  struct Case {
    std::string src, dst;
    int partSize;
    const char* message;
  };
  // The detail text is the failed condition as written in the code. -3 is below PartSize::Auto; 0
  // gets past that check and is stopped by the next one. An empty name on either side fails the
  // same condition.
  const Case kCases[] = {
      {dir.file("src"), dir.file("arc"), -3, "partSize >= PartSize::Auto"},
      {dir.file("src"), dir.file("arc"), 0, "partSize != 0"},
      {"", dir.file("arc"), PartSize::Auto, "srcFilename.NotEmpty() && destFilename.NotEmpty()"},
      {dir.file("src"), "", PartSize::Auto, "srcFilename.NotEmpty() && destFilename.NotEmpty()"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    int64 counter = 0;
    const OVException e = ExpectFailure([&] { ArchiveWith(Kind::Gz, c.src, c.dst, counter, c.partSize); });
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_EQ(ErrorDetails(e), c.message);
    EXPECT_EQ(e.GetFirstFrame().function, CStr("TamberArk::Archive"));
    // The checks come before the work, so a refused call leaves the caller's counter alone.
    EXPECT_EQ(counter, 0);
  }
}

TEST(ArchiverErrors, MissingSourceDeletesTheArchivePath) {
  TempDir dir;
  for (Kind kind : {Kind::Zip, Kind::Gz, Kind::Bz2}) {
    SCOPED_TRACE(KindName(kind));
    // An older file at the archive path does not survive a failed call either, so a caller that
    // wants to keep it must pack to another name.
    WriteWholeFile(dir.file("arc"), "old");
    int64 counter = 0;
    const OVException e = ExpectFailure([&] { ArchiveWith(kind, dir.file("missing"), dir.file("arc"), counter, PartSize::Auto); });
    EXPECT_EQ(e.GetCode(), xFileOpenFailed);
    EXPECT_EQ(ErrorDetails(e), "Failed to open local file for reading \"" + dir.file("missing") +
                              "\": No such file or directory (2)");
    EXPECT_FALSE(Exists(dir.file("arc")));
  }
}

// Names the file for ShrinkingGz to cut, since Archive creates that object itself and passes it no
// such path.
std::string g_shrinkPath;

// Cuts the source down to 100 bytes once the first part is written, as a
// file that another program truncates meanwhile.
class ShrinkingGz : public TGzArchiver {
 public:
  void Write(const void* data, int64 length) override {
    // The part is written before the source is cut, so the failure comes from the next read and
    // not from this write. Later calls would cut to the same 100 bytes again.
    TGzArchiver::Write(data, length);
    ASSERT_EQ(truncate(g_shrinkPath.c_str(), 100), 0);
  }
};

TEST(ArchiverErrors, SourceThatShrinksFailsAndLeavesNoArchive) {
  TempDir dir;
  g_shrinkPath = dir.file("src");
  WriteWholeFile(g_shrinkPath, MakeData(10000, 41));
  int64 counter = 0;
  const OVException e = ExpectFailure([&] {
    TamberArk::Archive<ShrinkingGz>(CStr(g_shrinkPath.c_str()), CStr(dir.file("arc").c_str()), counter,
                                    PartSize::Auto);
  });
  EXPECT_EQ(e.GetCode(), xFileReadFailed);
  // The size of 10000 was taken before the cut. The first 4096 bytes had been read by then, and at
  // that position the file of 100 bytes has nothing more to give.
  EXPECT_EQ(ErrorDetails(e), "Failed to read entire file while compressing it \"" + g_shrinkPath +
                            "\": 4096 / 10000)");
  EXPECT_TRUE(HasFrame(e, "TamberArk::Archive"));
  EXPECT_FALSE(Exists(dir.file("arc")));
}

TEST(ArchiverErrors, GzipPathTooLongForItsBuffer) {
  TempDir dir;
  // 1023 UTF-16 units fit with the terminator; 1024 do not.
  std::string fits = dir.path() + "/";
  // Both names start from the same folder path, so their lengths differ by exactly one character.
  std::string tooLong = fits;
  while (fits.size() < 1023) fits += 'a';
  while (tooLong.size() < 1024) tooLong += 'a';
  TGzArchiver gz;
  const OVException e = ExpectFailure([&] { gz.OpenArchive(CStr(tooLong.c_str()), ArchiveMode::Write); });
  EXPECT_EQ(e.GetCode(), xFileOpenFailed);
  EXPECT_EQ(ErrorDetails(e).rfind("Failed to open archive \"", 0), 0u);
  // A refused open leaves the archiver closed, which lets the same object be opened again just
  // below.
  EXPECT_EQ(gz.GetMode(), ArchiveMode::Closed);
  // The one that fits gets as far as the file system (whose name limit is
  // shorter), so it fails with that error instead.
  const OVException e2 = ExpectFailure([&] { gz.OpenArchive(CStr(fits.c_str()), ArchiveMode::Write); });
  EXPECT_NE(ErrorDetails(e2).find("File name too long"), std::string::npos) << ErrorDetails(e2);
}

// ---- Calling order ---------------------------------------------------------------

TEST(ArchiverState, CallingOrderIsChecked) {
  TempDir dir;
  const CStr path(dir.file("a.gz").c_str());
  TGzArchiver gz;
  gz.CloseArchive();  // closed: nothing happens
  EXPECT_EQ(gz.GetMode(), ArchiveMode::Closed);

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  char buffer[16];
  gz.OpenArchive(path, ArchiveMode::Write);
  // The rows share one open archive without a part. A refused call must leave that state as it
  // was, or the next row would report another condition.
  const Case kWriting[] = {
      {"open twice", [&] { gz.OpenArchive(path, ArchiveMode::Write); }, "this->mode == ArchiveMode::Closed"},
      {"write without part", [&] { gz.Write("x", 1); }, "isPartOpen"},
      {"close part without part", [&] { gz.ClosePart(); }, "isPartOpen"},
  };
  for (const Case& c : kWriting) {
    SCOPED_TRACE(c.name);
    const OVException e = ExpectFailure(c.call);
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_EQ(ErrorDetails(e), c.message);
  }
  gz.OpenPart();
  // The refused OpenPart does not harm the part already open: the Write after it succeeds.
  EXPECT_EQ(ErrorDetails(ExpectFailure([&] { gz.OpenPart(); })), "!isPartOpen");
  gz.Write("hello", 5);
  EXPECT_EQ(gz.GetBytesWritten(), 5);
  // Closing with the part still open closes the part first.
  gz.CloseArchive();
  EXPECT_EQ(gz.GetMode(), ArchiveMode::Closed);
  EXPECT_FALSE(gz.IsPartOpen());

  gz.OpenArchive(path, ArchiveMode::Read);
  // Opening resets the count; it was 5 after the write above.
  EXPECT_EQ(gz.GetBytesWritten(), 0);
  const OVException e = ExpectFailure([&] { gz.OpenPart(); });
  EXPECT_EQ(ErrorDetails(e), "mode == ArchiveMode::Write");
  // The check lives in the helper of the base class, so that is the first frame; the archiver's
  // own method follows further along the chain.
  EXPECT_EQ(e.GetFirstFrame().function, CStr("TArchiverBase::OpenPartHelper"));
  EXPECT_TRUE(HasFrame(e, "TGzArchiver::OpenPart"));
  // The buffer holds 16 bytes but the archive has 5, so a short count is a normal answer and the
  // end is told by the 0 that follows.
  EXPECT_EQ(gz.Read(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(gz.Read(buffer, sizeof buffer), 0);
  gz.CloseArchive();
  gz.CloseArchive();
  EXPECT_EQ(gz.GetMode(), ArchiveMode::Closed);
}

// The read and close checks every archiver shares, including the two broken
// states (closed with a handle, open without one) that no calling order can
// reach: they are made here by hand. The handle is put back afterwards so
// that the destructor releases it.
template <class Archiver>
struct StateProbe : Archiver {
  // this-> is needed because the base class depends on the template argument, and its members are
  // not found by a bare name. Both methods return references so that the test can write the
  // fields.
  void*& Handle() { return this->archiveFileHandle; }
  ArchiveMode& Mode() { return this->mode; }
};

template <class Archiver>
void CheckSharedReadAndCloseChecks(const std::string& path, const char* name) {
  // Frames carry the class name as text, which the template cannot derive from Archiver, so the
  // caller must pass a name that matches the type.
  const std::string readFrame = std::string(name) + "::Read";
  const std::string closeFrame = std::string(name) + "::CloseArchive";
  StateProbe<Archiver> a;
  char buffer[8];
  // Not opened yet: the mode check comes first, so the missing handle is not touched.
  OVException e = ExpectFailure([&] { a.Read(buffer, sizeof buffer); });
  EXPECT_EQ(ErrorDetails(e), "mode == ArchiveMode::Read");
  EXPECT_EQ(e.GetFirstFrame().function, CStr("TArchiverBase::ReadHelper"));
  EXPECT_TRUE(HasFrame(e, readFrame.c_str()));

  a.OpenArchive(CStr(path.c_str()), ArchiveMode::Write);
  EXPECT_EQ(ErrorDetails(ExpectFailure([&] { a.Read(buffer, sizeof buffer); })), "mode == ArchiveMode::Read");

  void* const handle = a.Handle();
  // First broken state: marked closed while the archive is still held. The refusal must neither
  // release nor forget the handle, which is compared below.
  a.Mode() = ArchiveMode::Closed;
  e = ExpectFailure([&] { a.CloseArchive(); });
  EXPECT_EQ(e.GetCode(), xAssertFailed);
  EXPECT_EQ(ErrorDetails(e), "!archiveFileHandle");
  EXPECT_TRUE(HasFrame(e, closeFrame.c_str()));
  EXPECT_EQ(a.Handle(), handle);

  a.Mode() = ArchiveMode::Write;
  // Second broken state: marked open for writing with no handle. The local copy is now the one
  // reference to the open archive.
  a.Handle() = nullptr;
  e = ExpectFailure([&] { a.CloseArchive(); });
  EXPECT_EQ(ErrorDetails(e), "archiveFileHandle");
  EXPECT_TRUE(HasFrame(e, closeFrame.c_str()));
  // Broken or not, the archiver is closed afterwards.
  EXPECT_EQ(a.GetMode(), ArchiveMode::Closed);

  a.Handle() = handle;
  // Handle and mode go back together; the handle with the mode still closed would be the first
  // broken state again.
  a.Mode() = ArchiveMode::Write;
}

TEST(ArchiverState, ReadAndCloseChecksAreSharedByEveryArchiver) {
  TempDir dir;
  CheckSharedReadAndCloseChecks<TZipArchiver>(dir.file("a.zip"), "TZipArchiver");
  CheckSharedReadAndCloseChecks<TGzArchiver>(dir.file("a.gz"), "TGzArchiver");
  CheckSharedReadAndCloseChecks<TBz2Archiver>(dir.file("a.bz2"), "TBz2Archiver");
}

// A part that cannot be closed while the archive is being closed is reported
// to the debug log, not thrown: the archive is still finished and closed.
class PartCloseFails : public TGzArchiver {
 public:
  void ClosePart() override {
    // The base really finishes the part before the error is thrown, so the three bytes are in the
    // archive and can be read back.
    TGzArchiver::ClosePart();
    OV_THROW(xFileWriteFailed, "part close failed");
  }
};

TEST(ArchiverState, ClosingArchiveSwallowsAFailedPartClose) {
  TempDir dir;
  PartCloseFails gz;
  gz.OpenArchive(CStr(dir.file("a.gz").c_str()), ArchiveMode::Write);
  gz.OpenPart();
  gz.Write("abc", 3);
  // CloseArchive finds the part open and calls the overridden ClosePart; its error must not stop
  // the archive from being finished.
  gz.CloseArchive();
  EXPECT_EQ(gz.GetMode(), ArchiveMode::Closed);
  EXPECT_FALSE(gz.IsPartOpen());
  TGzArchiver reader;
  reader.OpenArchive(CStr(dir.file("a.gz").c_str()), ArchiveMode::Read);
  char buffer[8];
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 3);
  reader.CloseArchive();
}

TEST(ArchiverState, EveryArchiverCanBeOpenedAgainAfterClosing) {
  TempDir dir;
  for (Kind kind : {Kind::Zip, Kind::Gz, Kind::Bz2}) {
    SCOPED_TRACE(KindName(kind));
    std::unique_ptr<TArchiverBase> a;
    if (kind == Kind::Zip) a = std::make_unique<TZipArchiver>();
    if (kind == Kind::Gz) a = std::make_unique<TGzArchiver>();
    if (kind == Kind::Bz2) a = std::make_unique<TBz2Archiver>();
    // The second round uses the same object for a full write and read, so state left over from the
    // first would show. The text and file name differ by round, so reading the wrong file would
    // show too.
    for (int round = 0; round < 2; ++round) {
      const std::string text = "round " + std::to_string(round);
      const CStr path(dir.file("a" + std::to_string(round)).c_str());
      a->OpenArchive(path, ArchiveMode::Write);
      // One part per character: "round 0" makes seven parts of one byte, and the reader must join
      // them again with a buffer of four.
      for (char c : text) {
        a->OpenPart();
        a->Write(&c, 1);
        a->ClosePart();
      }
      a->CloseArchive();
      a->OpenArchive(path, ArchiveMode::Read);
      std::string got;
      char buffer[4];
      int64 n;
      while ((n = a->Read(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
      a->CloseArchive();
      EXPECT_EQ(got, text);
      // Opening a read archive that is open is refused; the open one stays.
      if (round == 1) {
        a->OpenArchive(path, ArchiveMode::Read);
        EXPECT_EQ(ErrorDetails(ExpectFailure([&] { a->OpenArchive(path, ArchiveMode::Read); })),
                  "this->mode == ArchiveMode::Closed");
        EXPECT_EQ(a->GetMode(), ArchiveMode::Read);
        a->CloseArchive();
      }
    }
  }
}

// minizip cannot open a zip without entries (it never finds a directory end
// at offset 0), so such an archive fails its check, and the archiver is
// closed all the same.
TEST(ArchiverState, ZipWithoutEntriesFailsItsCheck) {
  TempDir dir;
  const CStr path(dir.file("empty.zip").c_str());
  TZipArchiver zip;
  zip.OpenArchive(path, ArchiveMode::Write);
  const OVException e = ExpectFailure([&] { zip.CloseArchive(); });
  EXPECT_EQ(e.GetCode(), xFileDecompressFailed);
  EXPECT_EQ(ErrorDetails(e).rfind("Failed to verify newly created archive \"" + dir.file("empty.zip") + "\"", 0), 0u);
  EXPECT_TRUE(HasFrame(e, "TZipArchiver::CloseArchive"));
  EXPECT_EQ(zip.GetMode(), ArchiveMode::Closed);
  // The failed check still left the archiver closed, so this second call does nothing and must not
  // throw.
  zip.CloseArchive();
}

TEST(ArchiverState, ZipPartNamesFollowTheBytesWritten) {
  if (!testenv::HaveTool("unzip")) GTEST_SKIP() << "unzip not installed";
  TempDir dir;
  const CStr path(dir.file("a.zip").c_str());
  TZipArchiver zip;
  zip.OpenArchive(path, ArchiveMode::Write);
  // The caller picks the parts here, with no part size given. The second entry's name can come
  // only from the 123456 bytes already written.
  const std::string big(123456, 'x');
  for (int i = 0; i < 2; ++i) {
    zip.OpenPart();
    zip.Write(big.data(), static_cast<int64>(big.size()));
    zip.ClosePart();
  }
  zip.CloseArchive();
  EXPECT_EQ(RunCommand("unzip -Z1 " + ShellQuote(dir.file("a.zip"))).output, "0000000000\n0000123456\n");
}

}  // namespace
