#include "service/glue/HostSwitches.h"

#include <sys/stat.h>
#include <unistd.h>

#include "backup/jobs/BackupUtil.h"
#include "config/OVConfiguration.h"
#include "config/ServerSideSettings.h"
#include "disk/OnlineDiskTypes.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/port/RegistryStore.h"
#include "foundation/system/TRegistryKey.h"
#include "manager/BucketManager.h"
#include "manager/OrvaneManager.h"
#include "net/RemoteRequestSigner.h"
#include "net/S3Request.h"
#include "net/TamberOnlineCheck.h"
#include "net/TamberServerRequest.h"
#include "net/TamberUpdater.h"
#include "net/TamberWebServices.h"
#include "service/gateway/OVGatewayConnection.h"
#include "service/host/ServiceEventLog.h"
#include "sync/SyncUtil.h"
#include "sync/VigiloClientSingleton.h"

namespace {

void SetServerSideOptions(const char* endpoint) { ServerSideSettings::Get().SetEndpoint(endpoint); }

// The maker's helper host of Amazon S3 disks is also the one a disk is given
// when its settings name none: without it, uploads that go through the
// helper (resumable and delta uploads of larger files) would go to the
// built-in host while every other peer is switched.
void SetS3Helper(const char* host) {
  OVWebServices::SetS3HelperHost(host);
  BucketConfig::SetDefaultKestrumServer(host);
}

}  // namespace

const HostSwitch kHostSwitches[] = {
    {"AccountService", &OVWebServices::SetAccountServiceHost},
    {"AccountSite", &OrvaneManager::SetAccountSiteHost},
    {"SignServerSuffix", &RemoteRequestSigner::SetSignServerSuffix},
    {"BackupSignServerSuffix", &RemoteRequestSigner::SetBackupSignServerSuffix},
    {"OnlineCheck", &TamberOnlineCheck::SetCheckHost},
    {"KestrumDomainSuffix", &SetKestrumDomainSuffix},
    {"S3Helper", &SetS3Helper},
    {"NimboxHelper", &OVWebServices::SetNimboxHelperHost},
    {"EuropeanHelper", &TamberServerRequest::SetEuropeanHelperHost},
    {"ReportServer", &BackupUtil::SetReportServerHost},
    // The update feed, read by the desktop monitor.
    {"UpdateService", &TamberUpdater::SetUpdateHost},
    {"S3Endpoint", &BucketManager::SetS3EndpointHost},
    // "2" for an S3 store that knows only signature version 2; the own
    // account's requests are signed with version 4 otherwise.
    {"S3SignatureVersion", &S3Request::SetDefaultSignatureVersion},
    {"ServerSideOptions", &SetServerSideOptions},
    {"ChangeNotificationHost", &VigiloClientSingleton::SetServiceHost},
    // The key that signs the disks' change channels: a setting, as no key
    // may live in the program's text.
    {"ChangeNotificationKey", &VigiloClientSingleton::SetServiceKey, true},
    // The key that signs file-sharing requests to the account service: a
    // setting for the same reason.
    {"ShareSigningKey", &OVWebServices::SetShareSigningKey, true},
    // Shortens the sync engine's waits between passes and between polls of
    // the change channels, for set-ups that start services one after another.
    {"SyncWaitCapSeconds", &SyncUtil::SetWaitCapSeconds},
    // The relay gateway's host-name pattern (one %d for the server's
    // number): without it the monitor offers no remote service.
    {"Gateway", &OVGatewayConnection::SetDefaultHostPattern},
};
const int kHostSwitchCount = static_cast<int>(sizeof(kHostSwitches) / sizeof(kHostSwitches[0]));

bool IsStoreWritableOnlyBy(const std::string& file, uid_t account, std::string* why) {
  if (file.empty() || file[0] != '/') {
    if (why != nullptr) *why = "not an absolute path: " + file;
    return false;
  }
  // From the file up to the root: whoever may replace any folder on the way
  // may replace the store.
  std::string path = file;
  bool isFile = true;
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (why != nullptr) *why = "cannot be inspected: " + path;
      return false;
    }
    if (isFile ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
      if (why != nullptr) *why = (isFile ? "not a plain file: " : "not a real folder: ") + path;
      return false;
    }
    if (st.st_uid != 0 && st.st_uid != account) {
      if (why != nullptr) *why = "owned by another account: " + path;
      return false;
    }
    const bool sharedSticky = !isFile && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedSticky) {
      if (why != nullptr) *why = "writable by others: " + path;
      return false;
    }
    if (path == "/") return true;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
    isFile = false;
  }
}

namespace {

// Whether the store of root may be trusted; warns when not.
bool TrustedStore(HKEY root) {
  const std::string file = port::RegistryStoreFile(root);
  std::string why;
  if (IsStoreWritableOnlyBy(file, geteuid(), &why)) return true;
  LogServiceEvent(kServiceEventWarning, "Host switches ignored: %s", why.c_str());
  OV_DEBUG_PRINT(3, "Host switches ignored: %s", why.c_str());
  return false;
}

// Keys that an older version (or a hand-written store) left in the machine
// store, which every account may read, go to the secrets store: set there
// unless it has its own already, then deleted from the machine store. A key
// that cannot be moved (a store this account may not write) stays where it
// is and is still taken from there.
void MoveSecretsOutOfTheMachineStore() {
  TRegistryKey machine(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!machine.IsOpen()) return;
  for (const HostSwitch& entry : kHostSwitches) {
    CStr value;
    if (!entry.secret || !machine.GetString(entry.valueName, value)) continue;
    if (!port::RegistryCreateKey(HKEY_MACHINE_SECRETS, kHostSwitchKey)) return;
    TRegistryKey secrets(HKEY_MACHINE_SECRETS, kHostSwitchKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
    CStr existing;
    if (!secrets.GetString(entry.valueName, existing) && !secrets.SetString(entry.valueName, value)) return;
    HKEY hosts = port::RegistryOpenKey(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_SET_VALUE);
    const bool moved = hosts != nullptr && port::RegistryDeleteValue(hosts, entry.valueName);
    port::RegistryCloseKey(hosts);
    if (moved) OV_DEBUG_PRINT(3, "Host switch %s moved to the secrets store", entry.valueName);
  }
}

}  // namespace

int ApplyHostSwitches() {
  TRegistryKey key(HKEY_LOCAL_MACHINE, kHostSwitchKey, KEY_QUERY_VALUE);
  if (!key.IsOpen()) return 0;
  if (!TrustedStore(HKEY_LOCAL_MACHINE)) return 0;
  MoveSecretsOutOfTheMachineStore();
  TRegistryKey secrets(HKEY_MACHINE_SECRETS, kHostSwitchKey, KEY_QUERY_VALUE);
  const bool secretsTrusted = secrets.IsOpen() && TrustedStore(HKEY_MACHINE_SECRETS);
  int applied = 0;
  for (const HostSwitch& entry : kHostSwitches) {
    CStr value;
    const bool found = entry.secret && secretsTrusted ? secrets.GetString(entry.valueName, value) : false;
    if (!found && !key.GetString(entry.valueName, value)) continue;
    if (value.IsEmpty()) continue;
    entry.apply(value);
    ++applied;
    if (entry.secret)
      OV_DEBUG_PRINT(4, "Host switch %s set", entry.valueName);
    else
      OV_DEBUG_PRINT(4, "Host switch %s: %s", entry.valueName, static_cast<const char*>(value));
  }
  return applied;
}
