// The S3 requests against two stores nobody here wrote: the local store
// (Swift's s3api, which checks signatures of version 2 and 4) and s3rver
// (which writes its documents in a namespace of its own, answers 409
// BucketAlreadyExists to the owner of a bucket and knows its one access
// key). Every operation runs on each store in each signature version it
// takes; s3rver's version-2 check is broken upstream (an empty Date line in
// its string to sign), so version 2 runs on the local store only.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/OVException.h"
#include "net/S3Request.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"

namespace {

using s3test::ExpectFailure;
using s3test::GetString;
using s3test::HeaderValueNoCase;
using s3test::PutString;

enum class Store { kLocalV4, kLocalV2, kS3rverV4 };

const char* StoreName(Store store) {
  switch (store) {
    case Store::kLocalV4: return "local store, version 4";
    case Store::kLocalV2: return "local store, version 2";
    default: return "s3rver, version 4";
  }
}

const objectstore::ObjectStoreEnv& S3rverEnv() {
  static const objectstore::ObjectStoreEnv env = objectstore::LoadEnvFile("S3RVER_ENV");
  return env;
}

class TwoStoresTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::kS3rverV4) {
      const objectstore::ObjectStoreEnv& env = S3rverEnv();
      ASSERT_TRUE(env.loaded) << env.error;
      if (!env.Get("S3RVER_MISSING").empty()) GTEST_SKIP() << env.Get("S3RVER_MISSING");
      host_ = env.Get("S3RVER_HOST");
      vhostDomain_ = env.Get("S3RVER_VHOST_DOMAIN");
      accessKey_ = env.Get("S3RVER_ACCESS_KEY");
      secretKey_ = env.Get("S3RVER_SECRET_KEY");
    } else {
      REQUIRE_OBJECT_STORE(env);
      host_ = env.S3Host();
      vhostDomain_ = env.Get("OBJSTORE_S3_VHOST_DOMAIN");
      accessKey_ = env.S3AccessKey();
      secretKey_ = env.S3SecretKey();
    }
    bucket_ = objectstore::UniqueBucketName();
  }

  void TearDown() override {
    if (bucket_.empty() || host_.empty()) return;
    try {
      auto cleaner = NewRequest(host_);
      cleaner->DeleteBucketAndContents(bucket_.c_str());
    } catch (OVException&) {
    }
  }

  std::unique_ptr<S3Request> NewRequest(const std::string& endpoint, const char* accessKey = nullptr) const {
    auto request = std::make_unique<S3Request>();
    request->SetSignatureVersion(GetParam() == Store::kLocalV2 ? S3Request::kSignatureV2 : S3Request::kSignatureV4);
    request->SetEndpointHost(endpoint.c_str());
    request->SetKeys(accessKey != nullptr ? accessKey : accessKey_.c_str(), secretKey_.c_str());
    return request;
  }

  std::string host_, vhostDomain_, accessKey_, secretKey_, bucket_;
};

// Names that put every reserved character, blanks, '+', '%' and Unicode
// into the signed path.
const char* const kNames[] = {
    "plain.txt",
    "dir/a b+c%d&e=f;g,h:i@j$k!l*m'(n)~o",
    "\xc3\xa9t\xc3\xa9/\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac.bin",
};

}  // namespace

