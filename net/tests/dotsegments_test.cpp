// Object names with "." and ".." segments, put into the local object store
// by the swift client, read and deleted through the S3 and Nimbox requests.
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
#include "foundation/tests/support/TestEnv.h"
#include "net/NXRequest.h"
#include "net/S3Request.h"
#include "net/tests/support/NimboxLogin.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"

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

// The swift client on the store's plain endpoint, for one container.
class Swift {
 public:
  Swift(const objectstore::ObjectStoreEnv& env, std::string container)
      : prefix_("LC_ALL=C.UTF-8 swift -A " + testenv::ShellQuote(env.SwiftAuthURL()) + " -U " +
                testenv::ShellQuote(env.SwiftUser()) + " -K " + testenv::ShellQuote(env.SwiftKey()) + " "),
        container_(std::move(container)) {}

  // Stores data under name. The client's HTTP library squashes dot segments
  // too, so such a name goes up under another one and is copied into place
  // (the copy names its target in a header). False, with what swift said in
  // *output, on failure.
  bool Put(const std::string& name, const std::string& data, std::string* output) const {
    const std::string file = dir_.file("upload");
    testenv::WriteWholeFile(file, data);
    const std::string stash = "stash-of-a-dotted-name";
    return Run("upload " + Q(container_) + " " + Q(file) + " --object-name " + Q(stash), output) &&
           Run("copy -d " + Q("/" + container_ + "/" + name) + " " + Q(container_) + " " + Q(stash), output) &&
           Run("delete " + Q(container_) + " " + Q(stash), output);
  }

  // The container's names, one a line as swift lists them.
  std::vector<std::string> Names() const {
    const testenv::CommandResult r = testenv::RunCommand(prefix_ + "list " + Q(container_) + " 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.output;
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < r.output.size()) {
      const size_t end = r.output.find('\n', pos);
      names.push_back(r.output.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return names;
  }

 private:
  static std::string Q(const std::string& text) { return testenv::ShellQuote(text); }
  bool Run(const std::string& arguments, std::string* output) const {
    const testenv::CommandResult r = testenv::RunCommand(prefix_ + arguments + " 2>&1");
    if (output != nullptr) *output = r.output;
    return r.exitCode == 0;
  }

  std::string prefix_;
  std::string container_;
  testenv::TempDir dir_;
};

class DotSegmentTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    env_ = &env;
    ASSERT_TRUE(testenv::HaveTool("swift")) << "the swift client (python3-swiftclient) puts dotted names in place";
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
  const Swift swift(*env_, container_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(KindName(GetParam())) + " " + c.name);
    const std::string data = std::string("object ") + c.name;
    std::string output;
    ASSERT_TRUE(swift.Put(c.name, data, &output)) << output;
    if (c.decoy != nullptr) {
      ASSERT_TRUE(swift.Put(c.decoy, "decoy", &output)) << output;
    }
    std::vector<std::string> names = swift.Names();
    ASSERT_TRUE(Holds(names, c.name)) << "swift did not store the name as given";

    try {
      EXPECT_EQ(data, GetString(*request_, c.name).data);
      request_->DeleteFileW(c.name);
    } catch (OVException& e) {
      ADD_FAILURE() << e.GetChainText();
    }
    names = swift.Names();
    EXPECT_FALSE(Holds(names, c.name)) << "the object is still there";
    if (c.decoy != nullptr) {
      EXPECT_TRUE(Holds(names, c.decoy)) << "the delete reached the decoy";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DotSegmentTest, ::testing::Values(Kind::kS3, Kind::kNimbox),
                         [](const ::testing::TestParamInfo<Kind>& info) { return KindName(info.param); });

}  // namespace
