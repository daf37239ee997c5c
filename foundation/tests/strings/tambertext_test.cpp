#include "foundation/strings/TamberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::HaveTool;
using testenv::RunCommand;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::WriteWholeFile;

using testenv::ToStd;

std::string RandomBytes(std::mt19937& rng, int length, int lo = 0, int hi = 255) {
  std::uniform_int_distribution<int> byte(lo, hi);
  std::string s(length, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

std::string HexOf(const std::string& s) { return ToStd(HexEncode(s.data(), static_cast<int>(s.size()))); }

std::string EncodeStd(const std::string& s) {
  return ToStd(Base64EncodeToCStr(s.data(), static_cast<int>(s.size()), '=', '+', '/'));
}
std::string EncodeNameSafe(const std::string& s) {
  return ToStd(Base64EncodeToCStr(s.data(), static_cast<int>(s.size()), '_', '[', ']'));
}

// Runs a python3 program that reads hex lines from a file and prints one
// line per input line; skips the calling test when python3 is missing.
std::vector<std::string> PythonPerLine(const std::string& program, const std::vector<std::string>& lines) {
  TempDir dir;
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  WriteWholeFile(dir.file("in.txt"), input);
  WriteWholeFile(dir.file("prog.py"), program);
  auto r = RunCommand("python3 " + ShellQuote(dir.file("prog.py")) + " " + ShellQuote(dir.file("in.txt")));
  EXPECT_EQ(0, r.exitCode) << r.output;
  std::vector<std::string> out;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t nl = r.output.find('\n', start);
    if (nl == std::string::npos) nl = r.output.size();
    out.push_back(r.output.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// ---- Base64 -------------------------------------------------------------------

TEST(Base64, KnownAnswers) {
  struct Case {
    const char* input;
    const char* standard;
    const char* nameSafe;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"a", "YQ==", "YQ__"},
      {"ab", "YWI=", "YWI_"},
      {"abc", "YWJj", "YWJj"},
      {"\xfb\xff\xbf", "+/+/", "[][]"},
      {"\xfb\xef", "++8=", "[[8_"},
  };
  for (const Case& c : kCases) {
    std::string in = c.input;
    EXPECT_EQ(c.standard, EncodeStd(in)) << c.input;
    EXPECT_EQ(c.nameSafe, EncodeNameSafe(in)) << c.input;
  }
  // The raw form writes a terminator after exactly ceil(n/3)*4 characters.
  char out[9];
  memset(out, 'x', sizeof out);
  EXPECT_EQ(out, Base64Encode("abcd", 4, out, '=', '+', '/'));
  EXPECT_STREQ("YWJjZA==", out);
  EXPECT_EQ(8, Base64EncodedSize(4));
}

TEST(Base64, DecodeAcceptsBothAlphabetsAndPadding) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case kCases[] = {
      {"YWI=", "ab"},   {"YWI_", "ab"},   {"YQ==", "a"},        {"YQ__", "a"},
      {"YWJj", "abc"},  {"+/+/", "\xfb\xff\xbf"}, {"[][]", "\xfb\xff\xbf"}, {"+]+/", "\xfb\xff\xbf"},
      {"YWJjZ", "abc"},  // characters beyond the last whole group are ignored
      {"A\nBC", std::string("\x00\x00\x42", 3)},  // a line break counts as value 0
  };
  for (const Case& c : kCases) {
    CStr decoded = Base64DecodeToCStr(c.text);
    EXPECT_EQ(c.bytes, ToStd(decoded)) << c.text;
  }
  // Only the last two characters count as padding: a pad inside the text is
  // value 0 and the groups after it are still read.
  const CStr inner = Base64DecodeToCStr("YQ==YWJj");
  EXPECT_EQ(std::string("a\0\0abc", 6), ToStd(inner));
  unsigned char out[8] = {0xAA, 0xAA};
  EXPECT_EQ(2, Base64Decode("YWI=", out));
  EXPECT_EQ('a', out[0]);
  EXPECT_EQ('b', out[1]);
  // Fewer than four characters: nothing decoded, a 0 byte written.
  out[0] = 0xAA;
  EXPECT_EQ(0, Base64Decode("YWI", out));
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(0, Base64DecodeToCStr("YWI").Len());
  EXPECT_EQ(0, Base64DecodeToCStr(nullptr).Len());
}

TEST(Base64, DecodedStringKeepsZeroBytesAndLength) {
  const std::string bytes("\x00\x01\x00\xff\x00", 5);
  CStr decoded = Base64DecodeToCStr(EncodeStd(bytes).c_str());
  EXPECT_EQ(5, decoded.Len());
  EXPECT_EQ(bytes, ToStd(decoded));
  EXPECT_EQ(0, decoded.GetAt(5));  // still terminated
}

TEST(Base64, RandomBytesRoundTripInBothAlphabets) {
  std::mt19937 rng(1234);
  for (int length = 0; length < 200; ++length) {
    const std::string bytes = RandomBytes(rng, length);
    const std::string standard = EncodeStd(bytes);
    const std::string nameSafe = EncodeNameSafe(bytes);
    EXPECT_EQ(bytes, ToStd(Base64DecodeToCStr(standard.c_str()))) << length;
    EXPECT_EQ(bytes, ToStd(Base64DecodeToCStr(nameSafe.c_str()))) << length;
    EXPECT_EQ(std::string::npos, nameSafe.find_first_of("+/=")) << nameSafe;
  }
}

TEST(Base64, MatchesCoreutilsBase64) {
  if (!HaveTool("base64")) GTEST_SKIP() << "base64 not installed";
  TempDir dir;
  std::mt19937 rng(99);
  for (int length : {0, 1, 2, 3, 4, 5, 57, 58, 59, 60, 255, 1000, 4099}) {
    const std::string bytes = RandomBytes(rng, length);
    const std::string file = dir.file("data.bin");
    WriteWholeFile(file, bytes);
    auto r = RunCommand("base64 -w0 " + ShellQuote(file));
    ASSERT_EQ(0, r.exitCode);
    EXPECT_EQ(r.output, EncodeStd(bytes)) << length;
    // And what the tool writes, we read.
    EXPECT_EQ(bytes, ToStd(Base64DecodeToCStr(r.output.c_str()))) << length;
    // The name-safe alphabet is the standard one with three characters swapped.
    std::string expectedSafe = r.output;
    for (char& c : expectedSafe) c = c == '+' ? '[' : c == '/' ? ']' : c == '=' ? '_' : c;
    EXPECT_EQ(expectedSafe, EncodeNameSafe(bytes)) << length;
  }
}

// ---- Hexadecimal ----------------------------------------------------------------

TEST(Hex, KnownAnswers) {
  const unsigned char bytes[] = {0x00, 0xAB};
  EXPECT_EQ("00ab", ToStd(HexEncode(bytes, 2)));
  EXPECT_EQ("00ab", ToStd(HexEncodeBytes(bytes, 2)));
  EXPECT_EQ("", ToStd(HexEncode(bytes, 0)));

  struct Case {
    const char* text;
    int result;
    std::string bytes;
  };
  const Case kCases[] = {
      {"00AB", 2, std::string("\x00\xab", 2)},
      {"00ab", 2, std::string("\x00\xab", 2)},
      {"fF1", 1, "\xff"},        // an odd last digit is not converted
      {"zz9g", 2, std::string("\x00\x90", 2)},  // foreign characters count as 0
      {"", 0, ""},
  };
  for (const Case& c : kCases) {
    unsigned char out[8];
    memset(out, 0x5A, sizeof out);
    ASSERT_EQ(c.result, HexToBytes(c.text, out)) << c.text;
    EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), c.result)) << c.text;
    EXPECT_EQ(0x5A, out[c.result]) << "wrote past the pairs for " << c.text;
  }
}

