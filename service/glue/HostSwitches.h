// The host switches: values under HKLM "SOFTWARE\Orvane\Hosts" that point
// the service's peers (account service, sign servers, online check, helper
// servers, report server, server-side options, the S3 endpoint of new
// disks and the relay gateway) and the desktop monitor's update feed at other
// hosts, so that the program can run against local stand-ins. Each value is a
// host ("name" or "name:port"), a domain suffix
// or, for "ServerSideOptions", a scheme and host; a missing or empty value
// leaves the built-in host. "S3Helper" is also the helper host of every disk
// whose settings name none or the built-in one (BucketConfig's default).
//
// The keys of the change channels and of file sharing ("ChangeNotificationKey",
// "ShareSigningKey") are kept apart, in the secrets store that only the
// service's account reads, as no other account may sign as the service.
//
// The login ticket goes to whatever the switches name, so they are taken
// only from a store that no one but the service's own account (root for a
// root service) and root can have written: the store file and every folder
// above it must be owned by root or the effective user and writable by no
// one else (a sticky folder such as /tmp may be shared). A store that fails
// the check is ignored as a whole, with a warning in the system log.
//
// Thread rule: any thread; each setter is process-wide and locked, and the
// service's factory applies the switches before each manager it makes, the
// desktop monitor once as it starts.
// Nothing here throws.
#pragma once

#include <sys/types.h>

#include <string>

// The names of the values and the setters they feed.
struct HostSwitch {
  const char* valueName;
  void (*apply)(const char* value);
  // A key of a peer: kept in the secrets store (HKEY_MACHINE_SECRETS, the
  // same key path), which only the service's account reads.
  bool secret = false;
};
extern const HostSwitch kHostSwitches[];
extern const int kHostSwitchCount;

// The key of the switches below HKEY_LOCAL_MACHINE.
inline constexpr const char kHostSwitchKey[] = "SOFTWARE\\Orvane\\Hosts";

// True when file and every folder on its path are owned by root or by
// account and writable by neither group nor others (a folder with the
// sticky bit may be). why names the first entry that fails.
bool IsStoreWritableOnlyBy(const std::string& file, uid_t account, std::string* why);

// Reads the switches from HKLM (the secret ones from HKEY_MACHINE_SECRETS)
// and applies every value present, when the store passes
// IsStoreWritableOnlyBy for the effective user (a secrets store that fails
// it gives no keys). A secret found in HKLM, where an older version kept
// it, is first moved to the secrets store when this account can write
// both; one that cannot be moved is taken from HKLM. The number of switches
// applied; 0 when the key is missing or the store was refused.
int ApplyHostSwitches();
