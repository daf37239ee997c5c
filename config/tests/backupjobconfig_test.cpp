// Backup job, folder and network-share records: defaults and element names,
// the job text of the local channel, identifiers, moving a selection, shares,
// copies and the normalised remote folder path.
#include "config/BackupJobConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/tests/support/ConfigTestSupport.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "foundation/tests/support/ScopedEnv.h"
#include "foundation/tests/support/TestEnv.h"

using configtest::ExpectXmllintAccepts;

namespace {

std::vector<std::string> ChildNames(const TXMLElement* element) {
  std::vector<std::string> names;
  auto& children = const_cast<TXMLElement*>(element)->children;
  for (TXMLElement* child = children.GetFirst(); child != nullptr; child = children.GetNext(child))
    names.emplace_back(child->name.text);
  return names;
}

std::string Text(const TXMLElement* parent, const char* name) {
  const TXMLElement* element = parent->FindChild(name);
  return element ? element->GetText() : "<absent>";
}

BackupDirectoryConfig* Folder(const char* name, const char* basePath) {
  BackupDirectoryConfig* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue(name);
  folder->basePath.SetValue(basePath);
  return folder;
}

// Runs first in the binary, before anything has drawn an identifier.
TEST(BackupIdentifiers, StartAtOneAndNeverRepeat) {
  EXPECT_EQ(NextBackupJobID(), 1);
  EXPECT_EQ(NextBackupDirectoryID(), 1);
  EXPECT_EQ(NextBackupJobID(), 2) << "one counter per kind";

  std::vector<std::vector<int>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn)
    threads.emplace_back([&out] {
      for (int i = 0; i < 1000; ++i) out.push_back(NextBackupDirectoryID());
    });
  for (auto& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& out : drawn) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2);
  EXPECT_EQ(*all.rbegin(), 4001);
}

// ---- Defaults and element names ----------------------------------------------

TEST(BackupJobConfig, NewJobDefaultsAndSaveOrder) {
  BackupJobConfig job;
  EXPECT_STREQ(job.jobName.GetValue(), "My Backup");
  const std::string guid(job.backupJobGUID.GetValue());
  EXPECT_EQ(guid.size(), 16u);
  EXPECT_EQ(guid.find_first_not_of("0123456789abcdef"), std::string::npos) << guid;
  EXPECT_TRUE(job.IsModified()) << "the GUID is set through SetValue";
  EXPECT_TRUE(job.backupJobGUID.IsModified());
  EXPECT_EQ(job.GetOwner(), nullptr);
  BackupJobConfig other;
  EXPECT_NE(std::string(other.backupJobGUID.GetValue()), guid);

  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
  job.SaveToXML(root, nullptr);
  const TXMLElement* element = root->FindChild("BackupJobConfig");
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(ChildNames(element),
            (std::vector<std::string>{"jobName", "enabled", "backupJobID", "backupJobGUID", "schedule",
                                      "maxBackupMin", "runMissedAsap", "wakeFromSleep", "autoCleanup",
                                      "useSnapshots", "ignoreTZChanges", "multipleUploads",
                                      "customArchiveConfig", "archiveConfig", "archiveCleanupConfig",
                                      "backupDirectories", "reportSummaries", "reportLogs", "networkShares",
                                      "backupJobType", "scriptsEnabled", "preBackupScript",
                                      "postBackupScript", "failureBackupScript"}));
  struct Case {
    const char* key;
    const char* text;
  };
  const Case defaults[] = {
      {"jobName", "My Backup"},  {"enabled", "1"},        {"backupJobID", "0"},
      {"maxBackupMin", "0"},     {"runMissedAsap", "0"},  {"wakeFromSleep", "1"},
      {"autoCleanup", "0"},      {"useSnapshots", "1"},   {"ignoreTZChanges", "0"},
      {"multipleUploads", "1"},  {"customArchiveConfig", "0"}, {"reportSummaries", "0"},
      {"reportLogs", "0"},       {"backupJobType", "0"},  {"scriptsEnabled", "0"},
      {"preBackupScript", ""},   {"postBackupScript", ""}, {"failureBackupScript", ""},
  };
  for (const Case& c : defaults) EXPECT_EQ(Text(element, c.key), c.text) << c.key;
  EXPECT_TRUE(element->FindChild("backupDirectories")->children.GetCount() == 0);
  EXPECT_TRUE(element->FindChild("networkShares")->children.GetCount() == 0);

  const TXMLElement* schedule = element->FindChild("schedule");
  EXPECT_EQ(ChildNames(schedule), (std::vector<std::string>{"interval", "dayOfWeek", "hourOfDay", "minOfHour"}));
  EXPECT_EQ(Text(schedule, "interval"), "5");
  EXPECT_EQ(Text(schedule, "dayOfWeek"), "0");
  EXPECT_EQ(ChildNames(element->FindChild("archiveCleanupConfig")),
            (std::vector<std::string>{"minArchiveCount", "archiveDuration"}));
  EXPECT_EQ(ChildNames(element->FindChild("archiveConfig")).size(), 8u);
}

