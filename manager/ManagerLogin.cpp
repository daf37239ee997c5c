// The manager's login to the account service and the timed re-login.
//
// The exchange with the account service may take as long as its time-outs;
// it runs outside the manager lock on copies of what it sends, and its
// answer is applied under the lock only when the configuration it was made
// for is still the one in force.
#include <memory>
#include <mutex>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/security/TamberSecurityUtil.h"
#include "foundation/system/TamberTime.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "net/TamberWebServices.h"

namespace {

// Guards accountSiteHost and nothing else. ApplyLogin calls GetAccountSiteHost while it holds the
// manager lock, so the order is manager lock first, then this one; code that holds siteLock must
// not go on to take the manager lock.
std::mutex siteLock;
CStr accountSiteHost = OrvaneManager::kDefaultAccountSiteHost;

// What a login sends, copied under the lock.
struct LoginRequest {
  CStr domain;
  CStr userName;
  CStr password;
  CStr computerName;
  CStr keyText;
  // An owned copy, because the exchange reads it after the manager lock is released, when the
  // configuration it came from may already have been replaced.
  std::unique_ptr<ConfigProxyServer> proxy;
  int64 usageFlags = 0;
  // The value of configGeneration when the other fields were copied; ApplyLogin compares it to see
  // whether the answer still fits.
  uint64 generation = 0;
};

}  // namespace

// Null and "" both put the default host back.
void OrvaneManager::SetAccountSiteHost(const char* host) {
  std::lock_guard<std::mutex> guard(siteLock);
  accountSiteHost = host != nullptr && *host != 0 ? host : kDefaultAccountSiteHost;
}

CStr OrvaneManager::GetAccountSiteHost() {
  std::lock_guard<std::mutex> guard(siteLock);
  return accountSiteHost;
}

// Builds a bit mask from the configuration. Two disks, the first with a mapped drive and two block
// jobs, the second bare, give 2 and 4 for the drive, 0x400 for the block jobs, 1 and 0x80 for the
// job count and 8 for the second disk: 0x48F. Login calls this with the lock already held, which
// works because the lock is recursive.
int64 OrvaneManager::GetUsageFlags() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr) return 0;
  int64 flags = 0;
  int jobs = 0;
  int disks = 0;
  for (BucketConfig* bucket = globalConfig->buckets.GetFirst(); bucket != nullptr;
       bucket = globalConfig->buckets.GetNext(bucket)) {
    ++disks;
    const int diskJobs = bucket->backupJobs.GetCount();
    jobs += diskJobs;
    const bool letter = !bucket->networkDrive.mapDrive.GetValue().IsEmpty();
    if (letter) flags |= 2;
    // Both conditions must hold on the same disk: a drive on one disk and jobs on another leave
    // this bit off.
    if (letter && diskJobs > 0) flags |= 4;
    if (!bucket->encryptionKey.GetValue().IsEmpty()) flags |= 0x20;
    if (bucket->syncConfig.GetCount() > 0) flags |= 0x200;
    for (BackupJobConfig* job = bucket->backupJobs.GetFirst(); job != nullptr; job = bucket->backupJobs.GetNext(job)) {
      if (job->networkShares.GetCount() > 0) flags |= 0x100;
      if (job->backupJobType.GetValue() == kBackupJobBlock) flags |= 0x400;
      if (job->backupJobType.GetValue() == kBackupJobLegacy) flags |= 0x800;
    }
  }
  // Counted over all disks, so this waits for the end of the loop: two disks with one job each set
  // both 1 and 0x80.
  if (jobs >= 1) flags |= 1;
  if (jobs >= 2) flags |= 0x80;
  if (disks > 1) flags |= 8;
  if (globalConfig->proxyServer.enabled.GetValue()) flags |= 0x10;
  if (globalConfig->uploadLimit.enableLimit.GetValue() || globalConfig->downloadLimit.enableLimit.GetValue()) {
    flags |= 0x40;
  }
  return flags;
}

