// The consistency check of the path-named disks, on "Compatible" buckets
// that s3cmd filled behind the disk's back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "disk/formats/OrvaneCompat.h"
#include "disk/tests/support/CompatTestDisk.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/OVException.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/SwiftAccount.h"

namespace {

using compattest::CompatSiteTest;

// The reports that reach the application's receiver while it exists.
class CompatReportCollector : public IDebugEventReceiver {
 public:
  CompatReportCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, this); }
  ~CompatReportCollector() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }
  void OnDebugPrint(const char*) override {}
  void OnException(int, const OVException* exception, const char* text) override {
    if (exception == nullptr) return;
    reports.push_back(std::string(text != nullptr ? text : "") + " | " +
                      static_cast<const char*>(exception->GetCodeString()) + " " +
                      static_cast<const char*>(exception->GetErrorDetails()));
  }
  void OnClearException(unsigned int) override {}

  std::vector<std::string> reports;
};

struct CompatCheckCounts {
  int issues = -1;
  int fixed = -1;
  int files = -1;
  int dirs = -1;
};

CompatCheckCounts RunCompatCheck(OrvaneCompat& disk) {
  CompatCheckCounts counts;
  disk.RunConsistencyCheck(&counts.issues, &counts.fixed, &counts.files, &counts.dirs);
  return counts;
}

// An AppleDouble header (RFC 1740) with one entry, the 32 bytes of Finder
// information: the short "._" form some clients write.
std::string ShortAppleDouble() {
  std::string data = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
  data.append(16, 'M');  // filler
  data += std::string{0x00, 0x01};
  data += std::string{0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00, 0x20};
  for (int i = 0; i < 32; ++i) data.push_back(static_cast<char>('a' + i % 26));
  return data;
}

// Python's reading of an AppleDouble header: "count;id,offset,length;..."
// and the Finder information's bytes.
std::string ReadAppleDoubleWithPython(const std::string& file) {
  const std::string script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "n=struct.unpack('>H',d[24:26])[0]\n"
      "out=[str(n),str(len(d))]\n"
      "for i in range(n):\n"
      "  e,o,l=struct.unpack('>III',d[26+12*i:38+12*i])\n"
      "  out.append('%d,%d,%d:%s'%(e,o,l,d[o:o+l].decode('latin-1')))\n"
      "print(';'.join(out))\n";
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("read.py"), script);
  return testenv::RunCommand("/usr/bin/python3 " + testenv::ShellQuote(dir.file("read.py")) + " " +
                             testenv::ShellQuote(file) + " 2>&1")
      .output;
}

TEST(AppleDoubleCompletion, EmptyResourceForkIsAdded) {
  const std::string in = ShortAppleDouble();
  ASSERT_EQ(in.size(), static_cast<size_t>(OrvaneSimple::kShortAppleDoubleSize));
  unsigned char out[OrvaneSimple::kFullAppleDoubleSize];
  OrvaneSimple::CompleteAppleDouble(reinterpret_cast<const unsigned char*>(in.data()), out);
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("fork"), std::string(reinterpret_cast<char*>(out), sizeof(out)));
  EXPECT_EQ(ReadAppleDoubleWithPython(dir.file("fork")),
            "2;82;9,50,32:abcdefghijklmnopqrstuvwxyzabcdef;2,82,0:\n");
  // The header before the entries is kept.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 24), in.substr(0, 24));
}

