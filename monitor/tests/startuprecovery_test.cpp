// What the monitor does when the service's start-up fails, by error code: the
// dialog it opens (or none), with which texts and buttons, and what each
// answer leads to; the repairs it makes in the configuration itself (merged
// duplicate disks, a missing disk removed or replaced, a new cache folder).
// The dialogs are scripted; the configuration is a real one that the test
// keeps in place of the service's.
#include "monitor/app/StartupRecovery.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/OVConfiguration.h"
#include "foundation/errors/OVErrorCode.h"
#include "foundation/port/PlatformPaths.h"
#include "foundation/tests/support/TestEnv.h"

namespace {

// Answers from a queue (the last one stays); every dialog opened is noted as
// one line: its kind and what it showed.
class ScriptedDialogs : public StartupDialogs {
 public:
  // Without answers the first dialog that asks for one is cancelled and noted in defaulted, which
  // suits tests that expect no dialog at all.
  explicit ScriptedDialogs(std::vector<DialogAnswer> answers = {}) : answers_(answers.begin(), answers.end()) {}

  // The third field has four fixed places for restart, retry, more information and an attached
  // exception, with a dash for each one absent: "-T-E" offers retry and carries the exception, but
  // has neither restart nor more information. The link's text is added only when the dialog has a
  // link address, and the address itself is not noted.
  DialogAnswer ShowStartupError(const StartupErrorDialogContent& content) override {
    std::string line = "startup|" + content.heading + "|" + content.message + "|";
    line += content.showRestart ? "R" : "-";
    line += content.showRetry ? "T" : "-";
    line += content.showMoreInfo ? "M" : "-";
    line += content.exception != nullptr ? "E" : "-";
    if (!content.linkUrl.empty()) line += "|" + content.linkText;
    shown.push_back(line);
    return Next();
  }
  // The line is noted before the throw, so a dialog that fails still counts as opened.
  DialogAnswer ShowBadSecretKey(const std::string& message, int bucketID) override {
    shown.push_back("secretkey|" + message + "|" + std::to_string(bucketID));
    if (throwFromCredentials) OV_THROW(xFailed, "the dialog could not be prepared");
    return Next();
  }
  DialogAnswer ShowBadUserAccount(const std::string& message) override {
    shown.push_back("account|" + message);
    return Next();
  }
  DialogAnswer ShowPasswordChanged() override {
    shown.push_back("passwordchanged");
    return Next();
  }
  DialogAnswer ShowBadBucketPassword(int bucketID) override {
    shown.push_back("bucketpassword|" + std::to_string(bucketID));
    if (throwFromCredentials) OV_THROW(xFailed, "the dialog could not be prepared");
    return Next();
  }
  // Overwrites the caller's value on each call. With selectedDisk unset this hands back an empty
  // selection, which is the case of a user who confirms without choosing a disk.
  DialogAnswer ShowBucketNotFound(const std::string& message, std::optional<SelectedDisk>& selected) override {
    shown.push_back("bucketnotfound|" + message);
    selected = selectedDisk;
    return Next();
  }
  // Each call uses up one folder. Once the queue is empty, the caller's value stays as it was
  // passed in.
  DialogAnswer ChooseDirectory(const std::string& message, const std::string& start, std::string& chosen) override {
    shown.push_back("directory|" + message + "|" + start);
    if (!folders.empty()) {
      chosen = folders.front();
      folders.pop_front();
    }
    return Next();
  }
  // Uses up no answer, so a message between two dialogs does not shift the script.
  void ShowMessage(const std::string& text, const std::string& caption) override {
    shown.push_back("message|" + caption + "|" + text);
  }

  // One line per dialog or message, in the order opened; tests compare the whole list, so an extra
  // dialog fails them too.
  std::vector<std::string> shown;
  std::optional<SelectedDisk> selectedDisk;
  std::deque<std::string> folders;
  // Read by the secret key and disk password dialogs alone; the others answer as usual.
  bool throwFromCredentials = false;
  // A dialog met no scripted answer and was cancelled.
  bool defaulted = false;

