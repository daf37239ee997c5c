/*
 * Checks zlib compression of CStr buffers and the writing of a one-entry zip archive, with
 * Python's zlib and the unzip tool as outside judges where they are installed. Test data goes from
 * std::string to CStr through FromStd and back through ToStd. Failing calls run inside
 * ExpectFailure, which hands back the OVException for checks on code, message and stack frames.
 * Two inputs, a stream with a preset dictionary and a very large run of zeros, are built directly
 * with the zlib API.
 */
#include "foundation/archive/TamberZipUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ErrorDetails;
using testenv::ExpectFailure;
using testenv::ReadWholeFile;
using testenv::RunCommand;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::FromStd;
using testenv::ToStd;
using testenv::WriteWholeFile;

// The fixed seed gives the same bytes on every run. Such data hardly compresses, so its deflated
// form stays about as long as the input.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Appends whole numbered lines until the size is reached, then cuts the last one, so the result
// has exactly the requested length. The test of the output limit relies on this: Text(1000)
// expands to 1000 bytes, not about 1000.
std::string Text(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "<value><int>" + std::to_string(i) + "</int></value>\n";
  s.resize(size);
  return s;
}

// ---- DeflateCStr / InflateCStr ----------------------------------------------

TEST(DeflateCStr, RoundTripKeepsEveryByte) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"zero bytes inside", std::string("a\0b\0\0c", 6)},
      {"text over several steps", Text(900000)},
      {"random", RandomBytes(1 << 20, 1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CStr deflated = DeflateCStr(FromStd(c.data));
    ASSERT_GE(deflated.Len(), 2);
    // zlib header of the default level.
    EXPECT_EQ(static_cast<unsigned char>(deflated[0]), 0x78);
    // The two bytes read as 0x789C = 30876 = 31 * 996, and a zlib header must be a multiple of 31.
    // The top two bits of 0x9C are 10, the mark of the default level; levels 1 or 9 would give
    // another byte here.
    EXPECT_EQ(static_cast<unsigned char>(deflated[1]), 0x9C);
    EXPECT_TRUE(ToStd(InflateCStr(deflated)) == c.data);
  }
}

TEST(DeflateCStr, PythonReadsOursAndWeReadPythons) {
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  TempDir dir;
  const std::string data = Text(300000) + RandomBytes(5000, 2);
  WriteWholeFile(dir.file("plain"), data);
  WriteWholeFile(dir.file("ours.z"), ToStd(DeflateCStr(FromStd(data))));
  const std::string script =
      "import sys, zlib\n"
      "d = sys.argv[1]\n"
      "open(d + '/back', 'wb').write(zlib.decompress(open(d + '/ours.z', 'rb').read()))\n"
      "plain = open(d + '/plain', 'rb').read()\n"
      "open(d + '/py1.z', 'wb').write(zlib.compress(plain, 1))\n"
      "open(d + '/py9.z', 'wb').write(zlib.compress(plain, 9))\n";
  WriteWholeFile(dir.file("s.py"), script);
  ASSERT_EQ(RunCommand("python3 " + ShellQuote(dir.file("s.py")) + " " + ShellQuote(dir.path())).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(dir.file("back")) == data);
  for (const char* name : {"py1.z", "py9.z"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ToStd(InflateCStr(FromStd(ReadWholeFile(dir.file(name))))) == data);
  }
}

TEST(InflateCStr, RefusesWhatIsNotOneWholeZlibStream) {
  const std::string good = ToStd(DeflateCStr(FromStd(Text(200000))));
  std::string badCheck = good;
  // Flips one bit in the last byte of the stored Adler-32. The deflated data before it stays
  // intact, so only the comparison of checksums can refuse this stream.
  badCheck.back() = static_cast<char>(badCheck.back() ^ 1);
  // A stream that asks for a preset dictionary (FDICT set in its header).
  std::string dictionary;
  {
    z_stream s = {};
    deflateInit(&s, Z_DEFAULT_COMPRESSION);
    // Has to come after deflateInit and before the first deflate call, as the dictionary's
    // checksum is written into the stream header.
    deflateSetDictionary(&s, reinterpret_cast<const Bytef*>("value"), 5);
    std::string in = "value value value";
    std::string out(256, '\0');
    s.next_in = reinterpret_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    // One call finishes the stream: 17 input bytes fit easily into 256 bytes of output, so no loop
    // is needed.
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    dictionary = out;
  }
  struct Case {
    const char* name;
    std::string data;
    int result;
  };
  // The plain text fails at its header: 'h' and 'e' form 0x6865 = 26725, which leaves 3 when
  // divided by 31. Cut streams hold no wrong byte but run out of input, which is Z_BUF_ERROR, even
  // if only the checksum is missing.
  const Case kCases[] = {
      {"not a zlib stream", "hello world, plainly", Z_DATA_ERROR},
      {"Adler-32 changed", badCheck, Z_DATA_ERROR},
      {"needs a dictionary", dictionary, Z_NEED_DICT},
      {"empty", "", Z_BUF_ERROR},
      {"header only", good.substr(0, 2), Z_BUF_ERROR},
      {"cut in half", good.substr(0, good.size() / 2), Z_BUF_ERROR},
      {"without its Adler-32", good.substr(0, good.size() - 4), Z_BUF_ERROR},
      {"last byte missing", good.substr(0, good.size() - 1), Z_BUF_ERROR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const OVException e = ExpectFailure([&] { InflateCStr(FromStd(c.data)); });
    EXPECT_EQ(e.GetCode(), xDeflateError);
    EXPECT_EQ(e.GetCodeString(), CStr("xDeflateError"));
    EXPECT_EQ(ErrorDetails(e), "Error deflating string: " + std::to_string(c.result));
    EXPECT_EQ(e.GetFirstFrame().function, CStr("InflateCStr"));
  }
}

// 200 MiB of zeros, deflated in pieces: about 200 KB of input.
std::string DeflateBomb() {
  z_stream s = {};
  deflateInit(&s, 9);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[65536];
  for (int i = 0; i < 200; ++i) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    s.avail_in = static_cast<uInt>(zeros.size());
    // Only the last of the 200 rounds may finish the stream; Z_FINISH in an earlier one would end
    // it there.
    const int flush = i == 199 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean that zlib holds more output, so the call repeats until
    // some room is left. Moving on earlier could lose input not yet consumed, because next_in is
    // set anew in each round.
    do {
      s.next_out = reinterpret_cast<Bytef*>(buffer);
      s.avail_out = sizeof buffer;
      deflate(&s, flush);
      out.append(buffer, sizeof buffer - s.avail_out);
    } while (s.avail_out == 0);
  }
  deflateEnd(&s);
  return out;
}

