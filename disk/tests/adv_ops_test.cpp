// The 2.0 disk end to end on the local object store, through the S3 API and
// through the Swift (Nimbox) API: what the operations leave in storage is
// read back by an independent reader and by the store's own clients.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/OperationTypes.h"
#include "disk/tests/support/AdvTestDisk.h"
#include "disk/tests/support/ProxyLog.h"
#include "foundation/errors/DebugHooks.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "net/tests/support/S3TestSupport.h"

namespace {

using advtest::AdvClient;
using advtest::AdvSite;
using advtest::AttributePairs;
using advtest::ProxyLog;
using advtest::Store;
using testdata::PatternBytes;
using testenv::ExpectFailure;
namespace fs = std::filesystem;

// How a disk protects itself.
enum class Protection { kPlain, kEncryptedData, kEncryptedNames };

const char* ProtectionName(Protection p) {
  switch (p) {
    case Protection::kPlain: return "plain";
    case Protection::kEncryptedData: return "encrypted data";
    default: return "encrypted names";
  }
}

const char kOpsPassword[] = "correct horse battery staple";

std::string PasswordOf(Protection p) { return p == Protection::kPlain ? "" : kOpsPassword; }

// Sets the disk password on a fresh disk: names are encrypted only when the
// key file is made before any name is stored on the disk.
void Protect(AdvClient& client, Protection p) {
  if (p == Protection::kPlain) return;
  client->SetBucketPassword("", kOpsPassword, p == Protection::kEncryptedNames, nullptr);
}

// Every name a 2.0 disk may hold outside backup vaults.
bool IsLayoutName(const std::string& name) {
  static const std::regex layout(
      "0\\.key|0\\.dir|FILES/[0-9a-f]{32}/0|"
      "(ROOT|[0-9a-f]{32})/[0-9a-f]{32}/(dir/[^/]*|file/[^/]*/[0-9]+/0)(/[^/]+)?");
  return std::regex_match(name, layout);
}

// The test's own copy of what the disk should hold.
class Mirror {
 public:
  std::string Local(const std::string& path) const { return dir_.path() + path; }
  void MakeDirectory(const std::string& path) { fs::create_directory(Local(path)); }
  void Write(const std::string& path, const std::string& data) { testenv::WriteWholeFile(Local(path), data); }
  void Move(const std::string& from, const std::string& to) { fs::rename(Local(from), Local(to)); }
  void Copy(const std::string& from, const std::string& to) {
    fs::copy(Local(from), Local(to), fs::copy_options::recursive);
  }
  void Remove(const std::string& path) { fs::remove_all(Local(path)); }
  const std::string& Root() const { return dir_.path(); }

 private:
  testenv::TempDir dir_;
};

// Both sides of every step of a scenario.
class Scenario {
 public:
  Scenario(AdvClient& client, Mirror& mirror) : client_(client), mirror_(mirror) {}
  void MakeDirectory(const std::string& path) {
    client_->CreateDirectoryW(path.c_str(), 0);
    mirror_.MakeDirectory(path);
  }
  void Write(const std::string& path, const std::string& data, const CStr* attributes = nullptr) {
    client_.Write(path, data, attributes);
    mirror_.Write(path, data);
  }
  void Move(const std::string& from, const std::string& to) {
    client_->CopyMovePath(from.c_str(), to.c_str(), false, true, false, 0);
    mirror_.Move(from, to);
  }
  void Copy(const std::string& from, const std::string& to) {
    client_->CopyMovePath(from.c_str(), to.c_str(), false, false, false, 0);
    mirror_.Copy(from, to);
  }
  void Delete(const std::string& path) {
    client_->Delete(path.c_str(), 0, nullptr);
    mirror_.Remove(path);
  }

 private:
  AdvClient& client_;
  Mirror& mirror_;
};

// Collects the HTTP trace of the process: every request's header block goes
// through the debug log at level 5.
class TraceCollector : public IDebugEventReceiver {
 public:
  TraceCollector() {
    savedLevel_ = g_debugLevel.load();
    g_debugLevel = 5;
    RegisterDebugEventReceiver(DebugEventSlot::Application, this);
  }
  ~TraceCollector() {
    RegisterDebugEventReceiver(DebugEventSlot::Application, nullptr);
    g_debugLevel = savedLevel_;
  }
  void OnDebugPrint(const char* text) override {
    if (std::strncmp(text, "HTTP OUT: ", 10) == 0) sent_.emplace_back(text);
  }
  void OnException(int, const OVException*, const char*) override {}
  void OnClearException(unsigned int) override {}
  // The request header blocks sent (the debug-log lock orders the calls).
  std::vector<std::string> Sent() {
    TDebugLogLock lock;
    return sent_;
  }

