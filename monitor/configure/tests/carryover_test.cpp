// The unsent edits of the dialog's copy that a configuration change carries
// onto the new copy: each kind of record is matched by its own key, a list
// goes over whole, and a modified record the new copy lacks is named.
#include <gtest/gtest.h>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "monitor/configure/ConfigCarryOver.h"
#include "monitor/configure/tests/support/RecordingConfigureManager.h"

namespace {

using configuretest::AddDisk;

// The service's configuration and the dialog's copy of it (no marks).
struct Copies {
  // The service's copy is the test's to edit at will. A test takes dialogCopy first, edits it,
  // then changes service and takes a second copy, as happens when the configuration changes under
  // an open dialog.
  GlobalConfig service;
  std::unique_ptr<GlobalConfig> dialogCopy;
  // The false argument leaves the modified marks behind. SetValue marks a field in the service's
  // records too, so without this a later IsModified check could not tell a carried edit from test
  // setup.
  std::unique_ptr<GlobalConfig> Fresh() { return std::make_unique<GlobalConfig>(service, false); }
};

// Edits one record of several kinds and expects the values and marks on the matching records of
// the fresh copy. What the dialog did not touch must keep the service's value and stay unmarked.
TEST(CarryOver, EditsOfEachKindOfRecordReachTheSameRecordOfTheNewCopy) {
  Copies c;
  AddDisk(c.service, "Photos", 1);
  AddDisk(c.service, "Work", 1);
  auto* account = new ConfigAmazonAccount();
  account->accessKey.SetValue("AKIAONE");
  account->nickname.SetValue("Mine");
  c.service.amazonAccounts.Append(account);
  c.dialogCopy = c.Fresh();

  // The user's unsent edits: a global value, a nested record, a disk, a
  // job and an account.
  c.dialogCopy->uploadLimit.rateLimit.SetValue(100);
  BucketConfig* work = c.dialogCopy->buckets.GetAt(1);
  work->maxCacheSize.SetValue(777);
  work->backupJobs.GetFirst()->jobName.SetValue("Renamed");
  work->backupJobs.EndIteration();
  c.dialogCopy->amazonAccounts.GetFirst()->nickname.SetValue("Renamed account");
  c.dialogCopy->amazonAccounts.EndIteration();

  // Meanwhile the service changed the computer name and put the disks in
  // another order.
  c.service.computerName.SetValue("elsewhere");
  // Moving the head to the tail turns Photos, Work into Work, Photos. A match by position would
  // now put the 777 meant for Work on Photos.
  BucketConfig* first = c.service.buckets.RemoveHead();
  c.service.buckets.AddTail(first);
  std::unique_ptr<GlobalConfig> fresh = c.Fresh();

  // An empty result means that no modified record was missing from the fresh copy.
  EXPECT_TRUE(CarryOverEdits(*c.dialogCopy, *fresh).empty());
  EXPECT_STREQ(fresh->computerName.GetValue(), "elsewhere");
  EXPECT_FALSE(fresh->computerName.IsModified());
  EXPECT_EQ(fresh->uploadLimit.rateLimit.GetValue(), 100);
  EXPECT_TRUE(fresh->uploadLimit.rateLimit.IsModified());
  BucketConfig* freshWork = fresh->FindBucketByID(work->bucketID.GetValue());
  ASSERT_NE(freshWork, nullptr);
  EXPECT_EQ(freshWork, fresh->buckets.GetAt(0)) << "matched by bucketID, not by place";
  EXPECT_EQ(freshWork->maxCacheSize.GetValue(), 777);
  EXPECT_TRUE(freshWork->maxCacheSize.IsModified());
  EXPECT_STREQ(freshWork->backupJobs.GetFirst()->jobName.GetValue(), "Renamed");
  freshWork->backupJobs.EndIteration();
  BucketConfig* freshPhotos = fresh->buckets.GetAt(1);
  // Guards against marking too much: an unedited disk carrying a mark would look like a change of
  // the user's.
  EXPECT_FALSE(freshPhotos->IsModified());
  EXPECT_STREQ(fresh->amazonAccounts.GetFirst()->nickname.GetValue(), "Renamed account");
  fresh->amazonAccounts.EndIteration();
}

TEST(CarryOver, SecretsKeepTheirValueAndMark) {
  Copies c;
  c.dialogCopy = c.Fresh();
  // The colon and the at sign must arrive unchanged, so the password has to be copied as plain
  // text and not be split or escaped on the way.
  c.dialogCopy->proxyServer.password.SetValue("pa:ss@word");
  std::unique_ptr<GlobalConfig> fresh = c.Fresh();
  CarryOverEdits(*c.dialogCopy, *fresh);
  EXPECT_STREQ(fresh->proxyServer.password.GetValue(), "pa:ss@word");
  EXPECT_TRUE(fresh->proxyServer.password.IsModified());
}

TEST(CarryOver, EditsOfARemovedDiskAreDroppedByName) {
  Copies c;
  AddDisk(c.service, "Photos");
  BucketConfig* gone = AddDisk(c.service, "Work");
  c.dialogCopy = c.Fresh();
  c.dialogCopy->FindBucketByID(gone->bucketID.GetValue())->maxCacheSize.SetValue(5);
  c.dialogCopy->computerName.SetValue("kept");
  // Remove only unlinks the record, so the test deletes it. Its bucketID was read before this, and
  // the fresh copy is taken afterwards so that it lacks the disk.
  c.service.buckets.Remove(gone);
  delete gone;
  std::unique_ptr<GlobalConfig> fresh = c.Fresh();

  // The lost edit is reported by the disk's display name, while the computer name is still
  // carried: one missing record does not stop the rest.
  EXPECT_EQ(CarryOverEdits(*c.dialogCopy, *fresh), std::vector<std::string>{"Work"});
  EXPECT_STREQ(fresh->computerName.GetValue(), "kept");
  EXPECT_EQ(fresh->buckets.GetCount(), 1);
}

TEST(CarryOver, AChangedListGoesOverWhole) {
  Copies c;
  BucketConfig* disk = AddDisk(c.service, "Photos", 1);
  c.dialogCopy = c.Fresh();
  BackupJobConfig* job = c.dialogCopy->FindBucketByID(disk->bucketID.GetValue())->backupJobs.GetFirst();
  c.dialogCopy->FindBucketByID(disk->bucketID.GetValue())->backupJobs.EndIteration();
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.SetValue("/home/user/Documents");
  // Append marks the list itself, not a field in it. The folder exists only in the dialog's copy,
  // so there is no counterpart to match it with.
  job->backupDirectories.Append(folder);
  std::unique_ptr<GlobalConfig> fresh = c.Fresh();

  CarryOverEdits(*c.dialogCopy, *fresh);
  BackupJobConfig* freshJob = fresh->FindBucketByID(disk->bucketID.GetValue())->backupJobs.GetFirst();
  fresh->FindBucketByID(disk->bucketID.GetValue())->backupJobs.EndIteration();
  ASSERT_EQ(freshJob->backupDirectories.GetCount(), 1);
  EXPECT_STREQ(freshJob->backupDirectories.GetFirst()->directoryName.GetValue(), "/home/user/Documents");
  freshJob->backupDirectories.EndIteration();
  EXPECT_TRUE(freshJob->backupDirectories.IsModified());
}

TEST(CarryOver, AnUnmodifiedCopyCarriesNothing) {
  Copies c;
  AddDisk(c.service, "Photos", 1);
  c.dialogCopy = c.Fresh();
  // Changed after the dialog's copy was taken, so that copy holds an outdated name. Without a mark
  // on it, the outdated name must not overwrite the new one.
  c.service.computerName.SetValue("changed by the service");
  std::unique_ptr<GlobalConfig> fresh = c.Fresh();
  EXPECT_TRUE(CarryOverEdits(*c.dialogCopy, *fresh).empty());
  EXPECT_FALSE(fresh->IsModified());
  EXPECT_STREQ(fresh->computerName.GetValue(), "changed by the service");
}

}  // namespace

