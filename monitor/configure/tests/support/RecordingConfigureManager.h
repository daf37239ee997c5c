// A manager for the configure dialog's tests: it keeps a configuration of
// its own, answers from what the test set up (vaults per disk, the
// account's online disks, the online state), can be told to fail a call,
// and records every call in order ("Reconfigure", "SaveConfig 2",
// "GetBackupVaultList 3"), so that a test sees what the dialog asked of the
// service. GetBucketList runs on the background lister's thread: the
// record is locked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/FoundBucketInfo.h"
#include "config/OVConfiguration.h"
#include "disk/DirectoryList.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "monitor/configure/ConfigureManager.h"
#include "net/TamberWebServices.h"

namespace configuretest {

// One vault that GetBackupVaultList reports for a disk: guid becomes the entry's backupGUID,
// computer its computerName.
struct VaultSpec {
  std::string guid;
  std::string computer;
};

// One online disk as GetBucketList reports it. The fields are carried over unchanged, nickname
// into accountNickname.
struct FoundDisk {
  std::string fileName;
  std::string displayName;
  std::string accessKey;
  std::string nickname;
  int type = 2;
};

// Scripted overrides note the call first and then check for a failure, so a call told to fail
// still shows in the record. The public fields are plain data that the test sets without a lock.
// What the background lister reads, foundDisks above all, should therefore be set before the
// dialog can start it.
class RecordingConfigureManager : public ConfigureManager {
 public:
  RecordingConfigureManager() : config(std::make_unique<GlobalConfig>()) {}

  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
    Note("GetActiveConfiguration");
    Fail("GetActiveConfiguration");
    // The caller gets an object of its own built from config, which stays here. config is
    // dereferenced, so SetConfig must not have been given null.
    return std::make_unique<GlobalConfig>(*config, false);
  }
  // Replaces the configuration outright. No failure is looked up here, so FailWith("SetConfig",
  // ...) has no effect.
  void SetConfig(std::unique_ptr<GlobalConfig> c) override {
    Note("SetConfig");
    config = std::move(c);
  }
  void SaveConfig(int how) override {
    Note("SaveConfig " + std::to_string(how));
    Fail("SaveConfig");
  }
  bool CheckBucketPassword(const BucketConfig&, const char* password) override {
    Note("CheckBucketPassword");
    // One password serves for whichever disk is asked about. password must not be null, because a
    // std::string cannot be built from a null pointer.
    return std::string(password) == diskPassword;
  }
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override {
    Note(std::string("CheckAmazonS3Credentials ") + accessKey);
    Fail("CheckAmazonS3Credentials");
    // An access key missing from awsKeys gives false, just as a wrong secret does; an exception
    // comes only from a scripted failure.
    auto found = awsKeys.find(accessKey);
    return found != awsKeys.end() && found->second == secretKey;
  }
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override {
    Note("GetBucketList");
    // Note has already released the mutex, which is not recursive. failing is looked up directly
    // below because calling Fail under this lock would deadlock. Only the presence of the entry
    // counts here: whatever code FailWith was given, the exception carries xFailed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing.count("GetBucketList") != 0) throw OVException(xFailed, __FILE__, __LINE__, "GetBucketList", "xFailed");
    auto list = std::make_unique<FoundBucketInfoList>();
    for (const FoundDisk& disk : foundDisks) {
      auto* info = new FoundBucketInfo();
      info->fileName = disk.fileName.c_str();
      info->displayName = disk.displayName.c_str();
      info->accessKey = disk.accessKey.c_str();
      info->accountNickname = disk.nickname.c_str();
      info->type = disk.type;
      list->AddTail(info);
    }
    return list;
  }
  // The failure check comes before the move, so a failed call leaves lastSent as it was. config is
  // not touched either: GetActiveConfiguration goes on answering with the old configuration until
  // SetConfig or the test changes it.
  void Reconfigure(std::unique_ptr<GlobalConfig> c) override {
    Note("Reconfigure");
    Fail("Reconfigure");
    lastSent = std::move(c);
  }
  void Login(bool) override { Note("Login"); }
  void Startup() override { Note("Startup"); }
  int GetPlatform() override {
    Note("GetPlatform");
    return platform;
  }
  int GetWindowsVersion() override { return 0; }
  int GetMacVersion() override { return 0; }
  // The bucket serves for the record and is destroyed on return. It is not added to config; the
  // test chooses the returned number through addBucketAnswer.
  int AddBucket(std::unique_ptr<BucketConfig> bucket) override {
    Note("AddBucket " + std::string(bucket->bucketName.GetValue()));
    Fail("AddBucket");
    return addBucketAnswer;
  }
  void RemoveBucket(int bucketID) override {
    Note("RemoveBucket " + std::to_string(bucketID));
    Fail("RemoveBucket");
  }
  int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> job) override {
    // Disk ID and job name are joined in the record: a job named "Docs" for disk 3 is noted as
    // "AddBackupJob 3 Docs".
    Note("AddBackupJob " + std::to_string(bucketID) + " " + std::string(job->jobName.GetValue()));
    Fail("AddBackupJob");
    return addJobAnswer;
  }
  std::unique_ptr<BackupVaultInfoList> GetBackupVaultList(int bucketID) override {
    Note("GetBackupVaultList " + std::to_string(bucketID));
    // Failure is scripted per disk through failingVaults, so one disk can fail while another
    // answers. FailWith is not consulted for this call.
    if (failingVaults.count(bucketID) != 0) {
      throw OVException(xFailed, __FILE__, __LINE__, "GetBackupVaultList", "xFailed");
    }
    auto list = std::make_unique<BackupVaultInfoList>();
    // operator[] adds an empty entry for an unknown disk, so such a disk yields an empty list and
    // no error.
    for (const VaultSpec& spec : vaults[bucketID]) {
      auto* vault = new BackupVaultInfo();
      vault->backupGUID = spec.guid.c_str();
      vault->computerName = spec.computer.c_str();
      list->AddTail(vault);
    }
    return list;
  }
  // Answers null and leaves no trace in the record.
  std::unique_ptr<BucketConfig> CreateBucket(int, int, const char*, int, const char*) override { return nullptr; }
  bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char*, bool,
                            const TamberStringArray* legacyKeys) override {
    // Of the legacy keys just their number is recorded, with a null array counted as 0.
    Note("ChangeBucketPassword " + std::to_string(bucketID) + " keys " +
         std::to_string(legacyKeys != nullptr ? legacyKeys->GetCount() : 0));
    Fail("ChangeBucketPassword");
    // A null old password is compared as an empty one. Success does not update diskPassword, so a
    // second change is still checked against the same value.
    return std::string(oldPassword != nullptr ? oldPassword : "") == diskPassword;
  }
  bool IsOnline(bool useCache) override {
    // The argument is part of the record, so a test can tell a cached question ("IsOnline 1") from
    // a fresh one ("IsOnline 0").
    Note(std::string("IsOnline ") + (useCache ? "1" : "0"));
    return online;
  }
  void RemoveBackupJob(int bucketID, int backupJobID) override {
    Note("RemoveBackupJob " + std::to_string(bucketID) + " " + std::to_string(backupJobID));
  }
  void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool, bool) override {
    Note("UpgradeBucket " + std::to_string(bucketID));
    Fail("UpgradeBucket");
    // Reached only when no failure is scripted, so a failed upgrade leaves the previous text in
    // place.
    lastUpgrade = std::string(name) + (highSecurity ? " high " : " standard ") + password;
  }
  void RestartKeyManagerForBucketByID(int bucketID) override {
    Note("RestartKeyManagerForBucketByID " + std::to_string(bucketID));
  }
  bool TestLorvexConnection() override {
    Note("TestLorvexConnection");
    Fail("TestLorvexConnection");
    return lorvexWorks;
  }
  bool UpdateSubAccount(const char*) override {
    Note("UpdateSubAccount");
    return true;
  }
  // The folders of listings[path] ("" the top level), each "path/name".
  std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path) override {
    Note("GetDirectoryListing " + std::to_string(bucketID) + " " + path);
    Fail("GetDirectoryListing");
    auto list = std::make_unique<DirectoryList>();
    const std::string folder = path;
    // A path the test did not list gives an empty listing. For path "Docs" and name "2024" the
    // entry is "Docs/2024".
    for (const std::string& name : listings[folder]) {
      list->AddEntry((folder + "/" + name).c_str(), true, 0, 0, 0);
    }
    return list;
  }
  void DeleteBucket(int accountType, const char* name, const char*) override {
    Note("DeleteBucket " + std::to_string(accountType) + " " + name);
    Fail("DeleteBucket");
  }
  void CreateBackupVault(int bucketID) override {
    Note("CreateBackupVault " + std::to_string(bucketID));
    Fail("CreateBackupVault");
  }
  void DeleteBackupVault(int bucketID, const char* backupGUID) override {
    Note("DeleteBackupVault " + std::to_string(bucketID) + " " + backupGUID);
    Fail("DeleteBackupVault");
  }
  // A counter that answers from folderCounts: each folder counts for
  // countingTicks polls and then reports its totals.
  std::unique_ptr<IBackupJobOracle> CreateBackupJobOracle(const BackupJobConfig&) override {
    Note("bjo.Create");
    Fail("bjo.Create");
    // The counter keeps a reference to this manager and notes its own deletion there, so the
    // manager must outlive it.
    return std::make_unique<ScriptedOracle>(*this);
  }

  // The calls made so far, and forgetting them.
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so the caller can walk it while the lister's thread
    // appends to calls_.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Compares whole records, arguments included: after "SaveConfig 2", Called("SaveConfig") is
  // false and Called("SaveConfig 2") is true.
  bool Called(const std::string& call) {
    for (const std::string& c : Calls()) {
      if (c == call) return true;
    }
    return false;
  }
  // call fails with code from now on (0: no longer fails).
  void FailWith(const std::string& call, int code) {
    // The key is the bare name that the override looks up, "SaveConfig" and not "SaveConfig 2". A
    // name that is not looked up, such as "Startup", is stored without effect. The lock is needed
    // because GetBucketList reads failing on another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (code == 0) {
      failing.erase(call);
    } else {
      failing[call] = code;
    }
  }

  std::unique_ptr<GlobalConfig> config;
  // Null until a Reconfigure succeeds; then the configuration most recently handed over.
  std::unique_ptr<GlobalConfig> lastSent;
  std::map<int, std::vector<VaultSpec>> vaults;
  std::set<int> failingVaults;
  std::vector<FoundDisk> foundDisks;
  // Access key to the secret key that CheckAmazonS3Credentials accepts for it.
  std::map<std::string, std::string> awsKeys;
  std::map<std::string, std::vector<std::string>> listings;
  std::string diskPassword = "secret";
  bool online = true;
  bool lorvexWorks = true;
  int platform = 2;
  int addBucketAnswer = 0;
  int addJobAnswer = 1;
  // "<bucket name> high|standard <password>" of the last UpgradeBucket.
  std::string lastUpgrade;
  // Files and bytes of a folder by its name; polls while a folder counts.
  std::map<std::string, std::pair<int, int64>> folderCounts;
  int countingTicks = 1;
  // The service's counter runs on a thread of its own: with this set, it
  // moves on by one poll between any two calls, so it may finish between
  // the counts and the question whether it still counts.
  bool countsOnItsOwn = false;
  // Runs inside each "bjo.GetEnumerationCounts" (on the caller's thread),
  // e.g. to hold a poll in flight.
  std::function<void()> pollHook;

 private:
  // Simulates a folder count by counting polls instead of time. The calls go into the owner's
  // record and use its scripted failures under "bjo." names, while folder, poll count and running
  // state belong to the single counter.
  class ScriptedOracle : public IBackupJobOracle {
   public:
    explicit ScriptedOracle(RecordingConfigureManager& owner) : owner_(owner) {}
    // Lets a test see when the dialog gives the counter up.
    ~ScriptedOracle() override { owner_.Note("bjo.Delete"); }
    void StartBackupEnumeration(const BackupDirectoryConfig* directory, bool) override {
      folder_ = static_cast<const char*>(directory->directoryName.GetValue());
      owner_.Note("bjo.StartBackupEnumeration " + folder_);
      // A scripted failure leaves polls_ and active_ as they were, but folder_ already names the
      // new folder.
      owner_.Fail("bjo.StartBackupEnumeration");
      polls_ = 0;
      active_ = true;
    }
    void CancelBackupEnumeration() override {
      owner_.Note("bjo.CancelBackupEnumeration");
      owner_.Fail("bjo.CancelBackupEnumeration");
      // Once cancelled, the counter reports itself inactive, and a further GetEnumerationCounts
      // returns the folder's full totals, because done no longer depends on the polls.
      active_ = false;
    }
    void GetEnumerationCounts(int& count, int64& size) override {
      owner_.Note("bjo.GetEnumerationCounts");
      owner_.Fail("bjo.GetEnumerationCounts");
      // The hook runs with the mutex free, so it may call Calls or FailWith without a deadlock. It
      // comes before the poll is counted and the totals are read, so changes it makes to
      // folderCounts or countingTicks apply to this very poll.
      if (owner_.pollHook) owner_.pollHook();
      ++polls_;
      const auto found = owner_.folderCounts.find(folder_);
      // A folder without an entry in folderCounts counts as 0 files and 0 bytes.
      const std::pair<int, int64> total = found != owner_.folderCounts.end() ? found->second : std::pair<int, int64>{0, 0};
      // With countingTicks 3 and a folder of 7 files, the first two polls report 3 (7 / 2 rounded
      // down) and the third reports 7.
      const bool done = !active_ || polls_ >= owner_.countingTicks;
      count = done ? total.first : total.first / 2;
      size = done ? total.second : total.second / 2;
    }
    bool BackupEnumerationActive() override {
      // This question is not noted, so it does not clutter the record, though it can be told to
      // fail.
      owner_.Fail("bjo.BackupEnumerationActive");
      // With countingTicks 2, one GetEnumerationCounts reports half (polls_ is 1); this call then
      // raises polls_ to 2 and answers false. The caller has seen only the half count and needs
      // one more poll for the totals.
      if (owner_.countsOnItsOwn) ++polls_;
      return active_ && polls_ < owner_.countingTicks;
    }

   private:
    RecordingConfigureManager& owner_;
    std::string folder_;
    int polls_ = 0;
    bool active_ = false;
  };

  // Takes the mutex itself, so it must not be called while mutex_ is held. The same goes for Fail.
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  void Fail(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = failing.find(call);
    if (found != failing.end()) {
      // Throws with the code given to FailWith; unwinding releases the lock. Without an entry for
      // call the method does nothing.
      throw OVException(found->second, __FILE__, __LINE__, call.c_str(), "xFailed", nullptr, "scripted failure");
    }
  }

  // Guards calls_ and failing against the lister's thread. The public fields are not protected by
  // it when a test writes them.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, int> failing;
};

// A disk of the 2.0 format named name (bucketName "ov2-<32 hex>-eu/name").
inline BucketConfig* AddDisk(GlobalConfig& config, const std::string& name, int jobs = 0,
                             const std::string& accessKey = "AKIDEXAMPLE", int jobType = 1) {
  auto* disk = new BucketConfig();
  disk->bucketName.SetValue(("ov2-0123456789abcdef0123456789abcdef-eu/" + name).c_str());
  disk->accessKey.SetValue(accessKey.c_str());
  disk->accountType.SetValue(kBucketAccountServiceS3);
  // The disk joins config before its jobs are added; the same pointer is used for them and
  // returned, so a test can go on adjusting the disk in place.
  config.AddBucket(disk);
  for (int i = 0; i < jobs; ++i) {
    auto* job = new BackupJobConfig();
    // Jobs are numbered from 1: name "Photos" with jobs 2 gives "Photos job 1" and "Photos job 2".
    job->jobName.SetValue((name + " job " + std::to_string(i + 1)).c_str());
    job->backupJobType.SetValue(static_cast<BackupJobType>(jobType));
    disk->AddBackupJob(job);
  }
  return disk;
}

}  // namespace configuretest
