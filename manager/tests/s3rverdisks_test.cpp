// Own-account disks on s3rver, an S3 store nobody here wrote that answers
// in its own dialect: documents in a namespace of its own, 409
// BucketAlreadyExists when its owner makes a bucket again, and an address
// (127.0.0.1) as its endpoint. 2.0 disks share one bucket per access key,
// so every disk after the first meets the 409; European disks cannot put
// their bucket in front of the address.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/FoundBucketInfo.h"
#include "config/OnlineDiskNames.h"
#include "foundation/errors/OVException.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/BucketManager.h"
#include "manager/tests/support/ManagerTestSupport.h"
#include "manager/tests/support/MethodCalls.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace managertest {
namespace {

class S3rverDiskTest : public ManagerTest {
 protected:
  void SetUp() override {
    s3rver_ = objectstore::LoadEnvFile("S3RVER_ENV");
    ASSERT_TRUE(s3rver_.loaded) << s3rver_.error;
    if (!s3rver_.Get("S3RVER_MISSING").empty()) GTEST_SKIP() << s3rver_.Get("S3RVER_MISSING");
    ManagerTest::SetUp();
  }

  // The record mgr.CreateBucket answers for a 2.0 disk of the s3rver key.
  std::unique_ptr<BucketConfig> CreateDisk(const std::string& name, int location) {
    std::unique_ptr<managertest::Answer> answer = CallManager(*manager_, "mgr.CreateBucket", [&](TXRMethodCall& call) {
      call.AddParam("accessKey", s3rver_.Get("S3RVER_ACCESS_KEY").c_str());
      call.AddParam("name", name.c_str());
      call.AddParamInt("location", location);
      call.AddParamInt("accountType", 0);
      call.AddParamInt("bucketType", 2);
    });
    TXMLDocument document;
    EXPECT_EQ(document.Parse((*answer)->GetParamString("return"), true), 1) << answer->text();
    auto record = std::make_unique<BucketConfig>();
    if (document.GetRoot() != nullptr) record->LoadFromXML(document.GetRoot(), "", 0);
    return record;
  }

  objectstore::ObjectStoreEnv s3rver_;
};

std::string ShortUniqueName(const char* tag) {
  std::string name = objectstore::UniqueBucketName();
  if (name.size() > 30) name.erase(0, name.size() - 30);
  while (!name.empty() && name[0] == '-') name.erase(0, 1);
  return std::string(tag) + "-" + name;
}

}  // namespace

TEST_F(S3rverDiskTest, DisksOfTheSharedBucketAreMadeListedAndOpenedWithTheirKeyFiles) {
  const std::string key = s3rver_.Get("S3RVER_ACCESS_KEY");
  const std::string secret = s3rver_.Get("S3RVER_SECRET_KEY");
  Start([&](GlobalConfig& global) {
    global.amazonAccounts.Append(ConfigAmazonAccount::Create("s3rver", key.c_str(), secret.c_str()));
  });
  BucketManager::SetS3EndpointHost(s3rver_.Get("S3RVER_HOST").c_str());

  struct Case {
    const char* tag;
    int location;
  };
  const Case kCases[] = {{"us-first", 0}, {"us-second", 0}, {"eu-first", 1}, {"eu-second", 1}};
  std::vector<std::string> made;
  std::vector<std::unique_ptr<BucketConfig>> records;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    const std::string name = ShortUniqueName(c.tag);
    const std::string expected =
        static_cast<const char*>(GetBucketNameForType(name.c_str(), key.c_str(), 2, c.location == 1));
    try {
      std::unique_ptr<BucketConfig> record = CreateDisk(name, c.location);
      EXPECT_EQ(expected, std::string(record->bucketName.GetValue()));
      made.push_back(expected);
      records.push_back(std::move(record));
    } catch (OVException& e) {
      ADD_FAILURE() << static_cast<const char*>(e.GetChainText());
    }
  }
  ASSERT_EQ(4u, made.size());

  // Each disk gets its key file, and opens with its password only.
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(made[i]);
    const std::string password = "password of " + made[i];
    EXPECT_TRUE(manager_->ChangeBucketPasswordOnDisconnected(key.c_str(), secret.c_str(), made[i].c_str(), "",
                                                             password.c_str(), true, nullptr, nullptr));
    EXPECT_TRUE(manager_->CheckBucketPassword(*records[i], password.c_str()));
    EXPECT_FALSE(manager_->CheckBucketPassword(*records[i], "not the password"));
  }

  // The account's disks, read from s3rver's bucket list and the folders
  // of its shared buckets (a disk shows once its key file is there).
  std::unique_ptr<FoundBucketInfoList> list(manager_->GetBucketList());
  std::vector<std::string> listed;
  for (FoundBucketInfo* info = list->GetFirst(); info != nullptr; info = list->GetNext(info)) {
    listed.push_back(static_cast<const char*>(info->fileName));
  }
  for (const std::string& disk : made) {
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), disk)) << disk << " is not listed";
  }
}

}  // namespace managertest
