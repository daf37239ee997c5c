// What the monitor does when the service's start-up fails: for the failures
// a user can mend (a wrong key or password, a missing online disk, a bad
// cache folder, a duplicated online disk) it lets the user mend them and
// tries again; for the others it says what happened and offers to retry or
// to run the first-time setup again.
//
// The decision is kept apart from the toolkit: the dialogs are reached
// through StartupDialogs and the service's configuration through
// StartupConfigStore, so that the application gives the real ones and the
// tests scripted ones.
//
// Thread rule: GUI thread (the dialogs are modal). Throws what the
// configuration store throws for the duplicate merge and the cache move, and
// xAssertFailed (89) when a duplicated disk's survivor is missing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/errors/OVException.h"

class GlobalConfig;

// A dialog's answer, apart from the toolkit's ids.
enum class DialogAnswer {
  kOk,
  kCancel,
  kRetry,
  kYes,
  kSetup,
  kReset,
  kOther,
};

// The start-up error dialog: a heading, a message, an optional link, and
// the buttons "Exit", "Retry" (showRetry) and "Restart First Time Setup"
// (showRestart); with an exception, its details and, with showMoreInfo,
// the link to more information about it.
struct StartupErrorDialogContent {
  std::string heading;
  std::string message;
  bool showRestart = false;
  bool showRetry = false;
  bool showMoreInfo = false;
  const OVException* exception = nullptr;  // not owned
  std::string linkUrl;                     // empty: no link
  std::string linkText;                    // empty: the address itself
};

// The online disk the user picked in the missing-disk dialog.
struct SelectedDisk {
  std::string bucketName;
  std::string accessKey;
  int bucketAccess = 0;
  int accountType = 0;
};

// The dialogs the recovery opens, each modal with the main window as parent.
class StartupDialogs {
 public:
  virtual ~StartupDialogs() = default;
  virtual DialogAnswer ShowStartupError(const StartupErrorDialogContent& content) = 0;
  // kOk after a verified key, kCancel, kSetup. May throw OVException.
  virtual DialogAnswer ShowBadSecretKey(const std::string& message, int bucketID) = 0;
  // kOk when the account was corrected.
  virtual DialogAnswer ShowBadUserAccount(const std::string& message) = 0;
  // kCancel when the user gave up.
  virtual DialogAnswer ShowPasswordChanged() = 0;
  // kOk, kSetup or kCancel. May throw OVException.
  virtual DialogAnswer ShowBadBucketPassword(int bucketID) = 0;
  // kCancel, kYes (remove the disk), kSetup, kReset (use selected instead).
  virtual DialogAnswer ShowBucketNotFound(const std::string& message, std::optional<SelectedDisk>& selected) = 0;
  // The folder chooser: kOk with chosen set, or anything else.
  virtual DialogAnswer ChooseDirectory(const std::string& message, const std::string& start,
                                       std::string& chosen) = 0;
  // A message box with OK.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
};

// The service's configuration as the recovery changes it.
class StartupConfigStore {
 public:
  virtual ~StartupConfigStore() = default;
  // A copy of the active configuration (null when there is none).
  virtual std::unique_ptr<GlobalConfig> GetActiveConfiguration() = 0;
  virtual void SetConfig(std::unique_ptr<GlobalConfig> config) = 0;
  virtual void SaveConfig(int allowUserInteraction) = 0;
};

// Where the start-up error dialogs point the user.
struct StartupLinks {
  std::string supportUrl;
  std::string downloadUrl;
};
StartupLinks DefaultStartupLinks();

// What the start-up does next.
enum StartupRecoveryResult : int {
  kStartupGiveUp = 0,     // the monitor shuts down
  kStartupRetry = 1,      // the start-up is tried again
  kStartupStartOver = 2,  // the configuration is reset and the first-time setup runs
};

// Lets the user recover from error (a failed start-up) and says what to do
// next. retriedErrorCount is how many failed start-ups were retried before.
int RecoverFromStartupException(const OVException& error, int retriedErrorCount, StartupDialogs& dialogs,
                                StartupConfigStore& store, const StartupLinks& links);

// The accessKey of the online disk bucketID in config; empty when none.
std::string GetBucketAccessKey(GlobalConfig* config, int bucketID);

// Merges every disk that shares the bucketName of the disk survivorID into
// it: their backup jobs are appended to the survivor's, in order, and they
// are removed. Throws xAssertFailed (89) "survivor != NULL" when no disk
// has that id.
void MergeDuplicateBuckets(GlobalConfig& config, int survivorID);

// The exception without what must not reach a dialog or a report: the HTTP
// headers and bodies of its chain, which may carry credentials.
OVException ScrubbedException(const OVException& error);
