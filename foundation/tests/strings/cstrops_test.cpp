// String operations: compare, search, append, delete, trim, replace,
// substrings, splitting and attribute-pair lists.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/tests/support/CStrTestSupport.h"

namespace {

using testenv::ToStd;

// Checks CStr and its free helper functions by running small tables of inputs against expected
// results. Texts holding 0 bytes are built with an explicit length through FromBytes and read back
// through ToStd, because a C string comparison stops at the first 0. Many tests that change a
// string first take a copy of it and check the copy afterwards, since copies can share one block
// and a write must not show through. Misuse is observed through FatalCodeOf, which turns a thrown
// OVException into a number.
CStr FromBytes(const std::string& b) {
    CStr s;
    s.AppendBytes(b.data(), static_cast<int>(b.size()));
    return s;
}

// Runs f and returns the string fatal code it raised, or 0.
template <typename F>
int FatalCodeOf(F f) {
    // Output written to stdout while f runs is captured and dropped, so an expected failure does
    // not clutter the test log.
    testing::internal::CaptureStdout();
    int code = 0;
    try {
        f();
    } catch (const OVException& e) {
        // The number is read out of the message: "CStr error (2)" gives 2. A message with another
        // beginning leaves code at 0, the same result as no exception.
        std::sscanf(static_cast<const char*>(e.GetErrorDetails()), "CStr error (%d)", &code);
    }
    // Ends the capture. Google Test allows one stdout capture at a time, so this has to happen
    // before the next call of this helper.
    testing::internal::GetCapturedStdout();
    return code;
}

// ---- Comparison and search ----------------------------------------------

TEST(CStrCompare, EqualityCountsEveryByte) {
    // The explicit length 4 keeps the embedded 0 and the byte behind it. a and b differ only after
    // the 0, so a comparison in the manner of strcmp would call them equal.
    CStr a = FromBytes(std::string("ab\0c", 4));
    CStr b = FromBytes(std::string("ab\0d", 4));
    EXPECT_FALSE(a.EqualsCStr(b));
    EXPECT_TRUE(a.EqualsCStr(FromBytes(std::string("ab\0c", 4))));
    EXPECT_FALSE(a.Equals("ab")) << "lengths differ";
    EXPECT_FALSE(a.Equals(nullptr));
    CStr c("text");
    EXPECT_TRUE(c.Equals("text"));
    EXPECT_TRUE(c == "text");
    EXPECT_TRUE("text" == c);
    EXPECT_TRUE(c != "Text");
    EXPECT_TRUE("Text" != c);
    EXPECT_TRUE(c != b);
    EXPECT_TRUE(CStr("") == CStr());
}

// Results are pinned to exactly -1, 0 or 1, not merely to a sign. The last row shows that bytes
// compare unsigned: 0xC3 is 195 and sorts after 'z' (122), while as a signed char it would be
// negative and sort before it.
TEST(CStrCompare, OrderingIsNormalised) {
    struct Case {
        const char* a;
        const char* b;
        int compare;
        int noCase;
    };
    const Case kCases[] = {
        {"abc", "abc", 0, 0},  {"abc", "abd", -1, -1}, {"b", "a", 1, 1},   {"ABC", "abc", -1, 0},
        {"abc", "ab", 1, 1},   {"", "a", -1, -1},      {"\xc3\xa9", "z", 1, 1},
    };
    for (const Case& c : kCases) {
        CStr s(c.a);
        EXPECT_EQ(s.Compare(c.b), c.compare) << c.a << " vs " << c.b;
        EXPECT_EQ(s.CompareNoCase(c.b), c.noCase) << c.a << " vs " << c.b;
    }
    // The limit of 3 stops before the characters that differ. With 4, 'x' against 'y' decides and
    // gives -1.
    EXPECT_EQ(CStr("ABCx").CompareNoCaseN("abcy", 3), 0);
    EXPECT_EQ(CStr("ABCx").CompareNoCaseN("abcy", 4), -1);
    EXPECT_TRUE(CStr("apple") < CStr("banana"));
    EXPECT_FALSE(CStr("banana") < CStr("apple"));
}

TEST(CStrCompare, Utf8NoCase) {
    // The two umlauts are C3 84 and C3 A4, so folding ASCII letters alone would leave them
    // different.
    EXPECT_EQ(CompareUTF8NoCase("\xc3\x84pfel", "\xc3\xa4PFEL"), 0);  // Äpfel / äPFEL
    EXPECT_NE(CompareUTF8NoCase("abc", "abd"), 0);
}

// Composed and decomposed spellings count as one name although they have 5 and 6 bytes, but case
// still matters: 'R' (82) sorts before 'r' (114). The Report pair is checked in both directions,
// so swapping the arguments must flip the sign.
TEST(CStrCompare, FileNamesAreCaseSensitiveAndBlindToNormalisation) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    const Case kCases[] = {
        {"caf\xc3\xa9", "cafe\xcc\x81", 0},  // café precomposed / decomposed
        {"Report.doc", "report.doc", -1},
        {"report.doc", "Report.doc", 1},
        {"a", "ab", -1},
        {"same", "same", 0},
        {"bad\xfe", "bad\xff", -1},  // not UTF-8: byte order, never equal
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(CompareFileNames(c.a, c.b), c.result) << c.a << " vs " << c.b;
    }
}