 private:
  // The last answer is not removed: with kOther and kRetry the first dialog gets kOther, and the
  // second and later ones get kRetry. A script that starts with an answer therefore cannot run
  // empty, and defaulted is set only for one that was empty from the start.
  DialogAnswer Next() {
    if (answers_.empty()) {
      defaulted = true;
      return DialogAnswer::kCancel;
    }
    const DialogAnswer answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  std::deque<DialogAnswer> answers_;
};

// The service's configuration, kept here: copies out, replacements in.
class KeptConfig : public StartupConfigStore {
 public:
  KeptConfig() : config(std::make_unique<GlobalConfig>()) {}
  // Hands out a copy, so changes made by the recovery show up here only after SetConfig. A null
  // configuration gives null.
  std::unique_ptr<GlobalConfig> GetActiveConfiguration() override {
    return config ? std::make_unique<GlobalConfig>(*config, true) : nullptr;
  }
  // Destroys the former configuration. Pointers into it, and the reference that AddDisk returned,
  // are invalid afterwards, so tests look disks up again after a recovery.
  void SetConfig(std::unique_ptr<GlobalConfig> replacement) override {
    config = std::move(replacement);
    ++sets;
  }
  // Writes nothing; each call leaves its argument, so the list shows both how often and in which
  // mode a save was asked for.
  void SaveConfig(int allowUserInteraction) override { saves.push_back(allowUserInteraction); }

  // Jobs are attached before the disk joins the configuration, and the disk belongs to the
  // configuration once added.
  BucketConfig& AddDisk(int id, const char* name, const char* accessKey, std::vector<const char*> jobs = {}) {
    auto* bucket = new BucketConfig();
    bucket->bucketName.SetValue(name);
    bucket->accessKey.SetValue(accessKey);
    for (const char* jobName : jobs) {
      auto* job = new BackupJobConfig();
      job->jobName.SetValue(jobName);
      bucket->AddBackupJob(job);
    }
    config->AddBucket(bucket);
    // Set after AddBucket so that the id asked for by the test is the one that remains.
    bucket->bucketID.SetValue(id);
    return *bucket;
  }
  // "name:job,job;name:job" in the configuration's order.
  std::string Describe() {
    // Each disk starts with its id, as in "6 photos:third,first;7 music:songs". A disk without
    // jobs ends in a bare colon, as in "6 kept:".
    std::string text;
    for (BucketConfig* b = config->buckets.GetFirst(); b != nullptr; b = config->buckets.GetNext(b)) {
      if (!text.empty()) text += ";";
      text += std::to_string(b->bucketID.GetValue()) + " " + static_cast<const char*>(b->bucketName.GetValue()) + ":";
      bool first = true;
      for (BackupJobConfig* j = b->backupJobs.GetFirst(); j != nullptr; j = b->backupJobs.GetNext(j)) {
        text += (first ? "" : ",") + std::string(static_cast<const char*>(j->jobName.GetValue()));
        first = false;
      }
    }
    return text;
  }

