// Object names with "." and ".." segments, put into the local object store
// through its Swift API under exactly those names, read and deleted through
// the S3 and Nimbox requests.
// Such a segment squashed out of the URL sends the request to another
// object: S3 refuses it on the signature, and Swift answers a delete of the
// other name with 404, which a delete takes as done. A decoy under the
// squashed name shows which object a request reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "net/NXRequest.h"
#include "net/S3Request.h"
#include "net/tests/support/NimboxLogin.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/SwiftAccount.h"

using s3test::GetString;

namespace {

enum class Kind { kS3, kNimbox };

const char* KindName(Kind kind) { return kind == Kind::kS3 ? "S3" : "Nimbox"; }
void PrintTo(Kind kind, std::ostream* out) { *out << KindName(kind); }

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct Case {
  const char* name;   // as stored
  const char* decoy;  // what the name squashes to inside the container; null when nothing there
};

const Case kCases[] = {
    {"a/./b.txt", "a/b.txt"},
    {"a/../b.txt", "b.txt"},
    {"a/b/../../c.txt", "c.txt"},
    {"./lead.txt", "lead.txt"},
    {"d/.", nullptr},
    {"e/..", nullptr},
    {"../up.txt", nullptr},
};

class DotSegmentTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    env_ = &env;
    container_ = objectstore::UniqueBucketName();
    if (GetParam() == Kind::kS3) {
      auto request = std::make_unique<S3Request>();
      s3test::Configure(*request, env);
      request->CreateAndSetBucket(container_.c_str(), nullptr);
      request_ = std::move(request);
    } else {
      std::string error;
      request_ = nimboxtest::OpenNimboxContainer(env, container_, error);
      ASSERT_NE(request_, nullptr) << error;
    }
  }

  void TearDown() override {
    if (request_ == nullptr) return;
    try {
      request_->DeleteBucketAndContents(container_.c_str());
    } catch (OVException& e) {
      ADD_FAILURE() << "cleaning up: " << e.GetChainText();
    }
  }

  const objectstore::ObjectStoreEnv* env_ = nullptr;
  std::string container_;
  std::unique_ptr<BaseStorageRequest> request_;
};

TEST_P(DotSegmentTest, ObjectIsReadAndDeletedUnderItsOwnName) {
  swifttest::SwiftAccount swift(*env_);
  ASSERT_TRUE(swift.ok());
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(KindName(GetParam())) + " " + c.name);
    const std::string data = std::string("object ") + c.name;
    ASSERT_TRUE(swift.Put(container_, c.name, data));
    if (c.decoy != nullptr) {
      ASSERT_TRUE(swift.Put(container_, c.decoy, "decoy"));
    }
    std::vector<std::string> names = swift.Names(container_);
    ASSERT_TRUE(Holds(names, c.name)) << "the store did not keep the name as given";

    try {
      EXPECT_EQ(data, GetString(*request_, c.name).data);
      request_->DeleteFileW(c.name);
    } catch (OVException& e) {
      ADD_FAILURE() << e.GetChainText();
    }
    names = swift.Names(container_);
    EXPECT_FALSE(Holds(names, c.name)) << "the object is still there";
    if (c.decoy != nullptr) {
      EXPECT_TRUE(Holds(names, c.decoy)) << "the delete reached the decoy";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DotSegmentTest, ::testing::Values(Kind::kS3, Kind::kNimbox),
                         [](const ::testing::TestParamInfo<Kind>& info) { return KindName(info.param); });

}  // namespace