TEST(Hex, MatchesXxdAndOd) {
  const bool haveXxd = HaveTool("xxd");
  const bool haveOd = HaveTool("od");
  if (!haveXxd && !haveOd) GTEST_SKIP() << "neither xxd nor od installed";
  TempDir dir;
  std::mt19937 rng(7);
  for (int length : {1, 2, 31, 32, 33, 300}) {
    const std::string bytes = RandomBytes(rng, length);
    WriteWholeFile(dir.file("d.bin"), bytes);
    const std::string ours = HexOf(bytes);
    if (haveXxd) {
      auto r = RunCommand("(xxd -p " + ShellQuote(dir.file("d.bin")) + " | tr -d '\\n')");
      EXPECT_EQ(r.output, ours) << length;
    }
    if (haveOd) {
      auto r = RunCommand("(od -An -v -tx1 " + ShellQuote(dir.file("d.bin")) + " | tr -d ' \\n')");
      EXPECT_EQ(r.output, ours) << length;
    }
    std::string back(bytes.size(), '\0');
    std::string upper = ours;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(length, HexToBytes(upper.c_str(), back.data()));
    EXPECT_EQ(bytes, back);
  }
}

// ---- URL encoding -----------------------------------------------------------------

TEST(URLEncoding, KnownAnswers) {
  struct Case {
    const char* text;
    bool formSpaces;
    bool encodeSlash;
    const char* expected;
  };
  const Case kCases[] = {
      {"a b/c", true, true, "a+b%2fc"},
      {"a b/c", false, false, "a%20b/c"},
      {"a b/c", true, false, "a+b/c"},
      {"a+b", true, true, "a%2bb"},
      {"AZaz09-_.!~*'()", false, true, "AZaz09-_.!~*'()"},
      {"\xc3\xa9?&=#%", false, true, "%c3%a9%3f%26%3d%23%25"},
      {"", true, true, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, ToStd(URLEncode(c.text, c.formSpaces, c.encodeSlash, kURLSafeCharacters)))
        << c.text;
  }
  EXPECT_EQ("", ToStd(URLEncode(nullptr, true, true, kURLSafeCharacters)));
  // Without a safe set only the slash rule and the space rule copy anything.
  EXPECT_EQ("%61/+", ToStd(URLEncode("a/ ", true, false, nullptr)));
}

