// The storage bindings of the 2.0 disk: what SetInitialConfiguration checks
// and sets up on Amazon S3 and on Nimbox, the later updates, and reads that
// resume after a broken connection (against a scripted S3 endpoint).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "disk/tests/support/AdvTestDisk.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "net/tests/support/LocalHTTPServer.h"

namespace {

using advtest::AdvClient;
using advtest::AdvSite;
using advtest::Store;
using testdata::PatternBytes;
using testenv::ErrorDetails;
using testenv::ExpectFailure;

// A configuration of an S3 disk whose values a case adjusts.
struct S3Settings {
  std::string accessKey = "AKIAEXAMPLE";
  std::string secretKey = "secret";
  std::string bucketName;
};

// Returns the exception that the configuration ends with; a configuration that succeeds has none
// to give, so every case passed in here has to fail somewhere, in the checks or at the store. The
// locals are destroyed in reverse order: the disk goes first, then the bucket configuration, then
// the global one it was given as its owner.
OVException ConfigureS3(const S3Settings& settings, const std::string& cacheDirectory, const std::string& endpoint) {
  GlobalConfig global;
  BucketConfig config;
  global.cacheDirectory.SetValue(cacheDirectory.c_str());
  // A missing secret is made by leaving the account out altogether, not by an account with an
  // empty secret. An empty access key still gets its account, so the two cases fail for different
  // reasons.
  if (!settings.secretKey.empty()) {
    global.amazonAccounts.Append(
        ConfigAmazonAccount::Create("account", settings.accessKey.c_str(), settings.secretKey.c_str()));
  }
  config.SetOwner(&global);
  config.accessKey.SetValue(settings.accessKey.c_str());
  config.bucketName.SetValue(settings.bucketName.c_str());
  OrvaneAdvS3 disk;
  // The endpoint has to be set before SetInitialConfiguration, because that call already asks the
  // store when the settings pass the checks.
  disk.GetStorage().SetEndpointHost(endpoint.c_str());
  global.useSSL.SetValue(false);
  return ExpectFailure([&] { disk.SetInitialConfiguration(&config, nullptr, nullptr); });
}

TEST(AdvBindingTest, S3SettingsAreCheckedFirst) {
  REQUIRE_OBJECT_STORE(env);
  testenv::TempDir cache;
  // A bucket the store does not have: settings that pass come that far.
  const std::string bucket = "ov2-" + std::string(32, 'a') + "-us/";
  struct Case {
    const char* what;
    S3Settings settings;
    int code;
    // Null where the failure comes from the store; then only the code is compared.
    const char* message;
  };
  // The length cases sit on both sides of each limit. The bucket part has 4 + 32 + 4 = 40 bytes,
  // so 183 letters n make a name of 223 bytes, which is refused, and 182 make 222, which passes.
  // Keys of 101 bytes are refused in the same way, while keys of 100 bytes reach the store, which
  // turns them down itself.
  const Case kCases[] = {
      {"no access key", {"", "secret", bucket + "d"}, xInvalidSettingsData, "Missing access key"},
      {"no secret key", {"AKIAEXAMPLE", "", bucket + "d"}, xInvalidSettingsData, "Missing secret key"},
      {"long access key", {std::string(101, 'k'), "secret", bucket + "d"}, xInvalidSettingsData,
       "Access key too long"},
      {"long secret key", {"AKIAEXAMPLE", std::string(101, 's'), bucket + "d"}, xInvalidSettingsData,
       "Secret key too long"},
      {"name of 223 bytes", {"AKIAEXAMPLE", "secret", bucket + std::string(223 - bucket.size(), 'n')},
       xInvalidSettingsData, "Online disk name too long"},
      // Within every limit: the store is asked.
      {"name of 222 bytes", {env.S3AccessKey(), env.S3SecretKey(), bucket + std::string(222 - bucket.size(), 'n')},
       xBucketNotFound, nullptr},
      {"keys of 100 bytes", {std::string(100, 'k'), std::string(100, 's'), bucket + "d"}, xHTTPBadResult, nullptr},
  };
  for (const Case& c : kCases) {
    const OVException e = ConfigureS3(c.settings, cache.path() + "/", env.S3Host());
    // FindCode rather than GetCode: the expected code may belong to a cause further down the chain
    // and not to the outermost exception.
    EXPECT_NE(e.FindCode(c.code), nullptr) << c.what << ": " << e.GetChainText();
    if (c.message != nullptr) {
      EXPECT_EQ(ErrorDetails(e), c.message) << c.what;
    }
  }
}

class AdvBindingStoreTest : public ::testing::TestWithParam<Store> {};

// Runs once for each store. The ASSERT macros return from the lambda only, which is enough here
// because nothing follows it in the test body.
TEST_P(AdvBindingStoreTest, ConfiguresOnceAndReportsAMissingBucket) {
  advtest::ReportingFailures([&] {
    REQUIRE_OBJECT_STORE(env);
    AdvSite site(env, GetParam());
    ASSERT_TRUE(site.ok()) << site.error();
    // One setting feeds two values of the directory cache: the -1 has to arrive unchanged as both
    // the expire and the flush interval.
    AdvClient client(site, "", [](GlobalConfig&, BucketConfig& config) { config.cacheCheckInterval.SetValue(-1); });
    EXPECT_EQ(client->GetDirectoryCache().GetExpireInterval(), -1);
    EXPECT_EQ(client->GetDirectoryCache().GetFlushInterval(), -1);
    // Even the very same configuration is refused the second time; later changes go through calls
    // such as Reconfigure and UpdateLoginTicket.
    EXPECT_EQ(ExpectFailure([&] { client->SetInitialConfiguration(&client.config, nullptr, nullptr); }).GetCode(),
              xAlreadyConfigured);

    // The two stores name a disk differently: on S3 it is a bucket, a slash and a disk name, on
    // Nimbox a single name without a slash. The error has to repeat the whole configured name, so
    // on S3 the part "/none" is expected in it too.
    const std::string missing = site.store() == Store::kS3 ? "ov2-" + std::string(32, '0') + "-us/none"
                                                            : "nxov2-us-no-such-container-" + site.diskName();
    // AdvClient configures its disk in the constructor, so the failure comes out of the
    // declaration itself.
    OVException e = ExpectFailure([&] {
      AdvClient other(site, "", [&](GlobalConfig&, BucketConfig& config) { config.bucketName.SetValue(missing.c_str()); });
    });
    EXPECT_EQ(e.GetCode(), xBucketNotFound) << e.GetChainText();
    EXPECT_EQ(ErrorDetails(e), missing);

    // Only the cache directory differs from the settings that worked above, so the failure can
    // have no other cause.
    e = ExpectFailure([&] {
      AdvClient other(site, "", [](GlobalConfig& global, BucketConfig&) { global.cacheDirectory.SetValue(""); });
    });
    EXPECT_EQ(e.GetCode(), xCreateCacheDirectoryFailed);
    EXPECT_EQ(ErrorDetails(e), "Invalid cache directory in configuration.");
  });
}

INSTANTIATE_TEST_SUITE_P(Stores, AdvBindingStoreTest, ::testing::Values(Store::kS3, Store::kNimbox),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes, and they must differ from each other.
                           return std::string(advtest::StoreName(info.param));
                         });

