// Online disks as storage objects: the disks the user can connect, creating
// and deleting them, their passwords and the upgrade of 1.0 disks.
//
// Listing, creating, the password test and the credential test talk to the
// account service or to Amazon S3 for as long as their time-outs allow.
// They copy what they need out of the configuration under the manager's
// lock and make their requests without it, so status calls and the think
// loop do not wait for a slow or unreachable store.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/FoundBucketInfo.h"
#include "config/OVConfiguration.h"
#include "config/OnlineDiskNames.h"
#include "config/ServerSideSettings.h"
#include "disk/OnlineDiskTypes.h"
#include "disk/formats/OrvaneAdvNX.h"
#include "disk/formats/OrvaneAdvS3.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TFileFinder.h"
#include "foundation/strings/TamberStringArray.h"
#include "foundation/xml/TXMLDocument.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "manager/tasks/DeleteBucketTask.h"
#include "manager/tasks/UpgradeBucketTask.h"
#include "net/S3Request.h"
#include "net/TamberWebServices.h"

namespace {

// Own-account disks with a request of their own use the endpoint the
// running disks use.
S3AccountAccess MakeAccess(const char* accessKey, const char* secretKey, const GlobalConfig* config) {
  // Builds a self-contained copy, so a request can use it after the lock is released; callers hold
  // the lock while it reads the configuration. Null keys become empty strings, and a null config
  // leaves the proxy and SSL fields at their defaults.
  S3AccountAccess access;
  access.accessKey = accessKey != nullptr ? accessKey : "";
  access.secretKey = secretKey != nullptr ? secretKey : "";
  access.endpointHost = BucketManager::GetS3EndpointHost();
  if (config != nullptr) {
    access.proxyURL = config->proxyServer.GetProxyURL();
    access.useSSL = config->useSSL.GetValue();
  }
  return access;
}

// The throw-away configuration a password test opens a disk with: the
// running one's accounts and proxy, a cache folder of its own.
std::unique_ptr<GlobalConfig> ThrowAwayConfiguration(GlobalConfig& running) {
  auto copy = std::make_unique<GlobalConfig>();
  CStr cache = running.cacheDirectory.GetValue();
  // No separator is added, so the running cache directory has to end in a slash: "/cache/" becomes
  // "/cache/temp/". The separate folder keeps the test disk's cache files apart from those of the
  // running disks.
  cache += "temp/";
  copy->cacheDirectory.SetValue(cache);
  copy->useSSL.SetValue(running.useSSL.GetValue());
  copy->loginTicket.SetValue(running.loginTicket.GetValue());
  copy->proxyServer.enabled.SetValue(running.proxyServer.enabled.GetValue());
  copy->proxyServer.proxyServer.SetValue(running.proxyServer.proxyServer.GetValue());
  copy->proxyServer.userName.SetValue(running.proxyServer.userName.GetValue());
  copy->proxyServer.password.SetValue(running.proxyServer.password.GetValue());
  copy->proxyServer.proxyType.SetValue(running.proxyServer.proxyType.GetValue());
  for (ConfigAmazonAccount* account = running.amazonAccounts.GetFirst(); account != nullptr;
       account = running.amazonAccounts.GetNext(account)) {
    // The accounts are copied as new objects, so the scratch configuration can be changed and
    // destroyed without touching the running one. No disks are copied; callers add the one record
    // they want to open.
    copy->amazonAccounts.Append(new ConfigAmazonAccount(*account, false));
  }
  return copy;
}

// A 2.0 disk object of the format, its requests pointed at the endpoint of
// the running disks.
std::unique_ptr<OrvaneAdv> NewAdvDisk(int format) {
  // The NX disk returns before the endpoint is looked up: the S3 host applies only to the S3 disk
  // below. Any format other than these two throws.
  if (format == kOnlineDisk20NX) return std::make_unique<OrvaneAdvNX>();
  if (format != kOnlineDisk20) OV_THROW(xAssertFailed, "Invalid online disk type");
  auto disk = std::make_unique<OrvaneAdvS3>();
  const CStr host = BucketManager::GetS3EndpointHost();
  // With no host configured, the storage keeps its own default endpoint.
  if (!host.IsEmpty()) disk->GetStorage().SetEndpointHost(host);
  return disk;
}

// Stops a throw-away disk; its own failure to stop is only logged.
void StopDisk(OrvaneAdv* disk) {
  // WithThrowAwayDisk calls this while it handles another exception, so an OVException from
  // Shutdown must not get out and replace the one that matters.
  try {
    disk->Shutdown();
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Failed to stop online disk");
  }
}

// Opens a throw-away disk of the format on record, runs work on it and stops
// it again. A wrong bucket password, when opening or in work, gives false;
// any other failure is thrown once the disk is stopped.
bool WithThrowAwayDisk(int format, BucketConfig* record, RemoteRequestSigner* signer, BandwidthReporter* reporter,
                       const std::function<void(OrvaneAdv&)>& work) {
  // The caller keeps record, and the configuration that owns it, alive until this returns, because
  // the disk is both used and stopped in here.
  std::unique_ptr<OrvaneAdv> disk = NewAdvDisk(format);
  try {
    disk->SetInitialConfiguration(record, signer, reporter);
    work(*disk);
  } catch (OVException& e) {
    StopDisk(disk.get());
    if (e.FindCode(xIncorrectBucketPassword) != nullptr) return false;
    // Rethrows the error that brought control here. StopDisk has already dealt with any failure of
    // its own.
    throw;
  }
  StopDisk(disk.get());
  return true;
}

}  // namespace

