#include "net/RemoteRequestSigner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/ServerSideSettings.h"
#include "foundation/errors/OVException.h"
#include "foundation/system/TamberTime.h"
#include "foundation/tests/support/TestEnv.h"
#include "foundation/tests/support/ThreadTestSupport.h"
#include "net/HTTPResult.h"
#include "net/OptionsTransport.h"
#include "net/S3Request.h"
#include "net/TamberHTTP.h"
#include "net/tests/support/ObjectStoreEnv.h"
#include "net/tests/support/S3TestSupport.h"
#include "net/tests/support/StandIn.h"

namespace {

// A ticket with characters that must be escaped in a query: the stand-in
// refuses every request whose decoded ticket differs.
constexpr const char* kTicket = "ticket 1/2+3=";
constexpr const char* kEncodedTicket = "ticket+1%2f2%2b3%3d";

// The options that every signer test starts from: twenty hosts of each
// kind, so a draw of 45 picks host number 5.
constexpr const char* kDefaultOptions =
    "<options><signservercount>20</signservercount><backupsignservercount>20</backupsignservercount></options>";

uint32 Draw45() { return 45; }

// Makes the process-wide options document the given text, without any
// fetch: no transport, and a load time so it is never asked for again.
void UseOptions(const char* xml) {
  ServerSideSettings::Get().SetTransportFactory(nullptr);
  ASSERT_TRUE(ServerSideSettings::Get().LoadFromText(xml, GetCurrentUnixTime()));
}

std::vector<standin::LoggedRequest> RequestsTo(const standin::StandIn& server, const std::string& path) {
  std::vector<standin::LoggedRequest> out;
  for (auto& request : server.Requests()) {
    if (request.target.compare(0, path.size(), path) == 0) out.push_back(request);
  }
  return out;
}

std::string HostHeaders(const std::vector<standin::LoggedRequest>& requests) {
  std::string out;
  for (auto& request : requests) out += request.Header("Host") + " ";
  return out;
}

// ---- A sign server on the loopback interface ------------------------------------------
//
// The stand-in serves every name under *.s3.localhost (which the HTTP
// library resolves to loopback and the store's certificate covers), so the
// sign-server suffixes ".s3.localhost:PORT" and "-backup.s3.localhost:PORT"
// reach it as host "s5" and "s5-backup" alike.
class SignServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    env_ = &env;
    ASSERT_TRUE(standin::InstallStoreCA());
    UseOptions(kDefaultOptions);
  }

  void TearDown() override {
    RemoteRequestSigner::SetSignServerSuffix(nullptr);
    RemoteRequestSigner::SetBackupSignServerSuffix(nullptr);
  }

  // Starts the stand-in with its own options added and points both
  // suffixes at it.
  void StartSignServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--ticket", kTicket, "--secret", env_->S3SecretKey()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<standin::StandIn>("signserver.py", args, true);
    ASSERT_TRUE(server_->ok()) << server_->error();
    port_ = std::to_string(server_->port());
    RemoteRequestSigner::SetSignServerSuffix((".s3.localhost:" + port_).c_str());
    RemoteRequestSigner::SetBackupSignServerSuffix(("-backup.s3.localhost:" + port_).c_str());
  }

  std::unique_ptr<RemoteRequestSigner> MakeSigner() {
    auto signer = std::make_unique<RemoteRequestSigner>();
    signer->SetRandomFunction(&Draw45);
    signer->SetLoginTicket(kTicket);
    return signer;
  }

  std::string Primary() const { return "s5.s3.localhost:" + port_; }
  std::string Backup() const { return "s5-backup.s3.localhost:" + port_; }

  std::vector<standin::LoggedRequest> Reports() const { return RequestsTo(*server_, "/tambertools/bwreport2"); }
  std::vector<standin::LoggedRequest> SignRequests() const {
    return RequestsTo(*server_, "/tambertools/signserver");
  }

  const objectstore::ObjectStoreEnv* env_ = nullptr;
  std::unique_ptr<standin::StandIn> server_;
  std::string port_;
};

