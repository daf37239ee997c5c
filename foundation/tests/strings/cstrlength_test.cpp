// Strings asked to grow past the longest length an int can count: every way
// in refuses with std::bad_alloc and leaves the string as it was, instead of
// summing into a wrapped int and copying past the end of the block.
//
// The long texts are one 2 MiB run of 'a' mapped again and again over a
// reserved range, so strlen and memcpy see 2 GiB and more while the process
// holds 2 MiB of it; no test here allocates a large block once the checks
// are in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <tuple>

#include "foundation/strings/CStr.h"
#include "foundation/strings/CStrMgr.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// A read-only text of `length` (a multiple of the page size) 'a' bytes, then
// tail (shorter than kRun) and a 0 byte.
//
// Reading the text costs a page-table walk per page, and on a virtual
// machine that shadows its guest's page tables each page first touched
// costs several microseconds more: a 4 GiB text in 4 KiB pages is seconds of
// processor time for every strlen. The run is therefore a file of the test
// folder's disk written in one call, which the page cache of a file system
// with large folios (ext4, XFS) keeps as one 2 MiB page: each mapping of it
// at a 2 MiB boundary is one page-table entry, and strlen reads 4 GiB in a
// tenth of a second. Where the folder gives no such page (tmpfs, an older
// kernel) the run is a memfd, mapped in 4 KiB pages as before, only slower.
class LongText {
 public:
  static constexpr size_t kRun = size_t{2} << 20;

  explicit LongText(size_t length, const char* tail = "") : size_(length + 3 * kRun) {
    void* range = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return;
    reserved_ = static_cast<char*>(range);
    base_ = reserved_ + (kRun - reinterpret_cast<uintptr_t>(reserved_) % kRun) % kRun;
    const int fd = RunFile();
    if (fd < 0) return;
    // Each mapping's entries are made at once rather than by a fault per
    // page while strlen reads.
    bool mapped = true;
    for (size_t at = 0; at < length && mapped; at += kRun) {
      const size_t part = std::min(kRun, length - at);
      mapped = mmap(base_ + at, part, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED;
    }
    close(fd);
    // The last run stays the reservation's own zero pages, tail aside.
    if (!mapped || mprotect(base_ + length, kRun, PROT_READ | PROT_WRITE) != 0) return;
    std::memcpy(base_ + length, tail, std::strlen(tail));
    ready_ = mprotect(base_ + length, kRun, PROT_READ) == 0;
  }
  ~LongText() {
    if (reserved_ != nullptr) munmap(reserved_, size_);
  }
  LongText(const LongText&) = delete;
  LongText& operator=(const LongText&) = delete;

  bool ready() const { return ready_; }
  const char* text() const { return base_; }

 private:
  // A descriptor of kRun 'a' bytes, or -1.
  static int RunFile() {
    const std::string run(kRun, 'a');
    const testenv::TempDir folder;
    int fd = open(folder.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 && write(fd, run.data(), kRun) == static_cast<ssize_t>(kRun)) return fd;
    if (fd >= 0) close(fd);
    fd = memfd_create("cstr-long-text", MFD_CLOEXEC);
    if (fd >= 0 && write(fd, run.data(), kRun) == static_cast<ssize_t>(kRun)) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  size_t size_;
  char* reserved_ = nullptr;
  char* base_ = nullptr;
  bool ready_ = false;
};

constexpr size_t kTwoGiB = size_t{1} << 31;
// As an int this length is 1 MiB: the cast alone would cut it silently.
constexpr size_t kWrapsToOneMiB = (size_t{1} << 32) + (size_t{1} << 20);

using testenv::ToStd;

struct GrowthCase {
  const char* name;
  std::function<void(CStr&, const char* text)> grow;
  // The case formats the whole text into a buffer of its own before the sum
  // is checked: it is given a text past the longest by itself, so that it
  // need not copy 2 GiB first.
  bool formatsFirst = false;
};

// Each case starts from "abc" and must throw std::bad_alloc with "abc" left.
void ExpectRefused(const GrowthCase& c, const char* text) {
  SCOPED_TRACE(c.name);
  CStr s("abc");
  EXPECT_THROW(c.grow(s, text), std::bad_alloc);
  EXPECT_EQ(ToStd(s), "abc");
  EXPECT_EQ(s.Len(), 3);
}

// Each case starts from "abc" and a text of the longest length; each is a test of its own,
// so that a parallel run spreads the cases that read the whole text.
const GrowthCase kGrowths[] = {
    // len + n wraps below 0: the block would be sized for 7 bytes and the
    // copy would run 2 GiB past it.
    {"append of INT_MAX - 1 bytes", [](CStr& s, const char* t) { s.AppendBytes(t, INT_MAX - 1); }},
    // No wrap, one byte beyond what a block can hold.
    {"append to one past the longest", [](CStr& s, const char* t) { s.AppendBytes(t, CStr::kMaxLength - 2); }},
    {"append of a range", [](CStr& s, const char* t) { s.AppendRange(t, 1, INT_MAX); }},
    {"append of a C string", [](CStr& s, const char* t) { s += t; }},
    {"insert", [](CStr& s, const char* t) { s.Insert(1, t); }},
    {"prepend", [](CStr& s, const char* t) { s.Prepend(t); }},
    {"attribute value", [](CStr& s, const char* t) { s.SetAttribute("name", t); }},
    {"format %s", [](CStr& s, const char* t) { s.AppendFormat("%s", t); }, true},
    {"format of a whole string", [](CStr& s, const char* t) { s.Format("%s%s", "x", t); }},
    {"format width past the longest", [](CStr& s, const char*) { s.AppendFormat("%2147483647d", 7); }},
    {"format precision past the longest", [](CStr& s, const char*) { s.AppendFormat("%.2147483645f", 1.5); }},
    {"format width beyond an int", [](CStr& s, const char*) { s.AppendFormat("%9999999999d", 7); }},
    // GetBuffer(size + 1) of a 2,147,483,647-byte file.
    {"buffer of a wrapped size", [](CStr& s, const char*) { s.GetBuffer(INT_MIN); }},
    {"buffer of -1", [](CStr& s, const char*) { s.GetBuffer(-1); }},
    {"buffer past the longest", [](CStr& s, const char*) { s.GetBuffer(CStr::kMaxLength + 1); }},
    {"reserve past the longest", [](CStr& s, const char*) { s.Reserve(INT_MAX); }},
};

// A case's name as a test name: its letters and digits, each word capitalised.
std::string TestName(const char* name) {
  std::string out;
  bool upper = true;
  for (const char* at = name; *at != '\0'; ++at) {
    if (std::isalnum(static_cast<unsigned char>(*at)) == 0) {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*at))) : *at;
      upper = false;
    }
  }
  return out;
}