  // Open to the tests, which prepare fields in it directly and read the result from it.
  std::unique_ptr<GlobalConfig> config;
  // Counts replacements, so zero means that a recovery left the configuration alone.
  int sets = 0;
  std::vector<int> saves;
};

// The disk concerned travels in the exception's activity id; the default 0 leaves the failure
// without one.
OVException Failure(int code, const char* message, int bucketID = 0) {
  OVException e(code, __FILE__, __LINE__, "Manager::Startup", OVErrorCodeName(code), nullptr, message);
  e.SetExceptionActivityID(bucketID);
  return e;
}

// An HTTP failure of the storage server with its own error code.
OVException ServerFailure(const char* serverCode) {
  // The server's code and message are given only inside this XML, so the texts expected later,
  // such as "SlowDown - The server said no", show that both are read out of the body.
  const std::string body = std::string("<Error><Code>") + serverCode + "</Code><Message>The server said no</Message>"
                           "</Error>";
  // The status 403 turns up again in the generic texts as "(403)"; the header line and the body
  // give the test of the scrubbed details something to remove.
  OVException e(xHTTPBadResult, __FILE__, __LINE__, "S3Request::Perform", "xHTTPBadResult", "Request failed", 403,
                "Authorization: AWS key:signature\r\n", body.c_str());
  // Matches the disk that the table test adds under id 5, from which the dialog texts take the
  // access key AKIDISK5.
  e.SetExceptionActivityID(5);
  return e;
}

// The second link comes back as the link text of the dialog for a required update.
const StartupLinks kLinks = {"https://support.example/", "https://download.example/"};

constexpr const char* kGenericHeading = "An error occurred during startup";

TEST(StartupRecoveryTest, EachFailureGetsItsDialogAndEachAnswerItsNextStep) {
  const std::string generic = std::string("startup|") + kGenericHeading + "|";
  const std::string amazon = "startup|Amazon returned an error while accessing your account|";
  struct Case {
    const char* name;
    OVException error;
    // How often the start-up was retried before. It matters for the corrupt database rows: 0 and 1
    // retry silently, 2 opens the generic dialog.
    int retried;
    std::vector<DialogAnswer> answers;
    int expected;
    std::vector<std::string> shown;
  };
  // Shared by the two account rows, whose exceptions carry different messages: the dialog's text
  // is fixed and does not quote them.
  const std::string loginText =
      "account|Your e-mail address or password could not be verified.  Please check them carefully and try again.  "
      "If you recently changed your password, please enter the new one below.";
  // Declared outside the block because the table needs it later, while the inner exception ends
  // with the block. The row can work only if the outer exception keeps its own copy of the inner
  // one.
  OVException nestedPassword(xFailed, __FILE__, __LINE__, "Manager::Startup", "xFailed", nullptr, "outer");
  {
    OVException inner = Failure(xIncorrectBucketPassword, "wrong password", 5);
    // The outer code says nothing about a password, so the disk password dialog can be reached
    // only by searching the chain.
    nestedPassword = OVException(xFailed, __FILE__, __LINE__, "Manager::Startup", "xFailed", &inner, "outer");
    nestedPassword.SetExceptionActivityID(5);
  }
  // Two levels down, behind a storage failure that would open another
  // dialog of its own.
  OVException deepPassword = ServerFailure("SlowDown");
  {
    // The code sits at the innermost of three levels, so looking one level down is not enough. The
    // outermost code has handling of its own, hence the chain has to be searched before that code
    // is acted on.
    OVException inner = Failure(xIncorrectBucketPassword, "wrong password", 5);
    OVException middle(xFailed, __FILE__, __LINE__, "BucketManager::Start", "xFailed", &inner, "middle");
    deepPassword = OVException(xHTTPBadResult, __FILE__, __LINE__, "Manager::Startup", "xHTTPBadResult", &middle,
                               "outer");
    deepPassword.SetExceptionActivityID(5);
  }
  // The manager names the disk that failed to start in the result code.
  OVException namedByResult = Failure(xIncorrectBucketPassword, "wrong");
  // The activity id stays 0 here, so the 5 in the expected dialog line can come only from the
  // result code.
  namedByResult.resultCode = 5;
  // The same answer leads to different steps depending on the dialog: kOk retries after corrected
  // credentials, starts over from the generic dialog and gives up when an update is required. The
  // socket row answers kRetry to a dialog without a retry button, and that gives up. An answer the
  // secret key dialog does not know, kOther, opens the generic dialog, whose answer then decides.
  // The text for a missing secret key is recognised whatever its case.
  const Case cases[] = {
      {"socket", Failure(xBindSocketFailed, "in use"), 0, {DialogAnswer::kRetry}, kStartupGiveUp,
       {"startup|Error while creating local socket|The operating system returned an error while trying to create the "
        "local socket.\nDo you have another copy of the software running?|--ME"}},
      {"connect retried", Failure(xConnectFailed, "no route"), 0, {DialogAnswer::kRetry}, kStartupRetry,
       {"startup|Connection failed|no route|-T-E|Orvane Support"}},
      {"timeout exited", Failure(xSocketTimeout, "too slow"), 0, {DialogAnswer::kCancel}, kStartupGiveUp,
       {"startup|Connection failed|too slow|-T-E|Orvane Support"}},
      {"not signed up", ServerFailure("NotSignedUp"), 0, {DialogAnswer::kOk}, kStartupStartOver,
       {amazon + "Your Amazon S3 account is not currently active. Click the Restart First Time Setup button below to "
                 "setup the application again.|R-ME"}},
      {"bad access key", ServerFailure("InvalidAccessKeyId"), 0, {DialogAnswer::kCancel}, kStartupGiveUp,
       {amazon + "Your Amazon S3 access key is not correct. Click the Restart First Time Setup button below to setup "
                 "the application again.|R-ME"}},
      {"signature verified", ServerFailure("SignatureDoesNotMatch"), 0, {DialogAnswer::kOk}, kStartupRetry,
       {"secretkey|The secret key provided does not match the access key, AKIDISK5.  Please re-enter the secret "
        "access key below.|5"}},
      {"signature odd answer", ServerFailure("SignatureDoesNotMatch"), 0, {DialogAnswer::kOther, DialogAnswer::kRetry},
       kStartupRetry,
       {"secretkey|The secret key provided does not match the access key, AKIDISK5.  Please re-enter the secret "
        "access key below.|5",
        generic + "xHTTPBadResult - Request failed (403) Error Code: SignatureDoesNotMatch\nPlease contact support "
                  "with the detailed error information below|RTME"}},
      {"sign denied", ServerFailure("SignDenied"), 0, {DialogAnswer::kRetry}, kStartupRetry,
       {generic + "xHTTPBadResult - Request failed (403) Error Code: SignDenied\nPlease contact support with the "
                  "detailed error information below|RTME"}},
      {"password changed kept", ServerFailure("InvalidPassword"), 0, {DialogAnswer::kOk}, kStartupRetry,
       {"passwordchanged"}},
      {"password changed given up", ServerFailure("InvalidPassword"), 0, {DialogAnswer::kCancel}, kStartupGiveUp,
       {"passwordchanged"}},
      {"other server code", ServerFailure("SlowDown"), 0, {DialogAnswer::kOk}, kStartupStartOver,
       {"startup|Your online disk could not be connected|The detailed error message is: SlowDown - The server said "
        "no\n|R-ME"}},
      {"missing secret key", Failure(xInvalidSettingsData, "MISSING secret KEY for disk", 5), 0,
       {DialogAnswer::kSetup}, kStartupStartOver,
       {"secretkey|The secret key for access key AKIDISK5 is missing.  Please re-enter the secret access key "
        "below.|5"}},
      {"other settings data", Failure(xInvalidSettingsData, "No settings file"), 0, {DialogAnswer::kOk},
       kStartupStartOver,
       {generic + "xInvalidSettingsData - No settings file\nPlease contact support with the detailed error "
                  "information below|RTME"}},
      {"update required", Failure(35, "too old"), 0, {DialogAnswer::kOk}, kStartupGiveUp,
       {"startup|A software update is required|You can download the update from:|--M-|https://download.example/"}},
      {"login corrected", Failure(xAccountLoginFailed, "Unable to login."), 0, {DialogAnswer::kOk}, kStartupRetry,
       {loginText}},
      {"login missing, given up", Failure(xMissingLoginInformation, "none"), 0, {DialogAnswer::kCancel},
       kStartupGiveUp, {loginText}},
      {"disk password in the chain", nestedPassword, 0, {DialogAnswer::kSetup}, kStartupStartOver,
       {"bucketpassword|5"}},
      {"disk password deep in the chain", deepPassword, 0, {DialogAnswer::kOk}, kStartupRetry, {"bucketpassword|5"}},
      {"disk password of the disk in the result code", namedByResult, 0, {DialogAnswer::kOk}, kStartupRetry,
       {"bucketpassword|5"}},
      {"disk password exited", Failure(xIncorrectBucketPassword, "wrong", 5), 0, {DialogAnswer::kCancel},
       kStartupGiveUp, {"bucketpassword|5"}},
      {"disk password corrected", Failure(xIncorrectBucketPassword, "wrong", 5), 0, {DialogAnswer::kOk},
       kStartupRetry, {"bucketpassword|5"}},
      {"corrupt database, first", Failure(xDatabaseCorrupt, "damaged"), 0, {}, kStartupRetry, {}},
      {"corrupt database, second", Failure(xDatabaseCorrupt, "damaged"), 1, {}, kStartupRetry, {}},
      {"corrupt database, third", Failure(xDatabaseCorrupt, "damaged"), 2, {DialogAnswer::kCancel}, kStartupGiveUp,
       {generic + "xDatabaseCorrupt - damaged\nPlease contact support with the detailed error information below|RTME"}},
      {"anything else, start over", Failure(xFileNotFound, "gone"), 0, {DialogAnswer::kOk}, kStartupStartOver,
       {generic + "xFileNotFound - gone\nPlease contact support with the detailed error information below|RTME"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Script and configuration are new for each row, so no answer or change is carried into the
    // next.
    ScriptedDialogs dialogs(c.answers);
    KeptConfig kept;
    // The only disk, under the id that the failures with a disk carry; its access key shows up in
    // the secret key texts.
    kept.AddDisk(5, "disk-five", "AKIDISK5");
    EXPECT_EQ(RecoverFromStartupException(c.error, c.retried, dialogs, kept, kLinks), c.expected);
    EXPECT_EQ(dialogs.shown, c.shown);
    // Rows with an empty script expect no dialog; if one opened, it would be cancelled and noted
    // here. A row that does give answers cannot trip this check.
    EXPECT_FALSE(dialogs.defaulted) << "a dialog ended by the script's default, not by the row's answer";
    EXPECT_EQ(kept.sets, 0) << "nothing to change in the configuration";
  }
}

// Covers the two dialogs that ask for a credential. The scripted kOk is never handed out, since
// both throw before they take an answer, so starting over comes from the failure itself.
TEST(StartupRecoveryTest, CredentialDialogsThatFailSendTheUserToTheSetup) {
  for (const OVException& error : {ServerFailure("SignatureDoesNotMatch"), Failure(xIncorrectBucketPassword, "", 5)}) {
    ScriptedDialogs dialogs({DialogAnswer::kOk});
    dialogs.throwFromCredentials = true;
    KeptConfig kept;
    EXPECT_EQ(RecoverFromStartupException(error, 0, dialogs, kept, kLinks), kStartupStartOver) << error.GetCode();
    // The dialog that failed noted itself before throwing, so one entry means that nothing
    // followed it.
    EXPECT_EQ(dialogs.shown.size(), 1u) << "no second error dialog";
  }
}

TEST(StartupRecoveryTest, TheDetailsShownCarryNoHeadersOrBodies) {
  // The dialog's details are the exception's report: the request's
  // credentials and the server's answer stay out of it.
  const OVException scrubbed = ScrubbedException(ServerFailure("SignDenied"));
  EXPECT_EQ(std::string(static_cast<const char*>(scrubbed.GetHeaders())), "");
  EXPECT_EQ(std::string(static_cast<const char*>(scrubbed.GetBody())), "");
  // The code arrived inside the body, yet it has to stay readable once the body is gone.
  EXPECT_EQ(std::string(static_cast<const char*>(scrubbed.GetServerCode())), "SignDenied");
}

TEST(StartupRecoveryTest, DuplicateDisksAreMergedIntoTheReportedOneAndSaved) {
  ScriptedDialogs dialogs;
  KeptConfig kept;
  // Disks 5, 6 and 8 agree in name and access key and count as duplicates. Disk 7 shares only the
  // key, so it has to stay.
  kept.AddDisk(5, "photos", "AKID", {"first", "second"});
  kept.AddDisk(6, "photos", "AKID", {"third"});
  kept.AddDisk(7, "music", "AKID", {"songs"});
  kept.AddDisk(8, "photos", "AKID", {"fourth"});
  // The failure names disk 6, which is neither the first nor the last of the duplicates, so the
  // survivor must be chosen by id and not by position.
  EXPECT_EQ(RecoverFromStartupException(Failure(xDuplicateBucketInConfig, "photos", 6), 0, dialogs, kept, kLinks),
            kStartupRetry);
  // Disk 6 keeps its own job in front, then takes those of 5 and of 8 in the order of the
  // configuration; 5 and 8 are gone, and 7 is untouched.
  EXPECT_EQ(kept.Describe(), "6 photos:third,first,second,fourth;7 music:songs");
  EXPECT_EQ(kept.saves, std::vector<int>{2});
  EXPECT_TRUE(dialogs.shown.empty());
  // Every moved job belongs to the survivor now.
  BucketConfig* survivor = kept.config->FindBucketByID(6);
  // Looked up after the recovery, because the merge replaced the whole configuration object; the
  // loop below needs it to exist.
  ASSERT_NE(survivor, nullptr);
  for (BackupJobConfig* j = survivor->backupJobs.GetFirst(); j != nullptr; j = survivor->backupJobs.GetNext(j)) {
    // Moving a job between lists is not enough: an owner still pointing to a removed disk would
    // dangle.
    EXPECT_EQ(j->GetOwner(), survivor);
  }

  // No disk with the reported id: the failure goes back to the start-up.
  try {
    // Runs on the configuration merged above, where no disk has id 99.
    RecoverFromStartupException(Failure(xDuplicateBucketInConfig, "photos", 99), 0, dialogs, kept, kLinks);
    // Reached only if the call returns, which would mean that a missing survivor went unnoticed.
    ADD_FAILURE() << "no survivor, no merge";
  } catch (OVException& e) {
    // Both the code and the text of the failed condition are checked, so another assertion on the
    // way does not pass for this one.
    EXPECT_EQ(e.GetCode(), xAssertFailed);
    EXPECT_EQ(std::string(static_cast<const char*>(e.GetErrorDetails())), "survivor != NULL");
  }
}

TEST(StartupRecoveryTest, AMissingDiskIsRemovedOrReplacedByTheChosenOne) {
  {
    // kYes removes the disk. The failure carries no disk id, so disk 5 can be found only through
    // the name in the message, and disk 6 has to stay.
    ScriptedDialogs dialogs({DialogAnswer::kYes});
    KeptConfig kept;
    kept.AddDisk(5, "gone", "AKID1");
    kept.AddDisk(6, "kept", "AKID2");
    EXPECT_EQ(RecoverFromStartupException(Failure(xBucketNotFound, "gone"), 0, dialogs, kept, kLinks),
              kStartupRetry);
    EXPECT_EQ(kept.Describe(), "6 kept:");
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{"bucketnotfound|gone"});
  }
  {
    ScriptedDialogs dialogs({DialogAnswer::kReset});
    // Name, access key, access and account type of the replacement; each of the four is checked
    // below.
    dialogs.selectedDisk = SelectedDisk{"found", "AKIDNEW", 3, 1};
    KeptConfig kept;
    kept.AddDisk(5, "gone", "AKID1");
    EXPECT_EQ(RecoverFromStartupException(Failure(xBucketNotFound, "gone"), 0, dialogs, kept, kLinks),
              kStartupRetry);
    // The disk is still found under id 5: the replacement changes its fields and leaves its
    // identity alone.
    BucketConfig* disk = kept.config->FindBucketByID(5);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(disk->bucketName.GetValue())), "found");
    EXPECT_EQ(std::string(static_cast<const char*>(disk->accessKey.GetValue())), "AKIDNEW");
    EXPECT_EQ(disk->bucketAccess.GetValue(), 3);
    EXPECT_EQ(disk->GetAccountType(), 1);
  }
  {
    // "Use this disk" with nothing selected changes nothing and gives up.
    ScriptedDialogs dialogs({DialogAnswer::kReset});
    KeptConfig kept;
    kept.AddDisk(5, "gone", "AKID1");
    EXPECT_EQ(RecoverFromStartupException(Failure(xBucketNotFound, "gone"), 0, dialogs, kept, kLinks),
              kStartupGiveUp);
    // The message follows the dialog, and no second dialog opens for another choice.
    EXPECT_EQ(dialogs.shown,
              (std::vector<std::string>{"bucketnotfound|gone", "message|Error|No online disk is selected."}));
    EXPECT_EQ(kept.sets, 0);
  }
  {
    // kOther is no answer to the first dialog, so a startup error dialog opens and takes the
    // second answer, where kOk starts over.
    ScriptedDialogs dialogs({DialogAnswer::kOther, DialogAnswer::kOk});
    KeptConfig kept;
    EXPECT_EQ(RecoverFromStartupException(Failure(xBucketNotFound, "gone"), 0, dialogs, kept, kLinks),
              kStartupStartOver);
    // Only the last line is compared, as the first dialog is covered above; "R-ME" means restart
    // but no retry.
    EXPECT_EQ(dialogs.shown.back(), "startup|Online Disk Not Found|gone|R-ME");
  }
}

TEST(StartupRecoveryTest, TheCacheFolderMustBeEmptyAndCancelGivesUp) {
  // One file is enough to make this folder count as not empty.
  testenv::TempDir full;
  testenv::WriteWholeFile(full.file("left-over"), "x");
  testenv::TempDir empty;
  const std::string prompt = "\nPlease select an empty directory to store the Orvane cache files in:";
  {
    ScriptedDialogs dialogs({DialogAnswer::kOk});
    // The full folder is offered first and refused, then the empty one is taken. The single kOk
    // answers both dialogs, since the last answer stays.
    dialogs.folders = {full.path(), empty.path()};
    KeptConfig kept;
    kept.config->cacheDirectory.SetValue("/var/cache/old/");
    EXPECT_EQ(RecoverFromStartupException(Failure(xCreateCacheDirectoryFailed, "cannot create /var/cache/old/"), 0,
                                          dialogs, kept, kLinks),
              kStartupRetry);
    // The first line changes from the failure's message to the reason for the refusal. The
    // starting folder stays the configured one, not the folder just refused.
    EXPECT_EQ(dialogs.shown, (std::vector<std::string>{
                                 "directory|cannot create /var/cache/old/" + prompt + "|/var/cache/old/",
                                 "directory|Cache directory must be empty." + prompt + "|/var/cache/old/"}));
    // The chosen path comes without a trailing slash and is stored with one.
    EXPECT_EQ(std::string(static_cast<const char*>(kept.config->cacheDirectory.GetValue())), empty.path() + "/");
    EXPECT_EQ(kept.saves, std::vector<int>{2});
  }
  {
    ScriptedDialogs dialogs({DialogAnswer::kCancel});
    KeptConfig kept;
    EXPECT_EQ(RecoverFromStartupException(Failure(xCreateCacheDirectoryFailed, "no"), 0, dialogs, kept, kLinks),
              kStartupGiveUp);
    // Cancelling must leave the old cache folder in place, so no replacement may arrive.
    EXPECT_EQ(kept.sets, 0);
  }
}

TEST(StartupRecoveryTest, ACacheThatCannotBeOpenedInTheUsersFolderMovesToTheDefault) {
  {
    // The script is empty, so any dialog would be cancelled and show up below; the retry has to
    // come without asking.
    ScriptedDialogs dialogs;
    KeptConfig kept;
    // Lies below the user's settings folder, which is what lets the recovery pick a new place by
    // itself.
    kept.config->cacheDirectory.SetValue((port::UserSettingsDirectory() + "/cache/").c_str());
    EXPECT_EQ(RecoverFromStartupException(Failure(xDatabaseCantOpen, "locked"), 0, dialogs, kept, kLinks),
              kStartupRetry);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(std::string(static_cast<const char*>(kept.config->cacheDirectory.GetValue())),
              std::string(static_cast<const char*>(GlobalConfig::GetDefaultCacheDirectory())));
    EXPECT_EQ(kept.saves, std::vector<int>{2});
  }
  {
    // Elsewhere the user chooses.
    ScriptedDialogs dialogs({DialogAnswer::kCancel});
    KeptConfig kept;
    // Outside the user's settings folder, so the same failure has to ask first, and the cancel
    // then gives up.
    kept.config->cacheDirectory.SetValue("/srv/cache/");
    EXPECT_EQ(RecoverFromStartupException(Failure(xDatabaseCantOpen, "locked"), 0, dialogs, kept, kLinks),
              kStartupGiveUp);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    // Searching backwards from position 0 finds the text only at the very start, so this checks
    // the beginning of the line and leaves the prompt after it open.
    EXPECT_EQ(dialogs.shown[0].rfind("directory|locked\n", 0), 0u) << dialogs.shown[0];
  }
}

}  // namespace
