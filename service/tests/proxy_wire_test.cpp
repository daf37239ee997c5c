// The manager proxy against a recording XML-RPC peer (xmlrpc_recorder.py):
// what every operation puts on the wire, how it reads what comes back, and
// what each failure policy makes of a fault, a closed socket and a reply
// without its result.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/block/BackupRecords.h"
#include "backup/block/BackupStats.h"
#include "backup/block/RestoreFileList.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/IOVLogger.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/strings/TamberText.h"
#include "foundation/tests/support/ExpectFailure.h"
#include "manager/OrvaneManagerEvents.h"
#include "manager/tests/support/IgnoringEvents.h"
#include "net/TamberWebServices.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/TXRHTTPTransport.h"
#include "service/proxy/OVManagerProxy.h"
#include "service/tests/support/ProxyTestSupport.h"

namespace {

using proxytest::LastFunction;
using proxytest::Param;
using proxytest::Response;
using proxytest::Serialized;
using proxytest::Value;
using testenv::ExpectFailure;

constexpr int kHandle = 42;

const std::string kNone = Response("");
const std::string kTrue = Response(Param("return", Value("boolean", "1")));
const std::string kThree = Response(Param("return", Value("int", "3")));

std::string TextReturn(const std::string& text) {
  return Response(Param("return", static_cast<const char*>(XMLEncode(text.c_str()))));
}

std::string SettingsText() {
  GlobalConfig config;
  return static_cast<const char*>(TamberConfigFile::SaveConfigToBuffer(&config, 0, false, false));
}

class ProxyWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recorder_.ok()) << "the recorder did not start";
    target_ = std::make_unique<proxytest::TransportTarget>(recorder_.port());
    recorder_.Answer("ManagerRetain", Response(Param("objectHandle", Value("int", std::to_string(kHandle)))));
    recorder_.Answer("ManagerRelease", kNone);
    proxy_ = std::make_unique<OVManagerProxy>(&sink_);
    proxy_->Retain();
    ASSERT_EQ(proxy_->GetObjectHandle(), kHandle);
    recorder_.ClearRequests();
  }
  void TearDown() override {
    proxy_.reset();
    target_.reset();
  }

  proxytest::Recorder recorder_;
  std::unique_ptr<proxytest::TransportTarget> target_;
  IgnoringEvents sink_;
  std::unique_ptr<OVManagerProxy> proxy_;
};