 private:
  int savedLevel_;
  std::vector<std::string> sent_;
};

class AdvScenarioTest : public ::testing::TestWithParam<std::tuple<Store, Protection>> {};

TEST_P(AdvScenarioTest, StoredObjectsReadBackIndependently) {
  advtest::ReportingFailures([&] {
    const auto [store, protection] = GetParam();
    REQUIRE_OBJECT_STORE(env);
    AdvSite site(env, store);
    ASSERT_TRUE(site.ok()) << site.error();
    Mirror mirror;
    const std::string resume = "R\xc3\xa9sum\xc3\xa9 2019 (final) & co.txt";
    {
      AdvClient client(site, PasswordOf(protection));
      Protect(client, protection);
      std::unique_ptr<TraceCollector> trace;
      if (protection == Protection::kEncryptedNames) trace = std::make_unique<TraceCollector>();

      Scenario s(client, mirror);
      s.MakeDirectory("/Documents");
      s.MakeDirectory("/Documents/Sub");
      s.MakeDirectory("/Photos");
      s.Write("/Documents/a.txt", "alpha");
      s.Write("/Documents/empty.bin", "");
      s.Write("/Documents/Sub/b.bin", PatternBytes(100000, 1));
      s.Write("/Documents/abcdefghijklmnop", "a name of one cipher block");
      s.Write("/Documents/" + resume, PatternBytes(17, 2));
      const CStr attributes = AttributePairs({"mtime", "1300000000", "wattr", "32"});
      s.Write("/Photos/p1.jpg", PatternBytes(1536 * 1024, 3), &attributes);
      s.Write("/root.txt", "at the root");
      // Overwrites: the old versions go to the version archive.
      s.Write("/Documents/a.txt", "alpha, second version");
      std::string photo = PatternBytes(1536 * 1024, 3);
      photo.replace(700000, 5000, PatternBytes(5000, 4));
      s.Write("/Photos/p1.jpg", photo);

      s.Move("/Documents/Sub/b.bin", "/Documents/Sub/b2.bin");
      s.Move("/root.txt", "/Photos/root.txt");
      s.Move("/Documents/Sub", "/Documents/Renamed");
      s.Move("/Photos", "/Documents/Photos");
      s.Copy("/Documents/a.txt", "/Copy of a.txt");
      s.Copy("/Documents/Renamed", "/RenamedCopy");
      s.Delete("/Documents/empty.bin");
      s.Delete("/RenamedCopy");
      // A write stores the content's MD5 with the file.
      CStr md5;
      MD5HexOfString("alpha, second version", md5);
      EXPECT_STREQ(client.Entry("/Documents/a.txt")->GetMD5(), md5);
      client->SetFileAttributesW("/Documents/a.txt", AttributePairs({"mtime", "1300000001"}), 0);

      EXPECT_EQ(client.Read("/Documents/Photos/p1.jpg"), photo);
      EXPECT_EQ(client.Read("/Documents/Photos/p1.jpg", true), photo);
      std::unique_ptr<DirectoryEntry> a = client.Entry("/Documents/a.txt");
      ASSERT_NE(a, nullptr);
      EXPECT_STREQ(a->GetAttribute("mtime"), "1300000001");

      if (trace != nullptr) {
        // Not in a path, not in a header: no plain name left this process.
        // Names long enough (or with a '.') that no name token can hold them
        // by chance.
        const std::vector<std::string> names = {"Documents", "Photos", "p1.jpg", "a.txt", "root.txt", "Renamed",
                                                "abcdefghijklmnop", "Copy of a.txt", "Copy%20of", "(final)"};
        for (const std::string& block : trace->Sent()) {
          for (const std::string& name : names) {
            EXPECT_EQ(block.find(name), std::string::npos) << name << " in\n" << block;
          }
        }
        EXPECT_GT(trace->Sent().size(), 20u);
      }
    }

    if (store == Store::kNimbox && protection == Protection::kPlain) {
      // The photo's overwrite went up as a delta through the helper server.
      size_t updates = 0;
      for (const standin::LoggedRequest& r : site.helper()->Requests()) {
        updates += r.target.find("/tambertools/updatefile") == 0;
      }
      EXPECT_EQ(updates, 1u);
    }

    // The store's own clients see only names of the layout, the same through
    // both APIs.
    const std::vector<std::string> swiftNames = site.SwiftNames();
    std::string s3cmdOutput;
    const std::vector<std::string> s3Names = site.S3cmdNames(&s3cmdOutput);
    EXPECT_EQ(std::set<std::string>(swiftNames.begin(), swiftNames.end()),
              std::set<std::string>(s3Names.begin(), s3Names.end()))
        << s3cmdOutput;
    ASSERT_FALSE(swiftNames.empty());
    int pointers = 0;
    for (const std::string& name : swiftNames) {
      EXPECT_TRUE(IsLayoutName(name)) << name;
      if (name.find("/file/") != std::string::npos || name.find("/dir/") != std::string::npos) ++pointers;
      if (protection == Protection::kEncryptedNames) {
        for (const char* plain : {"Documents", "Photos", "a.txt", "p1.jpg", "Renamed"}) {
          EXPECT_EQ(name.find(plain), std::string::npos) << name;
        }
      }
    }
    EXPECT_EQ(std::count(swiftNames.begin(), swiftNames.end(), "0.key"), protection == Protection::kPlain ? 0 : 1);
    // Docs, Renamed, Photos, the archive folders and the live files.
    EXPECT_GE(pointers, 12);
    if (protection != Protection::kEncryptedNames) {
      EXPECT_NE(std::find_if(swiftNames.begin(), swiftNames.end(),
                             [](const std::string& n) { return n.find("/file/p1.jpg/") != std::string::npos; }),
                swiftNames.end());
    }

    // An independent reader, written from the description of the format,
    // decrypts names and data and finds the test's own copy of the tree.
    std::string output;
    EXPECT_EQ(site.RunReader(PasswordOf(protection), mirror.Root(), {"/~VersionArchive"}, &output), 0) << output;
    EXPECT_NE(output.find(protection == Protection::kEncryptedNames ? "\"encryptedNames\": true"
                                                                     : "\"encryptedNames\": false"),
              std::string::npos)
        << output;

    // A second client with a cache of its own reads the same disk.
    AdvClient other(site, PasswordOf(protection));
    EXPECT_EQ(other.List(""), (std::vector<std::string>{"Copy of a.txt", "Documents", "~VersionArchive"}));
    EXPECT_EQ(other.List("/Documents"),
              (std::vector<std::string>{"Photos", "Renamed", resume, "a.txt", "abcdefghijklmnop"}));
    EXPECT_EQ(other.List("/Documents/Photos"), (std::vector<std::string>{"p1.jpg", "root.txt"}));
    EXPECT_EQ(other.Read("/Documents/Renamed/b2.bin"), PatternBytes(100000, 1));
    EXPECT_EQ(other.Read("/Copy of a.txt"), "alpha, second version");
    std::unique_ptr<DirectoryEntry> p1 = other.Entry("/Documents/Photos/p1.jpg");
    ASSERT_NE(p1, nullptr);
    // The overwrite without attributes kept the file's earlier ones.
    EXPECT_STREQ(p1->GetAttribute("wattr"), "32");
  });
}

INSTANTIATE_TEST_SUITE_P(
    StoresAndProtections, AdvScenarioTest,
    ::testing::Combine(::testing::Values(Store::kS3, Store::kNimbox),
                       ::testing::Values(Protection::kPlain, Protection::kEncryptedData, Protection::kEncryptedNames)),
    [](const ::testing::TestParamInfo<std::tuple<Store, Protection>>& info) {
      std::string name = std::string(advtest::StoreName(std::get<0>(info.param))) + "_" +
                         ProtectionName(std::get<1>(info.param));
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

using AdvOpsTest = advtest::AdvSiteTest;

TEST_P(AdvOpsTest, FolderCannotGoIntoItself) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    client->CreateDirectoryW("/a", 0);
    client->CreateDirectoryW("/a/b", 0);
    client.Write("/a/b/f.txt", "f");
    struct Case {
      const char* destination;
      bool move;
    };
    const Case kCases[] = {{"/a/b/c", true}, {"/a/b/c", false}, {"/a/x", true}, {"/a/x", false}};
    for (const Case& c : kCases) {
      OVException e = ExpectFailure([&] { client->CopyMovePath("/a", c.destination, false, c.move, false, 0); });
      EXPECT_EQ(e.GetCode(), xInvalidPath) << c.destination;
    }
    // Also below the base's check: the format refuses on its own.
    std::unique_ptr<DirectoryEntry> a = client.Entry("/a");
    ActiveOperation operation(nullptr, kOpMoveDir, "/a/b/a");
    EXPECT_EQ(ExpectFailure([&] { client->NetworkCopyMoveDirectory(a.get(), "/a/b/a", true, false, &operation, 0); })
                  .GetCode(),
              xInvalidPath);
    // A sibling whose name starts like the folder is not inside it.
    client->CopyMovePath("/a", "/ab", false, true, false, 0);
    EXPECT_EQ(client.List(""), (std::vector<std::string>{"ab"}));
    EXPECT_EQ(client.Read("/ab/b/f.txt"), "f");
  });
}

