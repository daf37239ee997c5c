// The backup job oracle over real folders: its file counter against find's
// own counts and byte sums, cancelling a count, the "bjo." methods as the
// monitor calls them, the check and exclusion states the selection tree
// shows, the edits of the job copy, default remote folders and network
// share roots.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/selection/BackupJobOracle.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/xml/TXMLDocument.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/tests/support/CallableTable.h"
#include "rpc/tests/support/RpcTestSupport.h"

namespace {

using testenv::RunCommand;
using testenv::ShellQuote;
using testenv::TempDir;
using testenv::WriteWholeFile;

void MakeOracleDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void OracleSetList(ConfigStringArray& item, std::initializer_list<const char*> values) {
  TamberStringArray array(50, 25);
  for (const char* value : values) array.Add(value);
  item.SetValue(array);
}

using rpctest::Str;

// A job with one folder record per path (all files, subfolders).
std::unique_ptr<BackupJobConfig> MakeJob(std::initializer_list<std::string> folders) {
  auto job = std::make_unique<BackupJobConfig>();
  for (const std::string& folder : folders) {
    auto* d = new BackupDirectoryConfig();
    d->directoryName.SetValue(folder.c_str());
    d->basePath.SetValue(("/x" + folder + "/").c_str());
    job->AddDirectory(d);
  }
  return job;
}

// Waits for the count to end; the walk has no time limit of its own.
void WaitForCount(IBackupJobOracle& oracle) {
  while (oracle.BackupEnumerationActive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int64 ToNumber(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

// The files and their byte sum of find's "-printf '%s\n'" output.
std::pair<int64, int64> FilesAndBytes(const std::string& sizes) {
  int64 files = 0;
  int64 bytes = 0;
  for (size_t at = 0, end; (end = sizes.find('\n', at)) != std::string::npos; at = end + 1) {
    ++files;
    bytes += ToNumber(sizes.substr(at, end - at));
  }
  return {files, bytes};
}

// A tree with files of many sizes, an empty file, a link to a file and one
// to a folder (neither is followed or counted), subfolders two levels deep.
class CountTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/data";
    MakeOracleDir(root_);
    MakeOracleDir(root_ + "/sub");
    MakeOracleDir(root_ + "/sub/deep");
    MakeOracleDir(root_ + "/skip");
    MakeOracleDir(root_ + "/Cache");
    int n = 0;
    for (const char* dir : {"", "/sub", "/sub/deep", "/skip", "/Cache"}) {
      for (const char* name : {"a.txt", "b.DOC", "c.doc", "noext", "x.tmp", "y.TMP", "e.jpg"}) {
        WriteWholeFile(root_ + dir + "/" + name, std::string(static_cast<size_t>(n * 37 % 5000), 'z'));
        ++n;
      }
    }
    WriteWholeFile(root_ + "/sub/empty.txt", "");
    ASSERT_EQ(::symlink((root_ + "/a.txt").c_str(), (root_ + "/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/sub").c_str(), (root_ + "/linkdir").c_str()), 0);
  }

  // Files and their byte sum as find sees them: one line per file with its
  // size.
  std::pair<int64, int64> Find(const std::string& arguments) {
    std::string expression = arguments;
    if (expression.size() >= 6 && expression.compare(expression.size() - 6, 6, "-print") == 0)
      expression.erase(expression.size() - 6);
    const auto listed = RunCommand("find " + ShellQuote(root_) + " " + expression + " -printf '%s\\n'");
    EXPECT_EQ(listed.exitCode, 0);
    return FilesAndBytes(listed.output);
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(CountTree, CountsMatchFindUnderEachFolderSetting) {
  struct Case {
    const char* name;
    std::function<void(BackupDirectoryConfig&)> setup;
    std::string findIncluded;  // find arguments for the files the backup takes
    std::string findSeen;      // and for every file the walk meets
  };
  const std::string skip = ShellQuote(root_ + "/skip");
  const Case kCases[] = {
      {"all files", [](BackupDirectoryConfig&) {}, "-type f", "-type f"},
      {"no subfolders", [](BackupDirectoryConfig& d) { d.includeSubdirs.SetValue(false); },
       "-maxdepth 1 -type f", "-maxdepth 1 -type f"},
      {"excluded folder and file wildcard",
       [&](BackupDirectoryConfig& d) {
         OracleSetList(d.excludeDirectories, {(root_ + "/skip").c_str()});
         OracleSetList(d.excludeFilesWildcard, {"*.tmp"});
       },
       "-path " + skip + " -prune -o -type f ! -iname '*.tmp' -print",
       "-path " + skip + " -prune -o -type f -print"},
      {"folder wildcard",
       [](BackupDirectoryConfig& d) { OracleSetList(d.excludeDirectoriesWildcard, {"cache"}); },
       "-ipath '*/cache' -prune -o -type f -print", "-ipath '*/cache' -prune -o -type f -print"},
      {"listed types only",
       [](BackupDirectoryConfig& d) {
         d.includeType.SetValue(kIncludeListedTypes);
         OracleSetList(d.fileList, {".doc"});
       },
       "-type f -iname '*.doc'", "-type f"},
  };
  for (const Case& c : kCases) {
    auto job = MakeJob({root_});
    BackupJobOracle oracle(job.release());
    BackupDirectoryConfig* d = oracle.FindBackupDirectory(root_.c_str());
    ASSERT_NE(d, nullptr);
    c.setup(*d);
    oracle.StartBackupEnumeration(d, false);
    WaitForCount(oracle);

    const auto included = Find(c.findIncluded);
    const auto seen = Find(c.findSeen);
    ASSERT_GT(included.first, 0) << c.name;
    int count = -1;
    int64 size = -1;
    oracle.GetEnumerationCounts(count, size);
    EXPECT_EQ(count, included.first) << c.name;
    EXPECT_EQ(size, included.second) << c.name;
    EXPECT_EQ(oracle.GetFilesSeen(), seen.first) << c.name;
    AsyncBackupEnumerator* counter = oracle.GetEnumerator();
    EXPECT_EQ(counter->GetExcludedFiles(), seen.first - included.first) << c.name;
    EXPECT_EQ(counter->GetExcludedBytes(), seen.second - included.second) << c.name;
    EXPECT_FALSE(oracle.BackupEnumerationActive()) << c.name;
  }
}

TEST_F(CountTree, TypeCountsShareExtensionsAcrossCaseAndGroupTheirTypes) {
  auto job = MakeJob({root_});
  BackupJobOracle oracle(job.release());
  BackupDirectoryConfig* d = oracle.FindBackupDirectory(root_.c_str());
  // ".doc" files are taken; ".tmp" is left out by a wildcard, ".jpg" by
  // its type, whose group key is listed.
  d->includeType.SetValue(kIncludeListedTypes);
  const CStr docGroup = MakeFileTypeGroupKey(GetFileGroupForName(".doc"));
  const CStr jpgGroup = MakeFileTypeGroupKey(GetFileGroupForName(".jpg"));
  ASSERT_STRNE(docGroup, jpgGroup);
  OracleSetList(d->fileList, {".doc", ".tmp", static_cast<const char*>(jpgGroup)});
  OracleSetList(d->excludeFilesWildcard, {"*.tmp"});
  oracle.StartBackupEnumeration(d, true);
  WaitForCount(oracle);
  AsyncBackupEnumerator* counter = oracle.GetEnumerator();

  const auto docs = Find("-type f -iname '*.doc'");
  FileTypeCounts* doc = counter->FindTypeCount(".DOC");
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(doc->name, ".doc");
  EXPECT_EQ(doc->count, docs.first);
  EXPECT_EQ(doc->size, docs.second);
  EXPECT_EQ(doc->state, 1);

  // Left out by a wildcard: no type entry at all.
  EXPECT_EQ(counter->FindTypeCount(".tmp"), nullptr);
  // Files without a dot: the empty type name, no group.
  FileTypeCounts* none = counter->FindTypeCount("");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, Find("-type f ! -name '*.*'").first);

  // The group entry counts its extensions; an extension whose group key is
  // listed arrives checked through its group, the group entry itself not.
  FileTypeCounts* group = counter->FindTypeCount(docGroup);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->state, 1);
  EXPECT_TRUE(group->extensions.Contains(".DOC") || group->extensions.Contains(".doc"));
  FileTypeCounts* jpg = counter->FindTypeCount(".jpg");
  ASSERT_NE(jpg, nullptr);
  EXPECT_EQ(jpg->state, 2);
  FileTypeCounts* jpgs = counter->FindTypeCount(jpgGroup);
  ASSERT_NE(jpgs, nullptr);
  EXPECT_EQ(jpgs->state, 1);
  EXPECT_EQ(jpgs->count, Find("-type f -iname '*.jpg'").first);

  // The walk over every entry, as the selection model's poll does it.
  int entries = 0;
  oracle.ForEachTypeCount([](FileTypeCounts*, void* n) { return ++*static_cast<int*>(n) < 2; },
                          &entries);
  EXPECT_EQ(entries, 2) << "the walk stops when the function says so";
}

TEST(OracleCount, NothingCountedBeforeAStartAfterACancelOrInAnEmptyFolder) {
  TempDir tmp;
  auto job = MakeJob({tmp.path()});
  BackupJobOracle oracle(job.release());
  int count = -1;
  int64 size = -1;
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(oracle.BackupEnumerationActive());
  EXPECT_EQ(oracle.GetFilesSeen(), 0);

  oracle.StartBackupEnumeration(oracle.FindBackupDirectory(tmp.path().c_str()), true);
  WaitForCount(oracle);
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0);

  // A folder that does not exist counts as empty.
  BackupDirectoryConfig missing;
  missing.directoryName.SetValue((tmp.path() + "/gone").c_str());
  oracle.StartBackupEnumeration(&missing, false);
  WaitForCount(oracle);
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 0);
}