TEST(CStrSearch, StartsAndEnds) {
    CStr s("hello.txt");
    EXPECT_TRUE(s.StartsWith("hello"));
    EXPECT_TRUE(s.StartsWith(""));
    EXPECT_FALSE(s.StartsWith("hello.txt.bak"));
    EXPECT_TRUE(s.EndsWith(".txt"));
    EXPECT_TRUE(s.EndsWith("hello.txt"));
    // The suffix has 10 characters and the text 9, so a match would have to start at index -1. The
    // lengths must rule this out before bytes are compared.
    EXPECT_FALSE(s.EndsWith("xhello.txt"));
    EXPECT_TRUE(s.StartsWithChar('h'));
    EXPECT_TRUE(s.EndsWithChar('t'));
    CStr e;
    // The terminator of an empty string is a 0 at index 0. Asking for the character 0 must not
    // take it for a first or last character.
    EXPECT_FALSE(e.StartsWithChar(0));
    EXPECT_FALSE(e.EndsWithChar(0));
    EXPECT_TRUE(e.StartsWith(""));
}

TEST(CStrSearch, FindAndReverseFind) {
    CStr s("a/b/c");
    struct Case {
        const char* name;
        int got;
        int expected;
    };
    // In "a/b/c" the slashes are at 1 and 3 and the length is 5. A reverse search includes its
    // start index and walks down, so starting at 2 or at 1 both give 1. A start equal to the
    // length gives -1 in both directions and is not pulled back to the last character. The same
    // holds for the empty pattern: it is found at 0 in "ab", but not in an empty text, where 0 is
    // already the length.
    const Case kCases[] = {
        {"Find first", s.Find('/'), 1},
        {"Find from", s.Find('/', 2), 3},
        {"Find at start", s.Find('a', 0), 0},
        {"Find absent", s.Find('x'), -1},
        {"Find start at length", s.Find('c', 5), -1},
        {"Find start beyond", s.Find('a', 9), -1},
        {"ReverseFind last", s.ReverseFind('/'), 3},
        {"ReverseFind from", s.ReverseFind('/', 2), 1},
        {"ReverseFind at start", s.ReverseFind('/', 1), 1},
        {"ReverseFind start at length", s.ReverseFind('/', 5), -1},
        {"ReverseFind absent", s.ReverseFind('x'), -1},
        {"FindString", s.FindString("b/"), 2},
        {"FindString from", s.FindString("/", 2), 3},
        {"FindString absent", s.FindString("//"), -1},
        {"FindString start beyond", s.FindString("a", 5), -1},
        {"FindNoCaseFrom", CStr("Hello World").FindNoCaseFrom("WORLD", 0), 6},
        {"FindNoCaseFrom from", CStr("abcABC").FindNoCaseFrom("abc", 1), 3},
        {"FindNoCaseFrom empty text", CStr().FindNoCaseFrom("", 0), -1},
        {"FindNoCaseFrom empty pattern", CStr("ab").FindNoCaseFrom("", 0), 0},
        {"Empty Find", CStr().Find('a'), -1},
        {"Empty ReverseFind", CStr().ReverseFind('a'), -1},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.got, c.expected) << c.name;
    EXPECT_TRUE(CStr("Hello").ContainsNoCase("LL"));
    EXPECT_FALSE(CStr("Hello").ContainsNoCase("lx"));
}

TEST(CStrSearch, FreeFunctions) {
    EXPECT_TRUE(ContainsChar("abc", 'b'));
    EXPECT_FALSE(ContainsChar("abc", 'x'));
    // Without the separator the whole text comes back, not null. With the separator as the last
    // character the result is the empty rest.
    EXPECT_STREQ(GetTextAfterLast("dir/sub/file.txt", '/'), "file.txt");
    EXPECT_STREQ(GetTextAfterLast("file.txt", '/'), "file.txt");
    EXPECT_STREQ(GetTextAfterLast("dir/", '/'), "");
    const char* text = "a.b.c";
    // The first pointer is an inclusive lower bound: the search for 'a' gets back as far as text
    // itself. The second limits where the walk begins, so from text + 2 the dot at 3 is not seen
    // and the one at 1 is returned.
    EXPECT_EQ(FindCharBackwards(text, text + 4, '.'), text + 3);
    EXPECT_EQ(FindCharBackwards(text, text + 2, '.'), text + 1);
    EXPECT_EQ(FindCharBackwards(text, text + 4, 'a'), text);
    EXPECT_EQ(FindCharBackwards(text, text + 4, 'x'), nullptr);
    CStr head, tail;
    EXPECT_TRUE(SplitAtLast("a/b/c", head, tail, '/'));
    EXPECT_STREQ(head, "a/b");
    EXPECT_STREQ(tail, "c");
    EXPECT_FALSE(SplitAtLast("abc", head, tail, '/'));
    EXPECT_STREQ(head, "a/b") << "unchanged when c is absent";
    CStr path("x/y");
    // The source is also the head output. Its text must still be readable for the tail "y" when
    // the head "x" is stored.
    EXPECT_TRUE(SplitAtLast(path, path, tail, '/'));
    EXPECT_STREQ(path, "x");
    EXPECT_STREQ(tail, "y");
}

