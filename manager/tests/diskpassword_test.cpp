// Testing and changing the password of a 2.0 disk through the manager's
// "mgr." methods, on the local object store. What the disk holds is read
// back after a change by the independent reader, which decrypts with the
// openssl tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/OnlineDiskNames.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "foundation/strings/TamberStringArray.h"
#include "rpc/TXRValue.h"

namespace managertest {
namespace {

class DiskPasswordTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure() || HasFailure()) return;
    // A file written under the first password, before the manager runs.
    advtest::ReportingFailures([&] {
      advtest::AdvClient writer(*site_, kDiskPassword);
      writer.Write("/kept.txt", "written before the change\n");
    });
  }

  // The record of a disk as the monitor sends it.
  static std::string RecordText(const BucketConfig& record) {
    TXMLDocument document;
    TXMLElement* root = document.AddElement(nullptr, "BucketConfig", nullptr, nullptr);
    record.SaveToXML(root, "BucketConfig");
    return static_cast<const char*>(document.WriteToString());
  }

  std::string SiteRecord(int bucketID) {
    std::unique_ptr<GlobalConfig> active = manager_->GetActiveConfiguration();
    return RecordText(*active->FindBucketByID(bucketID));
  }

  bool Check(const std::string& record, const char* password) {
    return (*CallManager(*manager_, "mgr.CheckBucketPassword", [&](TXRMethodCall& c) {
             c.AddParam("configuration", record.c_str());
             c.AddParam("password", password);
           }))->GetParamBool("return");
  }

  // The independent reader's view of the disk under password against the
  // file written in SetUp: "" when it reads it.
  std::string ReaderDifferences(const char* password) {
    testenv::WriteWholeFile(tree_.file("kept.txt"), "written before the change\n");
    std::string output;
    return site_->RunReader(password, tree_.path(), {}, &output) == 0 ? std::string() : output;
  }

  testenv::TempDir tree_;
};

TEST_F(DiskPasswordTest, APasswordOpensOnlyTheDiskItBelongsTo) {
  const int siteID = Start();
  const std::string site = SiteRecord(siteID);
  BucketConfig legacy;
  legacy.bucketName.SetValue(GetBucketNameForType("never-made", site_->accessKey().c_str(), kOnlineDisk10, false));
  legacy.accessKey.SetValue(site_->accessKey().c_str());
  const std::string legacyRecord = RecordText(legacy);
  struct Case {
    const char* what;
    const std::string& record;
    const char* password;
    bool expected;
  };
  const Case kCases[] = {
      {"the disk's password", site, kDiskPassword, true},
      {"a wrong password", site, "not the password", false},
      {"an empty password", site, "", false},
      // A 1.0 disk has no password; nothing is asked of the store.
      {"a 1.0 disk", legacyRecord, "anything", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(Check(c.record, c.password), c.expected) << c.what;
}

// The calls of one session, in order: each row changes (or fails to change)
// what the next finds. Parameters left out ("absent") reach the disk as
// "not given", which is not the same as empty.
TEST_F(DiskPasswordTest, ChangingThePasswordKeepsWhatTheDiskHolds) {
  const int siteID = Start();
  const std::string site = SiteRecord(siteID);
  struct Case {
    const char* what;
    const char* oldPassword;  // null: absent
    const char* password;     // null: absent
    bool sendLegacyKeys;      // an empty array
    bool expected;
    const char* opens;        // a password that opens the disk afterwards
    const char* refused;      // one that does not
  };
  const Case kCases[] = {
      {"a wrong old password changes nothing", "not the password", "new password", true, false, kDiskPassword,
       "new password"},
      {"the right old password", kDiskPassword, "new password", true, true, "new password", kDiskPassword},
      // Without a new password the call only adds keys: the key file keeps
      // its password instead of being stored in plain.
      {"no new password given", "new password", nullptr, false, true, "new password", ""},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<managertest::Answer> answer = CallManager(*manager_, "mgr.ChangeBucketPassword", [&](TXRMethodCall& call) {
      if (c.sendLegacyKeys) {
        TamberStringArray none(50, 25);
        TXRValue keys(none);
        call.AddParamValue("legacyKeys", keys);
      }
      if (c.password != nullptr) call.AddParam("password", c.password);
      if (c.oldPassword != nullptr) call.AddParam("oldPassword", c.oldPassword);
      call.AddParamBool("encryptFilenames", false);
      call.AddParamInt("bucketID", siteID);
    });
    EXPECT_EQ((*answer)->GetParamBool("return"), c.expected) << c.what;
    EXPECT_TRUE(Check(site, c.opens)) << c.what << ": " << c.opens << " opens the disk";
    EXPECT_FALSE(Check(site, c.refused)) << c.what << ": " << c.refused << " is refused";
    EXPECT_EQ(ReaderDifferences(c.opens), "") << c.what << ": the file written before still reads";
  }
}

}  // namespace
}  // namespace managertest