namespace {

TEST(CarryOver, WhatWasAlreadySentIsNotCarriedAgain) {
  Copies c;
  configuretest::AddDisk(c.service, "Photos");
  c.dialogCopy = c.Fresh();
  c.dialogCopy->computerName.SetValue("sent name");
  // The true argument keeps the marks, so this snapshot records which edits went out. The rate
  // limit is changed after it and is therefore absent from it.
  GlobalConfig sent(*c.dialogCopy, true);
  c.dialogCopy->uploadLimit.rateLimit.SetValue(100);  // after the send

  // The service applied the send; then another client renamed the computer.
  c.service.computerName.SetValue("third name");
  std::unique_ptr<GlobalConfig> fresh = c.Fresh();
  // The name is marked in the dialog's copy but has the same value in sent, so it is skipped and
  // "third name" survives. The limit of 100 differs from sent and is carried with its mark.
  EXPECT_TRUE(CarryOverEdits(*c.dialogCopy, *fresh, &sent).empty());
  EXPECT_STREQ(fresh->computerName.GetValue(), "third name");
  EXPECT_FALSE(fresh->computerName.IsModified());
  EXPECT_EQ(fresh->uploadLimit.rateLimit.GetValue(), 100);
  EXPECT_TRUE(fresh->uploadLimit.rateLimit.IsModified());
}

}  // namespace