TEST_P(AdvOpsTest, NamesInHeadersArePercentEncoded) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    // Listings travel as XML, which would turn a CR of a stored name into LF:
    // the stored name has LF only, the copy's name both.
    const std::string name = "evil\nX-Object-Meta-Injected: 1 \"q\" %.txt";
    const std::string copyName = "evil\r\nx-amz-meta-injected: 1 \"q\" %.txt";
    client.Write("/" + name, "payload");
    std::unique_ptr<DirectoryEntry> entry = client.Entry("/" + name);
    ASSERT_NE(entry, nullptr);
    ActiveOperation operation(nullptr, kOpCopyFile, "/copy");
    const CStr copyObject = OrvaneAdv::GetObjectNameForFile("0123456789abcdef0123456789abcdef", 0);
    client->FastObjectCopy(entry->path, OrvaneAdv::GetObjectNameForFile(entry->marker, 0), copyObject,
                           copyName.c_str(), &operation, nullptr);
    struct Case {
      CStr object;
      const char* disposition;
    };
    const Case kCases[] = {
        {OrvaneAdv::GetObjectNameForFile(entry->marker, 0), "filename=evil%0aX-Object-Meta-Injected%3a+1+%22q%22+%25.txt"},
        {copyObject, "filename=evil%0d%0ax-amz-meta-injected%3a+1+%22q%22+%25.txt"},
    };
    for (const Case& c : kCases) {
      const std::string text(client->GetStorageRequest()->GetFileHeaders(c.object));
      // No header line of its own, only the encoded name in the value.
      EXPECT_EQ(text.find("njected:"), std::string::npos) << text;
      EXPECT_EQ(text.find("njected: "), std::string::npos) << text;
      EXPECT_NE(text.find(c.disposition), std::string::npos) << text;
    }
    EXPECT_EQ(client.Read("/" + name), "payload");
  });
}