TEST(OracleCount, CancelStopsTheWalkAndForgetsTheCounts) {
  TempDir tmp;
  const std::string root = tmp.path() + "/many";
  MakeOracleDir(root);
  // Enough files that the walk is still busy when it is asked to stop.
  ASSERT_EQ(RunCommand("cd " + ShellQuote(root) +
                       " && python3 -c \"import os\nfor d in range(100):\n os.mkdir(str(d))\n"
                       " for f in range(600): open(f'{d}/{f}','w').write('x')\"")
                .exitCode,
            0);
  const int total = 100 * 600;

  auto job = MakeJob({root});
  BackupJobOracle oracle(job.release());
  oracle.StartBackupEnumeration(oracle.FindBackupDirectory(root.c_str()), false);
  // The counts grow while the monitor polls.
  while (oracle.GetFilesSeen() == 0 && oracle.BackupEnumerationActive()) std::this_thread::yield();
  AsyncBackupEnumerator* counter = oracle.GetEnumerator();
  counter->StopAndWait();
  const int seen = counter->GetFilesSeen();
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, total) << "the walk stopped at its next file";
  EXPECT_FALSE(oracle.BackupEnumerationActive());

  oracle.CancelBackupEnumeration();
  int count = -1;
  int64 size = -1;
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(oracle.GetEnumerator(), nullptr);

  // A new start replaces a running count; the oracle's end stops the last.
  oracle.StartBackupEnumeration(oracle.FindBackupDirectory(root.c_str()), true);
  oracle.StartBackupEnumeration(oracle.FindBackupDirectory(root.c_str()), false);
  WaitForCount(oracle);
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, total);
  EXPECT_EQ(size, total);
}