// Copies the request under the lock, talks to the service without it, then lets ApplyLogin store
// the answer. The disks are refreshed last because that step reads the ticket ApplyLogin has
// stored; when ApplyLogin throws, it does not run.
void OrvaneManager::Login(bool firstLogin) {
  LoginRequest request;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig == nullptr) OV_THROW(xAssertFailed, "globalConfig");
    const ConfigAccount& account = globalConfig->loginAccount;
    request.domain = account.domain.GetValue();
    request.userName = account.userName.GetValue();
    request.password = account.password.GetValue();
    request.computerName = globalConfig->computerName.GetValue();
    if (!request.domain.IsEmpty()) {
      // User "u1" in domain "office" gives "u1@office". Without a domain the first Amazon
      // account's access key is used, and the machine key only when there is no such account
      // either.
      request.keyText = CStr::FromFormat("%s@%s", static_cast<const char*>(request.userName),
                                         static_cast<const char*>(request.domain));
    } else if (ConfigAmazonAccount* first = globalConfig->amazonAccounts.GetHead()) {
      request.keyText = first->accessKey.GetValue();
    } else {
      request.keyText = GetMachineKey();
    }
    request.proxy = std::make_unique<ConfigProxyServer>(globalConfig->proxyServer, false);
    request.usageFlags = GetUsageFlags();
    // Read in the same hold of the lock as the settings, so that the number and the copies belong
    // together.
    request.generation = configGeneration;
  }

  bool isSubAccount = false;
  CStr answeredUser;
  CStr status;
  OVException* failure = nullptr;
  // The exception copy comes only with the error text.
  CStr errorText;
  // Taken before the exchange, so the next login is timed from the start of this one, however long
  // the answer takes.
  const int64 now = GetCurrentUnixTime();
  const CStr ticket = OVWebServices::GetLoginTicket(
      request.domain, request.userName, request.password, request.proxy.get(), now, true, request.computerName,
      request.keyText, firstLogin, request.usageFlags, nullptr, &isSubAccount, &errorText, &answeredUser, nullptr,
      &status, &failure);
  // Takes ownership at once, so the exception is freed even when ApplyLogin throws.
  std::unique_ptr<OVException> failureCopy(failure);

  ApplyLogin(request.generation, now, ticket, status, answeredUser, isSubAccount, failureCopy.get());
  RefreshBucketsFromAccount();
}

// Throws when the configuration was replaced during the exchange, and the answer is dropped whole.
// The billing state is brought up to date before the ticket is looked at, so it changes even when
// the login itself was refused.
void OrvaneManager::ApplyLogin(uint64 generation, int64 now, const CStr& ticket, const CStr& status,
                               const CStr& answeredUser, bool isSubAccount, const OVException* failure) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr || configGeneration != generation) {
    OV_THROW(xAssertFailed, "globalConfig");
  }
  if (status == "GRACE") {
    // One ID serves as long as the answers stay "GRACE"; the first other status clears the event
    // under that ID and resets it to 0.
    if (billingWarningID == 0) billingWarningID = NextExceptionSerial();
    if (g_debugLevel >= 3) {
      const CStr message = CStr::FromFormat("Please check your billing information and invoice status at %s",
                                            static_cast<const char*>(GetAccountSiteHost()));
      OVException warning(xAccountBillingProblem, __FILE__, __LINE__, OV_FUNCTION, "xAccountBillingProblem",
                          static_cast<const OVException*>(nullptr), static_cast<const char*>(message));
      warning.SetExceptionActivityID(billingWarningID);
      TDebugLogLock logLock;
      ReportError(1, &warning, "There is a billing issue with your account");
    }
  } else if (billingWarningID != 0) {
    if (events != nullptr) events->clearException(billingWarningID);
    billingWarningID = 0;
  }
  if (ticket.IsEmpty()) {
    if (failure == nullptr) OV_THROW(xAssertFailed, "loginTicketException != NULL");
    // The original belongs to Login and is freed as the stack unwinds, so a copy is thrown on.
    OVException copy(*failure);
    OV_RETHROW(copy);
  }
  globalConfig->subAccountFlag.SetValue(isSubAccount);
  globalConfig->loginTicket.SetValue(ticket);
  signer.SetLoginTicket(ticket);
  // The service may answer with another user name than the one sent; an empty answer keeps the
  // configured one.
  if (!answeredUser.IsEmpty() && answeredUser != globalConfig->loginAccount.userName.GetValue()) {
    globalConfig->loginAccount.userName.SetValue(answeredUser);
  }
  // Saved after the ticket and user name are set, so that the stored settings include them.
  SaveConfig(1);
  reloginTime = now + kReloginSeconds;
}