TEST(URLEncoding, DecodeKnownAnswers) {
  struct Case {
    const char* text;
    bool formSpaces;
    std::string expected;
  };
  const Case kCases[] = {
      {"a%2Fb+c", true, "a/b c"},
      {"a%2Fb+c", false, "a/b+c"},
      {"abc%", true, "abc"},
      {"abc%4", true, "abc"},    // fewer than two characters: the rest is dropped
      {"abc%41%", true, "abcA"},
      {"%zz!", true, std::string("\0!", 2)},  // foreign digits count as 0
      {"%e2%82%AC", false, "\xe2\x82\xac"},
      {"", true, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, ToStd(URLDecode(c.text, c.formSpaces))) << c.text;
  }
  EXPECT_EQ(0, URLDecode(nullptr, true).Len());
}

TEST(URLEncoding, MatchesPythonQuoteWithTheSafeSet) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  std::mt19937 rng(42);
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) texts.push_back(RandomBytes(rng, 1 + i % 40, 1, 255));
  texts.push_back("a b/c d+e");
  texts.push_back("/leading/and trailing/ ");
  std::vector<std::string> hexLines;
  for (const auto& t : texts) hexLines.push_back(HexOf(t));
  // Python's always-safe set is letters, digits and "_.-~"; the remaining
  // characters of ours are added. Python writes upper-case digits.
  const std::string program = R"(
import sys, re, urllib.parse
low = lambda s: re.sub('%[0-9A-F]{2}', lambda m: m.group(0).lower(), s)
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    for form in (False, True):
        for slash in (False, True):
            safe = "!*'()~" + ("" if slash else "/")
            q = urllib.parse.quote_plus(b, safe=safe) if form else urllib.parse.quote(b, safe=safe)
            print(low(q))
)";
  const auto expected = PythonPerLine(program, hexLines);
  ASSERT_EQ(texts.size() * 4, expected.size());
  size_t k = 0;
  for (const auto& t : texts) {
    for (bool form : {false, true}) {
      for (bool slash : {false, true}) {
        const std::string ours = ToStd(URLEncode(t.c_str(), form, slash, kURLSafeCharacters));
        EXPECT_EQ(expected[k], ours) << HexOf(t) << " form=" << form << " slash=" << slash;
        EXPECT_EQ(t, ToStd(URLDecode(ours.c_str(), form))) << HexOf(t);
        ++k;
      }
    }
  }
}

// ---- UTF-8 ----------------------------------------------------------------------

TEST(UTF8, StrictValidation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case kCases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},
      {"\xef\xbf\xbd", true},          // U+FFFD
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xed\x9f\xbf", true},          // U+D7FF
      {"\xee\x80\x80", true},          // U+E000
      {"\xef\xbf\xbd\xef\xbf\xbc", true},
      {"\xc0\x80", false},             // overlong
      {"\xc1\xbf", false},             // overlong
      {"\xe0\x9f\xbf", false},         // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},     // overlong four-byte
      {"\xed\xa0\x80", false},         // surrogate
      {"\xed\xbf\xbf", false},         // surrogate
      {"\xef\xbf\xbf", false},         // U+FFFF
      {"\xef\xbf\xbe", false},         // U+FFFE
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},                 // stray continuation byte
      {"a\xbf", false},
      {"\xc3", false},                 // cut off by the end
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xc3\x41", false},             // lead without continuation
      {"\xe2\x28\xa1", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.valid, IsValidUTF8(c.bytes)) << HexOf(c.bytes);
  }
  EXPECT_TRUE(IsValidUTF8(nullptr));
}