// Needs no object store: both cases must fail before a connection is tried.
TEST(AdvBindingNimboxTest, SettingsAreCheckedFirst) {
  testenv::TempDir cache;
  struct Case {
    const char* location;
    const char* ticket;
    const char* message;
  };
  // Each row leaves exactly one value empty. For a Nimbox account the access key field carries the
  // storage location and the ticket comes from the global configuration, yet the message for an
  // empty location still speaks of an access key.
  const Case kCases[] = {{"", "ticket", "Missing Access Key"}, {"localhost:1/v1/AUTH_x", "", "Missing Login Ticket"}};
  for (const Case& c : kCases) {
    GlobalConfig global;
    BucketConfig config;
    global.cacheDirectory.SetValue((cache.path() + "/").c_str());
    global.loginTicket.SetValue(c.ticket);
    config.SetOwner(&global);
    config.accessKey.SetValue(c.location);
    config.accountType.SetValue(kBucketAccountNimbox);
    config.bucketName.SetValue("nxov2-us-x");
    OrvaneAdvNX disk;
    OVException e = ExpectFailure([&] { disk.SetInitialConfiguration(&config, nullptr, nullptr); });
    EXPECT_EQ(e.GetCode(), xInvalidSettingsData);
    EXPECT_EQ(ErrorDetails(e), c.message);
  }
}