TEST(InflateCStr, OutputIsCapped) {
  const std::string bomb = DeflateBomb();
  ASSERT_LT(bomb.size(), 1u << 20);
  // No limit is passed here, so the default applies: 67108864 = 64 * 1024 * 1024, well below the
  // 200 MiB this stream expands to.
  const OVException e = ExpectFailure([&] { InflateCStr(FromStd(bomb)); });
  EXPECT_EQ(e.GetCode(), xDeflateError);
  EXPECT_EQ(ErrorDetails(e), "Error deflating string: expanded data exceeds 67108864 bytes");

  const OVException small = ExpectFailure([&] { InflateCStr(FromStd(bomb), 1 << 20); });
  EXPECT_EQ(ErrorDetails(small), "Error deflating string: expanded data exceeds 1048576 bytes");

  // The limit itself is allowed.
  const CStr exact = DeflateCStr(FromStd(Text(1000)));
  EXPECT_EQ(InflateCStr(exact, 1000).Len(), 1000);
  EXPECT_EQ(ErrorDetails(ExpectFailure([&] { InflateCStr(exact, 999); })),
            "Error deflating string: expanded data exceeds 999 bytes");
  EXPECT_EQ(InflateCStr(DeflateCStr(CStr()), 0).Len(), 0);
}

// ---- ZipSingleFile ---------------------------------------------------------------

TEST(ZipSingleFile, StoresTheLogWithLfLineEnds) {
  if (!testenv::HaveTool("unzip")) GTEST_SKIP() << "unzip not installed";
  TempDir dir;
  // CR LF pairs, one split over the 1024-byte reads, a lone CR, a CR CR LF
  // and a CR at the very end.
  std::string crlf = "date,file,size\r\n";
  while (crlf.size() < 1023) crlf += 'x';
  // The filler ends at index 1022, so this CR lands at index 1023 and its LF at 1024, the first
  // byte of the second read.
  crlf += "\r\nline two\rstill two\r\r\nlast\r";
  std::string lf;
  for (size_t i = 0; i < crlf.size(); ++i) {
    // Drops a CR only when an LF follows directly. CR CR LF thus becomes CR LF, and the test of i
    // + 1 keeps the CR at the very end.
    if (crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n') continue;
    lf += crlf[i];
  }
  ASSERT_EQ(crlf[1023], '\r');
  WriteWholeFile(dir.file("backup-1.csv"), crlf);
  const std::string zip = dir.file("report.zip");
  WriteWholeFile(zip, "an older file");
  EXPECT_EQ(ZipSingleFile(dir.file("backup-1.csv").c_str(), "backup.csv", zip.c_str(),
                          "backup log file for reporting"),
            0);
  EXPECT_EQ(RunCommand("unzip -tqq " + ShellQuote(zip)).exitCode, 0);
  EXPECT_EQ(RunCommand("unzip -Z1 " + ShellQuote(zip)).output, "backup.csv\n");
  EXPECT_TRUE(RunCommand("unzip -p " + ShellQuote(zip)).output == lf);
  EXPECT_NE(RunCommand("unzip -z " + ShellQuote(zip)).output.find("\nNo Comment"), std::string::npos);
  EXPECT_NE(RunCommand("unzip -v " + ShellQuote(zip)).output.find("Defl:X"), std::string::npos);
}

TEST(ZipSingleFile, FailuresLeaveNoZipFile) {
  TempDir dir;
  const std::string zip = dir.file("report.zip");
  const OVException missing = ExpectFailure([&] {
    ZipSingleFile(dir.file("missing.csv").c_str(), "backup.csv", zip.c_str(), "backup log file for reporting");
  });
  EXPECT_EQ(missing.GetCode(), xFileOpenFailed);
  EXPECT_EQ(ErrorDetails(missing), "Error opening backup log file for reporting");
  bool located = false;
  for (const OVStackFrame* f = &missing.GetFirstFrame(); f; f = f->next)
    located = located || f->function.Equals("ZipSingleFile");
  EXPECT_TRUE(located);
  EXPECT_NE(access(zip.c_str(), F_OK), 0);

  // The source exists this time, so the failure comes from creating the target. That message names
  // the target path, while the one for the missing source carries only the description.
  const std::string nowhere = dir.file("no/such/folder/report.zip");
  WriteWholeFile(dir.file("log.csv"), "a\r\n");
  const OVException create = ExpectFailure([&] {
    ZipSingleFile(dir.file("log.csv").c_str(), "backup.csv", nowhere.c_str(), "backup log file for reporting");
  });
  EXPECT_EQ(create.GetCode(), xFileOpenFailed);
  EXPECT_EQ(ErrorDetails(create), "Error creating compressed backup log file for reporting: " + nowhere);
}

}  // namespace
