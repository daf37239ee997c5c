// The printf-style engine: known answers, agreement with the C library's
// snprintf where the two agree, and the refused conversions.
#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::ToStd;

// Copies the result into a std::string, so a test compares length and bytes, embedded 0 bytes
// included, instead of stopping at the first 0.
template <typename... Args>
std::string Engine(const char* format, Args... args) {
    return ToStd(CStr::FromFormat(format, args...));
}

template <typename... Args>
std::string Libc(const char* format, Args... args) {
    // Results must stay shorter than this buffer: snprintf returns the untruncated length, and the
    // string is built from that many bytes. The longest text from the tables below, 6.02214076e23
    // under "%+.10f", takes 36 characters.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, format, args...);
    return std::string(buf, static_cast<size_t>(n));
}

// The fatal code of a format, or 0 when it formats without error.
template <typename... Args>
int FatalCode(const char* format, Args... args) {
    // googletest allows one stdout capture at a time, so this one must be closed below before
    // FatalCode runs again. Catching OVException keeps the refused formats on that path.
    testing::internal::CaptureStdout();
    int code = 0;
    try {
        CStr::FromFormat(format, args...);
    } catch (const OVException& e) {
        // The exception's own code is 1 for each refusal; the number that tells them apart stands
        // only in the details text.
        EXPECT_EQ(e.GetCode(), 1);
        std::string details = static_cast<const char*>(e.GetErrorDetails());
        // A details text of another shape leaves code at 0, so a refusal that is worded
        // differently shows up as a mismatch with the expected 3 or 4.
        std::sscanf(details.c_str(), "CStr error (%d)", &code);
    }
    testing::internal::GetCapturedStdout();
    return code;
}