TEST(AdvBindingNimboxTest, InternalNetworkTurnsHelperUploadsOff) {
  advtest::ReportingFailures([&] {
    REQUIRE_OBJECT_STORE(env);
    AdvSite site(env, Store::kNimbox);
    ASSERT_TRUE(site.ok()) << site.error();
    // The internal network is the store itself here.
    const CStr savedPrefix = NXRequest::GetLorvexHostPrefix();
    // The prefix is static and so shared by every request of the process. It is emptied before the
    // first client is built, because configuring the client already uses the network.
    NXRequest::SetLorvexHostPrefix("");
    {
      AdvClient client(site, "", [](GlobalConfig& global, BucketConfig&) { global.useLorvex.SetValue(true); });
      // The disk writes the change into the caller's own BucketConfig, which is why it can be read
      // back from client.config.
      EXPECT_FALSE(client.config.uploadResume.GetValue());
      EXPECT_FALSE(client.config.deltaUpdates.GetValue());
      // Plain uploads and reads have to keep working with both features off.
      client.Write("/f", "over the internal network");
      EXPECT_EQ(client.Read("/f", true), "over the internal network");
    }
    {
      // Turned on later: the configuration update switches them off too.
      AdvClient client(site, "");
      // The starting value is checked first, so that the false further down can only come from the
      // update.
      EXPECT_TRUE(client.config.deltaUpdates.GetValue());
      client.global.useLorvex.SetValue(true);
      client->Reconfigure(&client.config);
      EXPECT_FALSE(client.config.uploadResume.GetValue());
      EXPECT_FALSE(client.config.deltaUpdates.GetValue());
    }
    // Restored after both inner scopes have ended, so no client is alive when the host changes,
    // and later tests find the prefix they expect.
    NXRequest::SetLorvexHostPrefix(savedPrefix);
  });
}

TEST(AdvBindingNimboxTest, RenewedTicketIsTheNewToken) {
  advtest::ReportingFailures([&] {
    REQUIRE_OBJECT_STORE(env);
    AdvSite site(env, Store::kNimbox);
    ASSERT_TRUE(site.ok()) << site.error();
    AdvClient client(site, "");
    client.Write("/f", "x");
    // Reads must reach the store, not the cached copy.
    client->ClearFileCache();
    // Changing the configuration is only half of the step; UpdateLoginTicket makes the running
    // disk take the new value over.
    client.global.loginTicket.SetValue("a-token-the-store-refuses");
    client->UpdateLoginTicket();
    OVException e = ExpectFailure([&] { client.Read("/f", true); });
    // The refusal may be wrapped in other exceptions, so the HTTP one is looked up in the chain;
    // its result code is the HTTP status, 401 for a token that is not accepted.
    const OVException* http = e.FindCode(xHTTPBadResult);
    ASSERT_NE(http, nullptr) << e.GetChainText();
    EXPECT_EQ(http->GetResultCode(), 401);
    client.global.loginTicket.SetValue(site.token().c_str());
    client->UpdateLoginTicket();
    // The same client recovers with the good token, without being configured again.
    EXPECT_EQ(client.Read("/f", true), "x");
  });
}

// ---- Reads resumed after a broken connection ----------------------------------------------

// A scripted S3 endpoint with one bucket, no key file and one object whose
// reads the test breaks off.
class ScriptedS3 {
 public:
  // The n-th entry of cuts belongs to the n-th read of the object; reads beyond the list are
  // answered in full. The server is started last, because Handle may run as soon as it exists and
  // uses the body, the cuts and the ETag.
  ScriptedS3(const std::string& body, std::vector<size_t> cuts) : body_(body), cuts_(std::move(cuts)) {
    MD5Hex(body.data(), static_cast<int>(body.size()), etag_);
    server_ = std::make_unique<localhttp::Server>(
        [this](int fd, const localhttp::Request& request, localhttp::Server&) { return Handle(fd, request); });
  }

