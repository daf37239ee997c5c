/*
 * Helps carry settings from a per-user installation over to the service. It checks for old
 * settings files, asks the service for the path of its own file, and rewrites backup folders on
 * mapped drive letters as UNC paths. ConvertMappedDrives gets its drive lookup and credential
 * prompt as functions, so the walk over disks, jobs and folders depends on neither the system nor
 * a dialog. It changes the given configuration in memory and does not save it.
 */
#include "monitor/app/ConfigImport.h"

#include <cctype>
#include <cstdint>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "config/TamberConfigFile.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/strings/CStr.h"
#include "foundation/system/TamberUsers.h"
#include "rpc/TXRMethodCall.h"
#include "rpc/TXRMethodResponse.h"
#include "service/api/TXRHTTPTransport.h"

bool HasPreviousUserSettings() {
  return TamberConfigFile::Exists(kSettingsFileName, kConfigLocationUser) ||
         TamberConfigFile::Exists(kLegacySettingsFileName, kConfigLocationUser);
}

NetworkConnectionLookup SystemNetworkConnections() {
  return [](const std::string& drive, std::string& unc) {
    CStr found;
    // When no connection is found, unc keeps the caller's value.
    if (!GetNetworkConnection(drive.c_str(), found)) return false;
    unc = static_cast<const char*>(found);
    return true;
  };
}

void ConvertMappedDrives(GlobalConfig& config, const NetworkConnectionLookup& lookup,
                         const NetworkShareCredentials& askCredentials) {
  // One bit per drive letter, shared by all disks and jobs: D sets bit 3, value 8.
  uint32_t done = 0;
  for (BucketConfig* bucket = config.buckets.GetFirst(); bucket != nullptr; bucket = config.buckets.GetNext(bucket)) {
    for (BackupJobConfig* job = bucket->backupJobs.GetFirst(); job != nullptr; job = bucket->backupJobs.GetNext(job)) {
      for (BackupDirectoryConfig* folder = job->backupDirectories.GetFirst(); folder != nullptr;
           folder = job->backupDirectories.GetNext(folder)) {
        const std::string path = static_cast<const char*>(folder->directoryName.GetValue());
        // Both prefix characters are read below, so shorter paths are skipped first.
        if (path.size() < 2) continue;
        std::string prefix = path.substr(0, 2);
        // Upper case makes "z:" and "Z:" the same drive; the unsigned char cast is needed because
        // toupper is undefined for negative values.
        for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (prefix == "\\\\") continue;
        // Only "X:" names a drive: a path of this platform ("/home/...")
        // has no letter to look at.
        if (prefix[1] != ':' || prefix[0] < 'A' || prefix[0] > 'Z') continue;
        const uint32_t bit = 1u << (prefix[0] - 'A');
        if ((done & bit) != 0) continue;
        // Marked before the lookup, so a letter that has no share, or whose prompt was cancelled,
        // is not tried again for later folders.
        done |= bit;
        std::string unc;
        if (!lookup(prefix, unc)) continue;
        // A share the job already lists keeps its stored credentials and the user is not asked.
        if (job->FindNetworkShare(unc.c_str()) == nullptr) {
          std::string user;
          std::string password;
          const std::string basePath = static_cast<const char*>(folder->basePath.GetValue());
          if (!askCredentials(prefix[0], basePath, unc, user, password)) continue;
          auto* share = new NetworkShareConfig();
          share->uncPath.SetValue(unc.c_str());
          share->username.SetValue(user.c_str());
          share->password.SetValue(password.c_str());
          job->networkShares.Append(share);
        }
        // Reached only with the share recorded in the job. The two characters of the drive are
        // replaced: "Z:\Docs" on "\\srv\data" becomes "\\srv\data\Docs".
        folder->directoryName.SetValue((unc + path.substr(2)).c_str());
      }
    }
  }
}

std::string QueryLastConfigFileName() {
  try {
    TXRMethodCall call("GetLastConfigFileName");
    call.EndParams();
    TXRMethodResponse response;
    GetTransport()->Perform(&call, &response, 60);
    return static_cast<const char*>(response.GetParamString("return"));
  } catch (OVException& e) {
    OV_REPORT_ERROR(3, 1, &e, "Unable to get the name of the configuration file");
  }
  return "(Unable to get the name of the configuration file)";
}