TEST(UTF8, ValidationAgreesWithPythonsStrictDecoder) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  // Byte strings drawn mostly from lead and continuation bytes so that every
  // branch of the check is reached many times.
  std::mt19937 rng(2024);
  const unsigned char pool[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbe, 0xbf, 0xc0, 0xc1, 0xc2,
                                0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::uniform_int_distribution<int> pick(0, sizeof pool - 1);
  std::vector<std::string> samples;
  for (int i = 0; i < 3000; ++i) {
    std::string s(1 + i % 6, '\0');
    for (char& c : s) c = static_cast<char>(pool[pick(rng)]);
    samples.push_back(s);
  }
  std::vector<std::string> hexLines;
  for (const auto& s : samples) hexLines.push_back(HexOf(s));
  // Python accepts the noncharacters U+FFFE and U+FFFF; this check does not.
  const std::string program = R"(
import sys
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    try:
        t = b.decode('utf-8', 'strict')
        print(0 if ('\ufffe' in t or '\uffff' in t) else 1)
    except UnicodeDecodeError:
        print(0)
)";
  const auto expected = PythonPerLine(program, hexLines);
  ASSERT_EQ(samples.size(), expected.size());
  int validSeen = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(expected[i] == "1", IsValidUTF8(samples[i].c_str())) << hexLines[i];
    validSeen += expected[i] == "1";
  }
  EXPECT_GT(validSeen, 50);  // the sample reaches the valid branches too
}

TEST(UTF8, AsciiChecks) {
  EXPECT_FALSE(HasNonASCII(nullptr));
  EXPECT_TRUE(IsASCII(nullptr));
  EXPECT_FALSE(HasNonASCII("plain\x7f"));
  EXPECT_TRUE(IsASCII(""));
  EXPECT_TRUE(HasNonASCII("caf\xc3\xa9"));
  EXPECT_FALSE(IsASCII("\x80"));
}

TEST(UTF8, EncodeEveryCodeUnitLikePython) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  // Surrogates are encoded one by one, which Python calls "surrogatepass".
  const std::string program = R"(
for u in range(1, 0x10000):
    print(chr(u).encode('utf-8', 'surrogatepass').hex())
)";
  const auto expected = PythonPerLine(program, {});
  ASSERT_EQ(0xFFFFu, expected.size());
  CStr appended;
  int total = 0;
  for (unsigned u = 1; u < 0x10000; ++u) {
    char out[4];
    memset(out, 0x7E, sizeof out);
    const int n = EncodeUTF8Char(static_cast<unsigned short>(u), out);
    ASSERT_EQ(expected[u - 1], HexOf(std::string(out, n))) << std::hex << u;
    ASSERT_EQ(0, out[n]);
    total += AppendUTF8Char(static_cast<unsigned short>(u), appended);
  }
  EXPECT_EQ(total, appended.Len());
  char zero[4];
  EXPECT_EQ(1, EncodeUTF8Char(0, zero));
}

TEST(UTF8, ANSIToUTF8ReadsWindows1252WhereTheLocaleIsUTF8OrAscii) {
  // The test main leaves the "C" locale; the same stand-in applies to UTF-8
  // locales, whose codeset cannot read text that failed validation.
  EXPECT_EQ("\xc3\xa9", ToStd(ANSIToUTF8("\xe9")));
  EXPECT_EQ("caf\xc3\xa9", ToStd(ANSIToUTF8("caf\xe9")));
  EXPECT_EQ("\xe2\x82\xac", ToStd(ANSIToUTF8("\x80")));  // euro sign
  EXPECT_EQ("", ToStd(ANSIToUTF8(nullptr)));
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  // Bytes the code page leaves undefined become the C1 control of that
  // value, as the Windows conversion does; nothing is dropped.
  const std::string program = R"(
import sys
b = bytes.fromhex(open(sys.argv[1]).read().strip())
print(''.join(bytes([x]).decode('cp1252', 'ignore') or chr(x) for x in b).encode('utf-8').hex())
)";
  const auto expected = PythonPerLine(program, {HexOf(all)});
  ASSERT_FALSE(expected.empty());
  const CStr converted = ANSIToUTF8(all.c_str());
  EXPECT_EQ(expected[0], HexOf(ToStd(converted)));
  EXPECT_TRUE(IsValidUTF8(converted));
}