  std::string host() const { return server_->host(); }
  // The first byte each read of the object asked for.
  std::vector<size_t> ReadStarts() {
    // The server handles requests while the test runs, so the list is copied under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }

  static constexpr const char* kBucket = "ov2-00000000000000000000000000000000-us";

 private:
  bool Handle(int fd, const localhttp::Request& request) {
    const std::string ns = "http://s3.amazonaws.com/doc/2006-03-01/";
    if (request.target == "/") {
      localhttp::Server::Send(fd, localhttp::Server::Answer(
                                      200, "OK",
                                      "<ListAllMyBucketsResult xmlns=\"" + ns + "\"><Buckets><Bucket><Name>" + kBucket +
                                          "</Name></Bucket></Buckets></ListAllMyBucketsResult>"));
      return true;
    }
    // An empty LocationConstraint is how S3 reports its default region, US East.
    if (request.target == std::string("/") + kBucket + "?location") {
      localhttp::Server::Send(fd, localhttp::Server::Answer(200, "OK", "<LocationConstraint xmlns=\"" + ns +
                                                                           "\"></LocationConstraint>"));
      return true;
    }
    // The bucket stands in the path and the disk name in front of the object name, so an object
    // called "object" on the disk "disk" is asked for as /bucket/disk/object. Anything else the
    // disk looks for does not exist.
    if (request.target != std::string("/") + kBucket + "/disk/object") {
      localhttp::Server::Send(fd, localhttp::Server::Answer(404, "Not Found",
                                                            "<Error><Code>NoSuchKey</Code></Error>"));
      return true;
    }
    size_t start = 0;
    const std::string range = request.Header("Range");
    // stoul stops at the first character that is no digit: "bytes=70000-" gives 70000. An end of
    // the range is ignored, and without the header the read starts at 0.
    if (range.rfind("bytes=", 0) == 0) start = std::stoul(range.substr(6));
    // A cut at the end of the body means that the answer is not broken off.
    size_t cut = body_.size();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starts_.push_back(start);
      // The read was just added, so the first one sees size 1 and takes cuts_[0]. A cut is a place
      // in the body, not a length: a read from 70000 with the cut at 150000 gets 80000 bytes. If
      // the cut does not lie beyond the start, only the headers are sent.
      if (starts_.size() <= cuts_.size()) cut = cuts_[starts_.size() - 1];
    }
    const std::string part = body_.substr(start);
    // The headers announce the whole rest even if it will be cut, which is how the client can tell
    // that bytes are missing. From 70000 in a body of 200000 they give a length of 130000 and the
    // range 70000-199999/200000. The ETag stays the same, so a resumed read sees an unchanged
    // object.
    std::string answer = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(part.size()) +
                         "\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                         std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\nETag: \"" +
                         std::string(etag_) + "\"\r\n\r\n";
    if (cut >= body_.size()) {
      localhttp::Server::Send(fd, answer + part);
      return true;
    }
    // Up to the cut, then a reset: the client sees the connection torn.
    localhttp::Server::Send(fd, answer + body_.substr(start, cut > start ? cut - start : 0));
    // Linger switched on with a time of zero makes closing the socket send a reset in place of an
    // orderly end. The option alone sends nothing; the reset goes out when the socket is closed.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return false;
  }

  std::string body_;
  std::vector<size_t> cuts_;
  CStr etag_;
  std::mutex mutex_;
  // Also serves as the count of reads that picks the cut, so both are changed under one lock.
  std::vector<size_t> starts_;
  // Declared last and so destroyed first: the handler uses the members above, which must outlive
  // the server.
  std::unique_ptr<localhttp::Server> server_;
};

// Passed as the context pointer to both callbacks of a read, which cast it back.
struct ReadCollector {
  std::string data;
  int headerCalls = 0;
};

void CollectRead(const char* data, int length, const NetworkReadContext* block, void* context) {
  (void)block;
  // Pieces are joined in the order they arrive, so bytes delivered twice or skipped at a resume
  // make the result differ from the body.
  static_cast<ReadCollector*>(context)->data.append(data, static_cast<size_t>(length));
}