TEST(CStrFormat, KnownAnswers) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture. kPlain is static
        // for that reason: a lambda may name it without a capture.
        std::string (*make)();
        const char* expected;
    };
    static const CStr kWithZero = [] {
        CStr s("x");
        s.AppendChar(0);
        s += "y";
        return s;
    }();
    static const CStr kPlain("plain");
    // Integers are cut to the size the conversion names: "%d", "%ld" and "%lld" all keep the low
    // 32 bits, so 1 << 40 prints 0, and "%hd" of 70000 prints 70000 - 65536 = 4464. Only I64 reads
    // all 64 bits. A star takes no argument, so "%*d|%d" with 42 and 7 gives "42|7", and as a
    // precision it counts as 0. An unknown letter prints itself and takes no argument either,
    // which leaves the 7 in "%q|%5q|%y%d" for the final "%d".
    const Case kCases[] = {
        {"s ignores width", [] { return Engine("%-10s|", "ab"); }, "ab|"},
        {"s right width", [] { return Engine("%10s|", "ab"); }, "ab|"},
        {"s precision 1", [] { return Engine("%.1s", "ab"); }, "a"},
        {"s width and precision", [] { return Engine("%5.3s", "abcdef"); }, "abc"},
        {"s precision beyond", [] { return Engine("%.10s", "abc"); }, "abc"},
        {"s bare dot", [] { return Engine("[%.s]", "abc"); }, "[]"},
        {"s star precision is 0", [] { return Engine("[%.*s]", "abc"); }, "[]"},
        {"s null", [] { return Engine("%s", static_cast<const char*>(nullptr)); }, "(null)"},
        {"I64d 2^40", [] { return Engine("%I64d", int64{1} << 40); }, "1099511627776"},
        {"d of 64-bit 2^40", [] { return Engine("%d", int64{1} << 40); }, "0"},
        {"I64d min", [] { return Engine("%I64d", INT64_MIN); }, "-9223372036854775808"},
        {"I64u max", [] { return Engine("%I64u", UINT64_MAX); }, "18446744073709551615"},
        {"I64x", [] { return Engine("%I64x", int64{0xABCDEF0123}); }, "abcdef0123"},
        {"I64X", [] { return Engine("%I64X", int64{0xABCDEF0123}); }, "ABCDEF0123"},
        {"010I64d", [] { return Engine("%010I64d", int64{-5}); }, "-000000005"},
        {"-20I64u", [] { return Engine("%-20I64u|", uint64{12345678901}); }, "12345678901         |"},
        {"I32d is 32-bit", [] { return Engine("%I32d", 5); }, "5"},
        {"ld is 32-bit", [] { return Engine("%ld", int64{-1}); }, "-1"},
        {"lu is 32-bit", [] { return Engine("%lu", int64{-1}); }, "4294967295"},
        {"lx low bits", [] { return Engine("%lx", int64{0x100000001}); }, "1"},
        {"lld low bits", [] { return Engine("%lld", int64{1} << 33); }, "0"},
        {"hd short", [] { return Engine("%hd", 70000); }, "4464"},
        {"hhu char", [] { return Engine("%hhu", 513); }, "1"},
        {"x 255", [] { return Engine("%x", 255); }, "ff"},
        {"X 255", [] { return Engine("%X", 255); }, "FF"},
        {"#x", [] { return Engine("%#x", 255); }, "0xff"},
        {"x negative", [] { return Engine("%x", -1); }, "ffffffff"},
        {"o", [] { return Engine("%o", 8); }, "10"},
        {"i", [] { return Engine("%i", -7); }, "-7"},
        {"u", [] { return Engine("%u", 3000000000u); }, "3000000000"},
        {"widths", [] { return Engine("%5d|%-5d|", 42, 42); }, "   42|42   |"},
        {"plus and space", [] { return Engine("%+d|% d", 5, 5); }, "+5| 5"},
        {"zero pad negative", [] { return Engine("%05d", -42); }, "-0042"},
        {"02d date", [] { return Engine("%04d%02d%02d", 2024, 3, 7); }, "20240307"},
        {"star takes no argument", [] { return Engine("%*d|%d", 42, 7); }, "42|7"},
        {"c", [] { return Engine("%c%c", 'A', 'b'); }, "Ab"},
        {"C", [] { return Engine("%C", 'B'); }, "B"},
        {"C beyond a byte", [] { return Engine("[%C]", 0x263A); }, "[]"},
        {"c width", [] { return Engine("%3c|%-3c|", 'x', 'y'); }, "  x|y  |"},
        {"08.3f", [] { return Engine("%08.3f", 3.14159); }, "0003.142"},
        {"f", [] { return Engine("%f", 1.5); }, "1.500000"},
        {"Lf is a double", [] { return Engine("%Lf", 1.5); }, "1.500000"},
        {"lf", [] { return Engine("%.2lf", 2.5); }, "2.50"},
        {"e", [] { return Engine("%e", 12345.678); }, "1.234568e+04"},
        {"E", [] { return Engine("%.2E", 0.000123); }, "1.23E-04"},
        {"g", [] { return Engine("%g", 0.0001); }, "0.0001"},
        {"G", [] { return Engine("%G", 1e-10); }, "1E-10"},
        {"wide float", [] { return Engine("%.3f", 1e300).substr(0, 5); }, "10000"},
        {"percent", [] { return Engine("100%%"); }, "100%"},
        {"percent with flags", [] { return Engine("%5%|%-%"); }, "%|%"},
        {"unknown letter", [] { return Engine("%q|%5q|%y%d", 7); }, "q|q|y7"},
        {"ends in percent", [] { return Engine("abc%"); }, "abc"},
        {"ends in flags", [] { return Engine("abc%-0.5"); }, "abc"},
        {"plain text", [] { return Engine("no conversions"); }, "no conversions"},
        {"empty", [] { return Engine(""); }, ""},
        {"mixed", [] { return Engine("%s=%d (%I64u) %!.", "k", 3, uint64{9}, &kPlain); }, "k=3 (9) plain."},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.make(), std::string(c.expected)) << c.name;
    }
    // The case with an embedded 0 byte compared in full.
    EXPECT_EQ(Engine("[%!]", &kWithZero), std::string("[x\0y]", 5));
}

// Runs the full product of the tables: 10 flag sets, 4 widths, 4 precisions, 6 conversions and 8
// values make 7680 checks of the 32-bit values. Combinations matter because flags override each
// other, such as "-" over "0", or a precision over "0".
TEST(CStrFormat, IntegersAgreeWithSnprintf) {
    const char* kFlags[] = {"", "-", "+", " ", "0", "#", "-+", "0+", "-#", "+ 0"};
    const char* kWidths[] = {"", "1", "8", "20"};
    const char* kPrecisions[] = {"", ".0", ".3", ".12"};
    const char kConversions[] = "diouxX";
    const int kValues32[] = {0, 1, -1, 42, -42, INT_MIN, INT_MAX, 123456};
    const long long kValues64[] = {0, 1, -1, 42, LLONG_MIN, LLONG_MAX, 1099511627776LL, -98765432109LL};
    int checked = 0;
    for (const char* flags : kFlags) {
        for (const char* width : kWidths) {
            for (const char* precision : kPrecisions) {
                for (const char* conv = kConversions; *conv; ++conv) {
                    std::string body = std::string("%") + flags + width + precision;
                    std::string spec32 = body + *conv;
                    std::string specLong = body + "l" + *conv;  // 32 bits here, as on the original platform
                    std::string spec64 = body + "I64" + *conv;
                    // The two sides need different spellings for 64 bits: the engine reads "%lld"
                    // as 32 bits, and the C library's portable prefix for long long is "ll". So
                    // "%-8.3I64d" is compared with "%-8.3lld".
                    std::string libc64 = body + "ll" + *conv;
                    for (int v : kValues32) {
                        std::string expected = Libc(spec32.c_str(), v);
                        EXPECT_EQ(Engine(spec32.c_str(), v), expected) << spec32 << " " << v;
                        // Compared with the result of the specification without "l", which proves
                        // that the prefix changes nothing for an int.
                        EXPECT_EQ(Engine(specLong.c_str(), v), expected) << specLong << " " << v;
                        ++checked;
                    }
                    for (long long v : kValues64) {
                        EXPECT_EQ(Engine(spec64.c_str(), v), Libc(libc64.c_str(), v)) << spec64 << " " << v;
                    }
                }
            }
        }
    }
    // Fails if a table is ever emptied, since the loops would then pass without comparing
    // anything.
    EXPECT_GT(checked, 0);
}