// ---- Appending and inserting ----------------------------------------------

TEST(CStrAppend, BytesRangesAndChars) {
    CStr s;
    s.AppendBytes("a\0b", 3);
    // The arguments after the text are position and count, so this adds "456". The next call has
    // count 0 and adds nothing.
    s.AppendRange("0123456789", 4, 3);
    s.AppendRange("xyz", 1, 0);
    s += "!";
    s += static_cast<const char*>(nullptr);
    s += "";
    s += '?';
    // Unlike the null and empty texts above, a 0 character is real content and adds one byte. The
    // total is 3 + 3 + 1 + 1 + 1 = 9.
    s.AppendChar(0);
    EXPECT_EQ(ToStd(s), std::string("a\0b456!?\0", 9));
}

TEST(CStrAppend, AppendToItself) {
    CStr s("abc");
    s.AppendCStr(s);
    EXPECT_STREQ(s, "abcabc");
    CStr big("0123456789", 100);  // unshared and large enough: appends in place
    big.AppendCStr(big);
    EXPECT_STREQ(big, "01234567890123456789");
    // The source starts at offset 15 of 20 characters, so it is "56789". The first byte appended
    // overwrites the terminator that ends this source, so its length of 5 has to be known before
    // copying starts.
    big += static_cast<const char*>(big) + 15;
    EXPECT_STREQ(big, "0123456789012345678956789");
    // The doubling must go by the stored length, 2 to 4 bytes. Measured as a C string, the source
    // would be only "a".
    CStr z = FromBytes(std::string("a\0", 2));
    z.AppendCStr(z);
    EXPECT_EQ(ToStd(z), std::string("a\0a\0", 4));
}

TEST(CStrAppend, Insert) {
    struct Case {
        const char* start;
        int position;
        const char* text;
        const char* expected;
    };
    // Positions from 0 up to the length are valid, and the length itself appends. For "ab",
    // positions 3 and -1 leave the text unchanged and raise nothing, and so do an empty and a null
    // text.
    const Case kCases[] = {
        {"world", 0, "hello ", "hello world"}, {"ac", 1, "b", "abc"},     {"ab", 2, "c", "abc"},
        {"ab", 3, "c", "ab"},                  {"ab", 1, "", "ab"},       {"ab", 1, nullptr, "ab"},
        {"", 0, "x", "x"},                     {"ab", -1, "c", "ab"},
    };
    for (const Case& c : kCases) {
        CStr s(c.start);
        CStr copy(s);
        s.Insert(c.position, c.text);
        EXPECT_STREQ(s, c.expected) << c.start << " @" << c.position;
        EXPECT_STREQ(copy, c.start);
    }
    CStr p("tail");
    p.Prepend("head-");
    EXPECT_STREQ(p, "head-tail");
    CStr self("abc", 50);
    // The inserted bytes lie in the part that has to move right by two to open the gap at 1. The
    // result is "a", the inserted "bc", then the old "bc". The capacity of 50 leaves room to do
    // this within the same block.
    self.Insert(1, static_cast<const char*>(self) + 1);  // "bc" from its own text
    EXPECT_STREQ(self, "abcbc");
}

TEST(CStrAppend, Numbers) {
    struct Case {
        const char* expected;
        void (*append)(CStr&);
    };
    // The limits catch conversions that negate INT_MIN or LLONG_MIN in their own type, where the
    // positive value does not fit. The shift starts from int64{1} because an int cannot be shifted
    // by 40, and its result shows whether the upper 32 bits survive.
    const Case kCases[] = {
        {"-2147483648", [](CStr& s) { s.AppendInt(INT_MIN); }},
        {"2147483647", [](CStr& s) { s.AppendInt(INT_MAX); }},
        {"4294967295", [](CStr& s) { s.AppendUInt(UINT_MAX); }},
        {"-9223372036854775808", [](CStr& s) { s.AppendInt64(LLONG_MIN); }},
        {"1099511627776", [](CStr& s) { s.AppendInt64(int64{1} << 40); }},
        {"0", [](CStr& s) { s.AppendInt(0); }},
    };
    for (const Case& c : kCases) {
        // The prefix proves that the number is appended and does not replace what was there.
        CStr s("n=");
        c.append(s);
        EXPECT_EQ(ToStd(s), std::string("n=") + c.expected);
    }
}