CStr OrvaneManager::SerializeBucketList(const char* elementName, FoundBucketInfoList& list) {
  CStr text;
  text.Format("<%s>", elementName);
  // Each entry appends its own element to text, between the opening and closing tags.
  for (FoundBucketInfo* info = list.GetFirst(); info != nullptr; info = list.GetNext(info)) info->SerializeToXML(text);
  CStr close;
  close.Format("</%s>", elementName);
  text += close;
  return text;
}

// ---- Lists ----------------------------------------------------------------------------

FoundBucketInfoList* OrvaneManager::GetBucketList() {
  // Works on private copies of the ticket, the proxy and the accounts. The account service is
  // asked first, then each personal Amazon account adds its disks to the same list. The caller
  // owns the result.
  CStr ticket;
  std::unique_ptr<ConfigProxyServer> proxy;
  std::vector<std::unique_ptr<ConfigAmazonAccount>> accounts;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
    ticket = globalConfig->loginTicket.GetValue();
    proxy = std::make_unique<ConfigProxyServer>(globalConfig->proxyServer, false);
    for (ConfigAmazonAccount* account = globalConfig->amazonAccounts.GetFirst(); account != nullptr;
         account = globalConfig->amazonAccounts.GetNext(account)) {
      accounts.push_back(std::make_unique<ConfigAmazonAccount>(*account, false));
    }
  }
  std::unique_ptr<FoundBucketInfoList> list;
  try {
    // A failure here ends the whole call, unlike one in the loop below. A null answer becomes an
    // empty list, so the personal accounts still have somewhere to add their disks.
    list.reset(OVWebServices::GetBucketList(ticket, proxy.get(), false, nullptr));
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  if (list == nullptr) list = std::make_unique<FoundBucketInfoList>();
  for (const std::unique_ptr<ConfigAmazonAccount>& account : accounts) {
    // Each account has its own try: one with bad keys or an unreachable store is logged, and the
    // rest are still listed.
    try {
      GetPersonalAmazonAccountBucketList(list.get(), *account);
    } catch (OVException& e) {
      OV_ADD_CONTEXT(e);
      OV_REPORT_ERROR(3, 2, &e, "Error getting online disk list for Amazon account %s (AccessKey=%s)",
                      static_cast<const char*>(account->nickname.GetValue()),
                      static_cast<const char*>(account->accessKey.GetValue()));
    }
  }
  return list.release();
}