TEST(BackupDirectoryConfig, DefaultsAndSaveOrder) {
  BackupDirectoryConfig folder;
  EXPECT_FALSE(folder.IsModified());
  EXPECT_EQ(folder.GetOwner(), nullptr);
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
  folder.SaveToXML(root, nullptr);
  EXPECT_STREQ(document.WriteToString(),
               "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<BackupDirectoryConfig>\n"
               "<directoryName></directoryName>\n<backupDirectoryID>0</backupDirectoryID>\n"
               "<includeSubdirs>1</includeSubdirs>\n<alwaysBackup>0</alwaysBackup>\n<basePath></basePath>\n"
               "<fileList></fileList>\n<includeType>2</includeType>\n<excludeDirectories></excludeDirectories>\n"
               "<excludeFiles></excludeFiles>\n<excludeDirectoriesWildcard></excludeDirectoriesWildcard>\n"
               "<excludeFilesWildcard></excludeFilesWildcard>\n<syncDirection>0</syncDirection>\n"
               "</BackupDirectoryConfig>\n</document>");
}

TEST(NetworkShareConfig, DefaultsSaveOrderAndCopyWithoutFlags) {
  NetworkShareConfig share;
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "document", nullptr, nullptr);
  share.SaveToXML(root, "key");
  EXPECT_STREQ(document.WriteToString(),
               "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<NetworkShareConfig>\n"
               "<uncPath></uncPath>\n<username></username>\n<password></password>\n"
               "</NetworkShareConfig>\n</document>");

  share.uncPath.SetValue("//server/share");
  share.password.SetValue("pw");
  NetworkShareConfig copy(share, true);
  EXPECT_STREQ(copy.uncPath.GetValue(), "//server/share");
  EXPECT_STREQ(copy.password.GetValue(), "pw");
  EXPECT_FALSE(copy.IsModified()) << "share members never keep their flags";
}

// ---- The job text of the local channel ------------------------------------------

TEST(BackupJobConfig, ToXmlAndCreateFromXmlKeepEverything) {
  BackupJobConfig job;
  job.jobName.SetValue("Documents & <Photos>");
  job.backupJobID.StoreValue(77);
  job.schedule.interval.SetValue(kBackupIntervalWeekly);
  job.schedule.dayOfWeek.SetValue(3);
  job.schedule.hourOfDay.StoreValue(21);
  job.schedule.minOfHour.StoreValue(45);
  job.backupJobType.SetValue(kBackupJobBlock);
  job.archiveCleanupConfig.archiveDuration.SetValue(-1);
  job.postBackupScript.SetValue("/usr/local/bin/notify \"done\"");
  BackupDirectoryConfig* folder = Folder("/home/user/Documents", "/Documents/");
  folder->fileList.SetValue([] {
    TamberStringArray list(50, 25);
    list.Add("report.odt");
    list.Add("notes.txt");
    return list;
  }());
  folder->includeType.SetValue(listOfFiles);
  job.AddDirectory(folder);
  job.SetNetworkShare("//nas/backup", "user", "s3cret pass");

  const std::string text(job.ToXML());
  ExpectXmllintAccepts(text);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<document>\n<BackupJobConfig", 0), 0u) << text;
  EXPECT_NE(text.find("<password modified=\"1\">s3cret pass</password>"), std::string::npos)
      << "the share password travels in plain text: " << text;

  std::unique_ptr<BackupJobConfig> loaded(BackupJobConfig::CreateFromXML(text.c_str(), nullptr, 0));
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded->jobName.GetValue(), "Documents & <Photos>");
  EXPECT_STREQ(loaded->backupJobGUID.GetValue(), job.backupJobGUID.GetValue());
  EXPECT_EQ(loaded->backupJobID.GetValue(), 77) << "flags 0 keeps identifiers";
  EXPECT_EQ(loaded->schedule.interval.GetValue(), kBackupIntervalWeekly);
  EXPECT_EQ(loaded->schedule.hourOfDay.GetValue(), 21);
  EXPECT_EQ(loaded->schedule.hourOfDay.IsModified(), job.schedule.hourOfDay.IsModified());
  EXPECT_TRUE(loaded->schedule.dayOfWeek.IsModified());
  EXPECT_EQ(loaded->backupJobType.GetValue(), kBackupJobBlock);
  EXPECT_EQ(loaded->archiveCleanupConfig.archiveDuration.GetValue(), -1);
  ASSERT_EQ(loaded->backupDirectories.GetCount(), 1);
  BackupDirectoryConfig* loadedFolder = loaded->backupDirectories.GetAt(0);
  EXPECT_EQ(loadedFolder->GetOwner(), loaded.get());
  EXPECT_EQ(loadedFolder->backupDirectoryID.GetValue(), folder->backupDirectoryID.GetValue());
  EXPECT_EQ(loadedFolder->fileList.GetCount(), 2);
  EXPECT_EQ(loadedFolder->includeType.GetValue(), listOfFiles);
  NetworkShareConfig* share = loaded->FindNetworkShare("//nas/backup");
  ASSERT_NE(share, nullptr);
  EXPECT_STREQ(share->password.GetValue(), "s3cret pass");
  EXPECT_STREQ(share->username.GetValue(), "user");
  // Same values and marks: the loaded job writes the same text.
  EXPECT_EQ(std::string(loaded->ToXML()), text);
}