TEST(CStrAppend, ConcatenationReservesBothLengths) {
    CStr a("hello ");
    CStr b("world");
    CStr ab = CStrConcatCStr(a, b);
    EXPECT_STREQ(ab, "hello world");
    // The capacities checked here are the smallest numbers at or above the length that are one
    // below a multiple of four. Lengths 11 and 7 fit exactly, while 16 gives 19 and 9 gives 11.
    EXPECT_EQ(ab.GetData()->capacity, 11);
    CStr ac = CStrConcatChar(a, '!');
    EXPECT_STREQ(ac, "hello !");
    EXPECT_EQ(ac.GetData()->capacity, 7);
    CStr as = CStrConcatString(a, "there, you");
    EXPECT_STREQ(as, "hello there, you");
    EXPECT_EQ(as.GetData()->capacity, 19);
    CStr sa = StringConcatCStr("say ", b);
    EXPECT_STREQ(sa, "say world");
    EXPECT_EQ(sa.GetData()->capacity, 11);
    EXPECT_STREQ(CStrConcatString(a, nullptr), "hello ");
    EXPECT_STREQ(a, "hello ");
}

// ---- Removing and trimming --------------------------------------------------

TEST(CStrRemove, DeleteTruncateAndSides) {
    struct Case {
        const char* name;
        void (*op)(CStr&);
        const char* expected;
    };
    // Counts that reach too far are cut to what is there: Delete(4, 100) removes just the
    // characters at 4 and 5, and DeleteLeft(60) empties the string. A position equal to the length
    // is accepted and removes nothing. Truncating to more than the length does not extend the
    // text.
    const Case kCases[] = {
        {"Delete middle", [](CStr& s) { s.Delete(1, 2); }, "adef"},
        {"Delete to end", [](CStr& s) { s.Delete(4, 2); }, "abcd"},
        {"Delete past end", [](CStr& s) { s.Delete(4, 100); }, "abcd"},
        {"Delete at length", [](CStr& s) { s.Delete(6, 1); }, "abcdef"},
        {"Delete zero", [](CStr& s) { s.Delete(2, 0); }, "abcdef"},
        {"DeleteLeft", [](CStr& s) { s.DeleteLeft(2); }, "cdef"},
        {"DeleteLeft 0", [](CStr& s) { s.DeleteLeft(0); }, "abcdef"},
        {"DeleteLeft all", [](CStr& s) { s.DeleteLeft(6); }, ""},
        {"DeleteLeft more", [](CStr& s) { s.DeleteLeft(60); }, ""},
        {"DeleteRight", [](CStr& s) { s.DeleteRight(2); }, "abcd"},
        {"DeleteRight all", [](CStr& s) { s.DeleteRight(9); }, ""},
        {"Truncate", [](CStr& s) { s.Truncate(3); }, "abc"},
        {"Truncate beyond", [](CStr& s) { s.Truncate(10); }, "abcdef"},
        {"Truncate 0", [](CStr& s) { s.Truncate(0); }, ""},
    };
    for (const Case& c : kCases) {
        CStr s("abcdef");
        CStr copy(s);
        c.op(s);
        EXPECT_STREQ(s, c.expected) << c.name;
        // The string comparison sees only the bytes up to the terminator. Checking Len as well
        // makes sure that the stored length and the terminator agree.
        EXPECT_EQ(s.Len(), static_cast<int>(std::strlen(c.expected))) << c.name;
        EXPECT_STREQ(copy, "abcdef") << c.name;
    }
    CStr keep("abcdefghijklmnopqrstuvwxyz");
    // The capacity is read, not written as a constant, so the check does not depend on how
    // allocation rounds it. No copy of keep exists, so no detaching from a shared block
    // interferes.
    int capacity = keep.GetData()->capacity;
    keep.Truncate(2);
    keep.DeleteLeft(1);
    EXPECT_EQ(keep.GetData()->capacity, capacity) << "buffers never shrink";
}

TEST(CStrRemove, Trim) {
    struct Case {
        const char* text;
        const char* set;
        const char* right;
        const char* left;
        int leftCount;
    };
    // A null set stands for the space alone, which is why the tab in the last row stays. TrimLeft
    // returns how many characters it removed, 4 for a text made up entirely of blanks and tabs.
    const Case kCases[] = {
        {"  ab  ", nullptr, "  ab", "ab  ", 2},
        {"\t ab\t ", " \t", "\t ab", "ab\t ", 2},
        {" \t \t", " \t", "", "", 4},
        {"", nullptr, "", "", 0},
        {"xxaxx", "x", "xxa", "axx", 2},
        {"\tab", nullptr, "\tab", "\tab", 0},
    };
    for (const Case& c : kCases) {
        CStr r(c.text);
        r.TrimRight(c.set);
        EXPECT_STREQ(r, c.right) << "[" << c.text << "]";
        CStr l(c.text);
        EXPECT_EQ(l.TrimLeft(c.set), c.leftCount) << "[" << c.text << "]";
        EXPECT_STREQ(l, c.left) << "[" << c.text << "]";
    }
    // A 0 byte is never trimmed as part of a set.
    CStr z = FromBytes(std::string("ab\0", 3));
    // A membership test with strchr would find the terminator of the set when asked for 0, so the
    // 0 byte needs to be excluded explicitly.
    z.TrimRight(" ");
    EXPECT_EQ(z.Len(), 3);
}