TEST_P(AdvOpsTest, TwoWritersOfOneFileBothKeepTheirFile) {
  advtest::ReportingFailures([&] {
    AdvClient first(site(), "");
    first->CreateDirectoryW("/shared", 0);
    AdvClient second(site(), "");
    ASSERT_EQ(second.List("/shared"), std::vector<std::string>{});

    // Both uploads are under way before either writes its pointer.
    std::atomic<int> started{0};
    struct Writer {
      const std::string* data;
      size_t given;
      std::atomic<int>* started;
      bool announced;
    };
    auto give = [](char* buffer, int* length, int capacity, void* context) -> bool {
      Writer* w = static_cast<Writer*>(context);
      if (!w->announced) {
        w->announced = true;
        w->started->fetch_add(1);
        while (w->started->load() < 2) std::this_thread::yield();
      }
      size_t n = std::min(w->data->size() - w->given, static_cast<size_t>(capacity));
      std::memcpy(buffer, w->data->data() + w->given, n);
      w->given += n;
      *length = static_cast<int>(n);
      return n > 0;
    };
    const std::string one = "written by the first client";
    const std::string two = "written by the second client, a little longer";
    Writer w1{&one, 0, &started, false};
    Writer w2{&two, 0, &started, false};
    std::thread t1([&] {
      first->WriteFile("/shared/report.txt", static_cast<int64>(one.size()), give, &w1, false, false, nullptr,
                       nullptr, nullptr, 0, nullptr);
    });
    second->WriteFile("/shared/report.txt", static_cast<int64>(two.size()), give, &w2, false, false, nullptr, nullptr,
                      nullptr, 0, nullptr);
    t1.join();

    // A third client lists the folder afresh: the older pointer takes its
    // marker into its name, the newer keeps the name.
    AdvClient third(site(), "");
    const std::vector<std::string> names = third.List("/shared");
    ASSERT_EQ(names.size(), 2u);
    // Sorted: "report-<marker>.txt" comes before "report.txt".
    ASSERT_EQ(names[1], "report.txt");
    std::unique_ptr<DirectoryEntry> renamed = third.Entry("/shared/" + names[0]);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(names[0], std::string("report-") + renamed->marker + ".txt");
    const std::set<std::string> contents = {third.Read("/shared/report.txt"), third.Read("/shared/" + names[0])};
    EXPECT_EQ(contents, (std::set<std::string>{one, two}));

    // The rename is stored: a fourth client needs no second rename.
    AdvClient fourth(site(), "");
    EXPECT_EQ(fourth.List("/shared"), names);
    std::string output;
    EXPECT_EQ(site().RunReader("", "", {}, &output), 0) << output;
  });
}