// The job text travels between the monitor and the service; a name holding
// "]]>" (legal in a Linux file name) must not make it unreadable.
TEST(BackupJobConfig, TextsHoldingTheEndOfACDataSectionComeBack) {
  struct Case {
    const char* jobName;
    const char* folder;
    const char* file;
  };
  const Case kCases[] = {
      {"a]]>b", "/home/user/x]]>y", "]]>"},
      {"]]]]>>", "/home/user/]]>/", "notes]]>.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.jobName);
    BackupJobConfig job;
    job.jobName.SetValue(c.jobName);
    BackupDirectoryConfig* folder = Folder(c.folder, "/x]]>/");
    TamberStringArray files(50, 25);
    files.Add(c.file);
    folder->fileList.SetValue(files);
    job.AddDirectory(folder);

    const std::string text(job.ToXML());
    ExpectXmllintAccepts(text);
    std::unique_ptr<BackupJobConfig> loaded(BackupJobConfig::CreateFromXML(text.c_str(), nullptr, 0));
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(loaded->jobName.GetValue(), c.jobName);
    ASSERT_EQ(loaded->backupDirectories.GetCount(), 1);
    BackupDirectoryConfig* loadedFolder = loaded->backupDirectories.GetAt(0);
    EXPECT_STREQ(loadedFolder->directoryName.GetValue(), c.folder);
    EXPECT_STREQ(loadedFolder->basePath.GetValue(), "/x]]>/");
    ASSERT_EQ(loadedFolder->fileList.GetCount(), 1);
    EXPECT_STREQ(*loadedFolder->fileList.GetAt(0), c.file);
    EXPECT_EQ(std::string(loaded->ToXML()), text);
  }
}

TEST(BackupJobConfig, CreateFromXmlFailuresAndMissingElements) {
  struct Case {
    const char* name;
    bool folder;
    const char* prefix;
    const char* function;
  };
  const Case cases[] = {
      {"job", false, "Unable to parse backup config: ", "BackupJobConfig::CreateFromXML"},
      {"folder", true, "Unable to parse backup dir config: ", "BackupDirectoryConfig::CreateFromXML"},
  };
  for (const Case& c : cases) {
    for (const char* text : {"this is not XML", "<document><BackupJobConfig></document>", ""}) {
      try {
        if (c.folder)
          delete BackupDirectoryConfig::CreateFromXML(text, nullptr, 0);
        else
          delete BackupJobConfig::CreateFromXML(text, nullptr, 0);
        ADD_FAILURE() << c.name << ": no exception for '" << text << "'";
      } catch (const OVException& e) {
        EXPECT_EQ(e.GetCode(), xXMLParseFailed) << c.name;
        const std::string details(e.GetErrorDetails());
        EXPECT_EQ(details.rfind(c.prefix, 0), 0u) << details;
        EXPECT_GT(details.size(), std::string(c.prefix).size()) << "the parser's message follows: " << details;
        EXPECT_STREQ(e.GetFirstFrame().function, c.function);
      }
    }
  }

  // Parsed text without the record's element: defaults.
  std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML("<document><other/></document>", nullptr, 0));
  EXPECT_STREQ(job->jobName.GetValue(), "My Backup");
  // The element must be a child of the root, not the root itself.
  std::unique_ptr<BackupDirectoryConfig> folder(BackupDirectoryConfig::CreateFromXML(
      "<BackupDirectoryConfig><directoryName>x</directoryName></BackupDirectoryConfig>", nullptr, 0));
  EXPECT_STREQ(folder->directoryName.GetValue(), "");
  std::unique_ptr<BackupDirectoryConfig> found(BackupDirectoryConfig::CreateFromXML(
      "<document><BackupDirectoryConfig><directoryName>x</directoryName></BackupDirectoryConfig></document>",
      nullptr, 0));
  EXPECT_STREQ(found->directoryName.GetValue(), "x");
}

