// A manager for the wizards' tests that keeps a configuration of its own,
// answers from a script and records every call in order ("AddBucket 7 disk"
// and the like), so that a test sees what the wizard asked of the service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "monitor/wizards/WizardManager.h"
#include "net/TamberWebServices.h"

namespace wizardtest {

// Stands in for the service behind the wizard, keeping its state in public members that a test
// fills beforehand and reads afterwards. Most calls run in the same order: Note appends the method
// name and chosen arguments to calls, Fail throws if failures has an entry for that name, and only
// then is config changed or an answer given. A scripted failure therefore still shows in the
// record but leaves config as it was. Disks move through CreateBucket, which only builds one, then
// AddBucket, which numbers and stores it, and RemoveBucket, which deletes it.
class ScriptedWizardManager : public WizardManager {
 public:
  ScriptedWizardManager() : config(std::make_unique<GlobalConfig>()) {}

  // The caller owns a separate object built from config; replacing the held one takes SetConfig or
  // Reconfigure.
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
    Note("GetActiveConfiguration");
    Fail("GetActiveConfiguration");
    return std::make_unique<GlobalConfig>(*config, false);
  }
  // Does not consult failures, so an entry under this name has no effect, unlike Reconfigure.
  void SetConfig(std::unique_ptr<GlobalConfig> c) override {
    Note("SetConfig");
    config = std::move(c);
  }
  void SaveConfig(int how) override {
    Note("SaveConfig " + std::to_string(how));
    Fail("SaveConfig");
  }
  // One diskPassword answers for every disk; the bucket only supplies the name for the record.
  bool CheckBucketPassword(const BucketConfig& bucket, const char* password) override {
    Note("CheckBucketPassword " + std::string(bucket.bucketName.GetValue()));
    Fail("CheckBucketPassword");
    return std::string(password) == diskPassword;
  }
  // An unknown access key and a wrong secret both give false. The secret is kept out of the
  // record.
  bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override {
    Note(std::string("CheckAmazonS3Credentials ") + accessKey);
    Fail("CheckAmazonS3Credentials");
    auto found = awsKeys.find(accessKey);
    return found != awsKeys.end() && found->second == secretKey;
  }
  std::unique_ptr<FoundBucketInfoList> GetBucketList() override {
    Note("GetBucketList");
    Fail("GetBucketList");
    auto list = std::make_unique<FoundBucketInfoList>();
    for (const std::string& name : foundDisks) {
      auto* info = new FoundBucketInfo();
      info->fileName = name.c_str();
      list->AddTail(info);
    }
    return list;
  }
  void Reconfigure(std::unique_ptr<GlobalConfig> c) override {
    Note("Reconfigure");
    Fail("Reconfigure");
    config = std::move(c);
  }
  void Login(bool first) override {
    Note(std::string("Login ") + (first ? "first" : "again"));
    Fail("Login");
  }
  void Startup() override {
    Note("Startup");
    Fail("Startup");
  }
  int GetPlatform() override { return platform; }
  int GetWindowsVersion() override { return 6; }
  int GetMacVersion() override { return 0; }
  int AddBucket(std::unique_ptr<BucketConfig> bucket) override {
    Note("AddBucket " + std::string(bucket->bucketName.GetValue()));
    Fail("AddBucket");
    // Taken after Fail, so a failed call uses up no number: by default the first stored disk gets
    // 7 and the next 8.
    const int id = nextBucketID++;
    bucket->bucketID.SetValue(id);
    // The list holds a raw pointer from here on, which is why RemoveBucket unlinks the disk before
    // deleting it.
    config->buckets.Append(bucket.release());
    return id;
  }
  void RemoveBucket(int id) override {
    Note("RemoveBucket " + std::to_string(id));
    Fail("RemoveBucket");
    if (BucketConfig* found = config->FindBucketByID(id)) {
      config->buckets.Remove(found);
      delete found;
    }
  }
  // The job is dropped, not stored in config; a test sees only the disk's id in the record.
  int AddBackupJob(int id, std::unique_ptr<BackupJobConfig>) override {
    Note("AddBackupJob " + std::to_string(id));
    Fail("AddBackupJob");
    return 1;
  }
  std::unique_ptr<BackupVaultInfoList> GetBackupVaultList(int id) override {
    Note("GetBackupVaultList " + std::to_string(id));
    Fail("GetBackupVaultList");
    return std::make_unique<BackupVaultInfoList>();
  }
  std::unique_ptr<BucketConfig> CreateBucket(int type, int accountType, const char* name, int location,
                                             const char* accessKey) override {
    Note("CreateBucket " + std::to_string(type) + " " + std::to_string(accountType) + " " + name + " " +
         std::to_string(location) + " " + accessKey);
    Fail("CreateBucket");
    auto bucket = std::make_unique<BucketConfig>();
    bucket->bucketName.SetValue(name);
    // Account type 0 keeps the caller's key; any other type gets a fixed key, so a test can tell
    // the two apart.
    bucket->accessKey.SetValue(accountType == 0 ? accessKey : "SERVICEKEY");
    return bucket;
  }
  bool ChangeBucketPassword(int id, const char*, const char*, bool, const TamberStringArray*) override {
    Note("ChangeBucketPassword " + std::to_string(id));
    Fail("ChangeBucketPassword");
    return true;
  }

  int CountBucketsNamed(const std::string& name) {
    int count = 0;
    for (BucketConfig* b = config->buckets.GetFirst(); b != nullptr; b = config->buckets.GetNext(b)) {
      if (name == static_cast<const char*>(b->bucketName.GetValue())) ++count;
    }
    return count;
  }
  // Matches by prefix: "Login" counts both "Login first" and "Login again", and "RemoveBucket 7"
  // would also count "RemoveBucket 70".
  int CountCalls(const std::string& prefix) const {
    int count = 0;
    for (const std::string& call : calls) count += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  std::unique_ptr<GlobalConfig> config;
  std::vector<std::string> calls;
  // A call named here throws the exception the function makes.
  std::map<std::string, std::function<OVException()>> failures;
  // Maps each accepted access key to its secret.
  std::map<std::string, std::string> awsKeys;
  std::vector<std::string> foundDisks;
  std::string diskPassword;
  int platform = 2;
  int nextBucketID = 7;

 private:
  void Note(const std::string& call) { calls.push_back(call); }
  // Looks up the bare method name, without arguments. The entry stays in place, so later calls
  // fail too until the test removes it.
  void Fail(const std::string& name) {
    auto found = failures.find(name);
    if (found != failures.end()) throw found->second();
  }
};

// The lambda keeps the message pointer, not its text, so the text must outlive the failures entry,
// as a string literal does.
inline std::function<OVException()> Throws(int code, const char* message) {
  return [code, message] { return OVException(code, "scripted", 1, "ScriptedWizardManager", OVErrorCodeName(code), nullptr, message); };
}

}  // namespace wizardtest