TEST(UTF8, ANSIToUTF8FollowsALegacyLocaleWhenOneIsSet) {
  // A Latin-1 locale built into a private folder: the conversion must use
  // the locale's own character set there, not the Windows-1252 stand-in.
  if (!HaveTool("localedef")) GTEST_SKIP() << "localedef not installed";
  TempDir dir;
  auto built = RunCommand("localedef -i en_US -f ISO-8859-1 " + ShellQuote(dir.file("en_US.ISO-8859-1")) +
                          " >/dev/null 2>&1");
  if (built.exitCode != 0) GTEST_SKIP() << "cannot build a Latin-1 locale here";
  const std::string savedLocale = setlocale(LC_CTYPE, nullptr);
  testenv::ScopedEnv locpath("LOCPATH", dir.path());
  const bool set = setlocale(LC_CTYPE, "en_US.ISO-8859-1") != nullptr;
  // In Latin-1 the byte 0x80 is the C1 control U+0080, not the euro sign.
  const std::string converted = set ? ToStd(ANSIToUTF8("\x80\xe9")) : "";
  setlocale(LC_CTYPE, savedLocale.c_str());
  ASSERT_TRUE(set);
  EXPECT_EQ("\xc2\x80\xc3\xa9", converted);
}

// ---- XML text ---------------------------------------------------------------------

TEST(XMLText, EncodeKnownAnswers) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case kCases[] = {
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
      {"x > y", "x > y"},
      {"a]]>b", "a]]&gt;b"},  // the one '>' that XML content cannot hold
      {"]>]]]>>", "]>]]]&gt;>"},
      {"it's", "it&apos;s"},
      {"a\r\nb", "a&#xA;b"},
      {"a\nb", "a&#xA;b"},
      {"a\rb", "a&#xd;b"},
      {"\r\r\n", "&#xd;&#xA;"},
      {"\t", "&#x9;"},
      // XML 1.0 forbids the other control characters even as references.
      {"\x01\x1f", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\x0b\x0c\x1b[0mb", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd[0mb"},
      {"\x08<\x7f", "\xef\xbf\xbd&lt;\x7f"},  // DEL is a legal character
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, ToStd(XMLEncode(c.text))) << c.text;
    // The document writer writes a text as it is when this says so: it must
    // answer true for every text that the encoding changes.
    EXPECT_EQ(c.expected != c.text, NeedsXMLEncoding(c.text)) << c.text;
  }
  EXPECT_EQ("", ToStd(XMLEncode(nullptr)));
}

// Every byte value in a name must leave the XML well-formed: a file name
// holding one control byte once made a whole XML-RPC answer unreadable.
TEST(XMLText, EncodedTextIsWellFormedForEveryByte) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  // What the parser gives back: the text with each forbidden control byte
  // replaced by U+FFFD, a CR LF pair as a line feed.
  std::string expected;
  for (int c = 1; c < 0x80; ++c) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      expected += "\xef\xbf\xbd";
    } else {
      expected += static_cast<char>(c);
    }
  }
  struct Case {
    std::string text;
    std::string parsed;
  };
  const Case kCases[] = {
      {all, expected},
      {"report\x01.txt", "report\xef\xbf\xbd.txt"},
      {"a\r\nb\rc", "a\nb\rc"},
      {"caf\xe9\x02", "caf\xc3\xa9\xef\xbf\xbd"},  // not UTF-8: converted first
      {"a]]>b", "a]]>b"},  // a legal file name, and an end of CDATA to XML
      {"]]>]]]>", "]]>]]]>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string encoded = ToStd(XMLEncode(c.text.c_str()));
    const std::string xml = "<r a='" + encoded + "'>" + encoded + "</r>";
    TXMLDocument document;
    ASSERT_EQ(1, document.Parse(xml.c_str(), true)) << document.GetErrorString();
    EXPECT_EQ(c.parsed, document.GetRoot()->GetText());
    EXPECT_EQ(c.parsed, document.GetRoot()->GetAttribute("a", ""));

    // The document writer encodes such texts the same way.
    TXMLDocument built;
    const char* attributes[] = {"name", c.text.c_str(), nullptr, nullptr};
    built.AddElement(nullptr, "file", c.text.c_str(), attributes);
    const CStr written = built.WriteToString();
    TXMLDocument reread;
    ASSERT_EQ(1, reread.Parse(written, true)) << reread.GetErrorString();
    EXPECT_EQ(c.parsed, reread.GetRoot()->GetText());
    EXPECT_EQ(c.parsed, reread.GetRoot()->GetAttribute("name", ""));

    if (HaveTool("xmllint")) {
      TempDir dir;
      WriteWholeFile(dir.file("r.xml"), xml);
      WriteWholeFile(dir.file("w.xml"), ToStd(written));
      const auto lint = RunCommand("xmllint --noout " + ShellQuote(dir.file("r.xml")) + " " +
                                   ShellQuote(dir.file("w.xml")) + " 2>&1");
      EXPECT_EQ(0, lint.exitCode) << lint.output;
    }
  }
}