TEST(BackupDirectoryConfig, LoadNormalisesTheRemotePath) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  const Case cases[] = {
      {"Photos\\2024\\Summer", "/Photos/2024/Summer/"},
      {"", "/"},
      {"/", "/"},
      {"//a//b//", "/a/b/"},
      {"\\\\server\\\\share", "/server/share/"},
      {"/Documents/", "/Documents/"},
      {"a/b", "/a/b/"},
      {"\\", "/"},
  };
  for (const Case& c : cases) {
    for (bool marked : {false, true}) {
      const std::string text = std::string("<document><BackupDirectoryConfig><basePath") +
                               (marked ? " modified=\"1\"" : "") + ">" + c.stored +
                               "</basePath></BackupDirectoryConfig></document>";
      std::unique_ptr<BackupDirectoryConfig> folder(BackupDirectoryConfig::CreateFromXML(text.c_str(), nullptr, 0));
      EXPECT_STREQ(folder->basePath.GetValue(), c.expected) << "'" << c.stored << "'";
      EXPECT_EQ(folder->basePath.IsModified(), marked) << "normalising does not mark: '" << c.stored << "'";
    }
  }
}

// ---- Identifiers, selections and shares ---------------------------------------------

TEST(BackupJobConfig, LoadRenumbersFoldersOnlyWhenAsked) {
  BackupJobConfig job;
  job.AddDirectory(Folder("/a", "/a/"));
  job.AddDirectory(Folder("/b", "/b/"));
  const int firstID = job.backupDirectories.GetAt(0)->backupDirectoryID.GetValue();
  const int secondID = job.backupDirectories.GetAt(1)->backupDirectoryID.GetValue();
  EXPECT_GT(secondID, firstID);
  EXPECT_EQ(job.backupDirectories.GetAt(0)->GetOwner(), &job);
  const std::string text(job.ToXML());

  std::unique_ptr<BackupJobConfig> kept(BackupJobConfig::CreateFromXML(text.c_str(), nullptr, 0));
  EXPECT_EQ(kept->backupDirectories.GetAt(0)->backupDirectoryID.GetValue(), firstID);
  EXPECT_EQ(kept->backupDirectories.GetAt(1)->backupDirectoryID.GetValue(), secondID);

  std::unique_ptr<BackupJobConfig> renumbered(
      BackupJobConfig::CreateFromXML(text.c_str(), nullptr, kConfigLoadRenumber));
  const int a = renumbered->backupDirectories.GetAt(0)->backupDirectoryID.GetValue();
  const int b = renumbered->backupDirectories.GetAt(1)->backupDirectoryID.GetValue();
  EXPECT_GT(a, secondID);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(renumbered->backupDirectories.GetAt(1)->GetOwner(), renumbered.get());
}

TEST(BackupJobConfig, TakeSelectionFromMovesFoldersAndShares) {
  BackupJobConfig target;
  target.AddDirectory(Folder("/old", "/old/"));
  target.SetNetworkShare("//old/share", "u", "p");

  BackupJobConfig source;
  source.AddDirectory(Folder("/one", "/one/"));
  source.AddDirectory(Folder("/two", "/two/"));
  source.SetNetworkShare("//nas/a", "ua", "pa");
  source.SetNetworkShare("//nas/b", "ub", "pb");
  const int highest = source.backupDirectories.GetAt(1)->backupDirectoryID.GetValue();

  target.TakeSelectionFrom(source);
  EXPECT_EQ(source.backupDirectories.GetCount(), 0);
  EXPECT_EQ(source.networkShares.GetCount(), 0);
  ASSERT_EQ(target.backupDirectories.GetCount(), 2);
  EXPECT_STREQ(target.backupDirectories.GetAt(0)->directoryName.GetValue(), "/one");
  EXPECT_STREQ(target.backupDirectories.GetAt(1)->directoryName.GetValue(), "/two");
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(target.backupDirectories.GetAt(i)->backupDirectoryID.GetValue(), highest);
    EXPECT_EQ(target.backupDirectories.GetAt(i)->GetOwner(), &target);
  }
  ASSERT_EQ(target.networkShares.GetCount(), 2);
  EXPECT_STREQ(target.networkShares.GetAt(0)->uncPath.GetValue(), "//nas/a");
  EXPECT_STREQ(target.networkShares.GetAt(1)->uncPath.GetValue(), "//nas/b");
  EXPECT_EQ(target.FindNetworkShare("//old/share"), nullptr);
  EXPECT_TRUE(target.backupDirectories.IsModified());
}