TEST_F(CompatSiteTest, MissingFolderPlaceholdersAreCreatedOnce) {
  ASSERT_EQ(site().Put("a/b/c.txt", "deep"), "");
  auto client = Client();
  CompatReportCollector collector;
  const CompatCheckCounts first = RunCompatCheck(client->disk());
  EXPECT_EQ(collector.reports,
            (std::vector<std::string>{
                "Created missing directory: /a | xMissingDirCreated Orphaned file: /a/b/c.txt",
                "Created missing directory: /a/b | xMissingDirCreated Orphaned file: /a/b/c.txt",
                "Consistency Check Complete (2 issues found, 2 fixed) | xConsistencyCheck 2 dirs, 1 files, 0 attrs, "
                "4 bytes total size"}));
  EXPECT_EQ(first.fixed, 2);
  EXPECT_EQ(first.dirs, 2);
  EXPECT_EQ(first.files, 1);
  EXPECT_EQ(first.issues, 0);
  EXPECT_EQ(site().Names(), (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt"}));

  const CompatCheckCounts second = RunCompatCheck(client->disk());
  EXPECT_EQ(second.fixed, 0);
  EXPECT_EQ(second.dirs, 2);
  EXPECT_EQ(second.files, 1);
  EXPECT_EQ(second.issues, 0);
  EXPECT_EQ(client->List("/a/b"), (std::vector<std::string>{"c.txt"}));
}

TEST_F(CompatSiteTest, CheckCountsAMixedBucket) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> objects;
    int fixed, dirs, files;
    std::vector<std::string> after;
    int issues = 0;
  };
  const std::vector<Case> cases = {
      {"placeholders present", {{"p/", "0123456789abcdef"}, {"p/x.txt", "x"}}, 0, 1, 1, {"0.dir", "p/", "p/x.txt"}},
      {"two orphans share a parent",
       {{"q/r/1.txt", "1"}, {"q/r/2.txt", "2"}, {"q/s.txt", "s"}},
       2,
       2,
       3,
       {"0.dir", "q/", "q/r/", "q/r/1.txt", "q/r/2.txt", "q/s.txt"}},
      {"root files only", {{"one", "1"}, {"two", "2"}}, 0, 0, 2, {"0.dir", "one", "two"}},
      {"a name with an empty part",
       {{"odd/", "0123456789abcdef"}, {"odd//lost.txt", "?"}, {"odd/ok.txt", "ok"}},
       0,
       1,
       1,
       {"0.dir", "odd/", "odd//lost.txt", "odd/ok.txt"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    compattest::CompatSite site(objectstore::GetObjectStoreEnv());
    for (const auto& [name, data] : c.objects) ASSERT_EQ(site.Put(name, data), "");
    compattest::CompatClient client(site.env(), site.bucketName());
    client.List("");
    const CompatCheckCounts counts = RunCompatCheck(client.disk());
    EXPECT_EQ(counts.issues, c.issues);
    EXPECT_EQ(counts.fixed, c.fixed);
    EXPECT_EQ(counts.dirs, c.dirs);
    EXPECT_EQ(counts.files, c.files);
    EXPECT_EQ(site.Names(), c.after);
    // The listing leaves out what does not name an entry of its own.
    for (const std::string& name : client.List("/odd")) EXPECT_NE(name, "/") << name;
  }
}

// Cancels every running operation of a disk at the first report that
// reaches the application's receiver (on the thread that reports).
class CancelAtFirstReport : public IDebugEventReceiver {
 public:
  explicit CancelAtFirstReport(OrvaneBase& disk) : disk_(disk) {
    RegisterDebugEventReceiver(DebugEventSlot::Application, this);
  }
  ~CancelAtFirstReport() { RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr); }
  void OnDebugPrint(const char*) override {}
  void OnException(int, const OVException*, const char*) override {
    if (!cancelled_) disk_.CancelActiveOperation(-1);
    cancelled_ = true;
  }
  void OnClearException(unsigned int) override {}

 private:
  OrvaneBase& disk_;
  bool cancelled_ = false;
};

TEST_F(CompatSiteTest, CheckReadsEveryPageOfALargeBucketAndStopsAfterThePageWhenCancelled) {
  // An orphan first, then more objects than one page of the listing holds.
  const int count = OrvaneSimple::kCheckPageSize + 6;
  auto name = [](int i) { return "many/f" + std::to_string(i); };
  ASSERT_EQ(site().Put("a/x", "x"), "");
  ASSERT_EQ(site().Put("many/", "0123456789abcdef"), "");
  // The page's worth of objects through the store's bulk upload: a
  // thousand signed PUTs cost a crowded store minutes.
  std::map<std::string, std::string> many;
  for (int i = 0; i < count; ++i) many[name(i)] = "x";
  swifttest::SwiftAccount swift(site().env());
  ASSERT_TRUE(swift.ok());
  ASSERT_TRUE(swift.PutMany(site().bucketName(), many));

  auto client = Client();
  CompatCheckCounts counts;
  {
    // Cancelled while the first page is read (at the report of the folder
    // it creates for "a/x"): that page is counted, the next is not read.
    CancelAtFirstReport cancel(client->disk());
    counts = RunCompatCheck(client->disk());
  }
  EXPECT_EQ(counts.fixed, 1);
  EXPECT_EQ(counts.dirs, 2);
  EXPECT_EQ(counts.files, OrvaneSimple::kCheckPageSize - 1);

  // The store may take the folder object into its listing later than it
  // answered the write (a crowded store defers the listing's update), and a
  // check that does not see it yet makes it again.
  const auto listed = [&] {
    const std::vector<std::string> names = site().Names();
    return std::find(names.begin(), names.end(), "a/") != names.end();
  };
  for (int i = 0; i < 120 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  counts = RunCompatCheck(client->disk());
  EXPECT_EQ(counts.files, count + 1);
  EXPECT_EQ(counts.dirs, 2);
  EXPECT_EQ(counts.fixed, 0);
  EXPECT_EQ(counts.issues, 0);
  EXPECT_EQ(client->List("/many").size(), static_cast<size_t>(count));
  // Gone in bulk, before the bucket's removal after the test deletes the
  // rest one object at a time.
  std::vector<std::string> names;
  for (const auto& [object, data] : many) names.push_back(object);
  EXPECT_TRUE(swift.DeleteMany(site().bucketName(), names));
}

TEST_F(CompatSiteTest, ShortResourceForksAreCompletedOthersLeftAlone) {
  const std::string fork = ShortAppleDouble();
  ASSERT_EQ(site().Put("mac/._photo.jpg", fork), "");
  ASSERT_EQ(site().Put("mac/._longer", fork + "!"), "");
  ASSERT_EQ(site().Put("mac/plain70", fork), "");
  auto client = Client();
  const CompatCheckCounts counts = RunCompatCheck(client->disk());
  EXPECT_EQ(counts.fixed, 2);  // the folder "mac/" and one fork
  EXPECT_EQ(counts.issues, 0);
  EXPECT_EQ(counts.files, 3);

  bool ok = false;
  testenv::TempDir dir;
  testenv::WriteWholeFile(dir.file("fork"), site().Get("mac/._photo.jpg", &ok));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ReadAppleDoubleWithPython(dir.file("fork")),
            "2;82;9,50,32:abcdefghijklmnopqrstuvwxyzabcdef;2,82,0:\n");
  EXPECT_EQ(site().Get("mac/._longer", &ok), fork + "!");
  EXPECT_EQ(site().Get("mac/plain70", &ok), fork);
}

}  // namespace