void CountHeaders(int, int64, const CStr&, void* context) { ++static_cast<ReadCollector*>(context)->headerCalls; }

// A disk configured against the scripted endpoint.
struct ScriptedDisk {
  explicit ScriptedDisk(ScriptedS3& store, int retryCount) {
    global.cacheDirectory.SetValue((cache.path() + "/").c_str());
    // The scripted endpoint speaks plain HTTP.
    global.useSSL.SetValue(false);
    global.amazonAccounts.Append(ConfigAmazonAccount::Create("account", "AKIAEXAMPLE", "secret"));
    config.SetOwner(&global);
    config.accessKey.SetValue("AKIAEXAMPLE");
    config.bucketName.SetValue((std::string(ScriptedS3::kBucket) + "/disk").c_str());
    config.retryCount.SetValue(retryCount);
    config.cacheCheckInterval.SetValue(-1);
    disk.GetStorage().SetEndpointHost(store.host().c_str());
    disk.SetInitialConfiguration(&config, nullptr, nullptr);
  }
  // Runs before any member is destroyed, so the disk shuts down while its configurations and cache
  // directory still exist.
  ~ScriptedDisk() { disk.Shutdown(); }
  testenv::TempDir cache;
  GlobalConfig global;
  BucketConfig config;
  OrvaneAdvS3 disk;
};

// The starts of the reads of one object: the first at 0, each later one
// where the data so far ended (a reset connection may drop the last bytes
// it carried, so the exact places are the network's).
void ExpectResumedReads(const std::vector<size_t>& starts, size_t size) {
  // Two reads are the least that prove a resume.
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts[0], 0u);
  for (size_t i = 1; i < starts.size(); ++i) {
    // Equal starts are allowed, since an attempt may break before any new byte has arrived.
    EXPECT_GE(starts[i], starts[i - 1]) << i;
    // A start at the size would mean a further read after all the data was there.
    EXPECT_LT(starts[i], size) << i;
  }
}

TEST(AdvBindingReadTest, BrokenReadResumesWhereItStopped) {
  advtest::ReportingFailures([&] {
    const std::string body = PatternBytes(200000, 11);
    // Three reads are scripted: up to 70000, on to 150000, and then the rest.
    ScriptedS3 store(body, {70000, 150000});
    ScriptedDisk disk(store, 3);
    ReadCollector read;
    // The result counts the bytes of all attempts together, not those of the last one.
    EXPECT_EQ(disk.disk.NetworkReadObject("object", CollectRead, CountHeaders, &read), 200000);
    EXPECT_EQ(read.data, body);
    // The cipher of a read is set up from the first answer only.
    EXPECT_EQ(read.headerCalls, 1);
    ExpectResumedReads(store.ReadStarts(), body.size());
  });
}

TEST(AdvBindingReadTest, AttemptsThatMoveDataUseUpNoRetries) {
  advtest::ReportingFailures([&] {
    const std::string body = PatternBytes(400000, 12);
    {
      // One retry allowed, yet three broken attempts: each moved data.
      ScriptedS3 store(body, {100000, 200000, 300000});
      // If a broken attempt that moved data used up a retry, the second break would end this read;
      // it has to survive three.
      ScriptedDisk disk(store, 1);
      ReadCollector read;
      EXPECT_EQ(disk.disk.NetworkReadObject("object", CollectRead, CountHeaders, &read), 400000);
      EXPECT_EQ(read.data, body);
      ExpectResumedReads(store.ReadStarts(), body.size());
    }
    {
      // No retries: the first broken attempt ends the read.
      ScriptedS3 store(body, {100000, 200000, 300000});
      ScriptedDisk disk(store, 0);
      ReadCollector read;
      OVException e = ExpectFailure([&] { disk.disk.NetworkReadObject("object", CollectRead, CountHeaders, &read); });
      EXPECT_EQ(e.GetCode(), xRecvDisconnected) << e.GetChainText();
      EXPECT_LT(read.data.size(), body.size());
      // What reached the callback before the failure is not taken back: the caller holds a correct
      // beginning of the object and must not take it for the whole.
      EXPECT_EQ(read.data, body.substr(0, read.data.size()));
    }
  });
}

}  // namespace