// Every operation: its wire name, its parameters by name and kind in order
// (objectHandle first), and the result read back from the reply.
TEST_F(ProxyWireTest, EveryOperationSendsItsNameAndParametersInOrder) {
  DirectoryList listing;
  listing.AddEntry("letter.txt", false, 12, 1400000000, 0);
  OperationReport report;
  report.AddQueuedEntry(1, "/a/b", 77);
  BackupStats stats;
  const std::string listingReply = Response(Param("return", Serialized(listing)));
  const std::string reportReply = Response(Param("return", Serialized(report)));

  struct Case {
    const char* method;
    std::string params;
    std::string reply;
    std::function<void(OVManagerProxy&)> call;
  };
  const std::vector<Case> cases = {
      {"mgr.LoadConfig", "password:string forceLoadOnProtectedKeyFailure:boolean overrideConfigFilename:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.LoadConfig("pw", true, nullptr)); }},
      {"mgr.SetConfig", "configuration:string", kNone,
       [](OVManagerProxy& p) { p.SetConfig(std::make_unique<GlobalConfig>()); }},
      {"mgr.Reconfigure", "configuration:string", kNone,
       [](OVManagerProxy& p) { p.Reconfigure(std::make_unique<GlobalConfig>()); }},
      {"mgr.SaveConfig", "allowUserInteraction:int", kNone, [](OVManagerProxy& p) { p.SaveConfig(1); }},
      {"mgr.DeleteConfig", "", kNone, [](OVManagerProxy& p) { p.DeleteConfig(); }},
      {"mgr.GetManagerState", "", kThree, [](OVManagerProxy& p) { EXPECT_EQ(p.GetManagerState(), 3); }},
      {"mgr.AddBucket", "configuration:string", kThree,
       [](OVManagerProxy& p) { EXPECT_EQ(p.AddBucket(std::make_unique<BucketConfig>()), 3); }},
      {"mgr.AddBackupJob", "bucketID:int configuration:string", kThree,
       [](OVManagerProxy& p) { EXPECT_EQ(p.AddBackupJob(5, std::make_unique<BackupJobConfig>()), 3); }},
      {"mgr.RemoveBackupJob", "bucketID:int backupJobID:int", kNone, [](OVManagerProxy& p) { p.RemoveBackupJob(5, 6); }},
      {"mgr.RemoveBucket", "bucketID:int", kNone, [](OVManagerProxy& p) { p.RemoveBucket(5); }},
      {"mgr.Login", "firstLogin:boolean", kNone, [](OVManagerProxy& p) { p.Login(true); }},
      {"mgr.Startup", "", kNone, [](OVManagerProxy& p) { p.Startup(); }},
      {"mgr.Shutdown", "", kNone, [](OVManagerProxy& p) { p.Shutdown(); }},
      {"mgr.CopyLastOnlineException", "", Response(Param("exception", "")),
       [](OVManagerProxy& p) {
         std::unique_ptr<OVException> last = p.CopyLastOnlineException();
         ASSERT_NE(last, nullptr);
         EXPECT_EQ(last->GetCode(), 0);
       }},
      {"mgr.GetActiveConfiguration", "", TextReturn(SettingsText()),
       [](OVManagerProxy& p) { EXPECT_NE(p.GetActiveConfiguration(), nullptr); }},
      {"mgr.GetEmptyConfiguration", "", TextReturn(SettingsText()),
       [](OVManagerProxy& p) { EXPECT_NE(p.GetEmptyConfiguration(), nullptr); }},
      {"mgr.FlushLogs", "", kNone, [](OVManagerProxy& p) { p.FlushLogs(); }},
      {"mgr.GetLastBackupLogEntry", "lastModifiedTime:int", Response(Param("lastModifiedTime", Value("int", "99"))),
       [](OVManagerProxy& p) {
         int modified = 7;
         EXPECT_EQ(p.GetLastBackupLogEntry(modified), nullptr);
         EXPECT_EQ(modified, 99);
       }},
      {"mgr.GetActiveOperationReport", "bucketID:int", reportReply,
       [](OVManagerProxy& p) { EXPECT_EQ(p.GetActiveOperationReport(5)->GetCount(), 1); }},
      {"mgr.GetPendingOperationReport", "bucketID:int", reportReply,
       [](OVManagerProxy& p) { EXPECT_EQ(p.GetPendingOperationReport(5)->GetCount(), 1); }},
      {"mgr.CancelActiveOperation", "bucketID:int operationID:int", kNone,
       [](OVManagerProxy& p) { p.CancelActiveOperation(5, -1); }},
      {"mgr.CancelQueuedOperations", "bucketID:int", kNone, [](OVManagerProxy& p) { p.CancelQueuedOperations(5); }},
      {"mgr.ExpireClearCache", "bucketID:int cacheType:int clear:boolean", kNone,
       [](OVManagerProxy& p) { p.ExpireClearCache(5, 2, true); }},
      {"mgr.RunBackup", "bucketID:int backupJobID:int", kNone, [](OVManagerProxy& p) { p.RunBackup(5, 6); }},
      {"mgr.CancelBackupRestore", "bucketID:int backupJobID:int", kNone,
       [](OVManagerProxy& p) { p.CancelBackupRestore(5, 6); }},
      {"mgr.RunConsistencyCheck", "bucketID:int", kNone, [](OVManagerProxy& p) { p.RunConsistencyCheck(5); }},
      {"mgr.GetDirectoryListing", "bucketID:int path:string", listingReply,
       [](OVManagerProxy& p) { EXPECT_EQ(p.GetDirectoryListing(5, "/docs")->GetCount(), 1); }},
      {"mgr.GetBackupVaultList", "bucketID:int",
       TextReturn("<backupVaultList><backupVaultInfo backupGUID='g1' computerName='pc' timeStamp='12x' />"
                  "<backupVaultInfo /></backupVaultList>"),
       [](OVManagerProxy& p) {
         std::unique_ptr<BackupVaultInfoList> vaults = p.GetBackupVaultList(5);
         ASSERT_EQ(vaults->GetCount(), 2);
         BackupVaultInfo* first = vaults->GetHead();
         EXPECT_STREQ(first->backupGUID, "g1");
         EXPECT_STREQ(first->computerName, "pc");
         EXPECT_EQ(first->timeStamp, 12);
       }},
      {"mgr.GetBackupList", "bucketID:int backupGUID:string",
       TextReturn("<backupList><backupInfo backupID='4' startTime='1400000000' /></backupList>"),
       [](OVManagerProxy& p) {
         std::unique_ptr<BackupInfoList> backups = p.GetBackupList(5, "g1");
         ASSERT_EQ(backups->GetCount(), 1);
         EXPECT_EQ(backups->GetHead()->backupID, 4);
         EXPECT_EQ(backups->GetHead()->startTime, 1400000000);
       }},
      {"mgr.OpenBackupVaultForRestore", "bucketID:int backupGUID:string openIfNotPresent:boolean", kThree,
       [](OVManagerProxy& p) { EXPECT_EQ(p.OpenBackupVaultForRestore(5, "g1", true), 3); }},
      {"mgr.GetBackupDirectoryListing",
       "bucketID:int backupGUID:string backupID:int path:string includeDirectories:boolean includeFiles:boolean",
       listingReply,
       [](OVManagerProxy& p) { EXPECT_EQ(p.GetBackupDirectoryListing(5, "g1", 4, "/", true, false)->GetCount(), 1); }},
      {"mgr.GetBackupDirectorySize", "bucketID:int backupGUID:string backupID:int path:string includeSubdirs:boolean",
       Response(Param("fileCount", Value("int", "8")) + Param("totalSize", Value("string", "_i8:5000000000"))),
       [](OVManagerProxy& p) {
         int count = 0;
         int64 size = 0;
         p.GetBackupDirectorySize(5, "g1", 4, "/", true, count, size);
         EXPECT_EQ(count, 8);
         EXPECT_EQ(size, 5000000000LL);
       }},
      {"mgr.GetSnapshotDirectoryListing", "bucketID:int path:string snapshotTime:int64", listingReply,
       [](OVManagerProxy& p) { EXPECT_EQ(p.GetSnapshotDirectoryListing(5, "/", 1400000000)->GetCount(), 1); }},
      {"mgr.StartBlockRestore", "bucketID:int backupGUID:string rfList:restoreFileList", kNone,
       [](OVManagerProxy& p) { p.StartBlockBackupRestore(5, "g1", std::make_unique<RestoreFileList>()); }},
      {"mgr.StartLegacyRestore", "bucketID:int rfList:restoreFileList", kNone,
       [](OVManagerProxy& p) { p.StartLegacyRestore(5, std::make_unique<RestoreFileList>()); }},
      {"mgr.StartBackupSearch", "bucketID:int backupJobID:int notifyParam:int", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.StartBackupSearch(5, 6, 7)); }},
      {"mgr.StartBackupCleanup", "list:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.StartBackupCleanup(std::make_unique<DeletedFileList>(5, 6))); }},
      {"mgr.StartBackupGarbageCollection", "bucketID:int", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.StartBackupGarbageCollection(5)); }},
      {"mgr.StartBackupOptimization", "bucketID:int", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.StartBackupOptimization(5)); }},
      {"mgr.GetNextBackupJobInfo", "",
       Response(Param("time", Value("int", "1500000000")) + Param("name", "nightly") +
                Param("return", Value("boolean", "1"))),
       [](OVManagerProxy& p) {
         int64 time = 0;
         CStr name;
         EXPECT_TRUE(p.GetNextBackupJobInfo(&time, name));
         EXPECT_EQ(time, 1500000000);
         EXPECT_STREQ(name, "nightly");
       }},
      {"mgr.RestartKeyManagerForBucketByID", "bucketID:int", kNone,
       [](OVManagerProxy& p) { p.RestartKeyManagerForBucketByID(5); }},
      {"mgr.StartDrives", "", kNone, [](OVManagerProxy& p) { p.StartDrives(); }},
      {"mgr.ShutdownDrives", "", kNone, [](OVManagerProxy& p) { p.ShutdownDrives(); }},
      {"mgr.RemapDrive", "bucketID:int", kNone, [](OVManagerProxy& p) { p.RemapDrive(5); }},
      {"mgr.EnableAllBackups", "enable:boolean", kNone, [](OVManagerProxy& p) { p.EnableAllBackups(false); }},
      {"mgr.IsAllBackupsEnabled", "", kTrue, [](OVManagerProxy& p) { EXPECT_TRUE(p.IsAllBackupsEnabled()); }},
      {"mgr.EnableSync", "enable:boolean", kNone, [](OVManagerProxy& p) { p.EnableSync(true); }},
      {"mgr.IsSyncEnabled", "", kTrue, [](OVManagerProxy& p) { EXPECT_TRUE(p.IsSyncEnabled()); }},
      {"mgr.IsActive", "", kTrue, [](OVManagerProxy& p) { EXPECT_TRUE(p.IsActive()); }},
      {"mgr.IsConfigured", "", kTrue, [](OVManagerProxy& p) { EXPECT_TRUE(p.IsConfigured()); }},
      {"mgr.UpgradeBucket",
       "bucketID:int name:string highSecurity:boolean password:string encryptFilenames:boolean delete:boolean", kNone,
       [](OVManagerProxy& p) { p.UpgradeBucket(5, "disk", true, "pw", false, true); }},
      {"mgr.GetPlatform", "", kThree, [](OVManagerProxy& p) { EXPECT_EQ(p.GetPlatform(), 3); }},
      {"mgr.GetWindowsVersion", "", kThree, [](OVManagerProxy& p) { EXPECT_EQ(p.GetWindowsVersion(), 3); }},
      {"mgr.GetMacVersion", "", kThree, [](OVManagerProxy& p) { EXPECT_EQ(p.GetMacVersion(), 3); }},
      {"mgr.GetAvailableDrives", "", kThree, [](OVManagerProxy& p) { EXPECT_EQ(p.GetAvailableDrives(), 3); }},
      {"mgr.NetAddConnection", "path:string username:string password:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.NetAddConnection("\\\\s\\x", "u", "p")); }},
      {"mgr.NetCancelConnection", "path:string", kThree,
       [](OVManagerProxy& p) { EXPECT_EQ(p.NetCancelConnection("\\\\s\\x"), 3); }},
      {"mgr.ImpersonateNetworkUser", "username:string password:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.ImpersonateNetworkUser("u", "p")); }},
      {"mgr.kMMgrRevertNetworkUserToSelf", "", kNone, [](OVManagerProxy& p) { p.RevertNetworkUserToSelf(); }},
      {"mgr.DirectoryExistsUTF8", "path:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.DirectoryExistsUTF8("/tmp")); }},
      {"mgr.IsDirectoryWriteableUTF8", "path:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.IsDirectoryWriteableUTF8("/tmp")); }},
      {"mgr.HasBackupPrivilege", "", kTrue, [](OVManagerProxy& p) { EXPECT_TRUE(p.HasBackupPrivilege()); }},
      {"mgr.TestLorvexConnection", "", kTrue, [](OVManagerProxy& p) { EXPECT_TRUE(p.TestLorvexConnection()); }},
      {"mgr.GetLocalDirectoryListing", "path:string includeFiles:boolean", listingReply,
       [](OVManagerProxy& p) { EXPECT_EQ(p.GetLocalDirectoryListing("/tmp", true)->GetCount(), 1); }},
      {"mgr.CreateLocalDirectory", "path:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.CreateLocalDirectory("/tmp/x")); }},
      {"mgr.GetWebAccessURLByBucketID", "bucketID:int", Response(Param("return", "http://127.0.0.1:8080/")),
       [](OVManagerProxy& p) { EXPECT_STREQ(p.GetWebAccessURLByBucketID(5), "http://127.0.0.1:8080/"); }},
      {"mgr.RunSingleOnlineCheck", "configuration:string",
       Response(Param("return", Value("boolean", "1")) + Param("lastException", "")),
       [](OVManagerProxy& p) {
         std::unique_ptr<OVException> last(new OVException(5));
         EXPECT_TRUE(p.RunSingleOnlineCheck("packed", &last));
         EXPECT_EQ(last, nullptr);
       }},
      {"mgr.IsOnline", "useCache:boolean", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.IsOnline(true, nullptr)); }},
      {"mgr.UpdateNetworkDrives", "", kNone, [](OVManagerProxy& p) { p.UpdateNetworkDrives(); }},
      {"mgr.CheckAmazonS3Credentials", "accessKey:string secretKey:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.CheckAmazonS3Credentials("a", "s")); }},
      {"mgr.CheckBucketPassword", "configuration:string password:string", kTrue,
       [](OVManagerProxy& p) {
         BucketConfig bucket;
         EXPECT_TRUE(p.CheckBucketPassword(bucket, "pw"));
       }},
      {"mgr.CreateBucket", "bucketType:int accountType:int name:string location:int accessKey:string",
       TextReturn("<document><BucketConfig><bucketName>made</bucketName></BucketConfig></document>"),
       [](OVManagerProxy& p) {
         std::unique_ptr<BucketConfig> made = p.CreateBucket(1, 2, "made", 0, "key");
         ASSERT_NE(made, nullptr);
         EXPECT_STREQ(made->bucketName.GetValue(), "made");
       }},
      {"mgr.ChangeBucketPassword", "bucketID:int encryptFilenames:boolean", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.ChangeBucketPassword(5, nullptr, nullptr, true, nullptr)); }},
      {"mgr.ChangeBucketPassword",
       "bucketID:int oldPassword:string password:string encryptFilenames:boolean legacyKeys:array", kTrue,
       [](OVManagerProxy& p) {
         TamberStringArray keys(50, 25);
         keys.Add("k1");
         EXPECT_TRUE(p.ChangeBucketPassword(5, "old", "new", false, &keys));
       }},
      {"mgr.GetBucketList", "", TextReturn("<list><foundBucketInfo displayName='one' /><x /></list>"),
       [](OVManagerProxy& p) {
         std::unique_ptr<FoundBucketInfoList> found = p.GetBucketList();
         ASSERT_EQ(found->GetCount(), 2);
         EXPECT_STREQ(found->GetHead()->displayName, "one");
       }},
      {"mgr.DeleteBucket", "accountType:int name:string accessKey:string", kNone,
       [](OVManagerProxy& p) { p.DeleteBucket(2, "gone", "key"); }},
      {"mgr.DeleteBackupVault", "bucketID:int backupGUID:string", kNone,
       [](OVManagerProxy& p) { p.DeleteBackupVault(5, "g1"); }},
      {"mgr.CreateBackupVault", "bucketID:int", kNone, [](OVManagerProxy& p) { p.CreateBackupVault(5); }},
      {"mgr.AsyncQueryBackupStats", "bucketID:int backupGUID:string startNewQuery:boolean",
       Response(Param("stats", "<struct></struct>") + Param("return", Value("boolean", "1"))),
       [](OVManagerProxy& p) {
         BackupStats into;
         EXPECT_TRUE(p.AsyncQueryBackupStats(5, "g1", true, into));
       }},
      {"mgr.UpdateSubAccount", "password:string", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.UpdateSubAccount("pw")); }},
      {"mgr.IsSubAccountPasswordUpdatable", "", kTrue,
       [](OVManagerProxy& p) { EXPECT_TRUE(p.IsSubAccountPasswordUpdatable()); }},
      {"mgr.BackupConfig", "", kNone, [](OVManagerProxy& p) { p.BackupConfig(); }},
      {"mgr.IsConfigured", "", kTrue, [](OVManagerProxy& p) { EXPECT_TRUE(p.IsServiceConfigured()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    recorder_.ClearRequests();
    recorder_.Answer("default", c.reply);
    try {
      c.call(*proxy_);
    } catch (OVException& e) {
      ADD_FAILURE() << "threw " << e.GetCode() << " " << static_cast<const char*>(e.GetErrorDetails());
    }
    const std::vector<proxytest::Recorded> sent = recorder_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    const std::vector<proxytest::SentParam> params = proxytest::ParamsOf(sent[0].body);
    ASSERT_FALSE(params.empty());
    EXPECT_EQ(params[0].name, "objectHandle");
    EXPECT_EQ(params[0].kind, "int");
    EXPECT_EQ(params[0].text, std::to_string(kHandle));
    const std::vector<proxytest::SentParam> rest(params.begin() + 1, params.end());
    EXPECT_EQ(proxytest::Describe(rest), c.params);
  }
}

// The calls that name no manager: "GetEvents" names it by its own parameter,
// "ManagerRelease" by none; both carry no "objectHandle". The service's
// token travels as Basic credentials.
TEST_F(ProxyWireTest, EntryCallsCarryNoObjectHandleAndTheTokenTravelsAsBasicCredentials) {
  recorder_.Answer("GetEvents", Response(Param("events", "")));
  int64 modified = 1234567890123LL;
  EXPECT_FALSE(proxy_->PollForEvents(&modified, nullptr));
  proxy_.reset();
  const std::vector<proxytest::Recorded> sent = recorder_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GetEvents");
  EXPECT_EQ(proxytest::Describe(proxytest::ParamsOf(sent[0].body)),
            "optionalManagerHandle:int lastLoggerModifiedTime:int64");
  EXPECT_NE(sent[0].body.find("_i8:1234567890123"), std::string::npos) << sent[0].body;
  EXPECT_EQ(sent[1].method, "ManagerRelease");
  EXPECT_EQ(proxytest::Describe(proxytest::ParamsOf(sent[1].body)), "");
  const std::string credentials = "orvane:" + target_->token();
  EXPECT_EQ(sent[0].authorization,
            "Basic " + std::string(static_cast<const char*>(
                           Base64EncodeToCStr(credentials.c_str(), static_cast<int>(credentials.size()), '=', '+', '/'))));
}

// What each policy makes of a fault of the service, a socket closed without
// an answer and an answer without its result.
TEST_F(ProxyWireTest, FailurePoliciesTurnFaultsClosedSocketsAndMissingResultsIntoTheirOutcomes) {
  OVException refusal(xBadObjectHandle, "ObjectTable.cpp", 12, "TXRDispatcher::Lookup", "xBadObjectHandle",
                      static_cast<const OVException*>(nullptr), "revoked");
  enum Fault { kFault, kClosed, kMissing };
  const std::string answers[] = {proxytest::FaultResponse(refusal), "CLOSE", Response("")};
  const char* faultNames[] = {"a fault", "a closed socket", "no result"};
  // expected: "" returns normally (and check() holds); a number: that code
  // is thrown, with "OVManagerProxy::<op>" last when located.
  struct Case {
    const char* operation;
    std::function<bool(OVManagerProxy&)> call;  // true when the result is the default
    int thrown[3];
    bool located;
  };
  const std::vector<Case> cases = {
      {"IsSyncEnabled", [](OVManagerProxy& p) { return p.IsSyncEnabled(); }, {0, 0, 0}, false},
      {"IsAllBackupsEnabled", [](OVManagerProxy& p) { return p.IsAllBackupsEnabled(); }, {0, 0, 0}, false},
      {"IsConfigured", [](OVManagerProxy& p) { return !p.IsConfigured(); }, {0, 0, 0}, false},
      {"GetPlatform", [](OVManagerProxy& p) { return p.GetPlatform() == 0; }, {0, 0, 0}, false},
      {"GetWindowsVersion", [](OVManagerProxy& p) { return p.GetWindowsVersion() == 0; }, {0, 0, 0}, false},
      {"GetManagerState", [](OVManagerProxy& p) { return p.GetManagerState() == 0; }, {0, 0, 0}, false},
      {"GetActiveOperationReport",
       [](OVManagerProxy& p) {
         std::unique_ptr<OperationReport> r = p.GetActiveOperationReport(5);
         return r != nullptr && r->GetCount() == 0;
       },
       {0, 0, 0}, false},
      {"GetPendingOperationReport",
       [](OVManagerProxy& p) {
         std::unique_ptr<OperationReport> r = p.GetPendingOperationReport(5);
         return r != nullptr && r->GetCount() == 0;
       },
       {0, 0, 0}, false},
      {"GetNextBackupJobInfo",
       [](OVManagerProxy& p) {
         int64 time = 11;
         CStr name("kept");
         return !p.GetNextBackupJobInfo(&time, name) && time == 11 && name.Equals("kept");
       },
       {0, 0, 0}, false},
      {"AddBackupJob", [](OVManagerProxy& p) { return p.AddBackupJob(5, std::make_unique<BackupJobConfig>()) == 0; },
       {0, 0, 0}, false},
      {"RunBackup", [](OVManagerProxy& p) { return p.RunBackup(5, 6), true; }, {0, xServiceTransport, 0}, true},
      {"SetConfig", [](OVManagerProxy& p) { return p.SetConfig(std::make_unique<GlobalConfig>()), true; },
       {0, xServiceTransport, 0}, true},
      {"Login", [](OVManagerProxy& p) { return p.Login(false), true; }, {xBadObjectHandle, xServiceTransport, 0}, true},
      {"IsActive", [](OVManagerProxy& p) { return p.IsActive(), true; },
       {xBadObjectHandle, xServiceTransport, xXMLParseFailed}, false},
      {"CheckAmazonS3Credentials", [](OVManagerProxy& p) { return p.CheckAmazonS3Credentials("a", "s"), true; },
       {xBadObjectHandle, xServiceTransport, xXMLParseFailed}, true},
      {"RunSingleOnlineCheck",
       [](OVManagerProxy& p) {
         std::unique_ptr<OVException> last;
         return !p.RunSingleOnlineCheck("packed", &last) && last != nullptr && last->GetCode() != 0;
       },
       {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    for (int f = kFault; f <= kMissing; ++f) {
      SCOPED_TRACE(std::string(c.operation) + " with " + faultNames[f]);
      recorder_.Answer("default", answers[f]);
      if (c.thrown[f] == 0) {
        bool isDefault = false;
        try {
          isDefault = c.call(*proxy_);
        } catch (OVException& e) {
          ADD_FAILURE() << "threw " << e.GetCode() << " " << static_cast<const char*>(e.GetErrorDetails());
        }
        EXPECT_TRUE(isDefault);
        continue;
      }
      const OVException e = ExpectFailure([&] { c.call(*proxy_); });
      EXPECT_EQ(e.GetCode(), c.thrown[f]);
      if (c.located) {
        EXPECT_EQ(LastFunction(e), std::string("OVManagerProxy::") + c.operation);
      } else {
        EXPECT_NE(LastFunction(e), std::string("OVManagerProxy::") + c.operation);
      }
    }
  }
  // A reply without "return" is no failure for the operations that look first.
  recorder_.Answer("default", Response(""));
  EXPECT_EQ(proxy_->GetPlatform(), 0);
}

// A call in flight keeps the transport it took while the slot is emptied or
// given another transport; it completes on it.
TEST_F(ProxyWireTest, CallInFlightKeepsItsTransportThroughResetAndReplacement) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "reset");
    recorder_.ClearRequests();
    recorder_.Answer("default", "HOLD");
    recorder_.AnswerHeld("default", kTrue);
    std::atomic<int> answer{-1};
    std::thread caller([&] {
      try {
        answer = proxy_->IsActive() ? 1 : 0;
      } catch (OVException&) {
        answer = 2;
      }
    });
    ASSERT_TRUE(servicetest::WaitUntil([&] { return !recorder_.Requests().empty(); }, 60));
    if (replace) {
      SetTransport(std::make_shared<TXRHTTPTransport>("127.0.0.1", recorder_.port(), "/xmlrpc"));
    } else {
      ResetTransport();
    }
    recorder_.Release();
    caller.join();
    EXPECT_EQ(answer.load(), 1);
    SetTransportAddress("127.0.0.1", recorder_.port());
    recorder_.Forget("default");
  }
}

}  // namespace
