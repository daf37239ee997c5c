// The "mgr." methods: one handler per method that reads the call's named
// parameters, calls one manager operation and writes the named results.
// A method whose operation the manager does not have yet answers 114 "Not
// implemented".
#include <memory>

#include "backup/block/BackupStats.h"
#include "backup/block/RestoreFileList.h"
#include "backup/selection/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/IOVLogger.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "config/TamberLogger.h"
#include "disk/DirectoryList.h"
#include "disk/OperationReport.h"
#include "foundation/errors/OVException.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/system/TamberUsers.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/OrvaneManager.h"
#include "net/TamberWebServices.h"
#include "net/TamberOnlineCheck.h"
#include "rpc/TXRException.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "rpc/TXRStruct.h"
#include "rpc/TXRValue.h"

namespace {

using Call = TXRMethodCall;
using Response = TXRMethodResponse;

// A settings text ("configuration") as a new configuration record.
GlobalConfig* ReadSettingsText(Call* call) {
  CStr text = call->GetParamString("configuration");
  // Owned here until the whole text has been read, so a parse that fails or throws frees the
  // half-filled record.
  auto config = std::make_unique<GlobalConfig>();
  if (!TamberConfigFile::LoadConfigFromBuffer(text, config.get(), "", true, 0)) {
    OV_THROW(xXMLParseFailed, "Error parsing configuration");
  }
  // From here on the caller owns the record. Both callers pass it straight to the manager and do
  // not free it themselves.
  return config.release();
}

// Parses text as XML and loads one Record from the root element, with the key for its protected
// fields. It returns a record the caller owns, or throws: xXMLParseFailed when the text is not
// XML, xInvalidSettingsData when no record was found in it. It does not return null, so callers
// need no test. The flags go to LoadFromXML unchanged; the two Add methods pass 1, the password
// check 0.
template <class Record>
Record* ReadRecordDocument(const CStr& text, const CStr& key, int flags) {
  TXMLDocument document;
  // Parse reports success as exactly 1, so any other number counts as a failure.
  if (document.Parse(text, true) != 1) OV_THROW(xXMLParseFailed, document.GetErrorString());
  auto record = std::make_unique<Record>();
  int loaded = 0;
  try {
    loaded = record->LoadFromXML(document.GetRoot(), key, flags);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  // A text without the record's element would otherwise add a record of
  // defaults (an empty "My Backup" job) and answer success.
  if (loaded == 0) {
    OV_THROW_FORMAT(xInvalidSettingsData, "The configuration holds no %s record",
                    static_cast<const char*>(record->GetName()));
  }
  return record.release();
}

// Takes ownership of exception and frees it. The parameter is written in either case, as empty
// text when there is no exception, so the caller can tell "no error" from the text alone.
void WriteException(Response* response, const char* name, OVException* exception) {
  std::unique_ptr<OVException> owned(exception);
  // The text ToXML returns is a temporary that lives to the end of this statement, long enough for
  // AddParam to read it. Keeping the char pointer in a variable for a later statement would leave
  // it dangling.
  response->AddParam(name, owned != nullptr ? static_cast<const char*>(TXRException::ToXML(*owned)) : "");
}

// ---- Configuration ----

void MgrLoadConfig(OrvaneManager* m, Call* call, Response* response) {
  // The handlers read parameters by name, so the order of the reads need not match the operation's
  // argument order: here the file name is read first and passed last.
  const CStr file = call->GetParamString("overrideConfigFilename");
  const CStr password = call->GetParamString("password");
  const bool force = call->GetParamBool("forceLoadOnProtectedKeyFailure");
  response->AddParamBool("return", m->LoadConfig(password, force, file));
}

// Like the other handlers that leave the response unnamed, this one writes no result: a failure
// can leave it only as an exception, for instance the one ReadSettingsText throws on unreadable
// text.
void MgrSetConfig(OrvaneManager* m, Call* call, Response*) { m->SetConfig(ReadSettingsText(call)); }
void MgrReconfigure(OrvaneManager* m, Call* call, Response*) { m->Reconfigure(ReadSettingsText(call)); }
void MgrSaveConfig(OrvaneManager* m, Call* call, Response*) { m->SaveConfig(call->GetParamInt("allowUserInteraction")); }
void MgrDeleteConfig(OrvaneManager* m, Call*, Response*) { m->DeleteConfig(); }
void MgrBackupConfig(OrvaneManager* m, Call*, Response*) { m->BackupConfig(); }

// Takes the configuration by value and so frees it once the text is made. Both configuration
// getters end here, which keeps their output in one format.
void WriteSettingsText(Response* response, std::unique_ptr<GlobalConfig> config) {
  response->AddParam("return", TamberConfigFile::SaveConfigToBuffer(config.get(), 0, false, false));
}

void MgrGetActiveConfiguration(OrvaneManager* m, Call*, Response* response) {
  WriteSettingsText(response, m->GetActiveConfiguration());
}

void MgrGetEmptyConfiguration(OrvaneManager* m, Call*, Response* response) {
  WriteSettingsText(response, m->GetEmptyConfiguration());
}

// The key is fetched under the manager's lock, but the text is parsed after that lock is released,
// so a long document does not hold up other calls. The finished record is handed to AddBucket and
// not freed here.
void MgrAddBucket(OrvaneManager* m, Call* call, Response* response) {
  BucketConfig* record = ReadRecordDocument<BucketConfig>(call->GetParamString("configuration"),
                                                           m->GetConfigurationKey(), 1);
  response->AddParamInt("return", m->AddBucket(record));
}

void MgrAddBackupJob(OrvaneManager* m, Call* call, Response* response) {
  // Read before the record exists: nothing is left to fail between building the record and handing
  // it to AddBackupJob, so the bare pointer cannot be lost on the way.
  const int bucketID = call->GetParamInt("bucketID");
  BackupJobConfig* record = ReadRecordDocument<BackupJobConfig>(call->GetParamString("configuration"),
                                                                m->GetConfigurationKey(), 1);
  response->AddParamInt("return", m->AddBackupJob(bucketID, record));
}

void MgrRemoveBackupJob(OrvaneManager* m, Call* call, Response*) {
  // Reading one parameter into a local first fixes the order of the two reads; C++ leaves the
  // order open when both stand in one argument list.
  const int backupJobID = call->GetParamInt("backupJobID");
  m->RemoveBackupJob(call->GetParamInt("bucketID"), backupJobID);
}

void MgrRemoveBucket(OrvaneManager* m, Call* call, Response*) { m->RemoveBucket(call->GetParamInt("bucketID")); }
void MgrEnableSync(OrvaneManager* m, Call* call, Response*) { m->EnableSync(call->GetParamBool("enable")); }
void MgrIsSyncEnabled(OrvaneManager* m, Call*, Response* response) { response->AddParamBool("return", m->IsSyncEnabled()); }

// ---- Local server and drives ----

void MgrStartDrives(OrvaneManager* m, Call*, Response*) { m->StartDrives(); }
void MgrShutdownDrives(OrvaneManager* m, Call*, Response*) { m->ShutdownDrives(); }
void MgrRemapDrive(OrvaneManager* m, Call* call, Response*) { m->RemapDrive(call->GetParamInt("bucketID")); }
void MgrUpdateNetworkDrives(OrvaneManager* m, Call*, Response*) { m->UpdateNetworkDrives(); }
// Asks a static method, so the answer does not depend on the manager's state, and the manager
// argument stays unnamed.
void MgrGetAvailableDrives(OrvaneManager*, Call*, Response* r) {
  r->AddParamInt("return", OrvaneManager::GetAvailableDrives());
}

// No shares are connected and no account is logged on to here: the calls
// answer as a failed connection and a failed logon do.
void MgrNetAddConnection(OrvaneManager*, Call* call, Response* r) {
  const CStr password = call->GetParamString("password");
  const CStr user = call->GetParamString("username");
  const CStr path = call->GetParamString("path");
  // ConnectNetworkShare returns a code in which 0 means connected; the caller gets that as true
  // and every other code as false.
  r->AddParamBool("return", ConnectNetworkShare(path, user, password, true) == 0);
}
void MgrNetCancelConnection(OrvaneManager*, Call* call, Response* r) {
  // Here the code goes out as the number it is, not as a bool as in MgrNetAddConnection.
  r->AddParamInt("return", DisconnectNetworkShare(call->GetParamString("path")));
}
void MgrImpersonateNetworkUser(OrvaneManager*, Call* call, Response* r) {
  const CStr password = call->GetParamString("password");
  const CStr user = call->GetParamString("username");
  r->AddParamBool("return", ImpersonateUser(user, password));
}
// Empty because no logon has taken place that would need undoing. Names are matched byte for byte,
// so a caller reaches this only under the name in kEntries, "mgr.kMMgrRevertNetworkUserToSelf".
void MgrRevertNetworkUserToSelf(OrvaneManager*, Call*, Response*) {}

// ---- Life cycle, login, state ----

void MgrLogin(OrvaneManager* m, Call* call, Response*) { m->Login(call->GetParamBool("firstLogin")); }
void MgrStartup(OrvaneManager* m, Call*, Response*) { m->Startup(); }
void MgrShutdown(OrvaneManager* m, Call*, Response*) { m->Shutdown(); }
void MgrGetManagerState(OrvaneManager* m, Call*, Response* r) { r->AddParamInt("return", m->GetManagerState()); }
void MgrIsConfigured(OrvaneManager* m, Call*, Response* r) { r->AddParamBool("return", m->IsConfigured()); }
void MgrIsActive(OrvaneManager* m, Call*, Response* r) { r->AddParamBool("return", m->IsActive()); }
void MgrGetPlatform(OrvaneManager*, Call*, Response* r) { r->AddParamInt("return", OrvaneManager::GetPlatform()); }
void MgrGetWindowsVersion(OrvaneManager*, Call*, Response* r) {
  r->AddParamInt("return", OrvaneManager::GetWindowsVersion());
}
void MgrGetMacVersion(OrvaneManager*, Call*, Response* r) { r->AddParamInt("return", OrvaneManager::GetMacVersion()); }
void MgrHasBackupPrivilege(OrvaneManager*, Call*, Response* r) {
  r->AddParamBool("return", OrvaneManager::HasBackupPrivilege());
}

void MgrCopyLastOnlineException(OrvaneManager*, Call*, Response* response) {
  // WriteException frees what it is given, so GetLastError has to hand out an exception that
  // belongs to its caller, not the one the checker keeps.
  WriteException(response, "exception", TamberOnlineCheck::Instance().GetLastError());
}

void MgrRunSingleOnlineCheck(OrvaneManager*, Call* call, Response* response) {
  OVException* failure = nullptr;
  // An empty "configuration" is turned into null by RunSingleOnlineCheck, so leaving the proxy
  // text blank means testing without a packed proxy.
  const bool online = OrvaneManager::RunSingleOnlineCheck(call->GetParamString("configuration"), &failure);
  response->AddParamBool("return", online);
  // Runs for a successful check too: failure is then normally still null, and "lastException" goes
  // out as empty text.
  WriteException(response, "lastException", failure);
}

void MgrIsOnline(OrvaneManager*, Call* call, Response* response) {
  OVException* failure = nullptr;
  // Unlike mgr.RunSingleOnlineCheck, this asks the shared checker and lets the caller choose
  // whether a cached answer will do.
  const bool online = TamberOnlineCheck::Instance().CheckOnline(call->GetParamBool("useCache"), &failure);
  response->AddParamBool("return", online);
  WriteException(response, "lastException", failure);
}

// ---- Online-disk administration ----

void MgrCreateBucket(OrvaneManager* m, Call* call, Response* response) {
  const CStr accessKey = call->GetParamString("accessKey");
  const CStr name = call->GetParamString("name");
  const int location = call->GetParamInt("location");
  const int accountType = call->GetParamInt("accountType");
  // CreateBucket returns a record that this handler owns; it is needed only until its XML text has
  // been written.
  std::unique_ptr<BucketConfig> record(
      m->CreateBucket(call->GetParamInt("bucketType"), accountType, name, location, accessKey));
  // No record means a response without any "return" parameter, so a caller has to check that it is
  // there before reading it.
  if (record == nullptr) return;
  TXMLDocument document;
  TXMLElement* root = document.AddElement(nullptr, "BucketConfig", nullptr, nullptr);
  record->SaveToXML(root, "BucketConfig");
  response->AddParam("return", document.WriteToString());
}

// The list belongs to this handler and is freed on return; the response carries only its
// serialized text.
void MgrGetBucketList(OrvaneManager* m, Call*, Response* response) {
  std::unique_ptr<FoundBucketInfoList> list(m->GetBucketList());
  response->AddParam("return", OrvaneManager::SerializeBucketList("bucketList", *list));
}

void MgrCheckBucketPassword(OrvaneManager* m, Call* call, Response* response) {
  // The record stays owned here, unlike in MgrAddBucket: the check only looks at it through a
  // reference, and it is freed whether the check answers or throws.
  std::unique_ptr<BucketConfig> record(ReadRecordDocument<BucketConfig>(call->GetParamString("configuration"),
                                                                        m->GetConfigurationKey(), 0));
  const CStr password = call->GetParamString("password");
  try {
    response->AddParamBool("return", m->CheckBucketPassword(*record, password));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Absent optional texts and lists reach the operation as null, which is
// not the same as empty: no new password keeps the key file's protection.
void MgrChangeBucketPassword(OrvaneManager* m, Call* call, Response* response) {
  // Each of these three pointers records whether its parameter was sent. A call with "password"
  // set to "" passes a pointer to an empty text; a call without "password" passes null.
  std::unique_ptr<TamberStringArray> legacyKeys;
  if (call->ContainsParam("legacyKeys")) {
    legacyKeys = std::make_unique<TamberStringArray>(50, 25);
    // GetParamValue returns an object the caller must free; the strings are read out into
    // legacyKeys before that happens.
    std::unique_ptr<TXRValue> value(call->GetParamValue("legacyKeys"));
    value->ToStringArray(*legacyKeys);
  }
  std::unique_ptr<CStr> password;
  if (call->ContainsParam("password")) password = std::make_unique<CStr>(call->GetParamString("password"));
  std::unique_ptr<CStr> oldPassword;
  if (call->ContainsParam("oldPassword")) oldPassword = std::make_unique<CStr>(call->GetParamString("oldPassword"));
  const bool encryptFilenames = call->GetParamBool("encryptFilenames");
  const int bucketID = call->GetParamInt("bucketID");
  // The char pointers lead into the local strings above, so they are valid only until this handler
  // returns. ChangeBucketPassword must copy whatever it wants to keep for longer.
  response->AddParamBool(
      "return", m->ChangeBucketPassword(bucketID, oldPassword != nullptr ? static_cast<const char*>(*oldPassword) : nullptr,
                                        password != nullptr ? static_cast<const char*>(*password) : nullptr,
                                        encryptFilenames, legacyKeys.get()));
}

// Names the disk by account type, name and access key, where mgr.RemoveBucket takes a bucketID.
// Name and key are both texts, so swapping them in the call would still compile.
void MgrDeleteBucket(OrvaneManager* m, Call* call, Response*) {
  const CStr accessKey = call->GetParamString("accessKey");
  const CStr name = call->GetParamString("name");
  m->DeleteBucket(call->GetParamInt("accountType"), name, accessKey);
}

void MgrUpgradeBucket(OrvaneManager* m, Call* call, Response*) {
  const CStr password = call->GetParamString("password");
  const CStr name = call->GetParamString("name");
  const bool deleteOld = call->GetParamBool("delete");
  const bool encryptFilenames = call->GetParamBool("encryptFilenames");
  const bool highSecurity = call->GetParamBool("highSecurity");
  // The three bools do not follow the order they are read in: highSecurity comes before the
  // password, encryptFilenames and deleteOld after it. The compiler accepts any mix of them, so
  // check the positions when changing this call.
  m->UpgradeBucket(call->GetParamInt("bucketID"), name, highSecurity, password, encryptFilenames, deleteOld);
}

void MgrCheckAmazonS3Credentials(OrvaneManager* m, Call* call, Response* response) {
  const CStr secretKey = call->GetParamString("secretKey");
  const CStr accessKey = call->GetParamString("accessKey");
  // Passed in the reverse of the order read. Both are plain texts, so the compiler would not
  // notice a swap.
  response->AddParamBool("return", m->CheckAmazonS3Credentials(accessKey, secretKey));
}

// ---- Backup and restore ----

void MgrRunBackup(OrvaneManager* m, Call* call, Response*) {
  const int backupJobID = call->GetParamInt("backupJobID");
  // Writes no result, so the caller learns nothing here about how the backup goes; that has to
  // come from the report and log methods.
  m->RunBackup(call->GetParamInt("bucketID"), backupJobID);
}

void MgrCancelBackupRestore(OrvaneManager* m, Call* call, Response*) {
  const int backupJobID = call->GetParamInt("backupJobID");
  m->CancelBackupRestore(call->GetParamInt("bucketID"), backupJobID);
}

void MgrEnableAllBackups(OrvaneManager* m, Call* call, Response*) { m->EnableAllBackups(call->GetParamBool("enable")); }
void MgrIsAllBackupsEnabled(OrvaneManager* m, Call*, Response* r) {
  r->AddParamBool("return", m->IsAllBackupsEnabled());
}

void MgrGetNextBackupJobInfo(OrvaneManager* m, Call*, Response* response) {
  // Zero and an empty name are what the caller receives when the manager fills in nothing.
  int64 time = 0;
  CStr name;
  // The result is true when there is no next job, the reverse of what a caller might expect from
  // "return".
  const bool none = m->GetNextBackupJobInfo(&time, &name);
  // Only the low 32 bits are sent, in a signed field. A time of 3,000,000,000 goes out as
  // -1,294,967,296, and a reader that takes the field as unsigned gets the original back.
  response->AddParamInt("time", static_cast<int>(static_cast<uint32>(time)));
  response->AddParam("name", name);
  response->AddParamBool("return", none);
}

void MgrStartBackupSearch(OrvaneManager* m, Call* call, Response* response) {
  const int notifyParam = call->GetParamInt("notifyParam");
  const int backupJobID = call->GetParamInt("backupJobID");
  // notifyParam is passed on as it came; this handler gives it no meaning.
  response->AddParamBool("return", m->StartBackupSearch(call->GetParamInt("bucketID"), backupJobID, notifyParam));
}

void MgrStartBackupCleanup(OrvaneManager* m, Call* call, Response* response) {
  const CStr text = call->GetParamString("list");
  TXMLDocument document;
  if (document.Parse(text, true) != 1) OV_THROW(xXMLParseFailed, document.GetErrorString());
  // Owned here while it is filled, so an exception from LoadFromXML frees it. The release in the
  // call below then gives it to StartBackupCleanup.
  auto list = std::make_unique<DeletedFileList>(0, 0);
  list->LoadFromXML(document.GetRoot());
  response->AddParamBool("return", m->StartBackupCleanup(list.release()));
}

void MgrStartBackupGarbageCollection(OrvaneManager* m, Call* call, Response* r) {
  r->AddParamBool("return", m->StartBackupGarbageCollection(call->GetParamInt("bucketID")));
}

void MgrStartBackupOptimization(OrvaneManager* m, Call* call, Response* r) {
  r->AddParamBool("return", m->StartBackupOptimization(call->GetParamInt("bucketID")));
}

void MgrGetBackupVaultList(OrvaneManager* m, Call* call, Response* response) {
  std::unique_ptr<BackupVaultInfoList> list(m->GetBackupVaultList(call->GetParamInt("bucketID")));
  response->AddParam("return", OrvaneManager::SerializeBackupVaultList("backupVaultList", *list));
}

void MgrGetBackupList(OrvaneManager* m, Call* call, Response* response) {
  const CStr guid = call->GetParamString("backupGUID");
  std::unique_ptr<TamberList<BackupInfo>> list(m->GetBackupList(call->GetParamInt("bucketID"), guid));
  // The text has to be made before RemoveAll empties the list; the response is written from the
  // text alone.
  const CStr text = OrvaneManager::SerializeBackupList("backupList", *list);
  list->RemoveAll(true);
  response->AddParam("return", text);
}

void MgrGetBackupDirectoryListing(OrvaneManager* m, Call* call, Response* response) {
  const CStr path = call->GetParamString("path");
  const CStr guid = call->GetParamString("backupGUID");
  const bool files = call->GetParamBool("includeFiles");
  const bool directories = call->GetParamBool("includeDirectories");
  const int backupID = call->GetParamInt("backupID");
  std::unique_ptr<DirectoryList> listing(
      m->GetBackupDirectoryListing(call->GetParamInt("bucketID"), guid, backupID, path, directories, files));
  response->AddParamObject("return", *listing);
}

void MgrGetBackupDirectorySize(OrvaneManager* m, Call* call, Response* response) {
  const CStr path = call->GetParamString("path");
  const CStr guid = call->GetParamString("backupGUID");
  const bool subdirs = call->GetParamBool("includeSubdirs");
  const int backupID = call->GetParamInt("backupID");
  // Both start at zero, so the response holds defined numbers even if the operation leaves one of
  // them alone.
  int count = 0;
  int64 size = 0;
  m->GetBackupDirectorySize(call->GetParamInt("bucketID"), guid, backupID, path, subdirs, &count, &size);
  response->AddParamInt("fileCount", count);
  // Sent with 64 bits, because a folder's total passes the 32-bit limit at 2 GB; the file count
  // goes out as a plain int.
  response->AddParamInt64("totalSize", size);
}

void MgrGetSnapshotDirectoryListing(OrvaneManager* m, Call* call, Response* response) {
  const CStr path = call->GetParamString("path");
  // Read with all 64 bits, unlike the times in mgr.GetNextBackupJobInfo and
  // mgr.GetLastBackupLogEntry, which travel as 32-bit numbers.
  const int64 time = call->GetParamInt64("snapshotTime");
  std::unique_ptr<DirectoryList> listing(m->GetSnapshotDirectoryListing(call->GetParamInt("bucketID"), path, time));
  response->AddParamObject("return", *listing);
}

void MgrOpenBackupVaultForRestore(OrvaneManager* m, Call* call, Response* response) {
  const CStr guid = call->GetParamString("backupGUID");
  const bool open = call->GetParamBool("openIfNotPresent");
  // The answer is a number, not a bool, and is passed on unchanged.
  response->AddParamInt("return", m->OpenBackupVaultForRestore(call->GetParamInt("bucketID"), guid, open));
}

// "rfList" as a new list; a list that does not read (10) is freed here.
RestoreFileList* ReadRestoreFileList(Call* call) {
  auto list = std::make_unique<RestoreFileList>();
  // Fills the list in place. It can throw on a list that does not read, which is why the list is
  // held by a unique_ptr up to the release below.
  call->GetParamObject("rfList", *list);
  return list.release();
}

void MgrStartBlockRestore(OrvaneManager* m, Call* call, Response*) {
  const CStr guid = call->GetParamString("backupGUID");
  const int bucketID = call->GetParamInt("bucketID");
  // The list is built last, after the other parameters have been read, so no later read can throw
  // while only a bare pointer holds it. The manager receives the list and this handler does not
  // free it.
  m->StartBlockBackupRestore(bucketID, guid, ReadRestoreFileList(call));
}

void MgrStartLegacyRestore(OrvaneManager* m, Call* call, Response*) {
  const int bucketID = call->GetParamInt("bucketID");
  // The same order as in MgrStartBlockRestore, for the same reason; a legacy restore takes no
  // backupGUID.
  m->StartLegacyRestore(bucketID, ReadRestoreFileList(call));
}

void MgrCreateBackupVault(OrvaneManager* m, Call* call, Response*) { m->CreateBackupVault(call->GetParamInt("bucketID")); }

void MgrDeleteBackupVault(OrvaneManager* m, Call* call, Response*) {
  const CStr guid = call->GetParamString("backupGUID");
  m->DeleteBackupVault(call->GetParamInt("bucketID"), guid);
}

void MgrAsyncQueryBackupStats(OrvaneManager* m, Call* call, Response* response) {
  const CStr guid = call->GetParamString("backupGUID");
  const bool start = call->GetParamBool("startNewQuery");
  // Written to the response whether or not the query is done, so a caller should look at "return"
  // before relying on the numbers in "stats".
  BackupStats stats;
  const bool done = m->AsyncQueryBackupStats(call->GetParamInt("bucketID"), guid, start, &stats);
  response->AddParamBool("return", done);
  response->AddParamObject("stats", stats);
}

// ---- Reports ----

void MgrGetActiveOperationReport(OrvaneManager* m, Call* call, Response* response) {
  // The report is handed over as a unique_ptr and freed on return, after AddParamObject has
  // written it into the response.
  std::unique_ptr<OperationReport> report = m->GetActiveOperationReport(call->GetParamInt("bucketID"));
  response->AddParamObject("return", *report);
}

void MgrGetPendingOperationReport(OrvaneManager* m, Call* call, Response* response) {
  std::unique_ptr<OperationReport> report = m->GetPendingOperationReport(call->GetParamInt("bucketID"));
  response->AddParamObject("return", *report);
}

void MgrCancelActiveOperation(OrvaneManager* m, Call* call, Response*) {
  const int operationID = call->GetParamInt("operationID");
  // Needs the operation's own ID besides the disk's, while mgr.CancelQueuedOperations takes only
  // the disk.
  m->CancelActiveOperation(call->GetParamInt("bucketID"), operationID);
}

void MgrCancelQueuedOperations(OrvaneManager* m, Call* call, Response*) {
  m->CancelQueuedOperations(call->GetParamInt("bucketID"));
}

void MgrRunConsistencyCheck(OrvaneManager* m, Call* call, Response*) {
  m->RunConsistencyCheck(call->GetParamInt("bucketID"));
}

void MgrExpireClearCache(OrvaneManager* m, Call* call, Response*) {
  // One method serves both actions: this flag is passed on, and the manager chooses between
  // expiring and clearing by it.
  const bool clear = call->GetParamBool("clear");
  const int cacheType = call->GetParamInt("cacheType");
  m->ExpireClearCache(call->GetParamInt("bucketID"), cacheType, clear);
}

void MgrFlushLogs(OrvaneManager* m, Call*, Response*) { m->FlushLogs(); }

void MgrGetLastBackupLogEntry(OrvaneManager* m, Call* call, Response* response) {
  // Goes in as the time the caller already knows and comes back, under the same name, with the
  // value it has after the call. A caller can keep the returned time and send it with its next
  // request.
  int64 modified = call->GetParamInt("lastModifiedTime");
  std::unique_ptr<_BackupLog> entry = m->GetLastBackupLogEntry(modified);
  response->AddParamInt("lastModifiedTime", static_cast<int>(modified));
  // Without an entry the response holds "lastModifiedTime" alone. The absence of "backup" is the
  // sign that there is nothing to show; it is not an error.
  if (entry != nullptr) {
    std::unique_ptr<TXRStruct> value(TamberLogger::BackupLogToStruct(*entry));
    response->AddParamStruct("backup", *value);
  }
}

// ---- Local machine and account queries ----

void MgrGetDirectoryListing(OrvaneManager* m, Call* call, Response* response) {
  const CStr path = call->GetParamString("path");
  // A bucketID that no disk has gives an empty listing, not an error, so an empty answer does not
  // prove that the folder exists.
  std::unique_ptr<DirectoryList> listing = m->GetDirectoryListing(call->GetParamInt("bucketID"), path);
  response->AddParamObject("return", *listing);
}

void MgrGetLocalDirectoryListing(OrvaneManager*, Call* call, Response* response) {
  const CStr path = call->GetParamString("path");
  const bool files = call->GetParamBool("includeFiles");
  // An empty path lists the file systems and leaves includeFiles unused. A relative path or one
  // that is not UTF-8 throws, where the three handlers that follow answer false.
  std::unique_ptr<DirectoryList> listing = OrvaneManager::GetLocalDirectoryListing(path, files);
  response->AddParamObject("return", *listing);
}

void MgrCreateLocalDirectory(OrvaneManager*, Call* call, Response* r) {
  // False has several causes that the caller cannot tell apart: an unusable path, refused access,
  // a path that already exists, or a failed create.
  r->AddParamBool("return", OrvaneManager::CreateLocalDirectory(call->GetParamString("path")));
}

void MgrDirectoryExistsUTF8(OrvaneManager*, Call* call, Response* r) {
  // False can also mean that the path was relative or that the user's rights could not be taken
  // on, so it does not prove that the folder is absent.
  r->AddParamBool("return", OrvaneManager::DirectoryExistsUTF8(call->GetParamString("path")));
}

void MgrIsDirectoryWriteableUTF8(OrvaneManager*, Call* call, Response* r) {
  r->AddParamBool("return", OrvaneManager::IsDirectoryWriteableUTF8(call->GetParamString("path")));
}

void MgrGetWebAccessURLByBucketID(OrvaneManager* m, Call* call, Response* r) {
  // An unknown bucketID gives an empty text, so the caller should test for that before opening the
  // address.
  r->AddParam("return", m->GetWebAccessURLByBucketID(call->GetParamInt("bucketID")));
}

void MgrRestartKeyManagerForBucketByID(OrvaneManager* m, Call* call, Response*) {
  // An unknown bucketID is passed over silently, and with no result written the caller cannot see
  // whether a restart took place.
  m->RestartKeyManagerForBucketByID(call->GetParamInt("bucketID"));
}

// Makes a real request to the storage host, so it can take several seconds. False also covers the
// case that no running Nimbox disk is there to supply a host.
void MgrTestLorvexConnection(OrvaneManager* m, Call*, Response* r) { r->AddParamBool("return", m->TestLorvexConnection()); }

void MgrUpdateSubAccount(OrvaneManager*, Call* call, Response* r) {
  r->AddParamBool("return", OrvaneManager::UpdateSubAccount(call->GetParamString("password")));
}

void MgrIsSubAccountPasswordUpdatable(OrvaneManager*, Call*, Response* r) {
  r->AddParamBool("return", OrvaneManager::IsSubAccountPasswordUpdatable());
}

}  // namespace

// Fills the method table the dispatcher looks names up in. It has to finish before the first
// lookup, because the table is read without a lock. A new method needs its handler above and a
// line in kEntries; without that line it cannot be called by name.
void OrvaneManager::RegisterMethodHandlers() {
  struct Entry {
    const char* name;
    ManagerMethodHandler handler;
  };
  // Each name is part of the protocol and is compared byte for byte, so changing even its case
  // cuts off existing callers. The handler names are free to change.
  static const Entry kEntries[] = {
      {"mgr.LoadConfig", MgrLoadConfig},
      {"mgr.SetConfig", MgrSetConfig},
      {"mgr.Reconfigure", MgrReconfigure},
      {"mgr.SaveConfig", MgrSaveConfig},
      {"mgr.DeleteConfig", MgrDeleteConfig},
      {"mgr.BackupConfig", MgrBackupConfig},
      {"mgr.GetActiveConfiguration", MgrGetActiveConfiguration},
      {"mgr.GetEmptyConfiguration", MgrGetEmptyConfiguration},
      {"mgr.AddBucket", MgrAddBucket},
      {"mgr.AddBackupJob", MgrAddBackupJob},
      {"mgr.RemoveBackupJob", MgrRemoveBackupJob},
      {"mgr.RemoveBucket", MgrRemoveBucket},
      {"mgr.EnableSync", MgrEnableSync},
      {"mgr.IsSyncEnabled", MgrIsSyncEnabled},
      {"mgr.Login", MgrLogin},
      {"mgr.Startup", MgrStartup},
      {"mgr.Shutdown", MgrShutdown},
      {"mgr.GetManagerState", MgrGetManagerState},
      {"mgr.IsConfigured", MgrIsConfigured},
      {"mgr.CopyLastOnlineException", MgrCopyLastOnlineException},
      {"mgr.RunSingleOnlineCheck", MgrRunSingleOnlineCheck},
      {"mgr.IsOnline", MgrIsOnline},
      {"mgr.GetPlatform", MgrGetPlatform},
      {"mgr.GetWindowsVersion", MgrGetWindowsVersion},
      {"mgr.GetMacVersion", MgrGetMacVersion},
      {"mgr.HasBackupPrivilege", MgrHasBackupPrivilege},
      {"mgr.StartDrives", MgrStartDrives},
      {"mgr.ShutdownDrives", MgrShutdownDrives},
      {"mgr.RemapDrive", MgrRemapDrive},
      {"mgr.UpdateNetworkDrives", MgrUpdateNetworkDrives},
      {"mgr.GetAvailableDrives", MgrGetAvailableDrives},
      {"mgr.NetAddConnection", MgrNetAddConnection},
      {"mgr.NetCancelConnection", MgrNetCancelConnection},
      {"mgr.ImpersonateNetworkUser", MgrImpersonateNetworkUser},
      {"mgr.kMMgrRevertNetworkUserToSelf", MgrRevertNetworkUserToSelf},
      {"mgr.CreateBucket", MgrCreateBucket},
      {"mgr.GetBucketList", MgrGetBucketList},
      {"mgr.CheckBucketPassword", MgrCheckBucketPassword},
      {"mgr.ChangeBucketPassword", MgrChangeBucketPassword},
      {"mgr.DeleteBucket", MgrDeleteBucket},
      {"mgr.UpgradeBucket", MgrUpgradeBucket},
      {"mgr.RunBackup", MgrRunBackup},
      {"mgr.CancelBackupRestore", MgrCancelBackupRestore},
      {"mgr.EnableAllBackups", MgrEnableAllBackups},
      {"mgr.IsAllBackupsEnabled", MgrIsAllBackupsEnabled},
      {"mgr.GetNextBackupJobInfo", MgrGetNextBackupJobInfo},
      {"mgr.StartBackupSearch", MgrStartBackupSearch},
      {"mgr.StartBackupCleanup", MgrStartBackupCleanup},
      {"mgr.StartBackupGarbageCollection", MgrStartBackupGarbageCollection},
      {"mgr.StartBackupOptimization", MgrStartBackupOptimization},
      {"mgr.GetBackupVaultList", MgrGetBackupVaultList},
      {"mgr.GetBackupList", MgrGetBackupList},
      {"mgr.GetBackupDirectoryListing", MgrGetBackupDirectoryListing},
      {"mgr.GetBackupDirectorySize", MgrGetBackupDirectorySize},
      {"mgr.GetSnapshotDirectoryListing", MgrGetSnapshotDirectoryListing},
      {"mgr.OpenBackupVaultForRestore", MgrOpenBackupVaultForRestore},
      {"mgr.StartBlockRestore", MgrStartBlockRestore},
      {"mgr.StartLegacyRestore", MgrStartLegacyRestore},
      {"mgr.CreateBackupVault", MgrCreateBackupVault},
      {"mgr.DeleteBackupVault", MgrDeleteBackupVault},
      {"mgr.AsyncQueryBackupStats", MgrAsyncQueryBackupStats},
      {"mgr.GetActiveOperationReport", MgrGetActiveOperationReport},
      {"mgr.GetPendingOperationReport", MgrGetPendingOperationReport},
      {"mgr.CancelActiveOperation", MgrCancelActiveOperation},
      {"mgr.CancelQueuedOperations", MgrCancelQueuedOperations},
      {"mgr.IsActive", MgrIsActive},
      {"mgr.ExpireClearCache", MgrExpireClearCache},
      {"mgr.RunConsistencyCheck", MgrRunConsistencyCheck},
      {"mgr.FlushLogs", MgrFlushLogs},
      {"mgr.GetLastBackupLogEntry", MgrGetLastBackupLogEntry},
      {"mgr.GetDirectoryListing", MgrGetDirectoryListing},
      {"mgr.GetLocalDirectoryListing", MgrGetLocalDirectoryListing},
      {"mgr.CreateLocalDirectory", MgrCreateLocalDirectory},
      {"mgr.DirectoryExistsUTF8", MgrDirectoryExistsUTF8},
      {"mgr.IsDirectoryWriteableUTF8", MgrIsDirectoryWriteableUTF8},
      {"mgr.GetWebAccessURLByBucketID", MgrGetWebAccessURLByBucketID},
      {"mgr.RestartKeyManagerForBucketByID", MgrRestartKeyManagerForBucketByID},
      {"mgr.CheckAmazonS3Credentials", MgrCheckAmazonS3Credentials},
      {"mgr.TestLorvexConnection", MgrTestLorvexConnection},
      {"mgr.UpdateSubAccount", MgrUpdateSubAccount},
      {"mgr.IsSubAccountPasswordUpdatable", MgrIsSubAccountPasswordUpdatable},
  };
  // Add replaces an entry of the same name, so if a name stood twice in the table the later
  // handler would win without any message.
  for (const Entry& entry : kEntries) methodTable.Add(entry.name, entry.handler);
}

// Supplies the key with which the handlers load records sent by a caller. It takes the lock itself
// and returns by value, so the caller can go on parsing without the lock even if the configuration
// is replaced meanwhile. Without a configuration it returns an empty text and does not throw.
CStr OrvaneManager::GetConfigurationKey() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return globalConfig != nullptr ? globalConfig->configEncryptionKey.GetValue() : CStr();
}