class CStrLengthSum : public ::testing::TestWithParam<size_t> {
 public:
  static std::string Name(const ::testing::TestParamInfo<size_t>& info) { return TestName(kGrowths[info.param].name); }
};

TEST_P(CStrLengthSum, SumsPastTheLongestLengthAreRefusedBeforeCopying) {
  // The text is as long as a string may be, so that alone it would fit and
  // only its sum with "abc" is past the longest: a check of the text's own
  // length alone lets it through.
  const GrowthCase& growth = kGrowths[GetParam()];
  const size_t runs = growth.formatsFirst ? kTwoGiB : kTwoGiB - LongText::kRun;
  const std::string tail(growth.formatsFirst ? 0 : static_cast<size_t>(CStr::kMaxLength) - runs, 'a');
  LongText text(runs, tail.c_str());
  ASSERT_TRUE(text.ready()) << "could not map the long text";
  if (!growth.formatsFirst) {
    ASSERT_EQ(std::strlen(text.text()), static_cast<size_t>(CStr::kMaxLength));
  }
  ExpectRefused(growth, text.text());
}

INSTANTIATE_TEST_SUITE_P(Ways, CStrLengthSum, ::testing::Range<size_t>(0, std::size(kGrowths)), CStrLengthSum::Name);

// The C-string conversions and the concatenations measure their text with strlen, a size_t: a text of 2 GiB
// or of 4 GiB + 1 MiB (1 MiB once cut to an int) is refused, never cut. Each way in and each text is a test
// of its own: every refusal reads the whole text, many seconds of page-table walks on a busy machine where
// the text cannot be mapped in 2 MiB pages, and a parallel run spreads them.
const GrowthCase kConversions[] = {
    {"construction", [](CStr&, const char* t) { CStr{t}; }},
    {"assignment", [](CStr& s, const char* t) { s = t; }},
    {"append", [](CStr& s, const char* t) { s += t; }},
    {"insert", [](CStr& s, const char* t) { s.Insert(3, t); }},
    {"replace", [](CStr& s, const char* t) { s.Replace("b", t); }},
    {"concatenation after", [](CStr& s, const char* t) { CStrConcatString(s, t); }},
    {"concatenation before", [](CStr& s, const char* t) { StringConcatCStr(t, s); }},
};