// Takes the lock only to build the access data, and must be called without it if the requests are
// not to block others. Names are collected first and turned into entries at the end, so a failed
// request adds nothing to list.
void OrvaneManager::GetPersonalAmazonAccountBucketList(FoundBucketInfoList* list, const ConfigAmazonAccount& account) {
  const CStr accessKey = account.accessKey.GetValue();
  S3AccountAccess access;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    access = MakeAccess(accessKey, account.secretKey.GetValue(), globalConfig.get());
  }
  try {
    S3Request request;
    access.ApplyTo(request);
    std::unique_ptr<FoundFileList> buckets(request.GetBucketList());
    std::vector<std::string> names;
    for (TFoundFile* bucket = buckets->GetFirst(); bucket != nullptr; bucket = buckets->GetNext(bucket)) {
      const CStr name(bucket->name);
      // Other bucket types stand for one disk each under the plain bucket name. A shared bucket
      // "b" with prefixes "x" and "y" gives the two names "b/x" and "b/y" instead.
      if (GetOnlineDiskTypeFromBucketName(name, accessKey, kBucketAccountOwnS3) != kOnlineDisk20) {
        names.emplace_back(static_cast<const char*>(name));
        continue;
      }
      // A shared 2.0 bucket is no disk itself: each of its top prefixes is.
      try {
        // The same request object is pointed at each shared bucket in turn, with the region looked
        // up for that bucket.
        request.SetBucket(name, request.IsBucketUS(name));
        std::unique_ptr<FoundFileList> prefixes(request.GetSubBuckets());
        for (TFoundFile* p = prefixes->GetFirst(); p != nullptr; p = prefixes->GetNext(p)) {
          names.push_back(std::string(static_cast<const char*>(name)) + "/" + p->name);
        }
      } catch (OVException&) {
        // The loop is left before GetNext has reached the end, so the list's iteration has to be
        // closed by hand.
        buckets->EndIteration();
        throw;
      }
    }
    // Disks whose deletion runs are on their way out.
    tasks.ForEach([&](ManagerTask* task) {
      auto* deletion = dynamic_cast<DeleteBucketTask*>(task);
      // Tasks of other kinds and deletions that have ended are passed over. The comparison below
      // takes the full name, so deleting "b/x" does not hide "b/y".
      if (deletion == nullptr || !deletion->IsActive()) return true;
      const std::string gone = static_cast<const char*>(deletion->GetBucketName());
      for (auto it = names.begin(); it != names.end();) {
        // erase returns the iterator after the removed element, so the loop advances either way
        // without using an invalid one.
        it = *it == gone ? names.erase(it) : it + 1;
      }
      return true;
    });
    const CStr countText = ServerSideSettings::Get().GetSetting("s3tamberservercount", "40", nullptr, -1);
    const int count = atoi(countText);
    // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all fall back to 40,
    // while "12" gives 12. The count passed on below is therefore never zero.
    const unsigned serverCount = count > 0 ? static_cast<unsigned>(count) : 40u;
    for (const std::string& name : names) {
      auto* info = new FoundBucketInfo();
      info->fileName = name.c_str();
      info->accessKey = accessKey;
      info->secretKey = access.secretKey;
      info->accountNickname = account.nickname.GetValue();
      info->accountType = kBucketAccountOwnS3;
      info->displayName = GetDisplayNameFromBucketName(name.c_str(), accessKey, kBucketAccountOwnS3);
      info->type = GetOnlineDiskTypeFromBucketName(name.c_str(), accessKey, kBucketAccountOwnS3);
      info->access = 3;
      info->disabledFeatures = 0;
      info->bucketID = 0;
      info->kestrumServer = GetKestrumServerHostName(name.c_str(), serverCount);
      list->AddTail(info);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Create and delete ---------------------------------------------------------------------

BucketConfig* OrvaneManager::CreateBucket(int bucketType, int accountType, const char* name, int location,
                                          const char* accessKey) {
  // Everything that needs the configuration is gathered and checked under the lock: keys for an
  // own S3 account, or the ticket and a proxy copy for types 1 and 2. An unsupported type or a
  // missing access key fails here, before any request is sent.
  CStr ticket;
  std::unique_ptr<ConfigProxyServer> proxy;
  S3AccountAccess access;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
    if (accountType == kBucketAccountOwnS3) {
      if (accessKey == nullptr || *accessKey == 0) OV_THROW(xAssertFailed, "accessKey");
      access = MakeAccess(accessKey, globalConfig->GetSecretKeyForAccessKey(accessKey), globalConfig.get());
    } else if (accountType == 1 || accountType == 2) {
      ticket = globalConfig->loginTicket.GetValue();
      proxy = std::make_unique<ConfigProxyServer>(globalConfig->proxyServer, false);
    } else {
      OV_THROW(xFailed, "Unsupported account type");
    }
  }
  try {
    if (accountType == kBucketAccountOwnS3) {
      const CStr bucketName = GetBucketNameForType(name, accessKey, bucketType, location == 1);
      S3Request request;
      access.ApplyTo(request);
      // Location 1 creates the bucket in "EU"; any other value passes null. The same test also
      // feeds the bucket name above, so the two have to stay in step.
      request.CreateAndSetBucket(bucketName, location == 1 ? "EU" : nullptr);
      // The record is returned to the caller, who owns it; it is not added to the configuration
      // here. It carries the access key but not the secret key.
      auto record = std::make_unique<BucketConfig>();
      record->accountType.SetValue(kBucketAccountOwnS3);
      record->accessKey.SetValue(accessKey);
      record->bucketName.SetValue(bucketName);
      return record.release();
    }
    std::unique_ptr<FoundBucketInfo> info(OVWebServices::CreateBucket(ticket, name, accountType, location, proxy.get()));
    // Callers must expect null: the service may answer without a disk and without an exception.
    if (info == nullptr) return nullptr;
    std::unique_ptr<BucketConfig> record(info->CreateBucketConfig(nullptr));
    // Type 1 disks have their requests signed by signer, so it must learn of the new bucket before
    // the disk is used.
    if (accountType == 1) signer.ReloadBucketList();
    return record.release();
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Holds the lock throughout. Types 1 and 2 are deleted by a service request inside this call,
// while an own S3 bucket is handed to a DeleteBucketTask. GetPersonalAmazonAccountBucketList looks
// for such tasks and leaves out their disks while they are active.
void OrvaneManager::DeleteBucket(int accountType, const char* name, const char* accessKey) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
  try {
    if (accountType == 1 || accountType == 2) {
      ConfigProxyServer proxy(globalConfig->proxyServer, false);
      OVWebServices::DeleteBucket(globalConfig->loginTicket.GetValue(), name, &proxy);
      return;
    }
    if (accountType != kBucketAccountOwnS3) OV_THROW(xFailed, "Unsupported account type");
    if (accessKey == nullptr || *accessKey == 0) OV_THROW(xAssertFailed, "accessKey");
    // The task joins the list only after its DeleteBucket call has succeeded. If that call throws,
    // the unique_ptr frees it and tasks never sees it.
    auto task = std::make_unique<DeleteBucketTask>();
    task->DeleteBucket(MakeAccess(accessKey, globalConfig->GetSecretKeyForAccessKey(accessKey), globalConfig.get()),
                       name);
    tasks.Add(task.release());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// ---- Passwords ------------------------------------------------------------------------------

bool OrvaneManager::CheckBucketPassword(const BucketConfig& bucketConfig, const char* password) {
  // Declared outside the locked block because the configuration owns record once it is added, and
  // the disk opened further down uses that record after the lock is released.
  std::unique_ptr<GlobalConfig> scratch;
  BucketConfig* record = nullptr;
  int format = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
    format = GetOnlineDiskTypeFromBucketName(bucketConfig.bucketName.GetValue(), bucketConfig.accessKey.GetValue(),
                                             bucketConfig.GetAccountType());
    // These formats get no password test: true here means that none was made, whatever was passed
    // in.
    if (format == kOnlineDiskCompatible || format == kOnlineDisk10) return true;
    scratch = ThrowAwayConfiguration(*globalConfig);
    // A copy is used so that the password under test never reaches the record of the running disk.
    // A null password is tried as an empty key.
    record = new BucketConfig(bucketConfig, false);
    record->encryptionKey.SetValue(password != nullptr ? password : "");
    scratch->AddBucket(record);
  }
  try {
    const int accountType = record->GetAccountType();
    // Opening the disk is the whole test, hence the empty work function. Only type 1 passes a
    // signer; the other types pass null.
    return WithThrowAwayDisk(format, record, accountType == 1 ? &signer : nullptr, GetBandwidthReporter(accountType),
                             [](OrvaneAdv&) {});
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

// Changes the password on the running disk itself and holds the lock for the whole operation. A
// wrong old password gives false; an unknown disk, an unsuitable format or any other failure
// throws.
bool OrvaneManager::ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                         bool encryptFilenames, const TamberStringArray* legacyKeys) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
  std::shared_ptr<BucketManager> bucket = FindBucketLocked(bucketID);
  if (bucket == nullptr) OV_THROW(xAssertFailed, "bucket");
  const int format = bucket->GetDiskFormat();
  if (format != kOnlineDisk20 && format != kOnlineDisk20NX) OV_THROW(xAssertFailed, "bt == btAdv || bt == btAdvNX");
  try {
    // Both accepted formats are OrvaneAdv disks. The cast also gives null when the manager has no
    // disk object at the moment, which is reported as an error.
    auto* disk = dynamic_cast<OrvaneAdv*>(bucket->GetOnlineDisk());
    if (disk == nullptr) OV_THROW(xAssertFailed, "NULL != orvaneDisk");
    disk->SetBucketPassword(oldPassword, password, encryptFilenames, legacyKeys);
    return true;
  } catch (OVException& e) {
    if (e.FindCode(xIncorrectBucketPassword) != nullptr) return false;
    OV_RETHROW(e);
  }
}

bool OrvaneManager::ChangeBucketPasswordOnDisconnected(const char* accessKey, const char* secretKey,
                                                       const char* bucketName, const char* oldPassword,
                                                       const char* password, bool encryptFilenames,
                                                       const TamberStringArray* legacyKeys,
                                                       const ConfigProxyServer* proxy) {
  // The account type is not passed in but follows from the secret key: a non-empty one means an
  // own S3 account, a null or empty one means type 1.
  const int accountType = secretKey != nullptr && *secretKey != 0 ? kBucketAccountOwnS3 : 1;
  // Narrower than ChangeBucketPassword: only the S3 format is accepted, not NX.
  if (GetOnlineDiskTypeFromBucketName(bucketName, accessKey, accountType) != kOnlineDisk20) {
    OV_THROW(xAssertFailed, "bt == btAdv");
  }
  std::unique_ptr<GlobalConfig> scratch;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig != nullptr) {
      scratch = ThrowAwayConfiguration(*globalConfig);
    } else {
      // Works without a loaded configuration too: a default one is made, with the same "temp/"
      // cache folder below its own cache directory.
      scratch = std::make_unique<GlobalConfig>();
      CStr cache = scratch->cacheDirectory.GetValue();
      cache += "temp/";
      scratch->cacheDirectory.SetValue(cache);
    }
  }
  // A proxy given by the caller takes precedence over the one copied from the running
  // configuration.
  if (proxy != nullptr) {
    scratch->proxyServer.enabled.SetValue(proxy->enabled.GetValue());
    scratch->proxyServer.proxyServer.SetValue(proxy->proxyServer.GetValue());
    scratch->proxyServer.userName.SetValue(proxy->userName.GetValue());
    scratch->proxyServer.password.SetValue(proxy->password.GetValue());
  }
  // The copied accounts may already include this access key. The account is added only if no
  // secret key is found for it, so an existing entry is neither doubled nor replaced.
  if (accountType == kBucketAccountOwnS3 && scratch->GetSecretKeyForAccessKey(accessKey).IsEmpty()) {
    scratch->amazonAccounts.Append(ConfigAmazonAccount::Create("", accessKey, secretKey));
  }
  auto* record = new BucketConfig();
  record->accountType.SetValue(accountType);
  record->accessKey.SetValue(accessKey);
  record->bucketName.SetValue(bucketName);
  // The disk has to be opened with the old password before the new one can be set. A wrong one
  // therefore shows either on opening or in SetBucketPassword, and WithThrowAwayDisk turns both
  // into false.
  record->encryptionKey.SetValue(oldPassword != nullptr ? oldPassword : "");
  scratch->AddBucket(record);
  try {
    return WithThrowAwayDisk(kOnlineDisk20, record, accountType == 1 ? &signer : nullptr,
                             GetBandwidthReporter(accountType), [&](OrvaneAdv& disk) {
                               disk.SetBucketPassword(oldPassword, password, encryptFilenames, legacyKeys);
                             });
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

bool OrvaneManager::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) {
  S3AccountAccess access;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Works without a loaded configuration, since MakeAccess accepts null.
    access = MakeAccess(accessKey, secretKey, globalConfig.get());
  }
  try {
    S3Request request;
    access.ApplyTo(request);
    // The list itself is not used; that the request succeeds is the proof. Any OVException gives
    // false, so a network failure looks the same to the caller as a wrong key.
    std::unique_ptr<FoundFileList> buckets(request.GetBucketList());
    return true;
  } catch (OVException&) {
    return false;
  }
}

// ---- Upgrade ----------------------------------------------------------------------------------

void OrvaneManager::UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                                  bool encryptFilenames, bool deleteOldDisk) {
  // Runs in two stages under one lock. The new bucket and its password are prepared while the old
  // disk still runs, so a failure there leaves that disk running and configured. Only then are the
  // disk stopped, its record taken out and the conversion handed to a task.
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
  std::shared_ptr<BucketManager> running = FindBucketLocked(bucketID);
  if (running == nullptr) return;
  BucketConfig* old = running->GetBucketConfig();
  const CStr accessKey = old->accessKey.GetValue();
  const CStr secretKey = old->GetSecretKey();
  try {
    // The shared 2.0 bucket of the account, made when this is its first disk.
    {
      CStr bare(name);
      // The part before the slash is the bucket: "b/x" gives "b". A name without a slash, or with
      // one at the very start, is kept whole.
      const int slash = bare.Find('/');
      if (slash > 0) bare.Truncate(slash);
      S3Request request;
      MakeAccess(accessKey, secretKey, globalConfig.get()).ApplyTo(request);
      request.CreateAndSetBucket(bare, nullptr);
    }
    // The old disk's keys stay readable on the new one: its files are
    // copied as they are stored.
    TamberStringArray keys(50, 25);
    keys.AddAll(old->decryptionKeys.GetValue());
    if (!old->encryptionKey.GetValue().IsEmpty()) {
      keys.Add(old->encryptionKey.GetValue());
      // The current key is written back to the old record as well, because both copies for the
      // task are made from it below. The new copy then gets a different encryption key, so the old
      // key survives there only among the decryption keys.
      old->decryptionKeys.SetValue(keys);
    }
    const char* newPassword = highSecurity ? password : nullptr;
    // The same value serves as old and new password, so the disk is opened with the password it is
    // to have. Without highSecurity it is null and file names stay unencrypted. The call takes the
    // manager's lock again, which the recursive mutex permits.
    ChangeBucketPasswordOnDisconnected(accessKey, secretKey, name, newPassword, newPassword,
                                       highSecurity && encryptFilenames, &keys, &globalConfig->proxyServer);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }

  // The disk is stopped before its record leaves the configuration, because the running manager
  // refers to that record. The pointer old stays valid, and from Remove onwards this method owns
  // it.
  ShutdownBucket(std::move(running));
  globalConfig->buckets.Remove(old);
  std::unique_ptr<BucketConfig> oldRecord(old);
  oldRecord->SetOwner(nullptr);
  for (BucketConfig* other = globalConfig->buckets.GetFirst(); other != nullptr;
       other = globalConfig->buckets.GetNext(other)) {
    if (other->bucketName.GetValue() != name) continue;
    // A record already using the new name is dropped too, its disk stopped first if it runs. The
    // iteration must be closed before the list changes, and the break is needed because other has
    // been deleted. At most one such record is removed.
    globalConfig->buckets.EndIteration();
    if (std::shared_ptr<BucketManager> same = FindBucketLocked(other->bucketID.GetValue())) {
      ShutdownBucket(std::move(same));
    }
    globalConfig->buckets.Remove(other);
    delete other;
    break;
  }
  RaiseConfigurationChanged();

  // The task gets a configuration of its own, holding copies of both disks, so later changes to
  // the running configuration do not affect it. oldCopy and newCopy belong to privateConfig and
  // are passed on only as pointers into it.
  auto privateConfig = std::make_unique<GlobalConfig>(*globalConfig, false);
  auto* oldCopy = new BucketConfig(*oldRecord, false);
  auto* newCopy = new BucketConfig(*oldRecord, false);
  newCopy->bucketName.SetValue(name);
  newCopy->encryptionKey.SetValue(highSecurity && password != nullptr ? password : "");
  privateConfig->AddBucket(oldCopy);
  privateConfig->AddBucket(newCopy);
  auto task = std::make_unique<UpgradeBucketTask>();
  try {
    task->UpgradeBucket(this, privateConfig.release(), oldCopy, newCopy, deleteOldDisk);
  } catch (OVException& e) {
    // The failed task is destroyed before the old disk is added again, so the two do not work on
    // the same disk at once. If adding it fails as well, that is only logged, and the caller gets
    // the error that stopped the conversion.
    task.reset();
    try {
      AddBucket(oldRecord.release());
    } catch (OVException& again) {
      OV_REPORT_ERROR(3, 2, &again, "Failed to re-add the old online disk configuration after conversion failure");
    }
    OV_RETHROW(e);
  }
  // From here the task list holds the task. The old record is freed on return, as the task works
  // on its own copies.
  tasks.Add(task.release());
}