// ---- The "bjo." methods ----------------------------------------------------------

class BjoCalls : public ::testing::Test {
 protected:
  using Answer = rpctest::CallAnswer;

  // "bjo.Create" is an entry method of the dispatcher; the others go to the
  // object of the handle.
  Answer Call(const char* method, int handle, const std::function<void(TXRMethodCall&)>& params) {
    if (std::string(method) != "bjo.Create") return table_.Call(method, handle, params);
    return table_.Call(method, 0, params, [](TXRMethodCall* call, TXRMethodResponse* response) {
      BackupJobOracle::CreateFromCall(nullptr, call, response, rpctest::CallableTable::Register);
    });
  }

  static std::string FolderXml(BackupDirectoryConfig& folder) {
    TXMLDocument document;
    TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
    folder.SaveToXML(root, nullptr);
    return Str(document.WriteToString());
  }

  rpctest::CallableTable table_;
};

TEST_F(BjoCalls, TheMonitorCountsAFolderThroughTheObjectMethods) {
  TempDir tmp;
  const std::string root = tmp.path() + "/d";
  MakeOracleDir(root);
  MakeOracleDir(root + "/in");
  WriteWholeFile(root + "/a.txt", std::string(1000, 'a'));
  WriteWholeFile(root + "/in/b.txt", std::string(234, 'b'));
  WriteWholeFile(root + "/in/c.bak", std::string(5000, 'c'));

  auto job = MakeJob({root});
  job->jobName.SetValue("Counted");
  const std::string jobXml = Str(job->ToXML());
  Answer created = Call("bjo.Create", 0, [&](TXRMethodCall& c) { c.AddParam("configuration", jobXml.c_str()); });
  ASSERT_FALSE(created.fault) << created.faultString;
  const int handle = created.parsed->GetParamInt("objectHandle");
  auto* oracle = dynamic_cast<BackupJobOracle*>(table_.Find(handle));
  ASSERT_NE(oracle, nullptr);
  EXPECT_STREQ(oracle->GetJob()->jobName.GetValue(), "Counted");

  BackupDirectoryConfig folder;
  folder.directoryName.SetValue(root.c_str());
  OracleSetList(folder.excludeFilesWildcard, {"*.BAK"});
  const std::string folderXml = FolderXml(folder);
  Answer started = Call("bjo.StartBackupEnumeration", handle, [&](TXRMethodCall& c) {
    c.AddParam("configuration", folderXml.c_str());
    c.AddParamBool("count", true);
  });
  ASSERT_FALSE(started.fault) << started.faultString;
  EXPECT_EQ(started.output.find("<param "), std::string::npos) << "no results";

  for (;;) {
    Answer active = Call("bjo.BackupEnumerationActive", handle, nullptr);
    ASSERT_FALSE(active.fault);
    if (!active.parsed->GetParamBool("return")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Answer counts = Call("bjo.GetEnumerationCounts", handle, nullptr);
  ASSERT_FALSE(counts.fault);
  EXPECT_EQ(counts.parsed->GetParamInt("count"), 2) << "the excluded file is not counted";
  EXPECT_EQ(counts.parsed->GetParamInt64("size"), 1234);

  // The answer as any XML-RPC client reads it: an int and a 64-bit string.
  testenv::WriteWholeFile(tmp.path() + "/answer.xml", counts.output);
  const auto python = RunCommand(
      "python3 -c \"import sys, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "for p in r.iter('param'):\n"
      " v = p.find('value')[0]\n"
      " print(p.get('name'), v.tag, v.text)\" " +
      ShellQuote(tmp.path() + "/answer.xml"));
  EXPECT_EQ(python.exitCode, 0);
  EXPECT_EQ(python.output, "count int 2\nsize string _i8:1234\n");

  Answer cancelled = Call("bjo.CancelBackupEnumeration", handle, nullptr);
  ASSERT_FALSE(cancelled.fault);
  counts = Call("bjo.GetEnumerationCounts", handle, nullptr);
  EXPECT_EQ(counts.parsed->GetParamInt("count"), 0);
  EXPECT_EQ(counts.parsed->GetParamInt64("size"), 0);

  // Unknown names are answered empty, without a fault.
  Answer unknown = Call("bjo.SomethingNewer", handle, nullptr);
  EXPECT_FALSE(unknown.fault);
  EXPECT_FALSE(unknown.parsed->IsFault());

  Answer deleted = Call("bjo.Delete", handle, nullptr);
  EXPECT_FALSE(deleted.fault);
  EXPECT_EQ(table_.Find(handle), nullptr);
  EXPECT_EQ(table_.PendingDeletes(), 0u) << "deleted after the call";
}

TEST_F(BjoCalls, TextsThatDoNotParseAreRefusedAndLeaveARunningCountAlone) {
  TempDir tmp;
  Answer bad = Call("bjo.Create", 0, [](TXRMethodCall& c) { c.AddParam("configuration", "<document><Back"); });
  EXPECT_TRUE(bad.fault);
  EXPECT_EQ(bad.faultCode, xXMLParseFailed);
  EXPECT_EQ(table_.Find(1), nullptr) << "no oracle is made";

  auto job = MakeJob({tmp.path()});
  const std::string jobXml = Str(job->ToXML());
  const int handle =
      Call("bjo.Create", 0, [&](TXRMethodCall& c) { c.AddParam("configuration", jobXml.c_str()); })
          .parsed->GetParamInt("objectHandle");
  auto* oracle = dynamic_cast<BackupJobOracle*>(table_.Find(handle));
  oracle->StartBackupEnumeration(oracle->FindBackupDirectory(tmp.path().c_str()), false);
  AsyncBackupEnumerator* running = oracle->GetEnumerator();

  Answer refused = Call("bjo.StartBackupEnumeration", handle, [](TXRMethodCall& c) {
    c.AddParam("configuration", "not xml <");
    c.AddParamBool("count", false);
  });
  EXPECT_TRUE(refused.fault);
  EXPECT_EQ(refused.faultCode, xXMLParseFailed);
  EXPECT_EQ(refused.faultString.rfind("Unable to parse backup dir config: ", 0), 0u) << refused.faultString;
  EXPECT_EQ(oracle->GetEnumerator(), running) << "the count in progress stays";
}

// ---- Check states and exclusions ------------------------------------------------------------

TEST(OracleStates, CheckStatesOfFoldersInsideAndAroundBackupFolders) {
  struct Case {
    const char* name;
    std::function<void(BackupJobOracle&)> setup;
    const char* path;
    int expected;
  };
  const Case kCases[] = {
      {"outside", [](BackupJobOracle&) {}, "/srv/other", 1},
      {"a backup folder below", [](BackupJobOracle&) {}, "/srv", 2},
      {"a backup folder of everything", [](BackupJobOracle&) {}, "/srv/data", 3},
      {"one file exclusion makes it 4",
       [](BackupJobOracle& o) { o.ExcludeFileFromBackup("/srv/data/a/f.txt", o.FindBackupDirectory("/srv/data")); },
       "/srv/data", 4},
      {"without subfolders",
       [](BackupJobOracle& o) { o.SetBackupOptions("/srv/data", 2, false); }, "/srv/data", 4},
      {"inside without subfolders is outside",
       [](BackupJobOracle& o) { o.SetBackupOptions("/srv/data", 2, false); }, "/srv/data/a", 1},
      {"inside, nothing left out", [](BackupJobOracle&) {}, "/srv/data/a", 5},
      {"inside, a file excluded below",
       [](BackupJobOracle& o) { o.ExcludeFileFromBackup("/srv/data/a/f.txt", o.FindBackupDirectory("/srv/data")); },
       "/srv/data/a", 6},
      {"inside, a file excluded elsewhere",
       [](BackupJobOracle& o) { o.ExcludeFileFromBackup("/srv/data/b/f.txt", o.FindBackupDirectory("/srv/data")); },
       "/srv/data/a", 5},
      {"inside, listed types", [](BackupJobOracle& o) { o.SetBackupOptions("/srv/data", 0, true); },
       "/srv/data/a", 6},
      {"excluded by name", [](BackupJobOracle& o) { o.ExcludeFolder("/srv/data/a"); }, "/srv/data/a", 7},
      {"below an excluded folder", [](BackupJobOracle& o) { o.ExcludeFolder("/srv/data/a"); },
       "/srv/data/a/b", 9},
      {"two below an excluded folder", [](BackupJobOracle& o) { o.ExcludeFolder("/srv/data/a"); },
       "/srv/data/a/b/c", 9},
      {"excluded and included again",
       [](BackupJobOracle& o) {
         o.ExcludeFolder("/srv/data/a");
         o.UnexcludeFolder("/srv/data/a");
       },
       "/srv/data/a", 5},
      {"the parent matches a folder wildcard",
       [](BackupJobOracle& o) {
         TamberStringArray folders(50, 25), files(50, 25);
         folders.Add("CACHE*");
         o.SetBackupAdvancedOptions("/srv/data", "/r/", folders, files, false);
       },
       "/srv/data/cache1/sub", 8},
      {"an inner backup folder is its own",
       [](BackupJobOracle& o) { o.AddBackupDirectory("/srv/data/a/b", 3, false); }, "/srv/data/a/b", 4},
      {"the innermost holder decides",
       [](BackupJobOracle& o) {
         o.ExcludeFolder("/srv/data/a");
         o.AddBackupDirectory("/srv/data/a/b", 2, true);
       },
       "/srv/data/a/b/c", 5},
  };
  for (const Case& c : kCases) {
    BackupJobOracle oracle(MakeJob({"/srv/data"}).release());
    c.setup(oracle);
    EXPECT_EQ(oracle.GetCheckState(c.path), c.expected) << c.name;
  }
}

TEST(OracleStates, ExclusionStatesOfFilesAndFolders) {
  BackupJobOracle oracle(MakeJob({"/srv/data"}).release());
  BackupDirectoryConfig* d = oracle.FindBackupDirectory("/srv/data");
  oracle.ExcludeFolder("/srv/data/old");
  oracle.ExcludeFileFromBackup("/srv/data/keep/secret.txt", d);
  TamberStringArray folders(50, 25), files(50, 25);
  files.Add("*.TMP");
  oracle.SetBackupAdvancedOptions("/srv/data", "/r", folders, files, false);

  struct Case {
    const char* path;
    bool isFolder;
    int expected;
  };
  const Case kCases[] = {
      {"/srv/data/keep", true, 0},         {"/srv/data/old", true, 1},
      {"/srv/data/old/x", true, 2},        {"/srv/data/old/x/f.txt", false, 2},
      {"/srv/data/keep/secret.txt", false, 1}, {"/srv/data/keep/Secret.txt", false, 0},
      {"/srv/data/keep/a.tmp", false, 3},  {"/srv/data/keep/a.tmp", true, 0},
      {"/elsewhere/a.tmp", false, 0},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(oracle.GetExclusionState(c.path, c.isFolder, nullptr), c.expected) << c.path;
}

// ---- Editing ------------------------------------------------------------------------------------

TEST(OracleEdits, IncludeTypesKeepOrEmptyTheFileList) {
  struct Case {
    int from;
    int to;
    bool keeps;
  };
  const Case kCases[] = {{0, 1, true}, {1, 0, true}, {0, 2, false}, {0, 3, false},
                         {3, 1, false}, {3, 2, true}, {2, 3, true}};
  for (const Case& c : kCases) {
    BackupJobOracle oracle(MakeJob({"/d"}).release());
    BackupDirectoryConfig* d = oracle.SetBackupOptions("/d", c.from, true);
    oracle.AddFileToListOfFiles(".doc", d);
    oracle.AddFileToListOfFiles(".doc", d);
    EXPECT_EQ(d->fileList.GetCount(), 1) << "entries are kept once";
    EXPECT_EQ(oracle.SetBackupOptions("/d", c.to, false), d);
    EXPECT_EQ(d->fileList.GetCount(), c.keeps ? 1 : 0) << c.from << " to " << c.to;
    EXPECT_EQ(d->includeType.GetValue(), c.to);
    EXPECT_FALSE(d->includeSubdirs.GetValue());
  }

  BackupJobOracle oracle(MakeJob({"/d"}).release());
  EXPECT_EQ(oracle.SetBackupOptions("/d", 4, true), nullptr);
  EXPECT_EQ(oracle.FindBackupDirectory("/d"), nullptr) << "type 4 removes the folder";
  EXPECT_EQ(oracle.SetBackupOptions("/e", 4, true), nullptr);
  EXPECT_EQ(oracle.GetJob()->backupDirectories.GetCount(), 0) << "and adds none";
  BackupDirectoryConfig* added = oracle.SetBackupOptions("/e", 3, false);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->GetOwner(), oracle.GetJob());
  EXPECT_EQ(oracle.FindBackupDirectory("/e"), added);
}

TEST(OracleEdits, ListEditsWithoutAFolderAndOptionsOfAFolderThatIsNoneFail) {
  BackupJobOracle oracle(MakeJob({"/d"}).release());
  for (const auto& edit : std::vector<std::function<void()>>{
           [&] { oracle.AddFileToListOfFiles("a", nullptr); },
           [&] { oracle.RemoveFileFromListOfFiles("a", nullptr); },
           [&] { oracle.ExcludeFileFromBackup("/d/a", nullptr); },
           [&] { oracle.UnexcludeFileFromBackup("/d/a", nullptr); }}) {
    const OVException e = testenv::ExpectFailure(edit);
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_EQ(testenv::ErrorDetails(e), "NULL != dirConfig");
  }
  CStr remote;
  TamberStringArray folders(50, 25), files(50, 25);
  bool unchanged = false;
  OVException e = testenv::ExpectFailure([&] { oracle.GetBackupAdvancedOptions("/e", remote, folders, files, unchanged); });
  EXPECT_EQ(testenv::ErrorDetails(e), "NULL != backupDir");
  e = testenv::ExpectFailure([&] { oracle.SetBackupAdvancedOptions("/e", "/r", folders, files, true); });
  EXPECT_EQ(testenv::ErrorDetails(e), "NULL != backupDir");
}

TEST(OracleEdits, AdvancedOptionsRoundTripAndRefuseARemotePathThatCannotFit) {
  BackupJobOracle oracle(MakeJob({"/d"}).release());
  TamberStringArray folders(50, 25), files(50, 25);
  folders.Add("cache*");
  files.Add("*.tmp");
  files.Add("~*");
  BackupDirectoryConfig* d = oracle.SetBackupAdvancedOptions("/d", "Photos\\2024", folders, files, true);
  ASSERT_EQ(d, oracle.FindBackupDirectory("/d"));

  CStr remote;
  TamberStringArray gotFolders(50, 25), gotFiles(50, 25);
  bool unchanged = false;
  oracle.GetBackupAdvancedOptions("/d", remote, gotFolders, gotFiles, unchanged);
  EXPECT_STREQ(remote, "/Photos/2024/") << "the form a loaded record has";
  EXPECT_STREQ(gotFolders.Join("|"), "cache*");
  EXPECT_STREQ(gotFiles.Join("|"), "*.tmp|~*");
  EXPECT_TRUE(unchanged);

  // The remote folder of the files directly inside is the base without its
  // closing '/': "/" and 1022 bytes fit, one more does not.
  const std::string longest(BackupThreadSearchData::kRemoteFolderBytes - 2, 'r');
  EXPECT_NO_THROW(oracle.SetBackupAdvancedOptions("/d", longest.c_str(), folders, files, false));
  EXPECT_EQ(d->basePath.GetValue().Len(), BackupThreadSearchData::kRemoteFolderBytes);
  const std::string tooLong(BackupThreadSearchData::kRemoteFolderBytes - 1, 'r');
  const OVException e = testenv::ExpectFailure(
      [&] { oracle.SetBackupAdvancedOptions("/d", tooLong.c_str(), folders, files, true); });
  EXPECT_EQ(e.GetCode(), xInvalidPath);
  EXPECT_EQ(d->basePath.GetValue().Len(), BackupThreadSearchData::kRemoteFolderBytes)
      << "nothing is cut or changed";
  EXPECT_FALSE(d->alwaysBackup.GetValue());
}

TEST(OracleEdits, DefaultRemoteFolders) {
  char computer[OV_COMPUTER_NAME_MAX + 1] = {0};
  ASSERT_TRUE(GetComputerNameUTF8(computer, sizeof(computer)));
  const std::string pc = computer;

  BackupJobOracle oracle(MakeJob({}).release());
  BackupDirectoryConfig* data = oracle.AddBackupDirectory("/srv/data", 2, true);
  EXPECT_EQ(Str(data->basePath.GetValue()), "/backups/" + pc + "/srv/data/");
  struct Case {
    const char* local;
    std::string expected;
  };
  const std::vector<Case> kCases = {
      {"/home/bob", "/backups/" + pc + "/home/bob/"},
      {"/srv/data/sub/deeper", "/backups/" + pc + "/srv/data/sub/deeper/"},
      // Characters Windows paths treat specially are plain name characters
      // here: two local folders must not share a remote folder.
      {"/srv/a:b\\c", "/backups/" + pc + "/srv/a:b\\c/"},
      {"C:\\Users\\Bob", "/backups/" + pc + "/C/Users/Bob/"},
      {"\\\\server\\share\\docs", "/backups/" + pc + "/server/share/docs/"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Str(oracle.GetDefaultRemotePath(c.local)), c.expected) << c.local;

  // Below a backup folder: that folder's remote folder and the rest.
  TamberStringArray none(50, 25);
  oracle.SetBackupAdvancedOptions("/srv/data", "/x/Data/", none, none, false);
  EXPECT_EQ(Str(oracle.GetDefaultRemotePath("/srv/data/Sub")), "/x/Data/Sub/");
  EXPECT_EQ(Str(oracle.GetDefaultRemotePath("/srv/data/a/b")), "/x/Data/a/b/");
  oracle.AddBackupDirectory("D:\\Data", 2, true);
  oracle.SetBackupAdvancedOptions("D:\\Data", "/y/Data/", none, none, false);
  EXPECT_EQ(Str(oracle.GetDefaultRemotePath("D:\\Data\\Sub")), "/y/Data/Sub/");
}

TEST(OracleEdits, ShareRootsAndUnusedShares) {
  BackupJobOracle* oracle = new BackupJobOracle(
      MakeJob({"\\\\srv\\a\\x", "\\\\srv\\a\\y", "\\\\srv\\c", "\\\\lone", "/local"}).release());
  std::unique_ptr<TamberStringArray> roots(oracle->GetNetworkShareRoots());
  EXPECT_STREQ(roots->Join("|"), "\\\\srv\\a|\\\\srv\\c");

  oracle->SetNetworkShare("\\\\srv\\a", "u", "p");
  oracle->SetNetworkShare("\\\\srv\\b", "u", "p");
  oracle->SetNetworkShare("\\\\srv\\ab", "u", "p");
  oracle->SetNetworkShare("\\\\srv\\c\\deeper", "u", "p");
  oracle->SetNetworkShare("\\\\srv\\a", "u2", "p2");
  EXPECT_STREQ(oracle->FindNetworkShare("\\\\srv\\a")->username.GetValue(), "u2");
  oracle->RemoveUnusedNetworkShares();
  std::vector<std::string> kept;
  auto& shares = oracle->GetJob()->networkShares;
  for (NetworkShareConfig* s = shares.GetFirst(); s != nullptr; s = shares.GetNext(s))
    kept.push_back(Str(s->uncPath.GetValue()));
  EXPECT_EQ(kept, (std::vector<std::string>{"\\\\srv\\a", "\\\\srv\\c\\deeper"}));
  delete oracle;
}

TEST(OracleEdits, TheCopyIsTheEditedJob) {
  BackupJobOracle oracle(MakeJob({"/d"}).release());
  oracle.AddBackupDirectory("/e", 3, false);
  oracle.RemoveBackupDirectory("/d");
  oracle.RemoveBackupDirectory("/never");
  std::unique_ptr<BackupJobConfig> copy(oracle.CopyJobConfig());
  ASSERT_EQ(copy->backupDirectories.GetCount(), 1);
  BackupDirectoryConfig* e = copy->backupDirectories.GetFirst();
  EXPECT_STREQ(e->directoryName.GetValue(), "/e");
  EXPECT_EQ(e->GetOwner(), copy.get());
  EXPECT_NE(e, oracle.FindBackupDirectory("/e"));
}

// ---- Listing one folder ------------------------------------------------------------------------

class Collector : public BackupSearchFileFinder {
 public:
  void OnFile(const char*, TFoundFile* entry, int reason, bool*) override { files[entry->name] = reason; }
  void OnDirectory(const char*, TFoundFile*, int, bool*) override {}
  void OnSkippedEntry(const char*, bool, int, int, bool*) override {}
  std::map<std::string, int> files;
};

TEST(OracleFolderFiles, EveryFileOfTheFolderWithItsReason) {
  TempDir tmp;
  const std::string root = tmp.path() + "/r";
  MakeOracleDir(root);
  MakeOracleDir(root + "/old");
  MakeOracleDir(root + "/sub");
  for (const char* f : {"/a.txt", "/b.tmp", "/old/o.txt", "/sub/s.txt", "/sub/t.tmp"}) WriteWholeFile(root + f, "x");

  BackupJobOracle oracle(MakeJob({root}).release());
  BackupDirectoryConfig* d = oracle.FindBackupDirectory(root.c_str());
  oracle.ExcludeFolder((root + "/old").c_str());
  OracleSetList(d->excludeFilesWildcard, {"*.tmp"});

  struct Case {
    std::string path;
    BackupDirectoryConfig* directory;
    std::map<std::string, int> expected;
  };
  const std::vector<Case> kCases = {
      {root, d, {{"a.txt", 0}, {"b.tmp", 4}}},
      {root + "/sub", d, {{"s.txt", 0}, {"t.tmp", 4}}},
      {root + "/old", d, {{"o.txt", 6}}},
      {root + "/sub", nullptr, {{"s.txt", 1}, {"t.tmp", 1}}},
  };
  for (const Case& c : kCases) {
    Collector collector;
    oracle.EnumerateFolderFiles(&collector, c.path.c_str(), c.directory);
    EXPECT_EQ(collector.files, c.expected) << c.path;
  }
}

// ---- What a user may see -----------------------------------------------------------------

// A tree with a folder closed to others; listed and counted for nobody.
class ReaderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "reading as nobody needs root";
    if (!testenv::HaveTool("runuser")) GTEST_SKIP() << "runuser is not installed";
    ::chmod(testenv::TestRoot().c_str(), 0755);
    ::chmod(tmp_.path().c_str(), 0755);
    root_ = tmp_.path() + "/r";
    MakeOracleDir(root_);
    MakeOracleDir(root_ + "/open");
    MakeOracleDir(root_ + "/private");
    MakeOracleDir(root_ + "/private/deeper");
    WriteWholeFile(root_ + "/a.txt", std::string(10, 'a'));
    WriteWholeFile(root_ + "/secret.txt", std::string(20, 's'));
    WriteWholeFile(root_ + "/open/b.txt", std::string(300, 'b'));
    WriteWholeFile(root_ + "/private/c.txt", std::string(4000, 'c'));
    WriteWholeFile(root_ + "/private/deeper/d.txt", std::string(50000, 'd'));
    ASSERT_EQ(::chmod((root_ + "/secret.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((root_ + "/private").c_str(), 0700), 0);
  }
  void TearDown() override { ::chmod(testenv::TestRoot().c_str(), 0700); }

  TempDir tmp_;
  std::string root_;
};

TEST_F(ReaderTree, TheCountForAUserTakesOnlyWhatThatUserCanList) {
  // What nobody's own find sees of the tree.
  const auto listed = RunCommand("runuser -u nobody -- find " + ShellQuote(root_) +
                                 " -type f -printf '%s\\n' 2>/dev/null");
  const auto [files, bytes] = FilesAndBytes(listed.output);
  ASSERT_EQ(files, 3) << listed.output;

  BackupJobOracle oracle(MakeJob({root_}).release());
  oracle.SetReader("S-1-22-1-65534");
  oracle.StartBackupEnumeration(oracle.FindBackupDirectory(root_.c_str()), false);
  WaitForCount(oracle);
  int count = -1;
  int64 size = -1;
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, files);
  EXPECT_EQ(size, bytes);

  // The service's own rights see everything; a reader that names no user
  // is counted nothing.
  oracle.SetReader("");
  oracle.StartBackupEnumeration(oracle.FindBackupDirectory(root_.c_str()), false);
  WaitForCount(oracle);
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 5);
  oracle.SetReader("S-1-22-1-4000000000");
  oracle.StartBackupEnumeration(oracle.FindBackupDirectory(root_.c_str()), false);
  WaitForCount(oracle);
  oracle.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 0);
}

TEST_F(ReaderTree, AMonitorsCountIsForTheUserOnTheOtherEnd) {
  rpctest::CallableTable table;
  const std::string jobXml = Str(MakeJob({root_})->ToXML());
  auto created = table.Call("bjo.Create", 0, [&](TXRMethodCall& c) { c.AddParam("configuration", jobXml.c_str()); },
                            [](TXRMethodCall* call, TXRMethodResponse* response) {
                              BackupJobOracle::CreateFromCall(nullptr, call, response,
                                                              rpctest::CallableTable::Register, "S-1-22-1-65534");
                            });
  ASSERT_FALSE(created.fault) << created.faultString;
  auto* oracle = dynamic_cast<BackupJobOracle*>(table.Find(created.parsed->GetParamInt("objectHandle")));
  ASSERT_NE(oracle, nullptr);
  EXPECT_STREQ(oracle->GetReader(), "S-1-22-1-65534");
  oracle->StartBackupEnumeration(oracle->FindBackupDirectory(root_.c_str()), false);
  WaitForCount(*oracle);
  int count = -1;
  int64 size = -1;
  oracle->GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 3) << "a.txt, secret.txt and open/b.txt";
  EXPECT_EQ(size, 330);
}

TEST_F(ReaderTree, TheFilesOfAFolderTheUserCannotListAreNotShown) {
  BackupJobOracle oracle(MakeJob({root_}).release());
  oracle.SetReader("S-1-22-1-65534");
  BackupDirectoryConfig* d = oracle.FindBackupDirectory(root_.c_str());
  struct Case {
    std::string path;
    BackupDirectoryConfig* directory;
    std::map<std::string, int> expected;
  };
  const std::vector<Case> kCases = {
      {root_, d, {{"a.txt", 0}, {"secret.txt", 0}}},
      {root_ + "/private", d, {}},
      {root_ + "/private", nullptr, {}},
      {root_ + "/private/deeper", d, {}},
      {root_ + "/open", nullptr, {{"b.txt", 1}}},
  };
  for (const Case& c : kCases) {
    Collector collector;
    oracle.EnumerateFolderFiles(&collector, c.path.c_str(), c.directory);
    EXPECT_EQ(collector.files, c.expected) << c.path;
  }
  // The dispatcher's thread has its own rights back.
  Collector own;
  oracle.SetReader(nullptr);
  oracle.EnumerateFolderFiles(&own, (root_ + "/private").c_str(), d);
  EXPECT_EQ(own.files.size(), 1u);
}

}  // namespace