class CStrLengthOfText : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {
 public:
  static std::string Name(const ::testing::TestParamInfo<ParamType>& info) {
    return TestName(kConversions[std::get<1>(info.param)].name) +
           (std::get<0>(info.param) == kTwoGiB ? "Of2GiB" : "Of4GiBAnd1MiB");
  }
};

TEST_P(CStrLengthOfText, CStringsLongerThanAStringCanHoldAreRefusedNotCut) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer checks each byte strlen reads against shadow memory that
  // is several times the 4 GiB view: more than the machine holds.
  GTEST_SKIP() << "the 4 GiB view needs more shadow memory than ThreadSanitizer can have here";
#endif
  LongText text(std::get<0>(GetParam()));
  ASSERT_TRUE(text.ready()) << "could not map the long text";
  ExpectRefused(kConversions[std::get<1>(GetParam())], text.text());
}

INSTANTIATE_TEST_SUITE_P(Ways, CStrLengthOfText,
                         ::testing::Combine(::testing::Values(kTwoGiB, kWrapsToOneMiB),
                                            ::testing::Range<size_t>(0, std::size(kConversions))),
                         CStrLengthOfText::Name);

// A precision still cuts a long "%s" argument to what it names.
TEST(CStrLength, APrecisionCutsALongTextToWhatItNames) {
  LongText text(kWrapsToOneMiB);
  ASSERT_TRUE(text.ready()) << "could not map the long text";
  CStr s("abc");
  s.AppendFormat("%.4s", text.text());
  EXPECT_EQ(ToStd(s), "abcaaaa");
}

// Replacing grows the text by (replacement - pattern) per hit: 64 Ki hits
// with a replacement of 40,000 bytes ask for 2.6 GB.
TEST(CStrLength, ReplaceThatWouldGrowPastTheLongestIsRefused) {
  constexpr int kHits = 1 << 16;
  CStr s;
  std::memset(s.GetBuffer(kHits), 'x', kHits);
  s.ReleaseBuffer(kHits);
  const std::string replacement(40000, 'y');
  EXPECT_THROW(s.Replace("x", replacement.c_str()), std::bad_alloc);
  EXPECT_EQ(s.Len(), kHits);
  EXPECT_EQ(s.FirstChar(), 'x');
}

// Lengths within the limit still grow as before; the limit itself is the
// longest length a block holds.
TEST(CStrLength, LengthsWithinTheLimitStillGrow) {
  CStr s("abc");
  s.AppendBytes("defg", 4);
  s.Insert(0, "<");
  s.AppendFormat("%5d|%.3s", 42, "xyzzy");
  EXPECT_EQ(ToStd(s), "<abcdefg   42|xyz");
  EXPECT_NO_THROW(s.GetBuffer(0));
  EXPECT_EQ(cstr_checked_length(CStr::kMaxLength), CStr::kMaxLength);
  EXPECT_THROW(cstr_checked_length(static_cast<long long>(CStr::kMaxLength) + 1), std::bad_alloc);
  EXPECT_THROW(cstr_checked_length(-1), std::bad_alloc);
}

// An escaped attribute list whose one part is 2 GiB long.
TEST(CStrLength, EscapedAttributesWithAPartPastTheLongestAreRefused) {
  LongText text(kTwoGiB, "-+-v-+-");
  ASSERT_TRUE(text.ready()) << "could not map the long text";
  CStr s("abc");
  EXPECT_THROW(s.SetAttributesFromEscaped(text.text()), std::bad_alloc);
  EXPECT_EQ(ToStd(s), "abc");
}

}  // namespace