TEST_P(AdvOpsTest, ThreeOverwritesKeepTwoArchivedVersions) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), kOpsPassword, [](GlobalConfig&, BucketConfig& config) {
      config.archiveConfig.maxArchiveCount.SetValue(2);
    });
    client->SetBucketPassword("", kOpsPassword, true, nullptr);
    client->CreateDirectoryW("/docs", 0);
    const std::vector<std::string> versions = {"version one", "version two", "version three", "version four"};
    std::vector<std::string> markers;
    for (const std::string& v : versions) {
      client.Write("/docs/plan.txt", v);
      markers.emplace_back(client.Entry("/docs/plan.txt")->marker);
    }
    DirectoryListHolder archived(client->GetDirectoryListing("/~VersionArchive/docs", nullptr));
    ASSERT_EQ(archived->GetCount(), 2);
    std::set<std::string> archivedMarkers;
    std::set<std::string> archivedContents;
    for (DirectoryEntry* e = archived->GetFirst(); e != nullptr; e = archived->GetNext(e)) {
      EXPECT_TRUE(std::string(e->GetFileName()).rfind("ARCHIVE", 0) == 0) << e->path;
      EXPECT_STREQ(e->GetDisplayName(), "plan.txt");
      archivedMarkers.insert(e->marker);
      archivedContents.insert(client.Read(e->path, true));
    }
    // The two newest old versions, each still the data object it was written
    // as; the oldest is gone with its data.
    EXPECT_EQ(archivedMarkers, (std::set<std::string>{markers[1], markers[2]}));
    EXPECT_EQ(archivedContents, (std::set<std::string>{versions[1], versions[2]}));
    const std::vector<std::string> names = site().SwiftNames();
    const std::set<std::string> all(names.begin(), names.end());
    EXPECT_EQ(all.count("FILES/" + markers[0] + "/0"), 0u);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(all.count("FILES/" + markers[i] + "/0"), 1u) << i;
    EXPECT_EQ(client.Read("/docs/plan.txt", true), versions[3]);
    std::string output;
    EXPECT_EQ(site().RunReader(kOpsPassword, "", {}, &output), 0) << output;
  });
}

