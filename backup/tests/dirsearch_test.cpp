// The backup folder search over real folders: the exclusion reason of every
// entry under each include choice and exclusion list, the walk's options,
// the search record's remote folders, and the entries a search must report
// as skipped rather than let vanish (unreadable folders, names that cannot
// be stored, paths that do not fit, a result without memory).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "backup/selection/BackupDirectorySearch.h"
#include "backup/selection/BackupThreadSearchData.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/CStrTestSupport.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::TempDir;
using testenv::ToStd;
using testenv::WriteWholeFile;

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void SetList(ConfigStringArray& item, std::initializer_list<std::string> values) {
  TamberStringArray array(50, 25);
  for (const std::string& value : values) array.Add(value.c_str());
  item.SetValue(array);
}

// One folder record over root with the defaults (all files, subfolders).
struct Folder {
  explicit Folder(const std::string& root, const char* basePath = "/backups/PC1/Data/") {
    config.directoryName.SetValue(root.c_str());
    config.basePath.SetValue(basePath);
  }
  BackupDirectoryConfig config;
};

// Every callback as "<path below root>:<f|d><reason>", plus skips, in order.
class Recorder : public BackupSearchFileFinder {
 public:
  explicit Recorder(std::string root) : root_(std::move(root)) {}
  void OnFile(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override {
    Add(directoryPath, entry, "f", reason);
    if (stopAt == entry->name) *stop = true;
  }
  void OnDirectory(const char* directoryPath, TFoundFile* entry, int reason, bool* stop) override {
    (void)stop;
    Add(directoryPath, entry, "d", reason);
  }
  void OnSkippedEntry(const char* path, bool isDirectory, int skipReason, int error,
                      bool* stop) override {
    (void)stop;
    skips.push_back(Relative(path) + (isDirectory ? ":d" : ":f") + std::to_string(skipReason) +
                    "/" + std::to_string(error));
  }

  std::string Relative(const std::string& path) const {
    if (path == root_) return ".";
    return path.compare(0, root_.size() + 1, root_ + "/") == 0 ? path.substr(root_.size() + 1) : path;
  }
  // Sorted "path:kindreason" of everything reported.
  std::string Listing() const {
    std::string out;
    for (const auto& [path, value] : reasons) out += (out.empty() ? "" : " ") + path + ":" + value;
    return out;
  }

  std::map<std::string, std::string> reasons;
  std::map<std::string, int64> attributes;
  std::vector<std::string> order;
  std::vector<std::string> skips;
  std::string stopAt;

 private:
  void Add(const char* directoryPath, TFoundFile* entry, const char* kind, int reason) {
    const std::string path = Relative(std::string(directoryPath) + "/" + entry->name);
    reasons[path] = kind + std::to_string(reason);
    attributes[path] = entry->attributes;
    order.push_back(path);
  }
  std::string root_;
};

// A search that records what it leaves out while skipExcluded is set.
class ExcludedRecorder : public BackupDirectorySearch {
 public:
  using BackupDirectorySearch::BackupDirectorySearch;
  std::vector<std::string> excluded;

 protected:
  void OnExcludedEntry(const char* directoryPath, TFoundFile* entry) override {
    excluded.push_back(std::string(directoryPath) + "/" + entry->name);
  }
};

// The tree every reason case walks.
class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.file("Data");
    MakeDir(root);
    for (const char* name : {"a.doc", "b.DOC", "c.txt", "photo.jpg", "noext", ".profile",
                             "x.tar.gz", "odd.abcdefghijklmnopqrstuvwxyz"}) {
      WriteWholeFile(root + "/" + name, name);
    }
    for (const char* folder : {"Temp", "Sub", "Sub/Deep", ".hidden"}) MakeDir(root + "/" + folder);
    for (const char* file : {"Temp/t.txt", "Sub/s.tmp", "Sub/Deep/file.txt", ".hidden/h.txt"}) {
      WriteWholeFile(root + "/" + file, file);
    }
  }

  TempDir dir;
  std::string root;
};

