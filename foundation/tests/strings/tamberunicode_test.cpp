/*
 * Checks how TamberUnicode treats UTF-8 text: comparison under canonical and case equivalence, NFC
 * and NFD normalisation, conversion to and from UTF-16, and detection of right-to-left text.
 * Table-driven tests loop over their cases under a SCOPED_TRACE, so a failure shows which text it
 * came from. The tests share only constants and small helpers, so they can run in any order.
 * Non-ASCII input is spelled as byte escapes, which keeps composed and decomposed forms distinct
 * whatever an editor does to the source.
 */
#include "foundation/strings/TamberUnicode.h"

#include <gtest/gtest.h>

#include <functional>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// "é" precomposed and decomposed, and friends.
const char* const kEAcuteNFC = "\xC3\xA9";
// Plain "e" followed by U+0301, the combining acute accent: three bytes and two UTF-16 units,
// against two bytes and one unit for the composed form.
const char* const kEAcuteNFD = "e\xCC\x81";
const char* const kCapitalEAcuteNFC = "\xC3\x89";

// Reduces a comparison result to -1, 0 or 1, so the table in the first test fixes only the
// direction and not the magnitude.
int SignOf(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Passes only if the call throws an OVException with code 89 whose details equal message and whose
// innermost recorded frame names function. The call sites pass the name of the null parameter as
// message, so renaming a parameter or method can break these tests. An exception of another type
// is not caught here and fails the test through gtest.
void ExpectAssert(const std::function<void()>& call, const char* message, const char* function) {
  try {
    call();
    ADD_FAILURE() << "no exception for " << message;
  } catch (const OVException& e) {
    EXPECT_EQ(89, e.GetCode());
    EXPECT_STREQ("xAssertFailed", e.GetCodeString());
    EXPECT_STREQ(message, e.GetErrorDetails());
    EXPECT_STREQ(function, e.GetFirstFrame().function);
  }
}

TEST(TamberUnicodeCompare, CanonicalAndCaseEquivalence) {
  struct Case {
    const char* a;
    const char* b;
    bool caseSensitive;
    int sign;
  };
  const Case kCases[] = {
      {kEAcuteNFD, kEAcuteNFC, true, 0},
      {kEAcuteNFC, kEAcuteNFD, false, 0},
      {kCapitalEAcuteNFC, kEAcuteNFC, false, 0},
      {kCapitalEAcuteNFC, kEAcuteNFD, false, 0},
      {"E\xCC\x81", kEAcuteNFC, false, 0},
      {"caf\xC3\xA9.txt", "cafe\xCC\x81.txt", true, 0},
      // Hangul syllable GA and its two jamo.
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1", true, 0},
      // ANGSTROM SIGN is canonically A WITH RING ABOVE.
      {"\xE2\x84\xAB", "\xC3\x85", true, 0},
      // The fi ligature is only compatibility-equivalent: different names.
      {"\xEF\xAC\x81", "fi", true, 1},
      // Full case folding turns the ligature into its two letters.
      {"\xEF\xAC\x81", "fi", false, 0},
      {"abc", "ABC", false, 0},
      {"abc", "abd", true, -1},
      {"b", "a\xC3\xA9", true, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.sign, SignOf(TamberUnicode::Compare(c.a, c.b, c.caseSensitive)));
  }
  EXPECT_NE(0, TamberUnicode::Compare(kCapitalEAcuteNFC, kEAcuteNFC, true));
  // With case respected, lowercase sorts after uppercase, as in code point order: 'a' is 0x61 and
  // 'A' is 0x41.
  EXPECT_GT(TamberUnicode::Compare("abc", "ABC", true), 0);
}

TEST(TamberUnicodeCompare, UndecodableNamesStayDistinct) {
  // Both would become "a" U+FFFD if converted; they name different files.
  EXPECT_NE(0, TamberUnicode::Compare("a\xFF\xC3\xA9", "a\xFE\xC3\xA9", true));
  // Ignoring case must not merge them either.
  EXPECT_NE(0, TamberUnicode::Compare("a\xFF\xC3\xA9", "a\xFE\xC3\xA9", false));
  EXPECT_EQ(0, TamberUnicode::Compare("a\xFF\xC3\xA9", "a\xFF\xC3\xA9", true));
}

TEST(TamberUnicodeCompare, TextsBeyondTheBufferAreOrderedByPosition) {
  const std::string longName = Repeat("\xC3\xA9", 1024);  // 1024 units
  const std::string fits = Repeat("\xC3\xA9", 1023);
  // The text that does not fit sorts before the one that does, whichever argument it is. Content
  // order would say the opposite, since U+00E9 is above 'x' (0x78), so these results show that the
  // characters did not decide.
  EXPECT_EQ(-1, TamberUnicode::Compare(longName.c_str(), "x\xC3\xA9", true));
  EXPECT_EQ(1, TamberUnicode::Compare("x\xC3\xA9", longName.c_str(), true));
  EXPECT_EQ(0, TamberUnicode::Compare(fits.c_str(), fits.c_str(), true));
}

// Known answers from Python's unicodedata (an independent implementation of
// the Unicode tables), falling back to the fixed pairs when it is missing.
TEST(TamberUnicodeNormalize, MatchesPythonUnicodedata) {
  const char* const kNames[] = {
      "caf\xC3\xA9",                       // café, NFC
      "cafe\xCC\x81",                      // café, NFD
      "\xC3\x85ngstr\xC3\xB6m",            // Ångström
      "\xEA\xB0\x80\xEB\x82\x98",          // Hangul syllables
      "\xE1\x84\x80\xE1\x85\xA1",          // Hangul jamo
      "\xE1\xBE\x82",                      // Greek with three marks
      "q\xCC\x87\xCC\xA3",                 // marks out of canonical order
      "\xE2\x84\xAB",                      // ANGSTROM SIGN (singleton)
      "\xEF\xAC\x81le",                    // ligature: not changed by NFC/NFD
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",  // Hebrew
  };
  if (!testenv::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  // The cast to unsigned char matters where char is signed: 0xC3 would otherwise widen to ffffffc3
  // and be cut to "ff" by the three-byte buffer, which holds two digits and the NUL.
  auto hexOf = [](const char* bytes, int length) {
    std::string hex;
    for (int i = 0; i < length; ++i) {
      char byte[3];
      snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(bytes[i]));
      hex += byte;
    }
    return hex;
  };
  // One line "<NFC hex> <NFD hex>" per argument.
  const std::string script =
      "import sys,unicodedata\n"
      "for h in sys.argv[1:]:\n"
      "  s=bytes.fromhex(h).decode()\n"
      "  print(unicodedata.normalize('NFC',s).encode().hex(),"
      "unicodedata.normalize('NFD',s).encode().hex())\n";
  std::string command = "python3 -c " + testenv::ShellQuote(script);
  // Names travel as hex, so the command line stays ASCII and only the script needs shell quoting.
  for (const char* name : kNames) command += " " + hexOf(name, static_cast<int>(strlen(name)));
  testenv::CommandResult result = testenv::RunCommand(command);
  ASSERT_EQ(0, result.exitCode);

  // Despite its name, this collects NormalizePath's results in the script's output format;
  // Python's answers are in result.output. False comes first in the inner loop because the script
  // prints NFC before NFD. For "café" the line is "636166c3a9 63616665cc81".
  std::string expected;
  for (const char* name : kNames) {
    for (bool decomposed : {false, true}) {
      CStr ours = TamberUnicode::NormalizePath(name, decomposed);
      expected += hexOf(ours, ours.Len());
      expected += decomposed ? "\n" : " ";
      // Normalising again changes nothing.
      EXPECT_STREQ(ours, TamberUnicode::NormalizePath(ours, decomposed)) << name;
    }
  }
  EXPECT_EQ(result.output, expected);
}

TEST(TamberUnicodeNormalize, KnownPairsAndInputThatStaysUnchanged) {
  struct Case {
    std::string input;
    bool decomposed;
    std::string expected;
  };
  // Composed, this would be only 512 units, so the case shows that the limit applies to the
  // decoded input and not to the result.
  const std::string longName = Repeat("e\xCC\x81", 512);  // 1024 units, decomposed
  const Case kCases[] = {
      {kEAcuteNFC, true, kEAcuteNFD},
      {kEAcuteNFC, false, kEAcuteNFC},
      {kEAcuteNFD, false, kEAcuteNFC},
      {kEAcuteNFD, true, kEAcuteNFD},
      {"plain/ascii name.txt", true, "plain/ascii name.txt"},
      {"", true, ""},
      // Longer than the 1023-unit buffer: returned as given.
      {longName, false, longName},
      // Not UTF-8: the bytes cannot survive a round trip, so they stay.
      {"e\xCC\x81\xFF", false, "e\xCC\x81\xFF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    CStr result = TamberUnicode::NormalizePath(c.input.c_str(), c.decomposed);
    EXPECT_EQ(c.expected, std::string(static_cast<const char*>(result), result.Len()));
  }
  // 511 pairs of two units plus "x" make 1023, the longest input that is still normalised.
  const std::string justFits = Repeat("e\xCC\x81", 511) + "x";  // 1023 units
  EXPECT_EQ(Repeat(kEAcuteNFC, 511) + "x",
            std::string(TamberUnicode::NormalizePath(justFits.c_str(), false)));
  ExpectAssert([] { TamberUnicode::NormalizePath(nullptr, true); }, "path",
               "TamberUnicode::NormalizePath");
}

TEST(TamberUnicodeNormalize, QuickCheck) {
  struct Case {
    const char* text;
    bool decomposed;
    bool normalized;
  };
  // Null counts as normalised here, whereas NormalizePath asserts on it. ASCII is in both forms at
  // once, while the Hangul syllable is NFC only because NFD splits it into jamo.
  const Case kCases[] = {
      {kEAcuteNFC, false, true},   {kEAcuteNFC, true, false}, {kEAcuteNFD, false, false},
      {kEAcuteNFD, true, true},    {"ascii", true, true},     {"ascii", false, true},
      {nullptr, false, true},      {"\xEA\xB0\x80", false, true},
      {"\xEA\xB0\x80", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(c.normalized, TamberUnicode::IsNormalized(c.text, c.decomposed));
  }
}

TEST(TamberUnicodeConvert, RoundTripsAndBuffers) {
  // U+1F600 needs a surrogate pair.
  const char* text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  int length = -1;
  // The caller owns the returned array, and length leaves out the terminating NUL. The text is 1 +
  // 2 + 3 + 4 = 10 bytes and 1 + 1 + 1 + 2 = 5 units.
  std::unique_ptr<char16_t[]> wide(TamberUnicode::UTF8ToUTF16(text, &length));
  ASSERT_TRUE(wide);
  ASSERT_EQ(5, length);
  EXPECT_EQ(u'a', wide[0]);
  EXPECT_EQ(0xE9, wide[1]);
  EXPECT_EQ(0x20AC, wide[2]);
  // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
  // give 0xDE00.
  EXPECT_EQ(0xD83D, wide[3]);
  EXPECT_EQ(0xDE00, wide[4]);
  EXPECT_EQ(0, wide[5]);

  CStr back;
  ASSERT_TRUE(TamberUnicode::UTF16ToUTF8(wide.get(), back));
  EXPECT_STREQ(text, back);
  EXPECT_STREQ(text, TamberUnicode::UTF16ToUTF8String(wide.get()));

  // Ten bytes of text plus the NUL.
  char exact[11];
  EXPECT_TRUE(TamberUnicode::UTF16ToUTF8(wide.get(), exact, sizeof exact));
  EXPECT_STREQ(text, exact);
  // Room for the text but not its NUL: the call fails and leaves an empty string, not a truncated
  // one.
  char tooSmall[10];
  EXPECT_FALSE(TamberUnicode::UTF16ToUTF8(wide.get(), tooSmall, sizeof tooSmall));
  EXPECT_STREQ("", tooSmall);

  char16_t buffer[6];
  int units = -1;
  EXPECT_TRUE(TamberUnicode::UTF8ToUTF16(text, buffer, 6, &units));
  EXPECT_EQ(5, units);
  EXPECT_EQ(0, buffer[5]);
  // One unit short for the NUL; the call fails, yet the last element is still zero.
  char16_t small[5];
  EXPECT_FALSE(TamberUnicode::UTF8ToUTF16(text, small, 5, &units));
  EXPECT_EQ(0, small[4]);

  // One unit: room for the NUL only, which counts as success.
  char16_t one[1] = {u'x'};
  // Reset so that the zero checked below must have been written by the call.
  units = -1;
  EXPECT_TRUE(TamberUnicode::UTF8ToUTF16("abc", one, 1, &units));
  EXPECT_EQ(0, one[0]);
  EXPECT_EQ(0, units);

  // Empty input still yields an array, holding just the NUL, so a null result is not how emptiness
  // is reported.
  std::unique_ptr<char16_t[]> empty(TamberUnicode::UTF8ToUTF16("", &length));
  ASSERT_TRUE(empty);
  EXPECT_EQ(0, length);
  EXPECT_EQ(0, empty[0]);
  // Starts non-empty to prove that the conversion replaces the old content.
  CStr emptyOut("old");
  EXPECT_TRUE(TamberUnicode::UTF16ToUTF8(u"", emptyOut));
  EXPECT_TRUE(emptyOut.IsEmpty());
}

TEST(TamberUnicodeConvert, BadInputBecomesReplacementCharacters) {
  int length = 0;
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  std::unique_ptr<char16_t[]> wide(TamberUnicode::UTF8ToUTF16("a\xFF" "b", &length));
  ASSERT_TRUE(wide);
  ASSERT_EQ(3, length);
  EXPECT_EQ(0xFFFD, wide[1]);
  // A high surrogate followed by 'y' has no partner, so it alone becomes U+FFFD (EF BF BD) and the
  // 'y' survives.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_STREQ("x\xEF\xBF\xBDy", TamberUnicode::UTF16ToUTF8String(lone));
}

TEST(TamberUnicodeConvert, NullArgumentsAreAssertions) {
  char buffer[4];
  char16_t wide[4];
  CStr out;
  ExpectAssert([&] { TamberUnicode::UTF16ToUTF8(nullptr, out); }, "wstr",
               "TamberUnicode::UTF16ToUTF8");
  // The size of 4 is ample in these calls, leaving the null pointer as the cause of the assertion.
  ExpectAssert([&] { TamberUnicode::UTF16ToUTF8(nullptr, buffer, 4); }, "wstr",
               "TamberUnicode::UTF16ToUTF8");
  ExpectAssert([&] { TamberUnicode::UTF16ToUTF8(u"a", nullptr, 4); }, "result",
               "TamberUnicode::UTF16ToUTF8");
  ExpectAssert([&] { TamberUnicode::UTF8ToUTF16(nullptr); }, "str", "TamberUnicode::UTF8ToUTF16");
  ExpectAssert([&] { TamberUnicode::UTF8ToUTF16(nullptr, wide, 4); }, "str",
               "TamberUnicode::UTF8ToUTF16");
  ExpectAssert([&] { TamberUnicode::UTF8ToUTF16("a", nullptr, 4); }, "result",
               "TamberUnicode::UTF8ToUTF16");
}

TEST(TamberUnicodeBidi, RightToLeftTextIsDetected) {
  struct Case {
    const char* text;
    bool bidi;
  };
  // A right-to-left run inside Latin text is enough for true; being non-ASCII is not, as the
  // accented and Japanese rows show.
  const Case kCases[] = {
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", true},            // Hebrew
      {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", true},    // Arabic
      {"report \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", true},  // mixed
      {"report.txt", false},
      {"caf\xC3\xA9", false},
      {"\xE6\x97\xA5\xE6\x9C\xAC", false},                   // Japanese
      {nullptr, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(c.bidi, TamberUnicode::HasBidiText(c.text));
  }
}

}  // namespace