TEST_P(AdvOpsTest, FolderRenameCostDoesNotGrowWithItsFiles) {
  advtest::ReportingFailures([&] {
    REQUIRE_OBJECT_STORE(env);
    ProxyLog log(env, GetParam());
    std::vector<int> counts;
    // Two hundred files against ten show a cost per file; a cost per page
    // of the folder's listing (a thousand names) would not show below a
    // thousand files, so no request of the rename may be a listing.
    for (int files : {10, 200}) {
      AdvSite site(env, GetParam());
      ASSERT_TRUE(site.ok()) << site.error();
      AdvClient client(site, kOpsPassword);
      client->SetBucketPassword("", kOpsPassword, true, nullptr);
      client->CreateDirectoryW("/folder", 0);
      client->CreateDirectoryW("/folder/inner", 0);
      std::vector<std::thread> writers;
      std::atomic<int> next{0};
      for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&] {
          // A failure on this thread fails the test with its report instead
          // of ending the whole program.
          advtest::ReportingFailures([&] {
            for (int i = next++; i < files; i = next++) client.Write("/folder/f" + std::to_string(i), "x");
          });
        });
      }
      for (std::thread& t : writers) t.join();
      ASSERT_EQ(client.List("/folder").size(), static_cast<size_t>(files + 1));
      const std::vector<std::string> requests = log.Requests(client, site.diskName(), [&] {
        client->CopyMovePath("/folder", "/moved", false, true, false, 0);
      });
      counts.push_back(static_cast<int>(requests.size()));
      for (const std::string& r : requests) {
        EXPECT_EQ(r.find("prefix%3D"), std::string::npos) << "the rename lists a folder: " << r;
      }
      EXPECT_EQ(client.List("/moved").size(), static_cast<size_t>(files + 1));
      AdvClient fresh(site, kOpsPassword);
      EXPECT_EQ(fresh.List("/moved").size(), static_cast<size_t>(files + 1));
      EXPECT_EQ(fresh.Read("/moved/f7"), "x");
      EXPECT_EQ(fresh.List(""), std::vector<std::string>{"moved"});
    }
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GT(counts[0], 0);
    EXPECT_EQ(counts[0], counts[1]);
  });
}

TEST_P(AdvOpsTest, WrongPasswordDoesNotOpenTheDisk) {
  advtest::ReportingFailures([&] {
    {
      AdvClient client(site(), kOpsPassword);
      client->SetBucketPassword("", kOpsPassword, true, nullptr);
      client.Write("/secret.txt", "s");
    }
    OVException e = ExpectFailure([&] { AdvClient client(site(), "not the password"); });
    EXPECT_EQ(e.GetCode(), xBucketNotFound);
    ASSERT_NE(e.GetNestedException(), nullptr);
    EXPECT_NE(e.FindCode(xIncorrectBucketPassword), nullptr) << e.GetChainText();
  });
}

TEST_P(AdvOpsTest, RootOfAFreshDiskGetsItsToken) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    EXPECT_EQ(client.List(""), std::vector<std::string>{});
    EXPECT_EQ(site().SwiftNames(), std::vector<std::string>{"0.dir"});
    CStr token;
    bool dirty = true;
    DirectoryListHolder listing(client->GetNetworkDirectoryListing("", &token, &dirty));
    ASSERT_NE(listing, nullptr);
    EXPECT_FALSE(dirty);
    EXPECT_EQ(token.Len(), 32);
    EXPECT_FALSE(client->CheckPathModified("", true, &token, nullptr));
    CStr flushed;
    client->FlushDirtyDirectory("", &flushed);
    EXPECT_TRUE(client->CheckPathModified("", true, &token, nullptr));
    EXPECT_STREQ(token, flushed);
  });
}

// A new disk is opened with its password before its key file exists, and
// something (a mount, a browser) looks at its empty root before the key file
// is made: that look writes the root's token, and the names stored after the
// key file must still be encrypted.
TEST_P(AdvOpsTest, ANewDiskWhoseEmptyRootWasListedStillEncryptsNames) {
  advtest::ReportingFailures([&] {
    {
      AdvClient client(site(), kOpsPassword);
      EXPECT_EQ(client.List(""), std::vector<std::string>{});
      ASSERT_EQ(site().SwiftNames(), std::vector<std::string>{"0.dir"});
      client->SetBucketPassword("", kOpsPassword, true, nullptr);
      client->CreateDirectoryW("/Sync", 0);
      client.Write("/Sync/welcome.txt", "kept in step\n");
    }
    const std::vector<std::string> names = site().SwiftNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "0.key"), 1);
    for (const std::string& name : names) {
      for (const char* plain : {"Sync", "welcome"}) EXPECT_EQ(name.find(plain), std::string::npos) << name;
    }
    AdvClient other(site(), kOpsPassword);
    EXPECT_EQ(other.List("/Sync"), std::vector<std::string>{"welcome.txt"});
    EXPECT_EQ(other.Read("/Sync/welcome.txt"), "kept in step\n");
  });
}