// ---- Host choice -------------------------------------------------------------------------

TEST_F(SignServerTest, PicksHostsFromTheServerSideOptionsOnce) {
  struct Case {
    const char* name;
    const char* options;
    uint32 (*draw)();
    const char* primary;  // before the suffix
    const char* backup;
  };
  const Case kCases[] = {
      {"twenty of each, r = 45", kDefaultOptions, &Draw45, "s5", "s5"},
      {"options missing: defaults of twenty", "<options/>", &Draw45, "s5", "s5"},
      {"no sign servers: the bare suffixes",
       "<options><signservercount>0</signservercount><backupsignservercount>20</backupsignservercount></options>",
       &Draw45, "", ""},
      {"fewer backup hosts",
       "<options><signservercount>20</signservercount><backupsignservercount>7</backupsignservercount></options>",
       &Draw45, "s5", "s3"},
      {"no backup hosts: the bare backup suffix",
       "<options><signservercount>20</signservercount><backupsignservercount>0</backupsignservercount></options>",
       &Draw45, "s5", ""},
      {"the whole range of the draw", kDefaultOptions, [] { return static_cast<uint32>(0xFFFFFFFFu); }, "s15",
       "s15"},
  };
  RemoteRequestSigner::SetSignServerSuffix(".sign.example");
  RemoteRequestSigner::SetBackupSignServerSuffix("-backup.sign.example");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UseOptions(c.options);
    RemoteRequestSigner signer;
    signer.SetRandomFunction(c.draw);
    EXPECT_STREQ("", signer.GetPrimaryHost());
    signer.SetLoginTicket(kTicket);
    EXPECT_EQ(std::string(c.primary) + ".sign.example", std::string(signer.GetPrimaryHost()));
    EXPECT_EQ(std::string(c.backup) + "-backup.sign.example", std::string(signer.GetBackupHost()));
    EXPECT_FALSE(signer.IsBackupHostChosen());

    // A later login keeps the hosts, whatever the options say by then.
    UseOptions("<options><signservercount>3</signservercount><backupsignservercount>3</backupsignservercount></options>");
    signer.SetLoginTicket("another");
    EXPECT_EQ(std::string(c.primary) + ".sign.example", std::string(signer.GetPrimaryHost()));
  }
  UseOptions(kDefaultOptions);
}

// ---- Signing -------------------------------------------------------------------------------

TEST_F(SignServerTest, SignsWithTheEncodedTicketAndBucket) {
  StartSignServer();
  auto signer = MakeSigner();
  char signature[S3RequestSigner::kSignatureSize];
  signer->SignRequest(42, "unused", "GET\n\n\nDate\n/bucket/key", nullptr, signature);

  // The same signature as the request's own HMAC under the secret key.
  S3Request local;
  local.SetKeys(env_->S3AccessKey().c_str(), env_->S3SecretKey().c_str());
  char expected[S3RequestSigner::kSignatureSize];
  local.SignRequest(42, nullptr, "GET\n\n\nDate\n/bucket/key", nullptr, expected);
  EXPECT_STREQ(expected, signature);

  auto requests = SignRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ(std::string("/tambertools/signserver?loginticket=") + kEncodedTicket + "&bucketid=42",
            requests[0].target);
  EXPECT_EQ(Primary(), requests[0].Header("Host"));
  // Without a context the body is a line break and the string to sign.
  EXPECT_EQ("\nGET\n\n\nDate\n/bucket/key", requests[0].body);

  signer->SignRequest(7, nullptr, "x", "/bucket/?prefix=a", signature);
  requests = SignRequests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("/bucket/?prefix=a\nx", requests[1].body);
}