// What a walk of the whole tree reports when nothing is excluded.
const std::map<std::string, std::string> kEverything = {
    {".hidden", "d0"},   {".hidden/h.txt", "f0"}, {".profile", "f0"}, {"Sub", "d0"},
    {"Sub/Deep", "d0"},  {"Sub/Deep/file.txt", "f0"}, {"Sub/s.tmp", "f0"}, {"Temp", "d0"},
    {"Temp/t.txt", "f0"}, {"a.doc", "f0"},       {"b.DOC", "f0"},    {"c.txt", "f0"},
    {"noext", "f0"},     {"odd.abcdefghijklmnopqrstuvwxyz", "f0"}, {"photo.jpg", "f0"},
    {"x.tar.gz", "f0"},
};

// kEverything with changes: "path" -> value, or "-" for an entry that must
// not be reported at all.
std::string Expected(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> expected = kEverything;
  for (const auto& [path, value] : changes) {
    if (value == "-") {
      expected.erase(path);
    } else {
      expected[path] = value;
    }
  }
  std::string out;
  for (const auto& [path, value] : expected) out += (out.empty() ? "" : " ") + path + ":" + value;
  return out;
}

TEST_F(SearchTree, EveryEntryGetsTheReasonOfItsFolderRecord) {
  using Setup = std::function<void(BackupDirectoryConfig&, const std::string& root)>;
  struct Case {
    const char* name;
    Setup setup;
    std::map<std::string, std::string> changes;
  };
  const std::map<std::string, std::string> noSubfolders = {
      {".hidden", "-"}, {".hidden/h.txt", "-"}, {"Sub", "-"}, {"Sub/Deep", "-"},
      {"Sub/Deep/file.txt", "-"}, {"Sub/s.tmp", "-"}, {"Temp", "-"}, {"Temp/t.txt", "-"}};
  auto with = [](std::map<std::string, std::string> base,
                 const std::map<std::string, std::string>& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  const int documents = GetFileGroupForName("a.doc");
  const Case kCases[] = {
      {"all files", [](BackupDirectoryConfig&, const std::string&) {}, {}},
      {"listed types: extension from the last dot, letter case ignored, no dot excluded",
       [](BackupDirectoryConfig& c, const std::string&) {
         c.includeType.SetValue(kIncludeListedTypes);
         SetList(c.fileList, {".doc", ".gz", ".profile"});
       },
       {{".hidden/h.txt", "f5"}, {"Sub/Deep/file.txt", "f5"}, {"Sub/s.tmp", "f5"},
        {"Temp/t.txt", "f5"}, {"c.txt", "f5"}, {"noext", "f5"}, {"photo.jpg", "f5"},
        {"odd.abcdefghijklmnopqrstuvwxyz", "f5"}}},
      {"listed types by group key",
       [documents](BackupDirectoryConfig& c, const std::string&) {
         c.includeType.SetValue(kIncludeListedTypes);
         SetList(c.fileList, {ToStd(MakeFileTypeGroupKey(documents))});
       },
       {{"Sub/s.tmp", "f5"}, {"noext", "f5"}, {"photo.jpg", "f5"}, {".profile", "f5"},
        {"x.tar.gz", "f5"}, {"odd.abcdefghijklmnopqrstuvwxyz", "f5"}}},
      {"an extension longer than 19 characters never matches",
       [](BackupDirectoryConfig& c, const std::string&) {
         c.includeType.SetValue(kIncludeListedTypes);
         SetList(c.fileList, {".abcdefghijklmnopqrstuvwxyz", ".jpg"});
       },
       {{".hidden/h.txt", "f5"}, {"Sub/Deep/file.txt", "f5"}, {"Sub/s.tmp", "f5"},
        {"Temp/t.txt", "f5"}, {"a.doc", "f5"}, {"b.DOC", "f5"}, {"c.txt", "f5"}, {"noext", "f5"},
        {".profile", "f5"}, {"x.tar.gz", "f5"}, {"odd.abcdefghijklmnopqrstuvwxyz", "f5"}}},
      {"all but listed types: no dot is kept",
       [](BackupDirectoryConfig& c, const std::string&) {
         c.includeType.SetValue(kExcludeListedTypes);
         SetList(c.fileList, {".TXT", ".tmp"});
       },
       {{".hidden/h.txt", "f5"}, {"Sub/Deep/file.txt", "f5"}, {"Sub/s.tmp", "f5"},
        {"Temp/t.txt", "f5"}, {"c.txt", "f5"}}},
      {"list of files: exact names, no subfolders even with includeSubdirs",
       [](BackupDirectoryConfig& c, const std::string&) {
         c.includeType.SetValue(listOfFiles);
         SetList(c.fileList, {"a.doc", "NOEXT", "t.txt"});
       },
       with(noSubfolders, {{"b.DOC", "f2"}, {"c.txt", "f2"}, {"noext", "f2"}, {"photo.jpg", "f2"},
                           {".profile", "f2"}, {"x.tar.gz", "f2"},
                           {"odd.abcdefghijklmnopqrstuvwxyz", "f2"}})},
      {"folder not backed up: every file 1, folders still walked",
       [](BackupDirectoryConfig& c, const std::string&) { c.includeType.SetValue(kFolderNotBackedUp); },
       {{".hidden/h.txt", "f1"}, {"Sub/Deep/file.txt", "f1"}, {"Sub/s.tmp", "f1"},
        {"Temp/t.txt", "f1"}, {"a.doc", "f1"}, {"b.DOC", "f1"}, {"c.txt", "f1"}, {"noext", "f1"},
        {"photo.jpg", "f1"}, {".profile", "f1"}, {"x.tar.gz", "f1"},
        {"odd.abcdefghijklmnopqrstuvwxyz", "f1"}}},
      {"no subfolders", [](BackupDirectoryConfig& c, const std::string&) { c.includeSubdirs.SetValue(false); },
       noSubfolders},
      {"plain file entries: wildcards at any depth, letter case kept",
       [](BackupDirectoryConfig& c, const std::string&) { SetList(c.excludeFiles, {"*.tmp", "A.doc", "?.DOC"}); },
       {{"Sub/s.tmp", "f3"}, {"b.DOC", "f3"}}},
      {"wildcard file entries ignore letter case; a plain match wins",
       [](BackupDirectoryConfig& c, const std::string&) {
         SetList(c.excludeFilesWildcard, {"A.DOC", "?.txt", "*.TMP"});
         SetList(c.excludeFiles, {"*.tmp"});
       },
       {{"a.doc", "f4"}, {"c.txt", "f4"}, {"Temp/t.txt", "f4"}, {".hidden/h.txt", "f4"},
        {"Sub/s.tmp", "f3"}}},
      {"a file pattern with a separator matches the full path; '*' stops at separators",
       [](BackupDirectoryConfig& c, const std::string& root) {
         SetList(c.excludeFiles, {root + "/*.txt"});
         SetList(c.excludeFilesWildcard, {root + "\\SUB\\*\\FILE.TXT"});
       },
       {{"c.txt", "f3"}, {"Sub/Deep/file.txt", "f4"}}},
      {"plain folder entry: reported with 3, never walked",
       [](BackupDirectoryConfig& c, const std::string&) { SetList(c.excludeDirectories, {"Temp", "deep"}); },
       {{"Temp", "d3"}, {"Temp/t.txt", "-"}}},
      {"wildcard folder entry ignores letter case",
       [](BackupDirectoryConfig& c, const std::string&) { SetList(c.excludeDirectoriesWildcard, {"DEE?", ".h*"}); },
       {{"Sub/Deep", "d4"}, {"Sub/Deep/file.txt", "-"}, {".hidden", "d4"}, {".hidden/h.txt", "-"}}},
      {"a folder pattern with a backslash matches the full path only",
       [](BackupDirectoryConfig& c, const std::string& root) {
         SetList(c.excludeDirectories, {root + "\\Sub\\Deep", root + "\\Deep"});
       },
       {{"Sub/Deep", "d3"}, {"Sub/Deep/file.txt", "-"}}},
  };
  for (const Case& c : kCases) {
    Folder folder(root);
    c.setup(folder.config, root);
    BackupDirectorySearch search(&folder.config, false);
    Recorder recorder(root);
    EXPECT_TRUE(search.Search(&recorder, false, nullptr, false, false, false)) << c.name;
    EXPECT_EQ(recorder.Listing(), Expected(c.changes)) << c.name;
    EXPECT_TRUE(recorder.skips.empty()) << c.name;
  }
}

TEST_F(SearchTree, DotEntriesAreHiddenButNeverLeftOut) {
  Folder folder(root);
  BackupDirectorySearch search(&folder.config, false);
  Recorder recorder(root);
  ASSERT_TRUE(search.Search(&recorder, true, nullptr, false, false, false));
  for (const char* name : {".profile", ".hidden"}) {
    EXPECT_EQ(recorder.reasons[name].substr(1), "0") << name;
    EXPECT_NE(recorder.attributes[name] & FILE_ATTRIBUTE_HIDDEN, 0) << name;
    EXPECT_EQ(recorder.attributes[name] & FILE_ATTRIBUTE_SYSTEM, 0) << name;
  }
  // Only the name's own leading dot hides an entry.
  for (const char* name : {".hidden/h.txt", "a.doc"}) {
    EXPECT_EQ(recorder.reasons[name], "f0") << name;
    EXPECT_EQ(recorder.attributes[name] & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0) << name;
  }
}

TEST_F(SearchTree, SkipExcludedSendsExcludedEntriesToTheHookOnly) {
  Folder folder(root);
  SetList(folder.config.excludeDirectories, {"Temp"});
  SetList(folder.config.excludeFilesWildcard, {"*.TMP"});
  ExcludedRecorder search(&folder.config, false);
  Recorder recorder(root);
  ASSERT_TRUE(search.Search(&recorder, true, nullptr, false, false, false));
  EXPECT_EQ(recorder.Listing(), Expected({{"Temp", "-"}, {"Temp/t.txt", "-"}, {"Sub/s.tmp", "-"}}));
  std::sort(search.excluded.begin(), search.excluded.end());
  EXPECT_EQ(search.excluded, (std::vector<std::string>{root + "/Sub/s.tmp", root + "/Temp"}));
}

TEST_F(SearchTree, StartFolderNoRecurseTwoPassAndStop) {
  Folder folder(root);
  SetList(folder.config.excludeDirectories, {"Sub"});
  BackupDirectorySearch search(&folder.config, false);

  {  // a start below an excluded folder, and an excluded first level: nothing
    for (const std::string& start : {root + "/Sub/Deep", root + "/Sub", root + "/Sub/"}) {
      Recorder recorder(root);
      EXPECT_FALSE(search.Search(&recorder, false, start.c_str(), false, false, false)) << start;
      EXPECT_TRUE(recorder.order.empty()) << start;
    }
    EXPECT_TRUE(search.IsPathExcluded((root + "/Sub/Deep/x").c_str()));
    EXPECT_FALSE(search.IsPathExcluded((root + "/Temp/x").c_str()));
    EXPECT_FALSE(search.IsPathExcluded(root.c_str()));
    EXPECT_FALSE(search.IsPathExcluded("relative"));
  }
  {  // noRecurse lists the start folder only
    Recorder recorder(root);
    EXPECT_TRUE(search.Search(&recorder, false, (root + "/Temp").c_str(), true, false, false));
    EXPECT_EQ(recorder.Listing(), "Temp/t.txt:f0");
  }
  {  // twoPass reports every entry of a folder before walking into any
    Recorder recorder(root);
    EXPECT_TRUE(search.Search(&recorder, false, nullptr, false, true, false));
    size_t firstNested = recorder.order.size();
    size_t lastTop = 0;
    for (size_t i = 0; i < recorder.order.size(); ++i) {
      if (recorder.order[i].find('/') == std::string::npos) {
        lastTop = i;
      } else if (firstNested == recorder.order.size()) {
        firstNested = i;
      }
    }
    EXPECT_LT(lastTop, firstNested);
    EXPECT_EQ(recorder.reasons.count("Sub/s.tmp"), 0u) << "excluded folders are not walked";
  }
  {  // a callback that stops ends the walk and Search says so
    Recorder recorder(root);
    recorder.stopAt = "c.txt";
    EXPECT_FALSE(search.Search(&recorder, false, nullptr, false, false, false));
    EXPECT_EQ(recorder.order.back(), "c.txt");
  }
}

TEST_F(SearchTree, LinksAreReportedOnlyWhenAskedAndNeverFollowed) {
  ASSERT_EQ(::symlink((root + "/Sub").c_str(), (root + "/link").c_str()), 0);
  Folder folder(root);
  BackupDirectorySearch search(&folder.config, false);
  Recorder without(root);
  ASSERT_TRUE(search.Search(&without, false, nullptr, false, false, false));
  EXPECT_EQ(without.Listing(), Expected({}));
  Recorder with(root);
  ASSERT_TRUE(search.Search(&with, false, nullptr, false, false, true));
  EXPECT_EQ(with.Listing(), Expected({{"link", "d0"}}));
}

TEST(DirectorySearchReasons, BothSeparatorsForDirectCalls) {
  // The sync engine asks with '/' for online-disk listings; Windows-form
  // texts with '\' keep their meaning.
  BackupDirectoryConfig config;
  config.directoryName.SetValue("/local");
  SetList(config.excludeFiles, {"\\remote\\*\\*.tmp", "Thumbs.db"});
  SetList(config.excludeDirectoriesWildcard, {"C:\\Users\\*\\CACHE", "node_modules"});
  BackupDirectorySearch search(&config, false);
  struct Case {
    bool folder;
    const char* path;
    const char* name;
    char separator;
    int reason;
  } const kCases[] = {
      {false, "/remote/a", "x.tmp", '/', 3},
      {false, "/remote", "x.tmp", '/', 0},          // '*' does not match the separator
      {false, "/remote/a/b", "x.tmp", '/', 0},
      {false, "/remote/a/", "x.tmp", '/', 3},        // no second separator is added
      {false, "\\remote\\a", "x.tmp", '\\', 3},
      {false, "/any/depth", "Thumbs.db", '/', 3},
      {false, "/any/depth", "thumbs.db", '/', 0},
      {true, "C:\\Users\\bob", "Cache", '\\', 4},
      {true, "C:/Users/bob", "cache", '/', 4},
      {true, "C:/Users/bob/x", "cache", '/', 0},
      {true, "/deep/down", "NODE_MODULES", '/', 4},
      {true, "/deep/down", "Thumbs.db", '/', 0},     // file lists are not folder lists
  };
  for (const Case& c : kCases) {
    const int reason = c.folder ? search.GetDirectoryExclusionReason(c.path, c.name, c.separator)
                                : search.GetFileExclusionReason(c.path, c.name, c.separator);
    EXPECT_EQ(reason, c.reason) << c.path << " " << c.name << " '" << c.separator << "'";
  }
}

TEST(DirectorySearchReasons, GroupKeysAndTheSyncTypeSet) {
  EXPECT_EQ(ToStd(MakeFileTypeGroupKey(13)), "GROUP-13");
  struct Case {
    const char* text;
    bool isKey;
    int index;
  } const kCases[] = {
      {"GROUP-5", true, 5}, {"GROUP-13", true, 13}, {"GROUP-", true, 0}, {"GROUP", false, 0},
      {"group-5", false, 5}, {"ABCDEF7", false, 7}, {"", false, 0}, {"GROUP-x", true, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsFileTypeGroupKey(c.text), c.isKey) << c.text;
    EXPECT_EQ(GetFileTypeGroupIndex(c.text), c.index) << c.text;
  }

  // A sync folder keeps its groups as keys in excludeDirectories.
  BackupDirectoryConfig config;
  config.directoryName.SetValue("/sync");
  config.includeType.SetValue(kIncludeListedTypes);
  SetList(config.excludeDirectories, {ToStd(MakeFileTypeGroupKey(GetFileGroupForName("x.jpg")))});
  SetList(config.fileList, {".doc"});
  BackupDirectorySearch forSync(&config, true);
  EXPECT_EQ(forSync.GetFileExclusionReason("/sync", "a.JPG", '/'), 0);
  EXPECT_EQ(forSync.GetFileExclusionReason("/sync", "a.doc", '/'), 5);
  BackupDirectorySearch forBackup(&config, false);
  EXPECT_EQ(forBackup.GetFileExclusionReason("/sync", "a.JPG", '/'), 5);
  EXPECT_EQ(forBackup.GetFileExclusionReason("/sync", "a.doc", '/'), 0);
}

// ---- The search record ------------------------------------------------------

std::vector<std::string> FileLines(BackupThreadSearchData& data) {
  std::vector<std::string> lines;
  for (BackupFile* f = data.fileList.GetFirst(); f != nullptr; f = data.fileList.GetNext(f)) {
    lines.push_back(std::string(f->remotePath) + " | " + f->filename + " " +
                    std::to_string(f->fileSize) + " " + std::to_string(f->fileStatus));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> SkipLines(const BackupThreadSearchData& data, const std::string& root) {
  std::vector<std::string> lines;
  for (const BackupSkippedEntry& s : data.skippedList) {
    std::string local = ToStd(s.localPath);
    if (local.compare(0, root.size(), root) == 0) local = "<root>" + local.substr(root.size());
    lines.push_back(local + " -> " + ToStd(s.remotePath) + (s.isDirectory ? " dir " : " file ") +
                    std::to_string(s.skipReason) + "/" + std::to_string(s.error));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(SearchTree, SearchRecordMapsFoldersToRemoteFolders) {
  MakeDir(root + "/back\\slash");
  WriteWholeFile(root + "/back\\slash/k.txt", "12345");
  Folder folder(root + "/", "/backups/PC1/C/Data/");
  SetList(folder.config.excludeDirectories, {"Temp"});
  SetList(folder.config.excludeFiles, {"*.tmp"});
  BackupDirectorySearch search(&folder.config, false);
  BackupThreadSearchData data(nullptr);
  data.SetCurrentSearch(&search);
  ASSERT_TRUE(search.Search(&data, true, nullptr, false, false, false));
  EXPECT_EQ(FileLines(data), (std::vector<std::string>{
                                 "/backups/PC1/C/Data | .profile 8 1",
                                 "/backups/PC1/C/Data | a.doc 5 1",
                                 "/backups/PC1/C/Data | b.DOC 5 1",
                                 "/backups/PC1/C/Data | c.txt 5 1",
                                 "/backups/PC1/C/Data | noext 5 1",
                                 "/backups/PC1/C/Data | odd.abcdefghijklmnopqrstuvwxyz 30 1",
                                 "/backups/PC1/C/Data | photo.jpg 9 1",
                                 "/backups/PC1/C/Data | x.tar.gz 8 1",
                                 "/backups/PC1/C/Data/.hidden | h.txt 13 1",
                                 "/backups/PC1/C/Data/Sub/Deep | file.txt 17 1",
                                 "/backups/PC1/C/Data/back\\slash | k.txt 5 1",
                             }));
  EXPECT_EQ(data.totalBackupSize, 8 + 5 * 4 + 30 + 9 + 8 + 13 + 17 + 5);
  EXPECT_TRUE(data.skippedList.empty());
  // Files of one folder share one copy of each folder text.
  const char* local = nullptr;
  for (BackupFile* f = data.fileList.GetFirst(); f != nullptr; f = data.fileList.GetNext(f)) {
    if (std::string(f->localPath) != root) continue;
    if (local == nullptr) local = f->localPath;
    EXPECT_EQ(static_cast<const void*>(f->localPath), static_cast<const void*>(local));
  }
  // A base path without its closing '/' still gets a separator.
  folder.config.basePath.StoreValue("/flat");
  BackupDirectorySearch flat(&folder.config, false);
  BackupThreadSearchData flatData(nullptr);
  flatData.SetCurrentSearch(&flat);
  ASSERT_TRUE(flat.Search(&flatData, true, (root + "/Sub").c_str(), false, false, false));
  EXPECT_EQ(FileLines(flatData), (std::vector<std::string>{"/flat/Sub/Deep | file.txt 17 1"}));
}

TEST_F(SearchTree, CancelFlagStopsTheWalkAndOnFileNeedsASearch) {
  Folder folder(root);
  BackupDirectorySearch search(&folder.config, false);
  std::atomic<int> cancel{1};
  BackupThreadSearchData data(&cancel);
  data.SetCurrentSearch(&search);
  EXPECT_FALSE(search.Search(&data, true, nullptr, false, false, false));
  EXPECT_EQ(data.fileList.GetCount(), 0);

  BackupThreadSearchData orphan(nullptr);
  try {
    search.Search(&orphan, true, nullptr, false, false, false);
    FAIL() << "no current search";
  } catch (const OVException& e) {
    EXPECT_EQ(e.code, xAssertFailed);
  }
}

// Names a clean-up would otherwise take for deleted: not UTF-8, control
// characters, and remote folders that do not fit.
TEST_F(SearchTree, NamesThatCannotBeStoredAreSkippedNotDropped) {
  const std::string badFolder = root + "/bad\xfe";
  MakeDir(badFolder);
  WriteWholeFile(badFolder + "/inside.txt", "x");
  WriteWholeFile(root + "/latin1-\xe9.txt", "x");
  WriteWholeFile(root + "/bell\x07.txt", "x");
  WriteWholeFile(root + "/cr\r.txt", "x");
  WriteWholeFile(root + "/tab\t\nline.txt", "x");
  const std::string longName(200, 'L');
  MakeDir(root + "/" + longName);
  WriteWholeFile(root + "/" + longName + "/far.txt", "x");

  // The base path leaves room for the backup folder's own files (1000 bytes)
  // but not for the long folder below it.
  const std::string basePath = "/" + std::string(998, 'b') + "/";
  Folder folder(root, basePath.c_str());
  BackupDirectorySearch search(&folder.config, false);
  BackupThreadSearchData data(nullptr);
  data.SetCurrentSearch(&search);
  ASSERT_TRUE(search.Search(&data, true, nullptr, false, false, false));

  const std::string remoteRoot = basePath.substr(0, basePath.size() - 1);
  EXPECT_EQ(SkipLines(data, root), (std::vector<std::string>{
                                       "<root>/" + longName + "/far.txt ->  file 2/0",
                                       "<root>/bad\xfe/inside.txt -> " + remoteRoot + "/bad\xfe/inside.txt file 3/0",
                                       "<root>/bell\x07.txt -> " + remoteRoot + "/bell\x07.txt file 3/0",
                                       "<root>/cr\r.txt -> " + remoteRoot + "/cr\r.txt file 3/0",
                                       "<root>/latin1-\xe9.txt -> " + remoteRoot + "/latin1-\xe9.txt file 3/0",
                                   }));
  EXPECT_EQ(data.fileList.GetCount(), 13) << "every other file is recorded, tab and line feed included";
  for (BackupFile* f = data.fileList.GetFirst(); f != nullptr; f = data.fileList.GetNext(f)) {
    EXPECT_LT(std::strlen(f->remotePath), 1024u) << f->filename;
  }
  EXPECT_TRUE(data.IsLocalPathSkipped((root + "/latin1-\xe9.txt").c_str()));
  EXPECT_TRUE(data.IsLocalPathSkipped((root + "/" + longName + "/far.txt").c_str()));
  EXPECT_FALSE(data.IsLocalPathSkipped((root + "/gone.txt").c_str()));
  EXPECT_TRUE(data.IsRemotePathSkipped((remoteRoot + "/bell\x07.txt").c_str()));
  EXPECT_FALSE(data.IsRemotePathSkipped((remoteRoot + "/a.doc").c_str()));
}

// Runs body as a user that a folder with mode 000 keeps out (root reads
// everything, so as root the body runs as nobody in a child process).
int AsUserWithoutAccess(const std::function<int()>& body) {
  return geteuid() == 0 ? testenv::AsNobody(body) : body();
}

TEST_F(SearchTree, UnreadableAndMissingFoldersAreSkippedSoNothingBelowLooksDeleted) {
  MakeDir(root + "/locked");
  WriteWholeFile(root + "/locked/secret.txt", "x");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);

  const int failed = AsUserWithoutAccess([this]() {
    Folder folder(root, "/backups/Data/");
    BackupDirectorySearch search(&folder.config, false);
    BackupThreadSearchData data(nullptr);
    data.SetCurrentSearch(&search);
    if (!search.Search(&data, true, nullptr, false, true, false)) return 1;
    if (SkipLines(data, root) !=
        std::vector<std::string>{"<root>/locked -> /backups/Data/locked dir 1/" + std::to_string(EACCES)}) {
      return 2;
    }
    if (!data.IsLocalPathSkipped((root + "/locked/secret.txt").c_str())) return 3;
    if (!data.IsRemotePathSkipped("/backups/Data/locked/secret.txt")) return 4;
    if (data.IsRemotePathSkipped("/backups/Data/lockedout.txt")) return 5;
    if (data.IsRemotePathSkipped("/backups/Data/a.doc")) return 6;
    if (data.fileList.GetCount() != 12) return 7;
    return 0;
  });
  ::chmod((root + "/locked").c_str(), 0755);
  EXPECT_EQ(failed, 0) << "check number that failed";

  // A backup folder that is not there (an unplugged disk) hides every file:
  // the whole folder is skipped, not empty.
  Folder missing(dir.file("unplugged"), "/backups/Usb/");
  BackupDirectorySearch search(&missing.config, false);
  BackupThreadSearchData data(nullptr);
  data.SetCurrentSearch(&search);
  EXPECT_TRUE(search.Search(&data, true, nullptr, false, false, false));
  EXPECT_EQ(SkipLines(data, dir.file("unplugged")),
            (std::vector<std::string>{"<root> -> /backups/Usb dir 1/" + std::to_string(ENOENT)}));
  EXPECT_TRUE(data.IsRemotePathSkipped("/backups/Usb/any/file.txt"));
}

TEST_F(SearchTree, FoldersTooDeepToListAreSkipped) {
  // Each level 200 bytes: the sixth no longer fits a listed path.
  std::string path = root;
  for (int level = 0; level < 6; ++level) {
    path += "/" + std::string(199, static_cast<char>('a' + level));
    MakeDir(path);
  }
  WriteWholeFile(path + "/lost.txt", "x");
  Folder folder(root, "/b/");
  BackupDirectorySearch search(&folder.config, false);
  Recorder recorder(root);
  ASSERT_TRUE(search.Search(&recorder, false, nullptr, false, false, false));
  ASSERT_EQ(recorder.skips.size(), 1u);
  EXPECT_NE(recorder.skips[0].find(":d2/" + std::to_string(ENAMETOOLONG)), std::string::npos)
      << recorder.skips[0];
  EXPECT_EQ(recorder.reasons.count(recorder.Relative(path + "/lost.txt")), 0u);
}

// A file the result cannot hold must fail visibly: recorded as skipped, or
// the walk ends with an exception; never a silent gap.
TEST_F(SearchTree, AFileThatCannotBeAddedIsNeverSilentlyAbsent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
  Folder folder(root);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    BackupDirectorySearch search(&folder.config, false);
    BackupThreadSearchData data(nullptr);
    data.SetCurrentSearch(&search);
    data.skippedList.reserve(16);
    // No report text, and string memory for the skip taken in advance: the
    // string code cannot fail softly, only the search record is under test.
    g_debugLevel = 0;
    {
      std::vector<CStr> warm;
      for (int round = 0; round < 3; ++round) {
        for (int length = 1; length < 1000; ++length) warm.emplace_back(std::string(length, 'w').c_str());
      }
    }
    // Limit the address space to what is mapped now plus a few pool blocks.
    const std::string maps = testenv::ReadWholeFile("/proc/self/statm");
    const long pages = std::stol(maps);
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (8 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    const std::string name(400, 'n');
    int added = 0;
    bool refused = false;
    for (int i = 0; i < 1000000 && !refused; ++i) {
      if (data.AddFile(root.c_str(), "/r", name.c_str(), 1, 0, 0, 1, 0, false, false)) {
        ++added;
      } else {
        refused = true;
      }
    }
    if (!refused) _exit(11);
    if (data.fileList.GetCount() != added) _exit(12);
    TFoundFile entry(name.c_str(), false, 1, 0);
    bool stop = false;
    try {
      data.OnFile(root.c_str(), &entry, 0, &stop);
    } catch (const std::bad_alloc&) {
      _exit(20);  // the walk fails: visible
    }
    if (data.fileList.GetCount() != added) _exit(21);  // the pool had room again
    if (data.skippedList.size() != 1 || data.skippedList[0].skipReason != kSkipNotRecorded) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(testenv::WaitForChild(pid, 60, &status));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  const int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == 20) << "child check " << code;
#endif
}

}  // namespace