TEST_P(AdvOpsTest, DirectoryMovedOntoAnExistingOneIsMerged) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    for (const char* d : {"/src", "/src/deep", "/dst"}) client->CreateDirectoryW(d, 0);
    client.Write("/src/one", "1");
    client.Write("/src/deep/two", "2");
    client.Write("/dst/three", "3");
    client->CopyMovePath("/src", "/dst", true, true, false, 0);
    EXPECT_EQ(client.List(""), std::vector<std::string>{"dst"});
    EXPECT_EQ(client.List("/dst"), (std::vector<std::string>{"deep", "one", "three"}));
    EXPECT_EQ(client.Read("/dst/deep/two"), "2");
    // Files keep their data objects on a move: no data was copied.
    std::string output;
    EXPECT_EQ(site().RunReader("", "", {}, &output), 0) << output;
  });
}

TEST_P(AdvOpsTest, OverwritingAndMovingOntoFilesAndFolders) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    client->CreateDirectoryW("/dir", 0);
    client.Write("/file", "f");
    client.Write("/other", "o");
    OVException e = ExpectFailure([&] { client.Write("/dir", "x"); });
    EXPECT_EQ(e.GetCode(), xFileExists);
    EXPECT_EQ(testenv::ErrorDetails(e), "Can't overwrite existing directory with a file of the same name: /dir");
    e = ExpectFailure([&] { client->CopyMovePath("/file", "/dir", true, true, false, 0); });
    EXPECT_EQ(testenv::ErrorDetails(e), "Can't overwrite directory /dir with file /file");
    e = ExpectFailure([&] { client->CopyMovePath("/dir", "/file", true, true, false, 0); });
    EXPECT_EQ(testenv::ErrorDetails(e), "Can't overwrite file /file with directory /dir");
    e = ExpectFailure([&] { client->CreateDirectoryW("/file", 0); });
    EXPECT_EQ(e.GetCode(), xFileExists);
    // A file moved onto a file replaces it.
    client->CopyMovePath("/other", "/file", true, true, false, 0);
    EXPECT_EQ(client.List(""), (std::vector<std::string>{"dir", "file", "~VersionArchive"}));
    EXPECT_EQ(client.Read("/file"), "o");
    e = ExpectFailure([&] { client->SetFileAttributesW("/missing", AttributePairs({"k", "v"}), 0); });
    EXPECT_EQ(e.GetCode(), xFileNotFound);
    e = ExpectFailure([&] { client.Read("/missing"); });
    EXPECT_EQ(e.GetCode(), xFileNotFound);
  });
}

TEST_P(AdvOpsTest, SameAttributesWriteNothing) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    const CStr attributes = AttributePairs({"wattr", "1"});
    client.Write("/f", "data", &attributes);
    const std::vector<std::string> before = site().SwiftNames();
    std::unique_ptr<DirectoryEntry> entry = client.Entry("/f");
    client->SetFileAttributesW("/f", entry->attributes, 0);
    EXPECT_EQ(site().SwiftNames(), before);
    client->SetFileAttributesW("/f", AttributePairs({"wattr", "2", "empty", ""}), 0);
    AdvClient other(site(), "");
    std::unique_ptr<DirectoryEntry> changed = other.Entry("/f");
    ASSERT_NE(changed, nullptr);
    EXPECT_STREQ(changed->GetAttribute("wattr"), "2");
    EXPECT_STREQ(changed->GetAttribute("empty"), "");
    EXPECT_STREQ(changed->marker, entry->marker);
    EXPECT_EQ(other.Read("/f"), "data");
  });
}

TEST_P(AdvOpsTest, BackslashesAreOrdinaryCharactersOfNames) {
  advtest::ReportingFailures([&] {
    AdvClient client(site(), "");
    client->CreateDirectoryW("/dir", 0);
    client->CreateDirectoryW("/dir/sub\\folder", 0);
    client.Write("/dir/sub\\folder/a\\b.txt", "backslashes");
    EXPECT_EQ(client.List("/dir"), std::vector<std::string>{"sub\\folder"});
    EXPECT_EQ(client.List("/dir/sub\\folder"), std::vector<std::string>{"a\\b.txt"});
    AdvClient other(site(), "");
    EXPECT_EQ(other.Read("/dir/sub\\folder/a\\b.txt"), "backslashes");
    other->CopyMovePath("/dir/sub\\folder", "/dir/x\\y", false, true, false, 0);
    EXPECT_EQ(other.List("/dir/x\\y"), std::vector<std::string>{"a\\b.txt"});
  });
}