TEST_F(SignServerTest, SignatureIsCutToOneHeaderValue) {
  struct Case {
    const char* name;
    std::string answer;
    std::string signature;
  };
  const Case kCases[] = {
      {"longer than 63 bytes", std::string(100, 'A'), std::string(63, 'A')},
      {"exactly 63 bytes", std::string(63, 'B'), std::string(63, 'B')},
      // A line break would end the Authorization line inside the request's
      // header block and let the answer add headers of its own.
      {"a line break ends it", "abc\r\nX-Injected: 1", "abc"},
      {"a bare line feed ends it", "abc\nX-Injected: 1", "abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartSignServer({"--sign-answer", c.answer});
    auto signer = MakeSigner();
    char signature[S3RequestSigner::kSignatureSize];
    memset(signature, 'Z', sizeof signature);
    signer->SignRequest(1, nullptr, "x", nullptr, signature);
    EXPECT_EQ(c.signature, std::string(signature));
  }
}

TEST_F(SignServerTest, TransportFailuresAlternateBetweenTheHosts) {
  struct Case {
    const char* name;
    int failures;
    bool succeeds;
    int requests;
    bool endsOnBackup;
  };
  const Case kCases[] = {
      {"three failures, the fourth attempt answers", 3, true, 4, true},
      {"six failures end the call", 6, false, 6, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartSignServer({"--sign-fail-count", std::to_string(c.failures)});
    auto signer = MakeSigner();
    char signature[S3RequestSigner::kSignatureSize];
    bool threw = false;
    try {
      signer->SignRequest(1, nullptr, "x", nullptr, signature);
    } catch (OVException& e) {
      threw = true;
      EXPECT_NE(xRequestSignDenied, e.GetCode()) << e.GetChainText();
    }
    EXPECT_EQ(!c.succeeds, threw);
    auto requests = SignRequests();
    ASSERT_EQ(static_cast<size_t>(c.requests), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(i % 2 == 0 ? Primary() : Backup(), requests[i].Header("Host")) << "attempt " << i + 1;
    }
    EXPECT_EQ(c.endsOnBackup, signer->IsBackupHostChosen());
  }
}

TEST_F(SignServerTest, DeadPrimaryHostSwitchesToTheBackupForGood) {
  StartSignServer();
  // A port that nothing listens on.
  const testenv::RefusedPort dead;
  RemoteRequestSigner::SetSignServerSuffix((".s3.localhost:" + std::to_string(dead.port())).c_str());
  auto signer = MakeSigner();
  char signature[S3RequestSigner::kSignatureSize];
  signer->SignRequest(1, nullptr, "x", nullptr, signature);
  EXPECT_TRUE(signer->IsBackupHostChosen());
  signer->SignRequest(1, nullptr, "y", nullptr, signature);
  signer->ReloadBucketList();
  // Only the backup ever answered; later requests went there at once.
  EXPECT_EQ(Backup() + " " + Backup() + " " + Backup() + " ", HostHeaders(server_->Requests()));
}

TEST_F(SignServerTest, ReloadBucketListAsksTheSignServer) {
  StartSignServer();
  auto signer = MakeSigner();
  signer->ReloadBucketList();
  auto requests = RequestsTo(*server_, "/tambertools/reloadbuckets");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ(std::string("/tambertools/reloadbuckets?loginticket=") + kEncodedTicket, requests[0].target);

  // Transport failures: six attempts in all, alternating between the hosts.
  struct Case {
    const char* name;
    int failures;
    bool succeeds;
  };
  const Case kCases[] = {{"five failures, the sixth attempt answers", 5, true}, {"six failures", 6, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartSignServer({"--reload-fail-count", std::to_string(c.failures)});
    auto failing = MakeSigner();
    bool threw = false;
    try {
      failing->ReloadBucketList();
    } catch (OVException&) {
      threw = true;
    }
    EXPECT_EQ(!c.succeeds, threw);
    auto reloads = RequestsTo(*server_, "/tambertools/reloadbuckets");
    ASSERT_EQ(6u, reloads.size());
    for (size_t i = 0; i < reloads.size(); ++i) {
      EXPECT_EQ(i % 2 == 0 ? Primary() : Backup(), reloads[i].Header("Host")) << "attempt " << i + 1;
    }
  }

  // Unreachable hosts: the sixth failure reaches the caller.
  RemoteRequestSigner::SetSignServerSuffix(".s3.localhost:1");
  RemoteRequestSigner::SetBackupSignServerSuffix("-backup.s3.localhost:1");
  auto unreachable = MakeSigner();
  OVException failure = s3test::ExpectFailure([&] { unreachable->ReloadBucketList(); });
  EXPECT_EQ(xConnectFailed, failure.GetCode()) << failure.GetChainText();
}

// ---- Bandwidth reports ---------------------------------------------------------------------

TEST_F(SignServerTest, CountingPastTheTriggerReportsTheTableInOrder) {
  StartSignServer();
  auto signer = MakeSigner();
  // Disk 7 sits in bucket 2 and disk 9 in bucket 4 of the table, whatever
  // order they were counted in. The last count passes 100000 bytes.
  signer->ReportBandwidth(9, 1, 300);
  signer->ReportBandwidth(7, 2, 5000);
  signer->ReportBandwidth(7, 1, 120000);
  ASSERT_TRUE(testenv::WaitFor([&] { return signer->GetPendingBytes() == 0; }));
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("POST", reports[0].method);
  EXPECT_EQ(std::string("/tambertools/bwreport2?loginticket=") + kEncodedTicket, reports[0].target);
  EXPECT_EQ("7,rd,120000|7,wr,5000|9,rd,300|", reports[0].body);
  EXPECT_EQ("", std::string(signer->GetPendingReportBody()));
}

TEST_F(SignServerTest, CategoryNamesInTheReport) {
  auto signer = std::make_unique<RemoteRequestSigner>();
  for (int category = -1; category <= 10; ++category) signer->ReportBandwidth(3, category, 1);
  // Outside 0 to 9 counts as "un" (three bytes there); nothing reaches the
  // trigger, so nothing is sent.
  EXPECT_EQ("3,un,3|3,rd,1|3,wr,1|3,kscrd,1|3,kscwr,1|3,kssrd,1|3,ksswr,1|3,ksswrc,1|3,get,1|3,put,1|",
            std::string(signer->GetPendingReportBody()));
  EXPECT_EQ(12, signer->GetPendingBytes());
}

TEST_F(SignServerTest, FlushSendsOnlyAboveTheMinimum) {
  struct Case {
    const char* name;
    int64 bytes;
    bool flushByDestructor;
    size_t reports;
    int64 pendingAfter;
  };
  const Case kCases[] = {
      {"30000 bytes: one report on flush", 30000, false, 1, 0},
      {"30000 bytes: one report when the signer goes", 30000, true, 1, 0},
      {"15000 bytes: nothing sent, counts kept", 15000, false, 0, 15000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StartSignServer();
    auto signer = MakeSigner();
    signer->ReportBandwidth(7, 1, c.bytes);
    // Below the trigger nothing is sent by itself.
    EXPECT_EQ(0u, Reports().size());
    if (c.flushByDestructor) {
      signer.reset();
    } else {
      signer->FlushBandwidthReport();
      EXPECT_EQ(c.pendingAfter, signer->GetPendingBytes());
    }
    auto reports = Reports();
    ASSERT_EQ(c.reports, reports.size());
    if (c.reports == 1) {
      EXPECT_EQ("7,rd," + std::to_string(c.bytes) + "|", reports[0].body);
    }
  }
}

TEST_F(SignServerTest, CountingNeverWaitsForAReportOnItsWay) {
  const std::string release = testenv::TempDir().path() + "-release";
  StartSignServer({"--bwreport-hold-file", release});
  auto signer = MakeSigner();

  // The counting thread passes the trigger and must come back while the
  // sign server still holds the report's answer.
  std::thread counter([&] { signer->ReportBandwidth(7, 1, 120000); });
  counter.join();
  ASSERT_TRUE(testenv::WaitFor([&] { return Reports().size() == 1; }));
  EXPECT_EQ(120000, signer->GetPendingBytes()) << "the report was answered before the count returned";

  // Bytes counted while the report travels are kept for the next one.
  signer->ReportBandwidth(9, 1, 5000);
  signer->ReportBandwidth(7, 2, 700);
  EXPECT_EQ(125700, signer->GetPendingBytes());

  testenv::WriteWholeFile(release, "go");
  ASSERT_TRUE(testenv::WaitFor([&] { return signer->GetPendingBytes() == 5700; }));
  EXPECT_EQ("7,wr,700|9,rd,5000|", std::string(signer->GetPendingReportBody()));
  EXPECT_EQ("7,rd,120000|", Reports()[0].body);
  std::remove(release.c_str());
}

TEST_F(SignServerTest, FailedReportKeepsItsCounts) {
  struct Case {
    const char* name;
    bool background;
  };
  const Case kCases[] = {{"flushed report", false}, {"background report", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Six cut-off answers: every attempt of the first report fails.
    StartSignServer({"--bwreport-fail-count", "6"});
    auto signer = MakeSigner();
    const int64 bytes = c.background ? 120000 : 30000;
    signer->ReportBandwidth(7, 1, bytes);
    if (c.background) {
      ASSERT_TRUE(testenv::WaitFor([&] { return Reports().size() == 6; }));
    } else {
      signer->FlushBandwidthReport();
      ASSERT_EQ(6u, Reports().size());
    }
    // A flush waits for a report on its way, so after it the failed one is
    // settled and the next one carries everything.
    EXPECT_EQ(bytes, signer->GetPendingBytes());
    signer->FlushBandwidthReport();
    EXPECT_EQ(0, signer->GetPendingBytes());
    auto reports = Reports();
    ASSERT_EQ(7u, reports.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ("7,rd," + std::to_string(bytes) + "|", reports[i].body) << "attempt " << i + 1;
      EXPECT_EQ(i % 2 == 0 ? Primary() : Backup(), reports[i].Header("Host")) << "attempt " << i + 1;
    }
  }
}

TEST_F(SignServerTest, ManyThreadsCountEveryByte) {
  StartSignServer();
  auto signer = MakeSigner();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&signer, t] {
      for (int i = 0; i < 500; ++i) signer->ReportBandwidth(static_cast<unsigned>(t + 1), 1 + i % 2, 1000);
    });
  }
  for (auto& thread : threads) thread.join();
  // The flush waits for a report on its way; what it leaves behind is too
  // little to be sent, so no report can follow it.
  signer->FlushBandwidthReport();
  const int64 pending = signer->GetPendingBytes();
  EXPECT_LE(pending, RemoteRequestSigner::kMinimumReportBytes);
  // Every byte counted is in exactly one report, or still pending.
  int64 reported = pending;
  for (auto& report : Reports()) {
    size_t start = 0;
    while (start < report.body.size()) {
      const size_t bar = report.body.find('|', start);
      ASSERT_NE(std::string::npos, bar) << report.body;
      const std::string item = report.body.substr(start, bar - start);
      reported += std::stoll(item.substr(item.rfind(',') + 1));
      start = bar + 1;
    }
  }
  EXPECT_EQ(4 * 500 * 1000, reported);
}

// ---- S3 requests signed through the sign server, against the real store -----------------

class RemoteSignerStoreTest : public s3test::S3StoreTest {
 protected:
  void SetUp() override {
    s3test::S3StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(standin::InstallStoreCA());
    UseOptions(kDefaultOptions);
  }
  void TearDown() override {
    RemoteRequestSigner::SetSignServerSuffix(nullptr);
    RemoteRequestSigner::SetBackupSignServerSuffix(nullptr);
    s3test::S3StoreTest::TearDown();
  }

  void Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--ticket", kTicket, "--secret", env_->S3SecretKey()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<standin::StandIn>("signserver.py", args, true);
    ASSERT_TRUE(server_->ok()) << server_->error();
    const std::string port = std::to_string(server_->port());
    RemoteRequestSigner::SetSignServerSuffix((".s3.localhost:" + port).c_str());
    RemoteRequestSigner::SetBackupSignServerSuffix(("-backup.s3.localhost:" + port).c_str());
    signer_ = std::make_unique<RemoteRequestSigner>();
    signer_->SetRandomFunction(&Draw45);
    signer_->SetLoginTicket(kTicket);
    // The service's account: the access key only, the secret stays with the
    // sign server.
    remote_.SetEndpointHost(env_->S3Host().c_str());
    remote_.SetKeys(env_->S3AccessKey().c_str(), "");
    remote_.SetRequestSigner(signer_.get());
    remote_.SetBandwidthReporter(signer_.get());
    remote_.SetBucketID(7);
    remote_.SetBucket(bucketName_.c_str(), true);
  }

  static bool CollectName(bool isPrefix, const char* name, int64, int64, const char*, void* names) {
    if (!isPrefix) static_cast<std::vector<std::string>*>(names)->push_back(name);
    return true;
  }

  std::unique_ptr<standin::StandIn> server_;
  std::unique_ptr<RemoteRequestSigner> signer_;
  S3Request remote_;
};

TEST_F(RemoteSignerStoreTest, StoreAcceptsRemotelySignedRequests) {
  Start();
  const std::string data(1000, 'd');
  s3test::PutString(remote_, "folder/one.txt", data);
  EXPECT_EQ(data, s3test::GetString(remote_, "folder/one.txt").data);
  std::vector<std::string> names;
  remote_.GetObjectListCB("folder/", &CollectName, &names, nullptr, 0, nullptr);
  EXPECT_EQ(std::vector<std::string>{"folder/one.txt"}, names);
  // The store's own view, through a request that holds the secret.
  EXPECT_EQ(data, s3test::GetString(request_, "folder/one.txt").data);

  auto signs = RequestsTo(*server_, "/tambertools/signserver");
  ASSERT_GE(signs.size(), 3u);
  bool listingHadContext = false;
  for (auto& sign : signs) {
    EXPECT_NE(std::string::npos, sign.target.find("&bucketid=7")) << sign.target;
    if (sign.body[0] != '\n') listingHadContext = true;
  }
  EXPECT_TRUE(listingHadContext) << "the listing's path travels as the context";

  // The disk's bytes were counted for its report.
  const std::string body(signer_->GetPendingReportBody());
  EXPECT_NE(std::string::npos, body.find("7,wr,1000|")) << body;
  EXPECT_EQ(0u, body.find("7,rd,")) << body;
}

TEST_F(RemoteSignerStoreTest, RefusedSignatureFailsTheRequestAtOnce) {
  Start({"--sign-status", "403"});
  OVException failure = s3test::ExpectFailure([&] { s3test::PutString(remote_, "refused.txt", "data"); });
  EXPECT_EQ(xRequestSignDenied, failure.GetCode()) << failure.GetChainText();
  EXPECT_EQ(403, failure.GetResultCode());
  EXPECT_EQ(1u, RequestsTo(*server_, "/tambertools/signserver").size()) << "no second attempt";
  EXPECT_EQ(-1, request_.GetLastModifiedTime("refused.txt", nullptr, nullptr));
}

TEST_F(RemoteSignerStoreTest, WrongTicketIsRefused) {
  Start();
  signer_->SetLoginTicket("someone else");
  OVException failure = s3test::ExpectFailure([&] { s3test::GetString(remote_, "any.txt"); });
  EXPECT_EQ(xRequestSignDenied, failure.GetCode()) << failure.GetChainText();
}

// ---- The options document over HTTPS -----------------------------------------------------

class OptionsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OBJECT_STORE(env);
    ASSERT_TRUE(standin::InstallStoreCA());
    optionsFile_ = dir_.file("options.txt");
    testenv::WriteWholeFile(optionsFile_, "<options><signservercount>3</signservercount></options>");
    tls_ = std::make_unique<standin::StandIn>(
        "signserver.py", std::vector<std::string>{"--ticket", kTicket, "--options-file", optionsFile_}, true);
    ASSERT_TRUE(tls_->ok()) << tls_->error();
    plain_ = std::make_unique<standin::StandIn>(
        "signserver.py", std::vector<std::string>{"--ticket", kTicket, "--options-file", optionsFile_}, false);
    ASSERT_TRUE(plain_->ok()) << plain_->error();
  }

  static void UseHTTPTransport(ServerSideSettings& settings) {
    settings.SetTransportFactory(
        [](const char* proxy) -> std::unique_ptr<IOptionsTransport> { return std::make_unique<HTTPOptionsTransport>(proxy); });
  }

  testenv::TempDir dir_;
  std::string optionsFile_;
  std::unique_ptr<standin::StandIn> tls_;
  std::unique_ptr<standin::StandIn> plain_;
};