TEST_P(TwoStoresTest, ObjectsTravelWithRangesCopiesMetadataAndListingMarkers) {
  for (const bool virtualHost : {false, true}) {
    SCOPED_TRACE(virtualHost ? "virtual-host style" : "path style");
    auto request = NewRequest(virtualHost ? vhostDomain_ : host_);
    request->CreateAndSetBucket(bucket_.c_str(), nullptr);
    // A US disk on the endpoint, addressed in the style asked for.
    request->SetBucket((bucket_ + "/disk " + (virtualHost ? "v" : "p")).c_str(), !virtualHost);
    ASSERT_EQ(!virtualHost, request->IsPathStyle());
    for (const char* name : kNames) {
      SCOPED_TRACE(name);
      const std::string data = "contents of " + std::string(name);
      PutString(*request, name, data, "Content-Type: text/plain\r\nx-amz-meta-colour: blue\r\n");
      EXPECT_EQ(data, GetString(*request, name).data);
      // A read from an offset asks for a range.
      EXPECT_EQ(data.substr(9), GetString(*request, name, 9).data);
      EXPECT_EQ("blue", HeaderValueNoCase(request->GetFileHeaders(name), "x-amz-meta-colour"));

      const std::string copy = std::string(name) + " copy";
      // s3rver reads x-amz-copy-source with decodeURI, which leaves the
      // escapes of reserved characters ("%2b", "%26") as they are: it cannot
      // find such a source.
      if (GetParam() == Store::kS3rverV4 && std::string(name).find_first_of("+&=;,:@$") != std::string::npos) {
        PutString(*request, copy, data, "x-amz-meta-colour: green\r\n");
        continue;
      }
      const CStr metadata("x-amz-meta-colour: green\r\n");
      request->CopyFileW(name, copy.c_str(), &metadata, nullptr, nullptr, nullptr);
      EXPECT_EQ(data, GetString(*request, copy).data);
      EXPECT_EQ("green", HeaderValueNoCase(request->GetFileHeaders(copy.c_str()), "x-amz-meta-colour"));
    }

    // The whole listing, then the part after a marker, then one folder.
    // Sets are compared: s3rver lists in an order of its own ("k copy"
    // before "k"), though it takes a marker as S3 does.
    const auto listed = [&](const char* prefix, CStr* marker, const char* delimiter) {
      std::unique_ptr<FoundFileList> list(request->GetObjectList(prefix, marker, 0, delimiter));
      std::vector<std::string> names;
      for (TFoundFile* f = list->GetFirst(); f != nullptr; f = list->GetNext(f)) names.push_back(f->name);
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> names = listed("", nullptr, nullptr);
    ASSERT_EQ(6u, names.size());
    // A marker names the key in the bucket, the disk's prefix included.
    CStr marker((std::string(request->GetSubPrefix()) + names[2]).c_str());
    EXPECT_EQ(std::vector<std::string>(names.begin() + 3, names.end()), listed("", &marker, nullptr));
    EXPECT_EQ((std::vector<std::string>{kNames[1], std::string(kNames[1]) + " copy"}), listed("dir/a b+", nullptr, "/"));

    for (const char* name : kNames) {
      request->DeleteFileW(name);
      EXPECT_EQ(-1, request->GetLastModifiedTime(name, nullptr, nullptr));
    }
  }
}

TEST_P(TwoStoresTest, BucketsAreListedMadeAgainAndLocatedInTheStoresOwnAnswers) {
  auto request = NewRequest(host_);
  request->CreateAndSetBucket(bucket_.c_str(), nullptr);
  // Made again by its owner: s3rver answers BucketAlreadyExists, the local
  // store BucketAlreadyOwnedByYou; both are the owner's bucket.
  request->CreateAndSetBucket(bucket_.c_str(), nullptr);
  EXPECT_TRUE(request->CheckBucketExists(bucket_.c_str()));
  EXPECT_TRUE(request->CheckBucketExists((bucket_ + "/some disk").c_str()));
  EXPECT_FALSE(request->CheckBucketExists((bucket_ + "-absent").c_str()));
  EXPECT_TRUE(request->IsBucketUS(bucket_.c_str()));
  PutString(*request, "k", "v");
  EXPECT_TRUE(request->DeleteBucketAndContents(bucket_.c_str()));
  EXPECT_FALSE(request->CheckBucketExists(bucket_.c_str()));
}

TEST_P(TwoStoresTest, AnEuropeanDiskOnAnAddressIsAddressedPathStyle) {
  auto request = NewRequest(host_);
  if (GetParam() == Store::kS3rverV4) {
    request->CreateAndSetBucket(bucket_.c_str(), "EU");
    EXPECT_TRUE(request->IsPathStyle());
    EXPECT_STREQ(host_.c_str(), request->GetHost());
  } else {
    // The local store takes no other location than its own region's: the
    // bucket is made there, and the disk signs in the EU region until the
    // store's refusal names its own.
    request->CreateAndSetBucket(bucket_.c_str(), nullptr);
  }
  request->SetBucket((bucket_ + "/disk").c_str(), false);
  EXPECT_TRUE(request->IsPathStyle());
  PutString(*request, "k", "European bytes");
  EXPECT_EQ("European bytes", GetString(*request, "k").data);
}

TEST_P(TwoStoresTest, AnAccessKeyTheStoreDoesNotKnowIsRefused) {
  auto request = NewRequest(host_, "NOSUCHKEY");
  const OVException e = ExpectFailure([&] { delete request->GetBucketList(); });
  EXPECT_EQ(xHTTPBadResult, e.GetCode());
  EXPECT_EQ(403, e.GetResultCode());
  // The local store's authentication cannot tell an unknown key from a
  // wrong signature.
  EXPECT_STREQ(GetParam() == Store::kS3rverV4 ? "InvalidAccessKeyId" : "SignatureDoesNotMatch", e.GetServerCode());
}

// Only the local store checks the signature itself (s3rver takes any
// version-4 signature of a key it knows).
TEST_P(TwoStoresTest, AWrongSecretIsRefusedWhereTheStoreChecksSignatures) {
  if (GetParam() == Store::kS3rverV4) GTEST_SKIP() << "s3rver does not compute version-4 signatures";
  auto request = NewRequest(host_);
  request->SetKeys(accessKey_.c_str(), "not the secret");
  request->SetBucket(bucket_.c_str(), true);
  const OVException e = ExpectFailure([&] { GetString(*request, "k"); });
  EXPECT_EQ(403, e.GetResultCode());
  EXPECT_STREQ("SignatureDoesNotMatch", e.GetServerCode());
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoStoresTest,
                         ::testing::Values(Store::kLocalV4, Store::kLocalV2, Store::kS3rverV4),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           std::string name = StoreName(info.param);
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });
