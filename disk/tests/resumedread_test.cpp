// Reads of an object that a broken connection splits in two: the first
// answer and the ranged answer that resumes it, from the real local store
// (its S3 API, and its Swift API over TLS as a Nimbox disk reaches it)
// through a proxy that breaks the first answer off. The object's digest
// must cover both parts; a part of another version of the object must not
// be joined to the first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "disk/tests/support/AdvTestDisk.h"
#include "drive/tests/support/StoredObjectFile.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/UncheckedObjectReads.h"
#include "net/tests/support/CuttingProxy.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/TestData.h"

namespace {

using advtest::AdvClient;
using advtest::AdvSite;
using advtest::Store;
using testdata::PatternBytes;
using testenv::ExpectFailure;

constexpr size_t kMiB = 1048576;
// A damaged object: the store checks a file it has read to its end from its
// start (and then moves it aside), so the part of it that a first answer
// broken off after 1 MiB leaves unread must be far more than what the
// store's connections take in ahead of the client.
constexpr size_t kDamagedSize = 40 * kMiB;

// Bytes no other test stores.
std::string UniqueBytes(size_t size) { return PatternBytes(size, std::random_device{}()); }

void CollectRead(const char* data, int length, const NetworkReadContext*, void* context) {
  static_cast<std::string*>(context)->append(data, static_cast<size_t>(length));
}

// A fresh disk of the store's S3 API or of its Nimbox (Swift, over TLS)
// API, and a way to send the disk's requests through a proxy.
class ResumedReadFixture {
 protected:
  void OpenDisk(Store store) {
    advtest::OpenSite(site_, store);
    if (::testing::Test::HasFatalFailure()) return;
    advtest::ReportingFailures([&] { client_ = std::make_unique<AdvClient>(*site_, "resumed read"); });
    ASSERT_NE(client_, nullptr);
  }

  // The disk's last requests (its shutdown) go to the store again.
  void CloseDisk() {
    if (client_ != nullptr) ToStore();
  }

  bool IsS3() const { return site_->store() == Store::kS3; }
  LockingStorageRequest<S3Request>& Storage() { return static_cast<OrvaneAdvS3&>(client_->disk()).GetStorage(); }
  LockingStorageRequest<NXRequest>& NimboxStorage() {
    return static_cast<OrvaneAdvNX&>(client_->disk()).GetStorage();
  }

  // A request of its own on the disk's objects in the store, not through
  // the proxy.
  std::unique_ptr<BaseStorageRequest> DirectRequest() { return site_->Admin(); }

  // A proxy in front of the endpoint the disk uses. The Nimbox API is
  // reached over TLS, whose bytes the proxy cannot read: it cuts after a
  // count of all the bytes the store sent (the handshake's few kilobytes
  // and the answer's head are then part of the first cut).
  std::unique_ptr<nettest::CuttingProxy> ProxyFor(std::vector<size_t> cuts, std::function<void()> onCut = nullptr) {
    if (IsS3()) return std::make_unique<nettest::CuttingProxy>(env().S3Host(), std::move(cuts), std::move(onCut));
    return std::make_unique<nettest::CuttingProxy>(HostOf(site_->accessKey()), std::move(cuts), std::move(onCut),
                                                   nettest::CuttingProxy::Counting::kStreamBytes);
  }

  // From now on the disk reaches the store through proxy.
  void ThroughProxy(const nettest::CuttingProxy& proxy) { ToHost(proxy.host()); }
  void ToStore() { ToHost(IsS3() ? env().S3Host() : HostOf(site_->accessKey())); }

  const objectstore::ObjectStoreEnv& env() const { return site_->env(); }

  std::unique_ptr<AdvSite> site_;
  std::unique_ptr<AdvClient> client_;

 private:
  // The Nimbox storage location is "<host>/v1/AUTH_<account>".
  static std::string HostOf(const std::string& location) { return location.substr(0, location.find('/')); }

  void ToHost(const std::string& host) {
    if (IsS3()) {
      Storage().SetEndpointHost(host.c_str());
      Storage().SetBucket(site_->bucketName().c_str(), Storage().IsPathStyle());
      return;
    }
    const std::string location = site_->accessKey();
    NimboxStorage().SetStorageInfo((host + location.substr(location.find('/'))).c_str(), site_->token().c_str(),
                                   false);
  }
};

// The tests of either API.
class ResumedReadStoreTest : public ::testing::TestWithParam<Store>, public ResumedReadFixture {
 protected:
  void SetUp() override { OpenDisk(GetParam()); }
  void TearDown() override { CloseDisk(); }
};

// The tests of what only the S3 side has (another tool's uploads in parts)
// or does not depend on the API.
class ResumedReadTest : public ::testing::Test, public ResumedReadFixture {
 protected:
  void SetUp() override { OpenDisk(Store::kS3); }
  void TearDown() override { CloseDisk(); }

  std::unique_ptr<S3Request> S3DirectRequest() {
    auto request = std::make_unique<S3Request>();
    s3test::Configure(*request, site_->env());
    request->SetBucket(site_->bucketName().c_str(), Storage().IsPathStyle());
    return request;
  }
};

// A good object read in two parts is the object's bytes exactly; a byte
// changed at rest in the store, in either part, refuses the read (the store
// itself checks no read that is not of the whole object in one answer).
TEST_P(ResumedReadStoreTest, DigestCoversBothPartsOfAResumedRead) {
  constexpr size_t kSize = kDamagedSize;
  constexpr size_t kCut = kMiB;
  struct Case {
    const char* what;
    size_t damageAt;  // SIZE_MAX: none
  };
  const Case kCases[] = {
      {"good object", SIZE_MAX},
      {"damaged in the resumed part", kSize - 12345},
      {"damaged in the first part", 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("object-") + std::to_string(&c - kCases);
    const std::string data = UniqueBytes(kSize);
    advtest::ReportingFailures([&] { s3test::PutString(*DirectRequest(), name, data); });
    ovfstest::StoredObjectFile stored(env(), data, site_->SwiftPath(name));
    ASSERT_EQ(stored.Why(), "");
    if (c.damageAt != SIZE_MAX) {
      ASSERT_TRUE(stored.Damage(c.damageAt));
    }

    const std::unique_ptr<nettest::CuttingProxy> cutting = ProxyFor({kCut});
    nettest::CuttingProxy& proxy = *cutting;
    ASSERT_TRUE(proxy.ok());
    ThroughProxy(proxy);
    std::string read;
    if (c.damageAt == SIZE_MAX) {
      advtest::ReportingFailures([&] {
        EXPECT_EQ(client_->disk().NetworkReadObject(name.c_str(), CollectRead, nullptr, &read),
                  static_cast<int64>(kSize));
      });
      EXPECT_TRUE(read == data) << "read " << read.size() << " bytes";
    } else {
      OVException e = ExpectFailure([&] { client_->disk().NetworkReadObject(name.c_str(), CollectRead, nullptr, &read); });
      EXPECT_NE(e.FindCode(xContentVerificationFailed), nullptr) << e.GetChainText();
      EXPECT_TRUE(stored.Restore());
    }
    EXPECT_EQ(proxy.Cuts(), 1);
  }
}

// The object replaced between the two parts: the resumed answer is of
// another version, and the read fails instead of joining the two.
TEST_P(ResumedReadStoreTest, ObjectReplacedBeforeTheResumeFailsTheRead) {
  constexpr size_t kSize = 2 * kMiB;
  const std::string first = UniqueBytes(kSize);
  const std::string second = UniqueBytes(kSize);
  std::unique_ptr<BaseStorageRequest> direct = DirectRequest();
  advtest::ReportingFailures([&] { s3test::PutString(*direct, "object", first); });
  bool replaced = false;
  const std::unique_ptr<nettest::CuttingProxy> cutting = ProxyFor({kMiB}, [&] {
    advtest::ReportingFailures([&] { s3test::PutString(*direct, "object", second); });
    replaced = true;
  });
  nettest::CuttingProxy& proxy = *cutting;
  ASSERT_TRUE(proxy.ok());
  ThroughProxy(proxy);
  std::string read;
  OVException e = ExpectFailure([&] { client_->disk().NetworkReadObject("object", CollectRead, nullptr, &read); });
  EXPECT_TRUE(replaced);
  const OVException* changed = e.FindCode(xContentVerificationFailed);
  ASSERT_NE(changed, nullptr) << e.GetChainText();
  EXPECT_STREQ(changed->GetErrorDetails(), "Object changed while it was read");
  // Nothing of the second version was handed on.
  EXPECT_LE(read.size(), kMiB);
  EXPECT_TRUE(read == first.substr(0, read.size()));
}

INSTANTIATE_TEST_SUITE_P(Stores, ResumedReadStoreTest, ::testing::Values(Store::kS3, Store::kNimbox),
                         [](const ::testing::TestParamInfo<Store>& info) { return advtest::StoreName(info.param); });

// The restore checks each block itself and reads unchecked: a resumed read
// then takes no digest either. A read made inside the callbacks of a
// checked read keeps its own check, although the storage request takes no
// digest of the read around it.
TEST_F(ResumedReadTest, UncheckedReadsAndTheReadsOfTheCallbacks) {
  const objectstore::ObjectStoreEnv& env = this->env();
  const std::string data = UniqueBytes(kDamagedSize);
  std::unique_ptr<S3Request> direct = S3DirectRequest();
  advtest::ReportingFailures([&] { s3test::PutString(*direct, "damaged", data); });
  ovfstest::StoredObjectFile stored(env, data, site_->SwiftPath("damaged"));
  ASSERT_EQ(stored.Why(), "");
  constexpr size_t kDamageAt = kDamagedSize - 777;
  ASSERT_TRUE(stored.Damage(kDamageAt));
  std::string damaged = data;
  damaged[kDamageAt] = static_cast<char>(~damaged[kDamageAt]);
  {
    nettest::CuttingProxy proxy(env.S3Host(), {kMiB});
    ASSERT_TRUE(proxy.ok());
    ThroughProxy(proxy);
    const ScopedUncheckedObjectReads unchecked;
    std::string read;
    advtest::ReportingFailures([&] { client_->disk().NetworkReadObject("damaged", CollectRead, nullptr, &read); });
    EXPECT_TRUE(read == damaged) << "read " << read.size() << " bytes";
    EXPECT_EQ(proxy.Cuts(), 1);
    ToStore();
  }

  const std::string good = UniqueBytes(kMiB);
  advtest::ReportingFailures([&] { s3test::PutString(*direct, "good", good); });
  struct Nested {
    S3Request* direct = nullptr;
    std::string outer;
    bool tried = false;
    int code = -1;  // of the read inside
  } nested;
  nested.direct = direct.get();
  const OrvaneReadCallback readInside = [](const char* bytes, int length, const NetworkReadContext*, void* context) {
    Nested* n = static_cast<Nested*>(context);
    n->outer.append(bytes, static_cast<size_t>(length));
    if (n->tried) return;
    n->tried = true;
    std::string inner;
    try {
      OrvaneBulk::ReadObjectOnce(n->direct, "damaged", CollectRead, nullptr, &inner);
      n->code = 0;
    } catch (OVException& e) {
      n->code = e.GetCode();
    }
  };
  advtest::ReportingFailures([&] { client_->disk().NetworkReadObject("good", readInside, nullptr, &nested); });
  EXPECT_TRUE(nested.outer == good);
  EXPECT_EQ(nested.code, xContentVerificationFailed);
  EXPECT_TRUE(stored.Restore());
}

// An object another tool uploaded in parts has an ETag that is no MD5 of
// its bytes ("<hex>-<parts>"): its reads, whole or resumed, are not refused
// for it.
TEST_F(ResumedReadTest, ObjectUploadedInPartsIsRead) {
  const objectstore::ObjectStoreEnv& env = this->env();
  if (!s3test::S3Cmd::Available()) GTEST_SKIP() << "s3cmd is not installed";
  s3test::S3Cmd s3cmd(env);
  const std::string data = UniqueBytes(11 * kMiB);
  const std::string file = s3cmd.TempFile("parts");
  testenv::WriteWholeFile(file, data);
  const testenv::CommandResult put =
      s3cmd.Run("put --multipart-chunk-size-mb=5 " + testenv::ShellQuote(file) + " " +
                s3test::S3Url(site_->container(), site_->objectPrefix() + "parts"));
  ASSERT_EQ(put.exitCode, 0) << put.output;
  CStr etag;
  advtest::ReportingFailures([&] { etag = GetEtagHeaderValue(S3DirectRequest()->GetFileHeaders("parts")); });
  ASSERT_NE(std::string(etag).find('-'), std::string::npos) << "not uploaded in parts: " << etag;

  nettest::CuttingProxy proxy(env.S3Host(), {3 * kMiB});
  ASSERT_TRUE(proxy.ok());
  ThroughProxy(proxy);
  advtest::ReportingFailures([&] {
    for (const char* what : {"resumed", "whole"}) {
      SCOPED_TRACE(what);
      std::string read;
      EXPECT_EQ(client_->disk().NetworkReadObject("parts", CollectRead, nullptr, &read),
                static_cast<int64>(data.size()));
      EXPECT_TRUE(read == data) << "read " << read.size() << " bytes";
    }
    std::string once;
    OrvaneBulk::ReadObjectOnce(&Storage(), "parts", CollectRead, nullptr, &once);
    EXPECT_TRUE(once == data) << "read " << once.size() << " bytes";
  });
  EXPECT_EQ(proxy.Cuts(), 1);
}

}  // namespace