TEST_F(OptionsTransportTest, LoadsOnlyFromTrustedEndpoints) {
  const std::string tlsPort = std::to_string(tls_->port());
  const std::string plainProxy = "http://" + plain_->host();
  struct Case {
    const char* name;
    std::string endpoint;
    std::string proxy;
    const char* value;
    size_t tlsRequests;
    size_t plainRequests;
  };
  const Case kCases[] = {
      {"HTTPS with a trusted certificate", "https://localhost:" + tlsPort, "", "3", 1, 0},
      {"plain HTTP to this machine", "http://" + plain_->host(), "", "3", 0, 1},
      // The proxy on loopback would forward it: the refusal comes first.
      {"plain HTTP to another host is refused", "http://options.example.com", plainProxy, "20", 0, 0},
      // "localhost:1@" is user information: the request would go to the
      // host after the '@', in the clear.
      {"a loopback name as user information", "http://localhost:1@options.example.com", plainProxy, "20", 0, 0},
      {"a host name the certificate does not name", "https://other.localhost:" + tlsPort, "", "20", 0, 0},
      {"no HTTP address at all", "ftp://localhost:" + tlsPort, "", "20", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t tlsBefore = tls_->Requests().size();
    const size_t plainBefore = plain_->Requests().size();
    ServerSideSettings settings;
    UseHTTPTransport(settings);
    settings.SetEndpoint(c.endpoint.c_str());
    EXPECT_EQ(std::string(c.value),
              std::string(settings.GetSetting("signservercount", "20", c.proxy.empty() ? nullptr : c.proxy.c_str(), -1)));
    EXPECT_EQ(c.tlsRequests, tls_->Requests().size() - tlsBefore);
    EXPECT_EQ(c.plainRequests, plain_->Requests().size() - plainBefore);
  }

  // The proxy route itself works: a refusal above is ours, not the route's.
  TamberHTTP http;
  http.SetProxyServer(plainProxy.c_str());
  HTTPResult result;
  http.MakeGetRequest(result, false, "options.example.com", ServerSideSettings::kOptionsPath, nullptr, 20);
  EXPECT_EQ(200, result.status);
}

TEST_F(OptionsTransportTest, InstalledTransportServesTheProcessWideOptions) {
  ServerSideSettings& settings = ServerSideSettings::Get();
  settings.SetEndpoint(("https://localhost:" + std::to_string(tls_->port())).c_str());
  InstallOptionsTransport();
  settings.LoadSettings(nullptr);
  EXPECT_EQ("3", std::string(settings.GetSetting("signservercount", "20", nullptr, -1)));
  EXPECT_EQ(1u, RequestsTo(*tls_, ServerSideSettings::kOptionsPath).size());

  // Leave the process-wide options as the other tests expect them: never
  // fetched again, and never from the public endpoint.
  settings.SetTransportFactory(nullptr);
  settings.SetEndpoint(ServerSideSettings::kDefaultEndpoint);
  settings.LoadFromText(kDefaultOptions, GetCurrentUnixTime());
}

}  // namespace