TEST(XMLText, NeedsEncoding) {
  struct Case {
    const char* text;
    bool needs;
  };
  const Case kCases[] = {
      {"Plain123", false}, {"x > y", false}, {"caf\xc3\xa9", false}, {"", false},
      {"a\tb", true},      {"a&b", true},    {"a<b", true},         {"\"", true},
      {"'", true},         {"\r", true},     {"\n", true},          {"\x01", true},
      {"caf\xe9", true},   // not valid UTF-8
      {"a]]>b", true},     {"]]>", true},     {"]>", false},         {"] ]>", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.needs, NeedsXMLEncoding(c.text)) << c.text;
  EXPECT_FALSE(NeedsXMLEncoding(nullptr));
}

// Captures what reaches the exception receiver.
class CapturingReceiver : public IDebugEventReceiver {
 public:
  void OnDebugPrint(const char*) override {}
  void OnException(int severity, const OVException* exception, const char* text) override {
    ++count;
    this->severity = severity;
    this->text = text ? text : "";
    if (exception != nullptr) {
      code = exception->GetCode();
      codeString = ToStd(exception->GetCodeString());
      details = ToStd(exception->GetErrorDetails());
      file = ToStd(exception->GetFirstFrame().file);
      line = exception->GetFirstFrame().line;
      function = ToStd(exception->GetFirstFrame().function);
    }
  }
  void OnClearException(unsigned int) override {}

  int count = 0;
  int severity = 0;
  std::string text, codeString, details, file, function;
  int code = 0, line = 0;
};

class XMLRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = g_debugLevel.load();
    RegisterDebugEventReceiver(DebugEventSlot::Application, &receiver_);
  }
  void TearDown() override {
    RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
    g_debugLevel = savedLevel_;
  }
  CapturingReceiver receiver_;
  int savedLevel_ = 3;
};

TEST_F(XMLRepair, InvalidUTF8IsConvertedAndReportedAtLevelThree) {
  g_debugLevel = 3;
  EXPECT_EQ("caf\xc3\xa9 &amp; co", ToStd(XMLEncode("caf\xe9 & co")));
  ASSERT_EQ(1, receiver_.count);
  EXPECT_EQ(1, receiver_.severity);
  EXPECT_EQ("String encoding corrected in XMLEncode", receiver_.text);
  EXPECT_EQ(125, receiver_.code);
  EXPECT_EQ("xInvalidUTF8", receiver_.codeString);
  EXPECT_EQ("Invalid UTF8 string: caf\xc3\xa9 & co", receiver_.details);
  EXPECT_EQ("TamberUtil", receiver_.file);
  EXPECT_EQ(197, receiver_.line);
  EXPECT_EQ("XMLEncode", receiver_.function);
}

TEST_F(XMLRepair, BelowLevelThreeTheRepairIsSilent) {
  g_debugLevel = 2;
  EXPECT_EQ("\xc3\xa9", ToStd(XMLEncode("\xe9")));
  EXPECT_EQ(0, receiver_.count);
  // Valid text is never reported.
  g_debugLevel = 5;
  XMLEncode("fine");
  EXPECT_EQ(0, receiver_.count);
}

TEST(XMLText, EncodedTextReadsBackThroughAnXMLParser) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  // Characters that XML 1.0 allows, as attribute values and as content: the
  // parser must give back the text, with CR LF read as LF.
  std::mt19937 rng(5);
  const std::vector<std::string> alphabet = {"a", "Z", "0", " ", "&", "<", ">", "\"", "'", "\t", "\n",
                                             "\r", "\r\n", ";", "#", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80", "]]>"};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(alphabet.size()) - 1);
  std::vector<std::string> texts;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    std::string t;
    for (int k = 0; k < 1 + i % 25; ++k) t += alphabet[pick(rng)];
    texts.push_back(t);
    const std::string enc = ToStd(XMLEncode(t.c_str()));
    lines.push_back(HexOf("<r a='" + enc + "' b=\"" + enc + "\">" + enc + "</r>"));
  }
  const std::string program = R"(