// Libc follows LC_NUMERIC while the engine keeps the point, so the two agree only while the
// process locale writes a point too.
TEST(CStrFormat, FloatsAgreeWithSnprintf) {
    const char* kFlags[] = {"", "-", "+", " ", "0", "#", "-+"};
    const char* kWidths[] = {"", "1", "12"};
    const char* kPrecisions[] = {"", ".0", ".3", ".10"};
    const char kConversions[] = "eEfgG";
    // The negative zero and -1e-300 check that the sign survives when all printed digits are 0:
    // "%.3f" gives "-0.000" for both.
    const double kValues[] = {0.0, -0.0, 1.5, -2.25, 3.14159, 1e-5, 123456789.0, 6.02214076e23, -1e-300};
    for (const char* flags : kFlags) {
        for (const char* width : kWidths) {
            for (const char* precision : kPrecisions) {
                for (const char* conv = kConversions; *conv; ++conv) {
                    std::string spec = std::string("%") + flags + width + precision + *conv;
                    for (double v : kValues) {
                        EXPECT_EQ(Engine(spec.c_str(), v), Libc(spec.c_str(), v)) << spec << " " << v;
                    }
                }
            }
        }
    }
}

TEST(CStrFormat, CharsAndPointersAgreeWithSnprintf) {
    for (const char* spec : {"%c", "%5c", "%-5c"}) {
        for (int v : {'a', 'Z', '0', ' '}) {
            EXPECT_EQ(Engine(spec, v), Libc(spec, v)) << spec;
        }
    }
    int local = 0;
    // The C library requires a void pointer for "%p", hence the cast on its side only.
    EXPECT_EQ(Engine("%p", &local), Libc("%p", static_cast<void*>(&local)));
    // Width does apply to pointers, unlike "%s", where the engine ignores it.
    EXPECT_EQ(Engine("%20p|", &local), Libc("%20p|", static_cast<void*>(&local)));
}