// ---- Replacing and case ---------------------------------------------------

TEST(CStrReplace, PatternReplacement) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        int count;
        const char* expected;
    };
    // The scan goes from left to right and does not look again at what it has written. "aaaa"
    // therefore takes two replacements and ends as "aa", and replacing "a" by "aa" comes to an
    // end. In "a//b///c" the third slash of the run is left over. An empty or null pattern matches
    // nothing, while a null replacement deletes the matches.
    const Case kCases[] = {
        {"aaaa", "aa", "a", 2, "aa"},
        {"aa", "a", "aa", 2, "aaaa"},
        {"a//b///c", "//", "/", 2, "a/b//c"},
        {"abc", "", "x", 0, "abc"},
        {"abc", nullptr, "x", 0, "abc"},
        {"abc", "x", "y", 0, "abc"},
        {"one two one", "one", "three", 2, "three two three"},
        {"xyz", "xyz", "", 1, ""},
        {"aXbXc", "X", nullptr, 2, "abc"},
        {"abab", "ab", "ba", 2, "baba"},
        {"", "a", "b", 0, ""},
    };
    for (const Case& c : kCases) {
        CStr s(c.text);
        CStr copy(s);
        EXPECT_EQ(s.Replace(c.pattern, c.replacement), c.count) << c.text;
        EXPECT_STREQ(s, c.expected) << c.text;
        EXPECT_STREQ(copy, c.text);
    }
    // Collapsing runs of slashes the way path fixing does.
    CStr path("a////b//c/");
    // One pass only halves a run, so it repeats until nothing is replaced. The text goes from
    // "a////b//c/" to "a//b/c/" with 3 replacements, then to "a/b/c/" with 1, then 0 ends the
    // loop. It terminates because a successful pass shortens the text.
    while (path.Replace("//", "/") != 0) {
    }
    EXPECT_STREQ(path, "a/b/c/");
    // Nothing to replace: the block stays shared.
    CStr a("abc");
    CStr b(a);
    b.Replace("x", "y");
    EXPECT_EQ(a.GetData(), b.GetData());
    // Replacement taken from the string itself.
    CStr self("a-b", 40);
    // The replacement is the whole text as it was before the call, "a-b". The dash that comes in
    // with it is not replaced in turn, and changing the text must not change the replacement while
    // it is still being read.
    self.Replace("-", static_cast<const char*>(self));
    EXPECT_STREQ(self, "aa-bb");
}

TEST(CStrReplace, ReplaceChar) {
    CStr s("a.b.c");
    CStr copy(s);
    EXPECT_EQ(s.ReplaceChar('.', '/', 0), 2);
    EXPECT_STREQ(s, "a/b/c");
    EXPECT_STREQ(copy, "a.b.c");
    CStr t("a.b.c");
    // The search starts at index 2, so the dot at 1 stays and the one at 3 is replaced.
    EXPECT_EQ(t.ReplaceChar('.', '/', 2), 1);
    EXPECT_STREQ(t, "a.b/c");
    CStr e;
    // An empty string returns 0 before the start index is checked. For "abc" a start of 3, equal
    // to the length, is already fatal with code 2, as is a negative one.
    EXPECT_EQ(e.ReplaceChar('a', 'b', 5), 0);
    EXPECT_EQ(FatalCodeOf([] { CStr("abc").ReplaceChar('a', 'b', 3); }), 2);
    EXPECT_EQ(FatalCodeOf([] { CStr("abc").ReplaceChar('a', 'b', -1); }), 2);
}