import sys, xml.dom.minidom
for line in open(sys.argv[1]):
    d = xml.dom.minidom.parseString(bytes.fromhex(line.strip())).documentElement
    text = ''.join(n.data for n in d.childNodes)
    print(d.getAttribute('a').encode().hex() + ' ' + d.getAttribute('b').encode().hex() + ' ' + text.encode().hex())
)";
  const auto parsed = PythonPerLine(program, lines);
  ASSERT_EQ(texts.size(), parsed.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string expected;
    for (size_t k = 0; k < texts[i].size(); ++k) {
      if (texts[i][k] == '\r' && k + 1 < texts[i].size() && texts[i][k + 1] == '\n') continue;
      expected += texts[i][k];
    }
    const std::string h = HexOf(expected);
    EXPECT_EQ(h + " " + h + " " + h, parsed[i]) << HexOf(texts[i]);
  }
}

// ---- Tokenizers -------------------------------------------------------------------

std::vector<std::string> Tokens(const char* text, char delimiter, int maxLength, bool skipEmpty) {
  TStringTokenizer tok(text, delimiter, maxLength, skipEmpty);
  std::vector<std::string> out;
  while (const char* t = tok.NextToken()) {
    out.push_back(t);
    if (out.size() > 50) break;
  }
  return out;
}

TEST(Tokenizer, KnownAnswers) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    int maxLength;
    bool skipEmpty;
    V expected;
  };
  const Case kCases[] = {
      {"a,,b,", -1, false, V{"a", "", "b"}},
      {",,a,,b,,", -1, true, V{"a", "b"}},
      {",,a,,b,,", -1, false, V{"", "", "a", "", "b", ""}},
      {"abc,def", 3, false, V{"abc"}},
      {"abc,def", 4, false, V{"abc"}},
      {"abc,def", 5, false, V{"abc", "d"}},
      {"abc,def", 0, false, V{}},
      {"", -1, false, V{}},
      {",", -1, false, V{""}},
      {",", -1, true, V{}},
      {"single", -1, true, V{"single"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.expected, Tokens(c.text, ',', c.maxLength, c.skipEmpty)) << c.text << " max " << c.maxLength;
  }
}

TEST(Tokenizer, NeverReadsPastTheLengthLimit) {
  // An unterminated buffer of exactly maxLength bytes; the address sanitizer
  // reports any read of the byte behind it.
  for (bool skipEmpty : {false, true}) {
    std::vector<char> heap = {'a', ',', ',', ','};
    char* buffer = new char[heap.size()];
    memcpy(buffer, heap.data(), heap.size());
    TStringTokenizer tok(buffer, ',', static_cast<int>(heap.size()), skipEmpty);
    std::vector<std::string> out;
    while (const char* t = tok.NextToken()) out.push_back(t);
    delete[] buffer;
    if (skipEmpty) {
      EXPECT_EQ(std::vector<std::string>({"a"}), out);
    } else {
      EXPECT_EQ(std::vector<std::string>({"a", "", ""}), out);
    }
  }
}

TEST(Tokenizer, InPlaceSplitStopsAtEmptyToken) {
  char text[] = "one,two,,three";
  char* cursor = nullptr;
  std::vector<std::string> out;
  for (char* t = NextToken(text, ',', &cursor); t != nullptr; t = NextToken(nullptr, ',', &cursor)) {
    out.push_back(t);
  }
  EXPECT_EQ(std::vector<std::string>({"one", "two"}), out);
  EXPECT_EQ(0, memcmp(text, "one\0two\0", 8));

  char tail[] = "x;y";
  cursor = nullptr;
  EXPECT_STREQ("x", NextToken(tail, ';', &cursor));
  EXPECT_STREQ("y", NextToken(nullptr, ';', &cursor));
  EXPECT_EQ(nullptr, NextToken(nullptr, ';', &cursor));
  EXPECT_EQ(nullptr, NextToken(nullptr, ';', &cursor));  // stays at the end
}

// ---- Hash and compare callbacks ---------------------------------------------------