TEST_P(AdvOpsTest, ImportedFilesAreCopiedFromTheOldDisk) {
  advtest::ReportingFailures([&] {
    // The old disk: another bucket of the same account.
    AdvSite old(env(), GetParam());
    ASSERT_TRUE(old.ok()) << old.error();
    std::unique_ptr<BaseStorageRequest> oldStorage = old.Admin();
    const std::string content = PatternBytes(70000, 21);
    s3test::MemorySource body{&content};
    oldStorage->WriteFile("old/object/name", static_cast<int64>(content.size()), s3test::ReadFromMemory, &body, false,
                          nullptr, nullptr);

    AdvClient client(site(), kOpsPassword);
    client->SetBucketPassword("", kOpsPassword, true, nullptr);
    client->CreateDirectoryW("/imported", 0);
    DirectoryEntry entry("/imported/report.txt", false, 0, 0, 0, AttributePairs({"mtime", "1200000000"}));
    client->ImportFile(&entry, "old/object/name", oldStorage.get());
    EXPECT_EQ(client.Read("/imported/report.txt", true), content);
    std::unique_ptr<DirectoryEntry> imported = client.Entry("/imported/report.txt");
    ASSERT_NE(imported, nullptr);
    EXPECT_EQ(imported->fileSize, 70000);
    EXPECT_STREQ(imported->GetAttribute("mtime"), "1200000000");
    // A conversion that starts again skips what it has done.
    const std::vector<std::string> before = site().SwiftNames();
    client->ImportFile(&entry, "old/object/name", oldStorage.get());
    EXPECT_EQ(site().SwiftNames(), before);
    DirectoryEntry invalid("/imported/bad\xff", false, 0, 0, 0);
    EXPECT_EQ(ExpectFailure([&] { client->ImportFile(&invalid, "old/object/name", oldStorage.get()); }).GetCode(),
              xInvalidFilename);
  });
}

// An upload large enough to go through the helper host (5 MiB and more)
// whose helper cannot be reached, or answers that it is busy, goes to the
// store as a plain upload instead of failing (and, through the offline
// queue, waiting for that helper for ever); a helper that refuses the
// request is still obeyed.
TEST(AdvHelperFallbackTest, AnUnreachableHelperHostLeavesThePlainUpload) {
  std::unique_ptr<AdvSite> site;
  ASSERT_NO_FATAL_FAILURE(advtest::OpenSite(site));
  const objectstore::ObjectStoreEnv& env = site->env();
  constexpr char kTicket[] = "TEST-TICKET";
  const auto helper = [&](const std::string& ticket, const std::string& force) {
    std::vector<std::string> args = {"--s3-host", env.S3Host(), "--ticket", ticket, "--machine-key",
                                     advtest::kMachineKey};
    if (!force.empty()) args.insert(args.end(), {"--force", force});
    return std::make_unique<standin::StandIn>("helperserver.py", args, false);
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<standin::StandIn>()> start;  // null: no helper listens
    bool stored;
  };
  const Case kCases[] = {
      {"no helper listens at the host", nullptr, true},
      {"the helper answers busy", [&] { return helper(kTicket, "/tambertools/startresume=503,503,503,503,503,503"); },
       true},
      {"the helper refuses the login ticket", [&] { return helper("another ticket", ""); }, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<standin::StandIn> running = c.start ? c.start() : nullptr;
    if (running != nullptr) {
      ASSERT_TRUE(running->ok()) << running->error();
    }
    const std::string host = running != nullptr ? running->host() : "127.0.0.1:1";
    AdvClient client(*site, "", [&](GlobalConfig& global, BucketConfig& config) {
      global.loginTicket.SetValue(kTicket);
      config.kestrumServer.SetValue(host.c_str());
    });
    const std::string path = "/large" + std::to_string(++n) + ".bin";
    const std::string data = PatternBytes(6 * 1048576, static_cast<unsigned>(n));
    bool thrown = false;
    try {
      client.Write(path, data);
    } catch (OVException& e) {
      thrown = true;
      EXPECT_FALSE(c.stored) << static_cast<const char*>(e.GetChainText());
    }
    EXPECT_EQ(thrown, !c.stored);
    AdvClient reader(*site, "");
    if (c.stored) {
      EXPECT_TRUE(reader.Read(path, true) == data) << "the stored file differs";
    } else {
      EXPECT_EQ(reader.Entry(path), nullptr) << "a refused upload left a file";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AdvOpsTest, ::testing::Values(Store::kS3, Store::kNimbox),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return std::string(advtest::StoreName(info.param));
                         });

}  // namespace