TEST(BackupJobConfig, SetAndFindNetworkShares) {
  BackupJobConfig job;
  EXPECT_EQ(job.FindNetworkShare("//nas/a"), nullptr);
  EXPECT_TRUE(job.SetNetworkShare("//nas/a", "alice", "one"));
  EXPECT_TRUE(job.SetNetworkShare("//nas/b", "bob", "two"));
  EXPECT_TRUE(job.SetNetworkShare("//nas/a", "alice2", "three"));
  ASSERT_EQ(job.networkShares.GetCount(), 2);
  NetworkShareConfig* a = job.FindNetworkShare("//nas/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, job.networkShares.GetAt(0));
  EXPECT_STREQ(a->username.GetValue(), "alice2");
  EXPECT_STREQ(a->password.GetValue(), "three");
  EXPECT_TRUE(a->uncPath.IsModified());
  EXPECT_EQ(job.FindNetworkShare("//NAS/a"), nullptr) << "exact comparison";
  EXPECT_EQ(job.FindNetworkShare(nullptr), nullptr);
}

TEST(BackupJobConfig, CopyKeepsFolderFlagsButNotShareFlags) {
  BackupJobConfig job;
  job.AddDirectory(Folder("/a", "/a/"));
  job.SetNetworkShare("//nas/a", "alice", "one");

  BackupJobConfig kept(job, true);
  EXPECT_TRUE(kept.backupDirectories.GetAt(0)->directoryName.IsModified());
  EXPECT_TRUE(kept.backupDirectories.IsModified());
  EXPECT_EQ(kept.backupDirectories.GetAt(0)->GetOwner(), &kept);
  EXPECT_NE(kept.backupDirectories.GetAt(0), job.backupDirectories.GetAt(0));
  NetworkShareConfig* share = kept.networkShares.GetAt(0);
  EXPECT_STREQ(share->password.GetValue(), "one");
  EXPECT_FALSE(share->IsModified());
  EXPECT_STREQ(kept.backupJobGUID.GetValue(), job.backupJobGUID.GetValue());
  EXPECT_EQ(kept.GetOwner(), nullptr);

  BackupJobConfig clean(job, false);
  EXPECT_FALSE(clean.IsModified());
  EXPECT_EQ(clean.backupDirectories.GetAt(0)->backupDirectoryID.GetValue(),
            job.backupDirectories.GetAt(0)->backupDirectoryID.GetValue());
}

TEST(BackupJobConfig, EnableMultipleUploadsDoesNotMark) {
  BackupJobConfig job;
  job.multipleUploads.SetValue(4);
  BackupJobConfig copy(job, false);
  copy.EnableMultipleUploads();
  EXPECT_EQ(copy.multipleUploads.GetValue(), 1);
  EXPECT_FALSE(copy.multipleUploads.IsModified());
}

TEST(BackupJobConfig, NextRunTimeIsTheSchedules) {
  BackupJobConfig job;
  job.schedule.interval.SetValue(kBackupIntervalHourly);
  job.schedule.hourOfDay.SetValue(0);
  job.schedule.minOfHour.SetValue(15);
  const int64 after = 1715594400;  // 2024-05-13 10:00 UTC
  {
    testenv::ScopedEnv zone("TZ", "UTC");
    tzset();
    EXPECT_EQ(job.GetNextRunTime(after), job.schedule.GetNextRunTime(after));
    EXPECT_EQ(job.GetNextRunTime(after), after + 900);
  }
  tzset();
  EXPECT_EQ(job.GetIntervalSeconds(-1), 3600);
  job.schedule.interval.SetValue(kBackupIntervalNone);
  EXPECT_EQ(job.GetNextRunTime(after), 0);
}

}  // namespace