// Bob Jenkins' published one-at-a-time hash, written with shifts as he gives
// it; the callbacks use the multiplications of the same steps.
uint32 ReferenceOneAtATime(const std::string& bytes) {
  uint32 h = 0;
  for (unsigned char c : bytes) {
    h += c;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

TEST(Hashes, OneAtATime) {
  struct Case {
    const char* key;
    uint32 full;
  };
  // Independent known answers of the published algorithm.
  const Case kCases[] = {
      {"", 0u},
      {"a", 0xca2e9442u},
      {"The quick brown fox jumps over the lazy dog", 0x519e91f5u},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.full, HashString(c.key, 0)) << c.key;
    EXPECT_EQ(c.full % 100, HashString(c.key, 100)) << c.key;
    EXPECT_EQ(c.full, HashBytes(c.key, static_cast<int>(strlen(c.key)), 0)) << c.key;
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    const std::string bytes = RandomBytes(rng, i % 50, 1, 255);
    const uint32 ref = ReferenceOneAtATime(bytes);
    ASSERT_EQ(ref, HashString(bytes.c_str(), 0));
    ASSERT_LT(HashString(bytes.c_str(), 100), 100u);
    ASSERT_EQ(ref % 500, HashString(bytes.c_str(), 500));
  }
  // HashBytes reads through 0 bytes.
  const std::string withZero("a\0b", 3);
  EXPECT_EQ(ReferenceOneAtATime(withZero), HashBytes(withZero.data(), 3, 0));
  EXPECT_NE(HashString("a", 0), HashBytes(withZero.data(), 3, 0));
}

TEST(Hashes, NoCaseAndIntegers) {
  EXPECT_EQ(HashString("content-type", 0), HashStringNoCase("Content-Type", 0));
  EXPECT_EQ(HashString("abc", 7), HashStringNoCase("ABC", 7));
  EXPECT_EQ(0x89ABCDEFu % 10, HashUInt(static_cast<int64>(0x0123456789ABCDEFull), 10));
  EXPECT_EQ(0xFFFFFFFFu % 30, HashUInt(-1, 30));
  EXPECT_EQ(17u % 5, HashUInt32(17, 5));
  EXPECT_EQ(HashUInt32(123456789u, 500), HashUInt32Alt(123456789u, 500));
  // A bucket count of 0 gives the key rather than dividing by zero.
  EXPECT_EQ(42u, HashUInt32(42, 0));
  EXPECT_EQ(42u, HashUInt(42, 0));
}

TEST(Compares, Table) {
  EXPECT_EQ(0, CompareStrings("abc", "abc"));
  EXPECT_EQ(-1, CompareStrings("abc", "abd"));
  EXPECT_EQ(1, CompareStrings("b", "abc"));
  EXPECT_EQ(1, CompareStrings("\xe9", "z"));  // bytes compare unsigned
  EXPECT_EQ(0, CompareStringsNoCase("Content-Type", "content-TYPE"));
  EXPECT_LT(CompareStringsNoCase("7-zip", "7Z"), 0);
  // Lower-casing, not upper-casing: '_' sorts before letters.
  EXPECT_LT(CompareStringsNoCase("ds_store", "DSP"), 0);
  EXPECT_GT(CompareStringsNoCase("abc", "AB"), 0);
  EXPECT_EQ(1, CompareInt64Descending(1, 2));
  EXPECT_EQ(-1, CompareInt64Descending(INT64_MAX, INT64_MIN));
  EXPECT_EQ(0, CompareInt64Descending(-5, -5));
  EXPECT_EQ(0, CompareUInt32(7, 7));
  EXPECT_EQ(3, CompareUInt32(4, 7));
  EXPECT_EQ(-3, CompareUInt32Alt(7, 4));
  EXPECT_EQ(1, CompareUInt32(0xFFFFFFFFu, 0));  // b - a wraps to a signed value
}

TEST(ICUStatus, SignDecides) {
  EXPECT_TRUE(IsICUFailure(1));
  EXPECT_FALSE(IsICUFailure(0));
  EXPECT_FALSE(IsICUFailure(-128));  // a warning
  EXPECT_TRUE(IsICUSuccess(0));
  EXPECT_TRUE(IsICUSuccess(-128));
  EXPECT_FALSE(IsICUSuccess(5));
}

}  // namespace

// The strict decoder takes one spelling of each byte string: standard
// alphabet, whole groups, padding only at the very end.
TEST(Base64Strict, OnlyOneSpellingDecodes) {
  struct Case {
    const char* text;
    bool ok;
    const char* decoded;
  };
  const Case kCases[] = {
      {"dXNlcjp0b2tlbg==", true, "user:token"},
      {"YWJj", true, "abc"},
      {"YWI=", true, "ab"},
      {"", false, ""},
      {"YWJ", false, ""},           // not a whole group
      {"YW=j", false, ""},          // padding inside a group
      {"YQ==YWJj", false, ""},      // padding before the end
      {"YWJj\n", false, ""},        // a line break is not skipped
      {"YW]j", false, ""},          // the name-safe alphabet is another spelling
      {"Y===", false, ""},          // too much padding
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(Base64DecodeStrict(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
    }
  }
}