TEST(CStrReplace, ReplaceRange) {
    struct Case {
        const char* name;
        int position;
        int count;
        const char* text;
        int n;
        const char* expected;
    };
    // The third and fourth arguments work together: at most n characters of the text are used, and
    // an n beyond its end is cut to its length. An empty text or n of 0 deletes the range, but a
    // null text leaves it alone. A count of 0 does nothing even with a text, so this call cannot
    // be used to insert.
    const Case kCases[] = {
        {"same size", 1, 2, "XY", 2, "aXYdef"},
        {"shorter", 1, 3, "X", 1, "aXef"},
        {"longer", 1, 1, "XYZ", 3, "aXYZcdef"},
        {"n cuts text", 0, 1, "XYZ", 2, "XYbcdef"},
        {"n beyond text", 0, 2, "X", 10, "Xcdef"},
        {"empty text deletes", 2, 2, "", 5, "abef"},
        {"n 0 deletes", 2, 2, "XY", 0, "abef"},
        {"count 0 does nothing", 2, 0, "XY", 2, "abcdef"},
        {"null text does nothing", 2, 2, nullptr, 2, "abcdef"},
        {"to the end", 4, 2, "XY", 2, "abcdXY"},
    };
    for (const Case& c : kCases) {
        CStr s("abcdef");
        CStr copy(s);
        s.ReplaceRange(c.position, c.count, c.text, c.n);
        EXPECT_STREQ(s, c.expected) << c.name;
        EXPECT_STREQ(copy, "abcdef") << c.name << ": a copy shares the block and must not change";
    }
    CStr e;
    // An empty string returns before the bounds are checked, so even position 5 raises nothing.
    e.ReplaceRange(5, 5, "x", 1);
    EXPECT_TRUE(e.IsEmpty());
    // The position is checked before the count of 0 can make the call a no-op, and 3 is already
    // out of range. In the next line the range ends at 1 + 3 = 4, beyond the length. The last one
    // ends at exactly 3, which is allowed.
    EXPECT_EQ(FatalCodeOf([] { CStr("abc").ReplaceRange(3, 0, "x", 1); }), 2);
    EXPECT_EQ(FatalCodeOf([] { CStr("abc").ReplaceRange(1, 3, "x", 1); }), 2);
    EXPECT_EQ(FatalCodeOf([] { CStr("abc").ReplaceRange(0, 3, "x", 1); }), 0);
}

TEST(CStrReplace, CaseChanges) {
    CStr s("Hello, World 42");
    CStr copy(s);
    s.MakeUpper();
    EXPECT_STREQ(s, "HELLO, WORLD 42");
    s.MakeLower();
    EXPECT_STREQ(s, "hello, world 42");
    // Capitalising touches the first letter alone, so "world" stays in lower case.
    s.CapitalizeFirst();
    EXPECT_STREQ(s, "Hello, world 42");
    EXPECT_STREQ(copy, "Hello, World 42");
    CStr e;
    e.MakeUpper();
    e.CapitalizeFirst();
    EXPECT_TRUE(e.IsEmpty());
}

// ---- Substrings and splitting -----------------------------------------------

TEST(CStrSubstring, MidLeftRight) {
    CStr s("abcdef");
    struct Case {
        const char* name;
        void (*op)(const CStr&, CStr&);
        const char* expected;
    };
    // Mid takes a start and a count and cuts the count at the end of the text: from 4 with 10
    // gives "ef". A start equal to the length gives an empty result and no error.
    const Case kCases[] = {
        {"Mid", [](const CStr& s, CStr& o) { s.Mid(1, 3, o); }, "bcd"},
        {"Mid cut", [](const CStr& s, CStr& o) { s.Mid(4, 10, o); }, "ef"},
        {"Mid at length", [](const CStr& s, CStr& o) { s.Mid(6, 1, o); }, ""},
        {"Mid count 0", [](const CStr& s, CStr& o) { s.Mid(0, 0, o); }, ""},
        {"Left", [](const CStr& s, CStr& o) { s.Left(2, o); }, "ab"},
        {"Left beyond", [](const CStr& s, CStr& o) { s.Left(20, o); }, "abcdef"},
        {"Right", [](const CStr& s, CStr& o) { s.Right(2, o); }, "ef"},
        {"Right whole", [](const CStr& s, CStr& o) { s.Right(6, o); }, "abcdef"},
        {"Right 0", [](const CStr& s, CStr& o) { s.Right(0, o); }, ""},
    };
    for (const Case& c : kCases) {
        // The output starts with other text, so a case that expects an empty result fails if the
        // output is merely left untouched.
        CStr out("previous");
        c.op(s, out);
        EXPECT_STREQ(out, c.expected) << c.name;
    }
    CStr whole;
    s.Right(10, whole);
    EXPECT_EQ(whole.GetData(), s.GetData()) << "Right of the whole string shares it";
    CStr e;
    CStr out("x");
    e.Mid(0, 5, out);
    EXPECT_TRUE(out.IsEmpty());
    CStr self("abcdef");
    // The output is the source itself, so the two characters must be taken before the old text is
    // given up.
    self.Mid(2, 2, self);
    EXPECT_STREQ(self, "cd");
}

