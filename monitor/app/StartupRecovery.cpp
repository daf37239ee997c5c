/*
 * Turns a failed start-up into one of three next steps: give up, retry or start over.
 * RecoverFromStartupException strips the exception, then Recovery::Run picks a handler by error
 * code; the handlers ask through the dialogs and, where a setting has to change, take a
 * configuration from the store, edit it and hand it back. The edits are made on that copy, so they
 * count only once SetConfig receives it. Disk lists are first copied into a vector, because the
 * handlers remove and delete disks while going through them.
 */
#include "monitor/app/StartupRecovery.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/TamberDebug.h"
#include "foundation/files/TamberPath.h"
#include "foundation/strings/CStr.h"
#include "foundation/system/TamberUsers.h"
#include "manager/OrvaneManager.h"

namespace {

constexpr const char kWhere[] = "OrvaneMonitorApp::HandleStartupException";

std::string Text(const CStr& text) { return static_cast<const char*>(text); }

// The value is the single argument, so the format must hold exactly one %s.
std::string Format(const char* format, const std::string& value) {
  return static_cast<const char*>(CStr::FromFormat(format, value.c_str()));
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
  auto lower = [](std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can give for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

// The disks of a list, taken whole first: the list stays locked while it is
// walked, and the callers change it afterwards.
std::vector<BucketConfig*> Buckets(GlobalConfig& config) {
  // Holds plain pointers that the configuration still owns; they are good only while it lives and
  // until the disk is deleted.
  std::vector<BucketConfig*> all;
  for (BucketConfig* b = config.buckets.GetFirst(); b != nullptr; b = config.buckets.GetNext(b)) all.push_back(b);
  return all;
}

// Serves one failed start-up. It keeps references to the error, dialogs, store and links, so all
// of them must outlive Run.
class Recovery {
 public:
  Recovery(const OVException& error, int retriedErrorCount, StartupDialogs& dialogs, StartupConfigStore& store,
           const StartupLinks& links)
      : error_(error), retried_(retriedErrorCount), dialogs_(dialogs), store_(store), links_(links) {}

  int Run() {
    int code = error_.GetCode();
    // A wrong disk password that FindCode locates in the exception takes precedence over the outer
    // code, so the user gets the password dialog rather than a general error.
    if (error_.FindCode(xIncorrectBucketPassword) != nullptr) code = xIncorrectBucketPassword;
    switch (code) {
      case xCreateSocketFailed:
      case xBindSocketFailed:
        Dialog("Error while creating local socket",
               "The operating system returned an error while trying to create the local socket.\nDo you have "
               "another copy of the software running?",
               false, false, true);
        return kStartupGiveUp;
      case xConnectFailed:
      case xSocketTimeout: {
        StartupErrorDialogContent content =
            Content("Connection failed", Text(error_.GetErrorDetails()), false, true, false);
        content.linkUrl = links_.supportUrl;
        content.linkText = "Orvane Support";
        return dialogs_.ShowStartupError(content) == DialogAnswer::kRetry ? kStartupRetry : kStartupGiveUp;
      }
      case xHTTPBadResult:
        return ByServerCode();
      case xInvalidSettingsData:
        // The error code alone is too broad here: only details that mention the missing key, in
        // any letter case, lead to the key dialog.
        if (ContainsNoCase(Text(error_.GetErrorDetails()), "Missing Secret Key")) {
          return SecretKey(
              "The secret key for access key %s is missing.  Please re-enter the secret access key below.");
        }
        return Generic();
      case 35: {
        StartupErrorDialogContent content;
        content.heading = "A software update is required";
        content.message = "You can download the update from:";
        content.showMoreInfo = true;
        content.linkUrl = links_.downloadUrl;
        content.linkText = links_.downloadUrl;
        // The answer is not used: whichever button closes the dialog, the start-up is given up.
        dialogs_.ShowStartupError(content);
        return kStartupGiveUp;
      }
      case xAccountLoginFailed:
      case xMissingLoginInformation:
        return dialogs_.ShowBadUserAccount(Format("Your %s or password could not be verified.  Please check them "
                                                  "carefully and try again.  If you recently changed your "
                                                  "password, please enter the new one below.",
                                                  "e-mail address")) == DialogAnswer::kOk
                   ? kStartupRetry
                   : kStartupGiveUp;
      case xBucketNotFound:
        return BucketNotFound();
      case xIncorrectBucketPassword:
        // A password dialog that throws has the same outcome as the answer kSetup: the first-time
        // setup runs.
        try {
          switch (dialogs_.ShowBadBucketPassword(CarriedDiskID())) {
            case DialogAnswer::kOk:
              return kStartupRetry;
            case DialogAnswer::kSetup:
              return kStartupStartOver;
            default:
              return kStartupGiveUp;
          }
        } catch (OVException&) {
          return kStartupStartOver;
        }
      case xCreateCacheDirectoryFailed:
        return ChooseCacheDirectory(Text(error_.GetErrorDetails()));
      case xDatabaseCorrupt:
        // A cache database the service found damaged is rebuilt by the
        // next start: twice without asking.
        if (retried_ < 2) return kStartupRetry;
        // Reached from a count of 2 on; counts 0 and 1 have already returned a silent retry.
        return Generic();
      case xDuplicateBucketInConfig:
        // Asks the user nothing. An exception from the merge or from storing its result leaves
        // Run, so no retry is reported for a merge that failed.
        MergeDuplicates();
        return kStartupRetry;
      case xDatabaseCantOpen:
        return CacheCannotBeOpened();
      default:
        return Generic();
    }
  }

 private:
  // The online disk that failed to start: the manager names it in the
  // exception's result code as it passes the failure on (the activity id,
  // when one is set, names it too).
  int CarriedDiskID() const {
    // Zero means that no activity is set: activity 0 with result code 7 gives disk 7, while
    // activity 4 gives 4 whatever the result code.
    const int activity = error_.GetExceptionActivityID();
    return activity != 0 ? activity : error_.GetResultCode();
  }

  StartupErrorDialogContent Content(const std::string& heading, const std::string& message, bool restart, bool retry,
                              bool moreInfo) {
    StartupErrorDialogContent content;
    content.heading = heading;
    content.message = message;
    content.showRestart = restart;
    content.showRetry = retry;
    content.showMoreInfo = moreInfo;
    // Points at the exception held by the caller of Recovery, so a dialog must not keep the
    // content after the recovery has returned.
    content.exception = &error_;
    return content;
  }

  DialogAnswer Dialog(const std::string& heading, const std::string& message, bool restart, bool retry,
                      bool moreInfo) {
    return dialogs_.ShowStartupError(Content(heading, message, restart, retry, moreInfo));
  }

  // The fallback for errors with no handler of their own. In this dialog kOk stands for the
  // restart button and so means starting over, whereas in the key, account and password dialogs
  // kOk means corrected and leads to a retry.
  int Generic() {
    const std::string message = Text(error_.GetCodeString()) + " - " + Text(error_.GetErrorDetails()) +
                                "\nPlease contact support with the detailed error information below";
    switch (Dialog("An error occurred during startup", message, true, true, true)) {
      case DialogAnswer::kOk:
        return kStartupStartOver;
      case DialogAnswer::kRetry:
        return kStartupRetry;
      default:
        return kStartupGiveUp;
    }
  }

  // For errors that a plain retry would not mend: no Retry button is shown, and any answer but kOk
  // gives up.
  int RestartOrExit(const std::string& heading, const std::string& message) {
    return Dialog(heading, message, true, false, true) == DialogAnswer::kOk ? kStartupStartOver : kStartupGiveUp;
  }

  // Chooses by the server's own error code, compared exactly and with case. Codes without a branch
  // here end in the dialog at the bottom, which shows the server's code and message.
  int ByServerCode() {
    const std::string server = Text(error_.GetServerCode());
    const char* amazon = "Amazon returned an error while accessing your account";
    if (server == "NotSignedUp") {
      return RestartOrExit(amazon,
                           "Your Amazon S3 account is not currently active. Click the Restart First Time Setup "
                           "button below to setup the application again.");
    }
    if (server == "InvalidAccessKeyId") {
      return RestartOrExit(amazon,
                           "Your Amazon S3 access key is not correct. Click the Restart First Time Setup button "
                           "below to setup the application again.");
    }
    if (server == "SignatureDoesNotMatch") {
      return SecretKey(
          "The secret key provided does not match the access key, %s.  Please re-enter the secret access key "
          "below.");
    }
    // Goes to the general dialog, which offers Retry; the fallback below offers only restart or
    // exit.
    if (server == "SignDenied") return Generic();
    if (server == "InvalidPassword") {
      // Only kCancel gives up; any other answer counts as a reason to try again.
      return dialogs_.ShowPasswordChanged() == DialogAnswer::kCancel ? kStartupGiveUp : kStartupRetry;
    }
    const std::string message = Text(CStr::FromFormat("The detailed error message is: %s - %s\n", server.c_str(),
                                                      static_cast<const char*>(error_.GetServerMessage())));
    return RestartOrExit("Your online disk could not be connected", message);
  }

  // Names the disk's access key in the message and asks for its secret. The try block covers the
  // store and the key dialog, and a throw there starts over. The answer is handled outside it, so
  // an exception from Generic passes on to the caller.
  int SecretKey(const char* format) {
    DialogAnswer answer;
    try {
      const int bucketID = CarriedDiskID();
      std::unique_ptr<GlobalConfig> config = store_.GetActiveConfiguration();
      // With no configuration, or no disk of that id, the key is empty and the dialog still opens
      // with a gap in its text.
      const std::string message = Format(format, GetBucketAccessKey(config.get(), bucketID));
      answer = dialogs_.ShowBadSecretKey(message, bucketID);
    } catch (OVException&) {
      return kStartupStartOver;
    }
    switch (answer) {
      case DialogAnswer::kOk:
        return kStartupRetry;
      case DialogAnswer::kCancel:
        return kStartupGiveUp;
      case DialogAnswer::kSetup:
        return kStartupStartOver;
      default:
        return Generic();
    }
  }

  int BucketNotFound() {
    // The error details are taken as the bare name of the missing disk, since they are compared
    // with bucketName below.
    const std::string missing = Text(error_.GetErrorDetails());
    std::optional<SelectedDisk> selected;
    switch (dialogs_.ShowBucketNotFound(missing, selected)) {
      case DialogAnswer::kCancel:
        return kStartupGiveUp;
      case DialogAnswer::kYes: {
        std::unique_ptr<GlobalConfig> config = store_.GetActiveConfiguration();
        if (config) {
          for (BucketConfig* bucket : Buckets(*config)) {
            if (Text(bucket->bucketName.GetValue()) == missing) {
              // Taken out of the list before the delete, so the list never holds a dead pointer.
              // The break leaves later disks of the same name alone.
              config->buckets.Remove(bucket);
              delete bucket;
              break;
            }
          }
          store_.SetConfig(std::move(config));
        }
        // Retries even when no disk had that name or there was no configuration to change.
        return kStartupRetry;
      }
      case DialogAnswer::kSetup:
        return kStartupStartOver;
      case DialogAnswer::kReset: {
        // The dialog can answer kReset without filling in a choice; reading selected below would
        // then be undefined.
        if (!selected) {
          dialogs_.ShowMessage("No online disk is selected.", "Error");
          return kStartupGiveUp;
        }
        std::unique_ptr<GlobalConfig> config = store_.GetActiveConfiguration();
        if (config) {
          for (BucketConfig* bucket : Buckets(*config)) {
            if (Text(bucket->bucketName.GetValue()) != missing) continue;
            // Only these four settings are replaced. The entry keeps its bucketID and backup jobs,
            // so the jobs now belong to the disk the user picked.
            bucket->bucketName.SetValue(selected->bucketName.c_str());
            bucket->accessKey.SetValue(selected->accessKey.c_str());
            bucket->bucketAccess.SetValue(selected->bucketAccess);
            bucket->accountType.SetValue(static_cast<BucketAccountType>(selected->accountType));
            break;
          }
          store_.SetConfig(std::move(config));
        }
        return kStartupRetry;
      }
      default:
        return RestartOrExit("Online Disk Not Found", missing);
    }
  }

  // The survivor is the disk named by the activity id alone, without the fallback to the result
  // code that CarriedDiskID has.
  void MergeDuplicates() {
    std::unique_ptr<GlobalConfig> config = store_.GetActiveConfiguration();
    if (!config) {
      throw OVException(xAssertFailed, __FILE__, __LINE__, kWhere, "xAssertFailed", nullptr, "survivor != NULL");
    }
    // Runs before SetConfig, so a merge that throws leaves the active configuration as it was.
    MergeDuplicateBuckets(*config, error_.GetExceptionActivityID());
    store_.SetConfig(std::move(config));
    store_.SaveConfig(2);
  }

  // A cache inside the user's application data folder is moved to the default folder without
  // asking. A cache elsewhere was placed there by a setting, so the user is asked for a new
  // folder, as also happens when there is no configuration.
  int CacheCannotBeOpened() {
    std::unique_ptr<GlobalConfig> config = store_.GetActiveConfiguration();
    if (!config) return ChooseCacheDirectory(Text(error_.GetErrorDetails()));
    char userFolder[1024];
    GetUserAppDataDirectory(userFolder);
    const std::string current = Text(config->cacheDirectory.GetValue());
    // rfind with position 0 matches only at the start, which makes it a prefix test. The check for
    // an empty folder comes first because an empty prefix matches every path and would reset any
    // cache.
    if (userFolder[0] == 0 || current.rfind(userFolder, 0) != 0) {
      return ChooseCacheDirectory(Text(error_.GetErrorDetails()));
    }
    try {
      const std::string fresh = Text(GlobalConfig::GetDefaultCacheDirectory());
      if (g_debugLevel >= 3) {
        DebugPrint("xDatabaseCantOpen: Abandoning cache in %s; resetting directory to %s.", current.c_str(),
                   fresh.c_str());
      }
      config->cacheDirectory.SetValue(fresh.c_str());
      store_.SetConfig(std::move(config));
      store_.SaveConfig(2);
    } catch (OVException& e) {
      // Adds this place to the exception's context and rethrows the same object, so its type and
      // code reach the caller unchanged.
      e.AddContext(__FILE__, __LINE__, kWhere);
      throw;
    }
    return kStartupRetry;
  }

  // Asks until the user picks an empty folder or cancels. The text is taken by value because a
  // rejected choice replaces it, while every round opens at the same start folder.
  int ChooseCacheDirectory(std::string text) {
    std::unique_ptr<GlobalConfig> config = store_.GetActiveConfiguration();
    const std::string start = config ? Text(config->cacheDirectory.GetValue()) : std::string();
    for (;;) {
      std::string chosen;
      const std::string message = text + "\nPlease select an empty directory to store the Orvane cache files in:";
      if (dialogs_.ChooseDirectory(message, start, chosen) != DialogAnswer::kOk) return kStartupGiveUp;
      // The empty test guards back(), which is undefined on an empty string. "/mnt/cache" becomes
      // "/mnt/cache/", and a path that already ends in a slash is kept.
      if (chosen.empty() || chosen.back() != '/') chosen += '/';
      if (IsDirectoryEmpty(chosen.c_str())) {
        // Without a configuration the choice cannot be stored, so even a suitable folder ends in
        // giving up.
        if (!config) return kStartupGiveUp;
        config->cacheDirectory.SetValue(chosen.c_str());
        // Moves config away; the return below ensures that the loop never goes round again with a
        // null pointer.
        store_.SetConfig(std::move(config));
        store_.SaveConfig(2);
        return kStartupRetry;
      }
      text = "Cache directory must be empty.";
    }
  }

  // Refers to the stripped copy made by RecoverFromStartupException, which lives until Run has
  // returned.
  const OVException& error_;
  const int retried_;
  StartupDialogs& dialogs_;
  StartupConfigStore& store_;
  const StartupLinks& links_;
};

}  // namespace

StartupLinks DefaultStartupLinks() {
  // The maker's web site as the "AccountSite" host switch names it.
  const std::string site = std::string("http://") + static_cast<const char*>(OrvaneManager::GetAccountSiteHost());
  // Filled by position: the support address first, then the download address.
  return {site + "/redir.ashx?urlindex=connectionhelp", site};
}

OVException ScrubbedException(const OVException& error) {
  OVException scrubbed(error);
  // Walks the whole chain, since each nested exception has headers and a body of its own.
  for (OVException* e = &scrubbed; e != nullptr; e = e->GetNestedException()) {
    e->headers = "";
    e->body = "";
  }
  return scrubbed;
}

int RecoverFromStartupException(const OVException& error, int retriedErrorCount, StartupDialogs& dialogs,
                                StartupConfigStore& store, const StartupLinks& links) {
  // Must be a named local: Recovery keeps a reference to it and passes its address to the dialogs.
  // Stripping comes first, so no handler sees the headers or bodies.
  const OVException scrubbed = ScrubbedException(error);
  return Recovery(scrubbed, retriedErrorCount, dialogs, store, links).Run();
}

std::string GetBucketAccessKey(GlobalConfig* config, int bucketID) {
  if (config == nullptr) return {};
  for (BucketConfig* bucket : Buckets(*config)) {
    if (bucket->bucketID.GetValue() == bucketID) return Text(bucket->accessKey.GetValue());
  }
  // The same empty result as for a null configuration or a disk whose key is empty, so callers
  // cannot tell these apart.
  return {};
}

// With disks 3 "a", 5 "b" and 8 "a" and survivor 3, the jobs of disk 8 move to the end of disk 3's
// list and disk 8 is deleted; disk 5 has another name and stays.
void MergeDuplicateBuckets(GlobalConfig& config, int survivorID) {
  const std::vector<BucketConfig*> all = Buckets(config);
  BucketConfig* survivor = nullptr;
  for (BucketConfig* bucket : all) {
    if (bucket->bucketID.GetValue() == survivorID) {
      survivor = bucket;
      break;
    }
  }
  // Checked before anything is changed, so the throw leaves the configuration whole.
  if (survivor == nullptr) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, kWhere, "xAssertFailed", nullptr, "survivor != NULL");
  }
  const std::string name = Text(survivor->bucketName.GetValue());
  for (BucketConfig* other : all) {
    if (other == survivor || Text(other->bucketName.GetValue()) != name) continue;
    // The jobs are noted first because the next step empties the list they would be read from.
    std::vector<BackupJobConfig*> jobs;
    for (BackupJobConfig* j = other->backupJobs.GetFirst(); j != nullptr; j = other->backupJobs.GetNext(j)) {
      jobs.push_back(j);
    }
    // The jobs are used again just below, so the list has to let go of them without deleting them.
    other->backupJobs.RemoveAll(false);
    for (BackupJobConfig* job : jobs) {
      // Points the job at the survivor before its old disk is deleted; otherwise its owner would
      // be a dead object.
      job->SetOwner(survivor);
      survivor->backupJobs.Append(job);
    }
    config.buckets.Remove(other);
    delete other;
  }
}