// Works like Login, copy, exchange, apply, but gives up quietly: neither a failed request nor a
// replaced configuration reaches the caller as an error.
void OrvaneManager::RefreshBucketsFromAccount() {
  CStr ticket;
  std::unique_ptr<ConfigProxyServer> proxy;
  uint64 generation = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (globalConfig == nullptr) return;
    ticket = globalConfig->loginTicket.GetValue();
    proxy = std::make_unique<ConfigProxyServer>(globalConfig->proxyServer, false);
    generation = configGeneration;
  }
  std::unique_ptr<FoundBucketInfoList> found;
  try {
    found.reset(OVWebServices::GetBucketList(ticket, proxy.get(), false, nullptr));
  } catch (OVException&) {
    // The disks keep the settings they have until the next login.
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (globalConfig == nullptr || configGeneration != generation || found == nullptr) return;
  for (FoundBucketInfo* info = found->GetFirst(); info != nullptr; info = found->GetNext(info)) {
    // Matched by name. An account disk that is not configured here is skipped, and a configured
    // disk the answer does not list keeps its settings; this loop adds and removes no disks.
    BucketConfig* bucket = globalConfig->FindBucketByName(info->fileName);
    if (bucket == nullptr) continue;
    bucket->lastBackupValidationResult.SetValue(info->backupVaultActionRequired);
    bucket->bucketDisabledFeatures.SetValue(info->disabledFeatures);
    bucket->kestrumServer.SetValue(info->kestrumServer);
    bucket->bucketAccess.SetValue(info->access);
    bucket->backendBucketID.SetValue(CStr::FromFormat("%d", info->bucketID));
    // Only account type 2 takes its access key from the answer; other types keep the configured
    // one.
    if (bucket->GetAccountType() == 2) bucket->accessKey.SetValue(info->accessKey);
  }
  globalConfig->RemoveDisabledFeatures();
}

int64 OrvaneManager::GetReloginTime() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return reloginTime;
}

// The timed login. An OVException does not leave this method; it becomes a new reloginTime and,
// for a rejected login, a shutdown.
void OrvaneManager::Relogin(int64 now) {
  try {
    Login(false);
    // Login has released the lock by now, so it is taken again to hand the new ticket to the
    // running disks.
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (const std::shared_ptr<BucketManager>& bucket : buckets) {
      bucket->UpdateLoginTicket();
      bucket->UpdateTamberServer();
    }
  } catch (OVException& e) {
    const int code = e.GetCode();
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      // These codes wait the full interval, others the retry interval. A failure in the disk loop
      // also lands here and replaces the time ApplyLogin has just set.
      reloginTime = now + (code == 64 || code == 35 || code == xAccountLoginFailed ? kReloginSeconds
                                                                                   : kReloginRetrySeconds);
    }
    if (code == xAccountLoginFailed) {
      // Called after the block above has released its hold on the lock.
      Shutdown();
      if (events != nullptr) events->exception(2, &e, "Configured login information is no longer valid");
    }
  }
}

// The pointer leads into the manager itself: it is valid only as long as the manager lives, and
// the caller must not free it.
S3RequestSigner* OrvaneManager::GetSigner(int accountType) { return accountType == 1 ? &signer : nullptr; }

// The same signer object serves as reporter for every account type but 0, while only type 1 gets
// it as a signer.
BandwidthReporter* OrvaneManager::GetBandwidthReporter(int accountType) {
  return accountType != 0 ? &signer : nullptr;
}