TEST(CStrSubstring, Split) {
    struct Case {
        const char* text;
        const char* delimiters;
        bool keepEmpty;
        std::vector<std::string> parts;
    };
    // The delimiters are a set of single characters, so "=;" splits at either one. With keepEmpty
    // there is one part more than there are delimiters: three commas in "a,,b," give four parts,
    // and an empty text gives one empty part. Without it the empty parts are dropped.
    const Case kCases[] = {
        {"a,,b,", ",", false, {"a", "b"}},
        {"a,,b,", ",", true, {"a", "", "b", ""}},
        {"", ",", false, {}},
        {"", ",", true, {""}},
        {"k=v;x=y", "=;", false, {"k", "v", "x", "y"}},
        {"no delimiter", ",", false, {"no delimiter"}},
        {",", ",", true, {"", ""}},
    };
    for (const Case& c : kCases) {
        // The returned array belongs to the caller, and the unique_ptr deletes it. It must exist
        // even when there are no parts.
        std::unique_ptr<TamberStringArray> parts(CStr(c.text).Split(c.delimiters, c.keepEmpty));
        ASSERT_NE(parts, nullptr);
        ASSERT_EQ(parts->GetCount(), static_cast<int>(c.parts.size())) << c.text;
        for (int i = 0; i < parts->GetCount(); ++i)
            EXPECT_EQ(ToStd(*parts->GetAt(i)), c.parts[static_cast<size_t>(i)]) << c.text;
    }
    // A 0 byte separates parts although it is not in the delimiter set.
    std::unique_ptr<TamberStringArray> zero(FromBytes(std::string("a\0b", 3)).Split(",", false));
    ASSERT_EQ(zero->GetCount(), 2);
    EXPECT_STREQ(*zero->GetAt(1), "b");
}

TEST(CStrSubstring, SplitInto) {
    struct Case {
        const char* text;
        const char* delimiters;
        int maxParts;
        bool keepEmpty;
        std::vector<std::string> parts;
    };
    // When the limit is reached, the last part takes the rest with its delimiters: "a=b=c" with a
    // limit of 2 gives "a" and "b=c". Empty parts that are skipped use up no slot, so ",,x" still
    // yields "x" within a limit of 2. A limit of 0 stores nothing.
    const Case kCases[] = {
        {"a,,b,", ",", 10, false, {"a", "b"}},
        {"a,,b,", ",", 10, true, {"a", "", "b", ""}},
        {"a=b=c", "=", 2, false, {"a", "b=c"}},
        {"a=b=c", "=", 1, false, {"a=b=c"}},
        {"", ",", 3, false, {}},
        {"", ",", 3, true, {""}},
        {"a b\tc", " \t", 5, false, {"a", "b", "c"}},
        {",,x", ",", 2, false, {"x"}},
        {"a,b,c", ",", 0, false, {}},
    };
    for (const Case& c : kCases) {
        // The array must hold at least the largest maxParts in the table, which is 10.
        CStr parts[10];
        int n = CStr(c.text).SplitInto(c.delimiters, parts, c.maxParts, c.keepEmpty);
        ASSERT_EQ(n, static_cast<int>(c.parts.size())) << c.text << " max " << c.maxParts;
        for (int i = 0; i < n; ++i) EXPECT_EQ(ToStd(parts[i]), c.parts[static_cast<size_t>(i)]) << c.text;
    }
    // A 0 byte inside the text separates parts.
    CStr parts[4];
    EXPECT_EQ(FromBytes(std::string("a\0b", 3)).SplitInto(",", parts, 4, false), 2);
    EXPECT_STREQ(parts[1], "b");
}

// ---- Attribute-pair lists -----------------------------------------------------

TEST(CStrAttributes, SetFindAndEscapedForm) {
    CStr list;
    list.SetAttribute("md5", "abc");
    list.SetAttributeInt("mtime", 12);
    // A list is a run of name, 0, value, 0, here 4 + 4 + 6 + 3 = 17 bytes. The literal is split
    // before 12 because \012 would be read as a single octal escape.
    EXPECT_EQ(ToStd(list), std::string("md5\0abc\0mtime\0" "12\0", 17));
    CStr escaped;
    // In the escaped form each 0 becomes "-+-". The text is both stored in the argument and
    // returned, so both are checked.
    EXPECT_STREQ(list.GetAttributesEscaped(escaped), "md5-+-abc-+-mtime-+-12-+-");
    EXPECT_STREQ(escaped, "md5-+-abc-+-mtime-+-12-+-");

    CStr back;
    back.SetAttributesFromEscaped(escaped);
    EXPECT_TRUE(back.EqualsCStr(list));

    EXPECT_STREQ(list.FindAttribute("md5"), "abc");
    // Names match by exact case and in full, so neither "MD5" nor the beginning "md" finds the
    // pair.
    EXPECT_EQ(list.FindAttribute("MD5"), nullptr);
    EXPECT_EQ(list.FindAttribute("md"), nullptr);
    EXPECT_EQ(list.FindAttribute(nullptr), nullptr);
    EXPECT_EQ(list.GetAttributeInt64("mtime", -1), 12);

    // Setting again moves the pair to the end.
    list.SetAttribute("md5", "def");
    EXPECT_STREQ(list.GetAttributesEscaped(escaped), "mtime-+-12-+-md5-+-def-+-");
}