TEST(CStrFormat, FloatsIgnoreTheUserLocale) {
    // A German numeric locale writes "1,5"; protocol texts must keep "1.5".
    // The locale is compiled into a private folder when the system has none.
    testenv::TempDir dir;
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied before the next setlocale call, which may overwrite the text that previous points to.
    std::string saved = previous ? previous : "C";
    bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    // Declared after dir and therefore destroyed before it, so the variable does not outlive the
    // folder object it was set from.
    std::optional<testenv::ScopedEnv> locpath;
    if (!switched && testenv::HaveTool("localedef")) {
        // The exit status is not used; the second setlocale call decides whether the locale can be
        // loaded.
        testenv::RunCommand("localedef -i de_DE -f UTF-8 " + testenv::ShellQuote(dir.file("de_DE.UTF-8")) +
                            " >/dev/null 2>&1");
        // Must come before that call, because the C library looks up LOCPATH when it loads a
        // locale.
        locpath.emplace("LOCPATH", dir.path());
        switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    // Leaving here needs no restore: a setlocale call that returns null leaves the locale as it
    // was.
    if (!switched) GTEST_SKIP() << "no German locale available";
    // Proves that the German locale is in force; without this the next check could pass under a
    // locale that writes a point anyway.
    EXPECT_EQ(Libc("%.1f", 1.5), "1,5");
    EXPECT_EQ(Engine("%.1f|%g|%e", 1.5, 0.25, 2.5), "1.5|0.25|2.500000e+00");
    EXPECT_EQ(Engine("%d", 1234567), "1234567");
    // Reached even when a check above fails, as EXPECT does not leave the test. Later comparisons
    // with Libc in the same process need the old locale back.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(CStrFormat, RefusedConversionsAreFatal) {
    int n = 0;
    EXPECT_EQ(FatalCode("%n", &n), 3);
    EXPECT_EQ(FatalCode("abc %5n", &n), 3);
    EXPECT_EQ(FatalCode("%S", L"wide"), 4);
    EXPECT_EQ(FatalCode("%ls|%S", L"x", L"y"), 4);
    // The control case: an accepted format must yield 0.
    EXPECT_EQ(FatalCode("%d", 1), 0);
}

TEST(CStrFormat, SpecificationLengthLimit) {
    // 252 characters between "%" and the conversion are accepted; the 253rd
    // is fatal, also when the format would end before a conversion.
    std::string ok = "%" + std::string(252, '-') + "d";
    EXPECT_EQ(FatalCode(ok.c_str(), 5), 0);
    EXPECT_EQ(Engine(ok.c_str(), 5), "5");
    std::string tooLong = "%" + std::string(253, '-') + "d";
    EXPECT_EQ(FatalCode(tooLong.c_str(), 5), 3);
    // A short unfinished specification is dropped quietly, as "abc%-0.5" gives "abc" in the table
    // above, so here it is the length alone that is refused.
    std::string tooLongUnfinished = "%" + std::string(300, '0');
    EXPECT_EQ(FatalCode(tooLongUnfinished.c_str()), 3);
}

TEST(CStrFormat, FormatAppendFormatAndFromFormat) {
    CStr s("prefix:", 100);
    // Kept to compare addresses: the appended text fits in the 100 requested characters, so the
    // block must not be replaced.
    const CStrData* block = s.GetData();
    s.AppendFormat("%d-%s", 7, "x");
    EXPECT_STREQ(s, "prefix:7-x");
    EXPECT_EQ(s.GetData(), block) << "appends in place while unshared";

    s.Format("%s", "fresh");
    EXPECT_STREQ(s, "fresh");
    EXPECT_EQ(s.GetData()->capacity, 103) << "Format keeps the capacity";

    // An argument may be the string's own text.
    s.Format("[%s|%s]", static_cast<const char*>(s), static_cast<const char*>(s));
    // Format replaces the text its arguments point to, so it must finish reading them before the
    // old content goes.
    EXPECT_STREQ(s, "[fresh|fresh]");

    CStr shared(s);
    shared.AppendFormat("%c", '!');
    EXPECT_STREQ(s, "[fresh|fresh]");
    EXPECT_STREQ(shared, "[fresh|fresh]!");

    // Arguments and the format itself taken from the string being appended
    // to, also when the appends move the text to a larger buffer.
    CStr grow("abcdefg");
    // The text fills the block exactly, so the first append has to move it while the arguments
    // still point into the old one. With any spare room this case would not test that.
    ASSERT_EQ(grow.GetData()->capacity, 7);
    grow.AppendFormat("%s|%s|%s", static_cast<const char*>(grow), static_cast<const char*>(grow),
                      static_cast<const char*>(grow));
    // Each argument prints the 7 characters it had at the call, not the text grown so far: 7 + 7 +
    // 1 + 7 + 1 + 7 = 30 characters.
    EXPECT_STREQ(grow, "abcdefgabcdefg|abcdefg|abcdefg");
    CStr fmt("<%d>");
    fmt.AppendFormat(fmt, 5);
    EXPECT_STREQ(fmt, "<%d><5>");
    CStr roomy("ab", 50);  // appends fit in place
    // In place, the first "-" lands on the 0 byte that ended the argument, so reading to the next
    // 0 byte at that point would take in appended text as well.
    roomy.AppendFormat("-%s-%s", static_cast<const char*>(roomy), static_cast<const char*>(roomy));
    EXPECT_STREQ(roomy, "ab-ab-ab");
    CStr viaCStr("xy");
    // "%!" takes the address of a CStr. Both must print "xy", although the string is already
    // longer when the second is reached.
    viaCStr.AppendFormat("%!%!", &viaCStr, &viaCStr);
    EXPECT_STREQ(viaCStr, "xyxyxy");

    EXPECT_STREQ(CStr::FromFormat("daily-%04d%02d%02d.csv", 2023, 1, 9), "daily-20230109.csv");
}

TEST(CStrFormat, FatalErrorLeavesTheTargetUnchanged) {
    CStr s("before");
    testing::internal::CaptureStdout();
    // "%d " is valid and comes before the refused "%n", so the partial output "1 " must not reach
    // the target.
    EXPECT_THROW(s.AppendFormat("%d %n", 1, nullptr), OVException);
    EXPECT_THROW(s.Format("%s %S", "x", L"y"), OVException);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(s, "before");
}

TEST(CStrFormat, LongOutputIsWhole) {
    std::string big(5000, 'q');
    CStr s;
    s.Format("<%s>", big.c_str());
    // 5000 characters and the two brackets.
    EXPECT_EQ(s.Len(), 5002);
    EXPECT_EQ(Engine("%300d|", 1), std::string(299, ' ') + "1|");
}

}  // namespace