TEST(CStrAttributes, Numbers) {
    CStr list;
    list.SetAttributeInt64("size", int64{1} << 40);
    list.SetAttributeUInt("attr", 4000000000u);
    list.SetAttributeInt("neg", -5);
    list.SetAttribute("spaced", "  -12abc");
    list.SetAttribute("big", "99999999999");
    list.SetAttribute("minus", "-1");
    EXPECT_STREQ(list.FindAttribute("size"), "1099511627776");
    EXPECT_EQ(list.GetAttributeInt64("size", 0), int64{1} << 40);
    EXPECT_EQ(list.GetAttributeUInt("attr", 0), 4000000000u);
    EXPECT_EQ(list.GetAttributeInt64("neg", 0), -5);
    // Leading blanks are skipped and reading stops at the first character that is not a digit, so
    // "  -12abc" gives -12.
    EXPECT_EQ(list.GetAttributeInt64("spaced", 0), -12);
    EXPECT_EQ(list.GetAttributeInt64("absent", 77), 77);
    EXPECT_EQ(list.GetAttributeUInt("absent", 78u), 78u);
    EXPECT_EQ(list.GetAttributeUInt("big", 0), 0xFFFFFFFFu) << "saturates like a 32-bit strtoul";
    // A negative text is not refused but wraps around in 32 bits: -1 becomes 0xFFFFFFFF, and -5
    // becomes 4294967291, which is 0xFFFFFFFB.
    EXPECT_EQ(list.GetAttributeUInt("minus", 0), 0xFFFFFFFFu);
    EXPECT_EQ(list.GetAttributeUInt("neg", 0), 0xFFFFFFFBu);
}

TEST(CStrAttributes, RemoveAndNullArguments) {
    CStr list;
    list.SetAttribute("a", "1");
    list.SetAttribute("b", "2");
    list.SetAttribute("c", "3");
    CStr copy(list);
    EXPECT_TRUE(list.RemoveAttribute("b"));
    EXPECT_FALSE(list.RemoveAttribute("b"));
    EXPECT_FALSE(list.RemoveAttribute(nullptr));
    // The remaining pairs close up without a gap. The literals are split so that \0 and the digit
    // after it are not read as one octal escape.
    EXPECT_EQ(ToStd(list), std::string("a\0" "1\0c\0" "3\0", 8));
    EXPECT_STREQ(copy.FindAttribute("b"), "2") << "copies keep their list";
    list.SetAttribute(nullptr, "x");
    list.SetAttribute("x", nullptr);
    list.SetAttributeInt(nullptr, 1);
    list.SetAttributeUInt(nullptr, 1);
    list.SetAttributeInt64(nullptr, 1);
    // A null name or value is ignored, so the five calls above leave the length at 8.
    EXPECT_EQ(list.Len(), 8);
    // A value taken from the list itself.
    list.SetAttribute("d", list.FindAttribute("a"));
    // The value passed in pointed into the buffer that the call itself was changing, so it has to
    // stay readable until it has been appended.
    EXPECT_STREQ(list.FindAttribute("d"), "1");
}

TEST(CStrAttributes, EscapedFormEdges) {
    CStr empty;
    CStr out("old");
    EXPECT_STREQ(empty.GetAttributesEscaped(out), "");
    EXPECT_TRUE(out.IsEmpty());

    // An empty value ends the escaped text: later pairs are not carried.
    CStr list;
    list.SetAttribute("a", "1");
    list.SetAttribute("b", "");
    list.SetAttribute("c", "3");
    // The 0 that ends "b" is followed at once by the 0 of its empty value. The walk over the list
    // meets an empty piece there and stops. The list itself is unharmed, as the lookup of "c"
    // shows.
    EXPECT_STREQ(list.GetAttributesEscaped(out), "a-+-1-+-b-+-");
    EXPECT_STREQ(list.FindAttribute("c"), "3");

    struct Case {
        const char* escaped;
        std::string list;
    };
    // A part counts only when a separator follows it, so the "v" in "k-+-v" is dropped. The
    // separator is looked for from the second character of a part on. In "-+-x-+-" the first one
    // found is therefore at index 4, which makes "-+-x" the part. In "a-+--+-" the rest after "a"
    // is just "-+-", where none is found.
    const Case kCases[] = {
        {"k-+-v-+-", std::string("k\0v\0", 4)},
        {"k-+-v-+-trailing", std::string("k\0v\0", 4)},
        {"k-+-v", std::string("k\0", 2)},
        {"", ""},
        {"-+-x-+-", std::string("-+-x\0", 5)},  // a part is at least one character
        {"a-+--+-", std::string("a\0", 2)},
    };
    for (const Case& c : kCases) {
        CStr l;
        l.SetAttributesFromEscaped(c.escaped);
        EXPECT_EQ(ToStd(l), c.list) << c.escaped;
    }
    CStr keep;
    keep.SetAttribute("x", "1");
    keep.SetAttributesFromEscaped("y-+-2-+-");
    // A null text adds nothing and leaves the pairs already there in place.
    keep.SetAttributesFromEscaped(nullptr);
    EXPECT_STREQ(keep.GetAttributesEscaped(out), "x-+-1-+-y-+-2-+-") << "appends to the existing list";
}

}  // namespace
